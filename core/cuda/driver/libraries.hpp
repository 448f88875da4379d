// The entry points of each NVIDIA library as a table of function pointers, and loading a
// table from the first candidate file that opens and exports every one of them.
//
// Symbols are looked up by their exported names, versioned where the library versions
// them (`cuMemcpyDtoHAsync_v2`, `cuStreamBeginCapture_v2`, `cublasSetStream_v2`). A table
// is loaded whole or not at all, so a library that opens but lacks an entry point counts
// as absent. Private to the cuda module.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <type_traits>

#include "abi.hpp"
#include "cuda/driver/loader.hpp"
#include "support/result.hpp"

namespace morvex::cuda::driver::detail {

// The tables of the driver, NVRTC and NCCL are X-lists of (field, function pointer type,
// exported symbol), so the symbol looked up and the declaration checked against the
// toolkit (abi_check.cpp) are one name.

// Reads symbols into a table and remembers the first one that is missing.
class SymbolReader {
 public:
  // Keeps a reference, not a copy, so the library must outlive the reader; load_library builds the
  // reader from the LoadedLibrary that already owns the library.
  explicit SymbolReader(const SharedLibrary& library) : library_(library) {}

  // Fills the field whether or not the lookup succeeds, so one missing entry does not stop the
  // rest of a table from being read; success is judged afterwards only through missing().
  template <class F>
  void read(F& field, const std::string& name) {
    void* address = library_.symbol(name.c_str());
    // Only the first absent name is kept: if cuInit and cuDeviceGet were both absent, missing()
    // gives cuInit, because the driver list reads cuInit first.
    if (address == nullptr && missing_.empty()) missing_ = name;
    // The lookup yields a data pointer; casting it to the function pointer type F is conditionally
    // supported in standard C++, and an absent symbol stores null.
    field = reinterpret_cast<F>(address);
  }

  // Empty after every lookup succeeded; load_library rejects the file when it is not.
  const std::string& missing() const { return missing_; }

 private:
  const SharedLibrary& library_;
  std::string missing_;
};

// Applied to each entry of an X-list inside a table struct, it declares one null-initialised field
// of the abi type named in the second column.
#define MORVEX_CUDA_DECLARE_SYMBOL(field, type, name) abi::type field = nullptr;
// Stringizes the third column, so the name looked up is the token written in the list:
// X(mem_alloc, cuMemAlloc_t, cuMemAlloc_v2) reads "cuMemAlloc_v2" into mem_alloc. A variable named
// reader must be in scope where it expands.
#define MORVEX_CUDA_READ_SYMBOL(field, type, name) reader.read(field, #name);

// ---- the driver -------------------------------------------------------------------------

#define MORVEX_CUDA_DRIVER_SYMBOLS(X)                                                       \
  X(init, cuInit_t, cuInit)                                                                 \
  X(get_error_name, cuGetErrorName_t, cuGetErrorName)                                       \
  X(get_error_string, cuGetErrorString_t, cuGetErrorString)                                 \
  X(device_get_count, cuDeviceGetCount_t, cuDeviceGetCount)                                 \
  X(device_get, cuDeviceGet_t, cuDeviceGet)                                                 \
  X(primary_ctx_retain, cuDevicePrimaryCtxRetain_t, cuDevicePrimaryCtxRetain)               \
  X(primary_ctx_release, cuDevicePrimaryCtxRelease_t, cuDevicePrimaryCtxRelease_v2)         \
  X(ctx_set_current, cuCtxSetCurrent_t, cuCtxSetCurrent)                                    \
  X(ctx_get_current, cuCtxGetCurrent_t, cuCtxGetCurrent)                                    \
  X(stream_create, cuStreamCreate_t, cuStreamCreate)                                        \
  X(stream_destroy, cuStreamDestroy_t, cuStreamDestroy_v2)                                  \
  X(stream_synchronize, cuStreamSynchronize_t, cuStreamSynchronize)                         \
  X(mem_alloc_async, cuMemAllocAsync_t, cuMemAllocAsync)                                    \
  X(mem_free_async, cuMemFreeAsync_t, cuMemFreeAsync)                                       \
  X(mem_alloc, cuMemAlloc_t, cuMemAlloc_v2)                                                 \
  X(mem_free, cuMemFree_t, cuMemFree_v2)                                                    \
  X(mem_get_info, cuMemGetInfo_t, cuMemGetInfo_v2)                                          \
  X(memset_d8_async, cuMemsetD8Async_t, cuMemsetD8Async)                                    \
  X(memcpy_htod_async, cuMemcpyHtoDAsync_t, cuMemcpyHtoDAsync_v2)                           \
  X(memcpy_dtoh_async, cuMemcpyDtoHAsync_t, cuMemcpyDtoHAsync_v2)                           \
  X(memcpy_dtod_async, cuMemcpyDtoDAsync_t, cuMemcpyDtoDAsync_v2)                           \
  X(module_load_data, cuModuleLoadData_t, cuModuleLoadData)                                 \
  X(module_unload, cuModuleUnload_t, cuModuleUnload)                                        \
  X(module_get_function, cuModuleGetFunction_t, cuModuleGetFunction)                        \
  X(func_get_attribute, cuFuncGetAttribute_t, cuFuncGetAttribute)                           \
  X(launch_kernel, cuLaunchKernel_t, cuLaunchKernel)                                        \
  X(stream_begin_capture, cuStreamBeginCapture_t, cuStreamBeginCapture_v2)                  \
  X(stream_end_capture, cuStreamEndCapture_t, cuStreamEndCapture)                           \
  X(graph_instantiate, cuGraphInstantiateWithFlags_t, cuGraphInstantiateWithFlags)          \
  X(graph_launch, cuGraphLaunch_t, cuGraphLaunch)                                           \
  X(graph_exec_destroy, cuGraphExecDestroy_t, cuGraphExecDestroy)                           \
  X(graph_destroy, cuGraphDestroy_t, cuGraphDestroy)                                        \
  X(graph_get_nodes, cuGraphGetNodes_t, cuGraphGetNodes)                                    \
  X(graph_node_get_type, cuGraphNodeGetType_t, cuGraphNodeGetType)                          \
  X(graph_memcpy_node_get_params, cuGraphMemcpyNodeGetParams_t, cuGraphMemcpyNodeGetParams) \
  X(graph_exec_memcpy_node_set_params, cuGraphExecMemcpyNodeSetParams_t, cuGraphExecMemcpyNodeSetParams)

// The driver table; read() visits the fields in list order, and that order decides which absent
// symbol missing() reports.
struct DriverSymbols {
  // Each list entry becomes a field here, and read() below walks the same list.
  MORVEX_CUDA_DRIVER_SYMBOLS(MORVEX_CUDA_DECLARE_SYMBOL)
  void read(SymbolReader& reader) { MORVEX_CUDA_DRIVER_SYMBOLS(MORVEX_CUDA_READ_SYMBOL) }
};

// ---- NVRTC ------------------------------------------------------------------------------

#define MORVEX_CUDA_NVRTC_SYMBOLS(X)                                        \
  X(get_error_string, nvrtcGetErrorString_t, nvrtcGetErrorString)           \
  X(create_program, nvrtcCreateProgram_t, nvrtcCreateProgram)               \
  X(destroy_program, nvrtcDestroyProgram_t, nvrtcDestroyProgram)            \
  X(compile_program, nvrtcCompileProgram_t, nvrtcCompileProgram)            \
  X(get_program_log_size, nvrtcGetProgramLogSize_t, nvrtcGetProgramLogSize) \
  X(get_program_log, nvrtcGetProgramLog_t, nvrtcGetProgramLog)              \
  X(get_ptx_size, nvrtcGetPTXSize_t, nvrtcGetPTXSize)                       \
  X(get_ptx, nvrtcGetPTX_t, nvrtcGetPTX)

// The NVRTC table, built and read from its X-list like the driver's.
struct NvrtcSymbols {
  MORVEX_CUDA_NVRTC_SYMBOLS(MORVEX_CUDA_DECLARE_SYMBOL)
  void read(SymbolReader& reader) { MORVEX_CUDA_NVRTC_SYMBOLS(MORVEX_CUDA_READ_SYMBOL) }
};

// ---- cuBLAS and cuSOLVER ---------------------------------------------------------------

// The single- and double-precision tables of one family of routines, read with the
// letters "S" and "D" after the library's prefix ("cublasSgemm_v2", "cusolverDnDgetrf").
template <template <class> class Routines>
struct ByPrecision {
  // The float routines are read with "S" before the double ones, so when symbols of both
  // precisions are absent, a single-precision name is reported.
  Routines<float> s;
  Routines<double> d;
  void read(SymbolReader& reader) {
    s.read(reader, "S");
    d.read(reader, "D");
  }
  // Chosen at compile time: float gives s and every other T gives d, so callers pass float or
  // double; get<double>() yields the table read with "D".
  template <class T>
  const Routines<T>& get() const {
    if constexpr (std::is_same_v<T, float>) {
      return s;
    } else {
      return d;
    }
  }
};

// One precision's cuBLAS routines, with the function pointer types taken from abi for T.
template <class T>
struct BlasRoutines {
  abi::cublasGemm_t<T> gemm = nullptr;
  abi::cublasGemmStridedBatched_t<T> gemm_strided_batched = nullptr;
  // Names are built from the letter: with "D" they are cublasDgemm_v2 and
  // cublasDgemmStridedBatched; only the gemm export carries the _v2 suffix here.
  void read(SymbolReader& reader, const std::string& letter) {
    reader.read(gemm, "cublas" + letter + "gemm_v2");
    reader.read(gemm_strided_batched, "cublas" + letter + "gemmStridedBatched");
  }
};

// The cuBLAS table: handle creation, destruction and stream binding under their _v2 exports, then
// the routines of both precisions.
struct BlasSymbols {
  abi::cublasCreate_t create = nullptr;
  abi::cublasDestroy_t destroy = nullptr;
  abi::cublasSetStream_t set_stream = nullptr;
  ByPrecision<BlasRoutines> routines;
  void read(SymbolReader& reader) {
    reader.read(create, "cublasCreate_v2");
    reader.read(destroy, "cublasDestroy_v2");
    reader.read(set_stream, "cublasSetStream_v2");
    // Precision routines are read last, so a missing handle call is the one reported.
    routines.read(reader);
  }
};

// One precision's dense solver routines; each of getrf, syevd, geqrf, orgqr and gesvdj has a
// _bufferSize query read just before it.
template <class T>
struct SolverRoutines {
  abi::cusolverDnGetrfBufferSize_t<T> getrf_buffer_size = nullptr;
  abi::cusolverDnGetrf_t<T> getrf = nullptr;
  abi::cusolverDnGetrs_t<T> getrs = nullptr;
  abi::cusolverDnSyevdBufferSize_t<T> syevd_buffer_size = nullptr;
  abi::cusolverDnSyevd_t<T> syevd = nullptr;
  abi::cusolverDnGeqrfBufferSize_t<T> geqrf_buffer_size = nullptr;
  abi::cusolverDnGeqrf_t<T> geqrf = nullptr;
  abi::cusolverDnOrgqrBufferSize_t<T> orgqr_buffer_size = nullptr;
  abi::cusolverDnOrgqr_t<T> orgqr = nullptr;
  abi::cusolverDnGesvdjBufferSize_t<T> gesvdj_buffer_size = nullptr;
  abi::cusolverDnGesvdj_t<T> gesvdj = nullptr;
  void read(SymbolReader& reader, const std::string& letter) {
    // With "S" the prefix is cusolverDnS, giving cusolverDnSgetrf_bufferSize, cusolverDnSgetrf and
    // so on; no name here has a version suffix.
    const std::string prefix = "cusolverDn" + letter;
    reader.read(getrf_buffer_size, prefix + "getrf_bufferSize");
    reader.read(getrf, prefix + "getrf");
    reader.read(getrs, prefix + "getrs");
    reader.read(syevd_buffer_size, prefix + "syevd_bufferSize");
    reader.read(syevd, prefix + "syevd");
    reader.read(geqrf_buffer_size, prefix + "geqrf_bufferSize");
    reader.read(geqrf, prefix + "geqrf");
    reader.read(orgqr_buffer_size, prefix + "orgqr_bufferSize");
    reader.read(orgqr, prefix + "orgqr");
    reader.read(gesvdj_buffer_size, prefix + "gesvdj_bufferSize");
    reader.read(gesvdj, prefix + "gesvdj");
  }
};

// The cuSOLVER table: precision-free calls, including the gesvdj parameter object's creation,
// destruction and sort setting, then the routines of both precisions.
struct SolverSymbols {
  abi::cusolverDnCreate_t create = nullptr;
  abi::cusolverDnDestroy_t destroy = nullptr;
  abi::cusolverDnSetStream_t set_stream = nullptr;
  abi::cusolverDnCreateGesvdjInfo_t create_gesvdj_info = nullptr;
  abi::cusolverDnDestroyGesvdjInfo_t destroy_gesvdj_info = nullptr;
  // Read once under its X-prefixed export rather than once per precision letter.
  abi::cusolverDnXgesvdjSetSortEig_t gesvdj_set_sort = nullptr;
  ByPrecision<SolverRoutines> routines;
  void read(SymbolReader& reader) {
    reader.read(create, "cusolverDnCreate");
    reader.read(destroy, "cusolverDnDestroy");
    reader.read(set_stream, "cusolverDnSetStream");
    reader.read(create_gesvdj_info, "cusolverDnCreateGesvdjInfo");
    reader.read(destroy_gesvdj_info, "cusolverDnDestroyGesvdjInfo");
    reader.read(gesvdj_set_sort, "cusolverDnXgesvdjSetSortEig");
    routines.read(reader);
  }
};

// ---- NCCL -------------------------------------------------------------------------------

#define MORVEX_CUDA_NCCL_SYMBOLS(X)                    \
  X(comm_init_all, ncclCommInitAll_t, ncclCommInitAll) \
  X(group_start, ncclGroupStart_t, ncclGroupStart)     \
  X(group_end, ncclGroupEnd_t, ncclGroupEnd)           \
  X(all_reduce, ncclAllReduce_t, ncclAllReduce)        \
  X(comm_abort, ncclCommAbort_t, ncclCommAbort)        \
  X(get_error_string, ncclGetErrorString_t, ncclGetErrorString)

// The NCCL table, built and read from its X-list like the driver's.
struct NcclSymbols {
  MORVEX_CUDA_NCCL_SYMBOLS(MORVEX_CUDA_DECLARE_SYMBOL)
  void read(SymbolReader& reader) { MORVEX_CUDA_NCCL_SYMBOLS(MORVEX_CUDA_READ_SYMBOL) }
};

// ---- loading ----------------------------------------------------------------------------

// An opened library with its table; the table is valid while `library` lives.
template <class Symbols>
struct LoadedLibrary {
  // The candidate that succeeded, copied exactly as it appears in the list rather than as a
  // resolved path.
  std::string file_name;
  // Shared ownership keeps the library open while anything holding a copy of this pointer uses the
  // function pointers in symbols.
  std::shared_ptr<SharedLibrary> library;
  // Every field is non-null when returned by load_library.
  Symbols symbols;
};

// The first candidate that opens and exports every symbol of the table. The failure lists
// each attempt ("{name}: {text}[: {cause}]", or "{name}: missing symbol {symbol}") joined
// with "; ".
template <class Symbols>
Result<LoadedLibrary<Symbols>> load_library(DynamicLoader& loader, std::span<const std::string> candidates);

// Suppresses implicit instantiation in every including file; libraries.cpp instantiates these five
// tables explicitly.
extern template Result<LoadedLibrary<DriverSymbols>> load_library(DynamicLoader&,
                                                                  std::span<const std::string>);
extern template Result<LoadedLibrary<NvrtcSymbols>> load_library(DynamicLoader&,
                                                                 std::span<const std::string>);
extern template Result<LoadedLibrary<BlasSymbols>> load_library(DynamicLoader&, std::span<const std::string>);
extern template Result<LoadedLibrary<SolverSymbols>> load_library(DynamicLoader&,
                                                                  std::span<const std::string>);
extern template Result<LoadedLibrary<NcclSymbols>> load_library(DynamicLoader&, std::span<const std::string>);

}  // namespace morvex::cuda::driver::detail
