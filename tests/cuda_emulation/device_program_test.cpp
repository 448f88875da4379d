// Plans run node by node on the emulated device against the CPU evaluator: the tables of
// reductions, products, layout nodes, chains with constants and Cholesky, with and without
// cuBLAS, and random element-wise plans, each in float32 and float64 and each run twice,
// the second time over recycled buffers filled with NaN. Matrix products go to the cuBLAS
// fake when it is there, which reads its exact parameters, so a wrong transposition,
// leading dimension or stride gives wrong values; the batched transpose copy.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "compiled_plans.hpp"
#include "cuda/backend/blas_products.hpp"
#include "cuda/text/preamble.hpp"
#include "cuda_interpreter_cases.hpp"
#include "device_agreement.hpp"
#include "elementwise_graph_gen.hpp"
#include "emulation_fixture.hpp"

namespace morvex::cuda::emulation {
namespace device_program_test_local {

using namespace cuda_interpreter_cases;
using testing::compile_for_emulation;
using testing::device_matches_cpu;
using testing::execution_path;
using testing::poisoned_runs;

// Two emulated devices, one with the cuBLAS fake and one without.
class DeviceProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Result<void> nvrtc = with_blas_->ensure_nvrtc_available(); !nvrtc)
      GTEST_SKIP() << "NVRTC is not available here: " << nvrtc.error();
  }

  // Compiles the outputs for `binding` at the precision of `dtype` and holds two runs to
  // the CPU evaluator.
  ::testing::AssertionResult runs_agree(const std::shared_ptr<EmulatedBinding>& binding,
                                        const TensorIr& graph, const TensorInputs& values,
                                        const std::vector<Output>& outputs, TensorDType dtype) {
    std::vector<NodeId> ids;
    std::vector<Agreement> agreements;
    for (const Output& output : outputs) {
      ids.push_back(output.node);
      agreements.push_back(output.agreement);
    }
    const auto executable = compile_for_emulation(binding, graph, ids, dtype == F64);
    if (execution_path(executable) != "interpreter")
      return ::testing::AssertionFailure() << "took a fast path";
    return device_matches_cpu(*binding, compiler::compiled_plan(executable.plan), values,
                              poisoned_runs(*binding, executable), agreements);
  }

  std::shared_ptr<EmulatedBinding> with_blas_ = std::make_shared<EmulatedBinding>();
  std::shared_ptr<EmulatedBinding> without_blas_ =
      std::make_shared<EmulatedBinding>(EmulationOptions{.blas_available = false});
};

TEST_F(DeviceProgram, TheCaseTablesAgreeWithTheCpuEvaluator) {
  for (const TensorDType dtype : {F32, F64}) {
    for (const InterpreterCase& c : kInterpreterCases) {
      Inputs in(dtype);
      const std::vector<Output> outputs = c.build(in);
      for (const auto& binding : {with_blas_, without_blas_}) {
        SCOPED_TRACE(format("{}, {}, {}", c.name, dtype == F32 ? "float32" : "float64",
                            binding == with_blas_ ? "cuBLAS" : "no cuBLAS"));
        EXPECT_TRUE(runs_agree(binding, in.graph, in.values, outputs, dtype));
      }
    }
  }
}

// Which products went to the library: every rank-2 one and every batch that one stride
// per operand describes; the partial broadcast ran its kernel.
TEST_F(DeviceProgram, ProductsGoToCublasWhenItIsThere) {
  for (const TensorDType dtype : {F32, F64}) {
    const std::string letter = dtype == F32 ? "S" : "D";
    for (const InterpreterCase& c : {kInterpreterCases[2], kInterpreterCases[3]}) {
      SCOPED_TRACE(format("{}, {}", c.name, letter));
      Inputs in(dtype);
      std::vector<NodeId> ids;
      for (const Output& output : c.build(in)) ids.push_back(output.node);
      for (const auto& binding : {with_blas_, without_blas_}) {
        const auto executable = compile_for_emulation(binding, in.graph, ids, dtype == F64);
        binding->reset_counters();
        ASSERT_TRUE(compiler::execute(executable, in.values).has_value());
        const EmulationCounters counters = binding->counters();
        std::size_t kernels = 0;
        for (const auto& [name, count] : counters.launches)
          kernels += name.starts_with("morvex_node_") ? count : 0;
        const bool batched = c.name == std::string("batched products");
        const std::size_t gemms = counters.library_calls_of(format("cublas{}gemm", letter));
        const std::size_t batches = counters.library_calls_of(format("cublas{}gemmStridedBatched", letter));
        if (binding == with_blas_) {
          EXPECT_EQ(gemms, batched ? 0u : 5u);
          EXPECT_EQ(batches, batched ? 4u : 0u);
          EXPECT_EQ(kernels, batched ? 1u : 0u);
        } else {
          EXPECT_EQ(gemms + batches, 0u);
          EXPECT_EQ(kernels, 5u);
        }
      }
    }
  }
}

// The generated plans with every floating node in the run's precision (bool nodes stay
// bool), and their input values converted alike.
test::GeneratedGraph in_precision(const test::GeneratedGraph& generated, TensorDType dtype) {
  test::GeneratedGraph out;
  const auto retyped = [&](TensorDType d) { return d == TensorDType::Bool ? d : dtype; };
  for (const TensorNode& node : generated.graph.nodes()) {
    if (const auto* input = std::get_if<ops::Input>(&node.op)) {
      out.graph.input_typed(input->name, node.shape, retyped(node.dtype)).value();
    } else {
      out.graph.push_node(node.op, node.shape, retyped(node.dtype), node.weak);
    }
  }
  for (const auto& [name, tensor] : generated.inputs) {
    const TensorDType d = retyped(tensor.dtype);
    out.inputs.emplace(name,
                       d == TensorDType::Bool ? tensor : value(tensor.shape, tensor.storage.to_vec(), d));
  }
  out.outputs = generated.outputs;
  return out;
}

TEST_F(DeviceProgram, RandomElementwisePlansAgreeWithTheCpuEvaluator) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    std::mt19937_64 rng(4900 + seed);
    test::GraphGenOptions options;
    options.shape = {3, 50};
    options.operations = 10 + rng() % 14;
    options.bool_arithmetic = false;
    const test::GeneratedGraph generated = test::generate_elementwise_graph(rng, options);
    for (const TensorDType dtype : {F32, F64}) {
      SCOPED_TRACE(format("seed {}, {}", seed, dtype == F32 ? "float32" : "float64"));
      const test::GeneratedGraph plan = in_precision(generated, dtype);
      std::vector<Output> outputs;
      for (const NodeId id : plan.outputs) outputs.push_back({id, Agreement::DeviceMath});
      // A single-output plan that is one expression would take the whole-plan kernel.
      if (outputs.size() == 1) outputs.push_back({plan.graph.node_count() - 1, Agreement::DeviceMath});
      EXPECT_TRUE(runs_agree(with_blas_, plan.graph, TensorInputs(plan.inputs.begin(), plan.inputs.end()),
                             outputs, dtype));
    }
  }
}

// ---- the transpose copy -----------------------------------------------------------------

class TransposeCopy : public testing::EmulationTest {};

TEST_F(TransposeCopy, EachMatrixOfTheBatchIsTransposedInPlaceOfItsBlock) {
  const std::shared_ptr<const driver::Module> module = load(text::preamble());
  ASSERT_NE(module, nullptr);
  // Two matrices [a b c; d e f] of 2 rows and 3 columns.
  const driver::DeviceBuffer<float> input = upload<float>({1, 2, 3, 4, 5, 6, 10, 20, 30, 40, 50, 60});
  const driver::DeviceBuffer<float> output = zeros<float>(12);
  ASSERT_TRUE(backend::launch_transpose_copy<float>(*stream_, *module, input, output, 2, 2, 3));
  EXPECT_EQ(read(output), (std::vector<float>{1, 4, 2, 5, 3, 6, 10, 40, 20, 50, 30, 60}));
}

}  // namespace device_program_test_local
}  // namespace morvex::cuda::emulation
