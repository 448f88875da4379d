/*
 * Recognises the matmul-bias-tanh pattern in a plan, supplies the epilogue kernel text, and issues
 * the two single-launch kernels. Both launch functions follow the same steps: make sure the output
 * slot has a buffer, look the kernel up by name in the loaded module, and pack arguments whose
 * operand addresses come only from slots below the output. They then hand off to
 * launch_elementwise, which sizes and checks the grid. Element counts above kU32Max are rejected
 * because the launch sizing takes a 32-bit count.
 */
#include "cuda/backend/fast_paths.hpp"

#include <limits>
#include <variant>

#include "cuda/backend/launch_config.hpp"
#include "cuda/text/kernel_names.hpp"
#include "cuda/text/node_kernels.hpp"
#include "support/format.hpp"
#include "tensor_ir/graph/op.hpp"

namespace morvex::cuda::backend {

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The epilogue kernel's body: one thread per output element.
constexpr std::string_view kEpilogueBody =
    R"(    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
    unsigned long long count = rows * cols;
    if (index >= count) return;
    unsigned long long row = index / cols;
    unsigned long long col = index % cols;
    float value = 0.0f;
    for (unsigned long long k = 0; k < inner; ++k) value += lhs[row * inner + k] * rhs[k * cols + col];
    out[index] = tanhf(value + bias[col]);
)";

// An id past the node list counts as not an Input, so a malformed operand id makes the pattern
// match fail instead of indexing out of range.
bool is_input(const NodeList& nodes, NodeId id) {
  return id < nodes.size() && std::holds_alternative<ops::Input>(nodes[id].op);
}

// The output slot's buffer, taken from the pool when the slot is empty.
template <class T>
Result<const driver::DeviceBuffer<T>*> output_buffer(const std::shared_ptr<const driver::Stream>& stream,
                                                     Slots<T>& slots, BufferPool<T>& pool, NodeId output,
                                                     std::uint64_t n) {
  MORVEX_ASSERT(output < slots.size(), "a fast path's output slot exists");
  // A buffer already in the slot is reused as is; only an empty slot draws n elements from the
  // pool.
  if (!slots[output]) slots[output] = MORVEX_TRY(take_buffer(stream, pool, n, output));
  return &*slots[output];
}

// The operand's buffer among the slots below the output.
template <class T>
Result<driver::DevicePtr> operand(const Slots<T>& slots, NodeId output, NodeId id) {
  // With the view cut at the output, an operand id at or above the output lies outside the span
  // slot_value searches, so neither the output's own slot nor later ones can be passed as
  // operands.
  const std::span<const Slot<T>> below = std::span<const Slot<T>>(slots).first(output);
  return MORVEX_TRY(slot_value<T>(below, id))->address();
}

// Sizes the element-wise launch of `function` over n (already below 2^32) and issues it.
Result<void> launch_elementwise(const driver::Function& function, const driver::Stream& stream,
                                const driver::KernelArgs& args, NodeId output, std::uint64_t n,
                                std::string_view launch_failure) {
  // The narrowing cast loses nothing only because both callers reject n above kU32Max before
  // getting here.
  const driver::LaunchConfig config = MORVEX_TRY(elementwise_launch(function, static_cast<std::uint32_t>(n)));
  MORVEX_TRY(grid_within_limits(config, output));
  if (Result<void> launched = function.launch(config, stream, args); !launched) {
    return fail(format(launch_failure, launched.error()));
  }
  return {};
}

}  // namespace

std::optional<MatmulBiasTanhEpilogue> matmul_bias_tanh_epilogue(const TensorExecutionPlan& plan) {
  const NodeList& nodes = *plan.nodes;
  if (plan.output_node_id >= nodes.size()) return std::nullopt;
  const TensorNode& out = nodes[plan.output_node_id];
  const auto* tanh = std::get_if<ops::UnaryMath>(&out.op);
  if (tanh == nullptr || tanh->kind != UnaryMathKind::Tanh) return std::nullopt;
  const auto* add = std::get_if<ops::Add>(&nodes[tanh->input].op);
  if (add == nullptr) return std::nullopt;
  NodeId product = add->lhs;
  NodeId bias = add->rhs;
  // The Matmul is looked for on the Add's lhs first. When both sides are Matmul nodes, the lhs is
  // taken as the product and the rhs as the bias, which then fails the Input test below.
  if (!std::holds_alternative<ops::Matmul>(nodes[product].op)) {
    if (!std::holds_alternative<ops::Matmul>(nodes[add->rhs].op)) return std::nullopt;
    product = add->rhs;
    bias = add->lhs;
  }
  // This is checked after the op tests, so a plan with several outputs is rejected even when its
  // primary output matches.
  if (plan.output_node_ids.size() != 1) return std::nullopt;
  const auto& matmul = std::get<ops::Matmul>(nodes[product].op);
  if (!is_input(nodes, matmul.lhs) || !is_input(nodes, matmul.rhs) || !is_input(nodes, bias))
    return std::nullopt;
  // Only rank-2 shapes qualify, and inner comes from lhs's second dimension. Example: lhs [4, 8],
  // rhs [8, 5], bias [1, 5] and output [4, 5] give {lhs, rhs, bias, 4, 8, 5}.
  if (out.shape.size() != 2) return std::nullopt;
  const std::size_t rows = out.shape[0];
  const std::size_t cols = out.shape[1];
  const Shape& lhs = nodes[matmul.lhs].shape;
  if (lhs.size() != 2 || nodes[matmul.rhs].shape.size() != 2) return std::nullopt;
  if (nodes[tanh->input].shape != out.shape || nodes[product].shape != out.shape) return std::nullopt;
  // The bias must be exactly [1, cols]; a rank-1 [cols] bias does not match.
  if (nodes[bias].shape != Shape{1, cols}) return std::nullopt;
  return MatmulBiasTanhEpilogue{matmul.lhs, matmul.rhs, bias, rows, lhs[1], cols};
}

const std::string& matmul_bias_tanh_epilogue_source() {
  // Appended rather than `"\n" + kernel(...)`: GCC 12 misreads the inlined insert at the
  // front of a temporary string as an overlapping copy and warns.
  static const std::string source = [] {
    // The text begins with a newline so the kernel starts on its own line after whatever it is
    // appended to. The text is built once on first call, since function-local static
    // initialisation is thread-safe, and the returned reference stays valid for the life of the
    // program.
    std::string out = "\n";
    out += text::detail::kernel(text::kMatmulBiasTanhKernel, text::kMatmulBiasTanhParameters, kEpilogueBody);
    return out;
  }();
  return source;
}

template <class T>
Result<void> execute_matmul_bias_tanh_program(const std::shared_ptr<const driver::Stream>& stream,
                                              const driver::Module& module, Slots<T>& slots,
                                              BufferPool<T>& pool, const MatmulBiasTanhEpilogue& epilogue,
                                              NodeId output, std::uint64_t n) {
  // The output buffer is taken before the kernel lookup and the u32 check, so after either of
  // those failures the output slot already holds a pooled buffer.
  const driver::DeviceBuffer<T>* out = MORVEX_TRY(output_buffer(stream, slots, pool, output, n));
  Result<driver::Function> function = module.function(std::string(text::kMatmulBiasTanhKernel));
  if (!function) return fail(format("failed to load CUDA matmul epilogue kernel: {}", function.error()));
  driver::KernelArgs args;
  // Argument order follows text::kMatmulBiasTanhParameters: the lhs, rhs, bias and output
  // pointers, then rows, inner and cols as 64-bit values.
  args.pointer(MORVEX_TRY(operand(slots, output, epilogue.lhs)));
  args.pointer(MORVEX_TRY(operand(slots, output, epilogue.rhs)));
  args.pointer(MORVEX_TRY(operand(slots, output, epilogue.bias)));
  args.pointer(out->address()).u64(epilogue.rows).u64(epilogue.inner).u64(epilogue.cols);
  if (n > kU32Max) return fail("CUDA epilogue launch exceeds u32");
  return launch_elementwise(*function, *stream, args, output, n, "failed to launch CUDA matmul epilogue: {}");
}

template <class T>
Result<void> execute_fused_elementwise_program(const std::shared_ptr<const driver::Stream>& stream,
                                               const driver::Module& module, const TensorExecutionPlan& plan,
                                               Slots<T>& slots, BufferPool<T>& pool, NodeId output,
                                               std::uint64_t n) {
  // Checked before any buffer is taken, unlike the epilogue path, so an oversized launch leaves
  // the output slot untouched.
  if (n > kU32Max) return fail("CUDA fused elementwise launch exceeds u32 element count");
  const driver::DeviceBuffer<T>* out = MORVEX_TRY(output_buffer(stream, slots, pool, output, n));
  Result<driver::Function> function = module.function(std::string(text::kFusedElementwiseKernel));
  if (!function) return fail(format("failed to load CUDA fused elementwise kernel: {}", function.error()));
  driver::KernelArgs args;
  const NodeList& nodes = *plan.nodes;
  // Every Input node is passed in id order, including ones the expression never reads, so argument
  // positions depend on Input id order alone.
  for (NodeId id = 0; id < nodes.size(); ++id) {
    if (is_input(nodes, id)) args.pointer(MORVEX_TRY(operand(slots, output, id)));
  }
  args.pointer(out->address()).u64(n);
  return launch_elementwise(*function, *stream, args, output, n,
                            "failed to launch CUDA fused elementwise kernel: {}");
}

#define MORVEX_CUDA_FAST_PATH_INSTANCES(T)                                                                   \
  template Result<void> execute_matmul_bias_tanh_program(                                                    \
      const std::shared_ptr<const driver::Stream>&, const driver::Module&, Slots<T>&, BufferPool<T>&,        \
      const MatmulBiasTanhEpilogue&, NodeId, std::uint64_t);                                                 \
  template Result<void> execute_fused_elementwise_program(const std::shared_ptr<const driver::Stream>&,      \
                                                          const driver::Module&, const TensorExecutionPlan&, \
                                                          Slots<T>&, BufferPool<T>&, NodeId, std::uint64_t);
// Explicit instantiations for float and double, the element types plans are compiled for.
MORVEX_CUDA_FAST_PATH_INSTANCES(float)
MORVEX_CUDA_FAST_PATH_INSTANCES(double)
#undef MORVEX_CUDA_FAST_PATH_INSTANCES

}  // namespace morvex::cuda::backend
