// The checks made before a CUDA plan is compiled: can the libraries it needs be opened?
//
// The driver and NVRTC are required and a missing one is reported with install advice;
// cuBLAS and cuSOLVER are optional and only answer yes or no. Every probe opens and
// closes on each call (nothing is cached), holds no lock and may run on any thread. The
// loader is a parameter so tests can stage any set of installed files; the overloads
// without one use the process's loader.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cuda/driver/loader.hpp"
#include "support/result.hpp"

namespace morvex::cuda::driver {

inline constexpr std::string_view kDriverUnavailable =
    "CUDA driver library is unavailable. Install an NVIDIA driver that provides libcuda.so to use "
    "device=\"cuda\"";

// Succeeds exactly when the layer can load the driver from `candidates`: one of them
// opens and exports every entry point the layer calls. Otherwise `kDriverUnavailable`.
Result<void> ensure_driver_available(DynamicLoader& loader,
                                     std::span<const std::string> candidates = driver_candidates());
Result<void> ensure_driver_available();

// Opens the NVRTC candidates in order and closes the first that opens. When none does:
// "CUDA NVRTC runtime is unavailable. Install the Linux CUDA toolkit that provides
// libnvrtc.so and add its library directory to LD_LIBRARY_PATH. Attempted: {}", one
// entry per candidate ("{name}: {text}" or "{name}: {text}: {cause}") joined with "; ".
Result<void> ensure_nvrtc_runtime_available(DynamicLoader& loader);
Result<void> ensure_nvrtc_runtime_available();

// Whether one of the candidates of `base_name` ("cublas", "cusolver") opens.
bool library_available(DynamicLoader& loader, std::string_view base_name);
bool library_available(std::string_view base_name);

// Whether one of the NCCL candidates opens.
bool nccl_library_available(DynamicLoader& loader);

// The entry of one failed open in the probes' messages: "{name}: {text}", with
// ": {cause}" appended when the loader gave a cause.
std::string load_failure_entry(std::string_view name, const LoadError& error);

}  // namespace morvex::cuda::driver
