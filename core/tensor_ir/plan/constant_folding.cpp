#include "tensor_ir/plan/constant_folding.hpp"

#include <bit>
#include <cmath>
#include <span>

#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/graph/op_scalar.hpp"
#include "tensor_ir/graph/op_traits.hpp"

namespace morvex {

namespace {

// Finalising mix of a 64-bit state (splitmix64), spreading every input bit.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

struct Hasher {
  std::uint64_t state = 0x243f6a8885a308d3ull;
  void add(std::uint64_t word) { state = mix(state ^ word) + 0x9e3779b97f4a7c15ull; }
};

std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }

// ---- identities ---------------------------------------------------------------------

std::string source_missing(std::string_view what, NodeId id) {
  return format("{} source node {} is missing", what, id);
}

// The compiled id `op` reduces to when it is an identity; may rewrite the input of a
// reshape chain in `op`.
Result<std::optional<NodeId>> elide_identity(TensorOp& op, const TensorNode& source,
                                             const PlanCompilation& state) {
  const NodeList& compiled = state.compiled;
  return std::visit(
      Overloaded{
          [&](const ops::Cast& o) -> Result<std::optional<NodeId>> {
            if (o.input >= compiled.size()) return fail(source_missing("cast", o.input));
            const TensorNode& input = compiled[o.input];
            if (input.dtype == source.dtype && !input.weak) return std::optional<NodeId>(o.input);
            return std::optional<NodeId>();
          },
          [&](ops::Reshape& o) -> Result<std::optional<NodeId>> {
            // A chain of reshapes collapses onto its first node that already has the target
            // shape, or else onto the first node below the chain.
            for (;;) {
              if (o.input >= compiled.size()) return fail(source_missing("reshape", o.input));
              const TensorNode& current = compiled[o.input];
              if (current.shape == source.shape) return std::optional<NodeId>(o.input);
              const auto* below = std::get_if<ops::Reshape>(&current.op);
              if (below == nullptr) return std::optional<NodeId>();
              o.input = below->input;
            }
          },
          [&](const ops::Broadcast& o) -> Result<std::optional<NodeId>> {
            if (o.input >= compiled.size()) return fail(source_missing("broadcast", o.input));
            if (compiled[o.input].shape == source.shape) return std::optional<NodeId>(o.input);
            return std::optional<NodeId>();
          },
          [&](const ops::Custom& o) -> Result<std::optional<NodeId>> {
            // Outside region bodies a custom call is its value; its rule matters only to
            // differentiation, which has already run.
            if (state.region) return std::optional<NodeId>();
            return std::optional<NodeId>(o.value);
          },
          // Every other operation computes a new value.
          [](const OneOf<ops::Input, ops::ScalarConstant, ops::Constant, ops::Add, ops::Sub, ops::Div, ops::Mul,
                         ops::Greater, ops::Compare, ops::Where, ops::Region, ops::Sum, ops::SumAxis,
                         ops::ExtremumAxis, ops::Matmul, ops::Solve, ops::Cholesky, ops::CholeskyAd,
                         ops::Triangular, ops::Linalg, ops::Sqrt, ops::SqrtDerivative, ops::Mean, ops::MeanAxis,
                         ops::Powi, ops::Transpose, ops::UnaryMath, ops::BinaryMath, ops::StopGradient,
                         ops::CumSum, ops::Concat, ops::Slice, ops::PadSlice, ops::Gather,
                         ops::ScatterAdd> auto&) -> Result<std::optional<NodeId>> { return std::optional<NodeId>(); },
      },
      op);
}

// ---- scalar folding -------------------------------------------------------------------

using Folded = std::optional<double>;

// The value of a scalar operation over constant operands, or nothing where the node is
// better left to run time: a division by zero, a negative integer power, and the
// logarithms that `fold_scalar` declines.
template <class Op>
Folded fold_value(Op op, std::span<const double> operands) {
  if constexpr (scalar::UnaryDescriptor<Op>) {
    return scalar::apply(scalar::kHostF64, op, operands[0]);
  } else {
    return scalar::apply(scalar::kHostF64, op, operands[0], operands[1]);
  }
}
Folded fold_value(scalar::binary::Div op, std::span<const double> operands) {
  if (operands[1] == 0.0) return std::nullopt;
  return scalar::apply(scalar::kHostF64, op, operands[0], operands[1]);
}
Folded fold_value(scalar::unary::Powi op, std::span<const double> operands) {
  if (static_cast<std::int32_t>(op.exponent) < 0) return std::nullopt;
  return scalar::apply(scalar::kHostF64, op, operands[0]);
}
Folded fold_value(scalar::unary::Math op, std::span<const double> operands) {
  return fold_scalar(op.kind, operands[0]);
}

double round_to_dtype(double value, TensorDType dtype) { return scalar::round_to(scalar::kHostF64, dtype, value); }

// The value of `op` over scalar-constant operands, unrounded, or nothing. Each operand is
// read as its node holds it (its value rounded to the node's dtype), as the evaluator
// reads it, so folding never changes what a node computes.
Folded fold_scalar_op(const TensorOp& op, const NodeList& compiled) {
  if (!op_is_foldable(op_code(op))) return std::nullopt;
  std::vector<double> values;
  bool all_scalars = true;
  for_each_operand(op, [&](NodeId id) {
    if (id >= compiled.size()) {
      all_scalars = false;
      return;
    }
    const auto* scalar = std::get_if<ops::ScalarConstant>(&compiled[id].op);
    if (scalar == nullptr || !compiled[id].shape.empty()) {
      all_scalars = false;
      return;
    }
    values.push_back(round_to_dtype(scalar->value, compiled[id].dtype));
  });
  if (!all_scalars || values.empty()) return std::nullopt;
  return std::visit(
      [&]<class Record>(const Record& record) -> Folded {
        if constexpr (op_is_foldable(op_code_of<Record>)) {
          return fold_value(scalar_op_of(record), values);
        } else {
          return std::nullopt;
        }
      },
      op);
}

// ---- merging keys ---------------------------------------------------------------------

// The words of one field value of a merge key.
void add_words(std::vector<std::uint64_t>& words, std::uint64_t value) { words.push_back(value); }
void add_words(std::vector<std::uint64_t>& words, bool value) { words.push_back(value ? 1 : 0); }
void add_words(std::vector<std::uint64_t>& words, std::uint32_t value) { words.push_back(value); }
void add_words(std::vector<std::uint64_t>& words, double value) { words.push_back(bits(value)); }
template <ListedKind Kind>
void add_words(std::vector<std::uint64_t>& words, Kind kind) {
  words.push_back(static_cast<std::uint64_t>(kind));
}
void add_words(std::vector<std::uint64_t>& words, const std::vector<std::size_t>& list) {
  words.push_back(list.size());
  words.insert(words.end(), list.begin(), list.end());
}
void add_words(std::vector<std::uint64_t>& words, const IndexList& list) {
  if (!list) {
    words.push_back(0);  // an empty list's words: its length alone
    return;
  }
  // Equal sequences are held in one form, so the form's words tell equal sequences alike
  // and never make a list of stepped positions; a tag keeps the two forms apart.
  if (const std::optional<IndexSequence::Steps>& steps = list->stepped()) {
    words.insert(words.end(), {1, steps->count, steps->first, static_cast<std::uint64_t>(steps->step)});
  } else {
    words.push_back(2);
    words.push_back(list->size());
    words.insert(words.end(), list->begin(), list->end());
  }
}

// The word list of `op` for merging: the node's shape (which for Reshape, PadSlice and
// Broadcast is the target), then every operand and attribute in declared order; nothing
// for operations that never merge.
std::optional<std::vector<std::uint64_t>> merge_words(const TensorOp& op, const TensorNode& source) {
  if (!op_is_mergeable(op_code(op))) return std::nullopt;
  std::vector<std::uint64_t> words;
  add_words(words, source.shape);
  std::visit(
      [&]<class Record>(const Record& record) {
        if constexpr (op_is_mergeable(op_code_of<Record>)) {
          fields::for_each_field(record, [&](auto field) {
            using Role = typename decltype(field)::role;
            static_assert(std::is_same_v<Role, fields::Operand> || std::is_same_v<Role, fields::OperandList> ||
                              std::is_same_v<Role, fields::Attribute>,
                          "a mergeable operation holds only operands and attributes");
            add_words(words, field.value);
          });
        }
      },
      op);
  return words;
}

NodeId append(TensorOp op, const TensorNode& source, PlanCompilation& state) {
  for_each_operand(op, [&](NodeId id) { state.referenced[id] = true; });
  state.compiled.push_back(TensorNode{std::move(op), source.shape, source.dtype, source.weak});
  return state.compiled.size() - 1;
}

// Merges a constant with an equal one compiled before, or appends it.
NodeId deduplicate_constant(TensorOp op, const TensorNode& source, PlanCompilation& state) {
  const DynamicTensor& tensor = std::get<ops::Constant>(op).value.tensor();
  std::vector<NodeId>& candidates = state.constants[constant_content_hash(tensor)];
  for (const NodeId candidate : candidates) {
    const TensorNode& node = state.compiled[candidate];
    const auto* other = std::get_if<ops::Constant>(&node.op);
    if (node.weak != source.weak || other == nullptr) continue;
    if (other->value.get() == std::get<ops::Constant>(op).value.get() ||
        constants_equal(other->value.tensor(), tensor)) {
      return candidate;
    }
  }
  candidates.push_back(state.compiled.size());
  return append(std::move(op), source, state);
}

}  // namespace

std::size_t PureTensorOpKeyHash::operator()(const PureTensorOpKey& key) const {
  Hasher h;
  h.add(key.variant);
  h.add(static_cast<std::uint64_t>(key.dtype) | (key.weak ? 0x100u : 0u));
  for (const std::uint64_t word : key.words) h.add(word);
  return static_cast<std::size_t>(h.state);
}

PlanCompilation::PlanCompilation(std::size_t source_count, std::size_t reachable_count, bool region)
    : remap(source_count, reachable_count), region(region), referenced(source_count, false) {
  compiled.reserve(reachable_count);
}

std::uint64_t constant_content_hash(const DynamicTensor& tensor) {
  Hasher h;
  h.add(static_cast<std::uint64_t>(tensor.dtype));
  h.add(tensor.shape.size());
  for (const std::size_t extent : tensor.shape) h.add(extent);
  tensor.storage.visit([&](auto elements) {
    for (const auto element : elements) h.add(bits(read_f64(element)));
  });
  return h.state;
}

bool constants_equal(const DynamicTensor& a, const DynamicTensor& b) {
  if (a.dtype != b.dtype || a.shape != b.shape || a.size() != b.size()) return false;
  return a.storage.visit([&](auto x) {
    return b.storage.visit([&](auto y) {
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (bits(read_f64(x[i])) != bits(read_f64(y[i]))) return false;
      }
      return true;
    });
  });
}

std::optional<DynamicTensor> fold_tensor_constant_op(const TensorOp& op, const TensorNode& source,
                                                     const NodeList& compiled) {
  // Each operand read as a constant value: a Constant's tensor in place, a scalar
  // constant as a one-element tensor of its node's dtype.
  const std::vector<NodeId> operands = tensor_op_inputs(op);
  std::vector<DynamicTensor> scalars;
  scalars.reserve(operands.size());  // keeps the pointers below valid
  std::vector<const DynamicTensor*> values;
  for (const NodeId id : operands) {
    if (id >= compiled.size()) return std::nullopt;
    const TensorNode& node = compiled[id];
    if (const auto* constant = std::get_if<ops::Constant>(&node.op)) {
      values.push_back(&constant->value.tensor());
    } else if (const auto* scalar = std::get_if<ops::ScalarConstant>(&node.op); scalar && node.shape.empty()) {
      scalars.push_back(DynamicTensor::filled({}, scalar->value)->into_dtype(node.dtype));
      values.push_back(&scalars.back());
    } else {
      return std::nullopt;
    }
  }
  const DynamicTensor& a = *values[0];
  const Result<DynamicTensor> result = std::visit(
      [&]<class Record>(const Record& record) -> Result<DynamicTensor> {
        if constexpr (!op_is_foldable(op_code_of<Record>)) {
          return fail("computed at run time");
        } else if constexpr (scalar::UnaryDescriptor<decltype(scalar_op_of(record))>) {
          return a.apply(scalar_op_of(record));
        } else {
          return a.apply(*values[1], scalar_op_of(record));
        }
      },
      op);
  if (!result) return std::nullopt;
  return std::move(*result).into_dtype(source.dtype);
}

Result<NodeId> compile_plan_node(const TensorNode& source, PlanCompilation& state) {
  TensorOp op = MORVEX_TRY(remap_tensor_op(source.op, state.remap));

  if (const std::optional<NodeId> identity = MORVEX_TRY(elide_identity(op, source, state))) {
    return *identity;
  }

  bool folded_scalar = false;
  if (!std::holds_alternative<ops::Region>(op)) {
    if (const std::optional<double> value = fold_scalar_op(op, state.compiled)) {
      op = ops::ScalarConstant{round_to_dtype(*value, source.dtype)};
      folded_scalar = true;
    }
  }

  if (!folded_scalar) {
    bool has_constant_operand = false;
    for_each_operand(op, [&](NodeId id) {
      if (id < state.compiled.size() && std::holds_alternative<ops::Constant>(state.compiled[id].op)) {
        has_constant_operand = true;
      }
    });
    if (has_constant_operand) {
      if (std::optional<DynamicTensor> value = fold_tensor_constant_op(op, source, state.compiled)) {
        op = ops::Constant{TensorConstant(std::move(*value))};
      }
    }
    if (std::holds_alternative<ops::Constant>(op)) return deduplicate_constant(std::move(op), source, state);
  }

  if (std::optional<std::vector<std::uint64_t>> words = merge_words(op, source)) {
    PureTensorOpKey key{op.index(), std::move(*words), source.dtype, source.weak};
    const auto [it, inserted] = state.subexpressions.try_emplace(std::move(key), state.compiled.size());
    if (!inserted) return it->second;
  }
  return append(std::move(op), source, state);
}

}  // namespace morvex
