// The device interpreter's steps for dense linear algebra nodes: a `Solve` and the
// determinant and eigh kinds of `Linalg` through the plan's solver (solver.hpp), the QR
// and SVD kinds through decompositions.hpp, and a `CholeskyAd` node through its own
// generated kernel (text/cholesky_ad.hpp).
//
// Each step first fills the node's slot with a buffer of the node's element count (the
// one already there, or one from the pool), then checks for the solver and the operands
// (ids below the node with filled slots, "CUDA operand node {} is missing its buffer"),
// and leaves the node's value in its slot. The interpreter releases dead values after
// it. A Cholesky derivative node takes its jet scratch from the pool and hands it back
// after a successful launch (a failed one frees it): one block of 256 threads per matrix,
// "CUDA Cholesky batch count exceeds u32" beyond 2^32 - 1 matrices, the fixed block
// checked under the name "Cholesky derivative", "failed to load CUDA Cholesky derivative
// kernel: {}", "failed to launch CUDA Cholesky derivative kernel: {}".
#pragma once

#include <memory>
#include <optional>

#include "cuda/backend/buffer_pool.hpp"
#include "cuda/backend/solver/solver.hpp"
#include "cuda/driver/device_objects.hpp"
#include "support/result.hpp"
#include "tensor_ir/graph/op.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex::cuda::backend {

// What a step needs of the interpreter's run: node `id` of `plan`, the slots (the
// operands below `id` and slot `id` itself), the pool, the stream, the module and the
// plan's solver.
template <class T>
struct LinalgNode {
  const TensorExecutionPlan& plan;
  NodeId id;
  Slots<T>& slots;
  BufferPool<T>& pool;
  const std::shared_ptr<const driver::Stream>& stream;
  const driver::Module& module;
  const std::optional<SharedSolver<T>>& solver;
};

template <class T>
Result<void> run_linalg_node(const LinalgNode<T>& node, const ops::Solve& solve);
template <class T>
Result<void> run_linalg_node(const LinalgNode<T>& node, const ops::Linalg& linalg);
template <class T>
Result<void> run_linalg_node(const LinalgNode<T>& node, const ops::CholeskyAd& derivative);

}  // namespace morvex::cuda::backend
