// The binding over the real NVIDIA libraries, each opened by file name when first needed.
//
// Nothing is linked: the driver, NVRTC, cuBLAS, cuSOLVER and NCCL are opened through a
// `DynamicLoader` on the first call that needs them and kept open for the binding's life;
// a library that cannot be opened (or lacks an entry point) is a returned message, and
// the next call tries again. The probes of this binding use the same loader and the same
// candidate lists as its loading, so a passing probe means the load will succeed.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "cuda/driver/binding.hpp"
#include "cuda/driver/loader.hpp"

namespace morvex::cuda::driver {

// A binding over `loader`, finding the driver among `driver_names` (tests add a name to
// reach a stub driver; the product uses `driver_candidates()`).
std::shared_ptr<Binding> make_dlopen_binding(std::shared_ptr<DynamicLoader> loader,
                                             std::span<const std::string> driver_names = driver_candidates());

// The process's binding over the system loader, made on first use and never destroyed
// (closing driver libraries while the process exits is not worth the risk).
std::shared_ptr<Binding> system_binding();

}  // namespace morvex::cuda::driver
