/*
 * Turns the libraries' result codes into message text. Driver errors ask the driver for a name and
 * a description through `DriverSymbols`, and each part falls back on its own to the X-list tables
 * declared in the header. cuBLAS and cuSOLVER statuses come only from the tables. NCCL results
 * combine a table name with the library's description. NVRTC results come from the library alone.
 * Where nothing knows a code, its number is printed instead.
 */
#include "status_text.hpp"

#include "libraries.hpp"
#include "support/format.hpp"

namespace morvex::cuda::driver::detail {

namespace {

// A pointer the library handed out as text, or null when it answered with an error.
template <class Fn>
const char* library_text(Fn fn, abi::CUresult code) {
  // A symbol the library did not export stays null, so it is checked before it is called.
  if (fn == nullptr) return nullptr;
  const char* text = nullptr;
  // On a failed call the out-pointer may not have been set, so it is discarded rather than
  // returned.
  if (fn(code, &text) != abi::CUDA_SUCCESS) return nullptr;
  return text;
}

}  // namespace

const char* result_name(abi::CUresult code) {
  // Each X-list entry expands to one `case`, so a value listed twice would make a duplicate case
  // and the build would fail.
  switch (code) {
#define MORVEX_CASE(name, value, description) \
  case value: return #name;
    MORVEX_CUDA_RESULTS(MORVEX_CASE)
#undef MORVEX_CASE
  }
  // This is reached for any code outside `MORVEX_CUDA_RESULTS`.
  return nullptr;
}

const char* result_description(abi::CUresult code) {
  switch (code) {
#define MORVEX_CASE(name, value, description) \
  case value: return description;
    MORVEX_CUDA_RESULTS(MORVEX_CASE)
#undef MORVEX_CASE
  }
  return nullptr;
}

std::string driver_error_text(const DriverSymbols* symbols, abi::CUresult code) {
  const char* name = symbols != nullptr ? library_text(symbols->get_error_name, code) : nullptr;
  const char* description = symbols != nullptr ? library_text(symbols->get_error_string, code) : nullptr;
  // The two parts fall back separately, so a driver that names a code but cannot describe it
  // yields the driver's name with the table's description.
  if (name == nullptr) name = result_name(code);
  if (description == nullptr) description = result_description(code);
  // For example, code 12345 with null `symbols` gives "CUresult 12345: unrecognised driver error".
  std::string out = name != nullptr ? std::string(name) : format("CUresult {}", code);
  out += ": ";
  out += description != nullptr ? description : "unrecognised driver error";
  return out;
}

std::string blas_status_text(abi::cublasStatus_t status) {
  switch (status) {
#define MORVEX_CASE(name, value) \
  case value: return #name;
    MORVEX_CUBLAS_STATUSES(MORVEX_CASE)
#undef MORVEX_CASE
  }
  // For example, status 42 is not in the list and reads "CUBLAS_STATUS 42".
  return format("CUBLAS_STATUS {}", status);
}

std::string solver_status_text(abi::cusolverStatus_t status) {
  switch (status) {
#define MORVEX_CASE(name, value) \
  case value: return #name;
    MORVEX_CUSOLVER_STATUSES(MORVEX_CASE)
#undef MORVEX_CASE
  }
  return format("CUSOLVER_STATUS {}", status);
}

std::string nccl_result_text(const NcclSymbols* symbols, abi::ncclResult_t result) {
  // The numeric text stays in place when the switch matches no case.
  std::string out = format("ncclResult {}", result);
  switch (result) {
#define MORVEX_CASE(name, value) \
  case value: out = #name; break;
    MORVEX_NCCL_RESULTS(MORVEX_CASE)
#undef MORVEX_CASE
  }
  const char* description = symbols != nullptr && symbols->get_error_string != nullptr
                                ? symbols->get_error_string(result)
                                : nullptr;
  // An empty description is skipped so that the message never ends in a bare ": ".
  if (description != nullptr && *description != '\0') {
    out += ": ";
    out += description;
  }
  return out;
}

std::string nvrtc_result_text(const NvrtcSymbols& symbols, abi::nvrtcResult result) {
  // NVRTC's answer is the only source here, with no table fallback; a null answer reads
  // "nvrtcResult {n}".
  const char* name = symbols.get_error_string(result);
  return name != nullptr ? std::string(name) : format("nvrtcResult {}", result);
}

}  // namespace morvex::cuda::driver::detail
