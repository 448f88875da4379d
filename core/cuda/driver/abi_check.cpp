// Holds the layer's own platform declarations to the toolkit's headers, at compile time.
//
// Built only where the CUDA toolkit's headers are installed (the module builds without
// them). Nothing here runs: each check is a static assertion that a declaration of ours
// agrees with the toolkit's in everything the calling convention sees (argument count,
// and each argument's kind and size), that a constant has the toolkit's value, and that
// the one record passed by address has the toolkit's layout. Handles are opaque pointers
// on both sides, so only their pointer-ness is compared.
#include <cublas_api.h>
#include <cuda.h>
#include <cusolverDn.h>
#include <nccl.h>
#include <nvrtc.h>

#include <cstddef>
#include <type_traits>

#include "abi.hpp"
#include "libraries.hpp"
#include "status_text.hpp"

namespace morvex::cuda::driver::abi_check {
namespace {

// Two types that one argument register or stack slot carries the same way.
template <class A, class B>
constexpr bool same_abi_value() {
  // A pointer matches only another pointer: `int*` against `int` fails in the next branch,
  // whatever the pointee.
  if constexpr (std::is_pointer_v<A> || std::is_pointer_v<B>) {
    if constexpr (!(std::is_pointer_v<A> && std::is_pointer_v<B>)) {
      return false;
    } else {
      using PA = std::remove_cv_t<std::remove_pointer_t<A>>;
      using PB = std::remove_cv_t<std::remove_pointer_t<B>>;
      // Opaque handles, untyped memory and records (checked on their own) match as pointers.
      if constexpr (std::is_class_v<PA> || std::is_class_v<PB> || std::is_void_v<PA> || std::is_void_v<PB>) {
        // One side pointing at a class or at void is enough, so our opaque handle pointer matches
        // a toolkit pointer such as `CUstream_st*`, and `void*` matches any record pointer.
        return true;
      } else {
        // Pointers to scalars compare their pointees one level down: `int*` against `int*`
        // matches, `int*` against `double*` fails in the floating-point branch, and `int**`
        // recurses twice.
        return same_abi_value<PA, PB>();
      }
    }
  } else if constexpr (std::is_void_v<A> || std::is_void_v<B>) {
    // Mainly return types: a `void` function matches only another `void` function.
    return std::is_void_v<A> && std::is_void_v<B>;
  } else if constexpr (std::is_floating_point_v<A> || std::is_floating_point_v<B>) {
    // Floating-point values travel differently from integers, so the type must be exactly the
    // same: `float` against `double` or against `int` fails.
    return std::is_same_v<A, B>;
  } else if constexpr ((std::is_integral_v<A> || std::is_enum_v<A>)&&(std::is_integral_v<B> ||
                                                                      std::is_enum_v<B>)) {
    // Integers and enums compare only by size, so a 4-byte C enum result matches a 4-byte integer
    // or scoped enum, and signedness is ignored.
    return sizeof(A) == sizeof(B);
  } else {
    // Anything else, such as a record passed by value, never counts as matching.
    return false;
  }
}

// Any pair that is not two plain function-pointer types falls to this primary template and fails
// the assertion.
template <class F, class G>
struct SameCall : std::false_type {};

// Splits both function-pointer types into return type and argument pack so they can be compared
// position by position.
template <class R1, class... A1, class R2, class... A2>
struct SameCall<R1 (*)(A1...), R2 (*)(A2...)> {
  // An immediately invoked lambda lets `if constexpr` skip the fold below when the counts differ;
  // expanding two packs of unequal length together would be a compile error rather than a false
  // result.
  static constexpr bool value = [] {
    if constexpr (sizeof...(A1) != sizeof...(A2)) {
      return false;
    } else {
      // Return types first, then each argument pair in order: `(int, void*)` against `(int,
      // CUstream)` matches, while `(int)` against `(long long)` fails on size.
      return same_abi_value<R1, R2>() && (same_abi_value<A1, A2>() && ...);
    }
  }();
};

// Toolkit declaration first, ours second; the comparison itself is symmetric.
template <class Theirs, class Ours>
constexpr bool same_call = SameCall<Theirs, Ours>::value;

// ---- entry points -----------------------------------------------------------------------

#define MORVEX_CHECK_SYMBOL(field, type, name) \
  static_assert(same_call<decltype(&::name), abi::type>, #name " is declared differently");
// Each symbol list calls the macro once per entry, with our field name (unused here), our alias in
// `abi`, and the toolkit function name, so a symbol added to a list is checked here automatically.
MORVEX_CUDA_DRIVER_SYMBOLS(MORVEX_CHECK_SYMBOL)
MORVEX_CUDA_NVRTC_SYMBOLS(MORVEX_CHECK_SYMBOL)
MORVEX_CUDA_NCCL_SYMBOLS(MORVEX_CHECK_SYMBOL)
#undef MORVEX_CHECK_SYMBOL

static_assert(same_call<decltype(&::cublasCreate_v2), abi::cublasCreate_t>);
// These calls are checked one by one with the toolkit's `_v2` names, because they are not part of
// a symbol list here.
static_assert(same_call<decltype(&::cublasDestroy_v2), abi::cublasDestroy_t>);
static_assert(same_call<decltype(&::cublasSetStream_v2), abi::cublasSetStream_t>);
// The gemm aliases are templates on the element type: float is paired with the S routine and
// double with the D routine.
static_assert(same_call<decltype(&::cublasSgemm_v2), abi::cublasGemm_t<float>>);
static_assert(same_call<decltype(&::cublasDgemm_v2), abi::cublasGemm_t<double>>);
// Same pairing for the strided batched products, whose stride arguments are compared by size.
static_assert(same_call<decltype(&::cublasSgemmStridedBatched), abi::cublasGemmStridedBatched_t<float>>);
static_assert(same_call<decltype(&::cublasDgemmStridedBatched), abi::cublasGemmStridedBatched_t<double>>);

// Handle lifecycle and gesvdj parameter calls carry no element type, so each is checked once.
static_assert(same_call<decltype(&::cusolverDnCreate), abi::cusolverDnCreate_t>);
static_assert(same_call<decltype(&::cusolverDnDestroy), abi::cusolverDnDestroy_t>);
static_assert(same_call<decltype(&::cusolverDnSetStream), abi::cusolverDnSetStream_t>);
static_assert(same_call<decltype(&::cusolverDnCreateGesvdjInfo), abi::cusolverDnCreateGesvdjInfo_t>);
static_assert(same_call<decltype(&::cusolverDnDestroyGesvdjInfo), abi::cusolverDnDestroyGesvdjInfo_t>);
static_assert(same_call<decltype(&::cusolverDnXgesvdjSetSortEig), abi::cusolverDnXgesvdjSetSortEig_t>);
// Token pasting builds the toolkit name from the precision letter: with S, `cusolverDn##S##getrf`
// becomes `cusolverDnSgetrf`, checked against the alias instantiated at T.
#define MORVEX_CHECK_SOLVER(T, S)                                                                      \
  static_assert(                                                                                       \
      same_call<decltype(&::cusolverDn##S##getrf_bufferSize), abi::cusolverDnGetrfBufferSize_t<T>>);   \
  static_assert(same_call<decltype(&::cusolverDn##S##getrf), abi::cusolverDnGetrf_t<T>>);              \
  static_assert(same_call<decltype(&::cusolverDn##S##getrs), abi::cusolverDnGetrs_t<T>>);              \
  static_assert(                                                                                       \
      same_call<decltype(&::cusolverDn##S##syevd_bufferSize), abi::cusolverDnSyevdBufferSize_t<T>>);   \
  static_assert(same_call<decltype(&::cusolverDn##S##syevd), abi::cusolverDnSyevd_t<T>>);              \
  static_assert(                                                                                       \
      same_call<decltype(&::cusolverDn##S##geqrf_bufferSize), abi::cusolverDnGeqrfBufferSize_t<T>>);   \
  static_assert(same_call<decltype(&::cusolverDn##S##geqrf), abi::cusolverDnGeqrf_t<T>>);              \
  static_assert(                                                                                       \
      same_call<decltype(&::cusolverDn##S##orgqr_bufferSize), abi::cusolverDnOrgqrBufferSize_t<T>>);   \
  static_assert(same_call<decltype(&::cusolverDn##S##orgqr), abi::cusolverDnOrgqr_t<T>>);              \
  static_assert(                                                                                       \
      same_call<decltype(&::cusolverDn##S##gesvdj_bufferSize), abi::cusolverDnGesvdjBufferSize_t<T>>); \
  static_assert(same_call<decltype(&::cusolverDn##S##gesvdj), abi::cusolverDnGesvdj_t<T>>);
// The letter must agree with T; pairing float with D fails on the floating-point rule.
MORVEX_CHECK_SOLVER(float, S)
MORVEX_CHECK_SOLVER(double, D)
#undef MORVEX_CHECK_SOLVER

// ---- constants --------------------------------------------------------------------------

static_assert(abi::CUDA_SUCCESS == ::CUDA_SUCCESS);
// Constants compare values only, so our enumerator may have a different type from the toolkit's.
static_assert(abi::CUDA_ERROR_NOT_SUPPORTED == ::CUDA_ERROR_NOT_SUPPORTED);
static_assert(abi::CU_STREAM_NON_BLOCKING == ::CU_STREAM_NON_BLOCKING);
static_assert(abi::CU_STREAM_CAPTURE_MODE_GLOBAL == ::CU_STREAM_CAPTURE_MODE_GLOBAL);
static_assert(abi::CU_STREAM_CAPTURE_MODE_THREAD_LOCAL == ::CU_STREAM_CAPTURE_MODE_THREAD_LOCAL);
static_assert(abi::CU_STREAM_CAPTURE_MODE_RELAXED == ::CU_STREAM_CAPTURE_MODE_RELAXED);
static_assert(abi::CUDA_GRAPH_INSTANTIATE_FLAG_AUTO_FREE_ON_LAUNCH ==
              ::CUDA_GRAPH_INSTANTIATE_FLAG_AUTO_FREE_ON_LAUNCH);
static_assert(abi::CU_GRAPH_NODE_TYPE_MEMCPY == ::CU_GRAPH_NODE_TYPE_MEMCPY);
static_assert(abi::CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK == ::CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK);
static_assert(abi::CU_FUNC_ATTRIBUTE_NUM_REGS == ::CU_FUNC_ATTRIBUTE_NUM_REGS);
static_assert(abi::NVRTC_SUCCESS == ::NVRTC_SUCCESS);
static_assert(abi::CUBLAS_STATUS_SUCCESS == ::CUBLAS_STATUS_SUCCESS);
static_assert(abi::CUBLAS_OP_N == ::CUBLAS_OP_N);
static_assert(abi::CUBLAS_OP_T == ::CUBLAS_OP_T);
static_assert(abi::CUBLAS_FILL_MODE_LOWER == ::CUBLAS_FILL_MODE_LOWER);
static_assert(abi::CUSOLVER_STATUS_SUCCESS == ::CUSOLVER_STATUS_SUCCESS);
static_assert(abi::CUSOLVER_EIG_MODE_VECTOR == ::CUSOLVER_EIG_MODE_VECTOR);
static_assert(abi::ncclSuccess == ::ncclSuccess);
static_assert(abi::ncclFloat32 == ::ncclFloat32);
// The reductions are tested against literal values rather than names in `abi`.
static_assert(::ncclSum == 0 && ::ncclAvg == 4);
// Device pointers and device ordinals compare only by size, so a signedness difference would pass.
static_assert(sizeof(abi::CUdeviceptr) == sizeof(::CUdeviceptr));
static_assert(sizeof(abi::CUdevice) == sizeof(::CUdevice));

// Extra list fields after the value are accepted and ignored; each listed code must have exactly
// the toolkit's value.
#define MORVEX_CHECK_CODE(name, value, ...) static_assert(::name == (value), #name " has another value");
MORVEX_CUDA_RESULTS(MORVEX_CHECK_CODE)
MORVEX_CUBLAS_STATUSES(MORVEX_CHECK_CODE)
MORVEX_CUSOLVER_STATUSES(MORVEX_CHECK_CODE)
MORVEX_NCCL_RESULTS(MORVEX_CHECK_CODE)
#undef MORVEX_CHECK_CODE

// ---- the 3-D copy record ----------------------------------------------------------------

static_assert(sizeof(abi::CUDA_MEMCPY3D) == sizeof(::CUDA_MEMCPY3D));
// Each member is checked both for its offset and for the kind and size of its value; together with
// the size assertion above, a reordered or resized member fails here.
#define MORVEX_CHECK_MEMBER(member)                                                                  \
  static_assert(                                                                                     \
      offsetof(abi::CUDA_MEMCPY3D, member) == offsetof(::CUDA_MEMCPY3D, member) &&                   \
          same_abi_value<decltype(abi::CUDA_MEMCPY3D::member), decltype(::CUDA_MEMCPY3D::member)>(), \
      "CUDA_MEMCPY3D::" #member " is laid out differently");
// Members follow declaration order, including the reserved ones; host and array members compare as
// pointers only, and device addresses compare by size as integers.
MORVEX_CHECK_MEMBER(srcXInBytes)
MORVEX_CHECK_MEMBER(srcY)
MORVEX_CHECK_MEMBER(srcZ)
MORVEX_CHECK_MEMBER(srcLOD)
MORVEX_CHECK_MEMBER(srcMemoryType)
MORVEX_CHECK_MEMBER(srcHost)
MORVEX_CHECK_MEMBER(srcDevice)
MORVEX_CHECK_MEMBER(srcArray)
MORVEX_CHECK_MEMBER(reserved0)
MORVEX_CHECK_MEMBER(srcPitch)
MORVEX_CHECK_MEMBER(srcHeight)
MORVEX_CHECK_MEMBER(dstXInBytes)
MORVEX_CHECK_MEMBER(dstY)
MORVEX_CHECK_MEMBER(dstZ)
MORVEX_CHECK_MEMBER(dstLOD)
MORVEX_CHECK_MEMBER(dstMemoryType)
MORVEX_CHECK_MEMBER(dstHost)
MORVEX_CHECK_MEMBER(dstDevice)
MORVEX_CHECK_MEMBER(dstArray)
MORVEX_CHECK_MEMBER(reserved1)
MORVEX_CHECK_MEMBER(dstPitch)
MORVEX_CHECK_MEMBER(dstHeight)
MORVEX_CHECK_MEMBER(WidthInBytes)
MORVEX_CHECK_MEMBER(Height)
MORVEX_CHECK_MEMBER(Depth)
#undef MORVEX_CHECK_MEMBER

}  // namespace
}  // namespace morvex::cuda::driver::abi_check
