// The driver probe and the rendering of driver errors against the CUDA toolkit's stub
// driver: a library that exports every driver entry point and answers each call with
// CUDA_ERROR_STUB_LIBRARY, including the calls that name errors.
//
// CTest runs this in a process of its own with LD_LIBRARY_PATH at the stub's folder.
// Once loaded, the stub answers to the driver's own file name (its soname) for the rest
// of the process, which is why no other suite may load it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cuda/driver/device_objects.hpp"
#include "cuda/driver/dlopen_binding.hpp"
#include "cuda/driver/probes.hpp"

namespace morvex::cuda::driver {
namespace {

TEST(CudaStubDriver, PassesTheProbeAndFailsContextCreationWithTheDriversOwnError) {
  const char* path = std::getenv("LD_LIBRARY_PATH");
  if (path == nullptr || std::string(path).find("stubs") == std::string::npos) {
    GTEST_SKIP() << "run through CTest, which points LD_LIBRARY_PATH at the toolkit's stub driver";
  }
  // The driver's file name finds nothing: the stub is installed under the plain name only.
  EXPECT_FALSE(ensure_driver_available().has_value());

  std::vector<std::string> names(driver_candidates().begin(), driver_candidates().end());
  names.push_back("libcuda.so");
  std::shared_ptr<Binding> binding = make_dlopen_binding(system_loader(), names);
  ASSERT_TRUE(binding->ensure_driver_available().has_value());

  Result<std::shared_ptr<const Context>> context = Context::create(binding, 0);
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error(),
            "failed to create CUDA context: CUDA_ERROR_STUB_LIBRARY: CUDA driver is a stub library");
  Result<int> count = binding->device_count();
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error(), "CUDA_ERROR_STUB_LIBRARY: CUDA driver is a stub library");
}

}  // namespace
}  // namespace morvex::cuda::driver
