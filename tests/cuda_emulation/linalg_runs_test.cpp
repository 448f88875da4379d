// Dense linear algebra nodes on the emulated device. The cuSOLVER fakes compute with the
// host's reference decompositions (or LAPACK-style loops) and hand back every other
// eigenvector and singular-vector pair negated, so results agree with the CPU evaluator
// only where the device's sign kernels do their work.
//
// The case tables of solves, determinants, eigh, QR and SVD in both precisions, each run
// twice (the second time over recycled memory filled with NaN); a singular member of a
// solve reported by its factorisation's status, and a later run unharmed by it; the
// cached solve workspace, kept for a repeated shape and rebuilt for alternating ones;
// every failing library step and status with its message, the next run starting
// normally; a plan without cuSOLVER that runs its other nodes and refuses each linear
// algebra node with the requires message.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "compiled_plans.hpp"
#include "cuda/backend/device_program.hpp"
#include "cuda/backend/execution.hpp"
#include "cuda/backend/solver/decompositions.hpp"
#include "cuda_linalg_cases.hpp"
#include "cuda_text_checks.hpp"
#include "emulated_binding.hpp"
#include "tensor_ir/eval/evaluator.hpp"

namespace morvex::cuda::emulation {
namespace linalg_runs_test_local {

using namespace cuda_linalg_cases;
using testing::compile_for_emulation;
using testing::typed_plan;

const std::string kInjectedStatus = "CUSOLVER_STATUS_INTERNAL_ERROR (injected failure)";
const std::string kInjectedDriver = "CUDA_ERROR_INVALID_VALUE: invalid argument (injected failure)";

// The message of a failed run, or a note that it succeeded.
template <class R>
std::string failure_of(const R& result) {
  return result.has_value() ? std::string("(the run succeeded)") : result.error();
}

class LinalgRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Result<void> nvrtc = binding_->ensure_nvrtc_available(); !nvrtc)
      GTEST_SKIP() << "NVRTC is not available here: " << nvrtc.error();
  }

  compiler::MorvexMultiOutputExecutable compile(const TensorIr& graph, std::vector<NodeId> outputs,
                                                bool float64 = false) {
    auto executable = compile_for_emulation(binding_, graph, std::move(outputs), float64);
    EXPECT_EQ(testing::execution_path(executable), "interpreter");
    return executable;
  }

  std::shared_ptr<EmulatedBinding> binding_ = std::make_shared<EmulatedBinding>();
};

// ---- values -------------------------------------------------------------------------------

TEST_F(LinalgRuns, TheCaseTablesAgreeWithTheCpuEvaluator) {
  for (const TensorDType dtype : {F32, F64}) {
    for (const LinalgCase& c : kLinalgCases) {
      SCOPED_TRACE(format("{}, {}", c.name, dtype == F32 ? "float32" : "float64"));
      Inputs in(dtype);
      const std::vector<LinalgOutput> outputs = c.build(in);
      const auto executable = compile(in.graph, node_ids(outputs), dtype == F64);
      const auto cpu = evaluate_many(compiler::compiled_plan(executable.plan), in.values);
      ASSERT_TRUE(cpu.has_value()) << cpu.error();
      for (const bool poisoned : {false, true}) {
        binding_->set_poison_reused_memory(poisoned);
        const auto device = testing::poisoned_runs(*binding_, executable)({}, in.values);
        binding_->set_poison_reused_memory(false);
        ASSERT_TRUE(device.has_value()) << device.error();
        EXPECT_TRUE(outputs_agree(*cpu, *device, outputs)) << (poisoned ? "second run" : "first run");
      }
    }
  }
}

// The eigenvector of eigenvalue 3 of [[2, -1], [-1, 2]] is (1, -1) / sqrt(2): its two
// entries differ in the last bit in double and tie once stored as float. The sign rule
// reads the stored values, so the first row decides: (0.70710677, -0.70710677), whatever
// sign the library returned it with (the fake negates it). In double the larger entry,
// the second, decides, as on the CPU.
TEST_F(LinalgRuns, EigenvectorsTiedInTheStoredPrecisionTakeTheSignOfTheirFirstRow) {
  for (const TensorDType dtype : {F32, F64}) {
    Inputs in(dtype);
    const NodeId vectors = *in.graph.linalg(given(in, "t", {2, 2}, {2, -1, -1, 2}), LinalgKind::EighVectors);
    const auto executable = compile(in.graph, {vectors}, dtype == F64);
    const auto device = compiler::execute(executable, in.values);
    ASSERT_TRUE(device.has_value()) << device.error();
    const std::vector<double> got = (*device)[0].storage.to_vec();
    if (dtype == F32) {
      EXPECT_EQ(got[1], -got[3]);
      EXPECT_GT(got[1], 0.0);
    } else {
      const auto cpu = evaluate_many(compiler::compiled_plan(executable.plan), in.values);
      EXPECT_LT(got[1], 0.0);
      EXPECT_TRUE(linalg_agrees((*cpu)[0], (*device)[0], {0, Check::Exact}));
    }
  }
}

// Matrix 1 of the stack has a zero last row: its factorisation meets an exactly zero
// third pivot. The solve of that matrix must not overwrite the report; once the matrix is
// regular again the same plan solves, its status words reset.
TEST_F(LinalgRuns, ASingularMemberIsReportedByItsFactorisationsStatus) {
  Inputs in(F32);
  const NodeId a = input(in.graph, "a", {3, 3, 3}, F32);
  const NodeId single = input(in.graph, "m", {3, 3}, F32);
  const NodeId rhs = drawn(in, "b", {3, 3, 2});
  const NodeId single_rhs = drawn(in, "r", {3, 1});
  const std::vector<double> regular{2, 1, 0, 1, 3, 1, 0, 1, 4};
  const std::vector<double> singular{2, 1, 0, 1, 3, 1, 0, 0, 0};
  const auto stack_of = [&](const std::vector<double>& middle) {
    std::vector<double> values = regular;
    values.insert(values.end(), middle.begin(), middle.end());
    values.insert(values.end(), regular.begin(), regular.end());
    return value({3, 3, 3}, values, F32);
  };
  const auto stack_solve = compile(in.graph, {*in.graph.solve(a, rhs)});
  const auto single_solve = compile(in.graph, {*in.graph.solve(single, single_rhs)});
  TensorInputs values = in.values;
  values.insert_or_assign("a", stack_of(singular));
  values.insert_or_assign("m", value({3, 3}, singular, F32));
  EXPECT_EQ(failure_of(compiler::execute(stack_solve, values)),
            "CUSOLVER solve failed with devInfo=3 for batch element 1");
  EXPECT_EQ(failure_of(compiler::execute(single_solve, values)), "CUSOLVER solve failed with devInfo=3");
  values.insert_or_assign("a", stack_of(regular));
  values.insert_or_assign("m", value({3, 3}, regular, F32));
  for (const auto* executable : {&stack_solve, &single_solve}) {
    const auto cpu = evaluate_many(compiler::compiled_plan(executable->plan), values);
    const auto device = compiler::execute(*executable, values);
    ASSERT_TRUE(device.has_value()) << device.error();
    EXPECT_TRUE(linalg_agrees((*cpu)[0], (*device)[0], {0}));
  }
}

// ---- the solve workspace -------------------------------------------------------------------

// The right-hand side is a product whose last reader is the solve: its buffer goes back
// to the pool with the solve, and the second run takes it from there.
TEST_F(LinalgRuns, ARepeatedSolveShapeReusesItsWorkspace) {
  Inputs in(F64);
  TensorIr& g = in.graph;
  const NodeId rhs = *g.mul(drawn(in, "b", {2, 4, 3}), g.scalar_constant(2.0));
  const auto executable = compile(g, {*g.solve(drawn(in, "a", {2, 4, 4}, 3.0), rhs)}, true);
  const backend::ExecutionPlan<double>& plan = typed_plan<double>(executable);
  const NodeId product = first_node_of<ops::Mul>(plan.plan);
  ASSERT_TRUE(plan.solver.has_value());
  const auto workspace = [&] {
    driver::DevicePtr factor = 0;
    EXPECT_TRUE((*plan.solver)->with([&](backend::Solver<double>& solver) {
      ASSERT_EQ(solver.workspaces.size(), 1u);
      const auto& [shape, cached] = *solver.workspaces.begin();
      EXPECT_EQ(shape, (backend::SolveShape{2, 4, 3}));
      EXPECT_EQ(cached.factor.len(), 32u);
      EXPECT_EQ(cached.status.len(), 4u);
      factor = cached.factor.address();
    }));
    return factor;
  };
  ASSERT_TRUE(compiler::execute(executable, in.values).has_value());
  const driver::DevicePtr first = workspace();
  EXPECT_TRUE(plan.state->with([&](backend::ExecutionState<double>& state) {
    EXPECT_FALSE(state.slots[product].has_value());
    EXPECT_TRUE(state.pool.free.contains(24));
  }));
  binding_->reset_counters();
  ASSERT_TRUE(compiler::execute(executable, in.values).has_value());
  EXPECT_EQ(workspace(), first);
  EXPECT_EQ(binding_->counters().allocations, 0u);
  EXPECT_EQ(binding_->counters().library_calls_of("getrf"), 2u);
}

// Two solves of different shapes in one plan: each run builds the workspace of one, then
// of the other, five buffers each time, and never keeps both.
TEST_F(LinalgRuns, AlternatingSolveShapesRebuildTheWorkspaceEachTime) {
  Inputs in(F32);
  TensorIr& g = in.graph;
  const NodeId a = drawn(in, "a", {3, 3}, 3.0);
  const auto executable =
      compile(g, {*g.solve(a, drawn(in, "b", {3, 1})), *g.solve(a, drawn(in, "c", {3, 2}))});
  const backend::ExecutionPlan<float>& plan = typed_plan<float>(executable);
  ASSERT_TRUE(compiler::execute(executable, in.values).has_value());
  binding_->reset_counters();
  const auto cpu = evaluate_many(compiler::compiled_plan(executable.plan), in.values);
  const auto device = compiler::execute(executable, in.values);
  ASSERT_TRUE(device.has_value()) << device.error();
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(linalg_agrees((*cpu)[i], (*device)[i], {0}));
  EXPECT_EQ(binding_->counters().allocations, 10u);
  EXPECT_TRUE((*plan.solver)->with([&](backend::Solver<float>& solver) {
    ASSERT_EQ(solver.workspaces.size(), 1u);
    EXPECT_EQ(solver.workspaces.begin()->first, (backend::SolveShape{1, 3, 2}));
  }));
}

// ---- failures ----------------------------------------------------------------------------

struct FailureCase {
  const char* op;
  bool float64;
  EmulationFaults faults;
  std::string message;
};

// Stacks of two 3 x 3 matrices (right-hand sides of two columns) through the op named;
// one matrix for eigh, whose statuses name the matrix even then.
NodeId failure_plan_output(Inputs& in, std::string_view op) {
  TensorIr& g = in.graph;
  const NodeId x = drawn(in, "x", {op.starts_with("eigh") ? 1u : 2u, 3, 3}, 3.0);
  if (op == "solve") return *g.solve(x, drawn(in, "b", {2, 3, 2}));
  return *g.linalg(x, *linalg::from_name(op));
}

// Every case on a plan of its own, whose solve workspace is not built yet. Calls are
// counted from the run's first: the solve makes its workspace query, then getrf and
// getrs per matrix; a Jacobi SVD creates its parameters, sets sorting, queries, sweeps
// each matrix and releases its parameters.
TEST_F(LinalgRuns, EachFailingLibraryStepEndsTheRunWithItsMessage) {
  const auto call = [](std::size_t at) { return EmulationFaults{.solver_call_at = at}; };
  const auto info = [](std::size_t at, int value) {
    return EmulationFaults{.solver_info_at = at, .solver_info = value};
  };
  const std::vector<FailureCase> cases = {
      {"solve", false, call(1), "CUSOLVER Sgetrf workspace query failed: " + kInjectedStatus},
      {"solve", true, call(2), "CUSOLVER Sgetrf failed: " + kInjectedStatus},
      {"solve", true, call(5), "CUSOLVER Sgetrs failed: " + kInjectedStatus},
      {"solve", false, info(4, -4), "CUSOLVER solve failed with devInfo=-4 for batch element 1"},
      {"solve", false, {.upload_at = 3}, "failed to reset CUSOLVER status: " + kInjectedDriver},
      {"solve", false, {.read_at = 1}, "failed to read CUSOLVER status: " + kInjectedDriver},
      {"det_sign", false, call(1), "CUSOLVER det_sign workspace query failed: " + kInjectedStatus},
      {"log_abs_det", true, call(3), "CUSOLVER log_abs_det failed: " + kInjectedStatus},
      {"det_sign", false, info(2, -3), "CUSOLVER det_sign failed with devInfo=-3 for batch element 1"},
      {"eigh_values", true, info(1, 2), "CUSOLVER eigh_values failed with devInfo=2 for batch element 0"},
      {"eigh_vectors", false, {.launch_at = 1}, "failed to launch CUDA symmetrization: " + kInjectedDriver},
      {"qr_r", false, call(1), "CUSOLVER geqrf workspace query failed: " + kInjectedStatus},
      {"qr_q", false, call(2), "CUSOLVER orgqr workspace query failed: " + kInjectedStatus},
      {"qr_q", true, info(2, -1), "CUSOLVER geqrf failed with devInfo=-1 for batch element 1"},
      {"qr_q_complete", false, info(3, -2), "CUSOLVER orgqr failed with devInfo=-2 for batch element 0"},
      {"svd_u", false, call(1), "CUSOLVER gesvdj parameter creation failed: " + kInjectedStatus},
      {"svd_s", false, call(2), "CUSOLVER gesvdj sort setting failed: " + kInjectedStatus},
      {"svd_vh", false, call(3), "CUSOLVER gesvdj workspace query failed: " + kInjectedStatus},
      {"svd_u_full", true, call(5), "CUSOLVER gesvdj failed: " + kInjectedStatus},
      {"svd_vh_full", false, call(6), "CUSOLVER gesvdj parameter release failed: " + kInjectedStatus},
      {"svd_s", false, info(2, 3), "CUSOLVER gesvdj failed with devInfo=3 for batch element 1"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.message);
    Inputs in(c.float64 ? F64 : F32);
    const auto executable = compile(in.graph, {failure_plan_output(in, c.op)}, c.float64);
    const std::size_t parameters_before = binding_->live_objects().gesvdj_infos;
    binding_->set_faults(c.faults);
    EXPECT_EQ(failure_of(compiler::execute(executable, in.values)), c.message);
    binding_->set_faults({});
    // The parameter object is released on every path but its own failing release.
    EXPECT_EQ(binding_->live_objects().gesvdj_infos - parameters_before,
              c.message.find("release") == std::string::npos ? 0u : 1u);
    // Square matrices: every factor is unique, complete ones included.
    const auto cpu = evaluate_many(compiler::compiled_plan(executable.plan), in.values);
    const auto device = compiler::execute(executable, in.values);
    ASSERT_TRUE(device.has_value()) << device.error();
    EXPECT_TRUE(linalg_agrees((*cpu)[0], (*device)[0], {0}));
  }
}

// A positive status of an LU factorisation is an exactly zero pivot, which the
// determinants turn into 0 and -inf; it is no error.
TEST_F(LinalgRuns, APositiveFactorisationStatusIsNoErrorForDeterminants) {
  Inputs in(F32);
  const NodeId x = drawn(in, "x", {2, 3, 3}, 3.0);
  const auto executable = compile(in.graph, {*in.graph.linalg(x, LinalgKind::DetSign)});
  const auto cpu = evaluate_many(compiler::compiled_plan(executable.plan), in.values);
  binding_->set_faults({.solver_info_at = 2, .solver_info = 2});
  const auto device = compiler::execute(executable, in.values);
  binding_->set_faults({});
  ASSERT_TRUE(device.has_value()) << device.error();
  EXPECT_TRUE(linalg_agrees((*cpu)[0], (*device)[0], {0, Check::Exact}));
}

// Extents beyond the library's 32-bit dimensions, and element counts beyond 64 bits, are
// refused before any buffer is touched (the buffers handed in are far too small).
TEST_F(LinalgRuns, SizesAreCheckedBeforeAnyWork) {
  Inputs in(F32);
  const auto executable = compile(in.graph, {*in.graph.linalg(drawn(in, "x", {2, 2}), LinalgKind::DetSign)});
  const backend::ExecutionPlan<float>& plan = typed_plan<float>(executable);
  const std::shared_ptr<const driver::Stream> stream = plan.context->default_stream();
  const driver::DeviceBuffer<float> buffer = *driver::DeviceBuffer<float>::zeroed(stream, 4);
  constexpr std::uint64_t kBeyond = std::uint64_t{1} << 31;
  const auto solve = [&](std::uint64_t batch, std::uint64_t n, std::uint64_t k) {
    return failure_of(backend::launch_cusolver_solve(stream, *plan.module, plan.solver, buffer, buffer,
                                                     buffer, batch, n, k));
  };
  EXPECT_EQ(solve(1, kBeyond, 1), "CUSOLVER solve dimension exceeds i32");
  EXPECT_EQ(solve(1, 2, kBeyond), "CUSOLVER solve right-hand-side columns exceed i32");
  EXPECT_EQ(solve(kBeyond * 4, kBeyond - 1, 1), "CUSOLVER solve factor size overflows usize");
  EXPECT_EQ(solve(kBeyond * 8, 1, kBeyond - 1), "CUSOLVER solve right-hand-side size overflows usize");
  const auto linalg = [&](LinalgKind kind, std::uint64_t batch, std::uint64_t n) {
    return failure_of(
        backend::launch_cusolver_linalg(stream, *plan.module, plan.solver, kind, buffer, buffer, batch, n));
  };
  EXPECT_EQ(linalg(LinalgKind::LogAbsDet, 1, kBeyond), "CUSOLVER log_abs_det dimension exceeds i32");
  EXPECT_EQ(linalg(LinalgKind::EighVectors, kBeyond * 4, kBeyond - 1),
            "CUSOLVER eigh_vectors matrix size overflows usize");
  EXPECT_EQ(backend::decompositions::as_i32(kBeyond - 1, "QR rank").value(), 2147483647);
  EXPECT_EQ(failure_of(backend::decompositions::as_i32(kBeyond, "QR rank")), "CUSOLVER QR rank exceeds i32");
  EXPECT_TRUE(
      (*plan.solver)->with([](backend::Solver<float>& solver) { EXPECT_TRUE(solver.workspaces.empty()); }));
}

// ---- without cuSOLVER ------------------------------------------------------------------------

class LinalgWithoutSolver : public LinalgRuns {
 protected:
  LinalgWithoutSolver() {
    binding_ = std::make_shared<EmulatedBinding>(EmulationOptions{.solver_available = false});
  }
};

// The sum before the solve runs its kernel; the solve then stops the run.
TEST_F(LinalgWithoutSolver, OtherNodesRunAndEachLinearAlgebraNodeIsRefused) {
  Inputs in(F32);
  TensorIr& g = in.graph;
  const NodeId x = drawn(in, "x", {3, 3}, 3.0);
  const auto executable = compile(g, {*g.sum(x), *g.solve(x, drawn(in, "b", {3, 2}))});
  const backend::ExecutionPlan<float>& plan = typed_plan<float>(executable);
  EXPECT_FALSE(plan.solver.has_value());
  binding_->reset_counters();
  EXPECT_EQ(failure_of(compiler::execute(executable, in.values)),
            "CUDA solve requires CUSOLVER, but libcusolver could not be loaded");
  EXPECT_EQ(binding_->counters().launches_of(format("morvex_node_{}", first_node_of<ops::Sum>(plan.plan))),
            1u);
  // Each kind alone after its input, on the same module: its program is the preamble.
  backend::InterpreterContext<float> context;
  context.stream = plan.context->default_stream();
  context.module = plan.module;
  context.constant_uploads = plan.constant_uploads;
  for (const LinalgKind kind : all_kinds<LinalgKind>()) {
    const TensorExecutionPlan alone = cuda_text_test::plan_of(
        {cuda_text_test::typed(ops::Input{"x"}, {3, 3}, F32),
         cuda_text_test::typed(ops::Linalg{0, kind},
                               *linalg::output_shape(kind, std::vector<std::size_t>{3, 3}), F32)});
    backend::Slots<float> slots;
    backend::BufferPool<float> pool;
    EXPECT_EQ(failure_of(backend::execute_device_program(alone, in.values, context, slots, pool, {}, true)),
              format("CUDA {} requires CUSOLVER, but libcusolver could not be loaded", kind_name(kind)));
  }
}

}  // namespace linalg_runs_test_local
}  // namespace morvex::cuda::emulation
