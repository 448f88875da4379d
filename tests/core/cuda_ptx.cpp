/*
 * Reads PTX text into a summary of its module and entry declarations, finds the functions that
 * compute in single precision, and drives the external ptxas assembler. Both PTX readers first
 * strip comments with without_comments, then trim each line and split it into words on spaces,
 * tabs, commas and semicolons. parse_ptx tracks brace depth and the entry whose parameters or body
 * it is reading. compile_with_nvrtc compiles through the driver binding and then calls
 * assemble_for_devices, which hashes the ptxas path, the architectures and the text into a marker
 * file so that a text that assembled once is skipped. run_ptxas writes the text to a temporary
 * file, pipes `ptxas -v` over it and hands the output to parse_ptxas_report.
 */
#include "cuda_ptx.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cuda/driver/dlopen_binding.hpp"

namespace morvex::cuda::testing {

namespace {

// Separators are dropped and runs of them give no empty words: "ld.param.u64 %rd1, [p];" gives
// "ld.param.u64", "%rd1", "[p]". Braces are not separators, so "{%r1," becomes "{%r1".
std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == ',' || c == ';') {
      // A moved-from string's contents are unspecified, so it is cleared before the next word is
      // collected.
      if (!word.empty()) words.push_back(std::move(word)), word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// A '\r' is stripped only at the end, so lines ending in CRLF compare like plain ones.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Bytes of one element of a PTX fundamental type: ".f32" 4, ".b8" 1, ".u64" 8, ...
std::size_t type_bytes(std::string_view type) {
  // ".pred" has no digits and would give 0 below, so it is given one byte here.
  if (type == ".pred") return 1;
  std::size_t bits = 0;
  for (char c : type) {
    // Every digit is collected: ".f32" gives 32 bits and so 4 bytes, ".b8" gives 1 byte. A type
    // without digits gives 0.
    if (c >= '0' && c <= '9') bits = bits * 10 + static_cast<std::size_t>(c - '0');
  }
  return bits / 8;
}

bool is_type(std::string_view word) {
  // Matches ".f32", ".u64", ".s8" or ".b16", but not ".pred", ".global" or ".align", whose second
  // character is not one of the four kinds.
  if (word.size() < 3 || word[0] != '.') return false;
  const char kind = word[1];
  return (kind == 'b' || kind == 'u' || kind == 's' || kind == 'f') && word[2] >= '0' && word[2] <= '9';
}

// "name[4][8]" -> name and the product of the extents (1 without any).
void read_declarator(std::string_view word, std::string& name, std::size_t& count) {
  // For "buf[4][8]" the name is "buf" and the count is 4 * 8 = 32. An empty extent, as in "buf[]",
  // makes the count 0.
  std::size_t open = word.find('[');
  name = std::string(word.substr(0, open));
  count = 1;
  while (open != std::string_view::npos) {
    const std::size_t close = word.find(']', open);
    const std::string_view extent = word.substr(open + 1, close - open - 1);
    count *= extent.empty() ? 0 : std::stoull(std::string(extent));
    open = word.find('[', close);
  }
}

// "[.visible] .global|.shared [.align N] .type name[...] [= {...}];"
PtxVariable read_variable(const std::vector<std::string>& words) {
  PtxVariable variable;
  // The first non-directive word after a type is the declarator. ".align" skips its number, and
  // "=" stops the loop so initialiser values are never read. Worked example: ".visible .global
  // .align 4 .f32 table[16] = {...}" gives type ".f32", name "table", count 16 and 64 bytes.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "=") break;
    if (words[i] == ".align") {
      ++i;
    } else if (is_type(words[i])) {
      variable.type = words[i];
    } else if (words[i][0] != '.' && variable.name.empty() && !variable.type.empty()) {
      read_declarator(words[i], variable.name, variable.count);
    }
  }
  variable.bytes = variable.count * type_bytes(variable.type);
  return variable;
}

PtxParam read_param(const std::vector<std::string>& words) {
  // A parameter is read like a variable, so ".param .b8 rec[24]" has 24 bytes.
  PtxVariable variable = read_variable(words);
  return PtxParam{variable.name, variable.type, variable.bytes};
}

bool contains_word(const std::vector<std::string>& words, std::string_view word) {
  for (const std::string& w : words) {
    if (w == word) return true;
  }
  return false;
}

// The opcode's dot-separated parts name `.f32` ("cvt.rn.f32.s32", "add.f32").
bool is_f32_opcode(std::string_view opcode) {
  // The opcode is split at each dot and each part is compared whole. "cvt.rn.f32.s32" yields
  // "cvt", "rn", "f32", "s32" and matches on the third part.
  std::size_t start = 0;
  while (start <= opcode.size()) {
    const std::size_t dot = opcode.find('.', start);
    const std::string_view part =
        opcode.substr(start, dot == std::string_view::npos ? opcode.npos : dot - start);
    if (part == "f32") return true;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return false;
}

std::string without_comments(std::string_view ptx) {
  std::string out;
  out.reserve(ptx.size());
  for (std::size_t i = 0; i < ptx.size(); ++i) {
    // The loop stops on the newline and appends one in its place, so a line comment leaves its
    // line empty rather than joining it to the next.
    if (ptx.compare(i, 2, "//") == 0) {
      while (i < ptx.size() && ptx[i] != '\n') ++i;
      out += '\n';
    } else if (ptx.compare(i, 2, "/*") == 0) {
      // A block comment is dropped along with any newlines inside it, and one left unclosed runs
      // to the end of the text. Setting i to end + 1 lets the loop's ++i step past the closing
      // '/'.
      const std::size_t end = ptx.find("*/", i + 2);
      i = end == std::string_view::npos ? ptx.size() : end + 1;
    } else {
      out += ptx[i];
    }
  }
  return out;
}

}  // namespace

// A linear search returns the first match. The pointer is into `entries`, so it stays valid only
// while the summary is left unchanged.
const PtxEntry* PtxSummary::entry(std::string_view name) const {
  for (const PtxEntry& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

const PtxVariable* PtxSummary::global(std::string_view name) const {
  for (const PtxVariable& v : globals) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

// An unknown entry gives 0. Module-level `.shared` variables are not added.
std::size_t PtxSummary::shared_bytes(std::string_view entry_name) const {
  const PtxEntry* e = entry(entry_name);
  std::size_t bytes = 0;
  if (e != nullptr) {
    for (const PtxVariable& v : e->shared) bytes += v.bytes;
  }
  return bytes;
}

PtxSummary parse_ptx(std::string_view ptx) {
  PtxSummary summary;
  const std::string text = without_comments(ptx);
  std::istringstream lines(text);
  std::string raw;
  // depth counts braces standing alone on a line. in_params stays true while an entry's parameter
  // list spans several lines.
  int depth = 0;
  bool in_params = false;
  PtxEntry* current = nullptr;  // the entry whose parameters or body are being read
  while (std::getline(lines, raw)) {
    std::string_view line = trim(raw);
    if (line.empty()) continue;
    const std::vector<std::string> words = split_words(line);
    // A line of separators only (the ";" closing a long table initialiser) says nothing.
    if (words.empty()) continue;
    // While a parameter list is open, each line naming ".param" adds one parameter, and a ')'
    // closes the list.
    if (in_params) {
      if (line.find(".param") != std::string_view::npos) current->params.push_back(read_param(words));
      if (line.find(')') != std::string_view::npos) in_params = false;
      continue;
    }
    // Only a top-level ".entry" starts an entry. Its name lies between the keyword (6 characters)
    // and '(': ".visible .entry k(" gives "k". A parameter on the same line is read at once.
    if (depth == 0 && contains_word(words, ".entry")) {
      const std::size_t at = line.find(".entry") + 6;
      const std::string_view rest = trim(line.substr(at));
      const std::size_t paren = rest.find('(');
      summary.entries.push_back(PtxEntry{std::string(trim(rest.substr(0, paren))), {}, {}});
      current = &summary.entries.back();
      if (paren != std::string_view::npos) {
        const std::string_view inside = rest.substr(paren + 1);
        if (inside.find(".param") != std::string_view::npos)
          current->params.push_back(read_param(split_words(inside)));
        in_params = inside.find(')') == std::string_view::npos;
      }
      continue;
    }
    // A top-level `.func` clears the current entry, so `.shared` variables in the function's body
    // are not credited to the entry before it.
    if (depth == 0 && contains_word(words, ".func")) current = nullptr;
    if (line == "{") {
      ++depth;
      continue;
    }
    if (line == "}") {
      // Closing the outermost brace ends the entry's body.
      if (--depth == 0) current = nullptr;
      continue;
    }
    // Outside every body, only the version, target and module-level state-space variables are
    // recorded.
    if (depth == 0) {
      if (words[0] == ".version" && words.size() > 1) summary.version = words[1];
      if (words[0] == ".target" && words.size() > 1) summary.target = words[1];
      if (contains_word(words, ".global")) summary.globals.push_back(read_variable(words));
      if (contains_word(words, ".shared")) summary.module_shared.push_back(read_variable(words));
      continue;
    }
    // Inside a body, directives are never instructions. Only `.shared` declarations are kept, and
    // `.reg` and other directives are skipped.
    if (words[0][0] == '.') {
      if (words[0] == ".shared" && current != nullptr) current->shared.push_back(read_variable(words));
      continue;
    }
    if (line.back() == ':') continue;  // a label
    std::size_t opcode = 0;
    // With a guard such as "@%p1 bra L;", the opcode is the second word.
    if (words[0][0] == '@') opcode = 1;  // a guard predicate
    if (opcode < words.size() && is_f32_opcode(words[opcode])) summary.has_f32_instruction = true;
  }
  return summary;
}

std::set<std::string> functions_computing_in_f32(std::string_view ptx) {
  std::set<std::string> functions;
  const std::string text = without_comments(ptx);
  std::istringstream lines(text);
  std::string raw;
  // Holds the name of the function being read; the high-word sets below are reset whenever a new
  // header is read.
  std::string current;
  // Integer registers holding a double's high word, and float registers holding one (or
  // its magnitude), in the function being read.
  std::set<std::string> high_words;
  std::set<std::string> high_floats;
  // Immediates of the form "0f" followed by hex digits are PTX's single-precision constants.
  const auto is_immediate = [](const std::string& word) { return word.starts_with("0f") || word.starts_with("0F"); };
  while (std::getline(lines, raw)) {
    const std::string_view line = trim(raw);
    if (line.empty() || line.back() == ':') continue;
    std::vector<std::string> words = split_words(line);
    if (words.empty()) continue;
    // A header line names its function after the keyword. For ".func (.param .b64 r) name(" the
    // parenthesised return is skipped, and the name ends at '(' or whitespace.
    for (const std::string_view keyword : {".entry", ".func"}) {
      const auto at = std::find(words.begin(), words.end(), keyword);
      if (at == words.end()) continue;
      // The name follows the keyword, after a `.func`'s return parameter in parentheses.
      std::string_view rest = line.substr(line.find(keyword) + keyword.size());
      rest = trim(rest);
      if (rest.starts_with("(")) rest = trim(rest.substr(rest.find(')') + 1));
      current = std::string(rest.substr(0, rest.find_first_of("( \t")));
      high_words.clear();
      high_floats.clear();
    }
    // Directives and brace lines are skipped. The exception is "{" followed by an instruction on
    // the same line, whose brace word is dropped so that the instruction is read.
    if (words[0][0] == '.' || words[0][0] == '{' || words[0][0] == '}') {
      if (words[0] != "{" || words.size() < 2) continue;
      words.erase(words.begin());
    }
    std::size_t op = words[0][0] == '@' ? 1 : 0;  // a guard predicate
    if (op >= words.size()) continue;
    const std::string& opcode = words[op];
    const std::vector<std::string> operands(words.begin() + static_cast<std::ptrdiff_t>(op) + 1, words.end());
    // Words such as "{%r1", "%r2}", "%fd1" come from "mov.b64 {%r1, %r2}, %fd1". The second
    // operand loses its '}' and is recorded as a high word.
    if (opcode == "mov.b64" && operands.size() == 3 && operands[0].starts_with("{")) {
      // "{lo," "hi}," "%fd": the second register takes the high word.
      std::string high = operands[1];
      if (high.ends_with("}")) high.pop_back();
      high_words.insert(high);
      continue;
    }
    if (opcode == "mov.b32" && operands.size() == 2 && high_words.contains(operands[1])) {
      high_floats.insert(operands[0]);
      continue;
    }
    // Lines that never name ".f32" cannot count, so the high-word moves above are all that is
    // tracked without it.
    if (line.find(".f32") == std::string_view::npos) continue;
    // Taking abs of a high float gives another high float.
    if (opcode == "abs.f32" && operands.size() == 2 && high_floats.contains(operands[1])) {
      high_floats.insert(operands[0]);
      continue;
    }
    // A comparison of high floats with each other or with an immediate is the range test and is
    // skipped. A comparison of two immediates is not, and it counts.
    if (opcode.starts_with("setp.") && opcode.ends_with(".f32") && operands.size() == 3 &&
        (high_floats.contains(operands[1]) || is_immediate(operands[1])) &&
        (high_floats.contains(operands[2]) || is_immediate(operands[2])) &&
        !(is_immediate(operands[1]) && is_immediate(operands[2]))) {
      continue;
    }
    functions.insert(current);
  }
  return functions;
}

std::optional<Result<driver::CompiledProgram>> compile_with_nvrtc(const std::string& source,
                                                                  std::string* why_unavailable) {
  // Returns nullopt only when NVRTC cannot be loaded. A compile error is returned as it is, and
  // assembly is checked only where ptxas exists, since a nullopt from assemble_for_devices passes.
  const std::shared_ptr<driver::Binding> binding = driver::system_binding();
  if (Result<void> available = binding->ensure_nvrtc_available(); !available) {
    if (why_unavailable != nullptr) *why_unavailable = available.error();
    return std::nullopt;
  }
  Result<driver::CompiledProgram> program = binding->compile_program(source);
  if (!program) return program;
  if (std::optional<Result<void>> assembled = assemble_for_devices(program->ptx); assembled && !*assembled) {
    return Result<driver::CompiledProgram>(fail(assembled->error()));
  }
  return program;
}

std::vector<PtxasFunction> parse_ptxas_report(std::string_view report) {
  std::vector<PtxasFunction> functions;
  std::istringstream lines{std::string(report)};
  std::string line;
  while (std::getline(lines, line)) {
    // 26 is the length of "Compiling entry function '"; the name runs to the next quote.
    if (const std::size_t at = line.find("Compiling entry function '"); at != std::string::npos) {
      const std::size_t start = at + 26;
      functions.push_back(PtxasFunction{line.substr(start, line.find('\'', start) - start)});
      continue;
    }
    // Figure lines before the first entry header are ignored. Later ones fill the most recent
    // entry.
    if (functions.empty()) continue;
    PtxasFunction& f = functions.back();
    if (line.find("bytes stack frame") != std::string::npos) {
      // The leading space in the format skips indentation. Fields that sscanf cannot match keep
      // their default 0.
      std::sscanf(line.c_str(), " %zu bytes stack frame, %zu bytes spill stores, %zu bytes spill loads",
                  &f.stack_bytes, &f.spill_store_bytes, &f.spill_load_bytes);
    } else if (const std::size_t used = line.find("Used "); used != std::string::npos) {
      std::sscanf(line.c_str() + used, "Used %d registers", &f.registers);
    }
  }
  return functions;
}

namespace {

namespace fs = std::filesystem;

// The toolkit's ptxas: on PATH, else in its default folder; empty where there is none.
const std::string& ptxas_path() {
  // The lookup runs once per process, through the shell's `command -v`.
  static const std::string path = [] {
    if (std::system("command -v ptxas >/dev/null 2>&1") == 0) return std::string("ptxas");
    if (fs::exists("/usr/local/cuda/bin/ptxas")) return std::string("/usr/local/cuda/bin/ptxas");
    return std::string();
  }();
  return path;
}

// A file of the PTX text, removed when it goes; its name is new in the process.
class PtxFile {
 public:
  explicit PtxFile(const std::string& ptx) {
    // The process id and a shared atomic counter keep names distinct across threads and concurrent
    // processes.
    static std::atomic<unsigned long> next{0};
    path_ = fs::temp_directory_path() /
            ("morvex_ptxas_" + std::to_string(getpid()) + "_" + std::to_string(next++) + ".ptx");
    // The stream closes when the constructor ends, so the text is on disk before ptxas opens it.
    std::ofstream out(path_);
    out << ptx;
  }
  PtxFile(const PtxFile&) = delete;
  PtxFile& operator=(const PtxFile&) = delete;
  ~PtxFile() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// `ptxas -v` for `gpu` started on `file`; `finish` waits for it and gives its report, or
// the refusal.
struct PtxasRun {
  // Stays null if popen fails, in which case finish reports a refusal with status -1.
  FILE* pipe = nullptr;
  std::string gpu;

  PtxasRun(const fs::path& file, std::string target) : gpu(std::move(target)) {
    // 2>&1 sends ptxas's standard error into the pipe with its output, and the assembled object
    // goes to /dev/null.
    const std::string command = ptxas_path() + " -v --gpu-name " + gpu + " " + file.string() + " -o /dev/null 2>&1";
    pipe = popen(command.c_str(), "r");
  }
  Result<std::string> finish() {
    std::string report;
    if (pipe != nullptr) {
      char buffer[4096];
      std::size_t got = 0;
      while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) report.append(buffer, got);
    }
    const int status = pipe != nullptr ? pclose(pipe) : -1;
    pipe = nullptr;
    // Any nonzero exit status becomes the refusal, carrying whatever ptxas printed.
    if (status != 0) return fail("ptxas refused the program for " + gpu + ": " + report);
    return report;
  }
};

// FNV-1a, 64 bits: the same key in every process that shares the cache.
std::uint64_t fnv1a(std::string_view text, std::uint64_t hash = 0xcbf29ce484222325ULL) {
  // The hash parameter is a seed, so chained calls fold several texts into one key.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

std::optional<Result<std::vector<PtxasFunction>>> run_ptxas(const std::string& ptx, const std::string& gpu) {
  if (ptxas_path().empty()) return std::nullopt;
  const PtxFile file(ptx);
  PtxasRun run(file.path(), gpu);
  Result<std::string> report = run.finish();
  if (!report) return Result<std::vector<PtxasFunction>>(fail(report.error()));
  return Result<std::vector<PtxasFunction>>(parse_ptxas_report(*report));
}

std::optional<Result<void>> assemble_for_devices(const std::string& ptx) {
  if (ptxas_path().empty()) return std::nullopt;
  // The key chains the ptxas path, each architecture and the text, so a different ptxas or
  // architecture list gives a new marker.
  std::uint64_t key = fnv1a(ptxas_path());
  for (const std::string_view gpu : kAssembledArchitectures) key = fnv1a(gpu, key);
  key = fnv1a(ptx, key);
  const fs::path marker = fs::path(MORVEX_PTXAS_CACHE_DIR) / (std::to_string(key) + ".ok");
  if (fs::exists(marker)) return Result<void>();
  const PtxFile file(ptx);
  // Both architectures at once: the second ptxas works while the first one's report is read.
  std::vector<PtxasRun> runs;
  runs.reserve(kAssembledArchitectures.size());
  for (const std::string_view gpu : kAssembledArchitectures) runs.emplace_back(file.path(), std::string(gpu));
  std::optional<std::string> refusal;
  // Every run is finished, and so closed, even after a refusal. Only the first refusal is kept.
  for (PtxasRun& run : runs) {
    Result<std::string> report = run.finish();
    if (!report && !refusal) refusal = report.error();
  }
  if (refusal) return Result<void>(fail(*refusal));
  std::error_code ignored;
  // The marker is written only after every architecture accepted the text. If creating the folder
  // or the file fails, the next call simply assembles again.
  fs::create_directories(marker.parent_path(), ignored);
  std::ofstream(marker).put('\n');
  return Result<void>();
}

}  // namespace morvex::cuda::testing
