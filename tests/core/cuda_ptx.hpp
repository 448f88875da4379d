// Test helpers for generated CUDA programs, shared by every suite that emits CUDA C:
// compile a text with the layer's NVRTC (skipping the test where NVRTC is missing), read
// what the PTX declares, and ask `ptxas -v` for register and spill figures where it exists.
//
//   MORVEX_COMPILE_CUDA_OR_SKIP(program, source);   // driver::CompiledProgram program, or skip
//   PtxSummary ptx = parse_ptx(program.ptx);
//   EXPECT_EQ(ptx.entry("morvex_node_3")->params.size(), 4u);
//   EXPECT_FALSE(ptx.has_f32_instruction);              // a float64 program
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cuda/driver/binding.hpp"
#include "support/result.hpp"

namespace morvex::cuda::testing {

// A variable of a state space: its element type (".f32", ".b8", ...), element count (the
// product of its array extents; 1 for a scalar) and size in bytes.
struct PtxVariable {
  std::string name;
  std::string type;
  std::size_t count = 1;
  std::size_t bytes = 0;
};

struct PtxParam {
  std::string name;
  std::string type;  // ".u64" for a pointer, ".u32", ".f32", ".b8" for a by-value record
  std::size_t bytes = 0;
};

struct PtxEntry {
  std::string name;
  std::vector<PtxParam> params;
  // `.shared` variables declared inside the entry's body.
  std::vector<PtxVariable> shared;
};

struct PtxSummary {
  std::string version;
  std::string target;  // "sm_75"
  std::vector<PtxEntry> entries;
  std::vector<PtxVariable> globals;        // module-level `.global` variables
  std::vector<PtxVariable> module_shared;  // module-level `.shared` variables
  // Whether any instruction (not a declaration) works on `.f32` values.
  bool has_f32_instruction = false;

  const PtxEntry* entry(std::string_view name) const;
  const PtxVariable* global(std::string_view name) const;
  // Shared bytes of an entry: its own `.shared` variables.
  std::size_t shared_bytes(std::string_view entry_name) const;
};

// Reads the declarations of a PTX text as NVRTC and nvcc write it (one statement a line).
PtxSummary parse_ptx(std::string_view ptx);

// The functions (entries, and `.func` bodies under their own name) of a PTX text that
// compute on single-precision values, for the check that a float64 program computes
// nothing in float. The device library's double routines test the range of an argument
// on its high word reinterpreted as a float: `mov.b64 {lo, hi}, %fd`, `mov.b32 %f, hi`,
// then `abs.f32` of it and `setp.*.f32` of it against immediates. Those instructions, and
// only those, are not counted; any other instruction naming `.f32` is (note that the
// double tanh, erf and cbrt of the library compute float seeds, so they count).
std::set<std::string> functions_computing_in_f32(std::string_view ptx);

// The layer's NVRTC through the process's binding: the program, or the message. Nothing
// when NVRTC cannot be opened here, with the reason in `why_unavailable`. A program NVRTC
// accepts must also assemble for the devices (`assemble_for_devices`), or its compilation
// fails with ptxas's refusal.
std::optional<Result<driver::CompiledProgram>> compile_with_nvrtc(const std::string& source,
                                                                  std::string* why_unavailable);

#define MORVEX_COMPILE_CUDA_OR_SKIP(program, source)                                           \
  ::morvex::cuda::driver::CompiledProgram program;                                             \
  do {                                                                                         \
    std::string morvex_why_;                                                                   \
    auto morvex_compiled_ = ::morvex::cuda::testing::compile_with_nvrtc(source, &morvex_why_); \
    if (!morvex_compiled_) GTEST_SKIP() << "NVRTC is not available here: " << morvex_why_;     \
    ASSERT_TRUE(morvex_compiled_->has_value()) << morvex_compiled_->error();                   \
    program = std::move(**morvex_compiled_);                                                   \
  } while (false)

// What `ptxas -v` reports of one entry.
struct PtxasFunction {
  std::string name;
  int registers = 0;
  std::size_t stack_bytes = 0;
  std::size_t spill_store_bytes = 0;
  std::size_t spill_load_bytes = 0;
};

// Runs `ptxas -v` on the text for `gpu` (found on PATH or in the toolkit's bin folder).
// Nothing when there is no ptxas; a message when it refuses the text.
std::optional<Result<std::vector<PtxasFunction>>> run_ptxas(const std::string& ptx,
                                                            const std::string& gpu = "sm_75");

// The real devices every generated program is assembled for: the oldest the toolkit
// supports and a recent one, whose register files and instruction sets differ.
inline constexpr std::array<std::string_view, 2> kAssembledArchitectures{"sm_75", "sm_90"};

// ptxas over the text for each of `kAssembledArchitectures`, in parallel: nothing where
// there is no ptxas, else success or "ptxas refused the program for {gpu}: {report}". A
// text that assembled once is not assembled again by any run of this build tree (a marker
// file under MORVEX_PTXAS_CACHE_DIR, keyed by the text).
std::optional<Result<void>> assemble_for_devices(const std::string& ptx);

// Reads the report lines of `ptxas -v`.
std::vector<PtxasFunction> parse_ptxas_report(std::string_view report);

}  // namespace morvex::cuda::testing
