#include "compiler/compiler.hpp"

#include <algorithm>

#include "cuda/dlopen_binding.hpp"
#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/autodiff/evaluator_plans.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/regions/plan_checks.hpp"

namespace morvex::compiler {

namespace {

std::string target_unavailable(CompileTarget target) {
  return format("{} target is unavailable in this build", target_name(target));
}

// ---- the CUDA back end as far as this build goes ---------------------------------------
//
// Its compile entries check the plan before any device work and then probe the driver
// and NVRTC through the process's binding. Past the probes there is no back end yet to
// build a plan with. The device ordinal would choose the device after the probes, so
// nothing here reads it.

// `compile_in_context` for float32: the plan's validation (its message; the op name is
// dropped), then the driver probe, then the NVRTC probe.
std::string cuda_compile_failure(const TensorExecutionPlan& plan) {
  if (Result<void, UnsupportedOperation> valid = validate_cuda_plan(plan); !valid) {
    return std::move(valid).error().message;
  }
  const std::shared_ptr<cuda::Binding> binding = cuda::system_binding();
  if (Result<void> driver = binding->ensure_driver_available(); !driver) return std::move(driver).error();
  if (Result<void> nvrtc = binding->ensure_nvrtc_available(); !nvrtc) return std::move(nvrtc).error();
  return target_unavailable(CompileTarget::Cuda);
}

// `compile_float64`: every plan, nested ones included, must be free of float32 nodes; then
// the float64 program compiles in context like a float32 one.
std::string cuda_float64_compile_failure(const TensorExecutionPlan& plan) {
  if (Result<void, UnsupportedOperation> valid = validate_cuda_float64_plan(plan); !valid) {
    return std::move(valid).error().message;
  }
  return cuda_compile_failure(plan);
}

// The plan wrapped for a target without any check up front.
Result<ExecutablePlan> wrap_unchecked(TensorExecutionPlan plan, CompileTarget target) {
  switch (target) {
    case CompileTarget::Cpu: return executable::Cpu{std::move(plan)};
    case CompileTarget::Cuda: return fail(cuda_compile_failure(plan));
    case CompileTarget::Mlx: return executable::Mlx{std::move(plan)};
  }
  MORVEX_UNREACHABLE("unknown compile target");
}

// Whether the plan's own nodes (not its region bodies) include a float64 node: only then
// does the float64 lowering apply.
bool has_float64_node(const TensorExecutionPlan& plan) {
  return std::any_of(plan.nodes->begin(), plan.nodes->end(),
                     [](const TensorNode& node) { return node.dtype == TensorDType::F64; });
}

Result<ExecutablePlan, CompileError> checked_cuda(const TensorExecutionPlan& plan, bool float64) {
  const bool float64_lowering = float64 && has_float64_node(plan);
  if (Result<void, UnsupportedOperation> valid = validate_cuda_plan(plan); !valid) {
    return fail(CompileError(compile_error::Unsupported{valid.error().op, valid.error().message}));
  }
  if (float64_lowering) {
    if (Result<void, UnsupportedOperation> valid = validate_cuda_float64_plan(plan); !valid) {
      return fail(CompileError(compile_error::Unsupported{valid.error().op, valid.error().message}));
    }
    return fail(CompileError(compile_error::Cuda{cuda_float64_compile_failure(plan)}));
  }
  return fail(CompileError(compile_error::Cuda{cuda_compile_failure(plan)}));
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

Result<MorvexProgram> program(TensorIr ir, NodeId output) {
  MORVEX_TRY(ir.node_shape(output));
  return MorvexProgram{std::move(ir), output};
}

Result<MorvexMultiOutputProgram> multi_output_program(TensorIr ir, std::vector<NodeId> outputs) {
  if (outputs.empty()) return fail("execution plan requires at least one output");
  for (const NodeId output : outputs) MORVEX_TRY(ir.node_shape(output));
  return MorvexMultiOutputProgram{std::move(ir), std::move(outputs)};
}

Result<TensorExecutionPlan> freeze(const MorvexMultiOutputProgram& program) {
  return MORVEX_TRY(compile_plan(program.ir, program.outputs, false)).plan;
}

std::string_view target_name(const ExecutablePlan& executable) {
  return std::visit(Overloaded{
                        [](const executable::Cpu&) { return target_name(CompileTarget::Cpu); },
                        [](const executable::Mlx&) { return target_name(CompileTarget::Mlx); },
                    },
                    executable);
}

const TensorExecutionPlan& compiled_plan(const ExecutablePlan& executable) {
  return std::visit([](const auto& variant) -> const TensorExecutionPlan& { return variant.plan; },
                    executable);
}

Result<MorvexExecutable> compile_without_build_check(const MorvexProgram& program, CompileTarget target,
                                                     std::size_t /*device_ordinal*/) {
  TensorExecutionPlan plan = MORVEX_TRY(compile_cpu(program.ir, program.output));
  return MorvexExecutable{MORVEX_TRY(wrap_unchecked(std::move(plan), target))};
}

Result<MorvexMultiOutputExecutable> compile_many_without_build_check(const MorvexMultiOutputProgram& program,
                                                                     CompileTarget target,
                                                                     std::size_t /*device_ordinal*/) {
  TensorExecutionPlan plan = MORVEX_TRY(freeze(program));
  return MorvexMultiOutputExecutable{MORVEX_TRY(wrap_unchecked(std::move(plan), target))};
}

Result<MorvexMultiOutputExecutable> compile_many(const MorvexMultiOutputProgram& program,
                                                 CompileTarget target, std::size_t device_ordinal) {
  if (target == CompileTarget::Mlx) return fail(target_unavailable(target));
  return compile_many_without_build_check(program, target, device_ordinal);
}

Result<MorvexMultiOutputExecutable, CompileError> compile_many_checked(
    const MorvexMultiOutputProgram& program, CompileTarget target, std::size_t device_ordinal) {
  return compile_many_checked_with_precision(program, target, device_ordinal, false);
}

Result<MorvexMultiOutputExecutable, CompileError> compile_many_checked_with_precision(
    const MorvexMultiOutputProgram& program, CompileTarget target, std::size_t /*device_ordinal*/,
    bool float64) {
  if (target == CompileTarget::Mlx) {
    if (float64) {
      return fail(CompileError(compile_error::Unsupported{
          "float64",
          "MLX has no float64 arithmetic; precision=\"float64\" is supported on the CPU and CUDA"}));
    }
    return fail(CompileError(compile_error::TargetUnavailable{target_unavailable(target)}));
  }
  Result<TensorExecutionPlan> plan = freeze(program);
  if (!plan) return fail(CompileError(compile_error::Plan{std::move(plan).error()}));
  switch (target) {
    case CompileTarget::Cpu: return MorvexMultiOutputExecutable{executable::Cpu{std::move(*plan)}};
    case CompileTarget::Cuda: return MorvexMultiOutputExecutable{MORVEX_TRY(checked_cuda(*plan, float64))};
    case CompileTarget::Mlx: break;
  }
  MORVEX_UNREACHABLE("the MLX target is refused before compiling");
}

Result<DynamicTensor> execute(const MorvexExecutable& executable, const TensorInputs& inputs) {
  return std::visit(
      Overloaded{
          [&](const executable::Cpu& cpu) { return execute_cpu(cpu.plan, inputs); },
          [](const executable::Mlx&) -> Result<DynamicTensor> { return fail(std::string(kMlxUnavailable)); },
      },
      executable.plan);
}

Result<std::vector<DynamicTensor>> execute(const MorvexMultiOutputExecutable& executable,
                                           const TensorInputs& inputs) {
  return std::visit(Overloaded{
                        [&](const executable::Cpu& cpu) { return evaluate_many(cpu.plan, inputs); },
                        [](const executable::Mlx&) -> Result<std::vector<DynamicTensor>> {
                          return fail(std::string(kMlxUnavailable));
                        },
                    },
                    executable.plan);
}

}  // namespace morvex::compiler
