// NVRTC compilation of one program text.
#include <string_view>

#include "dlopen_binding_impl.hpp"
#include "status_text.hpp"
#include "support/format.hpp"

namespace morvex::cuda::driver::detail {

namespace {

std::unexpected<std::string> compile_failure(std::string_view detail) {
  return fail(format("failed to compile CUDA device program with NVRTC: {}", detail));
}

// NVRTC's texts end in a NUL and the log usually in line breaks; neither belongs in a
// message or in the PTX handed on.
void trim_end(std::string& text) {
  while (!text.empty() &&
         (text.back() == '\0' || text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
}

// Destroys the program however the compilation ends.
class ProgramGuard {
 public:
  ProgramGuard(const NvrtcSymbols& nvrtc, abi::nvrtcProgram program) : nvrtc_(nvrtc), program_(program) {}
  ProgramGuard(const ProgramGuard&) = delete;
  ProgramGuard& operator=(const ProgramGuard&) = delete;
  ~ProgramGuard() { nvrtc_.destroy_program(&program_); }

 private:
  const NvrtcSymbols& nvrtc_;
  abi::nvrtcProgram program_;
};

std::string program_log(const NvrtcSymbols& nvrtc, abi::nvrtcProgram program) {
  std::size_t size = 0;
  if (nvrtc.get_program_log_size(program, &size) != abi::NVRTC_SUCCESS || size == 0) return {};
  std::string log(size, '\0');
  if (nvrtc.get_program_log(program, log.data()) != abi::NVRTC_SUCCESS) return {};
  trim_end(log);
  return log;
}

}  // namespace

Result<CompiledProgram> nvrtc_compile(const NvrtcSymbols& nvrtc, std::string source) {
  // NVRTC reads the text up to its first NUL: a text holding one would compile cut short.
  if (source.find('\0') != std::string::npos)
    return compile_failure("the program text contains a NUL character");
  abi::nvrtcProgram program = nullptr;
  if (const abi::nvrtcResult created =
          nvrtc.create_program(&program, source.c_str(), nullptr, 0, nullptr, nullptr);
      created != abi::NVRTC_SUCCESS) {
    return compile_failure(nvrtc_result_text(nvrtc, created));
  }
  ProgramGuard guard(nvrtc, program);
  const abi::nvrtcResult compiled = nvrtc.compile_program(program, 0, nullptr);
  std::string log = program_log(nvrtc, program);
  if (compiled != abi::NVRTC_SUCCESS) {
    std::string detail = nvrtc_result_text(nvrtc, compiled);
    if (!log.empty()) detail += ": " + log;
    return compile_failure(detail);
  }
  std::size_t size = 0;
  if (const abi::nvrtcResult sized = nvrtc.get_ptx_size(program, &size); sized != abi::NVRTC_SUCCESS) {
    return compile_failure(nvrtc_result_text(nvrtc, sized));
  }
  std::string ptx(size, '\0');
  if (const abi::nvrtcResult read = nvrtc.get_ptx(program, ptx.data()); read != abi::NVRTC_SUCCESS) {
    return compile_failure(nvrtc_result_text(nvrtc, read));
  }
  while (!ptx.empty() && ptx.back() == '\0') ptx.pop_back();
  return CompiledProgram{std::move(source), std::move(ptx), std::move(log)};
}

}  // namespace morvex::cuda::driver::detail
