// The GPU binding interface: everything the CUDA back end asks of the driver, NVRTC,
// cuBLAS, cuSOLVER and NCCL, as one abstract class.
//
// Product code holds a `std::shared_ptr<Binding>` and never names a platform type: handles
// are opaque values whose meaning belongs to the implementation, device memory is a 64-bit
// address, and every fallible call returns `Result` with the library's error already
// rendered as text (driver errors as the CUresult name and its description, cuBLAS and
// cuSOLVER statuses and NCCL results by name). Two implementations exist: the one over the
// real libraries opened by file name (dlopen_binding.hpp) and a host emulation for tests,
// which runs a compiled program from its source text. That is why a compiled program
// carries its CUDA C text beside its PTX.
//
// Calls that act on a device take the context they belong to; an implementation makes it
// current on the calling thread when it is not. Every call may be made from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace morvex::cuda::driver {

// A device address.
using DevicePtr = std::uint64_t;

// A device address of elements of T, for the library calls whose precision the element
// type chooses (`gemm` over float or double, ...).
template <class T>
struct DevicePointer {
  DevicePtr address = 0;
  DevicePointer operator+(std::size_t elements) const { return {address + elements * sizeof(T)}; }
  bool operator==(const DevicePointer&) const = default;
};

// Opaque handles. What stands behind one is the implementation's business.
enum class RawContext : std::uintptr_t {};
enum class RawStream : std::uintptr_t {};
enum class RawModule : std::uintptr_t {};
enum class RawFunction : std::uintptr_t {};
enum class RawGraph : std::uintptr_t {};
enum class RawGraphExec : std::uintptr_t {};
enum class RawGraphNode : std::uintptr_t {};
enum class RawBlas : std::uintptr_t {};
enum class RawSolver : std::uintptr_t {};
enum class RawGesvdjInfo : std::uintptr_t {};
enum class RawComm : std::uintptr_t {};

// A generated program after NVRTC: the CUDA C text it was compiled from, the PTX the
// driver loads, and NVRTC's log (warnings of a successful compile; empty when clean).
struct CompiledProgram {
  std::string source;
  std::string ptx;
  std::string log;
};

// Device memory of a given size. `stream_ordered` says how it was obtained, so that it
// is released the matching way (see `Binding::free`).
struct DeviceAllocation {
  DevicePtr address = 0;
  std::size_t bytes = 0;
  bool stream_ordered = true;
};

// Free and total bytes of a device's memory, as its driver reports them.
struct DeviceMemoryInfo {
  std::size_t free = 0;
  std::size_t total = 0;
};

// Grid and block extents and dynamic shared memory bytes of one launch.
struct LaunchConfig {
  std::uint32_t grid_x = 1;
  std::uint32_t grid_y = 1;
  std::uint32_t grid_z = 1;
  std::uint32_t block_x = 1;
  std::uint32_t block_y = 1;
  std::uint32_t block_z = 1;
  std::uint32_t shared_bytes = 0;
  bool operator==(const LaunchConfig&) const = default;
};

// The argument values of one kernel launch, in kernel-parameter order, each with its
// type: the driver receives the address of each value, the emulation reads them typed.
class KernelArgs {
 public:
  enum class Kind : std::uint8_t { Pointer, U64, U32, I32, F32, F64 };
  struct Arg {
    Kind kind;
    union {
      std::uint64_t u64;
      std::uint32_t u32;
      std::int32_t i32;
      float f32;
      double f64;
    } value;
  };

  // Room for the arguments of most kernels, so building them allocates once.
  KernelArgs() { args_.reserve(8); }

  KernelArgs& pointer(DevicePtr address) {
    return push(Kind::Pointer, [&](Arg& arg) { arg.value.u64 = address; });
  }
  KernelArgs& u64(std::uint64_t v) {
    return push(Kind::U64, [&](Arg& arg) { arg.value.u64 = v; });
  }
  KernelArgs& u32(std::uint32_t v) {
    return push(Kind::U32, [&](Arg& arg) { arg.value.u32 = v; });
  }
  KernelArgs& i32(std::int32_t v) {
    return push(Kind::I32, [&](Arg& arg) { arg.value.i32 = v; });
  }
  KernelArgs& f32(float v) {
    return push(Kind::F32, [&](Arg& arg) { arg.value.f32 = v; });
  }
  KernelArgs& f64(double v) {
    return push(Kind::F64, [&](Arg& arg) { arg.value.f64 = v; });
  }

  std::span<const Arg> args() const { return args_; }

 private:
  template <class Fill>
  KernelArgs& push(Kind kind, Fill fill) {
    Arg& arg = args_.emplace_back(Arg{kind, {0}});
    fill(arg);
    return *this;
  }
  std::vector<Arg> args_;
};

enum class FunctionAttribute { MaxThreadsPerBlock, Registers };

// The parameters of a 3-D copy as a graph memcpy node holds them, member for member.
// Pointers and array handles are carried as plain values: a retargeted copy must give back
// every member it did not change exactly as it read it.
struct MemcpyNodeParams {
  std::size_t src_x_in_bytes = 0;
  std::size_t src_y = 0;
  std::size_t src_z = 0;
  std::size_t src_lod = 0;
  int src_memory_type = 0;
  std::uintptr_t src_host = 0;
  DevicePtr src_device = 0;
  std::uintptr_t src_array = 0;
  std::uintptr_t reserved0 = 0;
  std::size_t src_pitch = 0;
  std::size_t src_height = 0;
  std::size_t dst_x_in_bytes = 0;
  std::size_t dst_y = 0;
  std::size_t dst_z = 0;
  std::size_t dst_lod = 0;
  int dst_memory_type = 0;
  std::uintptr_t dst_host = 0;
  DevicePtr dst_device = 0;
  std::uintptr_t dst_array = 0;
  std::uintptr_t reserved1 = 0;
  std::size_t dst_pitch = 0;
  std::size_t dst_height = 0;
  std::size_t width_in_bytes = 0;
  std::size_t height = 0;
  std::size_t depth = 0;
  bool operator==(const MemcpyNodeParams&) const = default;
};

// Which calls of other work a stream capture refuses while it is open: those of every
// thread (Global), of the capturing thread only (ThreadLocal), or none (Relaxed).
enum class CaptureMode { Global, ThreadLocal, Relaxed };

// How a captured graph is instantiated: as it is, or freeing on each launch what the
// previous launch allocated and left unfreed.
enum class InstantiateFlags { None, AutoFreeOnLaunch };

// Whether a cuBLAS or cuSOLVER operand is used as stored or transposed.
enum class Transpose { No, Yes };

// One column-major product C = alpha op(A) op(B) + beta C.
template <class T>
struct GemmConfig {
  Transpose transpose_a = Transpose::No;
  Transpose transpose_b = Transpose::No;
  int m = 0;
  int n = 0;
  int k = 0;
  T alpha = 1;
  int lda = 0;
  int ldb = 0;
  T beta = 0;
  int ldc = 0;
};

template <class T>
struct StridedBatchedGemmConfig {
  GemmConfig<T> gemm;
  long long stride_a = 0;
  long long stride_b = 0;
  long long stride_c = 0;
  int batch_count = 0;
};

// The reductions of an NCCL all-reduce the system uses.
enum class NcclReduction { Sum, Avg };

class Binding {
 public:
  virtual ~Binding() = default;

  // ---- probes: nothing is kept open, nothing is cached -----------------------------------

  // Nothing, or the driver-unavailable message (probes.hpp).
  virtual Result<void> ensure_driver_available() = 0;
  // Nothing, or the NVRTC-unavailable message listing every attempt (probes.hpp).
  virtual Result<void> ensure_nvrtc_available() = 0;
  // Whether an optional library of that base name ("cublas", "cusolver") can be opened.
  virtual bool library_available(std::string_view base_name) = 0;
  virtual bool nccl_available() = 0;

  // ---- NVRTC -----------------------------------------------------------------------------

  // One program of `source`, no name, no headers, no options. A failure is the whole
  // message "failed to compile CUDA device program with NVRTC: {}".
  virtual Result<CompiledProgram> compile_program(std::string source) = 0;

  // ---- devices, contexts and streams -----------------------------------------------------

  virtual Result<int> device_count() = 0;
  // Initialises the driver and retains the primary context of the device.
  virtual Result<RawContext> retain_primary_context(std::size_t ordinal) = 0;
  virtual Result<void> release_primary_context(std::size_t ordinal) = 0;
  // Makes the context current on the calling thread when it is not.
  virtual Result<void> bind_context(RawContext context) = 0;
  // A new non-blocking stream of the context.
  virtual Result<RawStream> create_stream(RawContext context) = 0;
  virtual Result<void> destroy_stream(RawContext context, RawStream stream) = 0;
  virtual Result<void> synchronize(RawContext context, RawStream stream) = 0;

  // ---- memory: every operation is ordered on the stream it is given ----------------------

  // Device memory usable by work issued on `stream` after this call; its contents are
  // undefined. `bytes` is at least 1.
  virtual Result<DeviceAllocation> allocate(RawContext context, RawStream stream, std::size_t bytes) = 0;
  // Releases the memory once the work already issued on `stream` is done with it: a
  // stream-ordered free, or a synchronisation of the stream followed by a plain free.
  // There is no immediate form, because work queued on the stream may still read the
  // memory when its owner lets go of it.
  virtual Result<void> free(RawContext context, RawStream stream, DeviceAllocation allocation) = 0;
  virtual Result<void> memset_bytes(RawContext context, RawStream stream, DevicePtr address,
                                    unsigned char value, std::size_t bytes) = 0;
  // Returns once the host bytes have been taken, so `source` may be released at once.
  virtual Result<void> copy_host_to_device(RawContext context, RawStream stream, DevicePtr destination,
                                           const void* source, std::size_t bytes) = 0;
  // A synchronous read: waits for the stream, then the bytes are in `destination`.
  virtual Result<void> read_device_to_host(RawContext context, RawStream stream, void* destination,
                                           DevicePtr source, std::size_t bytes) = 0;
  virtual Result<void> copy_device_to_device(RawContext context, RawStream stream, DevicePtr destination,
                                             DevicePtr source, std::size_t bytes) = 0;
  // The memory of the context's device.
  virtual Result<DeviceMemoryInfo> memory_info(RawContext context) = 0;

  // ---- modules and launches --------------------------------------------------------------

  virtual Result<RawModule> load_module(RawContext context, const CompiledProgram& program) = 0;
  virtual Result<void> unload_module(RawContext context, RawModule module) = 0;
  virtual Result<RawFunction> get_function(RawContext context, RawModule module, const std::string& name) = 0;
  virtual Result<int> function_attribute(RawContext context, RawFunction function,
                                         FunctionAttribute attribute) = 0;
  virtual Result<void> launch_kernel(RawContext context, RawFunction function, const LaunchConfig& config,
                                     RawStream stream, const KernelArgs& args) = 0;

  // ---- stream capture and graphs ---------------------------------------------------------

  virtual Result<void> begin_capture(RawContext context, RawStream stream, CaptureMode mode) = 0;
  // The captured graph; none when the capture recorded nothing.
  virtual Result<std::optional<RawGraph>> end_capture(RawContext context, RawStream stream) = 0;
  virtual Result<RawGraphExec> instantiate_graph(RawContext context, RawGraph graph,
                                                 InstantiateFlags flags) = 0;
  virtual Result<void> launch_graph(RawContext context, RawGraphExec executable, RawStream stream) = 0;
  virtual Result<void> destroy_graph_exec(RawContext context, RawGraphExec executable) = 0;
  virtual Result<void> destroy_graph(RawContext context, RawGraph graph) = 0;
  // The nodes in the driver's order.
  virtual Result<std::vector<RawGraphNode>> graph_nodes(RawContext context, RawGraph graph) = 0;
  virtual Result<bool> is_memcpy_node(RawContext context, RawGraphNode node) = 0;
  virtual Result<MemcpyNodeParams> memcpy_node_params(RawContext context, RawGraphNode node) = 0;
  virtual Result<void> set_exec_memcpy_node_params(RawContext context, RawGraphExec executable,
                                                   RawGraphNode node, const MemcpyNodeParams& params) = 0;

  // ---- cuBLAS ----------------------------------------------------------------------------

  virtual Result<RawBlas> blas_create(RawContext context) = 0;
  virtual Result<void> blas_set_stream(RawContext context, RawBlas handle, RawStream stream) = 0;
  virtual Result<void> blas_destroy(RawContext context, RawBlas handle) = 0;
  virtual Result<void> gemm(RawContext context, RawBlas handle, const GemmConfig<float>& config,
                            DevicePointer<float> a, DevicePointer<float> b, DevicePointer<float> c) = 0;
  virtual Result<void> gemm(RawContext context, RawBlas handle, const GemmConfig<double>& config,
                            DevicePointer<double> a, DevicePointer<double> b, DevicePointer<double> c) = 0;
  virtual Result<void> gemm_strided_batched(RawContext context, RawBlas handle,
                                            const StridedBatchedGemmConfig<float>& config,
                                            DevicePointer<float> a, DevicePointer<float> b,
                                            DevicePointer<float> c) = 0;
  virtual Result<void> gemm_strided_batched(RawContext context, RawBlas handle,
                                            const StridedBatchedGemmConfig<double>& config,
                                            DevicePointer<double> a, DevicePointer<double> b,
                                            DevicePointer<double> c) = 0;

  // ---- cuSOLVER dense --------------------------------------------------------------------
  // The routines of the LU solve, the determinants, the symmetric eigendecomposition, QR
  // and the Jacobi SVD, in both precisions; matrices column-major; `info` is a device
  // int per matrix; workspace queries return element counts. `eigh` routines use the
  // lower triangle and compute vectors; `gesvdj` always computes vectors.

  virtual Result<RawSolver> solver_create(RawContext context) = 0;
  virtual Result<void> solver_set_stream(RawContext context, RawSolver handle, RawStream stream) = 0;
  virtual Result<void> solver_destroy(RawContext context, RawSolver handle) = 0;

#define MORVEX_CUDA_SOLVER_ROUTINES(T)                                                                      \
  virtual Result<int> getrf_buffer_size(RawContext context, RawSolver handle, int m, int n,                 \
                                        DevicePointer<T> a, int lda) = 0;                                   \
  virtual Result<void> getrf(RawContext context, RawSolver handle, int m, int n, DevicePointer<T> a,        \
                             int lda, DevicePointer<T> workspace, DevicePointer<int> pivots,                \
                             DevicePointer<int> info) = 0;                                                  \
  virtual Result<void> getrs(RawContext context, RawSolver handle, Transpose trans, int n, int nrhs,        \
                             DevicePointer<T> a, int lda, DevicePointer<int> pivots, DevicePointer<T> b,    \
                             int ldb, DevicePointer<int> info) = 0;                                         \
  virtual Result<int> syevd_buffer_size(RawContext context, RawSolver handle, int n, DevicePointer<T> a,    \
                                        int lda, DevicePointer<T> w) = 0;                                   \
  virtual Result<void> syevd(RawContext context, RawSolver handle, int n, DevicePointer<T> a, int lda,      \
                             DevicePointer<T> w, DevicePointer<T> work, int size,                           \
                             DevicePointer<int> info) = 0;                                                  \
  virtual Result<int> geqrf_buffer_size(RawContext context, RawSolver handle, int m, int n,                 \
                                        DevicePointer<T> a, int lda) = 0;                                   \
  virtual Result<void> geqrf(RawContext context, RawSolver handle, int m, int n, DevicePointer<T> a,        \
                             int lda, DevicePointer<T> tau, DevicePointer<T> work, int size,                \
                             DevicePointer<int> info) = 0;                                                  \
  virtual Result<int> orgqr_buffer_size(RawContext context, RawSolver handle, int m, int n, int k,          \
                                        DevicePointer<T> a, int lda, DevicePointer<T> tau) = 0;             \
  virtual Result<void> orgqr(RawContext context, RawSolver handle, int m, int n, int k, DevicePointer<T> a, \
                             int lda, DevicePointer<T> tau, DevicePointer<T> work, int size,                \
                             DevicePointer<int> info) = 0;                                                  \
  virtual Result<int> gesvdj_buffer_size(RawContext context, RawSolver handle, bool economy, int m, int n,  \
                                         DevicePointer<T> a, int lda, DevicePointer<T> s,                   \
                                         DevicePointer<T> u, int ldu, DevicePointer<T> v, int ldv,          \
                                         RawGesvdjInfo params) = 0;                                         \
  virtual Result<void> gesvdj(RawContext context, RawSolver handle, bool economy, int m, int n,             \
                              DevicePointer<T> a, int lda, DevicePointer<T> s, DevicePointer<T> u, int ldu, \
                              DevicePointer<T> v, int ldv, DevicePointer<T> work, int size,                 \
                              DevicePointer<int> info, RawGesvdjInfo params) = 0;
  MORVEX_CUDA_SOLVER_ROUTINES(float)
  MORVEX_CUDA_SOLVER_ROUTINES(double)
#undef MORVEX_CUDA_SOLVER_ROUTINES

  virtual Result<RawGesvdjInfo> gesvdj_info_create() = 0;
  virtual Result<void> gesvdj_info_destroy(RawGesvdjInfo info) = 0;
  // Singular values in descending order, vectors in the same order.
  virtual Result<void> gesvdj_sort(RawGesvdjInfo info, bool sort) = 0;

  // ---- NCCL ------------------------------------------------------------------------------

  // One communicator per device, created in one collective call.
  virtual Result<std::vector<RawComm>> nccl_init_all(std::span<const int> devices) = 0;
  virtual Result<void> nccl_group_start() = 0;
  virtual Result<void> nccl_group_end() = 0;
  // In place when `send` equals `receive`; float32 elements.
  virtual Result<void> nccl_all_reduce(DevicePointer<float> send, DevicePointer<float> receive,
                                       std::size_t count, NcclReduction reduction, RawComm comm,
                                       RawStream stream) = 0;
  virtual Result<void> nccl_abort(RawComm comm) = 0;
};

}  // namespace morvex::cuda::driver
