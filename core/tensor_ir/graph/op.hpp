// The operations of the tensor graph.
//
// `TensorOp` is a variant of 39 operation records in a fixed order; each record declares
// its fields once (operand node ids and attributes, with their roles; support/fields.hpp),
// and operand visits, equality, debug text and the plan compiler's merge keys all derive
// from that declaration. The order, the printed names and the static per-operation facts
// of graph/op_traits.hpp come from one list, MORVEX_TENSOR_OPS, so passes that dispatch over
// the variant (with `std::visit` and no catch-all) fail to compile when an operation is
// missing. An operand id always refers to an earlier node of the same graph.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/fields.hpp"
#include "tensor_ir/graph/index_sequence.hpp"
#include "tensor_ir/kinds/cholesky_kind.hpp"
#include "tensor_ir/kinds/elementwise_kinds.hpp"
#include "tensor_ir/kinds/extremum_kind.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"
#include "tensor_ir/kinds/linalg_kind.hpp"
#include "tensor_ir/region_model/region_node.hpp"
#include "tensor_ir/shape/dtype.hpp"

namespace morvex {

// The data of an embedded constant: one host tensor, never written after creation.
struct TensorConstantData {
  DynamicTensor tensor;
};

// Shared, immutable handle to a constant's data; copies share it.
class TensorConstant {
 public:
  explicit TensorConstant(DynamicTensor tensor)
      : data_(std::make_shared<const TensorConstantData>(TensorConstantData{std::move(tensor)})) {}
  const DynamicTensor& tensor() const { return data_->tensor; }
  const TensorConstantData* get() const { return data_.get(); }
  // Identity: two handles of one constant. Equal contents are the plan compiler's
  // deduplication, not operation equality.
  bool operator==(const TensorConstant& other) const { return data_ == other.data_; }

 private:
  std::shared_ptr<const TensorConstantData> data_;
};

// "TensorConstant(tensor<2x3xf32>)".
std::string debug_string(const TensorConstant& constant);

// Static positions of gathers and scatters, shared between clones of an operation.
using IndexList = std::shared_ptr<const IndexSequence>;

// A user-defined differentiation rule. The graph shares a handle to the part of it that it
// reads, the name (graph/custom_rule_name.hpp); the rule's graphs belong to the
// custom-rules module above it (`custom::rule_of`).
class CustomRuleName;
using CustomRuleHandle = std::shared_ptr<const CustomRuleName>;

// A value that lives on the heap but copies like a value (deep copy), keeping large
// rarely used payloads out of the variant's inline size.
template <class T>
class Boxed {
 public:
  explicit Boxed(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  bool operator==(const Boxed& other) const { return *ptr_ == *other.ptr_; }

 private:
  std::unique_ptr<T> ptr_;
};

// The operation list, in variant order, with the per-operation facts that graph/op_traits.hpp
// answers. Columns:
//   record   the operation record (ops::...)
//   printed  its printed name; empty where the name depends on the operation's kind
//   cuda     the name CUDA messages give it (launch, lowerability and plan-check texts);
//            empty where it is the kind's name. A column of its own, so renaming a
//            listing form never changes what the CUDA side reports
//   bool     push_derived accepts bool values (selection, the operations that only move
//            elements, custom calls)
//   merge    two nodes of equal fields, shape, dtype and weak flag hold one value, so the
//            plan compiler keeps one of them
//   fold     constant folding computes the node when its operands are constants
//   region   a region node (a control-flow construct with compiled bodies)
//   fuse     the node may sit inside a CPU fused element-wise region
//   kernel   the node may sit in the cone of a whole-program element-wise output
//   values   every operand gives the node its dtype (yes), or the record says which
//   lone     an element-wise value the evaluator computes from its operands' values alone
//            (a whole sum or mean included), so that a plan of this one operation over
//            inputs and scalar constants runs without a value table
//   safe     the evaluator computes the node from any well-formed operands without a
//            failure, so a run may leave it out without hiding one (no where unknown)
// A fact marked `own` depends on the record's attributes and is decided by a named
// predicate beside the op traits.
//  record          printed            cuda               bool    merge   fold    region  fuse    kernel  values  lone    safe
#define MORVEX_TENSOR_OPS(X) \
  X(Input,          "input",           "input",           no,     no,     no,     no,     no,     yes,    yes,    no,     yes) \
  X(ScalarConstant, "constant",        "constant",        no,     yes,    no,     no,     no,     yes,    yes,    no,     yes) \
  X(Constant,       "tensor_constant", "tensor_constant", no,     no,     no,     no,     no,     no,     yes,    no,     yes) \
  X(Cast,           "cast",            "cast",            no,     yes,    yes,    no,     yes,    yes,    yes,    yes,    yes) \
  X(Add,            "add",             "add",             no,     yes,    yes,    no,     yes,    yes,    yes,    yes,    yes) \
  X(Sub,            "sub",             "sub",             no,     yes,    yes,    no,     yes,    yes,    yes,    yes,    yes) \
  X(Div,            "div",             "div",             no,     yes,    yes,    no,     yes,    no,     yes,    yes,    yes) \
  X(Mul,            "mul",             "mul",             no,     yes,    yes,    no,     yes,    yes,    yes,    yes,    yes) \
  X(Greater,        "greater",         "greater",         no,     yes,    yes,    no,     yes,    yes,    yes,    yes,    yes) \
  X(Compare,        "",                "",                no,     yes,    yes,    no,     yes,    yes,    yes,    yes,    yes) \
  X(Where,          "where",           "where",           yes,    yes,    no,     no,     yes,    yes,    own,    yes,    yes) \
  X(Region,         "",                "",                no,     no,     no,     yes,    no,     no,     yes,    no,     no) \
  X(Sum,            "sum",             "sum",             no,     yes,    no,     no,     no,     no,     yes,    yes,    yes) \
  X(SumAxis,        "sum_axis",        "sum_axis",        no,     yes,    no,     no,     no,     no,     yes,    no,     yes) \
  X(ExtremumAxis,   "",                "",                no,     yes,    no,     no,     no,     no,     yes,    no,     no) \
  X(Matmul,         "matmul",          "matmul",          no,     yes,    no,     no,     no,     no,     yes,    no,     yes) \
  X(Solve,          "solve",           "solve",           no,     yes,    no,     no,     no,     no,     yes,    no,     no) \
  X(Cholesky,       "cholesky",        "cholesky",        no,     yes,    no,     no,     no,     no,     yes,    no,     no) \
  X(CholeskyAd,     "cholesky_ad",     "cholesky_ad",     no,     no,     no,     no,     no,     no,     yes,    no,     no) \
  X(Triangular,     "triangular",      "triangular",      no,     yes,    no,     no,     no,     no,     yes,    no,     no) \
  X(Linalg,         "",                "",                no,     yes,    no,     no,     no,     no,     yes,    no,     no) \
  X(Sqrt,           "sqrt",            "sqrt",            no,     yes,    no,     no,     yes,    yes,    yes,    yes,    yes) \
  X(SqrtDerivative, "sqrt_derivative", "sqrt_derivative", no,     yes,    no,     no,     yes,    yes,    yes,    yes,    yes) \
  X(Reshape,        "reshape",         "reshape",         yes,    yes,    no,     no,     no,     no,     yes,    no,     yes) \
  X(Mean,           "mean",            "mean",            no,     yes,    no,     no,     no,     no,     yes,    yes,    no) \
  X(MeanAxis,       "mean_axis",       "mean_axis",       no,     yes,    no,     no,     no,     no,     yes,    no,     no) \
  X(Powi,           "powi",            "powi",            no,     yes,    yes,    no,     own,    yes,    yes,    yes,    own) \
  X(Transpose,      "transpose",       "transpose",       yes,    yes,    no,     no,     no,     no,     yes,    no,     yes) \
  X(UnaryMath,      "",                "",                no,     yes,    yes,    no,     yes,    own,    yes,    yes,    yes) \
  X(BinaryMath,     "",                "",                no,     yes,    yes,    no,     yes,    own,    yes,    yes,    yes) \
  X(StopGradient,   "stop_gradient",   "stop_gradient",   yes,    yes,    no,     no,     yes,    no,     yes,    no,     yes) \
  X(CumSum,         "cumsum",          "cumsum",          no,     yes,    no,     no,     no,     no,     yes,    no,     no) \
  X(Concat,         "concat",          "concat",          yes,    yes,    no,     no,     no,     no,     yes,    no,     yes) \
  X(Slice,          "slice",           "slice",           yes,    yes,    no,     no,     no,     no,     yes,    no,     yes) \
  X(PadSlice,       "pad_slice",       "pad_slice",       yes,    yes,    no,     no,     no,     no,     yes,    no,     yes) \
  X(Gather,         "gather",          "gather",          yes,    yes,    no,     no,     no,     no,     yes,    no,     no) \
  X(ScatterAdd,     "scatter_add",     "scatter_add",     no,     yes,    no,     no,     no,     no,     yes,    no,     no) \
  X(Broadcast,      "broadcast",       "broadcast",       yes,    yes,    no,     no,     yes,    no,     yes,    no,     yes) \
  X(Custom,         "custom",          "custom",          yes,    no,     no,     no,     no,     no,     own,    no,     no)

// The operation records. Operands are the node ids a node reads, attributes its static
// data; the declared order is the order of `tensor_op_inputs`, of the debug form and of
// the merge key.
namespace ops {

#define MORVEX_OP(member) MORVEX_OPERAND(member)
#define MORVEX_ATTR(member) MORVEX_ATTRIBUTE(member)

struct Input {
  std::string name;
  MORVEX_FIELDS(MORVEX_ATTR(name))
};
struct ScalarConstant {
  double value;
  MORVEX_FIELDS(MORVEX_ATTR(value))
};
struct Constant {
  TensorConstant value;
  MORVEX_FIELDS(MORVEX_ATTR(value))
};
struct Cast {
  NodeId input;
  MORVEX_FIELDS(MORVEX_OP(input))
};
struct Add {
  NodeId lhs, rhs;
  MORVEX_FIELDS(MORVEX_OP(lhs), MORVEX_OP(rhs))
};
struct Sub {
  NodeId lhs, rhs;
  MORVEX_FIELDS(MORVEX_OP(lhs), MORVEX_OP(rhs))
};
struct Div {
  NodeId lhs, rhs;
  MORVEX_FIELDS(MORVEX_OP(lhs), MORVEX_OP(rhs))
};
struct Mul {
  NodeId lhs, rhs;
  MORVEX_FIELDS(MORVEX_OP(lhs), MORVEX_OP(rhs))
};
// Float result (1 or 0) in the operands' dtype, unlike `Compare`, which is bool.
struct Greater {
  NodeId lhs, rhs;
  MORVEX_FIELDS(MORVEX_OP(lhs), MORVEX_OP(rhs))
};
struct Compare {
  NodeId lhs, rhs;
  TensorComparison kind;
  MORVEX_FIELDS(MORVEX_OP(lhs), MORVEX_OP(rhs), MORVEX_ATTR(kind))
};
struct Where {
  NodeId condition, on_true, on_false;
  MORVEX_FIELDS(MORVEX_OP(condition), MORVEX_OP(on_true), MORVEX_OP(on_false))
};
// The payload's kind operands, then its capture and tangent capture nodes.
struct Region {
  Boxed<RegionNode> node;
  MORVEX_FIELDS(MORVEX_PAYLOAD(node))
};
struct Sum {
  NodeId input;
  MORVEX_FIELDS(MORVEX_OP(input))
};
struct SumAxis {
  NodeId input;
  std::size_t axis;
  MORVEX_FIELDS(MORVEX_OP(input), MORVEX_ATTR(axis))
};
struct ExtremumAxis {
  NodeId input;
  std::size_t axis;
  TensorExtremum kind;
  MORVEX_FIELDS(MORVEX_OP(input), MORVEX_ATTR(axis), MORVEX_ATTR(kind))
};
struct Matmul {
  NodeId lhs, rhs;
  MORVEX_FIELDS(MORVEX_OP(lhs), MORVEX_OP(rhs))
};
struct Solve {
  NodeId matrix, rhs;
  MORVEX_FIELDS(MORVEX_OP(matrix), MORVEX_OP(rhs))
};
struct Cholesky {
  NodeId input;
  MORVEX_FIELDS(MORVEX_OP(input))
};
struct CholeskyAd {
  std::vector<NodeId> inputs;
  CholeskyAdKind kind;
  MORVEX_FIELDS(MORVEX_OPERAND_LIST(inputs), MORVEX_ATTR(kind))
};
struct Triangular {
  NodeId input;
  bool lower;  // true keeps the lower triangle
  MORVEX_FIELDS(MORVEX_OP(input), MORVEX_ATTR(lower))
};
struct Linalg {
  NodeId input;
  LinalgKind kind;
  MORVEX_FIELDS(MORVEX_OP(input), MORVEX_ATTR(kind))
};
struct Sqrt {
  NodeId input;
  MORVEX_FIELDS(MORVEX_OP(input))
};
struct SqrtDerivative {
  NodeId input;
  std::uint32_t order;
  MORVEX_FIELDS(MORVEX_OP(input), MORVEX_ATTR(order))
};
// The target shape is the node's shape.
struct Reshape {
  NodeId input;
  MORVEX_FIELDS(MORVEX_OP(input))
};
struct Mean {
  NodeId input;
  MORVEX_FIELDS(MORVEX_OP(input))
};
struct MeanAxis {
  NodeId input;
  std::size_t axis;
  MORVEX_FIELDS(MORVEX_OP(input), MORVEX_ATTR(axis))
};
struct Powi {
  NodeId input;
  std::uint32_t exponent;
  MORVEX_FIELDS(MORVEX_OP(input), MORVEX_ATTR(exponent))
};
struct Transpose {
  NodeId input;
  std::vector<std::size_t> axes;  // a permutation
  MORVEX_FIELDS(MORVEX_OP(input), MORVEX_ATTR(axes))
};
struct UnaryMath {
  NodeId input;
  UnaryMathKind kind;
  MORVEX_FIELDS(MORVEX_OP(input), MORVEX_ATTR(kind))
};
struct BinaryMath {
  NodeId lhs, rhs;
  BinaryMathKind kind;
  MORVEX_FIELDS(MORVEX_OP(lhs), MORVEX_OP(rhs), MORVEX_ATTR(kind))
};
struct StopGradient {
  NodeId input;
  MORVEX_FIELDS(MORVEX_OP(input))
};
struct CumSum {
  NodeId input;
  std::size_t axis;
  bool reverse;
  MORVEX_FIELDS(MORVEX_OP(input), MORVEX_ATTR(axis), MORVEX_ATTR(reverse))
};
struct Concat {
  std::vector<NodeId> inputs;
  std::size_t axis;
  MORVEX_FIELDS(MORVEX_OPERAND_LIST(inputs), MORVEX_ATTR(axis))
};
struct Slice {
  NodeId input;
  std::size_t axis, start, length;
  MORVEX_FIELDS(MORVEX_OP(input), MORVEX_ATTR(axis), MORVEX_ATTR(start), MORVEX_ATTR(length))
};
// The padded target shape is the node's shape.
struct PadSlice {
  NodeId input;
  std::size_t axis, start;
  MORVEX_FIELDS(MORVEX_OP(input), MORVEX_ATTR(axis), MORVEX_ATTR(start))
};
// The indices are static data, never operands.
struct Gather {
  NodeId input;
  IndexList indices;
  std::size_t axis;
  MORVEX_FIELDS(MORVEX_OP(input), MORVEX_ATTR(indices), MORVEX_ATTR(axis))
};
struct ScatterAdd {
  NodeId base, updates;
  IndexList indices;
  std::size_t axis;
  MORVEX_FIELDS(MORVEX_OP(base), MORVEX_OP(updates), MORVEX_ATTR(indices), MORVEX_ATTR(axis))
};
// The broadcast target is the node's shape.
struct Broadcast {
  NodeId input;
  MORVEX_FIELDS(MORVEX_OP(input))
};
// One output of one call of a custom differentiation rule: `value` computes the primal
// value, `operands` are the call's arguments, `output` is the output's position and
// `group` the id of the call's first Custom node.
struct Custom {
  NodeId value;
  std::vector<NodeId> operands;
  CustomRuleHandle rule;
  std::size_t output;
  NodeId group;
  MORVEX_FIELDS(MORVEX_OP(value), MORVEX_OPERAND_LIST(operands), MORVEX_ATTR(rule), MORVEX_ATTR(output),
                MORVEX_GROUP(group))
};

#undef MORVEX_OP
#undef MORVEX_ATTR

using fields::operator==;

}  // namespace ops

using TensorOp = std::variant<
    ops::Input, ops::ScalarConstant, ops::Constant, ops::Cast, ops::Add, ops::Sub, ops::Div,
    ops::Mul, ops::Greater, ops::Compare, ops::Where, ops::Region, ops::Sum, ops::SumAxis,
    ops::ExtremumAxis, ops::Matmul, ops::Solve, ops::Cholesky, ops::CholeskyAd, ops::Triangular,
    ops::Linalg, ops::Sqrt, ops::SqrtDerivative, ops::Reshape, ops::Mean, ops::MeanAxis, ops::Powi,
    ops::Transpose, ops::UnaryMath, ops::BinaryMath, ops::StopGradient, ops::CumSum, ops::Concat,
    ops::Slice, ops::PadSlice, ops::Gather, ops::ScatterAdd, ops::Broadcast, ops::Custom>;

// Operation codes in variant order.
enum class TensorOpCode : std::uint8_t {
#define MORVEX_OP_CODE(name, ...) name,
  MORVEX_TENSOR_OPS(MORVEX_OP_CODE)
#undef MORVEX_OP_CODE
};
inline constexpr std::size_t kTensorOpCount = std::variant_size_v<TensorOp>;

#define MORVEX_OP_CHECK(name, ...)                                                          \
  static_assert(std::is_same_v<std::variant_alternative_t<                                \
                                   static_cast<std::size_t>(TensorOpCode::name), TensorOp>, \
                               ops::name>);
MORVEX_TENSOR_OPS(MORVEX_OP_CHECK)
#undef MORVEX_OP_CHECK

namespace detail {
template <class Record, class... Records>
constexpr std::size_t alternative_index(const std::variant<Records...>*) {
  constexpr bool matches[] = {std::is_same_v<Record, Records>...};
  for (std::size_t i = 0; i < sizeof...(Records); ++i) {
    if (matches[i]) return i;
  }
  return sizeof...(Records);
}
}  // namespace detail

// The code of an operation record type.
template <class Record>
  requires(detail::alternative_index<Record>(static_cast<const TensorOp*>(nullptr)) < kTensorOpCount)
inline constexpr TensorOpCode op_code_of =
    static_cast<TensorOpCode>(detail::alternative_index<Record>(static_cast<const TensorOp*>(nullptr)));

inline TensorOpCode op_code(const TensorOp& op) { return static_cast<TensorOpCode>(op.index()); }

// Calls fn(id) for every operand id of `op`, in `tensor_op_inputs` order. With a
// non-const op the ids are passed by reference and may be replaced.
template <class Op, class Fn>
  requires std::same_as<std::remove_const_t<Op>, TensorOp>
void for_each_operand(Op& op, Fn&& fn) {
  std::visit([&](auto& record) { fields::each_operand(record, fn); }, op);
}

// Calls fn(group) for the group id of a Custom node or of a grouped region node; with a
// non-const op the id may be replaced.
template <class Op, class Fn>
  requires std::same_as<std::remove_const_t<Op>, TensorOp>
void for_each_group(Op& op, Fn&& fn) {
  std::visit([&](auto& record) { fields::each_group(record, fn); }, op);
}

// The operand ids of `op`, in order (value first for Custom; the region payload's
// operand list for Region; none for inputs and constants).
std::vector<NodeId> tensor_op_inputs(const TensorOp& op);

// The printed name of `op` ("add", "not_equal", "min_axis", "svd_vh", "fori", ...).
std::string_view tensor_op_name(const TensorOp& op);

// The name CUDA messages give `op` ("add", "greater" for Greater and Compare greater alike,
// "constant" for a scalar constant, "tensor_constant", "min_axis", "svd_u", "scan_vjp_jvp",
// ...); never fails.
std::string_view cuda_op_name(const TensorOp& op);

// The variant name with its fields in declared order, for assertion messages.
std::string debug_string(const TensorOp& op);

}  // namespace morvex
