/*
 * Answers, before a CUDA plan is compiled, whether each library it needs can be opened through a
 * given `DynamicLoader`. The driver probe runs the layer's own `detail::load_library` with
 * `DriverSymbols`, so it also checks the exported entry points. The NVRTC probe walks its
 * candidates in order and builds a failure entry for each one that does not open. The
 * optional-library and NCCL probes stop at the first candidate that opens. Every opened library is
 * held only by a temporary `Result` and closes as soon as the probe has its answer.
 */
#include "cuda/driver/probes.hpp"

#include "libraries.hpp"
#include "support/format.hpp"

namespace morvex::cuda::driver {

namespace {

// Opens the first candidate that opens and closes it again at once.
bool any_opens(DynamicLoader& loader, std::span<const std::string> candidates) {
  for (const std::string& name : candidates) {
    // The `Result` owning the opened library is a temporary, so the library is closed again before
    // `true` is returned.
    if (loader.open(name)) return true;
  }
  return false;
}

}  // namespace

std::string load_failure_entry(std::string_view name, const LoadError& error) {
  // For example, name "libnvrtc.so", text "dlopen failed" and cause "not found" give "libnvrtc.so:
  // dlopen failed: not found".
  if (error.cause) return format("{}: {}: {}", name, error.text, *error.cause);
  return format("{}: {}", name, error.text);
}

Result<void> ensure_driver_available(DynamicLoader& loader, std::span<const std::string> candidates) {
  // The same loading the layer does, so the answer is exactly whether the layer could.
  if (!detail::load_library<detail::DriverSymbols>(loader, candidates)) {
    // The message is the fixed text only: which candidates failed, and why, is not reported.
    return fail(std::string(kDriverUnavailable));
  }
  return {};
}

Result<void> ensure_driver_available() { return ensure_driver_available(*system_loader()); }

Result<void> ensure_nvrtc_runtime_available(DynamicLoader& loader) {
  std::string attempted;
  for (const std::string& name : nvrtc_candidates()) {
    Result<std::unique_ptr<SharedLibrary>, LoadError> opened = loader.open(name);
    // `opened` is destroyed on return, closing the library that was found.
    if (opened) return {};
    // The separator goes only between entries, so two failures read "a: dlopen failed; b: dlopen
    // failed", with no leading "; ".
    if (!attempted.empty()) attempted += "; ";
    attempted += load_failure_entry(name, opened.error());
  }
  return fail(format(
      "CUDA NVRTC runtime is unavailable. Install the Linux CUDA toolkit that provides libnvrtc.so and add "
      "its library directory to LD_LIBRARY_PATH. Attempted: {}",
      attempted));
}

Result<void> ensure_nvrtc_runtime_available() { return ensure_nvrtc_runtime_available(*system_loader()); }

bool library_available(DynamicLoader& loader, std::string_view base_name) {
  // `library_candidates` builds a fresh list of four names on each call, such as "libcublas.so"
  // through "libcublas.so.11".
  return any_opens(loader, library_candidates(base_name));
}

bool library_available(std::string_view base_name) { return library_available(*system_loader(), base_name); }

bool nccl_library_available(DynamicLoader& loader) { return any_opens(loader, nccl_candidates()); }

}  // namespace morvex::cuda::driver
