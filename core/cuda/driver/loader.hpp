// Opening shared libraries by file name, behind an interface that tests replace.
//
// Every NVIDIA library reaches the process through a `DynamicLoader`: the system loader
// (dlopen with lazy binding, dlsym, dlclose) in the product, a table of pretend files in
// tests, which is the only way to stage "only .so.12 is installed" on a machine whose
// ldconfig cache already knows the real files. A library that cannot be opened is a
// returned `LoadError`, never a crash. The candidate file names live here too, so the
// probes and the loading layer read the same lists.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace morvex::cuda::driver {

// Why a library did not open: the loader's text and, where it has one, the underlying
// cause (a failed dlopen's own description).
struct LoadError {
  std::string text;
  std::optional<std::string> cause;
};

// An opened library; destroying it closes it.
class SharedLibrary {
 public:
  virtual ~SharedLibrary() = default;
  // The address of an exported symbol, or null when the library has none of that name.
  virtual void* symbol(const char* name) const = 0;
};

class DynamicLoader {
 public:
  virtual ~DynamicLoader() = default;
  // Opens a library by file name (searched the loader's usual way), binding lazily.
  virtual Result<std::unique_ptr<SharedLibrary>, LoadError> open(const std::string& name) = 0;
};

// The process's own dynamic loader: dlopen(name, RTLD_LAZY | RTLD_NODELETE), dlsym,
// dlclose. A closed library stays mapped, so opening it again is cheap and its
// process-wide state is set up once. Shared by every caller; safe from any thread.
std::shared_ptr<DynamicLoader> system_loader();

// ---- candidate file names ---------------------------------------------------------------

// The CUDA driver: "libcuda.so.1", the name every driver installs.
std::span<const std::string> driver_candidates();
// NVRTC, in probe order: "libnvrtc.so", then ".so.13", ".so.12", ".so.11", ".so.10", ".so.9".
std::span<const std::string> nvrtc_candidates();
// An optional library of base name N (cuBLAS "cublas", cuSOLVER "cusolver"): "libN.so",
// then ".so.13", ".so.12", ".so.11".
std::vector<std::string> library_candidates(std::string_view base_name);
// NCCL: "libnccl.so.2", then "libnccl.so".
std::span<const std::string> nccl_candidates();

}  // namespace morvex::cuda::driver
