// NVRTC through the layer on this machine, the PTX reader and the ptxas runner of the
// test helpers, and the real libraries' entry points as the layer looks them up.
#include <gtest/gtest.h>

#include <string>

#include "cuda/driver/dlopen_binding.hpp"
#include "cuda/driver/probes.hpp"
#include "cuda_ptx.hpp"

namespace morvex::cuda::driver {
namespace cuda_nvrtc_test_local {

using testing::parse_ptx;
using testing::PtxSummary;

// A known-good kernel with two pointers, one unsigned long long and one float multiply, so its PTX
// has one entry, three 64-bit parameters and one single-precision instruction. Tests that need a
// working NVRTC compile it first and skip when that fails.
constexpr const char* kScaleKernel =
    R"(extern "C" __global__ void morvex_node_0(const float* input, float* output,
                                                 unsigned long long count) {
  unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
  if (index < count) output[index] = input[index] * 2.0f;
}
)";

TEST(CudaNvrtc, ATrivialKernelCompilesToPtxForSm75WithItsEntryAndParameters) {
  MORVEX_COMPILE_CUDA_OR_SKIP(program, kScaleKernel);
  // The compiled program keeps the exact text it was given, so callers can report the source
  // beside the PTX.
  EXPECT_EQ(program.source, kScaleKernel);
  // A clean compile leaves an empty log; streaming the log makes any unexpected warning visible
  // when this fails.
  EXPECT_TRUE(program.log.empty()) << program.log;
  const PtxSummary ptx = parse_ptx(program.ptx);
  // The layer compiles for sm_75, and the reader takes the target from the `.target` line.
  EXPECT_EQ(ptx.target, "sm_75");
  ASSERT_EQ(ptx.entries.size(), 1u);
  const testing::PtxEntry* entry = ptx.entry("morvex_node_0");
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(entry->params.size(), 3u);
  // Both pointers and the unsigned long long count are 64-bit values in PTX, so each of the three
  // parameters reads as .u64.
  for (const testing::PtxParam& param : entry->params) EXPECT_EQ(param.type, ".u64");
  // `input[index] * 2.0f` multiplies in single precision, so the reader must see an f32
  // instruction.
  EXPECT_TRUE(ptx.has_f32_instruction);
}

TEST(CudaNvrtc, ADoubleProgramHasNoSinglePrecisionInstructionAndKeepsItsArrays) {
  // Everything here is double: a 5-entry global table (5 × 8 = 40 bytes) and a 128-entry shared
  // tile (128 × 8 = 1024 bytes). The second entry takes no parameters, to check that an empty list
  // is read as such.
  const std::string source = R"(__device__ double morvex_table[5] = {1.0, 2.0, 3.0, 4.0, 5.0};
extern "C" __global__ void morvex_node_4(const double* input, double* output, unsigned long long count) {
  __shared__ double tile[128];
  unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
  tile[threadIdx.x] = index < count ? input[index] : 0.0;
  __syncthreads();
  if (index < count) output[index] = tile[127 - threadIdx.x] * morvex_table[index % 5];
}
extern "C" __global__ void morvex_node_5() {}
)";
  MORVEX_COMPILE_CUDA_OR_SKIP(program, source);
  const PtxSummary ptx = parse_ptx(program.ptx);
  // No float appears in the source, and `index % 5` is integer work, so no f32 instruction may
  // appear in the PTX.
  EXPECT_FALSE(ptx.has_f32_instruction);
  ASSERT_NE(ptx.entry("morvex_node_4"), nullptr);
  ASSERT_NE(ptx.entry("morvex_node_5"), nullptr);
  EXPECT_TRUE(ptx.entry("morvex_node_5")->params.empty());
  // Shared bytes per entry come from the entry's own `.shared` declarations: 128 doubles of 8
  // bytes give 1024.
  EXPECT_EQ(ptx.shared_bytes("morvex_node_4"), 128u * 8u);
  const testing::PtxVariable* table = ptx.global("morvex_table");
  ASSERT_NE(table, nullptr);
  // The `__device__` table becomes a `.global` variable of five 8-byte doubles, 40 bytes.
  EXPECT_EQ(table->bytes, 40u);
}

TEST(CudaNvrtc, ASyntaxErrorReportsTheResultAndTheProgramLog) {
  MORVEX_COMPILE_CUDA_OR_SKIP(valid, kScaleKernel);  // skips where NVRTC is missing
  // The broken text goes straight to the binding so the failed Result can be inspected. The
  // statement lacks the `;` after `1.0f`.
  Result<CompiledProgram> broken = system_binding()->compile_program(
      "extern \"C\" __global__ void morvex_node_0(float* x) { x[0] = 1.0f }\n");
  ASSERT_FALSE(broken.has_value());
  // The error joins a fixed prefix, the NVRTC result name and then the program log, in that order.
  const std::string prefix = "failed to compile CUDA device program with NVRTC: NVRTC_ERROR_COMPILATION: ";
  EXPECT_TRUE(broken.error().starts_with(prefix)) << broken.error();
  EXPECT_NE(broken.error().find("default_program(1): error: expected a \";\""), std::string::npos)
      << broken.error();
  // The log's trailing newline is trimmed, so the message ends on text.
  EXPECT_NE(broken.error().back(), '\n');
}

// An unused local gives NVRTC a warning but no error. The Result still succeeds, its log holds the
// warning and its PTX still holds the entry.
TEST(CudaNvrtc, AWarningOnlyLogIsASuccess) {
  MORVEX_COMPILE_CUDA_OR_SKIP(program,
                              "extern \"C\" __global__ void morvex_node_1(float* x) { int unused = 3; "
                              "x[0] = 1.0f; }\n");
  EXPECT_NE(program.log.find("warning"), std::string::npos) << program.log;
  EXPECT_NE(program.log.find("\"unused\""), std::string::npos) << program.log;
  EXPECT_NE(parse_ptx(program.ptx).entry("morvex_node_1"), nullptr);
}

TEST(CudaNvrtc, ATextHoldingANulCharacterIsRefusedRatherThanCompiledCutShort) {
  MORVEX_COMPILE_CUDA_OR_SKIP(valid, kScaleKernel);
  std::string source = kScaleKernel;
  // The explicit length of 24 keeps the NUL plus its 23-character tail in the string. A reader
  // that stops at the NUL would compile the valid kernel and drop the tail, so the binding must
  // refuse the text instead.
  source += std::string("\0 this tail would vanish", 24);
  Result<CompiledProgram> compiled = system_binding()->compile_program(source);
  ASSERT_FALSE(compiled.has_value());
  EXPECT_EQ(compiled.error(),
            "failed to compile CUDA device program with NVRTC: the program text contains a NUL character");
}

// ---- the PTX reader on a text written by hand --------------------------------------------

TEST(CudaPtxReader, ReadsEntriesParametersStateSpacesAndSinglePrecisionInstructions) {
  // The module covers module-scope globals of a byte array, a two-dimensional array and a scalar,
  // plus a module-scope shared array. It has one entry with pointer, aligned-array and u32
  // parameters and body-level shared arrays, and one empty entry whose only f32 work is a
  // predicated conversion.
  const std::string ptx = R"(//
// a hand-written module
.version 8.5
.target sm_80, texmode_independent
.address_size 64

.global .align 4 .b8 weights[24] = {0, 0, 128, 63, 0, 0, 0, 64, 0, 0, 64, 64, 0, 0, 128, 64, 0, 0, 160, 64, 0, 0, 192, 64};
.global .align 8 .f64 grid[2][3];
.global .align 4 .u32 counter;
.shared .align 16 .b8 staging[64]; /* module scope */

.visible .entry first(
	.param .u64 .ptr .global .align 4 first_param_0,
	.param .align 8 .b8 first_param_1[16],
	.param .u32 first_param_2
)
.maxntid 256, 1, 1
{
	.reg .pred 	%p<2>;
	.reg .f64 	%fd<3>;
	.shared .align 8 .b8 first_tile[2048];
	.shared .align 4 .f32 first_sums[32];
	setp.ge.u32 	%p1, %r1, %r2;
	@%p1 bra 	$L__BB0_2;
	add.f64 	%fd1, %fd2, %fd3;
$L__BB0_2:
	ret;
}

.visible .entry second()
{
	@!%p1 cvt.rn.f32.f64 	%f1, %fd1; // a predicated single-precision conversion
	ret;
}
)";
  const PtxSummary summary = parse_ptx(ptx);
  EXPECT_EQ(summary.version, "8.5");
  // Only the first token of `.target` is kept; `texmode_independent` after the comma is dropped.
  EXPECT_EQ(summary.target, "sm_80");
  ASSERT_EQ(summary.entries.size(), 2u);
  const testing::PtxEntry& first = summary.entries[0];
  EXPECT_EQ(first.name, "first");
  ASSERT_EQ(first.params.size(), 3u);
  EXPECT_EQ(first.params[0].type, ".u64");
  // A .u64 parameter is 8 bytes, whatever its `.ptr .global .align` qualifiers.
  EXPECT_EQ(first.params[0].bytes, 8u);
  EXPECT_EQ(first.params[1].type, ".b8");
  // `.b8 first_param_1[16]` has element type .b8 and 16 × 1 = 16 bytes.
  EXPECT_EQ(first.params[1].bytes, 16u);
  EXPECT_EQ(first.params[2].name, "first_param_2");
  // 2048 bytes of `first_tile` plus 32 floats × 4 = 128 bytes of `first_sums`. The module-scope
  // `staging` is not counted for the entry.
  EXPECT_EQ(summary.shared_bytes("first"), 2048u + 128u);
  EXPECT_TRUE(summary.entry("second")->params.empty());
  EXPECT_EQ(summary.shared_bytes("second"), 0u);
  // Only the three `.global` declarations count here; the module-scope `.shared` goes to
  // `module_shared`.
  ASSERT_EQ(summary.globals.size(), 3u);
  EXPECT_EQ(summary.global("weights")->bytes, 24u);
  // `grid[2][3]` multiplies its dimensions: 6 elements of 8 bytes, 48 bytes.
  EXPECT_EQ(summary.global("grid")->count, 6u);
  EXPECT_EQ(summary.global("grid")->bytes, 48u);
  // A scalar .u32 with no brackets is one 4-byte element.
  EXPECT_EQ(summary.global("counter")->bytes, 4u);
  ASSERT_EQ(summary.module_shared.size(), 1u);
  EXPECT_EQ(summary.module_shared[0].bytes, 64u);
  // The f32 hit comes from the predicated `cvt.rn.f32.f64` in `second`. The `@!%p1` guard and the
  // trailing comment do not hide it, and the add.f64 in `first` does not count.
  EXPECT_TRUE(summary.has_f32_instruction);

  // Declarations of single-precision registers alone are no instruction.
  const PtxSummary doubles = parse_ptx(
      ".version 8.5\n.target sm_75\n.visible .entry k()\n{\n\t.reg .f32 %f<2>;\n"
      "\tmul.f64 %fd1, %fd2, %fd3;\n\tret;\n}\n");
  // The only f32 mentions are a `.reg .f32` declaration; the only arithmetic is mul.f64.
  EXPECT_FALSE(doubles.has_f32_instruction);
}

// The double routines of the device library test an argument's range on its high word as
// a float; only those tests are not single-precision computation.
TEST(CudaPtxSummary, TheFloat64CheckExcusesOnlyRangeTestsOnADoublesHighWord) {
  // Wraps a body in a one-entry module named k and returns the names of functions the check finds
  // computing in f32, so an empty set means k passes.
  const auto check = [](const std::string& body) {
    return testing::functions_computing_in_f32(".version 8.5\n.target sm_75\n.visible .entry k()\n{\n" + body +
                                               "\tret;\n}\n");
  };
  // `mov.b64 {%temp, %r4}` splits the double into halves with the high half in %r4. `mov.b32 %f1,
  // %r4` then reads those high bits as a float.
  const std::string high_word =
      "\t{\n\t.reg .b32 %temp;\n\tmov.b64 \t{%temp, %r4}, %fd1;\n\t}\n\tmov.b32 \t%f1, %r4;\n";
  // Absolute value and comparisons of that high-word float against literal constants are range
  // tests, even under a predicate, so k is not reported.
  EXPECT_EQ(check(high_word + "\tabs.f32 \t%f2, %f1;\n\tsetp.lt.f32 \t%p3, %f2, 0f4086232B;\n"
                              "\t@%p1 setp.geu.f32 \t%p5, %f1, 0f40874800;\n"),
            std::set<std::string>{});
  // Here %f1 is made from %r3, the low half, which a range test on the high word does not excuse.
  const std::string low_word = "\tmov.b64 \t{%r3, %r4}, %fd1;\n\tmov.b32 \t%f1, %r3;\n";
  for (const std::string& body : {
           // A float made from a double, or from the low word, or loaded, is a value.
           std::string("\tcvt.rn.f32.f64 \t%f1, %fd1;\n\tsetp.lt.f32 \t%p1, %f1, 0f3F800000;\n"),
           low_word + "\tsetp.lt.f32 \t%p1, %f1, 0f3F800000;\n",
           low_word + "\tabs.f32 \t%f2, %f1;\n",
           std::string("\tld.global.f32 \t%f1, [%rd1];\n"),
           // Arithmetic on the high word is no range test.
           high_word + "\tmul.f32 \t%f2, %f1, 0f3FB8AA3B;\n",
           high_word + "\tsetp.lt.f32 \t%p1, %f1, %f9;\n",
       }) {
    // Each body is single-precision work on a value, so k must be reported.
    EXPECT_EQ(check(body), std::set<std::string>{"k"}) << body;
  }
  // The double exp, log and pow of the library hold range tests only.
  MORVEX_COMPILE_CUDA_OR_SKIP(program, R"(extern "C" __global__ void k(const double* x, double* y) {
  unsigned int i = threadIdx.x;
  y[i] = exp(x[i]) + log(x[i]) + pow(x[i], 1.5) + expm1(x[i]) + asin(x[i]);
}
extern "C" __global__ void seeded(const double* x, double* y) { y[threadIdx.x] = tanh(x[threadIdx.x]); }
)");
  // The test expects the library's double exp, log, pow, expm1 and asin to pass the check. It
  // expects `seeded`, whose only call is the double tanh, to be reported.
  EXPECT_EQ(testing::functions_computing_in_f32(program.ptx), std::set<std::string>{"seeded"});
}

// ---- ptxas -------------------------------------------------------------------------------

TEST(CudaPtxas, ReadsRegistersAndSpillsPerEntry) {
  // A two-entry report: the per-function `Function properties` and `Used` lines carry the figures,
  // while the gmem header and compile-time lines belong to no entry.
  const std::string report = R"(ptxas info    : 44 bytes gmem, 16 bytes cmem[4]
ptxas info    : Compiling entry function 'second' for 'sm_75'
ptxas info    : Function properties for second
    0 bytes stack frame, 0 bytes spill stores, 0 bytes spill loads
ptxas info    : Used 14 registers, used 1 barriers, 256 bytes smem, 360 bytes cmem[0]
ptxas info    : Compile time = 20.049 ms
ptxas info    : Compiling entry function 'morvex_node_3' for 'sm_75'
ptxas info    : Function properties for morvex_node_3
    24 bytes stack frame, 8 bytes spill stores, 12 bytes spill loads
ptxas info    : Used 255 registers, used 1 barriers, 1024 bytes smem, 380 bytes cmem[0]
)";
  const std::vector<testing::PtxasFunction> functions = testing::parse_ptxas_report(report);
  ASSERT_EQ(functions.size(), 2u);
  // Functions come back in the order of their `Compiling entry function` lines.
  EXPECT_EQ(functions[0].name, "second");
  EXPECT_EQ(functions[0].registers, 14);
  EXPECT_EQ(functions[0].spill_store_bytes, 0u);
  EXPECT_EQ(functions[1].name, "morvex_node_3");
  EXPECT_EQ(functions[1].registers, 255);
  // Stack frame, spill stores and spill loads come from the line after `Function properties for
  // morvex_node_3`: 24, 8 and 12.
  EXPECT_EQ(functions[1].stack_bytes, 24u);
  EXPECT_EQ(functions[1].spill_store_bytes, 8u);
  EXPECT_EQ(functions[1].spill_load_bytes, 12u);
}

TEST(CudaPtxas, AssemblesNvrtcOutputWhereItIsInstalled) {
  MORVEX_COMPILE_CUDA_OR_SKIP(program, kScaleKernel);
  // An empty optional means ptxas is absent; otherwise the Result holds the parsed functions or
  // ptxas's error.
  std::optional<Result<std::vector<testing::PtxasFunction>>> report = testing::run_ptxas(program.ptx);
  if (!report) GTEST_SKIP() << "ptxas is not installed here";
  ASSERT_TRUE(report->has_value()) << report->error();
  ASSERT_EQ((*report)->size(), 1u);
  EXPECT_EQ((**report)[0].name, "morvex_node_0");
  // Any real kernel uses some registers, so zero would mean the `Used` line was not read.
  EXPECT_GT((**report)[0].registers, 0);
  EXPECT_EQ((**report)[0].spill_store_bytes, 0u);
  // ptxas is present at this point, so the outer optional is filled and the refusal shows as a
  // failed Result inside it.
  std::optional<Result<std::vector<testing::PtxasFunction>>> refused =
      testing::run_ptxas(".version 9.0\nnonsense\n");
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->has_value());
}

// NVRTC writes PTX for a virtual architecture and accepts what no real device can run: a
// block-shared array beyond the 48 KiB a kernel may declare. The suites' compilations
// assemble every program for real devices too, so such a program fails there.
TEST(CudaPtxas, AProgramNoRealDeviceCanRunFailsItsCompilationInTheSuites) {
  // 16384 floats × 4 bytes = 64 KiB of block-shared data, above the 48 KiB a kernel may declare.
  const std::string source = R"(extern "C" __global__ void oversized(float* x) {
  __shared__ float staged[16384];
  staged[threadIdx.x] = x[threadIdx.x];
  __syncthreads();
  x[threadIdx.x] = staged[16383 - threadIdx.x];
}
)";
  std::string why;
  // The known-good kernel only decides whether NVRTC is present. `compile_with_nvrtc` returns an
  // empty optional and fills `why` when it is not.
  if (!testing::compile_with_nvrtc(kScaleKernel, &why)) GTEST_SKIP() << "NVRTC is not available here: " << why;
  // The binding alone stops at PTX, so the oversized program compiles without complaint.
  Result<CompiledProgram> ptx = system_binding()->compile_program(source);
  ASSERT_TRUE(ptx.has_value()) << ptx.error();
  const std::optional<Result<void>> assembled = testing::assemble_for_devices(ptx->ptx);
  if (!assembled) GTEST_SKIP() << "ptxas is not installed here";
  ASSERT_FALSE(assembled->has_value());
  // The refusal names the first real architecture tried, sm_75, before ptxas's own text.
  EXPECT_TRUE(assembled->error().starts_with("ptxas refused the program for sm_75: ")) << assembled->error();
  EXPECT_NE(assembled->error().find("uses too much shared data"), std::string::npos) << assembled->error();
  // The suites' helper runs NVRTC and then the device assembly, so it reports the same ptxas
  // refusal for this source.
  const std::optional<Result<CompiledProgram>> compiled = testing::compile_with_nvrtc(source, &why);
  ASSERT_TRUE(compiled.has_value());
  ASSERT_FALSE(compiled->has_value());
  EXPECT_TRUE(compiled->error().starts_with("ptxas refused the program for sm_75: ptxas error   : Entry function "
                                            "'oversized' uses too much shared data"))
      << compiled->error();
  // The known-good kernel passes both steps, so the refusal above comes from the shared array
  // alone.
  EXPECT_TRUE(testing::assemble_for_devices(testing::compile_with_nvrtc(kScaleKernel, &why)->value().ptx)
                  ->has_value());
}

// ---- the installed libraries' entry points ------------------------------------------------

// Each optional library that is installed here exports every entry point the layer looks
// up: a call through the binding gets past loading the library and fails only at the
// driver, which this machine may lack.
TEST(CudaInstalledLibraries, ExportEveryEntryPointTheLayerLooksUp) {
  std::shared_ptr<Binding> binding = system_binding();
  // The library checks run only without a driver. A create call that reaches `libcuda.so.1` has
  // already found every entry point it needs in cuBLAS or cuSOLVER.
  if (!binding->ensure_driver_available()) {
    if (binding->library_available("cublas")) {
      Result<RawBlas> blas = binding->blas_create(RawContext{});
      ASSERT_FALSE(blas.has_value());
      EXPECT_TRUE(blas.error().starts_with("libcuda.so.1: ")) << blas.error();
    }
    if (binding->library_available("cusolver")) {
      Result<RawSolver> solver = binding->solver_create(RawContext{});
      ASSERT_FALSE(solver.has_value());
      EXPECT_TRUE(solver.error().starts_with("libcuda.so.1: ")) << solver.error();
    }
  }
  // NCCL is checked with or without a driver, because either outcome of aborting a default
  // communicator proves the entry point was found.
  if (binding->nccl_available()) {
    // Reaches the library: success, or a failure rendered as an NCCL result.
    Result<void> aborted = binding->nccl_abort(RawComm{});
    if (!aborted) {
      EXPECT_TRUE(aborted.error().starts_with("nccl")) << aborted.error();
    }
  }
}

}  // namespace cuda_nvrtc_test_local
}  // namespace morvex::cuda::driver
