// The fixed text every CUDA program of a plan begins with, and the tiled matrix product.
//
// The preamble holds the device function the generated expressions call (`morvex_powi`)
// and the support kernels the device interpreter, the transpose launcher and the dense
// linear algebra look up by name in every module, whatever nodes the plan has: the
// transpose copy, the LU log-determinant and sign, the symmetric part and the eigenvector
// sign fix, and the column-major load, QR and SVD sign kernels around the solver library.
// Every kernel is `extern "C"`, one thread per work item, extents `unsigned long long`.
//
// Written for float32; the float64 program is a rewrite of this text, which is why the
// NaN and infinity constants are spelled only as `__int_as_float(0x7fc00000)` and
// `-__int_as_float(0x7f800000)` (the rewrite knows exactly those forms).
#pragma once

#include <string>
#include <string_view>

namespace morvex::cuda::text {

// The optimizer's kernels, built into every program so that any compiled plan can update
// its resident parameters: `morvex_global_norm_combine` (a device function), the two
// global-norm kernels `morvex_global_norm_partials` and `morvex_global_norm_reduce`, and
// the update kernels `morvex_device_sgd` and `morvex_device_adam` (names and parameter
// lists in kernel_names.hpp). Built once per process on first use.
std::string_view optimizer_source();

// `morvex_powi`, the optimizer kernels, `morvex_transpose_copy`, `morvex_lu_slogdet`,
// `morvex_symmetric_part`, `morvex_eigenvector_signs`, `morvex_column_major_load`,
// `morvex_qr_signs`, `morvex_qr_r`, `morvex_qr_q` and `morvex_svd_signs`, in that order.
// Built once per process.
const std::string& preamble();

// The body of the tiled matrix-product kernel, whose parameters are `kMatmulParameters`.
// 16 by 16 threads compute a 32 by 32 tile of the output from 32 by 32 shared tiles, each
// thread four outputs accumulated in float in tile order; elements outside the matrices
// load as zero and outputs outside are not written.
extern const std::string_view kTiledMatmulBody;

}  // namespace morvex::cuda::text
