// Stream capture and graphs on the emulated device: what a capture records, the memcpy
// nodes' parameters, retargeting a copy and replaying, and the calls capture refuses.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "cuda/driver/library_handle.hpp"
#include "emulation_fixture.hpp"

namespace morvex::cuda::emulation {
namespace graph_test_local {

using testing::EmulationTest;

class EmulatedGraphs : public EmulationTest {};

TEST_F(EmulatedGraphs, ACopyGraphIsRecordedUpdatedAndReplayed) {
  auto module = load(R"(extern "C" __global__ void negate(float* x) { x[threadIdx.x] = -x[threadIdx.x]; }
)");
  ASSERT_NE(module, nullptr);
  const std::vector<float> host{1, 2, 3, 4};
  driver::DeviceBuffer<float> a = zeros<float>(4);
  driver::DeviceBuffer<float> b = zeros<float>(4);
  driver::DeviceBuffer<float> c = zeros<float>(4);
  Result<std::shared_ptr<const driver::Stream>> capture = driver::Stream::create(context_);
  ASSERT_TRUE(capture.has_value());
  binding_->reset_counters();

  ASSERT_TRUE(driver::Graph::begin_capture(**capture, driver::CaptureMode::ThreadLocal));
  driver::Binding& binding = *binding_;
  // Sixteen bytes is the four floats of host; the copy is only recorded here, and read(a) below
  // still sees zeros.
  ASSERT_TRUE(binding.copy_host_to_device(context_->raw(), (*capture)->raw(), a.address(), host.data(), 16));
  // One block of four threads, one per float, since the kernel indexes x by threadIdx.x alone.
  ASSERT_TRUE(module->function("negate")->launch(driver::LaunchConfig{1, 1, 1, 4, 1, 1, 0}, **capture,
                                                 driver::KernelArgs().pointer(a.address())));
  ASSERT_TRUE(
      binding.copy_device_to_device(context_->raw(), (*capture)->raw(), b.address(), a.address(), 16));
  // end_capture wraps the graph in an optional inside a Result, so both layers are checked: the
  // Result for a failed capture, the optional for a capture that recorded nothing.
  Result<std::optional<driver::Graph>> graph = driver::Graph::end_capture(**capture);
  ASSERT_TRUE(graph.has_value()) << graph.error();
  ASSERT_TRUE(graph->has_value());
  // Nothing ran yet.
  EXPECT_EQ(binding_->counters().uploads, 0u);
  // The counters were reset just before the capture, so any upload or negate launch counted here
  // would have come from recording, not running.
  EXPECT_EQ(binding_->counters().launches_of("negate"), 0u);
  EXPECT_EQ(read(a), std::vector<float>(4, 0.0f));

  const std::vector<driver::RawGraphNode> nodes = *(*graph)->nodes();
  // The nodes come back in capture order: the upload, the kernel, then the device-to-device copy,
  // which the three is_memcpy_node checks confirm.
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ((*graph)->is_memcpy_node(nodes[0]), true);
  EXPECT_EQ((*graph)->is_memcpy_node(nodes[1]), false);
  EXPECT_EQ((*graph)->is_memcpy_node(nodes[2]), true);
  const driver::MemcpyNodeParams upload_params = *(*graph)->memcpy_params(nodes[0]);
  EXPECT_EQ(upload_params.src_memory_type, 1);  // host
  EXPECT_EQ(upload_params.src_host, reinterpret_cast<std::uintptr_t>(host.data()));
  EXPECT_EQ(upload_params.dst_memory_type, 2);  // device
  EXPECT_EQ(upload_params.dst_device, a.address());
  EXPECT_EQ(upload_params.width_in_bytes, 16u);
  EXPECT_EQ(upload_params.height, 1u);
  EXPECT_EQ(upload_params.depth, 1u);
  // Kept mutable because the same struct is edited below to retarget the copy and then to build an
  // out-of-range request.
  driver::MemcpyNodeParams copy_params = *(*graph)->memcpy_params(nodes[2]);
  EXPECT_EQ(copy_params.src_device, a.address());
  EXPECT_EQ(copy_params.dst_device, b.address());

  // The result is a separate executable whose node parameters can be changed without touching the
  // graph.
  Result<driver::GraphExec> exec = (*graph)->instantiate(driver::InstantiateFlags::AutoFreeOnLaunch);
  ASSERT_TRUE(exec.has_value()) << exec.error();
  ASSERT_TRUE(exec->launch(*stream_));
  // Trace: the upload puts 1,2,3,4 into a, negate turns a into -1,-2,-3,-4, and the final copy
  // moves those sixteen bytes into b.
  EXPECT_EQ(read(b), (std::vector<float>{-1, -2, -3, -4}));

  // Retarget the last copy at c: the replay writes c and leaves b alone.
  copy_params.dst_device = c.address();
  // The change is made on the executable only; the context is passed along with the new
  // parameters.
  ASSERT_TRUE(exec->set_memcpy_params(nodes[2], copy_params, *context_));
  // Filling b with nines lets the next replay show whether it still writes b.
  ASSERT_TRUE(b.upload(std::vector<float>{9, 9, 9, 9}));
  // The replay uploads host again, so a starts from 1,2,3,4 and the result is negated once, not
  // twice.
  ASSERT_TRUE(exec->launch(*stream_));
  EXPECT_EQ(read(c), (std::vector<float>{-1, -2, -3, -4}));
  EXPECT_EQ(read(b), (std::vector<float>{9, 9, 9, 9}));
  // The graph itself keeps its original parameters.
  EXPECT_EQ((*graph)->memcpy_params(nodes[2])->dst_device, b.address());
  // Two negate launches and two graph launches: one for each exec->launch, none from recording or
  // from the parameter update.
  EXPECT_EQ(binding_->counters().launches_of("negate"), 2u);
  EXPECT_EQ(binding_->counters().graph_launches, 2u);

  // A retarget outside every allocation, or onto a kernel node, is refused.
  copy_params.dst_device = c.address() + 8;
  EXPECT_FALSE(exec->set_memcpy_params(nodes[2], copy_params, *context_));
  // nodes[1] is the kernel node, so memcpy parameters are refused for it even though upload_params
  // is itself a valid copy.
  EXPECT_FALSE(exec->set_memcpy_params(nodes[1], upload_params, *context_));
}

TEST_F(EmulatedGraphs, ALibraryCallOnACapturingStreamRunsOnlyWhenTheGraphIsLaunched) {
  Result<std::shared_ptr<const driver::Stream>> capture = driver::Stream::create(context_);
  // The BLAS handle is bound to the stream that will capture, so its gemm is recorded instead of
  // run.
  Result<driver::LibraryHandle<driver::BlasHandle>> blas = driver::BlasHandle::create(*capture);
  ASSERT_TRUE(blas.has_value()) << blas.error();
  driver::DeviceBuffer<float> a = upload(std::vector<float>{2});
  driver::DeviceBuffer<float> b = upload(std::vector<float>{3});
  driver::DeviceBuffer<float> c = zeros<float>(1);
  // The recording holds the gate from before the capture until the graph is instantiated.
  const driver::GraphRecordingGuard guard = driver::graph_recording_guard();
  ASSERT_TRUE(driver::Graph::begin_capture(**capture, driver::CaptureMode::ThreadLocal));
  // A one-by-one product with alpha 1 and beta 0, so c should become 1 * 2 * 3 + 0 * 0 = 6.
  ASSERT_TRUE((*blas)->gemm(
      driver::GemmConfig<float>{driver::Transpose::No, driver::Transpose::No, 1, 1, 1, 1.0f, 1, 1, 0.0f, 1},
      a.pointer(), b.pointer(), c.pointer()));
  Result<std::optional<driver::Graph>> graph = driver::Graph::end_capture(**capture);
  ASSERT_TRUE(graph.has_value() && graph->has_value());
  // c is still 0: the gemm was recorded, not executed.
  EXPECT_EQ(read(c), std::vector<float>{0});
  // The library call records at least one node, and the first is not a copy.
  EXPECT_EQ((*graph)->is_memcpy_node((*(*graph)->nodes())[0]), false);
  Result<driver::GraphExec> exec = (*graph)->instantiate(driver::InstantiateFlags::AutoFreeOnLaunch);
  ASSERT_TRUE(exec->launch(*stream_));
  // Only the graph launch on stream_ produces the 6.
  EXPECT_EQ(read(c), std::vector<float>{6});
}

TEST_F(EmulatedGraphs, AnEmptyCaptureGivesNoGraph) {
  Result<std::shared_ptr<const driver::Stream>> capture = driver::Stream::create(context_);
  ASSERT_TRUE(driver::Graph::begin_capture(**capture, driver::CaptureMode::ThreadLocal));
  Result<std::optional<driver::Graph>> graph = driver::Graph::end_capture(**capture);
  ASSERT_TRUE(graph.has_value());
  // An empty capture succeeds but holds no graph, unlike a refused call, which makes end_capture
  // fail.
  EXPECT_FALSE(graph->has_value());
}

TEST_F(EmulatedGraphs, CallsThatCaptureForbidsFailAndInvalidateTheCapture) {
  Result<std::shared_ptr<const driver::Stream>> capture = driver::Stream::create(context_);
  driver::DeviceBuffer<float> a = zeros<float>(4);
  struct Case {
    const char* name;
    // Each call returns a Result so its error text can be checked against the refusal message.
    std::function<Result<void>()> call;
  };
  // Destination of the synchronous read; its contents are never checked.
  float host[4];
  const Case cases[] = {
      {"an allocation",
       [&]() -> Result<void> {
         // MORVEX_TRY hands the allocation's error back as this lambda's result; the allocation
         // uses stream_, not the capturing stream.
         MORVEX_TRY(driver::DeviceBuffer<float>::allocate(stream_, 4));
         return {};
       }},
      {"a synchronisation", [&] { return (*capture)->synchronize(); }},
      {"a synchronous read",
       [&] {
         return binding_->read_device_to_host(context_->raw(), (*capture)->raw(), host, a.address(), 16);
       }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(driver::Graph::begin_capture(**capture, driver::CaptureMode::ThreadLocal)) << c.name;
    // One operation is recorded first, so the capture is not empty when the forbidden call comes.
    ASSERT_TRUE(binding_->memset_bytes(context_->raw(), (*capture)->raw(), a.address(), 0, 16));
    Result<void> refused = c.call();
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_TRUE(refused.error().starts_with(
        "CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED: operation not permitted when stream is capturing"))
        << refused.error();
    // The refused call leaves the capture invalidated, so end_capture reports an error instead of
    // returning a graph.
    Result<std::optional<driver::Graph>> graph = driver::Graph::end_capture(**capture);
    // The next iteration begins a new capture on the same stream, so an invalidated capture still
    // ends and frees the stream for another.
    ASSERT_FALSE(graph.has_value()) << c.name;
    EXPECT_EQ(graph.error(), "CUDA_ERROR_STREAM_CAPTURE_INVALIDATED: the stream capture was invalidated");
  }
  // Outside a capture the same calls work.
  EXPECT_TRUE(driver::DeviceBuffer<float>::allocate(stream_, 4).has_value());
}

// Whose allocations a capture refuses, by its mode: the capturing thread's unless the
// capture is relaxed, another thread's only when it is global. The emulation counts the
// mode of each capture and the flags of each instantiation.
TEST_F(EmulatedGraphs, EachCaptureModeRefusesTheCallsItsDriverModeRefuses) {
  struct Case {
    driver::CaptureMode mode;
    // Whether an allocation from the capturing thread itself is expected to fail.
    bool own_refused;
    // Whether an allocation from a second thread is expected to fail while the capture is open.
    bool other_refused;
  };
  const Case cases[] = {{driver::CaptureMode::Global, true, true},
                        {driver::CaptureMode::ThreadLocal, true, false},
                        {driver::CaptureMode::Relaxed, false, false}};
  Result<std::shared_ptr<const driver::Stream>> capture = driver::Stream::create(context_);
  driver::DeviceBuffer<float> a = zeros<float>(4);
  // The reset makes capture_modes and instantiations below hold only what this loop records.
  binding_->reset_counters();
  for (const Case& c : cases) {
    // The mode is printed as an integer so a failure names the row it came from.
    SCOPED_TRACE(static_cast<int>(c.mode));
    const auto allocates = [&] { return driver::DeviceBuffer<float>::allocate(stream_, 4).has_value(); };
    ASSERT_TRUE(driver::Graph::begin_capture(**capture, c.mode));
    ASSERT_TRUE(binding_->memset_bytes(context_->raw(), (*capture)->raw(), a.address(), 0, 16));
    bool other_allocated = false;
    // The other thread is joined before the own-thread call, so the two allocations never overlap.
    std::thread other([&] { other_allocated = allocates(); });
    other.join();
    EXPECT_EQ(other_allocated, !c.other_refused);
    EXPECT_EQ(allocates(), !c.own_refused);
    Result<std::optional<driver::Graph>> graph = driver::Graph::end_capture(**capture);
    // A refused call invalidates the capture.
    EXPECT_EQ(graph.has_value(), !c.own_refused && !c.other_refused);
    if (graph && *graph) {
      // Only the Relaxed row reaches here, so the instantiation list below holds just these two
      // flags, in this order.
      EXPECT_TRUE((*graph)->instantiate(driver::InstantiateFlags::None).has_value());
      EXPECT_TRUE((*graph)->instantiate(driver::InstantiateFlags::AutoFreeOnLaunch).has_value());
    }
  }
  const EmulationCounters counters = binding_->counters();
  // Each begin_capture records its mode, even in rows whose capture is later invalidated.
  EXPECT_EQ(counters.capture_modes, (std::vector<driver::CaptureMode>{driver::CaptureMode::Global,
                                                                      driver::CaptureMode::ThreadLocal,
                                                                      driver::CaptureMode::Relaxed}));
  EXPECT_EQ(counters.instantiations, (std::vector<driver::InstantiateFlags>{
                                         driver::InstantiateFlags::None, driver::InstantiateFlags::AutoFreeOnLaunch}));
}

class StubbedPrograms : public EmulationTest {
 protected:
  // With programs stubbed, any module text loads and any name yields a function.
  StubbedPrograms() : EmulationTest({.stub_programs = true}) {}
};

// Launches of stubbed kernels are counted by name whether they run at once or from a
// graph, and counted afresh after the counters are reset.
TEST_F(StubbedPrograms, LaunchesAreCountedByNameAcrossResetsAndReplays) {
  // The text is not compiled; the fixture stubs programs.
  auto module = load("any text");
  ASSERT_NE(module, nullptr);
  const driver::Function a = *module->function("a");
  const driver::Function b = *module->function("b");
  // A single block of 32 threads; the stubbed kernels are only counted.
  const driver::LaunchConfig config{1, 1, 1, 32, 1, 1, 0};
  const auto launch = [&](const driver::Function& f, const driver::Stream& stream) {
    // An ASSERT failure here returns only from the lambda, not from the test.
    ASSERT_TRUE(f.launch(config, stream, driver::KernelArgs().u64(1)));
  };
  launch(a, *stream_);
  launch(b, *stream_);
  launch(a, *stream_);
  EXPECT_EQ(binding_->counters().launches_of("a"), 2u);
  EXPECT_EQ(binding_->counters().launches_of("b"), 1u);

  binding_->reset_counters();
  // Resetting clears the per-name launch list, not only the totals.
  EXPECT_TRUE(binding_->counters().launches.empty());
  launch(a, *stream_);
  EXPECT_EQ(binding_->counters().launches_of("a"), 1u);
  EXPECT_EQ(binding_->counters().launches.size(), 1u);

  Result<std::shared_ptr<const driver::Stream>> capture = driver::Stream::create(context_);
  ASSERT_TRUE(capture.has_value());
  ASSERT_TRUE(driver::Graph::begin_capture(**capture, driver::CaptureMode::ThreadLocal));
  launch(b, **capture);
  Result<std::optional<driver::Graph>> graph = driver::Graph::end_capture(**capture);
  ASSERT_TRUE(graph.has_value() && graph->has_value());
  // Launching b into the capture recorded it without counting a launch.
  EXPECT_EQ(binding_->counters().launches_of("b"), 0u);
  Result<driver::GraphExec> exec = (*graph)->instantiate(driver::InstantiateFlags::AutoFreeOnLaunch);
  ASSERT_TRUE(exec.has_value()) << exec.error();
  ASSERT_TRUE(exec->launch(*stream_));
  ASSERT_TRUE(exec->launch(*stream_));
  // Resetting between replays shows the counters keep no history: only the third replay's launch
  // of b is counted, and the earlier direct launch of a is gone.
  binding_->reset_counters();
  ASSERT_TRUE(exec->launch(*stream_));
  EXPECT_EQ(binding_->counters().launches_of("b"), 1u);
  EXPECT_EQ(binding_->counters().launches_of("a"), 0u);
}

}  // namespace graph_test_local
}  // namespace morvex::cuda::emulation
