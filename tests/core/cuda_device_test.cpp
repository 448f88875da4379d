// The layer on a real GPU: driver initialisation, a context, memory, a module of NVRTC's
// PTX and a launch, a captured graph, and cuBLAS and cuSOLVER handles. Every test skips
// where the driver cannot be loaded or reports no device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cuda/driver/device_objects.hpp"
#include "cuda/driver/dlopen_binding.hpp"
#include "cuda/driver/library_handle.hpp"
#include "cuda_device_checks.hpp"
#include "cuda_ptx.hpp"

namespace morvex::cuda::driver {
namespace cuda_device_test_local {

// Each thread forms a global index from its block and thread ids. The index < count guard lets a
// grid rounded up to whole blocks run past the end without writing anything, and each output
// element is input * 2 + 1.
constexpr const char* kScale = R"(extern "C" __global__ void morvex_scale(const float* input, float* output,
                                               unsigned long long count) {
  unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
  if (index < count) output[index] = input[index] * 2.0f + 1.0f;
}
)";

TEST(CudaDevice, MemoryRoundTripsOnTheDefaultStream) {
  MORVEX_REQUIRE_DEVICE(context);
  std::shared_ptr<const Stream> stream = context->default_stream();
  // A fresh zeroed buffer must read back as 1000 zeros before any upload. The uploaded values then
  // run from -3.0 at i = 0 to 496.5 at i = 999.
  Result<DeviceBuffer<double>> zeroed = DeviceBuffer<double>::zeroed(stream, 1000);
  ASSERT_TRUE(zeroed.has_value()) << zeroed.error();
  EXPECT_EQ(*zeroed->read(), std::vector<double>(1000, 0.0));
  std::vector<double> values(1000);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.5 * static_cast<double>(i) - 3.0;
  ASSERT_TRUE(zeroed->upload(values));
  Result<DeviceBuffer<double>> copy = DeviceBuffer<double>::allocate(stream, 1000);
  // allocate promises no contents, so an equal read-back shows that the device-to-device copy
  // wrote all 1000 elements.
  ASSERT_TRUE(copy->copy_from(*zeroed));
  EXPECT_EQ(*copy->read(), values);
}

TEST(CudaDevice, AModuleOfNvrtcPtxLaunchesOnTheStream) {
  MORVEX_REQUIRE_DEVICE(context);
  MORVEX_COMPILE_CUDA_OR_SKIP(program, kScale);
  Result<std::shared_ptr<const Module>> module = Module::load(context, program);
  ASSERT_TRUE(module.has_value()) << module.error();
  Result<Function> function = (*module)->function("morvex_scale");
  ASSERT_TRUE(function.has_value()) << function.error();
  // The launch below uses 256-thread blocks, so the function must allow at least that many per
  // block.
  EXPECT_GE(*function->attribute(FunctionAttribute::MaxThreadsPerBlock), 256);
  EXPECT_GT(*function->attribute(FunctionAttribute::Registers), 0);
  // Looking up a name the module does not define gives an error Result rather than a usable
  // Function.
  EXPECT_FALSE((*module)->function("morvex_absent").has_value());

  std::shared_ptr<const Stream> stream = context->default_stream();
  const std::size_t n = 1000;
  std::vector<float> input(n);
  for (std::size_t i = 0; i < n; ++i) input[i] = static_cast<float>(i) * 0.25f;
  DeviceBuffer<float> in = *DeviceBuffer<float>::allocate(stream, n);
  DeviceBuffer<float> out = *DeviceBuffer<float>::zeroed(stream, n);
  ASSERT_TRUE(in.upload(input));
  KernelArgs args;
  args.pointer(in.address()).pointer(out.address()).u64(n);
  // Read as a grid of 4x1x1 and blocks of 256x1x1 with no shared memory: 1024 threads for 1000
  // elements, so the last 24 fail the kernel's bound check and write nothing.
  ASSERT_TRUE(function->launch(LaunchConfig{4, 1, 1, 256, 1, 1, 0}, *stream, args));
  const std::vector<float> result = *out.read();
  // Exact equality holds because every i * 0.25 below 250 is exact in float, and doubling it and
  // adding one stays exact, so device and host agree bit for bit.
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(result[i], input[i] * 2.0f + 1.0f) << i;
}

TEST(CudaDevice, ACapturedCopyIsAMemcpyNodeThatCanBeRetargeted) {
  MORVEX_REQUIRE_DEVICE(context);
  Result<std::shared_ptr<const Stream>> capture = Stream::create(context);
  ASSERT_TRUE(capture.has_value()) << capture.error();
  DeviceBuffer<float> source = *DeviceBuffer<float>::zeroed(*capture, 8);
  DeviceBuffer<float> other = *DeviceBuffer<float>::allocate(*capture, 8);
  DeviceBuffer<float> target = *DeviceBuffer<float>::zeroed(*capture, 8);
  ASSERT_TRUE(source.upload(std::vector<float>(8, 1.0f)));
  ASSERT_TRUE(other.upload(std::vector<float>(8, 2.0f)));
  // The uploads were issued on this same stream before capture, so waiting here leaves source and
  // other holding their values before recording starts.
  ASSERT_TRUE((*capture)->synchronize());
  // Declared outside the block so the end_capture result survives after the recording guard goes
  // out of scope.
  std::optional<Result<std::optional<Graph>>> ended;
  {
    GraphRecordingGuard recording = graph_recording_guard();
    ASSERT_TRUE(Graph::begin_capture(**capture, driver::CaptureMode::ThreadLocal));
    // Under capture this copy is recorded into the graph rather than run, so target only changes
    // once the executable is launched.
    ASSERT_TRUE(target.copy_from(source));
    ended.emplace(Graph::end_capture(**capture));
  }
  Result<std::optional<Graph>>& graph = *ended;
  // Both layers must be set: an error Result is a driver failure, while an empty optional means
  // the capture produced no graph.
  ASSERT_TRUE(graph.has_value() && graph->has_value()) << (graph ? "no graph" : graph.error());
  Result<GraphExec> executable = (*graph)->instantiate(driver::InstantiateFlags::AutoFreeOnLaunch);
  ASSERT_TRUE(executable.has_value()) << executable.error();
  const std::vector<RawGraphNode> nodes = *(*graph)->nodes();
  ASSERT_EQ(nodes.size(), 1u);
  ASSERT_TRUE(*(*graph)->is_memcpy_node(nodes[0]));
  MemcpyNodeParams params = *(*graph)->memcpy_params(nodes[0]);
  // The node may express an address as a base plus an x offset in bytes, so the sum is compared
  // rather than either field alone.
  EXPECT_EQ(params.src_device + params.src_x_in_bytes, source.address());
  EXPECT_EQ(params.dst_device + params.dst_x_in_bytes, target.address());
  ASSERT_TRUE(executable->launch(**capture));
  EXPECT_EQ(*target.read(), std::vector<float>(8, 1.0f));
  // Retargeting points the copy at other and clears the offset, so base plus offset is exactly
  // other.address().
  params.src_device = other.address();
  params.src_x_in_bytes = 0;
  // The update goes to the instantiated executable, not the captured graph. The second launch
  // copies the 2.0 values without instantiating again.
  ASSERT_TRUE(executable->set_memcpy_params(nodes[0], params, *context));
  ASSERT_TRUE(executable->launch(**capture));
  EXPECT_EQ(*target.read(), std::vector<float>(8, 2.0f));
}

TEST(CudaDevice, CublasMultipliesOnThePlanStream) {
  MORVEX_REQUIRE_DEVICE(context);
  std::shared_ptr<const Stream> stream = context->default_stream();
  Result<std::optional<SharedBlasHandle>> blas = blas_handle(stream);
  ASSERT_TRUE(blas.has_value()) << blas.error();
  // An empty optional inside a successful Result means the library could not be found, which skips
  // the test instead of failing it.
  if (!blas->has_value()) GTEST_SKIP() << "cuBLAS is not installed here";
  // Row-major lhs 2x3 times rhs 3x2, as the rank-two product lays it out for cuBLAS.
  const std::vector<double> lhs = {1, 2, 3, 4, 5, 6}, rhs = {7, 8, 9, 10, 11, 12};
  DeviceBuffer<double> a = *DeviceBuffer<double>::allocate(stream, 6);
  DeviceBuffer<double> b = *DeviceBuffer<double>::allocate(stream, 6);
  DeviceBuffer<double> c = *DeviceBuffer<double>::zeroed(stream, 4);
  ASSERT_TRUE(a.upload(lhs));
  ASSERT_TRUE(b.upload(rhs));
  // cuBLAS is column-major, so the row-major product is computed as its transpose: rhs comes first
  // with leading dimension 2, lhs second with 3, and c has leading dimension 2 for m = n = 2 and k
  // = 3.
  const GemmConfig<double> config{Transpose::No, Transpose::No, 2, 2, 3, 1.0, 2, 3, 0.0, 2};
  Result<void> done = (**blas)->with([&](LibraryHandle<BlasHandle>& handle) {
    return handle->gemm(config, b.pointer(), a.pointer(), c.pointer());
  });
  ASSERT_TRUE(done.has_value()) << done.error();
  // Row-major results: 1*7+2*9+3*11 = 58, 1*8+2*10+3*12 = 64, 4*7+5*9+6*11 = 139 and 4*8+5*10+6*12
  // = 154.
  EXPECT_EQ(*c.read(), (std::vector<double>{58, 64, 139, 154}));
}

TEST(CudaDevice, CusolverHandlesBindToTheStream) {
  MORVEX_REQUIRE_DEVICE(context);
  // Checks the library before creating a handle, so a missing cuSOLVER skips the test rather than
  // failing SolverHandle::create.
  if (!context->binding().library_available("cusolver")) GTEST_SKIP() << "cuSOLVER is not installed here";
  Result<LibraryHandle<SolverHandle>> solver = SolverHandle::create(context->default_stream());
  ASSERT_TRUE(solver.has_value()) << solver.error();
  DeviceBuffer<float> matrix = *DeviceBuffer<float>::allocate(context->default_stream(), 16);
  // This queries only the workspace size for a 4x4 float matrix with leading dimension 4, which is
  // why the allocated matrix is never filled.
  Result<int> size =
      context->binding().getrf_buffer_size(context->raw(), (*solver)->raw(), 4, 4, matrix.pointer(), 4);
  ASSERT_TRUE(size.has_value()) << size.error();
  // The size depends on the device and library, so the test only checks that it is not negative.
  EXPECT_GE(*size, 0);
}

}  // namespace cuda_device_test_local
}  // namespace morvex::cuda::driver
