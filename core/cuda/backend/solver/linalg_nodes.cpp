/*
 * Runs the three dense linear algebra node kinds on the device, each as an overload of
 * run_linalg_node over a LinalgNode view of the interpreter's run. Every overload resolves the
 * node's output buffer first and reads operands only from slots below the node. It then derives
 * the batch and matrix extents from the plan's shapes and hands off to the cuSOLVER procedures,
 * the decompositions launcher or a generated kernel. The overloads are instantiated for float and
 * double.
 */
#include "cuda/backend/solver/linalg_nodes.hpp"

#include <algorithm>
#include <span>

#include "cuda/backend/launch_config.hpp"
#include "cuda/backend/solver/decompositions.hpp"
#include "cuda/text/cholesky_ad.hpp"
#include "cuda/text/kernel_names.hpp"
#include "support/format.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::cuda::backend {

namespace {

// Looks up any node's shape in the plan, both for the node's own output and for its operands.
template <class T>
const Shape& shape_of(const LinalgNode<T>& node, NodeId id) {
  return (*node.plan.nodes)[id].shape;
}

// Slot `id` holds a buffer of the node's element count: the one already there, or one
// from the pool.
template <class T>
Result<const driver::DeviceBuffer<T>*> output_buffer(const LinalgNode<T>& node) {
  // A node id at or past the end of the slot table fails here instead of indexing past it.
  if (node.id >= node.slots.size()) return fail(format("CUDA node {} is missing its buffer", node.id));
  Slot<T>& slot = node.slots[node.id];
  const std::uint64_t count = MORVEX_TRY(element_count(shape_of(node, node.id)));
  // Only an empty slot draws from the pool; a filled slot is kept as it is, so the count above
  // sizes new buffers only.
  if (!slot) slot = MORVEX_TRY(take_buffer(node.stream, node.pool, count, node.id));
  return &*slot;
}

template <class T>
Result<const driver::DeviceBuffer<T>*> operand(const LinalgNode<T>& node, NodeId id) {
  // The view covers only slots below the node, so a step never reads its own or a later node's
  // slot as an operand: for node 5 with 10 slots, ids 0 to 4 are visible. The min keeps the view
  // in range when there are fewer slots than the node id.
  const std::span<const Slot<T>> below =
      std::span<const Slot<T>>(node.slots).first(std::min<std::size_t>(node.id, node.slots.size()));
  return slot_value<T>(below, id);
}

// The matrices of a stack [..., rows, columns]: the product of the leading extents.
Result<std::uint64_t> batch_of(const Shape& shape) {
  MORVEX_ASSERT(shape.size() >= 2, "a linear algebra operand is a stack of matrices");
  // For [4, 3, 5, 5] the leading extents [4, 3] give 12 matrices of 5 x 5.
  return element_count(std::span<const std::size_t>(shape).first(shape.size() - 2));
}

}  // namespace

// Batch, n and k all come from the right-hand side's shape [..., n, k]; the matrix operand's shape
// is not read, so it has to describe the same batch of n x n matrices.
template <class T>
Result<void> run_linalg_node(const LinalgNode<T>& node, const ops::Solve& solve) {
  const driver::DeviceBuffer<T>* output = MORVEX_TRY(output_buffer(node));
  if (!node.solver) return fail("CUDA solve requires CUSOLVER, but libcusolver could not be loaded");
  const driver::DeviceBuffer<T>* matrix = MORVEX_TRY(operand(node, solve.matrix));
  const driver::DeviceBuffer<T>* rhs = MORVEX_TRY(operand(node, solve.rhs));
  const Shape& shape = shape_of(node, solve.rhs);
  const std::uint64_t batch = MORVEX_TRY(batch_of(shape));
  return launch_cusolver_solve(node.stream, node.module, node.solver, *matrix, *rhs, *output, batch,
                               shape[shape.size() - 2], shape.back());
}

template <class T>
Result<void> run_linalg_node(const LinalgNode<T>& node, const ops::Linalg& linalg) {
  const driver::DeviceBuffer<T>* output = MORVEX_TRY(output_buffer(node));
  if (!node.solver) {
    return fail(
        format("CUDA {} requires CUSOLVER, but libcusolver could not be loaded", kind_name(linalg.kind)));
  }
  const driver::DeviceBuffer<T>* input = MORVEX_TRY(operand(node, linalg.input));
  const Shape& shape = shape_of(node, linalg.input);
  const decompositions::Dimensions dimensions{MORVEX_TRY(batch_of(shape)), shape[shape.size() - 2],
                                              shape.back()};
  // Determinant and eigh kinds receive only batch and n, so their input is treated as square; QR
  // and SVD kinds also get the last extent.
  if (is_lu_or_eigh_kind(linalg.kind)) {
    return launch_cusolver_linalg(node.stream, node.module, node.solver, linalg.kind, *input, *output,
                                  dimensions.batch, dimensions.n);
  }
  return decompositions::launch(node.stream, node.module, *node.solver, linalg.kind, *input, *output,
                                dimensions);
}

// Needs no solver: it launches the node's own kernel, found by the name derived from the node id,
// with one pointer per input in the order of derivative.inputs, then the output, then the scratch.
template <class T>
Result<void> run_linalg_node(const LinalgNode<T>& node, const ops::CholeskyAd& derivative) {
  const driver::DeviceBuffer<T>* output = MORVEX_TRY(output_buffer(node));
  const Shape& shape = shape_of(node, node.id);
  // Scratch is sized from the output buffer's length: an output of 2 x 3 x 3 = 18 elements with a
  // per-element factor of 4 takes 72 scratch elements.
  const std::uint64_t count = output->len();
  driver::DeviceBuffer<T> scratch = MORVEX_TRY(take_buffer(
      node.stream, node.pool, count * text::cholesky_backend::scratch_per_element(derivative.kind), node.id));
  Result<driver::Function> function = node.module.function(text::node_kernel_name(node.id));
  if (!function) return fail(format("failed to load CUDA Cholesky derivative kernel: {}", function.error()));
  driver::KernelArgs args;
  for (const NodeId input : derivative.inputs) args.pointer(MORVEX_TRY(operand(node, input))->address());
  args.pointer(output->address()).pointer(scratch.address());
  const std::uint64_t batch = MORVEX_TRY(batch_of(shape));
  const driver::LaunchConfig config = MORVEX_TRY(block_per_matrix_shape(batch));
  MORVEX_TRY(fixed_block_launch(*function, config, "Cholesky derivative"));
  if (Result<void> launched = function->launch(config, *node.stream, args); !launched) {
    return fail(format("failed to launch CUDA Cholesky derivative kernel: {}", launched.error()));
  }
  // The stream's order keeps a later user of this buffer behind the launch.
  node.pool.recycle(std::move(scratch));
  return {};
}

#define MORVEX_CUDA_LINALG_NODE_INSTANCES(T)                                       \
  template Result<void> run_linalg_node(const LinalgNode<T>&, const ops::Solve&);  \
  template Result<void> run_linalg_node(const LinalgNode<T>&, const ops::Linalg&); \
  template Result<void> run_linalg_node(const LinalgNode<T>&, const ops::CholeskyAd&);
MORVEX_CUDA_LINALG_NODE_INSTANCES(float)
MORVEX_CUDA_LINALG_NODE_INSTANCES(double)
#undef MORVEX_CUDA_LINALG_NODE_INSTANCES

}  // namespace morvex::cuda::backend
