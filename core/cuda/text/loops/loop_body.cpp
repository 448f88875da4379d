/*
 * Lowers one node of a fori body, a scan body or an element-wise plan into a scalar expression. It
 * walks the operands depth first and binds each one to a ScalarExpressionBuilder temporary. Each
 * entry point fixes a BodyWalk. plan_node decides per operation whether a node is direct text, an
 * alias of one operand, or a loop_formula over several operands. walk_body emits every read before
 * its user, and node_text builds each node's text from its reads' temporaries. The inner forms
 * share the caller's builder across several roots, while the outer forms finish a fresh builder
 * into one expression.
 */
#include "cuda/text/loops/loop_body.hpp"

#include <vector>

#include "cuda/text/offsets.hpp"
#include "support/format.hpp"
#include "tensor_ir/graph/op.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::cuda::text {

namespace {

// Selects how inputs read and how failures are worded. Elementwise reads named bindings instead of
// the carry, the index and capture slots.
enum class BodyKind { Fori, Scan, Elementwise };

// What one entry point fixes for the whole walk: the body, how its inputs read and how
// its messages are worded.
struct BodyWalk {
  BodyKind kind;
  // Borrowed from the plan, so the walk must finish while the plan's node list is alive.
  const NodeList& nodes;
  std::string_view carry_name;  // empty for element-wise plans
  std::string_view index_name;
  // slots is set for Fori and Scan walks, and bindings for Elementwise walks. input_text reads
  // only the one its kind needs.
  const CaptureSlots* slots = nullptr;
  const ElementwiseBindings* bindings = nullptr;
  // The shape that capture offsets are computed in; in scan walks it is also the reference for
  // packed-pair alignment.
  std::span<const std::size_t> target;
  // The carry's kernel text; in half h it reads as "{carry_text}_{h}".
  std::string_view carry_text;
  // Used in the capture offsets of element-wise walks.
  std::string_view index_text;
};

// A value the walk needs: a node in a half context.
struct BodyValue {
  NodeId node;
  // Absent outside packed-halves scans. The same node in two halves is two values with two
  // temporaries.
  std::optional<HalfContext> half;
};

// How a node's text is made: directly (`text`), or from the temporaries of `reads`,
// which must all be emitted first, in order: through the operation's formula, or as a
// copy of the one value read.
struct NodePlan {
  // Set only for inputs and scalar constants, which read no other node.
  std::optional<std::string> text;
  std::vector<BodyValue> reads;
  // When this is false and text is absent, the node is an alias and reads holds exactly one value.
  bool formula = false;
};

std::string_view construct_name(BodyKind kind) { return kind == BodyKind::Scan ? "Scan" : "Fori"; }

Result<std::string> missing_node(BodyKind kind, NodeId id) {
  if (kind == BodyKind::Elementwise) return fail(format("CUDA elementwise plan node {} is missing", id));
  return fail(format("CUDA {} body node {} is missing", construct_name(kind), id));
}

std::string not_lowerable(BodyKind kind, const TensorOp& op) {
  if (kind == BodyKind::Elementwise) return format("CUDA Fori VJP body uses unsupported {} operation", cuda_op_name(op));
  return format("CUDA {} body {} is not elementwise-lowerable", construct_name(kind), cuda_op_name(op));
}

// For slot 2 this yields "capture_2[...]", with the offset built from target, shape and
// index_text.
std::string capture_read(std::size_t slot, std::span<const std::size_t> target, std::span<const std::size_t> shape,
                         std::string_view index_text) {
  return format("capture_{}[{}]", slot, offset_expression_with_index(target, shape, index_text));
}

Result<std::string> input_text(const BodyWalk& walk, const ops::Input& input, const Shape& shape,
                               std::optional<HalfContext> half) {
  // Element-wise plans look names up only in bindings. An unbound name fails instead of falling
  // through to the loop rules below.
  if (walk.kind == BodyKind::Elementwise) {
    const auto bound = walk.bindings->find(input.name);
    if (bound == walk.bindings->end()) {
      return fail(format("CUDA elementwise plan input {} has no binding", quoted_name(input.name)));
    }
    return std::visit(Overloaded{
                          [&](const ElementwiseInput::Capture& capture) {
                            return capture_read(capture.slot, walk.target, shape, walk.index_text);
                          },
                          [](const ElementwiseInput::Expression& expression) { return expression.text; },
                      },
                      bound->second.binding);
  }
  // The carry is matched before the index and the slots, so the carry's name never reads a
  // capture.
  if (input.name == walk.carry_name) {
    return half ? format("{}_{}", walk.carry_text, half->half) : std::string(walk.carry_text);
  }
  if (input.name == walk.index_name) return std::string("loop_index");
  const auto slot = walk.slots->find(input.name);
  if (slot == walk.slots->end()) {
    return fail(format("CUDA {} body input {} has no parent capture binding", construct_name(walk.kind),
                       quoted_name(input.name)));
  }
  // In a half context, captures read at that half's lane of the packed pair instead of at the
  // thread's index.
  const std::string lane = half ? scan_packed_half_lane(half->half, half->width) : std::string("index");
  return capture_read(slot->second, walk.target, shape, lane);
}

// The packed-pair rule of a Concat in a scan body: half h of an aligned pair is the
// concat's input h.
Result<NodePlan> packed_concat(const BodyWalk& walk, const ops::Concat& concat, const Shape& shape,
                               std::optional<HalfContext> half) {
  if (!half) return fail("CUDA Scan packed-pair concat requires half-aware lowering");
  const std::span<const std::size_t> target = walk.target;
  const std::size_t target_count = MORVEX_TRY(element_count(target));
  const std::size_t concat_count = MORVEX_TRY(element_count(shape));
  bool aligned = concat.axis == 0 && concat.inputs.size() == 2;
  // When the element counts are equal, an axis-0 concat of two inputs counts as aligned without
  // the shape check below.
  if (aligned && target_count != concat_count) {
    const std::size_t rank = shape.size();
    // The target's dimension at the concat's leading position must be 2, and each concat dimension
    // must be 1 or match the target. For example, target [4,2,3] with shape [2,3] passes
    // (target[1] is 2, 2=2, 3=3), while shape [3,3] fails because 3≠2.
    aligned = target.size() >= rank && rank > 0 && target[target.size() - rank] == 2;
    for (std::size_t i = 0; aligned && i < rank; ++i) {
      aligned = shape[i] == 1 || shape[i] == target[target.size() - rank + i];
    }
  }
  if (aligned) {
    const std::size_t width = MORVEX_TRY(scan_packed_stride(target, shape));
    // The half's stride must equal the packed stride, and only halves 0 and 1 exist. Half h then
    // aliases concat input h in the same half context.
    if (width == half->width && half->half < 2) return NodePlan{std::nullopt, {{concat.inputs[half->half], half}}};
  }
  return fail(format("CUDA Scan concat {} is not aligned with the packed carry axis of reference {}", shape,
                     std::vector<std::size_t>(target.begin(), target.end())));
}

// The formula of an operation through `loop_formula`, its reads being the operands
// the formula names, in order.
Result<NodePlan> formula_plan(const BodyWalk& walk, const TensorOp& op, std::optional<HalfContext> half) {
  std::vector<BodyValue> reads;
  // This call is a probe. The callback records each operand in the order the formula asks for it
  // and returns empty text. node_text later replays loop_formula and hands out these reads in the
  // same order.
  const std::optional<std::string> probe = MORVEX_TRY(loop_formula(op, [&](std::size_t, NodeId id) {
    reads.push_back({id, half});
    return Result<std::string>(std::string());
  }));
  // A nullopt formula means the operation has no scalar form, so the node cannot lower.
  if (!probe) return fail(not_lowerable(walk.kind, op));
  return NodePlan{std::nullopt, std::move(reads), true};
}

// The rule of node `id` by its operation; one case per operation.
Result<NodePlan> plan_node(const BodyWalk& walk, NodeId id, std::optional<HalfContext> half) {
  // walk_body has already checked id against the node list, so this index is in range.
  const TensorNode& node = walk.nodes[id];
  const auto alias = [&](NodeId operand) { return NodePlan{std::nullopt, {{operand, half}}}; };
  using R = Result<NodePlan>;
  return std::visit(
      Overloaded{
          [&](const ops::Input& o) -> R {
            return NodePlan{MORVEX_TRY(input_text(walk, o, node.shape, half)), {}};
          },
          [&](const ops::ScalarConstant& o) -> R {
            // Element-wise plans reject infinite or NaN constants, while loop bodies pass them to
            // scalar_literal.
            if (walk.kind == BodyKind::Elementwise && !std::isfinite(o.value)) {
              return fail(not_lowerable(walk.kind, node.op));
            }
            return NodePlan{scalar_literal(o.value), {}};
          },
          [&](const ops::Cast& o) -> R {
            assert_cast_is_alias(walk.nodes, id);
            return alias(o.input);
          },
          [&]<OneOf<ops::Reshape, ops::StopGradient, ops::Broadcast> Record>(const Record& o) -> R {
            // Lowered as aliases: node_text gives the node its operand's temporary name as its
            // text.
            return alias(o.input);
          },
          [&](const ops::Custom& o) -> R { return alias(o.value); },
          [&](const ops::Concat& o) -> R {
            // Outside scans, Concat and Slice are ordinary formulas. Inside scans they follow the
            // packed-pair rules.
            if (walk.kind != BodyKind::Scan) return formula_plan(walk, node.op, half);
            return packed_concat(walk, o, node.shape, half);
          },
          [&](const ops::Slice& o) -> R {
            if (walk.kind != BodyKind::Scan) return formula_plan(walk, node.op, half);
            if (!half) return fail("CUDA Scan packed-pair slice requires half-aware lowering");
            // Slicing a packed pair selects the half its start names.
            return NodePlan{std::nullopt, {{o.input, HalfContext{o.start, half->width}}}};
          },
          [&]<OneOf<ops::Constant, ops::Add, ops::Sub, ops::Div, ops::Mul, ops::Greater, ops::Compare,
                    ops::Where, ops::Region, ops::Sum, ops::SumAxis, ops::ExtremumAxis, ops::Matmul,
                    ops::Solve, ops::Cholesky, ops::CholeskyAd, ops::Triangular, ops::Linalg, ops::Sqrt,
                    ops::SqrtDerivative, ops::Mean, ops::MeanAxis, ops::Powi, ops::Transpose, ops::UnaryMath,
                    ops::BinaryMath, ops::CumSum, ops::PadSlice, ops::Gather, ops::ScatterAdd>
                  Record>(const Record&) -> R { return formula_plan(walk, node.op, half); },
      },
      node.op);
}

// The text of a planned node once every read has its temporary.
std::string node_text(const BodyWalk& walk, NodeId id, const NodePlan& plan,
                      ScalarExpressionBuilder& builder) {
  const auto name_of = [&](const BodyValue& value) -> const std::string& {
    const std::string* name = builder.find(value.node, value.half);
    // walk_body emits every read before its user, so a miss here is an internal error rather than
    // a lowering failure.
    MORVEX_ASSERT(name != nullptr, format("CUDA body node {} read before it was emitted", value.node));
    return *name;
  };
  if (plan.text) return *plan.text;
  // An alias's text is its single read's temporary name.
  if (!plan.formula) return name_of(plan.reads.at(0));
  // next steps through the probe's reads in order. This matches only if loop_formula asks for
  // operands in the same order on both runs.
  std::size_t next = 0;
  const Result<std::optional<std::string>> text =
      loop_formula(walk.nodes[id].op,
                   [&](std::size_t, NodeId) -> Result<std::string> { return name_of(plan.reads[next++]); });
  MORVEX_ASSERT(text.has_value() && text->has_value(), format("CUDA body node {} lost its formula", id));
  return std::move(**text);
}

// The walk from (`root`, `half`): operands first in the order the rules read them, each
// value emitted once per builder. An explicit stack, so deep bodies cannot exhaust the
// thread's stack.
Result<std::string> walk_body(const BodyWalk& walk, NodeId root, std::optional<HalfContext> half,
                              ScalarExpressionBuilder& builder) {
  struct Frame {
    BodyValue value;
    std::optional<NodePlan> plan;
    std::size_t next = 0;
  };
  // A root that is already emitted, for example one reached by an earlier root on a shared
  // builder, returns without pushing a frame.
  if (const std::string* done = builder.find(root, half)) return *done;
  std::vector<Frame> stack{{BodyValue{root, half}, std::nullopt, 0}};
  while (!stack.empty()) {
    // frame refers into stack. push_back may reallocate, so frame is not used after a push; the
    // loop continues at once instead.
    Frame& frame = stack.back();
    const BodyValue value = frame.value;
    if (!frame.plan) {
      if (value.node >= walk.nodes.size()) return missing_node(walk.kind, value.node);
      // The plan is made once, on a frame's first visit, and is kept while its reads are walked.
      frame.plan = MORVEX_TRY(plan_node(walk, value.node, value.half));
    }
    const std::vector<BodyValue>& reads = frame.plan->reads;
    // Reads that are already emitted, by this walk or an earlier one on the builder, are skipped.
    // A value shared by several users is therefore emitted only once.
    while (frame.next < reads.size() && builder.find(reads[frame.next].node, reads[frame.next].half) != nullptr) {
      ++frame.next;
    }
    // Only the first missing read is pushed. The frame resumes at frame.next once that read is
    // emitted, so for reads a and b, all of a is emitted before b.
    if (frame.next < reads.size()) {
      const BodyValue read = reads[frame.next];
      stack.push_back({read, std::nullopt, 0});
      continue;
    }
    builder.emit(value.node, value.half, node_text(walk, value.node, *frame.plan, builder));
    stack.pop_back();
  }
  // Returns the root's temporary name, not its text.
  return *builder.find(root, half);
}

// The walk over the body of a fori or scan plan.
template <class LoopPlan>
BodyWalk loop_walk(BodyKind kind, const LoopPlan& plan, const CaptureSlots& slots,
                   std::span<const std::size_t> target, std::string_view carry_text) {
  return BodyWalk{.kind = kind,
                  .nodes = *plan.body.plan.nodes,
                  .carry_name = plan.carry_name,
                  .index_name = plan.index_name,
                  .slots = &slots,
                  .target = target,
                  .carry_text = carry_text,
                  .index_text = "index"};
}

// Runs inner on a fresh builder and closes the builder's temporaries around the returned name. A
// failing inner returns before finish.
template <class Inner>
Result<std::string> finished(Inner&& inner) {
  ScalarExpressionBuilder builder;
  const std::string name = MORVEX_TRY(inner(builder));
  return builder.finish(name);
}

}  // namespace

Result<std::string> fori_body_expression_inner(const TensorForiExecutionPlan& plan, NodeId node,
                                               const CaptureSlots& slots, std::span<const std::size_t> target,
                                               ScalarExpressionBuilder& builder) {
  // Fori walks have no half context and read the carry as "carry".
  return walk_body(loop_walk(BodyKind::Fori, plan, slots, target, "carry"), node, std::nullopt, builder);
}

Result<std::string> fori_body_expression(const TensorForiExecutionPlan& plan, NodeId node,
                                         const CaptureSlots& slots, std::span<const std::size_t> target) {
  return finished([&](ScalarExpressionBuilder& builder) {
    return fori_body_expression_inner(plan, node, slots, target, builder);
  });
}

Result<std::string> scan_body_expression_in_half_inner(const TensorScanExecutionPlan& plan, NodeId node,
                                                       const CaptureSlots& slots,
                                                       std::span<const std::size_t> target,
                                                       std::string_view carry_text,
                                                       std::optional<HalfContext> half,
                                                       ScalarExpressionBuilder& builder) {
  // Scan walks use the caller's carry text and half context, so Concat and Slice can follow the
  // packed-pair rules.
  return walk_body(loop_walk(BodyKind::Scan, plan, slots, target, carry_text), node, half, builder);
}

Result<std::string> scan_body_expression_in_half(const TensorScanExecutionPlan& plan, NodeId node,
                                                 const CaptureSlots& slots,
                                                 std::span<const std::size_t> target,
                                                 std::string_view carry_text,
                                                 std::optional<HalfContext> half) {
  return finished([&](ScalarExpressionBuilder& builder) {
    return scan_body_expression_in_half_inner(plan, node, slots, target, carry_text, half, builder);
  });
}

Result<std::string> elementwise_plan_expression_with_index_inner(const TensorExecutionPlan& plan, NodeId node,
                                                                 const ElementwiseBindings& bindings,
                                                                 std::span<const std::size_t> target,
                                                                 std::string_view index_text,
                                                                 ScalarExpressionBuilder& builder) {
  // carry_name, index_name, slots and carry_text stay empty. input_text's element-wise branch
  // reads only bindings, target and index_text.
  const BodyWalk walk{.kind = BodyKind::Elementwise,
                      .nodes = *plan.nodes,
                      .bindings = &bindings,
                      .target = target,
                      .index_text = index_text};
  return walk_body(walk, node, std::nullopt, builder);
}

Result<std::string> elementwise_plan_expression_with_index(const TensorExecutionPlan& plan, NodeId node,
                                                           const ElementwiseBindings& bindings,
                                                           std::span<const std::size_t> target,
                                                           std::string_view index_text) {
  return finished([&](ScalarExpressionBuilder& builder) {
    return elementwise_plan_expression_with_index_inner(plan, node, bindings, target, index_text, builder);
  });
}

}  // namespace morvex::cuda::text
