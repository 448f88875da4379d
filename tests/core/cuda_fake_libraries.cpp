/*
 * Imitates the CUDA driver, cuBLAS, cuSOLVER and NCCL behind the driver layer's SharedLibrary
 * interface. FakeLoader::open hands out a FakeLibrary for each registered file name, and its
 * symbol lookup returns the addresses of plain functions from a per-library name table. Every fake
 * function reads its configured answer from the one FakeCuda object returned by fake_cuda() and
 * writes its record back there. A test therefore sets result codes, counts and flags first, runs
 * the code under test, and then inspects logs such as events, launches, blas_calls, solver_calls
 * and nccl_calls. Device memory is a map from fake addresses to byte vectors, and reset_fake_cuda
 * restores every default between tests.
 */
#include "cuda_fake_libraries.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <sstream>

namespace morvex::cuda::testing {

namespace {

using u64 = std::uint64_t;

// Every fake function reaches the shared state through this accessor.
FakeCuda& s() { return fake_cuda(); }

// Fixed integers become opaque pointers, so tests can predict handles. Each kind gets its own
// range: 0x3000 for contexts, 0x5000 for streams, 0x7000 for modules, 0xC000 for cuBLAS, and so
// on.
void* as_handle(std::uintptr_t value) { return reinterpret_cast<void*>(value); }

// ---- driver -----------------------------------------------------------------------------

int cu_init(unsigned) { return s().init_result; }
int cu_get_error_name(int code, const char** out) {
  // When names_known is false, it answers 34 and leaves *out untouched, so the caller must cope
  // with an error it cannot name. Code 100 gets its own name, and every other code gets one
  // generic name.
  if (!s().names_known) return 34;
  *out = code == 100 ? "CUDA_ERROR_NO_DEVICE" : "CUDA_ERROR_FROM_FAKE";
  return 0;
}
int cu_get_error_string(int, const char** out) {
  if (!s().names_known) return 34;
  *out = "the fake driver says no";
  return 0;
}
int cu_device_get_count(int* count) {
  *count = s().device_count;
  return 0;
}
int cu_device_get(int* device, int ordinal) {
  // An ordinal at or beyond device_count fails with 101.
  if (ordinal >= s().device_count) return 101;
  *device = ordinal;
  return 0;
}
int cu_primary_ctx_retain(void** context, int device) {
  // Tests pair the retained and released logs per device. The handle comes from fake_context_of,
  // so tests can compute it as well.
  s().retained.push_back(device);
  *context = fake_context_of(device);
  return 0;
}
int cu_primary_ctx_release(int device) {
  s().released.push_back(device);
  return 0;
}
int cu_ctx_set_current(void* context) {
  s().current = context;
  // Counts every call, including ones that set the context that is already current.
  ++s().context_sets;
  return 0;
}
int cu_ctx_get_current(void** context) {
  *context = s().current;
  return 0;
}
int cu_stream_create(void** stream, unsigned flags) {
  // The configured failure is checked first, so a failed create records no flags and adds no live
  // stream.
  if (s().stream_create_result != 0) return s().stream_create_result;
  s().stream_flags.push_back(flags);
  ++s().live_streams;
  *stream = as_handle(0x5000 + 0x10 * s().stream_flags.size());
  return 0;
}
int cu_stream_destroy(void*) {
  --s().live_streams;
  s().events.push_back("destroy_stream");
  return 0;
}
int cu_stream_synchronize(void*) {
  s().events.push_back("sync");
  return 0;
}
// Each block starts at next_address, which then advances by the size plus a 0x1000 gap, so blocks
// never touch; a 16-byte block at A moves the next start to A + 0x1010. New bytes are 0xAB, so
// unwritten memory reads back nonzero and a zeroed buffer must really be memset.
u64 new_memory(std::size_t bytes) {
  const u64 address = s().next_address;
  s().next_address += 0x1000 + bytes;
  s().memory[address].assign(bytes, 0xAB);
  return address;
}
int cu_mem_alloc_async(u64* address, std::size_t bytes, void*) {
  // With pools_supported off, this answers 801 before consulting alloc_result, so a test can
  // disable the asynchronous path while cu_mem_alloc keeps working.
  if (!s().pools_supported) return 801;
  if (s().alloc_result != 0) return s().alloc_result;
  *address = new_memory(bytes);
  s().events.push_back("alloc_async " + std::to_string(bytes));
  return 0;
}
int cu_mem_free_async(u64 address, void*) {
  // Erases by base address. An address that is not a live block is ignored.
  s().memory.erase(address);
  s().events.push_back("free_async");
  return 0;
}
int cu_mem_alloc(u64* address, std::size_t bytes) {
  if (s().alloc_result != 0) return s().alloc_result;
  *address = new_memory(bytes);
  s().events.push_back("alloc " + std::to_string(bytes));
  return 0;
}
int cu_mem_get_info(std::size_t* free, std::size_t* total) {
  std::size_t used = 0;
  // Used bytes are the sum of all live blocks. Total is fixed at 1 GiB, so free is 2^30 minus that
  // sum.
  for (const auto& [address, bytes] : s().memory) used += bytes.size();
  *total = std::size_t{1} << 30;
  *free = *total - used;
  return 0;
}
int cu_mem_free(u64 address) {
  s().memory.erase(address);
  s().events.push_back("free");
  return 0;
}
int cu_memset_d8_async(u64 address, unsigned char value, std::size_t count, void*) {
  // memory.at throws std::out_of_range unless the address is the start of a live block. The same
  // holds for the copies below, so a pointer offset into a block fails loudly.
  std::fill_n(s().memory.at(address).begin(), count, value);
  s().events.push_back("memset");
  return 0;
}
int cu_memcpy_htod_async(u64 destination, const void* source, std::size_t bytes, void*) {
  // The upload failure is checked before any byte is copied, so memory is unchanged on failure.
  if (s().upload_result != 0) return s().upload_result;
  std::memcpy(s().memory.at(destination).data(), source, bytes);
  s().events.push_back("htod");
  return 0;
}
int cu_memcpy_dtoh_async(void* destination, u64 source, std::size_t bytes, void*) {
  std::memcpy(destination, s().memory.at(source).data(), bytes);
  s().events.push_back("dtoh");
  return 0;
}
int cu_memcpy_dtod_async(u64 destination, u64 source, std::size_t bytes, void*) {
  std::memcpy(s().memory.at(destination).data(), s().memory.at(source).data(), bytes);
  s().events.push_back("dtod");
  return 0;
}
int cu_module_load_data(void** module, const void* image) {
  if (s().module_load_result != 0) return s().module_load_result;
  // Keeps the image pointer so tests can check which PTX text reached the driver.
  s().loaded_image = static_cast<const char*>(image);
  *module = as_handle(0x7000);
  return 0;
}
int cu_module_unload(void*) {
  ++s().modules_unloaded;
  return 0;
}
int cu_module_get_function(void** function, void*, const char* name) {
  // Only the name "absent" fails, with 500. Every other name resolves to the same handle, 0x8000.
  if (std::string(name) == "absent") return 500;
  *function = as_handle(0x8000);
  return 0;
}
int cu_func_get_attribute(int* value, int attribute, void*) {
  // Attribute 0 answers max_threads_per_block with thread_limit_result, and attribute 4 answers
  // registers with registers_result. Any other attribute writes -1 and succeeds.
  if (attribute == 0) {
    *value = s().max_threads_per_block;
    return s().thread_limit_result;
  }
  *value = attribute == 4 ? s().registers : -1;
  return attribute == 4 ? s().registers_result : 0;
}
int cu_launch_kernel(void*, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by, unsigned bz,
                     unsigned shared, void* stream, void** params, void**) {
  if (s().launch_result != 0) return s().launch_result;
  // Records the grid, the block, the shared bytes, the stream and the decoded arguments of each
  // launch.
  FakeLaunch launch{{gx, gy, gz}, {bx, by, bz}, shared, stream, {}};
  // launch_kinds holds one letter per kernel parameter, saying how to read params[i] into a 64-bit
  // value. An unknown letter records 0.
  for (std::size_t i = 0; i < s().launch_kinds.size(); ++i) {
    u64 value = 0;
    switch (s().launch_kinds[i]) {
      case 'p':
      case 'q': value = *static_cast<const u64*>(params[i]); break;
      case 'u': value = *static_cast<const std::uint32_t*>(params[i]); break;
      case 'i':
        // A 32-bit int is sign-extended, so -1 is recorded as 0xFFFFFFFFFFFFFFFF, whereas 'u' is
        // zero-extended.
        value = static_cast<u64>(static_cast<std::int64_t>(*static_cast<const std::int32_t*>(params[i])));
        break;
      // Floats and doubles are recorded by their bit pattern: 1.0f becomes 0x3F800000.
      case 'f': value = std::bit_cast<std::uint32_t>(*static_cast<const float*>(params[i])); break;
      case 'd': value = std::bit_cast<u64>(*static_cast<const double*>(params[i])); break;
    }
    launch.values.push_back(value);
  }
  s().launches.push_back(launch);
  return 0;
}
int cu_stream_begin_capture(void*, int mode) {
  s().capture_mode = mode;
  return 0;
}
int cu_stream_end_capture(void*, void** graph) {
  *graph = s().capture_records ? as_handle(0x9000) : nullptr;
  return 0;
}
int cu_graph_instantiate(void** executable, void*, unsigned long long flags) {
  s().instantiate_flags = flags;
  *executable = as_handle(0xA000);
  return 0;
}
int cu_graph_launch(void*, void*) {
  s().events.push_back("graph_launch");
  return 0;
}
int cu_graph_exec_destroy(void*) {
  s().events.push_back("exec_destroy");
  return 0;
}
int cu_graph_destroy(void*) {
  s().events.push_back("graph_destroy");
  return 0;
}
// Three nodes; asked again with room for them, it reports five (as a graph that grew
// would), of which only what fits was written.
int cu_graph_get_nodes(void*, void** nodes, std::size_t* count) {
  if (nodes == nullptr) {
    *count = 3;
    return 0;
  }
  // With room for three, handles 0xB000, 0xB001 and 0xB002 are written, and *count then reads 5.
  for (std::size_t i = 0; i < std::min<std::size_t>(*count, 3); ++i) nodes[i] = as_handle(0xB000 + i);
  *count = 5;
  return 0;
}
int cu_graph_node_get_type(void* node, int* type) {
  *type = node == as_handle(0xB001) ? 1 : 0;
  return 0;
}
int cu_graph_memcpy_node_get_params(void*, FakeMemcpy3d* params) {
  *params = s().node_params;
  return 0;
}
int cu_graph_exec_memcpy_node_set_params(void*, void*, const FakeMemcpy3d* params, void* context) {
  // Stores the parameters and context passed in, so tests can check what the executable update
  // received.
  s().set_params = *params;
  s().set_params_context = context;
  return 0;
}

// ---- cuBLAS -----------------------------------------------------------------------------

int blas_create(void** handle) {
  if (s().blas_create_status != 0) return s().blas_create_status;
  *handle = as_handle(0xC000);
  return 0;
}
int blas_destroy(void*) {
  ++s().blas_destroyed;
  return 0;
}
int blas_set_stream(void*, void* stream) {
  // A failing set-stream call leaves blas_streams unchanged.
  if (s().blas_set_stream_status != 0) return s().blas_set_stream_status;
  s().blas_streams.push_back(stream);
  return 0;
}
template <class T>
std::string letter() {
  // Single precision is told apart by its 4-byte size; every other size prints "D".
  return sizeof(T) == 4 ? "S" : "D";
}
template <class T>
int blas_gemm(void*, int ta, int tb, int m, int n, int k, const T* alpha, const T* a, int lda, const T* b,
              int ldb, const T* beta, T* c, int ldc) {
  std::ostringstream out;
  // One line per call, pointers printed as addresses. The call is logged before gemm_status is
  // returned, so failed calls still appear.
  out << letter<T>() << " ops " << ta << tb << " mnk " << m << ' ' << n << ' ' << k << " alpha " << *alpha
      << " a " << a << " lda " << lda << " b " << b << " ldb " << ldb << " beta " << *beta << " c " << c
      << " ldc " << ldc;
  s().blas_calls.push_back(out.str());
  return s().gemm_status;
}
template <class T>
int blas_gemm_strided_batched(void*, int ta, int tb, int m, int n, int k, const T* alpha, const T* a, int lda,
                              long long sa, const T* b, int ldb, long long sb, const T* beta, T* c, int ldc,
                              long long sc, int batch) {
  std::ostringstream out;
  // Adds the three strides and the batch count to the same layout as the plain gemm line.
  out << letter<T>() << " batched ops " << ta << tb << " mnk " << m << ' ' << n << ' ' << k << " alpha "
      << *alpha << " a " << a << " lda " << lda << " sa " << sa << " b " << b << " ldb " << ldb << " sb "
      << sb << " beta " << *beta << " c " << c << " ldc " << ldc << " sc " << sc << " batch " << batch;
  s().blas_calls.push_back(out.str());
  return s().gemm_status;
}

// ---- cuSOLVER ---------------------------------------------------------------------------

int solver_create(void** handle) {
  if (s().solver_create_status != 0) return s().solver_create_status;
  *handle = as_handle(0xE000);
  return 0;
}
int solver_destroy(void*) {
  ++s().solver_destroyed;
  return 0;
}
int solver_set_stream(void*, void* stream) {
  s().solver_streams.push_back(stream);
  return 0;
}
// Records "<S|D><routine> <arguments>" (the handle left out) and answers `solver_status`.
template <class T, class... A>
int solver_record(const char* routine, const A&... args) {
  std::ostringstream out;
  out << letter<T>() << routine;
  ((out << ' ' << args), ...);
  s().solver_calls.push_back(out.str());
  return s().solver_status;
}
// The buffer-size queries answer 100 + m, 200 + n, 300 + m, 400 + k and 500 + m, so each routine's
// size is distinct; getrf with m = 4 gives 104.
template <class T>
int solver_getrf_buffer_size(void*, int m, int n, T* a, int lda, int* size) {
  *size = 100 + m;
  return solver_record<T>("getrf_bufferSize", m, n, a, lda);
}
template <class T>
int solver_getrf(void*, int m, int n, T* a, int lda, T* work, int* pivots, int* info) {
  return solver_record<T>("getrf", m, n, a, lda, work, pivots, info);
}
template <class T>
int solver_getrs(void*, int trans, int n, int nrhs, const T* a, int lda, const int* pivots, T* b, int ldb,
                 int* info) {
  return solver_record<T>("getrs", trans, n, nrhs, a, lda, pivots, b, ldb, info);
}
template <class T>
int solver_syevd_buffer_size(void*, int jobz, int uplo, int n, const T* a, int lda, const T* w, int* size) {
  *size = 200 + n;
  return solver_record<T>("syevd_bufferSize", jobz, uplo, n, a, lda, w);
}
template <class T>
int solver_syevd(void*, int jobz, int uplo, int n, T* a, int lda, T* w, T* work, int size, int* info) {
  return solver_record<T>("syevd", jobz, uplo, n, a, lda, w, work, size, info);
}
template <class T>
int solver_geqrf_buffer_size(void*, int m, int n, T* a, int lda, int* size) {
  *size = 300 + m;
  return solver_record<T>("geqrf_bufferSize", m, n, a, lda);
}
template <class T>
int solver_geqrf(void*, int m, int n, T* a, int lda, T* tau, T* work, int size, int* info) {
  return solver_record<T>("geqrf", m, n, a, lda, tau, work, size, info);
}
template <class T>
int solver_orgqr_buffer_size(void*, int m, int n, int k, const T* a, int lda, const T* tau, int* size) {
  *size = 400 + k;
  return solver_record<T>("orgqr_bufferSize", m, n, k, a, lda, tau);
}
template <class T>
int solver_orgqr(void*, int m, int n, int k, T* a, int lda, const T* tau, T* work, int size, int* info) {
  return solver_record<T>("orgqr", m, n, k, a, lda, tau, work, size, info);
}
template <class T>
int solver_gesvdj_buffer_size(void*, int jobz, int econ, int m, int n, const T* a, int lda, const T* sv,
                              const T* u, int ldu, const T* v, int ldv, int* size, void* params) {
  *size = 500 + m;
  return solver_record<T>("gesvdj_bufferSize", jobz, econ, m, n, a, lda, sv, u, ldu, v, ldv, params);
}
template <class T>
int solver_gesvdj(void*, int jobz, int econ, int m, int n, T* a, int lda, T* sv, T* u, int ldu, T* v, int ldv,
                  T* work, int size, int* info, void* params) {
  return solver_record<T>("gesvdj", jobz, econ, m, n, a, lda, sv, u, ldu, v, ldv, work, size, info, params);
}
int solver_create_gesvdj_info(void** info) {
  *info = as_handle(0xF000);
  return 0;
}
int solver_destroy_gesvdj_info(void* info) {
  std::ostringstream out;
  out << "destroy gesvdj info " << info;
  s().solver_calls.push_back(out.str());
  return 0;
}
int solver_gesvdj_set_sort(void* info, int sort) {
  std::ostringstream out;
  out << "sort " << info << ' ' << sort;
  s().solver_calls.push_back(out.str());
  return 0;
}

// ---- NCCL -------------------------------------------------------------------------------

int nccl_init_all(void** comms, int count, const int* devices) {
  // On failure no handles are written and nothing is logged.
  if (s().nccl_result != 0) return s().nccl_result;
  // Each communicator is 0xD000 plus its device number, so device 1 gets 0xD001.
  for (int i = 0; i < count; ++i) comms[i] = as_handle(0xD000 + static_cast<std::uintptr_t>(devices[i]));
  s().nccl_calls.push_back("init_all " + std::to_string(count));
  return 0;
}
int nccl_group_start() {
  // Group calls are logged before nccl_result is returned, so failing calls still show in
  // nccl_calls.
  s().nccl_calls.push_back("group_start");
  return s().nccl_result;
}
int nccl_group_end() {
  s().nccl_calls.push_back("group_end");
  return s().nccl_result;
}
int nccl_all_reduce(const void* send, void* receive, std::size_t count, int datatype, int op, void* comm,
                    void* stream) {
  std::ostringstream out;
  out << "all_reduce " << send << ' ' << receive << " count " << count << " type " << datatype << " op " << op
      << " comm " << comm << " stream " << stream;
  s().nccl_calls.push_back(out.str());
  return s().nccl_result;
}
int nccl_abort(void* comm) {
  std::ostringstream out;
  out << "abort " << comm;
  s().nccl_calls.push_back(out.str());
  return 0;
}
const char* nccl_error_string(int) { return "the fake NCCL says no"; }

template <class F>
void* symbol_address(F* function) {
  // Converting a function pointer to void* is conditionally supported in C++, but it matches the
  // untyped addresses that symbol lookup returns.
  return reinterpret_cast<void*>(function);
}

using SymbolTable = std::map<std::string, void*>;

const SymbolTable& driver_table() {
  // Built once on first use. Names must match exactly what the binding asks for, including
  // suffixes such as _v2.
  static const SymbolTable table = {
      {"cuInit", symbol_address(cu_init)},
      {"cuGetErrorName", symbol_address(cu_get_error_name)},
      {"cuGetErrorString", symbol_address(cu_get_error_string)},
      {"cuDeviceGetCount", symbol_address(cu_device_get_count)},
      {"cuDeviceGet", symbol_address(cu_device_get)},
      {"cuDevicePrimaryCtxRetain", symbol_address(cu_primary_ctx_retain)},
      {"cuDevicePrimaryCtxRelease_v2", symbol_address(cu_primary_ctx_release)},
      {"cuCtxSetCurrent", symbol_address(cu_ctx_set_current)},
      {"cuCtxGetCurrent", symbol_address(cu_ctx_get_current)},
      {"cuStreamCreate", symbol_address(cu_stream_create)},
      {"cuStreamDestroy_v2", symbol_address(cu_stream_destroy)},
      {"cuStreamSynchronize", symbol_address(cu_stream_synchronize)},
      {"cuMemAllocAsync", symbol_address(cu_mem_alloc_async)},
      {"cuMemFreeAsync", symbol_address(cu_mem_free_async)},
      {"cuMemAlloc_v2", symbol_address(cu_mem_alloc)},
      {"cuMemFree_v2", symbol_address(cu_mem_free)},
      {"cuMemGetInfo_v2", symbol_address(cu_mem_get_info)},
      {"cuMemsetD8Async", symbol_address(cu_memset_d8_async)},
      {"cuMemcpyHtoDAsync_v2", symbol_address(cu_memcpy_htod_async)},
      {"cuMemcpyDtoHAsync_v2", symbol_address(cu_memcpy_dtoh_async)},
      {"cuMemcpyDtoDAsync_v2", symbol_address(cu_memcpy_dtod_async)},
      {"cuModuleLoadData", symbol_address(cu_module_load_data)},
      {"cuModuleUnload", symbol_address(cu_module_unload)},
      {"cuModuleGetFunction", symbol_address(cu_module_get_function)},
      {"cuFuncGetAttribute", symbol_address(cu_func_get_attribute)},
      {"cuLaunchKernel", symbol_address(cu_launch_kernel)},
      {"cuStreamBeginCapture_v2", symbol_address(cu_stream_begin_capture)},
      {"cuStreamEndCapture", symbol_address(cu_stream_end_capture)},
      {"cuGraphInstantiateWithFlags", symbol_address(cu_graph_instantiate)},
      {"cuGraphLaunch", symbol_address(cu_graph_launch)},
      {"cuGraphExecDestroy", symbol_address(cu_graph_exec_destroy)},
      {"cuGraphDestroy", symbol_address(cu_graph_destroy)},
      {"cuGraphGetNodes", symbol_address(cu_graph_get_nodes)},
      {"cuGraphNodeGetType", symbol_address(cu_graph_node_get_type)},
      {"cuGraphMemcpyNodeGetParams", symbol_address(cu_graph_memcpy_node_get_params)},
      {"cuGraphExecMemcpyNodeSetParams", symbol_address(cu_graph_exec_memcpy_node_set_params)},
  };
  return table;
}

const SymbolTable& blas_table() {
  static const SymbolTable table = {
      {"cublasCreate_v2", symbol_address(blas_create)},
      {"cublasDestroy_v2", symbol_address(blas_destroy)},
      {"cublasSetStream_v2", symbol_address(blas_set_stream)},
      {"cublasSgemm_v2", symbol_address(blas_gemm<float>)},
      {"cublasDgemm_v2", symbol_address(blas_gemm<double>)},
      {"cublasSgemmStridedBatched", symbol_address(blas_gemm_strided_batched<float>)},
      {"cublasDgemmStridedBatched", symbol_address(blas_gemm_strided_batched<double>)},
  };
  return table;
}

// Expands to eleven entries for one precision. String literal concatenation builds names such as
// "cusolverDnSgetrf" from L = "S".
#define MORVEX_FAKE_SOLVER_ROUTINES(L, T)                                                   \
  {"cusolverDn" L "getrf_bufferSize", symbol_address(solver_getrf_buffer_size<T>)},         \
      {"cusolverDn" L "getrf", symbol_address(solver_getrf<T>)},                            \
      {"cusolverDn" L "getrs", symbol_address(solver_getrs<T>)},                            \
      {"cusolverDn" L "syevd_bufferSize", symbol_address(solver_syevd_buffer_size<T>)},     \
      {"cusolverDn" L "syevd", symbol_address(solver_syevd<T>)},                            \
      {"cusolverDn" L "geqrf_bufferSize", symbol_address(solver_geqrf_buffer_size<T>)},     \
      {"cusolverDn" L "geqrf", symbol_address(solver_geqrf<T>)},                            \
      {"cusolverDn" L "orgqr_bufferSize", symbol_address(solver_orgqr_buffer_size<T>)},     \
      {"cusolverDn" L "orgqr", symbol_address(solver_orgqr<T>)},                            \
      {"cusolverDn" L "gesvdj_bufferSize", symbol_address(solver_gesvdj_buffer_size<T>)}, { \
    "cusolverDn" L "gesvdj", symbol_address(solver_gesvdj<T>)                               \
  }

const SymbolTable& solver_table() {
  static const SymbolTable table = {
      {"cusolverDnCreate", symbol_address(solver_create)},
      {"cusolverDnDestroy", symbol_address(solver_destroy)},
      {"cusolverDnSetStream", symbol_address(solver_set_stream)},
      {"cusolverDnCreateGesvdjInfo", symbol_address(solver_create_gesvdj_info)},
      {"cusolverDnDestroyGesvdjInfo", symbol_address(solver_destroy_gesvdj_info)},
      {"cusolverDnXgesvdjSetSortEig", symbol_address(solver_gesvdj_set_sort)},
      MORVEX_FAKE_SOLVER_ROUTINES("S", float),
      MORVEX_FAKE_SOLVER_ROUTINES("D", double),
  };
  return table;
}

const SymbolTable& nccl_table() {
  static const SymbolTable table = {
      {"ncclCommInitAll", symbol_address(nccl_init_all)},
      {"ncclGroupStart", symbol_address(nccl_group_start)},
      {"ncclGroupEnd", symbol_address(nccl_group_end)},
      {"ncclAllReduce", symbol_address(nccl_all_reduce)},
      {"ncclCommAbort", symbol_address(nccl_abort)},
      {"ncclGetErrorString", symbol_address(nccl_error_string)},
  };
  return table;
}

// Counts open libraries through a counter shared with the loader. Each instance holds its own
// share, so the counter remains valid after the loader is gone.
class FakeLibrary final : public driver::SharedLibrary {
 public:
  FakeLibrary(FakeFile file, std::shared_ptr<int> open_libraries)
      : file_(std::move(file)), open_libraries_(std::move(open_libraries)) {
    // Each open adds one and the destructor takes it back, so the count returns to its start once
    // every library is closed.
    ++*open_libraries_;
  }
  ~FakeLibrary() override { --*open_libraries_; }

  void* symbol(const char* name) const override {
    // Names in missing are checked first, so a test can remove single symbols from any kind of
    // library. An Empty library returns null for every name.
    if (file_.missing.contains(name)) return nullptr;
    const SymbolTable* table = nullptr;
    switch (file_.kind) {
      case FakeLibraryKind::Empty: return nullptr;
      case FakeLibraryKind::Driver: table = &driver_table(); break;
      case FakeLibraryKind::Blas: table = &blas_table(); break;
      case FakeLibraryKind::Solver: table = &solver_table(); break;
      case FakeLibraryKind::Nccl: table = &nccl_table(); break;
    }
    const auto found = table->find(name);
    return found != table->end() ? found->second : nullptr;
  }

 private:
  FakeFile file_;
  std::shared_ptr<int> open_libraries_;
};

}  // namespace

Result<std::unique_ptr<driver::SharedLibrary>, driver::LoadError> FakeLoader::open(const std::string& name) {
  // The name is logged even when the open fails.
  requested.push_back(name);
  const auto found = files.find(name);
  if (found == files.end()) {
    // Unknown names fail with "not installed". When a cause is configured, it adds detail as
    // "name: cause".
    return std::unexpected(driver::LoadError{
        "not installed", cause ? std::optional<std::string>(name + ": " + *cause) : std::nullopt});
  }
  // Each library gets its own copy of the FakeFile.
  return std::make_unique<FakeLibrary>(found->second, open_libraries);
}

FakeCuda& fake_cuda() {
  // One function-local static, shared by every test in the process until reset.
  static FakeCuda state;
  return state;
}

// Assigns a default FakeCuda, which clears the memory map and every log along with the settings.
void reset_fake_cuda() { fake_cuda() = FakeCuda{}; }

// Device 0 gets 0x3000 and device 2 gets 0x3200. cu_primary_ctx_retain uses the same mapping.
void* fake_context_of(int device) { return as_handle(0x3000 + 0x100 * static_cast<std::uintptr_t>(device)); }

}  // namespace morvex::cuda::testing
