#include "host_compiler.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "support/format.hpp"

namespace morvex::cuda::emulation {

namespace {

// The flags of the compatibility header and of every program; programs are linked into
// shared objects besides.
constexpr const char* kHeaderFlags = "-std=c++20 -O1 -ffp-contract=off -fno-fast-math -fPIC -fno-gnu-unique -w";

// Process-wide figures, printed once at exit when anything was compiled or loaded.
struct Counters {
  std::mutex mutex;
  HostCompileStats stats;
  ~Counters() {
    if (stats.compiles + stats.cache_hits == 0) return;
    std::fprintf(stderr, "cuda emulation: %zu host compiles in %.2f s, %zu cache hits\n", stats.compiles,
                 stats.seconds, stats.cache_hits);
  }
};

Counters& counters() {
  static Counters instance;
  return instance;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// FNV-1a, 64 bits: stable across builds and runs, which a cache shared by processes needs.
std::uint64_t fnv1a(std::string_view text, std::uint64_t hash = 0xcbf29ce484222325ULL) {
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// The text with comments and the contents of string and character literals blanked out,
// so a scan for names sees only code.
std::string code_only(std::string_view source) {
  std::string out(source);
  std::size_t i = 0;
  while (i < out.size()) {
    if (out.compare(i, 2, "//") == 0) {
      while (i < out.size() && out[i] != '\n') out[i++] = ' ';
    } else if (out.compare(i, 2, "/*") == 0) {
      const std::size_t end = out.find("*/", i + 2);
      const std::size_t stop = end == std::string::npos ? out.size() : end + 2;
      for (; i < stop; ++i)
        if (out[i] != '\n') out[i] = ' ';
    } else if (out[i] == '"' || out[i] == '\'') {
      const char quote = out[i++];
      while (i < out.size() && out[i] != quote) {
        if (out[i] == '\\' && i + 1 < out.size()) out[i++] = ' ';
        out[i++] = ' ';
      }
      ++i;
    } else {
      ++i;
    }
  }
  return out;
}

bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

std::string program_with_entries(const std::string& source) {
  std::string out = source;
  out += "\n";
  for (const std::string& name : kernel_entry_names(source)) out += "MORVEX_EMULATION_ENTRY(" + name + ")\n";
  return out;
}

// The header every program is compiled with: a stand-in under `directory` that includes
// device_compat.hpp, next to its precompiled form (`.gch`, made once with the programs'
// own flags and shared by every later compile, which then skips parsing the standard
// headers: about half of a small program's compile time). Where it cannot be made, the
// compiler reads the stand-in's text, so a program compiles the same either way. `key`
// names the compiler, the flags and the compatibility headers.
std::filesystem::path compatibility_header(const std::filesystem::path& directory, std::uint64_t key) {
  const std::filesystem::path header = directory / format("compat_{}.hpp", key);
  const std::filesystem::path precompiled = header.string() + ".gch";
  std::error_code error;
  if (std::filesystem::exists(precompiled, error)) return header;
  // Written under a name of this process and renamed, as the programs are, since several
  // processes may share the folder.
  const std::string unique = format("compat_{}.{}", key, static_cast<long>(::getpid()));
  const std::filesystem::path stand_in = directory / (unique + ".hpp");
  {
    std::ofstream out(stand_in, std::ios::binary);
    out << format("#include \"{}/device_compat.hpp\"\n", MORVEX_EMULATION_INCLUDE_DIR);
  }
  std::filesystem::rename(stand_in, header, error);
  const std::filesystem::path temporary = directory / (unique + ".gch.tmp");
  const std::string command = format("LC_ALL=C '{}' {} -x c++-header '{}' -o '{}' > /dev/null 2>&1",
                                     MORVEX_EMULATION_CXX, kHeaderFlags, header.string(), temporary.string());
  if (std::system(command.c_str()) == 0) std::filesystem::rename(temporary, precompiled, error);
  std::filesystem::remove(temporary, error);
  return header;
}

// Runs the compiler; its combined output on failure.
Result<void> compile(const std::filesystem::path& source, const std::filesystem::path& object,
                     const std::filesystem::path& header) {
  const std::filesystem::path log = object.string() + ".log";
  const std::string command =
      format("LC_ALL=C '{}' {} -shared -I'{}' -include '{}' -x c++ '{}' -o '{}' > '{}' 2>&1", MORVEX_EMULATION_CXX,
             kHeaderFlags, MORVEX_EMULATION_INCLUDE_DIR, header.string(), source.string(), object.string(),
             log.string());
  const int status = std::system(command.c_str());
  std::string output = read_file(log);
  std::filesystem::remove(log);
  if (status != 0) {
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    return fail(format("host compilation of the device program failed: {}", output));
  }
  return {};
}

}  // namespace

std::vector<std::string> kernel_entry_names(std::string_view source) {
  const std::string code = code_only(source);
  std::vector<std::string> names;
  constexpr std::string_view kGlobal = "__global__";
  std::size_t at = 0;
  while ((at = code.find(kGlobal, at)) != std::string::npos) {
    const bool whole = (at == 0 || !identifier_char(code[at - 1])) &&
                       (at + kGlobal.size() >= code.size() || !identifier_char(code[at + kGlobal.size()]));
    at += kGlobal.size();
    if (!whole) continue;
    // The entry's name is the identifier right before the parameter list; a
    // `__launch_bounds__(...)` on the way is skipped with its arguments.
    std::string last;
    std::size_t i = at;
    while (i < code.size()) {
      if (identifier_char(code[i])) {
        const std::size_t start = i;
        while (i < code.size() && identifier_char(code[i])) ++i;
        last = code.substr(start, i - start);
      } else if (code[i] == '(') {
        if (last != "__launch_bounds__") break;
        int depth = 0;
        do {
          if (code[i] == '(') ++depth;
          if (code[i] == ')') --depth;
          ++i;
        } while (i < code.size() && depth > 0);
      } else {
        ++i;
      }
    }
    if (!last.empty()) names.push_back(last);
    at = i;
  }
  return names;
}

Result<std::string> host_shared_object(const std::string& source) {
  static const std::string headers =
      read_file(std::filesystem::path(MORVEX_EMULATION_INCLUDE_DIR) / "device_compat.hpp") +
      read_file(std::filesystem::path(MORVEX_EMULATION_INCLUDE_DIR) / "emulation_abi.hpp");
  const std::string program = program_with_entries(source);
  std::uint64_t hash = fnv1a(MORVEX_EMULATION_CXX);
  hash = fnv1a(kHeaderFlags, hash);
  hash = fnv1a(headers, hash);
  const std::uint64_t header_key = hash;
  hash = fnv1a(program, hash);
  const std::filesystem::path directory(MORVEX_EMULATION_CACHE_DIR);
  const std::filesystem::path object = directory / format("{}.so", hash);

  Counters& c = counters();
  std::lock_guard lock(c.mutex);
  if (std::filesystem::exists(object)) {
    ++c.stats.cache_hits;
    return object.string();
  }
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  const std::string unique = format("{}.{}", hash, static_cast<long>(::getpid()));
  const std::filesystem::path text = directory / (unique + ".cpp");
  const std::filesystem::path temporary = directory / (unique + ".so.tmp");
  {
    std::ofstream out(text, std::ios::binary);
    out << program;
  }
  const auto start = std::chrono::steady_clock::now();
  Result<void> compiled = compile(text, temporary, compatibility_header(directory, header_key));
  c.stats.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ++c.stats.compiles;
  std::filesystem::remove(text, error);
  if (!compiled) {
    std::filesystem::remove(temporary, error);
    return fail(compiled.error());
  }
  std::filesystem::rename(temporary, object, error);
  if (error) return fail(format("cannot store the host program {}: {}", object.string(), error.message()));
  return object.string();
}

HostCompileStats host_compile_stats() {
  Counters& c = counters();
  std::lock_guard lock(c.mutex);
  return c.stats;
}

}  // namespace morvex::cuda::emulation
