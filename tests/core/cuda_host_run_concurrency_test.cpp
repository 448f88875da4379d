// Host-driven loop runs recording CUDA graphs on two threads while a third drops a plan
// that holds a cuBLAS handle: the drop waits at the graph-recording gate until both
// recordings have instantiated their graphs, and everything finishes.
//
// The device here is a stand-in binding of the test's own that keeps memory in host
// vectors, records the copies issued on a capturing stream as memcpy nodes and replays
// them on launch, all under one lock, so the suite runs under ThreadSanitizer, where the
// host emulation of the device cannot. Region programs without kernels (a reshape) keep it
// to copies.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cuda/backend/execution_plan.hpp"
#include "cuda/backend/host_loops/host_run.hpp"
#include "cuda/driver/library_handle.hpp"
#include "region_checks.hpp"

namespace morvex::cuda::backend::host_loops {
namespace cuda_host_run_concurrency_test_local {

using namespace driver;
using namespace region_test;

// Device memory, streams that capture copies into graphs, graphs of copies and cuBLAS
// handles; everything else is refused. `at_end_capture` runs on the capturing thread
// when a capture ends, outside the lock.
class StandInBinding final : public Binding {
 public:
  // Left empty unless a test sets it, in which case end_capture skips it; the test below uses it
  // to hold each capturing thread inside end_capture until it chooses to let both go.
  std::function<void()> at_end_capture;

  // Counts blas_destroy calls; the test polls it from the main thread while other threads call
  // into the binding, hence the lock.
  std::size_t blas_destroyed() const {
    std::lock_guard lock(mutex_);
    return blas_destroyed_;
  }
  // Returns a copy of the modes passed to begin_capture, in call order, so callers never touch the
  // vector outside the lock.
  std::vector<CaptureMode> capture_modes() const {
    std::lock_guard lock(mutex_);
    return capture_modes_;
  }
  // Counts launch_graph calls, including launches whose copies later fail.
  std::size_t graph_launches() const {
    std::lock_guard lock(mutex_);
    return graph_launches_;
  }

  // Driver, NVRTC and every library report as present, while NCCL reports absent and all NCCL
  // calls are refused.
  Result<void> ensure_driver_available() override { return {}; }
  Result<void> ensure_nvrtc_available() override { return {}; }
  bool library_available(std::string_view) override { return true; }
  bool nccl_available() override { return false; }
  // Compilation is refused; the reshape plans used here have no kernels, so nothing asks for it.
  Result<CompiledProgram> compile_program(std::string) override { return refused(); }

  // A single device whose primary context is always handle 1; binding and releasing it do nothing.
  Result<int> device_count() override { return 1; }
  Result<RawContext> retain_primary_context(std::size_t) override { return RawContext{1}; }
  Result<void> release_primary_context(std::size_t) override { return {}; }
  Result<void> bind_context(RawContext) override { return {}; }
  // Each stream takes a fresh handle from the shared counter and starts with an empty optional,
  // meaning it is not capturing.
  Result<RawStream> create_stream(RawContext) override {
    std::lock_guard lock(mutex_);
    const RawStream stream{next_handle_++};
    streams_[stream] = {};
    return stream;
  }
  Result<void> destroy_stream(RawContext, RawStream stream) override {
    std::lock_guard lock(mutex_);
    streams_.erase(stream);
    return {};
  }
  // Nothing to wait for: every operation completes under the lock before its call returns.
  Result<void> synchronize(RawContext, RawStream) override { return {}; }

  // Blocks are spaced by the size rounded up to 256 plus 256 more, so the next block never starts
  // right at this block's end. For 16 bytes: (16 + 255) / 256 * 256 = 256, plus 256, so the next
  // address is 512 bytes on. Zero bytes still advances 256. Addresses are never reused.
  Result<DeviceAllocation> allocate(RawContext, RawStream, std::size_t bytes) override {
    std::lock_guard lock(mutex_);
    const DevicePtr address = next_address_;
    next_address_ += (bytes + 255) / 256 * 256 + 256;
    memory_[address] = std::vector<char>(bytes);
    return DeviceAllocation{address, bytes, true};
  }
  // After the erase, range() on the old address either finds no block or lands in an earlier block
  // and fails its size check.
  Result<void> free(RawContext, RawStream, DeviceAllocation allocation) override {
    std::lock_guard lock(mutex_);
    memory_.erase(allocation.address);
    return {};
  }
  // Memsets, uploads and reads act at once even on a capturing stream; only device-to-device
  // copies are recorded.
  Result<void> memset_bytes(RawContext, RawStream, DevicePtr address, unsigned char value,
                            std::size_t bytes) override {
    std::lock_guard lock(mutex_);
    // A range outside every allocation makes the call fail before any byte is written.
    std::memset(MORVEX_TRY(range(address, bytes)), value, bytes);
    return {};
  }
  Result<void> copy_host_to_device(RawContext, RawStream, DevicePtr destination, const void* source,
                                   std::size_t bytes) override {
    std::lock_guard lock(mutex_);
    std::memcpy(MORVEX_TRY(range(destination, bytes)), source, bytes);
    return {};
  }
  Result<void> read_device_to_host(RawContext, RawStream, void* destination, DevicePtr source,
                                   std::size_t bytes) override {
    std::lock_guard lock(mutex_);
    std::memcpy(destination, MORVEX_TRY(range(source, bytes)), bytes);
    return {};
  }
  // Describes the copy as one row of `bytes` width with height and depth 1; run_copy later uses
  // only the addresses, x offsets and width.
  Result<void> copy_device_to_device(RawContext, RawStream stream, DevicePtr destination, DevicePtr source,
                                     std::size_t bytes) override {
    std::lock_guard lock(mutex_);
    MemcpyNodeParams params;
    params.src_memory_type = params.dst_memory_type = 2;
    params.src_device = source;
    params.dst_device = destination;
    params.width_in_bytes = bytes;
    params.height = params.depth = 1;
    // operator[] registers an unknown stream as not capturing. An engaged optional means a capture
    // is open, so the copy becomes a future graph node and nothing moves now.
    if (std::optional<std::vector<MemcpyNodeParams>>& recording = streams_[stream]; recording) {
      recording->push_back(params);
      return {};
    }
    return run_copy(params);
  }
  // Reports 1 GiB free of 1 GiB total.
  Result<DeviceMemoryInfo> memory_info(RawContext) override { return DeviceMemoryInfo{1 << 30, 1 << 30}; }

  // Modules, functions and kernel launches are refused; a plan that needed a kernel would fail
  // here.
  Result<RawModule> load_module(RawContext, const CompiledProgram&) override { return refused(); }
  Result<void> unload_module(RawContext, RawModule) override { return {}; }
  Result<RawFunction> get_function(RawContext, RawModule, const std::string&) override { return refused(); }
  Result<int> function_attribute(RawContext, RawFunction, FunctionAttribute) override { return refused(); }
  Result<void> launch_kernel(RawContext, RawFunction, const LaunchConfig&, RawStream, const KernelArgs&) override {
    return refused();
  }

  // Engaging the optional opens the capture with no copies; emplace on an already capturing stream
  // would drop the copies recorded so far.
  Result<void> begin_capture(RawContext, RawStream stream, CaptureMode mode) override {
    std::lock_guard lock(mutex_);
    capture_modes_.push_back(mode);
    streams_[stream].emplace();
    return {};
  }
  // The hook runs before the lock is taken, so a hook that blocks (as the test's does) leaves the
  // rest of the device usable by other threads. Expects begin_capture on this stream first. The
  // copies become one graph whose nodes keep capture order, and resetting the optional ends the
  // capture.
  Result<std::optional<RawGraph>> end_capture(RawContext, RawStream stream) override {
    if (at_end_capture) at_end_capture();
    std::lock_guard lock(mutex_);
    std::vector<MemcpyNodeParams> copies = std::move(*streams_[stream]);
    streams_[stream].reset();
    const RawGraph graph{next_handle_++};
    for (const MemcpyNodeParams& params : copies) {
      const RawGraphNode node{next_handle_++};
      nodes_[node] = params;
      graphs_[graph].push_back(node);
    }
    return std::optional<RawGraph>(graph);
  }
  // Copies each node's parameters into the executable, so set_exec_memcpy_node_params later
  // changes this executable only and never the graph's nodes. An unknown graph throws from at().
  Result<RawGraphExec> instantiate_graph(RawContext, RawGraph graph, InstantiateFlags) override {
    std::lock_guard lock(mutex_);
    const RawGraphExec executable{next_handle_++};
    for (const RawGraphNode node : graphs_.at(graph)) executables_[executable].emplace_back(node, nodes_.at(node));
    return executable;
  }
  // Replays the copies in node order and stops at the first failing copy; the launch is counted
  // even then.
  Result<void> launch_graph(RawContext, RawGraphExec executable, RawStream) override {
    std::lock_guard lock(mutex_);
    ++graph_launches_;
    for (const auto& [node, params] : executables_.at(executable)) MORVEX_TRY(run_copy(params));
    return {};
  }
  // Only the executable's snapshot goes; the graph and its nodes stay.
  Result<void> destroy_graph_exec(RawContext, RawGraphExec executable) override {
    std::lock_guard lock(mutex_);
    executables_.erase(executable);
    return {};
  }
  // Node parameters in nodes_ outlive the graph, so executables built from it are unaffected.
  Result<void> destroy_graph(RawContext, RawGraph graph) override {
    std::lock_guard lock(mutex_);
    graphs_.erase(graph);
    return {};
  }
  // Node handles in capture order.
  Result<std::vector<RawGraphNode>> graph_nodes(RawContext, RawGraph graph) override {
    std::lock_guard lock(mutex_);
    return graphs_.at(graph);
  }
  // Every node is a memcpy node, since captures record nothing else.
  Result<bool> is_memcpy_node(RawContext, RawGraphNode) override { return true; }
  Result<MemcpyNodeParams> memcpy_node_params(RawContext, RawGraphNode node) override {
    std::lock_guard lock(mutex_);
    return nodes_.at(node);
  }
  // Updates every entry of the executable that matches the node; a node that is not in the
  // executable changes nothing and still succeeds.
  Result<void> set_exec_memcpy_node_params(RawContext, RawGraphExec executable, RawGraphNode node,
                                           const MemcpyNodeParams& params) override {
    std::lock_guard lock(mutex_);
    for (auto& [known, set] : executables_.at(executable)) {
      if (known == node) set = params;
    }
    return {};
  }

  // Handles come from the same counter as streams and graphs, so no two handles of any kind are
  // equal.
  Result<RawBlas> blas_create(RawContext) override {
    std::lock_guard lock(mutex_);
    return RawBlas{next_handle_++};
  }
  Result<void> blas_set_stream(RawContext, RawBlas, RawStream) override { return {}; }
  // Only counts; the test reads the count to see whether the dropped plan's handle has been
  // destroyed yet.
  Result<void> blas_destroy(RawContext, RawBlas) override {
    std::lock_guard lock(mutex_);
    ++blas_destroyed_;
    return {};
  }
  // GEMM is refused in both precisions and the batched forms; a reshape issues no GEMM.
  Result<void> gemm(RawContext, RawBlas, const GemmConfig<float>&, DevicePointer<float>, DevicePointer<float>,
                    DevicePointer<float>) override {
    return refused();
  }
  Result<void> gemm(RawContext, RawBlas, const GemmConfig<double>&, DevicePointer<double>, DevicePointer<double>,
                    DevicePointer<double>) override {
    return refused();
  }
  Result<void> gemm_strided_batched(RawContext, RawBlas, const StridedBatchedGemmConfig<float>&,
                                    DevicePointer<float>, DevicePointer<float>, DevicePointer<float>) override {
    return refused();
  }
  Result<void> gemm_strided_batched(RawContext, RawBlas, const StridedBatchedGemmConfig<double>&,
                                    DevicePointer<double>, DevicePointer<double>, DevicePointer<double>) override {
    return refused();
  }

  // Solver handles and every routine below are refused.
  Result<RawSolver> solver_create(RawContext) override { return refused(); }
  Result<void> solver_set_stream(RawContext, RawSolver, RawStream) override { return refused(); }
  Result<void> solver_destroy(RawContext, RawSolver) override { return refused(); }
// Expands to refused overrides of each solver routine for one element type; it is used for float
// and double and then undefined.
#define MORVEX_REFUSED_SOLVER_ROUTINES(T)                                                                     \
  Result<int> getrf_buffer_size(RawContext, RawSolver, int, int, DevicePointer<T>, int) override {            \
    return refused();                                                                                         \
  }                                                                                                           \
  Result<void> getrf(RawContext, RawSolver, int, int, DevicePointer<T>, int, DevicePointer<T>,                \
                     DevicePointer<int>, DevicePointer<int>) override {                                       \
    return refused();                                                                                         \
  }                                                                                                           \
  Result<void> getrs(RawContext, RawSolver, Transpose, int, int, DevicePointer<T>, int, DevicePointer<int>,   \
                     DevicePointer<T>, int, DevicePointer<int>) override {                                    \
    return refused();                                                                                         \
  }                                                                                                           \
  Result<int> syevd_buffer_size(RawContext, RawSolver, int, DevicePointer<T>, int, DevicePointer<T>)          \
      override {                                                                                              \
    return refused();                                                                                         \
  }                                                                                                           \
  Result<void> syevd(RawContext, RawSolver, int, DevicePointer<T>, int, DevicePointer<T>, DevicePointer<T>,   \
                     int, DevicePointer<int>) override {                                                      \
    return refused();                                                                                         \
  }                                                                                                           \
  Result<int> geqrf_buffer_size(RawContext, RawSolver, int, int, DevicePointer<T>, int) override {            \
    return refused();                                                                                         \
  }                                                                                                           \
  Result<void> geqrf(RawContext, RawSolver, int, int, DevicePointer<T>, int, DevicePointer<T>,                \
                     DevicePointer<T>, int, DevicePointer<int>) override {                                    \
    return refused();                                                                                         \
  }                                                                                                           \
  Result<int> orgqr_buffer_size(RawContext, RawSolver, int, int, int, DevicePointer<T>, int,                  \
                                DevicePointer<T>) override {                                                  \
    return refused();                                                                                         \
  }                                                                                                           \
  Result<void> orgqr(RawContext, RawSolver, int, int, int, DevicePointer<T>, int, DevicePointer<T>,           \
                     DevicePointer<T>, int, DevicePointer<int>) override {                                    \
    return refused();                                                                                         \
  }                                                                                                           \
  Result<int> gesvdj_buffer_size(RawContext, RawSolver, bool, int, int, DevicePointer<T>, int,                \
                                 DevicePointer<T>, DevicePointer<T>, int, DevicePointer<T>, int,              \
                                 RawGesvdjInfo) override {                                                    \
    return refused();                                                                                         \
  }                                                                                                           \
  Result<void> gesvdj(RawContext, RawSolver, bool, int, int, DevicePointer<T>, int, DevicePointer<T>,         \
                      DevicePointer<T>, int, DevicePointer<T>, int, DevicePointer<T>, int, DevicePointer<int>, \
                      RawGesvdjInfo) override {                                                               \
    return refused();                                                                                         \
  }
  MORVEX_REFUSED_SOLVER_ROUTINES(float)
  MORVEX_REFUSED_SOLVER_ROUTINES(double)
#undef MORVEX_REFUSED_SOLVER_ROUTINES
  Result<RawGesvdjInfo> gesvdj_info_create() override { return refused(); }
  Result<void> gesvdj_info_destroy(RawGesvdjInfo) override { return refused(); }
  Result<void> gesvdj_sort(RawGesvdjInfo, bool) override { return refused(); }

  // Consistent with nccl_available() returning false.
  Result<std::vector<RawComm>> nccl_init_all(std::span<const int>) override { return refused(); }
  Result<void> nccl_group_start() override { return refused(); }
  Result<void> nccl_group_end() override { return refused(); }
  Result<void> nccl_all_reduce(DevicePointer<float>, DevicePointer<float>, std::size_t, NcclReduction, RawComm,
                               RawStream) override {
    return refused();
  }
  Result<void> nccl_abort(RawComm) override { return refused(); }

 private:
  // The single error used by every refused call.
  static std::unexpected<std::string> refused() { return fail("not part of the stand-in device"); }

  // Host bytes of [address, address + bytes) inside one allocation.
  Result<char*> range(DevicePtr address, std::size_t bytes) {
    // upper_bound gives the first block starting after the address; the one before it is the only
    // block that can contain it. With blocks at 0x10000 (16 bytes) and 0x10200, address 0x10008
    // with 8 bytes resolves to 0x10000 at offset 8 and passes; 9 bytes fails.
    auto block = memory_.upper_bound(address);
    if (block == memory_.begin()) return fail("outside every allocation");
    --block;
    const std::size_t offset = address - block->first;
    // Comparing bytes to size minus offset, after ruling out offset past the end, avoids
    // overflowing offset + bytes.
    if (offset > block->second.size() || bytes > block->second.size() - offset)
      return fail("outside every allocation");
    return block->second.data() + offset;
  }
  // Both ranges are checked before any byte moves, so a failing copy writes nothing; memmove
  // allows source and destination to overlap in one block.
  Result<void> run_copy(const MemcpyNodeParams& params) {
    char* target = MORVEX_TRY(range(params.dst_device + params.dst_x_in_bytes, params.width_in_bytes));
    const char* source = MORVEX_TRY(range(params.src_device + params.src_x_in_bytes, params.width_in_bytes));
    std::memmove(target, source, params.width_in_bytes);
    return {};
  }

  // Mutable so the const counters can lock it.
  mutable std::mutex mutex_;
  // One counter for every kind of handle, so all handles are distinct and never zero.
  std::uintptr_t next_handle_ = 0x10;
  DevicePtr next_address_ = 0x10000;
  // Keyed by start address so range() can find the containing block by ordering.
  std::map<DevicePtr, std::vector<char>> memory_;
  // A stream's copies while it captures.
  std::map<RawStream, std::optional<std::vector<MemcpyNodeParams>>> streams_;
  // Parameters recorded at end_capture; executables hold their own copies.
  std::map<RawGraphNode, MemcpyNodeParams> nodes_;
  std::map<RawGraph, std::vector<RawGraphNode>> graphs_;
  // Each executable's nodes with parameters that can be changed apart from the graph.
  std::map<RawGraphExec, std::vector<std::pair<RawGraphNode, MemcpyNodeParams>>> executables_;
  std::vector<CaptureMode> capture_modes_;
  std::size_t graph_launches_ = 0;
  std::size_t blas_destroyed_ = 0;
};

// A plan of one reshape of c [2, 2], with a cuBLAS handle of its own: no kernel to run.
ExecutionPlan<float> reshape_plan(const std::shared_ptr<const Context>& context) {
  ExecutionPlan<float> plan;
  plan.plan = region_test::body([](TensorIr& g) { return *g.reshape(input(g, "c", {2, 2}, F32), {4}); });
  plan.context = context;
  // The handle starts on the context's default stream.
  plan.blas = blas_handle(context->default_stream()).value();
  // An unlimited pool budget keeps allocation limits out of this test.
  plan.state = std::make_shared<PoisonMutex<ExecutionState<float>>>(std::string(kStateLockPoisoned));
  (void)plan.state->with(
      [](ExecutionState<float>& state) { state.pool.budget = std::numeric_limits<std::uint64_t>::max(); });
  plan.constant_uploads = std::make_shared<std::atomic<std::uint64_t>>(0);
  return plan;
}

TEST(CudaHostRunConcurrent, TwoRecordingsHoldBackTheDropOfACublasHandleAndAllFinish) {
  auto binding = std::make_shared<StandInBinding>();
  const std::shared_ptr<const Context> context = Context::create(binding, 0).value();
  // Each loop gets its own stream and one reshape plan with its own cuBLAS handle.
  const auto loop_of = [&] {
    HostLoop<float> loop{{}, {}, {true}, Stream::create(context).value()};
    loop.plans.push_back(reshape_plan(context));
    return loop;
  };
  const HostLoop<float> loops[] = {loop_of(), loop_of()};
  // Held in an optional so the dropper thread can destroy the plan, and with it its cuBLAS handle,
  // by resetting it.
  std::optional<ExecutionPlan<float>> dropped(reshape_plan(context));

  // Both recordings wait inside their captures, gate held, until the drop waits too.
  std::mutex mutex;
  std::condition_variable changed;
  int capturing = 0;
  bool released = false;
  // Each capture counts itself, wakes the main thread and then blocks until `released`, so both
  // recordings stay inside end_capture at once.
  binding->at_end_capture = [&] {
    std::unique_lock lock(mutex);
    ++capturing;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  };

  // One slot per thread, so the threads never write the same element.
  std::vector<std::vector<float>> results(2);
  std::vector<std::string> failures(2);
  // Runs five steps of one loop on the default stream, keeping the last output and the first
  // failure.
  const auto record = [&](std::size_t which) {
    const std::shared_ptr<const Stream> stream = context->default_stream();
    Result<HostRun<float>> run = HostRun<float>::create(loops[which], stream);
    if (!run) return void(failures[which] = run.error());
    // Loop 0 feeds 0-based values and loop 1 10-based, so the two results cannot be confused.
    const float base = static_cast<float>(which) * 10;
    for (int step = 0; step < 5; ++step) {
      const std::vector<float> values{base + step, base + step + 1, base + step + 2, base + step + 3};
      // A fresh carry each step, filled with base + step to base + step + 3.
      DeviceBuffer<float> carry = DeviceBuffer<float>::allocate(stream, 4).value();
      (void)carry.upload(values);
      const RegionBinding<float> bindings[] = {{"c", DeviceView<float>::whole(carry)}};
      Result<DeviceBuffer<float>> out = run->run_one(0, {}, bindings);
      if (!out) return void(failures[which] = out.error());
      // Overwritten each step; after step 4 it holds base + 4 to base + 7, as the reshape passes
      // values through.
      results[which] = out->read().value();
    }
    // After five steps the region's graph must be in the recorded state.
    if (!std::holds_alternative<graph_states::Recorded>(run->regions()[0].graph)) failures[which] = "not recorded";
  };
  std::thread first(record, 0), second(record, 1);
  {
    std::unique_lock lock(mutex);
    // Waits until both recordings are parked in the hook.
    changed.wait(lock, [&] { return capturing == 2; });
  }
  // Resetting the optional destroys the plan on this thread, which needs the gate held by both
  // recordings.
  std::thread dropper([&] { dropped.reset(); });
  while (GRAPH_RECORDING_GATE.waiting_writers() == 0 && binding->blas_destroyed() == 0) std::this_thread::yield();
  // Zero proves the drop is held back while both recordings are still in their captures.
  EXPECT_EQ(binding->blas_destroyed(), 0u);
  {
    // Set under the mutex so a hook checking its predicate cannot miss it.
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  // Join order does not matter: once released, all three threads can finish.
  first.join();
  second.join();
  dropper.join();

  // Only the dropped plan's handle goes; the two loops' plans are still alive.
  EXPECT_EQ(binding->blas_destroyed(), 1u);
  EXPECT_EQ(failures, (std::vector<std::string>(2)));
  // The last step of each loop: 0 + 4 to 0 + 7, and 10 + 4 to 10 + 7.
  EXPECT_EQ(results[0], (std::vector<float>{4, 5, 6, 7}));
  EXPECT_EQ(results[1], (std::vector<float>{14, 15, 16, 17}));
  // Exactly two captures, both thread-local.
  EXPECT_EQ(binding->capture_modes(), std::vector<CaptureMode>(2, CaptureMode::ThreadLocal));
  // Steps 3 to 5 of both loops.
  EXPECT_EQ(binding->graph_launches(), 6u);
  // Each region plan's handle is back on the executing stream.
  for (const HostLoop<float>& loop : loops) {
    // Locks each loop plan's handle and reads which stream it is bound to.
    auto handle = (*loop.plans[0].blas)->lock().value();
    EXPECT_EQ((*handle)->stream()->raw(), context->default_stream()->raw());
  }
}

}  // namespace cuda_host_run_concurrency_test_local
}  // namespace morvex::cuda::backend::host_loops
