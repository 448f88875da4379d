// The dlopen binding's class: the libraries it has opened so far and the overrides of
// `Binding`, implemented in dlopen_driver.cpp (driver, NVRTC) and dlopen_libraries.cpp
// (cuBLAS, cuSOLVER, NCCL). Private to the cuda module.
#pragma once

#include <bit>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cuda/driver/binding.hpp"
#include "cuda/driver/loader.hpp"
#include "libraries.hpp"

namespace morvex::cuda::driver::detail {

// A library opened on first success and kept; failures are not kept, so a later call
// tries again.
template <class Symbols>
class LazyLibrary {
 public:
  // Returns the symbol table of the library, opening it on the first successful call. The returned
  // pointer stays valid for the life of this object, because `loaded_` is never reset once it has
  // been set.
  Result<const Symbols*> get(DynamicLoader& loader, std::span<const std::string> candidates) {
    // The lock is held across the whole load, so concurrent first callers wait for a single open
    // instead of opening the library twice.
    std::lock_guard lock(mutex_);
    // `loaded_` is assigned only when the load succeeds, so after a failure it stays empty and the
    // next `get` tries again with the candidates it is given then.
    if (!loaded_) loaded_ = MORVEX_TRY(load_library<Symbols>(loader, candidates));
    return &loaded_->symbols;
  }

 private:
  std::mutex mutex_;
  // Empty until the first successful load, then kept; holding the library here keeps it open,
  // along with its symbol table.
  std::optional<LoadedLibrary<Symbols>> loaded_;
};

// Opaque handle values to the platform's pointer types and back.
template <class Pointer, class Raw>
Pointer to_abi(Raw raw) {
  // Goes through `uintptr_t` because an integer handle cannot be cast to a pointer type directly;
  // `to_raw` is the exact inverse, so a handle makes the round trip unchanged.
  return reinterpret_cast<Pointer>(static_cast<std::uintptr_t>(raw));
}
template <class Raw, class Pointer>
Raw to_raw(Pointer pointer) {
  // Reverses `to_abi`, turning a pointer the library returned back into the integer handle type
  // used by `Binding`.
  return static_cast<Raw>(reinterpret_cast<std::uintptr_t>(pointer));
}
template <class T>
T* device_address(DevicePointer<T> pointer) {
  // Gives a library entry point that takes `T*` a typed device pointer. The result addresses
  // device memory and must not be dereferenced on the host.
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(pointer.address));
}

// `final` implementation of `Binding`; every override here is defined out of line.
class DlopenBinding final : public Binding {
 public:
  // Takes the driver names by value and stores them, so the binding does not depend on the
  // lifetime of the caller's list.
  DlopenBinding(std::shared_ptr<DynamicLoader> loader, std::vector<std::string> driver_names)
      : loader_(std::move(loader)), driver_names_(std::move(driver_names)) {}

  Result<void> ensure_driver_available() override;
  Result<void> ensure_nvrtc_available() override;
  bool library_available(std::string_view base_name) override;
  bool nccl_available() override;

  Result<CompiledProgram> compile_program(std::string source) override;

  Result<int> device_count() override;
  Result<RawContext> retain_primary_context(std::size_t ordinal) override;
  Result<void> release_primary_context(std::size_t ordinal) override;
  Result<void> bind_context(RawContext context) override;
  Result<RawStream> create_stream(RawContext context) override;
  Result<void> destroy_stream(RawContext context, RawStream stream) override;
  Result<void> synchronize(RawContext context, RawStream stream) override;

  // `allocate` and `free` both take the stream that `DeviceMemory` passes in, which ties both to
  // the order of that stream's work.
  Result<DeviceAllocation> allocate(RawContext context, RawStream stream, std::size_t bytes) override;
  Result<DeviceMemoryInfo> memory_info(RawContext context) override;
  Result<void> free(RawContext context, RawStream stream, DeviceAllocation allocation) override;
  Result<void> memset_bytes(RawContext context, RawStream stream, DevicePtr address, unsigned char value,
                            std::size_t bytes) override;
  Result<void> copy_host_to_device(RawContext context, RawStream stream, DevicePtr destination,
                                   const void* source, std::size_t bytes) override;
  Result<void> read_device_to_host(RawContext context, RawStream stream, void* destination, DevicePtr source,
                                   std::size_t bytes) override;
  Result<void> copy_device_to_device(RawContext context, RawStream stream, DevicePtr destination,
                                     DevicePtr source, std::size_t bytes) override;

  Result<RawModule> load_module(RawContext context, const CompiledProgram& program) override;
  Result<void> unload_module(RawContext context, RawModule module) override;
  Result<RawFunction> get_function(RawContext context, RawModule module, const std::string& name) override;
  Result<int> function_attribute(RawContext context, RawFunction function,
                                 FunctionAttribute attribute) override;
  Result<void> launch_kernel(RawContext context, RawFunction function, const LaunchConfig& config,
                             RawStream stream, const KernelArgs& args) override;

  Result<void> begin_capture(RawContext context, RawStream stream, CaptureMode mode) override;
  // The result is optional: a capture that recorded nothing comes back as an empty optional, which
  // `Graph::end_capture` reports as no graph.
  Result<std::optional<RawGraph>> end_capture(RawContext context, RawStream stream) override;
  Result<RawGraphExec> instantiate_graph(RawContext context, RawGraph graph, InstantiateFlags flags) override;
  Result<void> launch_graph(RawContext context, RawGraphExec executable, RawStream stream) override;
  // A graph and its executable form are destroyed separately, through the destructors of
  // `GraphExec` and `Graph` respectively.
  Result<void> destroy_graph_exec(RawContext context, RawGraphExec executable) override;
  Result<void> destroy_graph(RawContext context, RawGraph graph) override;
  Result<std::vector<RawGraphNode>> graph_nodes(RawContext context, RawGraph graph) override;
  Result<bool> is_memcpy_node(RawContext context, RawGraphNode node) override;
  Result<MemcpyNodeParams> memcpy_node_params(RawContext context, RawGraphNode node) override;
  // Takes its context from the caller rather than from the executable, matching
  // `GraphExec::set_memcpy_params`.
  Result<void> set_exec_memcpy_node_params(RawContext context, RawGraphExec executable, RawGraphNode node,
                                           const MemcpyNodeParams& params) override;

  Result<RawBlas> blas_create(RawContext context) override;
  Result<void> blas_set_stream(RawContext context, RawBlas handle, RawStream stream) override;
  Result<void> blas_destroy(RawContext context, RawBlas handle) override;
  // The float and double overloads differ only in element type; the strided batched forms below
  // repeat the same split.
  Result<void> gemm(RawContext context, RawBlas handle, const GemmConfig<float>& config,
                    DevicePointer<float> a, DevicePointer<float> b, DevicePointer<float> c) override;
  Result<void> gemm(RawContext context, RawBlas handle, const GemmConfig<double>& config,
                    DevicePointer<double> a, DevicePointer<double> b, DevicePointer<double> c) override;
  Result<void> gemm_strided_batched(RawContext context, RawBlas handle,
                                    const StridedBatchedGemmConfig<float>& config, DevicePointer<float> a,
                                    DevicePointer<float> b, DevicePointer<float> c) override;
  Result<void> gemm_strided_batched(RawContext context, RawBlas handle,
                                    const StridedBatchedGemmConfig<double>& config, DevicePointer<double> a,
                                    DevicePointer<double> b, DevicePointer<double> c) override;

  Result<RawSolver> solver_create(RawContext context) override;
  Result<void> solver_set_stream(RawContext context, RawSolver handle, RawStream stream) override;
  Result<void> solver_destroy(RawContext context, RawSolver handle) override;

// Declares one full set of solver overrides for element type `T`. Each `_buffer_size` call returns
// an `int` size that the caller passes back as `size` to the matching call, together with a
// workspace of that size.
#define MORVEX_CUDA_SOLVER_OVERRIDES(T)                                                                      \
  Result<int> getrf_buffer_size(RawContext context, RawSolver handle, int m, int n, DevicePointer<T> a,      \
                                int lda) override;                                                           \
  Result<void> getrf(RawContext context, RawSolver handle, int m, int n, DevicePointer<T> a, int lda,        \
                     DevicePointer<T> workspace, DevicePointer<int> pivots, DevicePointer<int> info)         \
      override;                                                                                              \
  Result<void> getrs(RawContext context, RawSolver handle, Transpose trans, int n, int nrhs,                 \
                     DevicePointer<T> a, int lda, DevicePointer<int> pivots, DevicePointer<T> b, int ldb,    \
                     DevicePointer<int> info) override;                                                      \
  Result<int> syevd_buffer_size(RawContext context, RawSolver handle, int n, DevicePointer<T> a, int lda,    \
                                DevicePointer<T> w) override;                                                \
  Result<void> syevd(RawContext context, RawSolver handle, int n, DevicePointer<T> a, int lda,               \
                     DevicePointer<T> w, DevicePointer<T> work, int size, DevicePointer<int> info) override; \
  Result<int> geqrf_buffer_size(RawContext context, RawSolver handle, int m, int n, DevicePointer<T> a,      \
                                int lda) override;                                                           \
  Result<void> geqrf(RawContext context, RawSolver handle, int m, int n, DevicePointer<T> a, int lda,        \
                     DevicePointer<T> tau, DevicePointer<T> work, int size, DevicePointer<int> info)         \
      override;                                                                                              \
  Result<int> orgqr_buffer_size(RawContext context, RawSolver handle, int m, int n, int k,                   \
                                DevicePointer<T> a, int lda, DevicePointer<T> tau) override;                 \
  Result<void> orgqr(RawContext context, RawSolver handle, int m, int n, int k, DevicePointer<T> a, int lda, \
                     DevicePointer<T> tau, DevicePointer<T> work, int size, DevicePointer<int> info)         \
      override;                                                                                              \
  Result<int> gesvdj_buffer_size(RawContext context, RawSolver handle, bool economy, int m, int n,           \
                                 DevicePointer<T> a, int lda, DevicePointer<T> s, DevicePointer<T> u,        \
                                 int ldu, DevicePointer<T> v, int ldv, RawGesvdjInfo params) override;       \
  Result<void> gesvdj(RawContext context, RawSolver handle, bool economy, int m, int n, DevicePointer<T> a,  \
                      int lda, DevicePointer<T> s, DevicePointer<T> u, int ldu, DevicePointer<T> v, int ldv, \
                      DevicePointer<T> work, int size, DevicePointer<int> info, RawGesvdjInfo params)        \
      override;
  // Expanded once for float and once for double, then undefined at once so the macro name does not
  // leak into files that include this header.
  MORVEX_CUDA_SOLVER_OVERRIDES(float)
  MORVEX_CUDA_SOLVER_OVERRIDES(double)
#undef MORVEX_CUDA_SOLVER_OVERRIDES

  Result<RawGesvdjInfo> gesvdj_info_create() override;
  // A handle made by `gesvdj_info_create` is passed as `params` to `gesvdj` and to its buffer-size
  // query.
  Result<void> gesvdj_info_destroy(RawGesvdjInfo info) override;
  Result<void> gesvdj_sort(RawGesvdjInfo info, bool sort) override;

  Result<std::vector<RawComm>> nccl_init_all(std::span<const int> devices) override;
  Result<void> nccl_group_start() override;
  Result<void> nccl_group_end() override;
  Result<void> nccl_all_reduce(DevicePointer<float> send, DevicePointer<float> receive, std::size_t count,
                               NcclReduction reduction, RawComm comm, RawStream stream) override;
  Result<void> nccl_abort(RawComm comm) override;

 private:
  Result<const DriverSymbols*> driver();
  // The driver with `context` current on this thread.
  Result<const DriverSymbols*> bound(RawContext context);
  Result<const BlasSymbols*> blas();
  Result<const SolverSymbols*> solver();
  Result<const NcclSymbols*> nccl();
  template <class T, class Call>
  Result<void> solver_call(RawContext context, Call&& call);

  // Shared, so the loader lives at least as long as this binding and the libraries it opened
  // through that loader.
  std::shared_ptr<DynamicLoader> loader_;
  // Candidate file names for the driver only; no candidate lists for the other libraries are
  // stored in this class.
  std::vector<std::string> driver_names_;
  // Each library has its own `LazyLibrary` and its own mutex, so the libraries are opened
  // independently of each other.
  LazyLibrary<DriverSymbols> driver_;
  LazyLibrary<NvrtcSymbols> nvrtc_;
  LazyLibrary<BlasSymbols> blas_;
  LazyLibrary<SolverSymbols> solver_;
  LazyLibrary<NcclSymbols> nccl_;
};

// NVRTC compilation of one program text: no name, no headers, no options.
Result<CompiledProgram> nvrtc_compile(const NvrtcSymbols& nvrtc, std::string source);

}  // namespace morvex::cuda::driver::detail
