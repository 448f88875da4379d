// A host emulation of the GPU behind the binding interface, for tests only.
//
// `EmulatedBinding` is a second implementation of `driver::Binding`: product code handed one
// cannot tell it from the driver. Programs still go through the real NVRTC (so every
// emulated run also proves the text compiles for the device); loading one compiles its
// CUDA C text as host code (host_compiler.hpp) and its launches run that code on the
// calling thread (block_runner.hpp), every operation completing before the call returns.
//
// Memory: each emulated device has its own fake address range; an allocation is host
// memory behind a fake device address, zero-filled when fresh. Freed blocks are kept and
// handed out again for allocations of the same rounded size, as a pool does, with their
// old contents, or filled with NaN bytes when `poison_reused_memory` is on, to expose
// kernels that rely on zeros. Copies and kernel pointer arguments outside every live
// allocation of the context's device fail. Kernel arguments are handed to the program as
// an array of pointers to their values, read by the kernel's own parameter types; a
// launch whose argument count or kinds do not fit the kernel fails (pointers, 64-bit
// integers and signed and unsigned 32-bit integers are told apart).
//
// Every launch runs twice from the same buffers, blocks and threads first in ascending and
// then in descending order, and both runs must leave the same bytes in every allocation a
// pointer argument reaches: a kernel that lacks a barrier, or whose threads race, fails
// its launch. A kernel that reads or writes outside its buffers (the guard page right after
// the last byte asked for of every allocation, or no allocation at all) does not take the
// process down either: its launch fails with CUDA_ERROR_ILLEGAL_ADDRESS naming the kernel,
// the thread, the allocation it ran past the end of and the test.
// Both faults also fail the running test, so a caller that handles launch failures cannot
// hide them.
//
// Capture: while a stream captures, its launches, copies, memsets and library calls are
// recorded, not run; a graph lists them as nodes (copies as memcpy nodes with their 3-D
// copy parameters); an executable graph replays them in order, with memcpy nodes
// retargeted through `set_exec_memcpy_node_params`. As the driver does for a thread in its
// default interaction mode, an allocation, a free, a read back or a synchronisation fails
// and invalidates the capture when it comes from the capturing thread (unless the capture
// is relaxed) or from any thread during a global capture. The mode of every capture and
// the flags of every instantiation are counted, for the tests of what their callers ask.
//
// cuBLAS, cuSOLVER and NCCL are plain column-major reference loops over the exact call
// parameters (library_fakes.cpp). Everything is serialised by one lock. A kernel name looked
// up twice in one module gives the same function handle, as the driver's does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cuda/driver/binding.hpp"

namespace morvex::cuda::emulation {

inline constexpr std::size_t kEmulatedDeviceBytes = std::size_t{16} << 30;

struct EmulationOptions {
  int device_count = 1;
  bool poison_reused_memory = false;
  // Programs are not run: NVRTC and the host compile are skipped, every kernel name
  // resolves in a loaded module, and a launch is counted and does nothing else. For
  // measuring what the host does around the device's work.
  bool stub_programs = false;
  bool blas_available = true;
  bool solver_available = true;
  bool nccl_available = true;
  // Every launch runs a second time from the same buffers with its blocks and threads in
  // descending order, and must leave the same bytes. Off only for kernels whose results
  // legitimately depend on the order of their threads (atomic exchanges of distinct values).
  bool check_thread_order = true;
};

// What a kernel entry reports of itself to `function_attribute`, and the block size its
// launches may use. `registers` empty: the register query fails.
struct FunctionLimits {
  int max_threads_per_block = 1024;
  std::optional<int> registers = 32;
};

// Failures to inject, for the tests of what a caller does when a step fails. The probes
// fail while their flag is set; a call of the other kinds fails when it is the n-th of its
// kind since `set_faults` (1 = the next one), and none fails for 0.
struct EmulationFaults {
  bool driver_missing = false;
  bool nvrtc_missing = false;
  std::size_t context_at = 0;  // retain_primary_context
  std::size_t stream_at = 0;   // create_stream (a context's default stream counts)
  std::size_t compile_at = 0;  // compile_program
  std::size_t load_at = 0;     // load_module
  std::size_t blas_at = 0;     // blas_create
  std::size_t blas_stream_at = 0;  // blas_set_stream
  std::size_t solver_at = 0;   // solver_create
  std::size_t upload_at = 0;       // copy_host_to_device
  std::size_t read_at = 0;         // read_device_to_host
  std::size_t device_copy_at = 0;  // copy_device_to_device
  std::size_t memset_at = 0;       // memset_bytes
  std::size_t launch_at = 0;       // launch_kernel
  std::size_t begin_capture_at = 0;
  std::size_t instantiate_at = 0;  // instantiate_graph
  // A cuSOLVER call on a handle (a workspace query or a routine) or on a Jacobi SVD
  // parameter object fails with "CUSOLVER_STATUS_INTERNAL_ERROR (injected failure)".
  std::size_t solver_call_at = 0;
  // A cuSOLVER routine (getrf, getrs, syevd, geqrf, orgqr, gesvdj) runs as usual and then
  // writes `solver_info` into its status word, as a routine that fails on its matrix does.
  std::size_t solver_info_at = 0;
  int solver_info = 0;
  // An NCCL all-reduce fails with "ncclSystemError: injected failure" before it is posted.
  std::size_t all_reduce_at = 0;
  // nccl_init_all fails the same way and creates nothing.
  std::size_t nccl_init_at = 0;
};

struct EmulationCounters {
  std::size_t context_retains = 0;
  std::size_t compiles = 0;      // programs through NVRTC, failed ones included
  std::size_t module_loads = 0;  // successful loads
  std::size_t blas_creates = 0;
  std::size_t solver_creates = 0;
  // Time spent in compile_program (NVRTC) and load_module (the host compile or cache
  // lookup and the load), for benchmarks that split a compilation's time.
  std::uint64_t compile_nanoseconds = 0;
  std::uint64_t load_nanoseconds = 0;
  std::size_t allocations = 0;
  std::size_t frees = 0;
  std::size_t uploads = 0;        // host to device copies
  std::size_t downloads = 0;      // device to host reads
  std::size_t device_copies = 0;  // device to device copies
  std::size_t memsets = 0;
  std::size_t synchronizations = 0;
  std::size_t graph_launches = 0;
  // One entry per capture begun and per graph instantiated, in call order.
  std::vector<driver::CaptureMode> capture_modes;
  std::vector<driver::InstantiateFlags> instantiations;
  // Memcpy nodes of executable graphs given new parameters.
  std::size_t memcpy_node_updates = 0;
  // Captures begun or ended and graphs instantiated by a thread that held no read guard
  // of the graph-recording gate at the time.
  std::size_t graph_calls_outside_recording_gate = 0;
  std::map<std::string, std::size_t, std::less<>> launches;  // kernel runs by entry name
  // cuBLAS, cuSOLVER and NCCL calls run, by routine name ("cublasSgemm", ...).
  std::map<std::string, std::size_t, std::less<>> library_calls;
  // Every cuBLAS and cuSOLVER routine issued, run or recorded by a capture, in call order:
  // its name and the stream its handle queued it on.
  std::vector<std::pair<std::string, driver::RawStream>> library_streams;
  std::size_t launches_of(std::string_view name) const { return count_of(launches, name); }
  std::size_t library_calls_of(std::string_view name) const { return count_of(library_calls, name); }

 private:
  static std::size_t count_of(const std::map<std::string, std::size_t, std::less<>>& counts,
                              std::string_view name) {
    const auto found = counts.find(name);
    return found == counts.end() ? 0 : found->second;
  }
};

// Objects alive right now, over every device: all zero once every owner is gone.
struct EmulationLiveObjects {
  std::size_t allocations = 0;
  std::size_t context_retains = 0;
  std::size_t streams = 0;
  std::size_t modules = 0;
  std::size_t blas_handles = 0;
  std::size_t solver_handles = 0;
  std::size_t graphs = 0;
  std::size_t executable_graphs = 0;
  std::size_t gesvdj_infos = 0;
  bool operator==(const EmulationLiveObjects&) const = default;
};

struct EmulationState;

class EmulatedBinding final : public driver::Binding {
 public:
  explicit EmulatedBinding(EmulationOptions options = {});
  ~EmulatedBinding() override;

  // ---- the emulation's own controls ------------------------------------------------------

  void set_poison_reused_memory(bool poison);
  void set_check_thread_order(bool check);
  void set_function_limits(const std::string& entry, FunctionLimits limits);
  EmulationCounters counters() const;
  void reset_counters();
  // Allocations not yet freed, over every device.
  std::size_t live_allocations() const;
  EmulationLiveObjects live_objects() const;
  // Replaces the faults and restarts their call counts.
  void set_faults(EmulationFaults faults);

  // ---- driver::Binding ---------------------------------------------------------------------------

  Result<void> ensure_driver_available() override;
  Result<void> ensure_nvrtc_available() override;
  bool library_available(std::string_view base_name) override;
  bool nccl_available() override;

  Result<driver::CompiledProgram> compile_program(std::string source) override;

  Result<int> device_count() override;
  Result<driver::RawContext> retain_primary_context(std::size_t ordinal) override;
  Result<void> release_primary_context(std::size_t ordinal) override;
  Result<void> bind_context(driver::RawContext context) override;
  Result<driver::RawStream> create_stream(driver::RawContext context) override;
  Result<void> destroy_stream(driver::RawContext context, driver::RawStream stream) override;
  Result<void> synchronize(driver::RawContext context, driver::RawStream stream) override;

  Result<driver::DeviceAllocation> allocate(driver::RawContext context, driver::RawStream stream,
                                            std::size_t bytes) override;
  // A device of `kEmulatedDeviceBytes`, less the bytes of its live allocations.
  Result<driver::DeviceMemoryInfo> memory_info(driver::RawContext context) override;
  Result<void> free(driver::RawContext context, driver::RawStream stream,
                    driver::DeviceAllocation allocation) override;
  Result<void> memset_bytes(driver::RawContext context, driver::RawStream stream, driver::DevicePtr address,
                            unsigned char value, std::size_t bytes) override;
  Result<void> copy_host_to_device(driver::RawContext context, driver::RawStream stream,
                                   driver::DevicePtr destination, const void* source,
                                   std::size_t bytes) override;
  Result<void> read_device_to_host(driver::RawContext context, driver::RawStream stream, void* destination,
                                   driver::DevicePtr source, std::size_t bytes) override;
  Result<void> copy_device_to_device(driver::RawContext context, driver::RawStream stream,
                                     driver::DevicePtr destination, driver::DevicePtr source,
                                     std::size_t bytes) override;

  Result<driver::RawModule> load_module(driver::RawContext context,
                                        const driver::CompiledProgram& program) override;
  Result<void> unload_module(driver::RawContext context, driver::RawModule module) override;
  Result<driver::RawFunction> get_function(driver::RawContext context, driver::RawModule module,
                                           const std::string& name) override;
  Result<int> function_attribute(driver::RawContext context, driver::RawFunction function,
                                 driver::FunctionAttribute attribute) override;
  Result<void> launch_kernel(driver::RawContext context, driver::RawFunction function,
                             const driver::LaunchConfig& config, driver::RawStream stream,
                             const driver::KernelArgs& args) override;

  Result<void> begin_capture(driver::RawContext context, driver::RawStream stream,
                             driver::CaptureMode mode) override;
  Result<std::optional<driver::RawGraph>> end_capture(driver::RawContext context,
                                                      driver::RawStream stream) override;
  Result<driver::RawGraphExec> instantiate_graph(driver::RawContext context, driver::RawGraph graph,
                                                 driver::InstantiateFlags flags) override;
  Result<void> launch_graph(driver::RawContext context, driver::RawGraphExec executable,
                            driver::RawStream stream) override;
  Result<void> destroy_graph_exec(driver::RawContext context, driver::RawGraphExec executable) override;
  Result<void> destroy_graph(driver::RawContext context, driver::RawGraph graph) override;
  Result<std::vector<driver::RawGraphNode>> graph_nodes(driver::RawContext context,
                                                        driver::RawGraph graph) override;
  Result<bool> is_memcpy_node(driver::RawContext context, driver::RawGraphNode node) override;
  Result<driver::MemcpyNodeParams> memcpy_node_params(driver::RawContext context,
                                                      driver::RawGraphNode node) override;
  Result<void> set_exec_memcpy_node_params(driver::RawContext context, driver::RawGraphExec executable,
                                           driver::RawGraphNode node,
                                           const driver::MemcpyNodeParams& params) override;

  Result<driver::RawBlas> blas_create(driver::RawContext context) override;
  Result<void> blas_set_stream(driver::RawContext context, driver::RawBlas handle,
                               driver::RawStream stream) override;
  Result<void> blas_destroy(driver::RawContext context, driver::RawBlas handle) override;
  Result<void> gemm(driver::RawContext context, driver::RawBlas handle,
                    const driver::GemmConfig<float>& config, driver::DevicePointer<float> a,
                    driver::DevicePointer<float> b, driver::DevicePointer<float> c) override;
  Result<void> gemm(driver::RawContext context, driver::RawBlas handle,
                    const driver::GemmConfig<double>& config, driver::DevicePointer<double> a,
                    driver::DevicePointer<double> b, driver::DevicePointer<double> c) override;
  Result<void> gemm_strided_batched(driver::RawContext context, driver::RawBlas handle,
                                    const driver::StridedBatchedGemmConfig<float>& config,
                                    driver::DevicePointer<float> a, driver::DevicePointer<float> b,
                                    driver::DevicePointer<float> c) override;
  Result<void> gemm_strided_batched(driver::RawContext context, driver::RawBlas handle,
                                    const driver::StridedBatchedGemmConfig<double>& config,
                                    driver::DevicePointer<double> a, driver::DevicePointer<double> b,
                                    driver::DevicePointer<double> c) override;

  Result<driver::RawSolver> solver_create(driver::RawContext context) override;
  Result<void> solver_set_stream(driver::RawContext context, driver::RawSolver handle,
                                 driver::RawStream stream) override;
  Result<void> solver_destroy(driver::RawContext context, driver::RawSolver handle) override;

#define MORVEX_EMULATED_SOLVER_OVERRIDES(T)                                                                  \
  Result<int> getrf_buffer_size(driver::RawContext context, driver::RawSolver handle, int m, int n,          \
                                driver::DevicePointer<T> a, int lda) override;                               \
  Result<void> getrf(driver::RawContext context, driver::RawSolver handle, int m, int n,                     \
                     driver::DevicePointer<T> a, int lda, driver::DevicePointer<T> workspace,                \
                     driver::DevicePointer<int> pivots, driver::DevicePointer<int> info) override;           \
  Result<void> getrs(driver::RawContext context, driver::RawSolver handle, driver::Transpose trans, int n,   \
                     int nrhs, driver::DevicePointer<T> a, int lda, driver::DevicePointer<int> pivots,       \
                     driver::DevicePointer<T> b, int ldb, driver::DevicePointer<int> info) override;         \
  Result<int> syevd_buffer_size(driver::RawContext context, driver::RawSolver handle, int n,                 \
                                driver::DevicePointer<T> a, int lda, driver::DevicePointer<T> w) override;   \
  Result<void> syevd(driver::RawContext context, driver::RawSolver handle, int n,                            \
                     driver::DevicePointer<T> a, int lda, driver::DevicePointer<T> w,                        \
                     driver::DevicePointer<T> work, int size, driver::DevicePointer<int> info) override;     \
  Result<int> geqrf_buffer_size(driver::RawContext context, driver::RawSolver handle, int m, int n,          \
                                driver::DevicePointer<T> a, int lda) override;                               \
  Result<void> geqrf(driver::RawContext context, driver::RawSolver handle, int m, int n,                     \
                     driver::DevicePointer<T> a, int lda, driver::DevicePointer<T> tau,                      \
                     driver::DevicePointer<T> work, int size, driver::DevicePointer<int> info) override;     \
  Result<int> orgqr_buffer_size(driver::RawContext context, driver::RawSolver handle, int m, int n, int k,   \
                                driver::DevicePointer<T> a, int lda, driver::DevicePointer<T> tau) override; \
  Result<void> orgqr(driver::RawContext context, driver::RawSolver handle, int m, int n, int k,              \
                     driver::DevicePointer<T> a, int lda, driver::DevicePointer<T> tau,                      \
                     driver::DevicePointer<T> work, int size, driver::DevicePointer<int> info) override;     \
  Result<int> gesvdj_buffer_size(driver::RawContext context, driver::RawSolver handle, bool economy, int m,  \
                                 int n, driver::DevicePointer<T> a, int lda, driver::DevicePointer<T> s,     \
                                 driver::DevicePointer<T> u, int ldu, driver::DevicePointer<T> v, int ldv,   \
                                 driver::RawGesvdjInfo params) override;                                     \
  Result<void> gesvdj(driver::RawContext context, driver::RawSolver handle, bool economy, int m, int n,      \
                      driver::DevicePointer<T> a, int lda, driver::DevicePointer<T> s,                       \
                      driver::DevicePointer<T> u, int ldu, driver::DevicePointer<T> v, int ldv,              \
                      driver::DevicePointer<T> work, int size, driver::DevicePointer<int> info,              \
                      driver::RawGesvdjInfo params) override;
  MORVEX_EMULATED_SOLVER_OVERRIDES(float)
  MORVEX_EMULATED_SOLVER_OVERRIDES(double)
#undef MORVEX_EMULATED_SOLVER_OVERRIDES

  Result<driver::RawGesvdjInfo> gesvdj_info_create() override;
  Result<void> gesvdj_info_destroy(driver::RawGesvdjInfo info) override;
  Result<void> gesvdj_sort(driver::RawGesvdjInfo info, bool sort) override;

  Result<std::vector<driver::RawComm>> nccl_init_all(std::span<const int> devices) override;
  Result<void> nccl_group_start() override;
  Result<void> nccl_group_end() override;
  Result<void> nccl_all_reduce(driver::DevicePointer<float> send, driver::DevicePointer<float> receive,
                               std::size_t count, driver::NcclReduction reduction, driver::RawComm comm,
                               driver::RawStream stream) override;
  Result<void> nccl_abort(driver::RawComm comm) override;

 private:
  Result<driver::RawModule> load_module_timed(driver::RawContext context,
                                              const driver::CompiledProgram& program);

  std::unique_ptr<EmulationState> state_;
};

}  // namespace morvex::cuda::emulation
