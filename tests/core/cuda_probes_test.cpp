// The library probes over staged sets of installed files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cuda/driver/dlopen_binding.hpp"
#include "cuda/driver/probes.hpp"
#include "cuda_fake_libraries.hpp"

namespace morvex::cuda::driver {
namespace cuda_probes_test_local {

using testing::FakeFile;
using testing::FakeLibraryKind;
using testing::FakeLoader;

// Every NVRTC probe failure is this advice followed by the attempts, each with its outcome.
constexpr const char* kNvrtcAdvice =
    "CUDA NVRTC runtime is unavailable. Install the Linux CUDA toolkit that provides libnvrtc.so and add its "
    "library directory to LD_LIBRARY_PATH. Attempted: ";

// Stages each name as a file of the given kind with an empty second field; only staged names can
// be opened.
FakeLoader installed(std::vector<std::string> names, FakeLibraryKind kind = FakeLibraryKind::Empty) {
  FakeLoader loader;
  for (std::string& name : names) loader.files[std::move(name)] = FakeFile{kind, {}};
  return loader;
}

// The probe stops at the first name that opens: `.so`, then `.so.13`, then `.so.12`. It closes
// that library before returning, so nothing stays open.
TEST(CudaNvrtcProbe, OnlySoTwelveInstalledSucceedsAndClosesWhatItOpened) {
  FakeLoader loader = installed({"libnvrtc.so.12"});
  EXPECT_TRUE(ensure_nvrtc_runtime_available(loader).has_value());
  EXPECT_EQ(loader.requested, (std::vector<std::string>{"libnvrtc.so", "libnvrtc.so.13", "libnvrtc.so.12"}));
  EXPECT_EQ(*loader.open_libraries, 0);
}

TEST(CudaNvrtcProbe, NothingInstalledListsEverySixAttemptsInOrder) {
  struct Case {
    std::optional<std::string> cause;
    std::string attempted;
  };
  // Without a cause each attempt reads "not installed"; with one, ": name: cause" is added.
  // `libnvrtc.so.8` is never tried and cuBLAS is ignored, so all six attempts fail.
  const Case cases[] = {
      {std::nullopt,
       "libnvrtc.so: not installed; libnvrtc.so.13: not installed; libnvrtc.so.12: not installed; "
       "libnvrtc.so.11: "
       "not installed; libnvrtc.so.10: not installed; libnvrtc.so.9: not installed"},
      {"no such file",
       "libnvrtc.so: not installed: libnvrtc.so: no such file; libnvrtc.so.13: not installed: "
       "libnvrtc.so.13: no "
       "such file; libnvrtc.so.12: not installed: libnvrtc.so.12: no such file; libnvrtc.so.11: not "
       "installed: "
       "libnvrtc.so.11: no such file; libnvrtc.so.10: not installed: libnvrtc.so.10: no such file; "
       "libnvrtc.so.9: "
       "not installed: libnvrtc.so.9: no such file"},
  };
  for (const Case& c : cases) {
    FakeLoader loader = installed({"libcublas.so.12", "libnvrtc.so.8"});
    loader.cause = c.cause;
    Result<void> probe = ensure_nvrtc_runtime_available(loader);
    ASSERT_FALSE(probe.has_value());
    // The attempts are joined with "; " in the order they were made.
    EXPECT_EQ(probe.error(), kNvrtcAdvice + c.attempted);
  }
}

TEST(CudaNvrtcProbe, TheSystemLoaderNamesEachFailureWithItsCause) {
  // A loader that finds nothing by these names: the real dlopen's texts come through.
  struct Nowhere final : DynamicLoader {
    Result<std::unique_ptr<SharedLibrary>, LoadError> open(const std::string& name) override {
      // Prefixing a missing directory makes the real dlopen fail, so its own text appears after
      // "dlopen failed: ".
      return system_loader()->open("/nonexistent/" + name);
    }
  } loader;
  Result<void> probe = ensure_nvrtc_runtime_available(loader);
  ASSERT_FALSE(probe.has_value());
  EXPECT_TRUE(probe.error().starts_with(std::string(kNvrtcAdvice) +
                                        "libnvrtc.so: dlopen failed: /nonexistent/libnvrtc.so: cannot open"))
      << probe.error();
  EXPECT_NE(probe.error().find("; libnvrtc.so.9: dlopen failed: /nonexistent/libnvrtc.so.9: "),
            std::string::npos);
}

// Each library is tried as `.so`, `.13`, `.12` and `.11`. A file with `.10` is never opened, and a
// cuBLAS file does not make cuSOLVER available.
TEST(CudaLibraryProbe, OpensTheFourSuffixesInOrder) {
  struct Case {
    std::vector<std::string> files;
    const char* base;
    bool available;
  };
  const Case cases[] = {
      {{"libcublas.so.12"}, "cublas", true},
      {{"libcublas.so.10"}, "cublas", false},
      {{"libcublas.so"}, "cublas", true},
      {{"libcusolver.so.11"}, "cusolver", true},
      {{"libcusolver.so.13"}, "cusolver", true},
      {{"libcublas.so.12"}, "cusolver", false},
      {{}, "cublas", false},
  };
  for (const Case& c : cases) {
    FakeLoader loader = installed(c.files);
    EXPECT_EQ(library_available(loader, c.base), c.available) << c.base;
    EXPECT_EQ(*loader.open_libraries, 0);
  }
  FakeLoader loader;
  // An empty loader records all four requests in order, showing there are exactly four names.
  EXPECT_FALSE(library_available(loader, "cublas"));
  EXPECT_EQ(loader.requested, (std::vector<std::string>{"libcublas.so", "libcublas.so.13", "libcublas.so.12",
                                                        "libcublas.so.11"}));
}

TEST(CudaDriverProbe, TrueExactlyWhenTheDriverCanBeLoaded) {
  const std::string missing_driver =
      "CUDA driver library is unavailable. Install an NVIDIA driver that provides libcuda.so to use "
      "device=\"cuda\"";
  struct Case {
    std::vector<std::string> files;
    std::set<std::string> missing_symbols;
    bool with_plain_name;  // "libcuda.so" added as a last candidate
    bool available;
  };
  // The driver counts only if a candidate opens and exports every entry point the layer calls.
  // Plain `libcuda.so` is tried only when appended to the candidates.
  const Case cases[] = {
      {{}, {}, false, false},
      {{"libcuda.so.1"}, {}, false, true},
      // Opens, but lacks an entry point the layer calls: the layer could not load it.
      {{"libcuda.so.1"}, {"cuStreamBeginCapture_v2"}, false, false},
      {{"libcuda.so.1"}, {"cuGraphExecMemcpyNodeSetParams"}, false, false},
      {{"libcuda.so"}, {}, false, false},
      {{"libcuda.so"}, {}, true, true},
  };
  for (const Case& c : cases) {
    FakeLoader loader;
    for (const std::string& name : c.files)
      loader.files[name] = FakeFile{FakeLibraryKind::Driver, c.missing_symbols};
    std::vector<std::string> names(driver_candidates().begin(), driver_candidates().end());
    if (c.with_plain_name) names.push_back("libcuda.so");
    Result<void> probe = ensure_driver_available(loader, names);
    EXPECT_EQ(probe.has_value(), c.available);
    if (!probe) {
      EXPECT_EQ(probe.error(), missing_driver);
    }
    // The probe closes whatever it opened, whether or not it succeeded.
    EXPECT_EQ(*loader.open_libraries, 0);
    // The binding over the same loader and names agrees with its probe.
    testing::reset_fake_cuda();
    std::shared_ptr<Binding> binding = make_dlopen_binding(std::make_shared<FakeLoader>(loader), names);
    EXPECT_EQ(binding->ensure_driver_available().has_value(), c.available);
    // Counting devices succeeds exactly when the driver loads, so the binding and the probe agree
    // case by case.
    EXPECT_EQ(binding->device_count().has_value(), c.available);
  }
}

TEST(CudaDriverProbe, TheDriverCandidatesBeginWithTheNameEveryDriverInstalls) {
  ASSERT_FALSE(driver_candidates().empty());
  // `libcuda.so.1` comes first, so a plain driver install is found on the first attempt.
  EXPECT_EQ(driver_candidates().front(), "libcuda.so.1");
}

TEST(CudaBindingProbes, CompilingWithoutNvrtcListsTheAttempts) {
  auto loader = std::make_shared<FakeLoader>();
  std::shared_ptr<Binding> binding = make_dlopen_binding(loader);
  EXPECT_FALSE(binding->library_available("cublas"));
  EXPECT_FALSE(binding->nccl_available());
  Result<CompiledProgram> compiled = binding->compile_program("extern \"C\" __global__ void k() {}");
  ASSERT_FALSE(compiled.has_value());
  // The binding's error lists the same six attempts as the probe, but after the compile prefix and
  // without the install advice.
  EXPECT_EQ(
      compiled.error(),
      "failed to compile CUDA device program with NVRTC: libnvrtc.so: not installed; libnvrtc.so.13: not "
      "installed; libnvrtc.so.12: not installed; libnvrtc.so.11: not installed; libnvrtc.so.10: not "
      "installed; libnvrtc.so.9: not installed");
  // Nothing is kept from a failed load: once NVRTC is "installed" the next probe sees it.
  loader->files["libnvrtc.so.11"] = FakeFile{};
  // The earlier failure is not cached, so a later probe finds the NVRTC file added afterwards.
  EXPECT_TRUE(binding->ensure_nvrtc_available().has_value());
}

}  // namespace cuda_probes_test_local
}  // namespace morvex::cuda::driver
