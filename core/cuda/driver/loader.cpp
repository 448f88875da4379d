#include "cuda/driver/loader.hpp"

#include <dlfcn.h>

#include <mutex>

#include "support/format.hpp"

namespace morvex::cuda::driver {

namespace {

class DlopenLibrary final : public SharedLibrary {
 public:
  explicit DlopenLibrary(void* handle) : handle_(handle) {}
  DlopenLibrary(const DlopenLibrary&) = delete;
  DlopenLibrary& operator=(const DlopenLibrary&) = delete;
  ~DlopenLibrary() override { dlclose(handle_); }

  void* symbol(const char* name) const override { return dlsym(handle_, name); }

 private:
  void* handle_;
};

class SystemLoader final : public DynamicLoader {
 public:
  Result<std::unique_ptr<SharedLibrary>, LoadError> open(const std::string& name) override {
    // dlerror's text is per thread but its buffer is shared with every other dl call of
    // this thread, so it is copied while nothing else can run dl calls here.
    std::lock_guard lock(mutex_);
    // Closing never unmaps: the NVIDIA libraries set up process-wide state when loaded
    // (allocator pools, exit handlers) that does not survive being unloaded and loaded
    // again, and a probe that opens and closes a library on every compilation would do
    // just that.
    void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_NODELETE);
    if (handle == nullptr) {
      const char* cause = dlerror();
      return std::unexpected(
          LoadError{"dlopen failed", cause != nullptr ? std::optional<std::string>(cause) : std::nullopt});
    }
    return std::make_unique<DlopenLibrary>(handle);
  }

 private:
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<DynamicLoader> system_loader() {
  static const std::shared_ptr<DynamicLoader> loader = std::make_shared<SystemLoader>();
  return loader;
}

std::span<const std::string> driver_candidates() {
  static const std::string names[] = {"libcuda.so.1"};
  return names;
}

std::span<const std::string> nvrtc_candidates() {
  static const std::string names[] = {"libnvrtc.so",    "libnvrtc.so.13", "libnvrtc.so.12",
                                      "libnvrtc.so.11", "libnvrtc.so.10", "libnvrtc.so.9"};
  return names;
}

std::vector<std::string> library_candidates(std::string_view base_name) {
  std::vector<std::string> names;
  for (std::string_view pattern : {"lib{}.so", "lib{}.so.13", "lib{}.so.12", "lib{}.so.11"}) {
    names.push_back(format(pattern, base_name));
  }
  return names;
}

std::span<const std::string> nccl_candidates() {
  static const std::string names[] = {"libnccl.so.2", "libnccl.so"};
  return names;
}

}  // namespace morvex::cuda::driver
