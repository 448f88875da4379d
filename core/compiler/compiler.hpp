// The compiler facade: the one place where a finished graph becomes something that runs.
//
// A program is a snapshot of a graph (an O(1) copy sharing the graph's containers, so
// nodes appended to the source graph later never reach it) with one or several output
// ids. Compiling it builds the execution plan (`compile_plan`, outside a region body)
// and wraps the plan for a target:
//
//   cpu    the plan, run by the CPU evaluator;
//   cuda   the plan compiled for a GPU (an opaque CUDA executable of the back end, which
//          keeps every GPU type to itself): the plan's checks, the driver and NVRTC probes
//          (failing with their install advice where the libraries are missing), one
//          program through NVRTC into one module; compilations reach the driver through
//          the process's binding unless a caller hands another (`cuda::Driver`, tests);
//   mlx    not in this build: the unchecked entries return an executable whose every run
//          fails, the checked ones refuse the target before compiling anything.
//
// Nothing here knows Python; failures are messages or a `CompileError`, and the Python
// layer chooses the exception classes. The facade keeps no state and takes no locks. An
// executable never changes after compilation, so one may be run from several threads at
// once.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cuda/cuda.hpp"
#include "support/result.hpp"
#include "tensor_ir/graph/graph.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex::compiler {

enum class CompileTarget { Cpu = 0, Cuda = 1, Mlx = 2 };

// "cpu", "cuda", "mlx".
std::string_view target_name(CompileTarget target);

inline constexpr std::string_view kMlxUnavailable =
    "MLX backend is unavailable: build morvex on macOS with mlx feature on";

// A single-output program; `output` exists in `ir`.
struct MorvexProgram {
  TensorIr ir;
  NodeId output = 0;
};

// A program of at least one output; each exists in `ir`, and an id may occur twice.
struct MorvexMultiOutputProgram {
  TensorIr ir;
  std::vector<NodeId> outputs;
};

// Fails with "node {} does not exist" when the output is not a node of `ir`.
Result<MorvexProgram> program(TensorIr ir, NodeId output);
// Fails with "execution plan requires at least one output" for an empty list, otherwise
// as `program` for the first missing id.
Result<MorvexMultiOutputProgram> multi_output_program(TensorIr ir, std::vector<NodeId> outputs);

// The plan of all outputs, as the plan compiler makes it.
Result<TensorExecutionPlan> freeze(const MorvexMultiOutputProgram& program);

// What a compiled program runs on. Every variant holds the plan it was compiled from.
namespace executable {
struct Cpu {
  TensorExecutionPlan plan;
};
// The plan compiled for the GPU, run by the CUDA back end.
struct Cuda {
  TensorExecutionPlan plan;
  std::shared_ptr<const cuda::Executable> compiled;
};
// A target this build lacks: every run fails with `kMlxUnavailable`.
struct Mlx {
  TensorExecutionPlan plan;
};
}  // namespace executable

using ExecutablePlan = std::variant<executable::Cpu, executable::Cuda, executable::Mlx>;

// The name of the target an executable runs on: "cpu", "cuda", "mlx".
std::string_view target_name(const ExecutablePlan& executable);
// The plan an executable was compiled from (its node count, its outputs).
const TensorExecutionPlan& compiled_plan(const ExecutablePlan& executable);

struct MorvexExecutable {
  ExecutablePlan plan;
};

struct MorvexMultiOutputExecutable {
  ExecutablePlan plan;
};

// The failure of the checked multi-output compilation.
namespace compile_error {
struct TargetUnavailable {
  std::string message;
};
struct Plan {
  std::string message;
};
struct Unsupported {
  std::string op;
  std::string message;
};
struct Cuda {
  std::string message;
};
}  // namespace compile_error

using CompileError = std::variant<compile_error::TargetUnavailable, compile_error::Plan,
                                  compile_error::Unsupported, compile_error::Cuda>;

// The single-output compile entry of a traced program: any target, no target refused up front.
Result<MorvexExecutable> compile_without_build_check(const MorvexProgram& program, CompileTarget target,
                                                     std::size_t device_ordinal,
                                                     const cuda::Driver& driver = {});
// All outputs, any target.
Result<MorvexMultiOutputExecutable> compile_many_without_build_check(const MorvexMultiOutputProgram& program,
                                                                     CompileTarget target,
                                                                     std::size_t device_ordinal,
                                                                     const cuda::Driver& driver = {});
// As `compile_many_without_build_check`, refusing "mlx" before compiling anything.
Result<MorvexMultiOutputExecutable> compile_many(const MorvexMultiOutputProgram& program,
                                                 CompileTarget target, std::size_t device_ordinal,
                                                 const cuda::Driver& driver = {});
// The checked compile entry: failures keep their kind.
Result<MorvexMultiOutputExecutable, CompileError> compile_many_checked(
    const MorvexMultiOutputProgram& program, CompileTarget target, std::size_t device_ordinal,
    const cuda::Driver& driver = {});
// With `float64` set, a CUDA plan that has float64 nodes of its own is lowered with
// every floating node in double (and must then hold no float32 node anywhere); the flag
// changes nothing on the CPU.
Result<MorvexMultiOutputExecutable, CompileError> compile_many_checked_with_precision(
    const MorvexMultiOutputProgram& program, CompileTarget target, std::size_t device_ordinal, bool float64,
    const cuda::Driver& driver = {});

// The output for `inputs` (named values, checked against the plan's inputs by the
// evaluator).
Result<DynamicTensor> execute(const MorvexExecutable& executable, const TensorInputs& inputs);
// One value per output id, in order; a repeated id gives two values.
Result<std::vector<DynamicTensor>> execute(const MorvexMultiOutputExecutable& executable,
                                           const TensorInputs& inputs);
// The same from values the caller lends for the run (no copies where the plan runs
// straight from them), with the same checks and messages.
Result<DynamicTensor> execute_lent(const MorvexExecutable& executable, std::span<const LentInput> inputs);
Result<std::vector<DynamicTensor>> execute_lent(const MorvexMultiOutputExecutable& executable,
                                                std::span<const LentInput> inputs);

}  // namespace morvex::compiler
