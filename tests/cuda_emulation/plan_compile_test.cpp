// Compiling plans for the emulated device: the failure of each step with its exact message
// and nothing left alive afterwards, the order in which the steps can fail, which program
// a plan gets (whole-plan kernel, per-node program, epilogue), Cond branches compiled as
// sub-plans in the parent's context, and the facade's error kinds.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "compiler/compiler.hpp"
#include "cuda/backend/execution.hpp"
#include "cuda/backend/execution_plan.hpp"
#include "cuda/device_access.hpp"
#include "cuda/driver/probes.hpp"
#include "cuda/text/kernel_names.hpp"
#include "cuda_fast_path_cases.hpp"
#include "emulated_binding.hpp"
#include "region_checks.hpp"
#include "support/format.hpp"
#include "tensor_ir/regions/region_builders.hpp"

namespace morvex::cuda::emulation {
namespace plan_compile_test_local {

using namespace region_test;

// x * y + 0.5 over [4] and tanh(x @ w + b) over [33, 17] and [17, 5], float32: programs
// the fast-path suite runs too (the emulation compiles each text once).
TensorExecutionPlan elementwise_plan() {
  cuda_fast_path_cases::Inputs in(F32);
  const NodeId output = cuda_fast_path_cases::kElementwiseCases[0].build(in);
  return plan_of(in.graph, output);
}
TensorExecutionPlan epilogue_plan() {
  cuda_fast_path_cases::Inputs in(F32);
  const NodeId output = cuda_fast_path_cases::dense_tanh_layer(in, cuda_fast_path_cases::kEpilogueCases[1]);
  return plan_of(in.graph, output);
}

// Row 2^32 of `a` [3] broadcast to 2^32 + 1 rows, gathered and made [3] again: a
// well-formed node whose kernel text cannot be written, since its index table holds 32-bit
// entries. Nothing of it is ever allocated: compilation fails at the text.
NodeId beyond_index_table(TensorIr& g, NodeId a) {
  constexpr std::size_t kRows = (std::size_t{1} << 32) + 1;
  const NodeId rows = *g.broadcast_to(*g.reshape(a, {1, 3}), {kRows, 3});
  const auto last = std::make_shared<const IndexSequence>(std::vector<std::size_t>{kRows - 1});
  return *g.reshape(*g.gather(rows, last, 0), {3});
}
TensorExecutionPlan unwritten_plan() {
  TensorIr g;
  return plan_of(g, beyond_index_table(g, input(g, "m", {3}, F64)));
}
constexpr const char* kUnwrittenText = "CUDA index table entry 4294967296 exceeds u32";

// cond(sum(x) > 0, x * 2, second(x)) over x of [3]; `second` builds the second branch
// from its input "a".
struct CondPlan {
  TensorExecutionPlan plan;
  NodeId cond = 0;
};
CondPlan cond_plan(const std::function<NodeId(TensorIr&, NodeId)>& second) {
  const TensorExecutionPlan on_true =
      body([](TensorIr& g) { return *g.mul(input(g, "a", {3}, F64), g.scalar_constant(2.0)); });
  const TensorExecutionPlan on_false = body([&](TensorIr& g) { return second(g, input(g, "a", {3}, F64)); });
  TensorIr g;
  const NodeId x = input(g, "x", {3}, F64);
  const NodeId positive = *g.compare(*g.sum(x), g.scalar_constant(0.0), TensorComparison::Greater);
  const NodeId cond = *regions::cond_with_captures(
      g, positive, *TensorCondExecutionPlan::make(on_true, on_false), {{"a", x}});
  CondPlan out{plan_of(g, *g.add(cond, x)), 0};
  for (NodeId id = 0; id < out.plan.nodes->size(); ++id) {
    if (const auto* region = std::get_if<ops::Region>(&(*out.plan.nodes)[id].op)) {
      if (region->node->code() == RegionKindCode::Cond) out.cond = id;
    }
  }
  return out;
}

CondPlan plain_cond_plan() {
  return cond_plan([](TensorIr& g, NodeId a) { return *g.add(a, g.scalar_constant(1.0)); });
}

class CudaCompile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Result<void> nvrtc = binding_->ensure_nvrtc_available(); !nvrtc)
      GTEST_SKIP() << "NVRTC is not available here: " << nvrtc.error();
  }

  backend::Backend backend() const { return backend::Backend{0, binding_}; }

  Result<backend::ExecutionPlan<float>> compile(TensorExecutionPlan plan,
                                                std::shared_ptr<const driver::Context> parent = nullptr) {
    return backend::compile_in_context<float>(backend(), std::move(plan), std::move(parent));
  }

  std::shared_ptr<EmulatedBinding> binding_ = std::make_shared<EmulatedBinding>();
};

// ---- each step's failure ---------------------------------------------------------------

struct FailureCase {
  const char* name;
  std::function<TensorExecutionPlan()> plan;
  EmulationFaults faults;
  std::string message;
  // Counts the failed compilation leaves behind: retained contexts, NVRTC compiles, loaded
  // modules (alive or not).
  std::size_t contexts;
  std::size_t compiles;
  std::size_t loads;
};

std::string nvrtc_missing_message() {
  std::string attempted;
  for (const std::string& name : driver::nvrtc_candidates()) {
    attempted += (attempted.empty() ? "" : "; ") + name + ": not installed in this emulation";
  }
  return "CUDA NVRTC runtime is unavailable. Install the Linux CUDA toolkit that provides libnvrtc.so and "
         "add "
         "its library directory to LD_LIBRARY_PATH. Attempted: " +
         attempted;
}

TEST_F(CudaCompile, EachStepFailsWithItsMessageAndLeavesNothingAlive) {
  const std::string load_failure =
      "failed to load CUDA device program: CUDA_ERROR_INVALID_IMAGE: device kernel image is invalid "
      "(injected "
      "failure)";
  const std::string blas_failure = "failed to initialize cuBLAS: CUBLAS_STATUS_NOT_INITIALIZED";
  const NodeId cond = plain_cond_plan().cond;
  const auto in_cond = [&](const std::string& message) {
    return format("CUDA Cond node {} region cannot lower: {}", cond, message);
  };
  const FailureCase cases[] = {
      {"driver missing",
       elementwise_plan,
       {.driver_missing = true},
       std::string(driver::kDriverUnavailable),
       0,
       0,
       0},
      {"NVRTC missing", elementwise_plan, {.nvrtc_missing = true}, nvrtc_missing_message(), 0, 0, 0},
      {"program text", unwritten_plan, {}, kUnwrittenText, 0, 0, 0},
      {"context",
       elementwise_plan,
       {.context_at = 1},
       "failed to create CUDA context: CUDA_ERROR_OUT_OF_MEMORY: out of memory (injected failure)",
       0,
       0,
       0},
      {"NVRTC",
       elementwise_plan,
       {.compile_at = 1},
       "failed to compile CUDA device program with NVRTC: NVRTC_ERROR_COMPILATION (injected failure)",
       1,
       1,
       0},
      {"module", elementwise_plan, {.load_at = 1}, load_failure, 1, 1, 0},
      {"cuBLAS", elementwise_plan, {.blas_at = 1}, blas_failure, 1, 1, 1},
      {"cuSOLVER",
       elementwise_plan,
       {.solver_at = 1},
       "failed to initialize CUSOLVER: CUSOLVER_STATUS_NOT_INITIALIZED",
       1,
       1,
       1},
      // The handles come before any branch: no branch was compiled.
      {"cuBLAS of a Cond plan", [] { return plain_cond_plan().plan; }, {.blas_at = 1}, blas_failure, 1, 1, 1},
      {"first branch's cuBLAS",
       [] { return plain_cond_plan().plan; },
       {.blas_at = 2},
       in_cond(blas_failure),
       1,
       2,
       2},
      {"second branch's module",
       [] { return plain_cond_plan().plan; },
       {.load_at = 3},
       in_cond(load_failure),
       1,
       3,
       2},
      // The second branch's text fails after the first branch compiled.
      {"second branch's text",
       [] {
         return cond_plan(beyond_index_table).plan;
       },
       {},
       in_cond(kUnwrittenText),
       1,
       2,
       2},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    TensorExecutionPlan plan = c.plan();
    binding_->reset_counters();
    binding_->set_faults(c.faults);
    Result<backend::ExecutionPlan<float>> compiled = compile(std::move(plan));
    binding_->set_faults({});
    ASSERT_FALSE(compiled.has_value());
    EXPECT_EQ(compiled.error(), c.message);
    const EmulationCounters counters = binding_->counters();
    EXPECT_EQ(counters.context_retains, c.contexts);
    EXPECT_EQ(counters.compiles, c.compiles);
    EXPECT_EQ(counters.module_loads, c.loads);
    EXPECT_EQ(binding_->live_objects(), EmulationLiveObjects{});
  }
}

// Validation, then the driver, then NVRTC, all before any text is built.
TEST_F(CudaCompile, ChecksComeInOrder) {
  TensorIr g;
  const NodeId x = input(g, "x", {2}, F32);
  const TensorExecutionPlan non_finite = plan_of(g, *g.add(x, g.scalar_constant(-kInf)));
  const std::string refused =
      "CUDA backend does not support non-finite constants (node 1 is -inf); use a finite bound instead, or "
      "run "
      "the function on the CPU";
  binding_->set_faults({.driver_missing = true, .nvrtc_missing = true});
  EXPECT_EQ(compile(non_finite).error(), refused);
  EXPECT_EQ(compile(unwritten_plan()).error(), driver::kDriverUnavailable);
  binding_->set_faults({.nvrtc_missing = true});
  EXPECT_EQ(compile(unwritten_plan()).error(), nvrtc_missing_message());
  binding_->set_faults({});
  EXPECT_EQ(binding_->counters().context_retains, 0u);
}

// ---- which program a plan gets -------------------------------------------------------

TEST_F(CudaCompile, TheWholePlanKernelOnlyWithoutParentAndForANonInputOutput) {
  Result<backend::ExecutionPlan<float>> fused = compile(elementwise_plan());
  ASSERT_TRUE(fused.has_value()) << fused.error();
  EXPECT_TRUE(fused->fused_elementwise);
  EXPECT_FALSE(fused->epilogue.has_value());
  ASSERT_TRUE(fused->module->function("morvex_fused_elementwise").has_value());
  EXPECT_FALSE(fused->module->function("morvex_node_0").has_value());

  // The same plan inside a parent context: the per-node program, in that context.
  Result<backend::ExecutionPlan<float>> child = compile(elementwise_plan(), fused->context);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_FALSE(child->fused_elementwise);
  EXPECT_EQ(child->context, fused->context);
  EXPECT_TRUE(child->module->function(text::node_kernel_name(child->plan.output_node_id)).has_value());
  EXPECT_EQ(binding_->live_objects().context_retains, 1u);

  // An output that is an Input node.
  TensorIr g;
  const NodeId x = input(g, "x", {4}, F32);
  TensorExecutionPlan identity = plan_of(g, x);
  ASSERT_TRUE(identity.fused_elementwise_output);
  Result<backend::ExecutionPlan<float>> same = compile(std::move(identity));
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_FALSE(same->fused_elementwise);

  // A plan flagged element-wise whose whole-plan kernel cannot be written (a sum) falls
  // back to the per-node program.
  TensorIr s;
  const NodeId v = input(s, "v", {5}, F32);
  TensorExecutionPlan flagged = plan_of(s, *s.sum(v));
  flagged.fused_elementwise_output = true;
  Result<backend::ExecutionPlan<float>> fallback = compile(std::move(flagged));
  ASSERT_TRUE(fallback.has_value()) << fallback.error();
  EXPECT_FALSE(fallback->fused_elementwise);
  EXPECT_TRUE(fallback->module->function(text::node_kernel_name(1)).has_value());
}

// The kernel of each node the interpreter launches is looked up once at compilation: a
// region's at its root, a node's own elsewhere, nothing for inputs, region members and
// plans that take a fast path.
TEST_F(CudaCompile, TheKernelsTheInterpreterLaunchesAreLookedUpOnce) {
  Result<backend::ExecutionPlan<float>> fused = compile(elementwise_plan());
  ASSERT_TRUE(fused.has_value()) << fused.error();
  EXPECT_EQ(fused->node_kernels, nullptr);

  TensorIr g;
  const NodeId x = input(g, "x", {5}, F32);
  const NodeId e = *g.exp(*g.exp(x));
  const NodeId out = *g.add(*g.sum(e), *g.sum(x));
  Result<backend::ExecutionPlan<float>> compiled = compile(plan_of(g, out), fused->context);
  ASSERT_TRUE(compiled.has_value()) << compiled.error();
  ASSERT_NE(compiled->node_kernels, nullptr);
  const backend::PlanTables& tables = *compiled->tables;
  ASSERT_EQ(tables.regions.size(), 1u);
  EXPECT_EQ(tables.regions[0].root, e);
  const std::vector<std::optional<driver::Function>>& kernels = *compiled->node_kernels;
  ASSERT_EQ(kernels.size(), compiled->plan.nodes->size());
  for (NodeId id = 0; id < kernels.size(); ++id) {
    SCOPED_TRACE(id);
    const bool input_or_member = id == x || tables.fusion_member[id];
    ASSERT_EQ(kernels[id].has_value(), !input_or_member);
    if (input_or_member) continue;
    const std::string name = id == e ? text::fused_region_kernel_name(id) : text::node_kernel_name(id);
    EXPECT_EQ(kernels[id]->raw(), compiled->module->function(name)->raw());
  }
}

TEST_F(CudaCompile, TheEpilogueIsRecognisedAndAppendedOnlyWithoutParent) {
  Result<backend::ExecutionPlan<float>> compiled = compile(epilogue_plan());
  ASSERT_TRUE(compiled.has_value()) << compiled.error();
  ASSERT_TRUE(compiled->epilogue.has_value());
  const TensorExecutionPlan& plan = compiled->plan;
  const backend::MatmulBiasTanhEpilogue& epilogue = *compiled->epilogue;
  EXPECT_EQ((*plan.nodes)[epilogue.lhs].shape, (Shape{33, 17}));
  EXPECT_EQ((*plan.nodes)[epilogue.rhs].shape, (Shape{17, 5}));
  EXPECT_EQ((*plan.nodes)[epilogue.bias].shape, (Shape{1, 5}));
  EXPECT_EQ(std::vector<std::size_t>({epilogue.rows, epilogue.inner, epilogue.cols}),
            std::vector<std::size_t>({33, 17, 5}));
  EXPECT_TRUE(compiled->module->function("morvex_matmul_bias_tanh").has_value());
  // The per-node program is there too, for nothing runs the product without it.
  EXPECT_TRUE(compiled->module->function(text::node_kernel_name(compiled->plan.output_node_id)).has_value());
  EXPECT_TRUE(compiled->blas.has_value());
  EXPECT_TRUE(compiled->solver.has_value());

  Result<backend::ExecutionPlan<float>> child = compile(epilogue_plan(), compiled->context);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_FALSE(child->epilogue.has_value());
  EXPECT_FALSE(child->module->function("morvex_matmul_bias_tanh").has_value());
}

TEST_F(CudaCompile, MissingLibrariesLeaveTheirHandlesEmpty) {
  binding_ =
      std::make_shared<EmulatedBinding>(EmulationOptions{.blas_available = false, .solver_available = false});
  Result<backend::ExecutionPlan<float>> compiled = compile(elementwise_plan());
  ASSERT_TRUE(compiled.has_value()) << compiled.error();
  EXPECT_FALSE(compiled->blas.has_value());
  EXPECT_FALSE(compiled->solver.has_value());
  EXPECT_EQ(binding_->live_objects().blas_handles, 0u);
}

// ---- Cond branches ---------------------------------------------------------------------

TEST_F(CudaCompile, CondBranchesAreSubPlansInTheParentContext) {
  const CondPlan source = plain_cond_plan();
  binding_->reset_counters();
  Result<backend::ExecutionPlan<float>> compiled = compile(source.plan);
  ASSERT_TRUE(compiled.has_value()) << compiled.error();
  // No fast path with a Cond node, however the rest looks.
  EXPECT_FALSE(compiled->epilogue.has_value());
  EXPECT_FALSE(compiled->fused_elementwise);
  ASSERT_EQ(compiled->cond_branches.size(), 1u);
  const backend::CondBranches<float>& branches = compiled->cond_branches.at(source.cond);
  for (const auto* branch : {branches.first.get(), branches.second.get()}) {
    EXPECT_EQ(branch->context, compiled->context);
    EXPECT_FALSE(branch->fused_elementwise);
    EXPECT_NE(branch->state, compiled->state);
  }
  // The first branch doubles, the second adds one: their programs say which is which.
  const auto& on_true =
      std::get<region::Cond>(std::get<ops::Region>((*source.plan.nodes)[source.cond].op).node->kind);
  EXPECT_EQ(branches.first->plan.nodes, on_true.branches->on_true.plan.nodes);
  EXPECT_EQ(branches.second->plan.nodes, on_true.branches->on_false.plan.nodes);
  const EmulationCounters counters = binding_->counters();
  EXPECT_EQ(counters.module_loads, 3u);
  EXPECT_EQ(counters.context_retains, 1u);
  EXPECT_EQ(binding_->live_objects().modules, 3u);
  // The interpreter runs the Cond node: sum(x) > 0 doubles x, then x is added.
  const TensorInputs in = inputs({{"x", value({3}, {1, 2, 3})}});
  const Result<DynamicTensor> ran = execute(*compiled, in);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(ref::read_elements(*ran), (std::vector<double>{3, 6, 9}));
  compiled = fail("dropped");
  EXPECT_EQ(binding_->live_objects(), EmulationLiveObjects{});
}

// ---- the facade over the emulated device ---------------------------------------------

TEST_F(CudaCompile, TheFacadeKeepsItsErrorKinds) {
  using namespace compiler;
  const Driver driver = make_driver(binding_);
  TensorIr g;
  const NodeId x = input(g, "x", {2}, F64);
  const NodeId y = input(g, "y", {2}, F32);
  const NodeId mixed = *g.add(*g.mul(x, g.scalar_constant(2.0)), *g.cast(y, F64));
  const MorvexMultiOutputProgram program = *multi_output_program(g, {mixed});

  // The float32 node under precision "float64": refused with its op, before the device.
  auto float64 = compile_many_checked_with_precision(program, CompileTarget::Cuda, 0, true, driver);
  ASSERT_FALSE(float64.has_value());
  ASSERT_TRUE(std::holds_alternative<compile_error::Unsupported>(float64.error()));
  EXPECT_EQ(std::get<compile_error::Unsupported>(float64.error()).op, "float32");
  EXPECT_EQ(binding_->counters().compiles, 0u);

  // The default precision compiles it; a failing step is a plain CUDA error.
  auto compiled = compile_many_checked(program, CompileTarget::Cuda, 0, driver);
  ASSERT_TRUE(compiled.has_value());
  EXPECT_EQ(target_name(compiled->plan), "cuda");
  EXPECT_EQ(compiled_plan(compiled->plan).nodes->size(), 6u);
  binding_->set_faults({.load_at = 1});
  auto failed = compile_many_checked(program, CompileTarget::Cuda, 0, driver);
  ASSERT_TRUE(std::holds_alternative<compile_error::Cuda>(failed.error()));
  binding_->set_faults({.load_at = 1});
  EXPECT_EQ(compile_many(program, CompileTarget::Cuda, 0, driver).error(),
            std::get<compile_error::Cuda>(failed.error()).message);
  binding_->set_faults({});

  // A device the driver does not have.
  EXPECT_EQ(compile_many(program, CompileTarget::Cuda, 3, driver).error(),
            "failed to create CUDA context: CUDA_ERROR_INVALID_DEVICE: invalid device ordinal");
}

}  // namespace plan_compile_test_local
}  // namespace morvex::cuda::emulation
