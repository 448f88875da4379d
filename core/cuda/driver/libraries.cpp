/*
 * Tries the candidate files in order and returns the first whose table reads with no symbol
 * missing; each rejected file adds one entry to the failure text. The five explicit instantiations
 * below are the definitions that the header's extern declarations point to.
 */
#include "libraries.hpp"

#include <vector>

#include "cuda/driver/probes.hpp"
#include "support/format.hpp"

namespace morvex::cuda::driver::detail {

template <class Symbols>
Result<LoadedLibrary<Symbols>> load_library(DynamicLoader& loader, std::span<const std::string> candidates) {
  std::vector<std::string> attempts;
  for (const std::string& name : candidates) {
    Result<std::unique_ptr<SharedLibrary>, LoadError> opened = loader.open(name);
    if (!opened) {
      attempts.push_back(load_failure_entry(name, opened.error()));
      continue;
    }
    LoadedLibrary<Symbols> loaded{name, std::shared_ptr<SharedLibrary>(std::move(*opened)), {}};
    SymbolReader reader(*loaded.library);
    loaded.symbols.read(reader);
    // Leaving the iteration here drops loaded, and with it the only owner of this library.
    if (!reader.missing().empty()) {
      attempts.push_back(format("{}: missing symbol {}", name, reader.missing()));
      continue;
    }
    return loaded;
  }
  // Two rejected files give "a: ...; b: missing symbol X"; an empty candidate list gives an empty
  // failure text.
  std::string joined;
  for (const std::string& attempt : attempts) {
    if (!joined.empty()) joined += "; ";
    joined += attempt;
  }
  return fail(std::move(joined));
}

template Result<LoadedLibrary<DriverSymbols>> load_library(DynamicLoader&, std::span<const std::string>);
template Result<LoadedLibrary<NvrtcSymbols>> load_library(DynamicLoader&, std::span<const std::string>);
template Result<LoadedLibrary<BlasSymbols>> load_library(DynamicLoader&, std::span<const std::string>);
template Result<LoadedLibrary<SolverSymbols>> load_library(DynamicLoader&, std::span<const std::string>);
template Result<LoadedLibrary<NcclSymbols>> load_library(DynamicLoader&, std::span<const std::string>);

}  // namespace morvex::cuda::driver::detail
