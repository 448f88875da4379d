// The optimizer's CUDA text: the Adam formula written as statements by the source
// arithmetic, the five pieces of the optimizer text, its place in every program, its
// float64 form, and what NVRTC makes of it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "cuda/backend/real.hpp"
#include "cuda/backend/training/optimizer_step.hpp"
#include "cuda/text/node_kernels.hpp"
#include "cuda/text/preamble.hpp"
#include "cuda/text/source_arith.hpp"
#include "cuda_ptx.hpp"
#include "cuda_text_checks.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace morvex::cuda {
namespace cuda_optimizer_text_test_local {

// The exact Adam entry the optimizer text must end with. It receives the hyperparameters as
// scalars (`one_minus_beta1/2` and `correction1/2` among them) and `scalars[1]` as the clip scale,
// applied in double only when `clipped` is nonzero.
constexpr std::string_view kAdamKernel =
    R"(extern "C" __global__ void morvex_device_adam(float* parameter, const float* gradient, float* first_moment, float* second_moment, float learning_rate, float beta1, float beta2, float one_minus_beta1, float one_minus_beta2, float epsilon, float correction1, float correction2, float weight_decay, const double* scalars, int clipped, unsigned long long count) {
    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
    if (index >= count) return;
    float gradient_value = gradient[index];
    if (clipped) gradient_value = (float)((double)gradient_value * scalars[1]);
    float value = parameter[index];
    float first = ((first_moment[index] * beta1) + (gradient_value * one_minus_beta1));
    float second = ((second_moment[index] * beta2) + ((gradient_value * gradient_value) * one_minus_beta2));
    float delta = ((first / correction1) / (sqrtf((second / correction2)) + epsilon));
    if (weight_decay != 0.0f) delta = (delta + (weight_decay * value));
    first_moment[index] = first;
    second_moment[index] = second;
    parameter[index] = (value - (delta * learning_rate));
}
)";

// The exact SGD entry: the same clip scaling, then one subtraction of `learning_rate *
// gradient_value`.
constexpr std::string_view kSgdKernel =
    R"(extern "C" __global__ void morvex_device_sgd(float* parameter, const float* gradient, float learning_rate, const double* scalars, int clipped, unsigned long long count) {
    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
    if (index >= count) return;
    float gradient_value = gradient[index];
    if (clipped) gradient_value = (float)((double)gradient_value * scalars[1]);
    parameter[index] = (parameter[index] - (learning_rate * gradient_value));
}
)";

TEST(CudaSourceArith, TheAdamFormulaLeavesFourStatementsAndTheParameterExpression) {
  // SourceArith appends each statement it emits to `body`, and `adam_element` returns the
  // expressions the caller writes out.
  text::SourceArith arith;
  // The four strings name the parameter, the gradient and the two moment slots, and they appear
  // verbatim in the emitted statements.
  const device_optimizer::AdamStep<std::string> step = device_optimizer::adam_element(
      arith, text::SourceArith::coefficients(), "value", "gradient_value", "first_moment[index]", "second_moment[index]");
  // Two moment updates, the bias-corrected step, and weight decay guarded by a nonzero test so
  // that a zero decay adds nothing.
  EXPECT_EQ(arith.body,
            "    float first = ((first_moment[index] * beta1) + (gradient_value * one_minus_beta1));\n"
            "    float second = ((second_moment[index] * beta2) + ((gradient_value * gradient_value) * "
            "one_minus_beta2));\n"
            "    float delta = ((first / correction1) / (sqrtf((second / correction2)) + epsilon));\n"
            "    if (weight_decay != 0.0f) delta = (delta + (weight_decay * value));\n");
  // The parameter update is returned as an expression, not a statement; the kernel assigns it to
  // `parameter[index]`, as its last line in kAdamKernel shows.
  EXPECT_EQ(step.parameter, "(value - (delta * learning_rate))");
  // The moments come back as the variable names the body declared, so the kernel stores those
  // variables.
  EXPECT_EQ(step.first, "first");
  EXPECT_EQ(step.second, "second");
}

TEST(CudaOptimizerText, TheUpdateKernelsAndTheNormPasses) {
  const std::string text(text::optimizer_source());
  // The combine helper sums in square mode and otherwise keeps the larger value. Because `value !=
  // value` is true only for NaN, a NaN replaces the total and carries through the maximum.
  EXPECT_TRUE(text.starts_with("\n__device__ __forceinline__ double morvex_global_norm_combine(double total, "
                               "double value, int square) {\n"
                               "    if (square) return total + value;\n"
                               "    return (value > total || value != value) ? value : total;\n}\n"));
  EXPECT_NE(text.find(kSgdKernel), std::string::npos);
  EXPECT_TRUE(text.ends_with(kAdamKernel)) << text;
  // The pieces cover the per-block partial pass and the final reduce, each with a 256-double
  // shared cache. Gradients are divided by `scale` before combining and the result multiplied
  // back. `scalars[1]` becomes 1.0 within `max_norm`, `max_norm / norm` above it (norm 10, max 5
  // gives 0.5), or NaN with `scalars[2]` set when the norm is not finite.
  for (const std::string_view piece : {
           std::string_view("extern \"C\" __global__ void morvex_global_norm_partials(const float* gradient, "
                            "unsigned long long count, const double* scalars, double* partials, unsigned long "
                            "long offset, int square) {\n    __shared__ double cache[256];\n"),
           std::string_view("extern \"C\" __global__ void morvex_global_norm_reduce(const double* partials, "
                            "unsigned long long count, double* scalars, double max_norm, int square) {\n"
                            "    __shared__ double cache[256];\n"),
           std::string_view("        double value = fabs((double)gradient[index]) / scale;\n"),
           std::string_view("    if (threadIdx.x == 0) partials[offset + blockIdx.x] = cache[0];\n"),
           std::string_view("    double norm = scale * sqrt(cache[0]);\n"
                            "    scalars[1] = norm <= max_norm ? 1.0 : (isfinite(norm) ? max_norm / norm : "
                            "nan(\"\"));\n"
                            "    if (!isfinite(norm)) scalars[2] = 1.0;\n"),
       }) {
    EXPECT_NE(text.find(piece), std::string::npos) << piece;
  }
}

TEST(CudaOptimizerText, BuiltOnceForEveryThread) {
  // Four threads each record the text's data pointer; one shared address across all of them and a
  // later call shows the text is built once.
  std::vector<const char*> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < seen.size(); ++k) {
    threads.emplace_back([&seen, k] { seen[k] = text::optimizer_source().data(); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const char* data : seen) EXPECT_EQ(data, text::optimizer_source().data());
}

TEST(CudaOptimizerText, EveryProgramCarriesIt) {
  TensorIr g;
  // Any small graph will do: one F32 input of three elements and an exp.
  const NodeId x = g.input_typed("x", {3}, TensorDType::F32).value();
  g.exp(x).value();
  const Result<std::string> program = text::program_source(cuda_text_test::plan_of_graph(g), {});
  ASSERT_TRUE(program.has_value()) << program.error();
  // The optimizer text appears verbatim inside the program built from the plan.
  EXPECT_NE(program->find(text::optimizer_source()), std::string::npos);
}

TEST(CudaOptimizerText, TheFloat64RewriteKeepsEveryExpression) {
  // The float64 rewrite maps float to double, `sqrtf` to `sqrt` and `0.0f` to `0.0`, and the
  // searches below check each.
  const Result<std::string> doubled = backend::Real<double>::program_source(std::string(text::optimizer_source()));
  ASSERT_TRUE(doubled.has_value()) << doubled.error();
  // No occurrence of "float" may survive anywhere in the rewritten text.
  EXPECT_EQ(doubled->find("float"), std::string::npos);
  for (const std::string_view piece : {
           "morvex_device_adam(double* parameter, const double* gradient, double* first_moment, double* "
           "second_moment, double learning_rate,",
           "    if (clipped) gradient_value = (double)((double)gradient_value * scalars[1]);\n",
           "    double delta = ((first / correction1) / (sqrt((second / correction2)) + epsilon));\n"
           "    if (weight_decay != 0.0) delta = (delta + (weight_decay * value));\n",
           "morvex_global_norm_partials(const double* gradient, unsigned long long count,",
       }) {
    EXPECT_NE(doubled->find(piece), std::string::npos) << piece;
  }
}

TEST(CudaOptimizerText, GlobalNormBlocks) {
  // Blocks are n divided by 256 rounded up, capped at 256: 257 gives 2, 65536 gives 256, and 65537
  // and 10^9 stay at 256. Zero elements need no block.
  for (const auto& [n, blocks] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, 0}, {1, 1}, {256, 1}, {257, 2}, {65536, 256}, {65537, 256}, {1000000000, 256}}) {
    EXPECT_EQ(backend::global_norm_blocks(n), blocks) << n;
  }
}

// The parameter types NVRTC gives the entries, which are what each launch must pass: a
// pointer and an unsigned long long are both .u64, an int .u32, a hyperparameter the
// element type.
TEST(CudaOptimizerNvrtc, EntryParametersInBothPrecisionsAndNoSinglePrecisionWorkInFloat64) {
  for (const bool float64 : {false, true}) {
    std::string source(text::optimizer_source());
    // The same rewrite as above, so both precisions go through NVRTC.
    if (float64) source = backend::Real<double>::program_source(std::move(source)).value();
    MORVEX_COMPILE_CUDA_OR_SKIP(program, source);
    const testing::PtxSummary ptx = testing::parse_ptx(program.ptx);
    const std::string real = float64 ? ".f64" : ".f32";
    // The norm passes keep .f64 for `max_norm` in both precisions, since they work in double. Only
    // the SGD learning rate and the nine Adam hyperparameters follow the element type.
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"morvex_global_norm_partials", {".u64", ".u64", ".u64", ".u64", ".u64", ".u32"}},
        {"morvex_global_norm_reduce", {".u64", ".u64", ".u64", ".f64", ".u32"}},
        {"morvex_device_sgd", {".u64", ".u64", real, ".u64", ".u32", ".u64"}},
        {"morvex_device_adam",
         {".u64", ".u64", ".u64", ".u64", real, real, real, real, real, real, real, real, real, ".u64", ".u32",
          ".u64"}},
    };
    // Exactly four entries: the two norm passes and the two updates.
    EXPECT_EQ(ptx.entries.size(), expected.size());
    for (const auto& [name, types] : expected) {
      const testing::PtxEntry* entry = ptx.entry(name);
      ASSERT_NE(entry, nullptr) << name;
      std::vector<std::string> found;
      for (const testing::PtxParam& param : entry->params) found.push_back(param.type);
      EXPECT_EQ(found, types) << name << (float64 ? " (float64)" : "");
    }
    if (float64) {
      // In the float64 form not even an excused range test may leave a function computing in f32.
      EXPECT_EQ(testing::functions_computing_in_f32(program.ptx), std::set<std::string>{});
    }
  }
}

}  // namespace cuda_optimizer_text_test_local
}  // namespace morvex::cuda
