// The dlopen binding and the device objects over pretend libraries: what reaches the
// driver, cuBLAS, cuSOLVER and NCCL, and how their failures read.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "cuda/driver/device_objects.hpp"
#include "cuda/driver/dlopen_binding.hpp"
#include "cuda/driver/library_handle.hpp"
#include "cuda_fake_libraries.hpp"

namespace morvex::cuda::driver {
namespace cuda_binding_test_local {

using testing::fake_context_of;
using testing::fake_cuda;
using testing::FakeFile;
using testing::FakeLibraryKind;
using testing::FakeLoader;

// Every test starts with the driver library installed and nothing else, so cuBLAS, cuSOLVER and
// NCCL are absent until a test calls install; the fake's state is reached through fake_cuda() and
// persists until reset.
class CudaBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clear the fake's counters and recorded events first, so nothing left by an earlier test can
    // satisfy or break this one's expectations.
    testing::reset_fake_cuda();
    // binding_ was already built in the member initializer, but it shares loader_, so files added
    // here and through install still reach it.
    loader_->files["libcuda.so.1"] = FakeFile{FakeLibraryKind::Driver, {}};
  }

  // Each optional library is found under whichever file name is registered; the tests use several
  // names (libcublas.so, libcublas.so.12, libcublas.so.13) and each one is accepted.
  void install(const std::string& name, FakeLibraryKind kind) { loader_->files[name] = FakeFile{kind, {}}; }

  // EXPECT rather than ASSERT, because a fatal assertion cannot return a value; on failure the
  // helper logs the driver's message and returns nullptr, so callers must check the pointer before
  // using it.
  std::shared_ptr<const Context> context(std::size_t ordinal = 0) {
    Result<std::shared_ptr<const Context>> made = Context::create(binding_, ordinal);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
    return made ? *made : nullptr;
  }

  // loader_ must be declared before binding_: members initialize in declaration order, and
  // binding_'s initializer reads loader_.
  std::shared_ptr<FakeLoader> loader_ = std::make_shared<FakeLoader>();
  std::shared_ptr<Binding> binding_ = make_dlopen_binding(loader_);
};

TEST_F(CudaBindingTest, ContextFailuresNameTheDriverErrorAndItsDescription) {
  struct Case {
    int init_result;
    bool names_known;
    std::size_t ordinal;
    std::string message;
  };
  // Each row sets one driver failure and the exact message Context::create must return; every row
  // must also leave no primary context retained.
  const Case cases[] = {
      {100, true, 0, "failed to create CUDA context: CUDA_ERROR_NO_DEVICE: the fake driver says no"},
      // A driver that cannot name its own errors (as a stub cannot): the layer's table.
      {34, false, 0, "failed to create CUDA context: CUDA_ERROR_STUB_LIBRARY: CUDA driver is a stub library"},
      {12345, false, 0, "failed to create CUDA context: CUresult 12345: unrecognised driver error"},
      {0, false, 3, "failed to create CUDA context: CUDA_ERROR_INVALID_DEVICE: invalid device ordinal"},
      {0, false, std::size_t{1} << 40,
       "failed to create CUDA context: CUDA_ERROR_INVALID_DEVICE: invalid device ordinal"},
  };
  // With names_known false the description comes from the layer's own table; an unlisted code such
  // as 12345 falls back to "CUresult N: unrecognised driver error".
  for (const Case& c : cases) {
    // Reset per case because retained and the other fake fields accumulate across iterations.
    testing::reset_fake_cuda();
    fake_cuda().init_result = c.init_result;
    fake_cuda().names_known = c.names_known;
    Result<std::shared_ptr<const Context>> made = Context::create(binding_, c.ordinal);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), c.message);
    // A failed create must leave nothing retained, whichever step failed.
    EXPECT_TRUE(fake_cuda().retained.empty());
  }
}

TEST_F(CudaBindingTest, AContextRetainsThePrimaryContextWithOneNonBlockingStreamAndReleasesBoth) {
  // Two devices make ordinal 1 valid; the first table above used the default count, where ordinal
  // 3 and 1<<40 are rejected, and 1<<40 would become 0 if it were narrowed to int.
  fake_cuda().device_count = 2;
  {
    std::shared_ptr<const Context> ctx = context(1);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(fake_cuda().retained, std::vector<int>{1});
    // Exactly one stream is created, with flags 1, which is the non-blocking stream this test
    // expects.
    EXPECT_EQ(fake_cuda().stream_flags, std::vector<unsigned>{1});
    // The stream was made with the context current.
    EXPECT_EQ(fake_cuda().current, fake_context_of(1));
    std::shared_ptr<const Stream> stream = ctx->default_stream();
    // Only the test's stream pointer is left, and it must hold the context, so neither the primary
    // context nor the stream is released yet.
    ctx.reset();  // the stream keeps its context
    EXPECT_TRUE(fake_cuda().released.empty());
    EXPECT_EQ(fake_cuda().live_streams, 1);
  }
  // When the last stream goes out of scope, both the stream and primary context 1 are released.
  EXPECT_EQ(fake_cuda().released, std::vector<int>{1});
  EXPECT_EQ(fake_cuda().live_streams, 0);
}

TEST_F(CudaBindingTest, AFailedDefaultStreamReleasesThePrimaryContext) {
  // Status 2 makes stream creation fail after the primary context has been retained, so this
  // exercises cleanup partway through create.
  fake_cuda().stream_create_result = 2;
  Result<std::shared_ptr<const Context>> made = Context::create(binding_, 0);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), "failed to create CUDA context: CUDA_ERROR_FROM_FAKE: the fake driver says no");
  // The retained primary context is released on this failure path, so it does not leak.
  EXPECT_EQ(fake_cuda().released, std::vector<int>{0});
}

TEST_F(CudaBindingTest, CallsMakeTheirContextCurrentOnlyWhenItIsNot) {
  fake_cuda().device_count = 2;
  std::shared_ptr<const Context> first = context(0);
  std::shared_ptr<const Context> second = context(1);
  // Baseline after both creates: creating second left its context current, so later calls on
  // second need no switch.
  const int sets = fake_cuda().context_sets;
  ASSERT_TRUE(second->default_stream()->synchronize());
  EXPECT_EQ(fake_cuda().context_sets, sets);
  ASSERT_TRUE(first->default_stream()->synchronize());
  // Switching to first costs exactly one set-current call, and first's context is left current
  // afterwards.
  EXPECT_EQ(fake_cuda().context_sets, sets + 1);
  EXPECT_EQ(fake_cuda().current, fake_context_of(0));
}

TEST_F(CudaBindingTest, BuffersRoundTripThroughTheDeviceAndAreFreedOnTheirStream) {
  std::shared_ptr<const Context> ctx = context();
  {
    // Three doubles are 24 bytes, which matches "alloc_async 24" followed by "memset" in the event
    // list below.
    Result<DeviceBuffer<double>> zeroed = DeviceBuffer<double>::zeroed(ctx->default_stream(), 3);
    ASSERT_TRUE(zeroed.has_value());
    // read issues a device-to-host copy and then a stream sync before returning, which is why each
    // "dtoh" in the events is followed by "sync".
    EXPECT_EQ(*zeroed->read(), (std::vector<double>{0.0, 0.0, 0.0}));
    const std::vector<double> values = {1.5, -0.0, 1e300};
    // upload records only "htod" with no sync: host-to-device copies are queued on the stream.
    ASSERT_TRUE(zeroed->upload(values));
    Result<DeviceBuffer<double>> copy = DeviceBuffer<double>::allocate(ctx->default_stream(), 3);
    ASSERT_TRUE(copy->copy_from(*zeroed));
    const std::vector<double> back = *copy->read();
    // Compared bit for bit, because == treats -0.0 and 0.0 as equal and could not show a lost sign
    // bit; 1e300 would not survive a trip through float.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back[1]), std::bit_cast<std::uint64_t>(-0.0));
    EXPECT_EQ(back, values);
  }
  // The two frees come last, when copy and zeroed leave scope, and both go through the stream as
  // "free_async".
  EXPECT_EQ(fake_cuda().events,
            (std::vector<std::string>{"alloc_async 24", "memset", "dtoh", "sync", "htod", "alloc_async 24",
                                      "dtod", "dtoh", "sync", "free_async", "free_async"}));
  // Every allocation made above was freed.
  EXPECT_TRUE(fake_cuda().memory.empty());
}

TEST_F(CudaBindingTest, MemoryInfoReadsTheDriversFreeAndTotalBytes) {
  std::shared_ptr<const Context> ctx = context();
  // The fake reports a total of 1 GiB; before keeps the free figure so the next query can be
  // compared with it.
  const DeviceMemoryInfo before = *binding_->memory_info(ctx->raw());
  EXPECT_EQ(before.total, std::size_t{1} << 30);
  // 100 floats of 4 bytes lower free by exactly 400; buffer stays alive across the second query so
  // the allocation still counts.
  const Result<DeviceBuffer<float>> buffer = DeviceBuffer<float>::allocate(ctx->default_stream(), 100);
  EXPECT_EQ(binding_->memory_info(ctx->raw())->free, before.free - 400);
}

TEST_F(CudaBindingTest, WithoutMemoryPoolsAFreeWaitsForTheStreamFirst) {
  // With memory pools off, allocation is the plain "alloc" of 4 × 4 = 16 bytes, and destruction
  // must sync the stream before "free" so queued work cannot still be using the memory.
  fake_cuda().pools_supported = false;
  std::shared_ptr<const Context> ctx = context();
  { ASSERT_TRUE(DeviceBuffer<float>::allocate(ctx->default_stream(), 4).has_value()); }
  EXPECT_EQ(fake_cuda().events, (std::vector<std::string>{"alloc 16", "sync", "free"}));
}

TEST_F(CudaBindingTest, EmptyAndOversizedBuffers) {
  std::shared_ptr<const Context> ctx = context();
  // A zero-length buffer succeeds with address 0 and reads back empty, without any call into the
  // driver.
  Result<DeviceBuffer<float>> empty = DeviceBuffer<float>::zeroed(ctx->default_stream(), 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->address(), 0u);
  EXPECT_TRUE(empty->read()->empty());
  // 2^62 doubles would need 2^65 bytes, which overflows size_t, so the size is rejected before any
  // allocation; the empty event list shows nothing reached the driver.
  Result<DeviceBuffer<double>> huge =
      DeviceBuffer<double>::allocate(ctx->default_stream(), std::size_t{1} << 62);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), "4611686018427387904 elements of 8 bytes exceed the address space");
  EXPECT_TRUE(fake_cuda().events.empty());
}

TEST_F(CudaBindingTest, ModulesLoadThePtxAndLaunchesPassEachArgumentByAddress) {
  std::shared_ptr<const Context> ctx = context();
  const CompiledProgram program{"source text", ".version 9.0\n.target sm_75\n", ""};
  // Only the PTX text is handed to the driver as the image; the source text is not used.
  Result<std::shared_ptr<const Module>> module = Module::load(ctx, program);
  ASSERT_TRUE(module.has_value());
  EXPECT_EQ(fake_cuda().loaded_image, program.ptx);

  Result<Function> absent = (*module)->function("absent");
  ASSERT_FALSE(absent.has_value());
  // A failed function lookup returns the bare driver message, without the "failed to load" prefix
  // that a module load failure gets.
  EXPECT_EQ(absent.error(), "CUDA_ERROR_FROM_FAKE: the fake driver says no");

  Result<Function> function = (*module)->function("morvex_node_3");
  ASSERT_TRUE(function.has_value());
  EXPECT_EQ(*function->attribute(FunctionAttribute::MaxThreadsPerBlock), 1024);
  EXPECT_EQ(*function->attribute(FunctionAttribute::Registers), 40);

  // One letter for each argument below, in the order they are added, telling the fake how to read
  // each parameter slot.
  fake_cuda().launch_kinds = {'p', 'q', 'u', 'i', 'f', 'd'};
  KernelArgs args;
  args.pointer(0x1234).u64(1ull << 40).u32(7).i32(-2).f32(0.5f).f64(-0.25);
  // The first three values are the grid and the next three the block, as the two checks on
  // launch.grid and launch.block confirm.
  const LaunchConfig config{2, 3, 4, 256, 1, 1, 0};
  ASSERT_TRUE(function->launch(config, *ctx->default_stream(), args));
  ASSERT_EQ(fake_cuda().launches.size(), 1u);
  const testing::FakeLaunch& launch = fake_cuda().launches[0];
  EXPECT_EQ(std::vector<unsigned>(launch.grid, launch.grid + 3), (std::vector<unsigned>{2, 3, 4}));
  EXPECT_EQ(std::vector<unsigned>(launch.block, launch.block + 3), (std::vector<unsigned>{256, 1, 1}));
  // The f32 comes back as its 32-bit pattern and -2 as its sign-extended 64-bit value, which shows
  // each argument was passed at its own width and address.
  EXPECT_EQ(launch.values, (std::vector<std::uint64_t>{0x1234, 1ull << 40, 7, static_cast<std::uint64_t>(-2),
                                                       std::bit_cast<std::uint32_t>(0.5f),
                                                       std::bit_cast<std::uint64_t>(-0.25)}));

  // The function keeps its module loaded.
  module->reset();
  // The module pointer is gone, yet nothing is unloaded while function still holds the module.
  EXPECT_EQ(fake_cuda().modules_unloaded, 0);
  // Replacing function with an error result drops the last reference, so the module unloads
  // exactly once.
  function = fail("dropped");
  EXPECT_EQ(fake_cuda().modules_unloaded, 1);
}

TEST_F(CudaBindingTest, ModuleLoadFailuresReadAsTheDeviceProgramMessage) {
  std::shared_ptr<const Context> ctx = context();
  // 218 with names unknown: the layer's table supplies the description, and module load adds its
  // own prefix.
  fake_cuda().module_load_result = 218;
  fake_cuda().names_known = false;
  Result<std::shared_ptr<const Module>> module = Module::load(ctx, CompiledProgram{"text", "ptx", ""});
  ASSERT_FALSE(module.has_value());
  EXPECT_EQ(module.error(),
            "failed to load CUDA device program: CUDA_ERROR_INVALID_PTX: a PTX JIT compilation failed");
}

TEST_F(CudaBindingTest, CaptureModesAndInstantiateFlagsReachTheDriverAsItsValues) {
  std::shared_ptr<const Context> ctx = context();
  std::shared_ptr<const Stream> stream = *Stream::create(ctx);
  const std::pair<CaptureMode, int> modes[] = {
      {CaptureMode::Global, 0}, {CaptureMode::ThreadLocal, 1}, {CaptureMode::Relaxed, 2}};
  // The captures begin back to back with no end_capture; the fake accepts this, and only the mode
  // value each begin passes is checked.
  for (const auto& [mode, value] : modes) {
    ASSERT_TRUE(Graph::begin_capture(*stream, mode));
    EXPECT_EQ(fake_cuda().capture_mode, value);
  }
  // AutoFreeOnLaunch must reach the driver as 1 and None as 0; the same graph is instantiated once
  // per flag, and each executable is discarded.
  const std::pair<InstantiateFlags, unsigned long long> flags[] = {{InstantiateFlags::AutoFreeOnLaunch, 1},
                                                                   {InstantiateFlags::None, 0}};
  Result<std::optional<Graph>> graph = Graph::end_capture(*stream);
  ASSERT_TRUE(graph.has_value() && graph->has_value());
  for (const auto& [flag, value] : flags) {
    ASSERT_TRUE((*graph)->instantiate(flag).has_value());
    EXPECT_EQ(fake_cuda().instantiate_flags, value);
  }
}

TEST_F(CudaBindingTest, GraphsAreDestroyedExecutableFirst) {
  std::shared_ptr<const Context> ctx = context();
  std::shared_ptr<const Stream> stream = *Stream::create(ctx);
  ASSERT_TRUE(Graph::begin_capture(*stream, CaptureMode::ThreadLocal));
  {
    Result<std::optional<Graph>> graph = Graph::end_capture(*stream);
    ASSERT_TRUE(graph.has_value() && graph->has_value());
    Result<GraphExec> executable = (*graph)->instantiate(InstantiateFlags::AutoFreeOnLaunch);
    ASSERT_TRUE(executable.has_value());
    // The event list below begins at graph_launch, so no earlier step of this test records an
    // event.
    ASSERT_TRUE(executable->launch(*stream));
    // Declared after the graph, the executable graph goes first.
  }
  // Destruction runs in reverse declaration order, so the executable is destroyed before the graph
  // it came from.
  EXPECT_EQ(fake_cuda().events, (std::vector<std::string>{"graph_launch", "exec_destroy", "graph_destroy"}));
  fake_cuda().capture_records = false;
  // A capture that recorded nothing ends successfully with an empty optional, not an error.
  Result<std::optional<Graph>> nothing = Graph::end_capture(*stream);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
}

TEST_F(CudaBindingTest, GraphNodesAreReadOnceForTheCountThenCappedAtTheArray) {
  std::shared_ptr<const Context> ctx = context();
  std::shared_ptr<const Stream> stream = ctx->default_stream();
  // end_capture is called without begin_capture here; the fake still returns a graph with three
  // nodes.
  Result<std::optional<Graph>> graph = Graph::end_capture(*stream);
  Result<std::vector<RawGraphNode>> nodes = (*graph)->nodes();
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->size(), 3u);
  std::vector<bool> memcpy;
  // Each node is checked on its own; only the middle one is a memcpy node, and the next test
  // relies on that index.
  for (RawGraphNode node : *nodes) memcpy.push_back(*(*graph)->is_memcpy_node(node));
  EXPECT_EQ(memcpy, (std::vector<bool>{false, true, false}));
}

TEST_F(CudaBindingTest, MemcpyNodeParametersRoundTripMemberForMember) {
  std::shared_ptr<const Context> ctx = context();
  testing::FakeMemcpy3d& p = fake_cuda().node_params;
  // Every member gets a distinct value from 1 to 25, so any member that was swapped, dropped or
  // shifted in the conversion changes a value and fails the comparison; pointer members carry
  // their numbers as addresses.
  p = {1,
       2,
       3,
       4,
       5,
       reinterpret_cast<const void*>(6),
       7,
       reinterpret_cast<void*>(8),
       reinterpret_cast<void*>(9),
       10,
       11,
       12,
       13,
       14,
       15,
       16,
       reinterpret_cast<void*>(17),
       18,
       reinterpret_cast<void*>(19),
       reinterpret_cast<void*>(20),
       21,
       22,
       23,
       24,
       25};
  Result<std::optional<Graph>> graph = Graph::end_capture(*ctx->default_stream());
  // Index 1 is the memcpy node, as the previous test established.
  const RawGraphNode node = (*(*graph)->nodes())[1];
  Result<MemcpyNodeParams> read = (*graph)->memcpy_params(node);
  ASSERT_TRUE(read.has_value());
  const MemcpyNodeParams expected{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                  14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};
  EXPECT_EQ(*read, expected);

  // Change only the source device and x offset; every other member has to reach the driver
  // unchanged.
  MemcpyNodeParams moved = *read;
  moved.src_device = 0xABC000;
  moved.src_x_in_bytes = 0;
  Result<GraphExec> executable = (*graph)->instantiate(InstantiateFlags::AutoFreeOnLaunch);
  ASSERT_TRUE(executable->set_memcpy_params(node, moved, *ctx));
  ASSERT_TRUE(fake_cuda().set_params.has_value());
  const testing::FakeMemcpy3d& set = *fake_cuda().set_params;
  EXPECT_EQ(set.srcDevice, 0xABC000u);
  EXPECT_EQ(set.srcXInBytes, 0u);
  // srcY and the members after it keep their original values, so changing the source fields did
  // not shift the rest of the struct.
  EXPECT_EQ(set.srcY, 2u);
  EXPECT_EQ(set.dstDevice, 18u);
  // dstHost stays a pointer with value 17 while dstDevice stays integer 18, so pointer and integer
  // members were not mixed up.
  EXPECT_EQ(set.dstHost, reinterpret_cast<void*>(17));
  EXPECT_EQ(set.reserved1, reinterpret_cast<void*>(20));
  EXPECT_EQ(set.Depth, 25u);
  // The update ran with the given context (ordinal 0) current.
  EXPECT_EQ(fake_cuda().set_params_context, fake_context_of(0));
}

// ---- cuBLAS -----------------------------------------------------------------------------

TEST_F(CudaBindingTest, WithoutCublasThePlanGetsNoHandleAndTheStreamIsReleased) {
  std::shared_ptr<const Context> ctx = context();
  std::shared_ptr<const Stream> stream = ctx->default_stream();
  std::weak_ptr<const Stream> watch = stream;
  // Without cuBLAS the call still succeeds, but with an empty optional.
  Result<std::optional<SharedBlasHandle>> blas = blas_handle(std::move(stream));
  ASSERT_TRUE(blas.has_value());
  EXPECT_FALSE(blas->has_value());
  // The stream was moved in and nothing kept it, so an absent library does not hold on to the
  // stream.
  EXPECT_TRUE(watch.expired());
}

TEST_F(CudaBindingTest, CublasFailuresNameTheStatusAndUndoTheHandle) {
  install("libcublas.so.12", FakeLibraryKind::Blas);
  std::shared_ptr<const Context> ctx = context();
  struct Case {
    int create_status;
    int set_stream_status;
    std::string message;
    int destroyed;
  };
  // Create statuses 1 and 3 have names and 42 falls back to its number; in those rows no handle
  // exists, so nothing is destroyed. In the last row, create succeeds and binding status 7 fails,
  // so the new handle is destroyed exactly once.
  const Case cases[] = {
      {1, 0, "failed to initialize cuBLAS: CUBLAS_STATUS_NOT_INITIALIZED", 0},
      {3, 0, "failed to initialize cuBLAS: CUBLAS_STATUS_ALLOC_FAILED", 0},
      {42, 0, "failed to initialize cuBLAS: CUBLAS_STATUS 42", 0},
      {0, 7, "failed to initialize cuBLAS: CUBLAS_STATUS_INVALID_VALUE", 1},
  };
  for (const Case& c : cases) {
    fake_cuda().blas_create_status = c.create_status;
    fake_cuda().blas_set_stream_status = c.set_stream_status;
    // Reset per case so each row counts only its own destructions.
    fake_cuda().blas_destroyed = 0;
    Result<std::optional<SharedBlasHandle>> blas = blas_handle(ctx->default_stream());
    ASSERT_FALSE(blas.has_value());
    EXPECT_EQ(blas.error(), c.message);
    EXPECT_EQ(fake_cuda().blas_destroyed, c.destroyed);
  }
}

TEST_F(CudaBindingTest, ACublasHandleIsBoundToItsStreamAndCarriesEachGemmArgument) {
  install("libcublas.so", FakeLibraryKind::Blas);
  std::shared_ptr<const Context> ctx = context();
  std::shared_ptr<const Stream> stream = ctx->default_stream();
  Result<std::optional<SharedBlasHandle>> blas = blas_handle(stream);
  ASSERT_TRUE(blas.has_value() && blas->has_value());
  ASSERT_EQ(fake_cuda().blas_streams.size(), 1u);
  // The handle is bound to the stream it was given, compared as raw values.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(fake_cuda().blas_streams[0]),
            static_cast<std::uintptr_t>(stream->raw()));

  // Transpose No and Yes read as "ops 01"; m, n and k are 5, 6 and 7, followed by the leading
  // dimensions 8, 9 and 10 in the expected string.
  const GemmConfig<float> config{Transpose::No, Transpose::Yes, 5, 6, 7, 1.0f, 8, 9, 0.0f, 10};
  const StridedBatchedGemmConfig<double> batched{
      {Transpose::No, Transpose::No, 2, 3, 4, 1.0, 5, 6, 0.0, 7}, 11, 0, 13, 14};
  // MORVEX_TRY returns early on failure, so the batched call runs only if the single GEMM
  // succeeded.
  Result<void> done = (**blas)->with([&](LibraryHandle<BlasHandle>& handle) -> Result<void> {
    MORVEX_TRY(handle->gemm(config, DevicePointer<float>{0x100}, DevicePointer<float>{0x200},
                            DevicePointer<float>{0x300}));
    return handle->gemm_strided_batched(batched, DevicePointer<double>{0x400}, DevicePointer<double>{0x500},
                                        DevicePointer<double>{0x600});
  });
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(fake_cuda().blas_calls,
            (std::vector<std::string>{
                "S ops 01 mnk 5 6 7 alpha 1 a 0x100 lda 8 b 0x200 ldb 9 beta 0 c 0x300 ldc 10",
                "D batched ops 00 mnk 2 3 4 alpha 1 a 0x400 lda 5 sa 11 b 0x500 ldb 6 sb 0 beta 0 c 0x600 "
                "ldc 7 sc 13 "
                "batch 14"}));

  std::weak_ptr<const Stream> watch = stream;
  stream.reset();
  // Dropping the test's own stream pointer and then the shared handle destroys the cuBLAS handle
  // once and releases the stream, so the handle was its last owner.
  blas->reset();
  EXPECT_EQ(fake_cuda().blas_destroyed, 1);
  EXPECT_TRUE(watch.expired());  // the handle let go of its stream
}

TEST_F(CudaBindingTest, ACublasHandleFollowsTheStreamItIsPointedAt) {
  install("libcublas.so.13", FakeLibraryKind::Blas);
  std::shared_ptr<const Context> ctx = context();
  std::shared_ptr<const Stream> capture = *Stream::create(ctx);
  Result<LibraryHandle<BlasHandle>> handle = BlasHandle::create(ctx->default_stream());
  ASSERT_TRUE(handle.has_value());
  std::weak_ptr<const Stream> watch = capture;
  // The handle takes ownership of the stream it is pointed at, and rebinding records that stream's
  // raw value with the library.
  ASSERT_TRUE((*handle)->set_stream(std::move(capture)));
  EXPECT_FALSE(watch.expired());  // the handle keeps the stream it is bound to
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(fake_cuda().blas_streams.back()),
            static_cast<std::uintptr_t>((*handle)->stream()->raw()));
  // Rebinding to the default stream drops the handle's reference to the capture stream, which then
  // expires.
  ASSERT_TRUE((*handle)->set_stream(ctx->default_stream()));
  EXPECT_TRUE(watch.expired());
}

// ---- cuSOLVER ---------------------------------------------------------------------------

TEST_F(CudaBindingTest, SolverRoutinesReceiveTheirArgumentsInOrderInEitherPrecision) {
  install("libcusolver.so.11", FakeLibraryKind::Solver);
  std::shared_ptr<const Context> ctx = context();
  Result<LibraryHandle<SolverHandle>> solver = SolverHandle::create(ctx->default_stream());
  ASSERT_TRUE(solver.has_value());
  ASSERT_EQ(fake_cuda().solver_streams.size(), 1u);
  Binding& b = *binding_;
  const RawContext c = ctx->raw();
  const RawSolver h = (*solver)->raw();
  auto f = [](std::uint64_t address) { return DevicePointer<float>{address}; };
  auto d = [](std::uint64_t address) { return DevicePointer<double>{address}; };
  auto i = [](std::uint64_t address) { return DevicePointer<int>{address}; };
  // The buffer-size results are values the fake returns; the check is only that each one is passed
  // back through.
  EXPECT_EQ(*b.getrf_buffer_size(c, h, 4, 5, f(0x10), 6), 104);
  ASSERT_TRUE(b.getrf(c, h, 4, 5, f(0x10), 6, f(0x20), i(0x30), i(0x40)));
  // Transpose::No reaches cuSOLVER as 0, the first field of the recorded getrs call.
  ASSERT_TRUE(b.getrs(c, h, Transpose::No, 4, 2, f(0x10), 6, i(0x30), f(0x50), 7, i(0x40)));
  // The binding fixes syevd to compute eigenvectors of the lower triangle, which shows as "1 0"
  // ahead of the caller's arguments.
  EXPECT_EQ(*b.syevd_buffer_size(c, h, 3, d(0x10), 3, d(0x20)), 203);
  ASSERT_TRUE(b.syevd(c, h, 3, d(0x10), 3, d(0x20), d(0x30), 9, i(0x40)));
  EXPECT_EQ(*b.geqrf_buffer_size(c, h, 6, 4, f(0x10), 6), 306);
  ASSERT_TRUE(b.geqrf(c, h, 6, 4, f(0x10), 6, f(0x20), f(0x30), 11, i(0x40)));
  EXPECT_EQ(*b.orgqr_buffer_size(c, h, 6, 6, 4, d(0x10), 6, d(0x20)), 404);
  ASSERT_TRUE(b.orgqr(c, h, 6, 6, 4, d(0x10), 6, d(0x20), d(0x30), 12, i(0x40)));
  // The gesvdj parameter handle returned by the fake is rendered as 0xf000 in every call that uses
  // it.
  const RawGesvdjInfo params = *b.gesvdj_info_create();
  ASSERT_TRUE(b.gesvdj_sort(params, true));
  // Vectors are always requested (first 1); the economy flag follows the caller, true here and
  // false in gesvdj below.
  EXPECT_EQ(*b.gesvdj_buffer_size(c, h, true, 5, 3, f(0x10), 5, f(0x20), f(0x30), 5, f(0x40), 3, params),
            505);
  ASSERT_TRUE(
      b.gesvdj(c, h, false, 5, 3, f(0x10), 5, f(0x20), f(0x30), 5, f(0x40), 3, f(0x50), 13, i(0x60), params));
  ASSERT_TRUE(b.gesvdj_info_destroy(params));
  EXPECT_EQ(fake_cuda().solver_calls,
            (std::vector<std::string>{
                "Sgetrf_bufferSize 4 5 0x10 6",
                "Sgetrf 4 5 0x10 6 0x20 0x30 0x40",
                "Sgetrs 0 4 2 0x10 6 0x30 0x50 7 0x40",
                "Dsyevd_bufferSize 1 0 3 0x10 3 0x20",  // vectors, lower triangle
                "Dsyevd 1 0 3 0x10 3 0x20 0x30 9 0x40",
                "Sgeqrf_bufferSize 6 4 0x10 6",
                "Sgeqrf 6 4 0x10 6 0x20 0x30 11 0x40",
                "Dorgqr_bufferSize 6 6 4 0x10 6 0x20",
                "Dorgqr 6 6 4 0x10 6 0x20 0x30 12 0x40",
                "sort 0xf000 1",
                "Sgesvdj_bufferSize 1 1 5 3 0x10 5 0x20 0x30 5 0x40 3 0xf000",  // vectors, economy
                "Sgesvdj 1 0 5 3 0x10 5 0x20 0x30 5 0x40 3 0x50 13 0x60 0xf000",
                "destroy gesvdj info 0xf000",
            }));
}

TEST_F(CudaBindingTest, SolverFailuresNameTheStatus) {
  install("libcusolver.so", FakeLibraryKind::Solver);
  std::shared_ptr<const Context> ctx = context();
  {
    Result<LibraryHandle<SolverHandle>> solver = SolverHandle::create(ctx->default_stream());
    ASSERT_TRUE(solver.has_value());
    fake_cuda().solver_status = 7;
    // Status 7 reads as its name, with no prefix added.
    Result<void> eigh = binding_->syevd(ctx->raw(), (*solver)->raw(), 3, DevicePointer<double>{0x30}, 3,
                                        DevicePointer<double>{0x40}, DevicePointer<double>{0x50}, 9,
                                        DevicePointer<int>{0x60});
    ASSERT_FALSE(eigh.has_value());
    EXPECT_EQ(eigh.error(), "CUSOLVER_STATUS_INTERNAL_ERROR");
    fake_cuda().solver_status = 99;
    // An unnamed status, 99, falls back to "CUSOLVER_STATUS N".
    EXPECT_EQ(binding_->getrf_buffer_size(ctx->raw(), (*solver)->raw(), 2, 2, DevicePointer<float>{0x10}, 2)
                  .error(),
              "CUSOLVER_STATUS 99");
  }
  // The handle is destroyed once when it leaves scope, even though calls on it failed.
  EXPECT_EQ(fake_cuda().solver_destroyed, 1);
  fake_cuda().solver_create_status = 1;
  // A failed create returns the bare status name, unlike cuBLAS, which adds "failed to initialize
  // cuBLAS: ".
  Result<LibraryHandle<SolverHandle>> refused = SolverHandle::create(ctx->default_stream());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "CUSOLVER_STATUS_NOT_INITIALIZED");
}

// ---- NCCL -------------------------------------------------------------------------------

TEST_F(CudaBindingTest, NcclCallsCarryFloat32TheReductionAndRenderResults) {
  install("libnccl.so.2", FakeLibraryKind::Nccl);
  EXPECT_TRUE(binding_->nccl_available());
  const int devices[] = {3, 1};
  // Two devices give two communicators; the expected calls show (*comms)[0] as 0xd003 and
  // (*comms)[1] as 0xd001.
  Result<std::vector<RawComm>> comms = binding_->nccl_init_all(devices);
  ASSERT_TRUE(comms.has_value());
  ASSERT_EQ(comms->size(), 2u);
  ASSERT_TRUE(binding_->nccl_group_start());
  // Every all-reduce carries type 7 (float32); Avg reaches NCCL as op 4 and Sum as op 0, as the
  // expected calls show.
  ASSERT_TRUE(binding_->nccl_all_reduce(DevicePointer<float>{0x700}, DevicePointer<float>{0x700}, 5,
                                        NcclReduction::Avg, (*comms)[1], RawStream{0x900}));
  ASSERT_TRUE(binding_->nccl_all_reduce(DevicePointer<float>{0x800}, DevicePointer<float>{0x800}, 1,
                                        NcclReduction::Sum, (*comms)[0], RawStream{0x900}));
  ASSERT_TRUE(binding_->nccl_group_end());
  ASSERT_TRUE(binding_->nccl_abort((*comms)[0]));
  EXPECT_EQ(fake_cuda().nccl_calls,
            (std::vector<std::string>{"init_all 2", "group_start",
                                      "all_reduce 0x700 0x700 count 5 type 7 op 4 comm 0xd001 stream 0x900",
                                      "all_reduce 0x800 0x800 count 1 type 7 op 0 comm 0xd003 stream 0x900",
                                      "group_end", "abort 0xd003"}));
  // 5 renders with its NCCL name, while an unnamed result such as 77 falls back to "ncclResult N";
  // both keep the library's description.
  fake_cuda().nccl_result = 5;
  Result<void> refused = binding_->nccl_group_start();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "ncclInvalidUsage: the fake NCCL says no");
  fake_cuda().nccl_result = 77;
  EXPECT_EQ(binding_->nccl_group_end().error(), "ncclResult 77: the fake NCCL says no");
}

}  // namespace cuda_binding_test_local
}  // namespace morvex::cuda::driver
