// The CUDA text of a `CholeskyAd` node's kernel: the Cholesky factorisation L L^T = A of
// one matrix per thread block, in truncated Taylor numbers (`Jet`s), and for the reverse
// kinds a reverse sweep through it.
//
// The text is a namespace "{name}_helpers" holding the `Jet` type of the kind (the value
// and the components the kind needs) and its arithmetic, every operation a single
// round-to-nearest intrinsic so nothing is contracted into a fused multiply-add, followed
// by the kernel `name` with the parameters of kernel_names.hpp: the node's operands, the
// output and the jet scratch. The matrix extent n is a constant of the text. Only entries
// on or below the diagonal of the operands are read; the output is 0 above the diagonal.
//
// Launch contract: one block per matrix of the stack (blockIdx.x), any block size; every
// array holds the whole stack contiguously, n * n elements per matrix; the scratch holds
// `scratch_per_element(kind)` elements per node element. Written for float32 like every
// generated kernel; the float64 program is its rewrite.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tensor_ir/kinds/cholesky_kind.hpp"

namespace morvex::cuda::text::cholesky_backend {

// Floats of one Jet: 2 (value, tangent) for Jvp and VjpJvp, 1 (value) for Vjp, 4 (value,
// two tangents and their mixed term) for Mixed.
std::size_t jet_width(CholeskyAdKind kind);

// Scratch elements per node element: the jet width times the jet arrays the kernel keeps
// (the factor; for the reverse kinds its residuals too; for VjpJvp also the cotangents):
// 2, 2, 4 and 6 for Jvp, Vjp, Mixed and VjpJvp.
std::size_t scratch_per_element(CholeskyAdKind kind);

// The text of the kernel `name` for n x n matrices; the same arguments always give the
// same text.
std::string ad_source(std::string_view name, std::size_t n, CholeskyAdKind kind);

}  // namespace morvex::cuda::text::cholesky_backend
