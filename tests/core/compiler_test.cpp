// The compiler facade: programs, compilation for each target and precision, the checks
// that precede CUDA device work, the runs of executables, and one executable run from
// several threads at once.
#include "compiler/compiler.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "eval_checks.hpp"

namespace morvex {
namespace compiler_test_local {

using namespace eval_test;
using namespace compiler;

// The expected result of every CUDA compile in these tests that passes the checks and reaches the
// driver. The tests therefore assume a host where the driver library cannot be loaded.
const std::string kCudaDriver =
    "CUDA driver library is unavailable. Install an NVIDIA driver that provides libcuda.so to use "
    "device=\"cuda\"";
// Every run of an MLX executable in this build fails with this text, even though compiling for MLX
// through the unchecked calls succeeds.
const std::string kMlxRun = "MLX backend is unavailable: build morvex on macOS with mlx feature on";

// x * y + 1 over inputs of shape [2]: nodes x, y, x*y, 1 and the sum, all of which the
// output needs.
struct Fixture {
  // The graph that owns the nodes. The ids below are only meaningful against it, or against a
  // program that copied it.
  TensorIr graph;
  NodeId x, y, product, result;
};

// With xy() as input, x=[2,-3] and y=[0.5,4] give product=[1,-12] and result=[2,-11]. The graph
// has five nodes: x, y, product, the constant and the sum. dtype sets only the two inputs, since
// scalar_constant takes no dtype here.
Fixture product_plus_one(TensorDType dtype = F64) {
  Fixture f;
  f.x = *f.graph.input_typed("x", {2}, dtype);
  f.y = *f.graph.input_typed("y", {2}, dtype);
  f.product = *f.graph.mul(f.x, f.y);
  f.result = *f.graph.add(f.product, f.graph.scalar_constant(1));
  return f;
}

// Values are chosen so that x*y+1 is exact in both F64 and F32, which lets tests compare against
// fixed numbers.
TensorInputs xy(TensorDType dtype = F64) {
  return inputs({{"x", value({2}, {2, -3}, dtype)}, {"y", value({2}, {0.5, 4}, dtype)}});
}

// Unwraps the program and fails the test if building it was refused.
MorvexMultiOutputProgram many(const TensorIr& graph, std::vector<NodeId> outputs) {
  return expect_value(multi_output_program(graph, std::move(outputs)));
}

// ---- programs -------------------------------------------------------------------------

TEST(Program, OutputsMustExist) {
  const Fixture f = product_plus_one();
  // Ids run up to node_count()-1, so count is the smallest id that does not exist.
  const std::size_t count = f.graph.node_count();
  expect_error(program(f.graph, count), format("node {} does not exist", count));
  EXPECT_EQ(expect_value(program(f.graph, f.result)).output, f.result);
  expect_error(multi_output_program(f.graph, {}), "execution plan requires at least one output");
  // With several missing ids, the error names the first one met, count, and not count+1.
  expect_error(multi_output_program(f.graph, {f.x, count, count + 1}),
               format("node {} does not exist", count));
  // Duplicate outputs are kept in order rather than merged.
  EXPECT_EQ(many(f.graph, {f.result, f.result}).outputs, (std::vector<NodeId>{f.result, f.result}));
}

// Nodes added to the graph after a program is built do not reach that program, so a program keeps
// its own copy of the graph.
TEST(Program, IsASnapshotOfTheGraph) {
  Fixture f = product_plus_one();
  const MorvexProgram single = expect_value(program(f.graph, f.result));
  const MorvexMultiOutputProgram multi = many(f.graph, {f.product});
  const std::size_t count = f.graph.node_count();
  ASSERT_TRUE(f.graph.tanh(f.result).has_value());
  EXPECT_EQ(single.ir.node_count(), count);
  EXPECT_EQ(multi.ir.node_count(), count);
  EXPECT_EQ(f.graph.node_count(), count + 1);
}

TEST(Program, FreezeCompilesEveryOutput) {
  const Fixture f = product_plus_one();
  // Duplicates keep their positions in the frozen plan, and positions 0 and 2 resolve to the same
  // plan node.
  const TensorExecutionPlan plan = expect_value(freeze(many(f.graph, {f.result, f.x, f.result})));
  EXPECT_EQ(plan.output_node_ids.size(), 3u);
  EXPECT_EQ(plan.output_node_ids[0], plan.output_node_ids[2]);
  // Node ids beyond the graph reach the plan compiler only through a hand-made program.
  expect_error(freeze(MorvexMultiOutputProgram{f.graph, {9}}), "node 9 does not exist");
}

// ---- the CPU target -------------------------------------------------------------------

TEST(CompileCpu, SingleAndMultipleOutputs) {
  const Fixture f = product_plus_one();
  const MorvexExecutable single = expect_value(
      compile_without_build_check(expect_value(program(f.graph, f.result)), CompileTarget::Cpu, 0));
  EXPECT_EQ(target_name(single.plan), "cpu");
  // All five nodes survive into the plan, because the output needs every one of them.
  EXPECT_EQ(compiled_plan(single.plan).nodes->size(), 5u);
  expect_tensor(execute(single, xy()), F64, {2}, {2, -11});

  // The unary + turns each captureless lambda into a plain function pointer, so both have one type
  // and can sit in one braced list. The checked and unchecked compile calls must then give
  // identical results.
  for (const auto compile :
       {+[](const MorvexMultiOutputProgram& p) { return compile_many(p, CompileTarget::Cpu, 0); },
        +[](const MorvexMultiOutputProgram& p) {
          return compile_many_without_build_check(p, CompileTarget::Cpu, 3);
        }}) {
    const MorvexMultiOutputExecutable multi =
        expect_value(compile(many(f.graph, {f.result, f.product, f.result})));
    const auto outputs = execute(multi, xy());
    ASSERT_TRUE(outputs.has_value()) << outputs.error();
    ASSERT_EQ(outputs->size(), 3u);
    expect_tensor((*outputs)[0], F64, {2}, {2, -11});
    // Output 1 is the bare product, [2*0.5, -3*4] = [1,-12], placed between two copies of the sum.
    expect_tensor((*outputs)[1], F64, {2}, {1, -12});
    expect_tensor((*outputs)[2], F64, {2}, {2, -11});
  }
}

// On the CPU, asking for float64 precision leaves an all-F32 graph unchanged: the plan has the
// same node count and the outputs stay F32 with the same values.
TEST(CompileCpu, Float32ValuesAndTheFloat64FlagChangesNothing) {
  const Fixture f = product_plus_one(F32);
  const auto program64 =
      compile_many_checked_with_precision(many(f.graph, {f.result}), CompileTarget::Cpu, 0, true);
  const auto program32 = compile_many_checked(many(f.graph, {f.result}), CompileTarget::Cpu, 0);
  ASSERT_TRUE(program64.has_value() && program32.has_value());
  EXPECT_EQ(target_name(program64->plan), "cpu");
  EXPECT_EQ(compiled_plan(program64->plan).nodes->size(), compiled_plan(program32->plan).nodes->size());
  for (const auto* executable : {&*program64, &*program32}) {
    const auto outputs = execute(*executable, xy(F32));
    ASSERT_TRUE(outputs.has_value()) << outputs.error();
    expect_tensor((*outputs)[0], F32, {2}, {2, -11});
  }
}

TEST(CompileCpu, RunsReportTheEvaluatorsMessages) {
  const Fixture f = product_plus_one();
  const MorvexExecutable single = expect_value(
      compile_without_build_check(expect_value(program(f.graph, f.result)), CompileTarget::Cpu, 0));
  // The evaluator's message reaches the caller through execute unchanged, whether an input is
  // missing or has the wrong shape.
  expect_error(execute(single, inputs({{"x", value({2}, {1, 2})}})), "missing input \"y\"");
  expect_error(execute(single, inputs({{"x", value({3}, {1, 2, 3})}, {"y", value({2}, {1, 2})}})),
               "input \"x\" has shape [3], expected [2]");
}

// An output id beyond the graph, which only a hand-made program can hold, is a failure of
// the plan compiler.
TEST(CompileCpu, PlanCompilerFailures) {
  const Fixture f = product_plus_one();
  // Building the program by hand skips the id check that program() and multi_output_program()
  // perform, so the bad id first reaches the plan compiler.
  const MorvexMultiOutputProgram broken{f.graph, {42}};
  expect_error(compile_many(broken, CompileTarget::Cpu, 0), "node 42 does not exist");
  const auto checked = compile_many_checked(broken, CompileTarget::Cpu, 0);
  ASSERT_FALSE(checked.has_value());
  // The checked call returns the same text as a typed error, so callers can tell plan failures
  // apart from target or backend ones.
  ASSERT_TRUE(std::holds_alternative<compile_error::Plan>(checked.error()));
  EXPECT_EQ(std::get<compile_error::Plan>(checked.error()).message, "node 42 does not exist");
}

// ---- MLX ------------------------------------------------------------------------------

TEST(CompileMlx, UncheckedRoadsCompileAndEveryRunFails) {
  // The unchecked calls build an executable labelled for MLX. The missing backend shows up only
  // when the executable is run.
  const Fixture f = product_plus_one();
  const MorvexExecutable single = expect_value(
      compile_without_build_check(expect_value(program(f.graph, f.result)), CompileTarget::Mlx, 0));
  EXPECT_EQ(target_name(single.plan), "mlx");
  expect_error(execute(single, xy()), kMlxRun);
  const MorvexMultiOutputExecutable multi =
      expect_value(compile_many_without_build_check(many(f.graph, {f.result}), CompileTarget::Mlx, 0));
  EXPECT_EQ(target_name(multi.plan), "mlx");
  expect_error(execute(multi, xy()), kMlxRun);
}

TEST(CompileMlx, CheckedRoadsRefuseTheTargetBeforeCompiling) {
  const Fixture f = product_plus_one();
  const MorvexMultiOutputProgram broken{f.graph, {42}};
  // The broken id 42 is never reported, which shows the target check comes before any plan
  // compilation.
  expect_error(compile_many(broken, CompileTarget::Mlx, 0), "mlx target is unavailable in this build");
  const auto unavailable = compile_many_checked(broken, CompileTarget::Mlx, 0);
  ASSERT_TRUE(std::holds_alternative<compile_error::TargetUnavailable>(unavailable.error()));
  EXPECT_EQ(std::get<compile_error::TargetUnavailable>(unavailable.error()).message,
            "mlx target is unavailable in this build");
  // With float64 requested, the precision refusal comes before the availability refusal. It
  // arrives as Unsupported with op "float64".
  const auto float64 = compile_many_checked_with_precision(broken, CompileTarget::Mlx, 0, true);
  ASSERT_TRUE(std::holds_alternative<compile_error::Unsupported>(float64.error()));
  EXPECT_EQ(std::get<compile_error::Unsupported>(float64.error()).op, "float64");
  EXPECT_EQ(std::get<compile_error::Unsupported>(float64.error()).message,
            "MLX has no float64 arithmetic; precision=\"float64\" is supported on the CPU and CUDA");
}

// ---- CUDA without a driver ----------------------------------------------------------

struct CudaCase {
  // Label that SCOPED_TRACE attaches to any failure in this case.
  const char* name;
  TensorDType x_dtype;
  TensorDType y_dtype;
  // The value of the scalar constant that is added last. kNegInf triggers the non-finite check.
  double constant;
  // The precision flag passed to the checked compile.
  bool float64;
  const char* op;  // of an Unsupported error; null for a CUDA compile failure
  std::string message;
};

// Each case builds x, y, x cast to y's dtype, their product, and the product plus a constant. It
// then checks which check stops the compile.
TEST(CompileCuda, CheckedRoadChecksBeforeDeviceWork) {
  constexpr double kNegInf = -kInf;
  // Node ids are those of the compiled plan.
  const auto constant = [](int node) {
    return format(
        "CUDA backend does not support non-finite constants (node {} is -inf); use a finite bound "
        "instead, or run the function on the CPU",
        node);
  };
  // Node 1 is y, the first float32 node when y alone is F32.
  const std::string kFloat32 =
      "CUDA precision=\"float64\" cannot execute float32 node 1 (input): the float64 lowering runs every "
      "floating "
      "node in double; cast the value to float64 or use the default precision";
  // The non-finite constant check runs before the float32 check: the F64/F32 float64 case with
  // -inf reports the constant. Cases that pass every check fail only at the driver. Without the
  // flag, or with only float32 nodes, the float32 check does not fire.
  const CudaCase cases[] = {
      {"finite float64", F64, F64, 1, false, nullptr, kCudaDriver},
      {"finite float64 lowered", F64, F64, 1, true, nullptr, kCudaDriver},
      {"non-finite constant", F64, F64, kNegInf, false, "constant", constant(2)},
      {"non-finite constant before float32", F64, F32, kNegInf, true, "constant", constant(4)},
      {"float32 and float64 nodes lowered to float64", F64, F32, 1, true, "float32", kFloat32},
      {"only float32 nodes compile for float32", F32, F32, 1, true, nullptr, kCudaDriver},
      {"mixed without the flag", F64, F32, 1, false, nullptr, kCudaDriver},
  };
  for (const CudaCase& c : cases) {
    SCOPED_TRACE(c.name);
    TensorIr graph;
    const NodeId x = *graph.input_typed("x", {2}, c.x_dtype);
    const NodeId y = *graph.input_typed("y", {2}, c.y_dtype);
    const NodeId x_as_y = *graph.cast(x, c.y_dtype);
    const NodeId output = *graph.add(*graph.mul(x_as_y, y), graph.scalar_constant(c.constant));
    const auto result =
        compile_many_checked_with_precision(many(graph, {output}), CompileTarget::Cuda, 0, c.float64);
    ASSERT_FALSE(result.has_value());
    // A null op means the checks all passed and the failure is the driver load, reported as the
    // Cuda alternative.
    if (c.op == nullptr) {
      ASSERT_TRUE(std::holds_alternative<compile_error::Cuda>(result.error()));
      EXPECT_EQ(std::get<compile_error::Cuda>(result.error()).message, c.message);
    } else {
      ASSERT_TRUE(std::holds_alternative<compile_error::Unsupported>(result.error()));
      EXPECT_EQ(std::get<compile_error::Unsupported>(result.error()).op, c.op);
      EXPECT_EQ(std::get<compile_error::Unsupported>(result.error()).message, c.message);
    }
  }
}

TEST(CompileCuda, UncheckedRoadsReportMessages) {
  TensorIr graph;
  // An empty shape makes x a scalar.
  const NodeId x = *graph.input_typed("x", {}, F64);
  const NodeId bounded = *graph.add(x, graph.scalar_constant(kInf));
  const NodeId finite = *graph.add(x, graph.scalar_constant(2));
  // Node 1 is the inf constant, created right after x.
  const std::string kConstant =
      "CUDA backend does not support non-finite constants (node 1 is inf); use a finite bound instead, or "
      "run "
      "the function on the CPU";
  expect_error(compile_without_build_check(expect_value(program(graph, bounded)), CompileTarget::Cuda, 0),
               kConstant);
  // Listing the finite output first still yields the constant error, because the whole program is
  // checked before any driver work.
  expect_error(compile_many_without_build_check(many(graph, {finite, bounded}), CompileTarget::Cuda, 1),
               kConstant);
  expect_error(compile_without_build_check(expect_value(program(graph, finite)), CompileTarget::Cuda, 0),
               kCudaDriver);
  // compile_many reaches the driver for a finite graph, so its failure is the driver message
  // rather than a target refusal.
  expect_error(compile_many(many(graph, {finite}), CompileTarget::Cuda, 0), kCudaDriver);
  // The same graph runs on the CPU, infinity included.
  const MorvexExecutable cpu =
      expect_value(compile_without_build_check(expect_value(program(graph, bounded)), CompileTarget::Cpu, 0));
  // On the CPU, 1+inf evaluates to inf with no check raised.
  expect_tensor(execute(cpu, inputs({{"x", value({}, {1})}})), F64, {}, {kInf});
}

// ---- one executable, several threads ---------------------------------------------------

// A program with fused element-wise regions, a matrix product, a reduction and float32
// rounding, run by eight threads at once; each run must give the bits of a lone run.
TEST(Execute, ConcurrentRunsOfOneExecutableGiveTheSameBits) {
  TensorIr graph;
  const NodeId a = *graph.input_typed("a", {16, 16}, F64);
  const NodeId b = *graph.input_typed("b", {16, 16}, F32);
  // chain = tanh(a*0.37) + exp(a) - 1.5. The element-wise steps between a and the matrix product
  // form the fused region.
  NodeId chain = *graph.tanh(*graph.mul(a, graph.scalar_constant(0.37)));
  chain = *graph.sub(*graph.add(chain, *graph.exp(a)), graph.scalar_constant(1.5));
  const NodeId product = *graph.matmul(chain, chain);
  // The cast rounds the F64 product to F32 before b is added. summed reduces tanh(rounded) over
  // axis 1, giving shape [16].
  const NodeId rounded = *graph.add(*graph.cast(product, F32), b);
  const NodeId summed = *graph.sum_axis(*graph.tanh(rounded), 1);
  const MorvexMultiOutputExecutable executable =
      expect_value(compile_many(many(graph, {summed, product, rounded}), CompileTarget::Cpu, 0));

  // The inputs are 16*16 = 256 values, fixed and reproducible, so every run sees the same data.
  std::vector<double> a_values(256), b_values(256);
  for (std::size_t i = 0; i < 256; ++i) {
    a_values[i] = std::sin(0.1 * static_cast<double>(i)) * 3;
    b_values[i] = std::cos(0.7 * static_cast<double>(i));
  }
  const TensorInputs in = inputs({{"a", value({16, 16}, a_values)}, {"b", value({16, 16}, b_values, F32)}});
  // A single-threaded run, taken before any thread starts, is the reference for every concurrent
  // result.
  const auto lone = execute(executable, in);
  ASSERT_TRUE(lone.has_value()) << lone.error();

  constexpr int kThreads = 8;
  constexpr int kRuns = 20;
  // Each thread waits on the latch until all eight have arrived, so their runs overlap as much as
  // possible.
  std::latch start(kThreads);
  // One slot per thread for results and failures means no thread writes to storage another thread
  // uses.
  std::vector<std::vector<std::vector<DynamicTensor>>> seen(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int run = 0; run < kRuns; ++run) {
        auto outputs = execute(executable, in);
        // On the first failure the thread records the message and stops, which leaves its seen
        // list short of kRuns.
        if (!outputs) {
          failures[t] = outputs.error();
          return;
        }
        seen[t].push_back(std::move(*outputs));
      }
    });
  }
  // Every thread must have finished before its slots are read.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    // Failures are checked before counts, so a failing thread reports its message rather than a
    // short list.
    ASSERT_EQ(failures[t], "");
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kRuns));
    for (const auto& outputs : seen[t]) {
      ASSERT_EQ(outputs.size(), lone->size());
      for (std::size_t k = 0; k < outputs.size(); ++k) {
        EXPECT_EQ(outputs[k].dtype, (*lone)[k].dtype);
        EXPECT_EQ(outputs[k].shape, (*lone)[k].shape);
        const std::vector<double> got = ref::read_elements(outputs[k]);
        const std::vector<double> want = ref::read_elements((*lone)[k]);
        ASSERT_EQ(got.size(), want.size());
        // same_bits compares the exact bit patterns of the values read back, so even a last-place
        // rounding difference between runs fails the test.
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(same_bits(got[i], want[i])) << k << " " << i;
      }
    }
  }
  // The inputs were read, never written.
  EXPECT_EQ(ref::read_elements(in.at("a")), a_values);
}

}  // namespace compiler_test_local
}  // namespace morvex
