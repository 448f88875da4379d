/*
 * Turns a program (a graph snapshot with its output ids) into an executable for one target, then
 * runs that executable. A program is accepted only if the graph can give a shape for each output
 * id. Compiling freezes the program into an execution plan: `compile_cpu` for a single output,
 * `compile_plan` through `freeze` for several. The plan is then kept as it is for cpu and mlx, or
 * handed to `cuda::compile_executable` for cuda. The unchecked entries refuse no target and fail
 * with plain messages; the checked entries refuse mlx first, run the CUDA plan checks before any
 * compilation, and sort failures into `CompileError` kinds.
 */
#include "compiler/compiler.hpp"

#include <algorithm>

#include "cuda/checks/checks.hpp"
#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/eval/evaluator.hpp"

namespace morvex::compiler {

namespace {

// Shared by `compile_many` and the checked entry when they refuse mlx, for example "mlx target is
// unavailable in this build".
std::string target_unavailable(CompileTarget target) {
  return format("{} target is unavailable in this build", target_name(target));
}

// The plan compiled for the GPU (float32, the precision of every unchecked entry). Its
// failures, the plan checks' included, are plain messages.
Result<ExecutablePlan> compile_cuda(TensorExecutionPlan plan, std::size_t device_ordinal,
                                    cuda::Precision precision, const cuda::Driver& driver) {
  // The plan is moved into the result only after this call succeeds, because the call reads it
  // first; on failure MORVEX_TRY returns the compile message.
  std::shared_ptr<const cuda::Executable> compiled =
      MORVEX_TRY(cuda::compile_executable(plan, device_ordinal, precision, driver));
  return executable::Cuda{std::move(plan), std::move(compiled)};
}

// The plan wrapped for a target without any check up front.
Result<ExecutablePlan> wrap_unchecked(TensorExecutionPlan plan, CompileTarget target,
                                      std::size_t device_ordinal, const cuda::Driver& driver) {
  // Mlx is wrapped without compiling anything, so its failure shows up only when it runs, as
  // `kMlxUnavailable`.
  switch (target) {
    case CompileTarget::Cpu: return executable::Cpu{std::move(plan)};
    case CompileTarget::Cuda:
      return compile_cuda(std::move(plan), device_ordinal, cuda::Precision::Float32, driver);
    case CompileTarget::Mlx: return executable::Mlx{std::move(plan)};
  }
  // Reached only by a value outside the three enumerators.
  MORVEX_UNREACHABLE("unknown compile target");
}

// Whether the plan's own nodes (not its region bodies) include a float64 node: only then
// does the float64 lowering apply.
bool has_float64_node(const TensorExecutionPlan& plan) {
  // Only `plan.nodes` is scanned, so a plan whose float64 nodes sit only inside region bodies
  // still compiles in float32 when the flag is set.
  return std::any_of(plan.nodes->begin(), plan.nodes->end(),
                     [](const TensorNode& node) { return node.dtype == TensorDType::F64; });
}

// The checks come first and keep their kind (the refused operation); the compilation's
// own failures, which repeat the checks, are CUDA errors.
Result<ExecutablePlan, CompileError> checked_cuda(TensorExecutionPlan plan, std::size_t device_ordinal,
                                                  bool float64, const cuda::Driver& driver) {
  // This is computed before the plan is moved. With the flag set but every top-level node float32,
  // the result is false: the float64 check is skipped and the precision stays Float32.
  const bool float64_lowering = float64 && has_float64_node(plan);
  // The general checks run on every plan before any driver or NVRTC work, so a refused operation
  // comes back as Unsupported with its op name.
  if (Result<void, UnsupportedOperation> valid = cuda::validate_plan(plan); !valid) {
    return fail(CompileError(compile_error::Unsupported{valid.error().op, valid.error().message}));
  }
  if (float64_lowering) {
    if (Result<void, UnsupportedOperation> valid = cuda::checks::validate_float64_plan(plan); !valid) {
      return fail(CompileError(compile_error::Unsupported{valid.error().op, valid.error().message}));
    }
  }
  Result<ExecutablePlan> compiled =
      compile_cuda(std::move(plan), device_ordinal,
                   float64_lowering ? cuda::Precision::Float64 : cuda::Precision::Float32, driver);
  // Any failure after the checks have passed is reported as the Cuda kind.
  if (!compiled) return fail(CompileError(compile_error::Cuda{std::move(compiled).error()}));
  return std::move(*compiled);
}

}  // namespace

std::string_view target_name(CompileTarget target) {
  switch (target) {
    case CompileTarget::Cpu: return "cpu";
    case CompileTarget::Cuda: return "cuda";
    case CompileTarget::Mlx: return "mlx";
  }
  MORVEX_UNREACHABLE("unknown compile target");
}

// `node_shape` serves only as an existence check; its "node does not exist" failure is passed
// straight on.
Result<MorvexProgram> program(TensorIr ir, NodeId output) {
  MORVEX_TRY(ir.node_shape(output));
  return MorvexProgram{std::move(ir), output};
}

Result<MorvexMultiOutputProgram> multi_output_program(TensorIr ir, std::vector<NodeId> outputs) {
  // An empty list is refused before any id is looked up.
  if (outputs.empty()) return fail("execution plan requires at least one output");
  for (const NodeId output : outputs) MORVEX_TRY(ir.node_shape(output));
  return MorvexMultiOutputProgram{std::move(ir), std::move(outputs)};
}

Result<TensorExecutionPlan> freeze(const MorvexMultiOutputProgram& program) {
  // Only the `.plan` member of the plan compiler's result is kept.
  return MORVEX_TRY(compile_plan(program.ir, program.outputs, false)).plan;
}

std::string_view target_name(const ExecutablePlan& executable) {
  return std::visit(Overloaded{
                        [](const executable::Cpu&) { return target_name(CompileTarget::Cpu); },
                        [](const executable::Cuda&) { return target_name(CompileTarget::Cuda); },
                        [](const executable::Mlx&) { return target_name(CompileTarget::Mlx); },
                    },
                    executable);
}

// Every variant has a member named `plan`, so one generic lambda covers all three.
const TensorExecutionPlan& compiled_plan(const ExecutablePlan& executable) {
  return std::visit([](const auto& variant) -> const TensorExecutionPlan& { return variant.plan; },
                    executable);
}

Result<MorvexExecutable> compile_without_build_check(const MorvexProgram& program, CompileTarget target,
                                                     std::size_t device_ordinal, const cuda::Driver& driver) {
  // The single-output path builds the plan with `compile_cpu` whatever the target, then wraps it.
  TensorExecutionPlan plan = MORVEX_TRY(compile_cpu(program.ir, program.output));
  return MorvexExecutable{MORVEX_TRY(wrap_unchecked(std::move(plan), target, device_ordinal, driver))};
}

Result<MorvexMultiOutputExecutable> compile_many_without_build_check(const MorvexMultiOutputProgram& program,
                                                                     CompileTarget target,
                                                                     std::size_t device_ordinal,
                                                                     const cuda::Driver& driver) {
  TensorExecutionPlan plan = MORVEX_TRY(freeze(program));
  return MorvexMultiOutputExecutable{
      MORVEX_TRY(wrap_unchecked(std::move(plan), target, device_ordinal, driver))};
}

Result<MorvexMultiOutputExecutable> compile_many(const MorvexMultiOutputProgram& program,
                                                 CompileTarget target, std::size_t device_ordinal,
                                                 const cuda::Driver& driver) {
  // Mlx is refused here, whereas `compile_many_without_build_check` would return an Mlx executable
  // that fails on every run.
  if (target == CompileTarget::Mlx) return fail(target_unavailable(target));
  return compile_many_without_build_check(program, target, device_ordinal, driver);
}

Result<MorvexMultiOutputExecutable, CompileError> compile_many_checked(
    const MorvexMultiOutputProgram& program, CompileTarget target, std::size_t device_ordinal,
    const cuda::Driver& driver) {
  return compile_many_checked_with_precision(program, target, device_ordinal, false, driver);
}

Result<MorvexMultiOutputExecutable, CompileError> compile_many_checked_with_precision(
    const MorvexMultiOutputProgram& program, CompileTarget target, std::size_t device_ordinal, bool float64,
    const cuda::Driver& driver) {
  // Asking for float64 on mlx gives Unsupported "float64" rather than TargetUnavailable, so the
  // caller sees the precision as the reason.
  if (target == CompileTarget::Mlx) {
    if (float64) {
      return fail(CompileError(compile_error::Unsupported{
          "float64",
          "MLX has no float64 arithmetic; precision=\"float64\" is supported on the CPU and CUDA"}));
    }
    return fail(CompileError(compile_error::TargetUnavailable{target_unavailable(target)}));
  }
  Result<TensorExecutionPlan> plan = freeze(program);
  // A failure to freeze the program is given the Plan kind.
  if (!plan) return fail(CompileError(compile_error::Plan{std::move(plan).error()}));
  switch (target) {
    // The CPU takes the plan with no further checks, and the `float64` flag has no effect here.
    case CompileTarget::Cpu: return MorvexMultiOutputExecutable{executable::Cpu{std::move(*plan)}};
    case CompileTarget::Cuda:
      return MorvexMultiOutputExecutable{
          MORVEX_TRY(checked_cuda(std::move(*plan), device_ordinal, float64, driver))};
    case CompileTarget::Mlx: break;
  }
  // Reachable only if the Mlx early return above is removed.
  MORVEX_UNREACHABLE("the MLX target is refused before compiling");
}

Result<DynamicTensor> execute(const MorvexExecutable& executable, const TensorInputs& inputs) {
  return std::visit(
      Overloaded{
          [&](const executable::Cpu& cpu) { return execute_cpu(cpu.plan, inputs); },
          [&](const executable::Cuda& cuda) { return cuda.compiled->execute(inputs); },
          [](const executable::Mlx&) -> Result<DynamicTensor> { return fail(std::string(kMlxUnavailable)); },
      },
      executable.plan);
}

Result<std::vector<DynamicTensor>> execute(const MorvexMultiOutputExecutable& executable,
                                           const TensorInputs& inputs) {
  return std::visit(Overloaded{
                        [&](const executable::Cpu& cpu) { return evaluate_many(cpu.plan, inputs); },
                        [&](const executable::Cuda& cuda) { return cuda.compiled->execute_many(inputs); },
                        [](const executable::Mlx&) -> Result<std::vector<DynamicTensor>> {
                          return fail(std::string(kMlxUnavailable));
                        },
                    },
                    executable.plan);
}

Result<DynamicTensor> execute_lent(const MorvexExecutable& executable, std::span<const LentInput> inputs) {
  // Only a single-output CPU executable runs straight from the lent values; every other target
  // copies them into `TensorInputs` first.
  if (const auto* cpu = std::get_if<executable::Cpu>(&executable.plan)) return execute_cpu_lent(cpu->plan, inputs);
  return execute(executable, tensor_inputs(inputs));
}

Result<std::vector<DynamicTensor>> execute_lent(const MorvexMultiOutputExecutable& executable,
                                                std::span<const LentInput> inputs) {
  // Multi-output runs always convert the lent values into `TensorInputs`, even on the CPU.
  return execute(executable, tensor_inputs(inputs));
}

}  // namespace morvex::compiler
