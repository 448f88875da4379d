// The element type of a plan's floating values on the device: float (the default) or
// double (precision "float64").
//
// The device code is written once, generic over `Real<T>`: how host values become a
// contiguous run of T for upload (borrowed when the storage already holds T), how results
// come back as host storage, how the generated program text is made fit for T, and which
// cuBLAS routine computes its matrix products (Sgemm or Dgemm and their strided-batched
// forms, chosen by the binding's overload for T). The
// program text is always generated for float; for double it is rewritten by a small lexer
// (`float64_source`) that turns float types, literals and single-precision functions
// into their double forms and refuses the single-precision identifiers it has no double
// form for.
#pragma once

#include <string>
#include <vector>

#include "cuda/driver/library_handle.hpp"
#include "support/result.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"

namespace morvex::cuda::backend {

// The float64 form of a float32 program text: the NaN, infinity and float-maximum literal
// forms replaced everywhere, then one pass that rewrites identifiers and drops the "f" of
// floating literals outside comments and string literals. Fails with "CUDA float64
// lowering cannot rewrite the single-precision identifier \"{}\" of a generated kernel"
// for an identifier without a double form (FLT_MAX, __saturatef, __float2int_rn, float4).
Result<std::string> float64_source(std::string text);

template <class T>
struct Real;

namespace detail {

// The matrix products of T through a plan's cuBLAS handle; a status other than success
// comes back as its message.
template <class T>
struct DeviceProducts {
  static Result<void> gemm(const driver::BlasHandle& handle, const driver::GemmConfig<T>& config,
                           driver::DevicePointer<T> a, driver::DevicePointer<T> b,
                           driver::DevicePointer<T> c) {
    return handle.gemm(config, a, b, c);
  }
  static Result<void> gemm_strided_batched(const driver::BlasHandle& handle,
                                           const driver::StridedBatchedGemmConfig<T>& config,
                                           driver::DevicePointer<T> a, driver::DevicePointer<T> b,
                                           driver::DevicePointer<T> c) {
    return handle.gemm_strided_batched(config, a, b, c);
  }
};

}  // namespace detail

template <>
struct Real<float> : detail::DeviceProducts<float> {
  // Borrowed for float32 storage without signalling NaNs; otherwise every value rounded
  // to float32, a signalling NaN arriving quiet (its other bits kept).
  static MaybeOwned<float> host_values(const HostTensorStorage& storage);
  static HostTensorStorage host_storage(std::vector<float> values, TensorDType dtype);
  // The text unchanged.
  static Result<std::string> program_source(std::string text) { return text; }
};

template <>
struct Real<double> : detail::DeviceProducts<double> {
  // Borrowed for float64 storage; float32 widened exactly, bool as 0 or 1.
  static MaybeOwned<double> host_values(const HostTensorStorage& storage);
  static HostTensorStorage host_storage(std::vector<double> values, TensorDType dtype);
  static Result<std::string> program_source(std::string text) { return float64_source(std::move(text)); }
};

}  // namespace morvex::cuda::backend
