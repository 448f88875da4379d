// QR and singular value decompositions of stacks of matrices through cuSOLVER: the
// `Linalg` kinds qr_q, qr_r, qr_q_complete, svd_u, svd_s, svd_vh, svd_u_full and
// svd_vh_full.
//
// The input is loaded column-major by a kernel, factorised one matrix at a time on the
// plan's stream (Householder QR: geqrf, then orgqr for the Q kinds; Jacobi SVD: gesvdj,
// sorting on, reduced for the reduced kinds) and the factor asked for written row-major.
// Signs are fixed on the device: R has a non-negative diagonal (Q's columns flip with it;
// the extra columns of a complete Q keep theirs), and each left singular vector among the
// first min(m, n) has its entry of largest magnitude non-negative, the smaller row
// winning a tie, its right vector flipping with it. Singular values descend. Every buffer
// lives for one call; the solver lock is taken here (QR holds it to the end, SVD releases
// it before reading the statuses).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "cuda/backend/solver/solver.hpp"
#include "cuda/driver/device_objects.hpp"
#include "support/result.hpp"
#include "tensor_ir/kinds/linalg_kind.hpp"

namespace morvex::cuda::backend::decompositions {

// A stack of batch row-major m x n matrices.
struct Dimensions {
  std::uint64_t batch = 0;
  std::uint64_t m = 0;
  std::uint64_t n = 0;
};

// The factor `kind` (a QR or SVD kind) of the matrices of `input` into `output`, which it
// overwrites entirely. Failures name the kind or the routine: "CUSOLVER {} matrix size
// overflows usize"; the column-major load's; "failed to allocate CUSOLVER {} buffer: {}",
// "failed to allocate CUSOLVER {} status: {}"; the labels of `as_i32` ("QR rows", "QR
// columns", "QR rank", "SVD rows", "SVD columns"); "CUSOLVER handle lock is poisoned";
// "CUSOLVER geqrf workspace query failed: {}", "CUSOLVER orgqr workspace query failed:
// {}", "CUSOLVER returned a negative workspace size", "CUSOLVER geqrf failed: {}",
// "CUSOLVER orgqr failed: {}" and `check_info` after each; "failed to launch CUDA QR sign
// kernel: {}", "failed to launch CUDA QR R kernel: {}", "failed to launch CUDA QR Q
// kernel: {}"; "CUSOLVER gesvdj parameter creation failed: {}", "CUSOLVER gesvdj sort
// setting failed: {}", "CUSOLVER gesvdj workspace query failed: {}", "CUSOLVER gesvdj
// failed: {}", "CUSOLVER gesvdj parameter release failed: {}" (the parameter object is
// released whatever happened), "failed to copy CUDA singular values: {}", the
// transpose's messages, "failed to launch CUDA SVD sign kernel: {}", "failed to copy
// CUDA {} output: {}".
template <class T>
Result<void> launch(const std::shared_ptr<const driver::Stream>& stream, const driver::Module& module,
                    const SharedSolver<T>& solver, LinalgKind kind, const driver::DeviceBuffer<T>& input,
                    const driver::DeviceBuffer<T>& output, const Dimensions& dimensions);

// A new zero-filled buffer of batch * stride elements (at least 1) holding each matrix
// column-major with leading dimension m, matrix b at b * stride. Failures: "failed to
// allocate CUSOLVER factor buffer: {}", "failed to load CUDA kernel {}: {}", "CUDA linalg
// thread count exceeds u32", "failed to launch CUDA column-major load: {}".
template <class T>
Result<driver::DeviceBuffer<T>> load_column_major(const std::shared_ptr<const driver::Stream>& stream,
                                                  const driver::Module& module,
                                                  const driver::DeviceBuffer<T>& input,
                                                  const Dimensions& dimensions, std::uint64_t stride);

// Reads the batch status words back (waiting for the stream) and fails on the first
// nonzero one: "failed to read CUSOLVER {} status: {}", "CUSOLVER {} failed with
// devInfo={} for batch element {}" with the routine's name.
Result<void> check_info(const driver::DeviceBuffer<int>& statuses, std::uint64_t batch,
                        std::string_view routine);

// `value` as a library dimension, or "CUSOLVER {label} exceeds i32".
Result<int> as_i32(std::uint64_t value, std::string_view label);

}  // namespace morvex::cuda::backend::decompositions
