// Device programs compiled as host shared objects, and the names of their kernel entries.
//
// A program text, with one `MORVEX_EMULATION_ENTRY` line appended per kernel entry, is
// compiled by the host C++ compiler with device_compat.hpp included first (C++20, -O1,
// -ffp-contract=off, position independent). The object is cached under the build tree by
// a hash of the compiler, the flags, the compatibility headers and the text, so a test
// run compiles each distinct program once however often it is loaded; several processes
// may share the cache (each object is written under a temporary name and renamed). The
// compatibility headers are precompiled once into the same folder, for every compile after.
// Compiles and their time are counted for the whole process and reported on stderr
// when the process exits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace morvex::cuda::emulation {

// The `__global__` functions of a program text, in text order.
std::vector<std::string> kernel_entry_names(std::string_view source);

// The path of the program's host shared object, compiled now unless cached. A failure
// is "host compilation of the device program failed: {compiler output}".
Result<std::string> host_shared_object(const std::string& source);

struct HostCompileStats {
  std::size_t compiles = 0;
  double seconds = 0;
  std::size_t cache_hits = 0;
};
HostCompileStats host_compile_stats();

}  // namespace morvex::cuda::emulation
