// A plan compiled for one GPU, and its compilation.
//
// `compile_in_context<T>` turns a `TensorExecutionPlan` into an `ExecutionPlan<T>`, T
// being the element type of every floating value on the device (float, or double for
// precision "float64"). One compilation checks the plan (the plans of its regions
// included, host-driven loop regions as the host will run them), probes the driver and
// NVRTC, decides once which loop nodes run from the host, works out the interpreter's
// tables of the plan (plan_tables.hpp), assembles one CUDA C program for the whole plan
// (the per-node program, which writes no kernel for host-driven nodes, or the whole-plan
// element-wise kernel; then the matmul-bias-tanh epilogue when the plan is that pattern;
// then one kernel per fusion region), rewrites it for T, compiles it once with NVRTC,
// loads it as one module, looks up the kernel of each node the interpreter launches,
// creates the cuBLAS and cuSOLVER handles the installed libraries allow, compiles every
// Cond branch and every host-driven loop group's region programs as sub-plans in the same
// context, and computes the buffer pool's budget. Nothing is launched. Every failure is a message, and everything built up to it
// (context reference, module, handles, sub-plans) is dropped.
//
// The order of the checks is observable: validation, the driver probe and the NVRTC probe
// come before any text; text failures before any context exists; the float64 rewrite,
// NVRTC and the module load after it; the library handles before any sub-plan; Cond
// branches in node order, each node's first branch before its second, then the host
// loops in node order; the budget last.
//
// A compiled plan is immutable except behind its mutexes (the state, the library
// handles) and shares its context with its sub-plans. Everything it does on the device
// goes through the `driver::Binding` it was compiled with, the process's driver or an
// emulation of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "cuda/backend/buffer_pool.hpp"
#include "cuda/backend/fast_paths.hpp"
#include "cuda/backend/plan_tables.hpp"
#include "cuda/backend/solver/solver.hpp"
#include "cuda/driver/binding.hpp"
#include "cuda/driver/device_objects.hpp"
#include "cuda/driver/library_handle.hpp"
#include "support/poison_mutex.hpp"
#include "support/result.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex::cuda::backend {

// The device a plan compiled without a parent context is built for, and the binding that
// reaches its driver.
struct Backend {
  std::size_t device_ordinal = 0;
  std::shared_ptr<driver::Binding> binding;
};

template <class T>
struct ExecutionPlan;

// A host-driven loop group's compiled region programs (host_loops/host_loop.hpp).
template <class T>
struct HostLoop;

// The two compiled branch plans of a Cond node, in the node's order: `first` runs when the
// predicate is true.
template <class T>
struct CondBranches {
  std::shared_ptr<const ExecutionPlan<T>> first;
  std::shared_ptr<const ExecutionPlan<T>> second;
};

template <class T>
struct ExecutionPlan {
  // Present when the plan is tanh(lhs @ rhs + bias): the module then holds the epilogue
  // kernel, and runs take that fast path.
  std::optional<MatmulBiasTanhEpilogue> epilogue;
  TensorExecutionPlan plan;
  // What every run of the device interpreter needs of `plan` alone (plan_tables.hpp).
  std::shared_ptr<const PlanTables> tables;
  // Shared with the parent plan when compiled inside one, and with every sub-plan.
  std::shared_ptr<const driver::Context> context;
  // Loaded from this plan's one program text.
  std::shared_ptr<const driver::Module> module;
  // By node id, the kernel a run of the interpreter launches for the node (its region's
  // kernel at a fusion region's root, else the node's own), looked up in `module` once
  // after it loads. Empty where there is none or the lookup failed (a run then looks
  // again and reports that failure itself), and for a plan that takes a fast path.
  std::shared_ptr<const std::vector<std::optional<driver::Function>>> node_kernels;
  std::optional<driver::SharedBlasHandle> blas;
  std::optional<SharedSolver<T>> solver;
  // Value slots and buffer pool; every run holds this lock from start to end.
  std::shared_ptr<PoisonMutex<ExecutionState<T>>> state;
  // One entry per Cond node.
  std::map<NodeId, CondBranches<T>> cond_branches;
  // One entry per host-driven loop group, under its first member.
  std::map<NodeId, std::shared_ptr<const HostLoop<T>>> host_loops;
  // Values of Constant nodes the device interpreter has uploaded.
  std::shared_ptr<std::atomic<std::uint64_t>> constant_uploads;
  // Empty after compilation; the loss evaluation of a plan of several outputs keeps here
  // the plan of its primary output, compiled once in this plan's context
  // (training/primary_plan.hpp). Locked before `state`.
  std::shared_ptr<PoisonMutex<std::optional<ExecutionPlan<T>>>> primary_plan;
  std::size_t device_ordinal = 0;
  // The module holds the whole-plan element-wise kernel instead of the per-node program.
  bool fused_elementwise = false;
};

inline constexpr std::string_view kStateLockPoisoned = "CUDA execution plan state lock is poisoned";
inline constexpr std::string_view kPrimaryPlanLockPoisoned = "CUDA primary plan cache lock is poisoned";

// A compiled plan for T, in `parent` (then no context is created and neither fast path
// is considered) or in a context of its own on the backend's device.
template <class T>
Result<ExecutionPlan<T>> compile_in_context(const Backend& backend, TensorExecutionPlan plan,
                                            std::shared_ptr<const driver::Context> parent);

// Precision "float64": every plan, nested ones included, must be free of float32 nodes
// ("CUDA precision=\"float64\" cannot execute float32 node {} ({}): ..."); then the
// compilation for double without a parent context.
Result<ExecutionPlan<double>> compile_float64(const Backend& backend, TensorExecutionPlan plan);

}  // namespace morvex::cuda::backend
