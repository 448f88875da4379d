// Random element-wise graphs and their node-by-node reference values.
//
// `generate_elementwise_graph` builds a graph through the typed builders (plus a few
// raw nodes: broadcasts, bool-valued arithmetic and whole-tensor sums that break
// chains) over inputs of mixed dtypes (f32, f64, bool) and shapes that broadcast to one
// region shape (full, scalar, rows, columns). Input data and constants mix ordinary
// values with NaN (several payloads and signs), -0.0, infinities, values that overflow
// float32 and halves that rounding ties to even.
//
// `reference_value` evaluates one node with the tests' own scalar model
// (scalar_reference.hpp), never with the core's host operations: per-element float64
// formulas over the broadcast operands, then conversion to the node's dtype. Suites hold
// fused programs and the evaluator to it bit for bit, NaN payloads included.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "scalar_reference.hpp"

#include "support/format.hpp"
#include "support/result.hpp"
#include "tensor_ir/graph/graph.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::test {

struct GeneratedGraph {
  TensorIr graph;
  // The value bound to every input name.
  std::map<std::string, DynamicTensor> inputs;
  // Node ids of the graph whose values are requested (the last node first).
  std::vector<NodeId> outputs;
};

struct GraphGenOptions {
  // The shape every node broadcasts to.
  Shape shape{7, 50};
  std::size_t inputs = 4;
  std::size_t operations = 16;
  // Chance that an input element (or a constant) is NaN.
  double nan_rate = 0.02;
  // Raw bool-dtype arithmetic nodes (the builders refuse them, plans may hold them).
  bool bool_arithmetic = true;
  // Whole-tensor sums: non-element-wise nodes that end and feed chains.
  bool sums = true;
};

namespace gen_detail {

inline double nan_with_payload(std::uint64_t payload, bool negative) {
  const std::uint64_t bits = (negative ? 0xfff8'0000'0000'0000ull : 0x7ff8'0000'0000'0000ull) |
                             (payload & 0x0007'ffff'ffff'ffffull);
  return std::bit_cast<double>(bits);
}

// One element: mostly ordinary values, sometimes an edge value.
inline double sample_value(std::mt19937_64& rng, double nan_rate) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  if (unit(rng) < nan_rate) return nan_with_payload(rng() >> 20, unit(rng) < 0.3);
  switch (rng() % 16) {
    case 0: return 0.0;
    case 1: return -0.0;
    case 2: return std::numeric_limits<double>::infinity();
    case 3: return -std::numeric_limits<double>::infinity();
    case 4: return 1e300;
    case 5: return 2.5;
    case 6: return -0.5;
    case 7: return 1.0;
    case 8: return static_cast<double>(static_cast<int>(rng() % 7) - 3);
    case 9: return 0.1;
    default: return std::uniform_real_distribution<double>(-4.0, 4.0)(rng);
  }
}

// Shapes that broadcast to `full`: a suffix of its axes, each kept or set to 1.
inline Shape broadcastable_shape(std::mt19937_64& rng, const Shape& full) {
  if (rng() % 3 == 0) return full;
  const std::size_t rank = rng() % (full.size() + 1);
  Shape shape(full.end() - static_cast<std::ptrdiff_t>(rank), full.end());
  for (std::size_t& extent : shape) {
    if (rng() % 2 == 0) extent = 1;
  }
  return shape;
}

inline DynamicTensor sample_tensor(std::mt19937_64& rng, const Shape& shape, TensorDType dtype, double nan_rate) {
  std::size_t count = 1;
  for (const std::size_t e : shape) count *= e;
  switch (dtype) {
    case TensorDType::F64: {
      std::vector<double> values(count);
      for (double& v : values) v = sample_value(rng, nan_rate);
      return DynamicTensor::make(shape, std::move(values)).value();
    }
    case TensorDType::F32: {
      std::vector<float> values(count);
      for (float& v : values) v = ref::to_f32(sample_value(rng, nan_rate));
      // A signalling NaN, which every reading quiets.
      if (count > 2 && rng() % 4 == 0) values[rng() % count] = std::bit_cast<float>(0x7fa0'0001u);
      return DynamicTensor::from_storage(shape, HostTensorStorage::from_f32(std::move(values), TensorDType::F32))
          .value();
    }
    case TensorDType::Bool: {
      // Any nonzero byte reads as true.
      std::vector<std::uint8_t> bytes(count);
      for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(rng() % 3);
      return DynamicTensor::from_storage(shape, HostTensorStorage::from_bool_bytes(std::move(bytes))).value();
    }
  }
  MORVEX_UNREACHABLE("unknown dtype");
}

// Makes a node a float operand: bool values are cast to `dtype`.
inline NodeId as_float(TensorIr& graph, NodeId id, TensorDType dtype) {
  if (graph.nodes()[id].dtype != TensorDType::Bool) return id;
  return graph.cast(id, dtype).value();
}

// Brings two float operands to one dtype when both are strong and differ.
inline void unify_floats(TensorIr& graph, NodeId& a, NodeId& b) {
  const TensorNode& x = graph.nodes()[a];
  const TensorNode& y = graph.nodes()[b];
  if (!x.weak && !y.weak && x.dtype != y.dtype) b = graph.cast(b, x.dtype).value();
}

}  // namespace gen_detail

inline GeneratedGraph generate_elementwise_graph(std::mt19937_64& rng, const GraphGenOptions& options) {
  using namespace gen_detail;
  GeneratedGraph out;
  TensorIr& g = out.graph;
  const auto pick_dtype = [&] {
    static constexpr TensorDType kDtypes[] = {TensorDType::F64, TensorDType::F64, TensorDType::F32,
                                              TensorDType::Bool};
    return kDtypes[rng() % 4];
  };
  for (std::size_t i = 0; i < options.inputs; ++i) {
    const Shape shape = i == 0 ? options.shape : broadcastable_shape(rng, options.shape);
    const TensorDType dtype = i == 0 ? TensorDType::F64 : pick_dtype();
    const std::string name = "in" + std::to_string(i);
    g.input_typed(name, shape, dtype).value();
    out.inputs.emplace(name, sample_tensor(rng, shape, dtype, options.nan_rate));
  }

  std::vector<NodeId> pool;
  for (NodeId id = 0; id < g.node_count(); ++id) pool.push_back(id);
  // Recent nodes are picked more often, so chains grow long.
  const auto pick = [&]() -> NodeId {
    const std::size_t n = pool.size();
    const std::size_t back = std::min<std::size_t>(n - 1, rng() % 4 == 0 ? rng() % n : rng() % 3);
    return pool[n - 1 - back];
  };
  const auto float_dtype = [&](NodeId id) {
    const TensorDType d = g.nodes()[id].dtype;
    return d == TensorDType::Bool ? TensorDType::F64 : d;
  };

  while (pool.size() < options.inputs + options.operations) {
    NodeId a = pick();
    NodeId b = pick();
    Result<NodeId> made = fail("");
    switch (rng() % 17) {
      case 0:
      case 1: {
        a = as_float(g, a, float_dtype(b));
        b = as_float(g, b, float_dtype(a));
        unify_floats(g, a, b);
        switch (rng() % 4) {
          case 0: made = g.add(a, b); break;
          case 1: made = g.sub(a, b); break;
          case 2: made = g.mul(a, b); break;
          default: made = g.div(a, b); break;
        }
        break;
      }
      case 2: {
        a = as_float(g, a, float_dtype(b));
        b = as_float(g, b, float_dtype(a));
        unify_floats(g, a, b);
        made = g.greater(a, b);
        break;
      }
      case 3: {
        if (g.nodes()[a].dtype != TensorDType::Bool || g.nodes()[b].dtype != TensorDType::Bool) {
          a = as_float(g, a, float_dtype(b));
          b = as_float(g, b, float_dtype(a));
          unify_floats(g, a, b);
        }
        made = g.compare(a, b, static_cast<TensorComparison>(rng() % 6));
        break;
      }
      case 4: {
        NodeId c = pick();
        if (g.nodes()[a].dtype != g.nodes()[b].dtype) {
          a = as_float(g, a, float_dtype(b));
          b = as_float(g, b, float_dtype(a));
          unify_floats(g, a, b);
        }
        made = g.where_select(c, a, b);
        break;
      }
      case 5: made = g.cast(a, pick_dtype()); break;
      case 6:
      case 7: made = g.unary_math(as_float(g, a, TensorDType::F64), static_cast<UnaryMathKind>(rng() % kUnaryMathKindCount)); break;
      case 8: made = g.sqrt(as_float(g, a, TensorDType::F64)); break;
      case 9: made = g.powi(as_float(g, a, TensorDType::F64), static_cast<std::uint32_t>(rng() % 6)); break;
      case 10: {
        const NodeId x = as_float(g, a, TensorDType::F64);
        made = g.push_derived(ops::SqrtDerivative{x, static_cast<std::uint32_t>(1 + rng() % 3)}, g.nodes()[x].shape);
        break;
      }
      case 11: {
        a = as_float(g, a, float_dtype(b));
        b = as_float(g, b, float_dtype(a));
        unify_floats(g, a, b);
        made = g.binary_math(a, b, static_cast<BinaryMathKind>(rng() % 3));
        break;
      }
      case 12: made = g.stop_gradient(a); break;
      case 13: {
        // A broadcast to a shape at least as large.
        const Shape target = broadcast_shape(g.nodes()[a].shape, broadcastable_shape(rng, options.shape)).value();
        made = g.push_derived(ops::Broadcast{a}, target);
        break;
      }
      case 14: made = g.scalar_constant(sample_value(rng, options.nan_rate * 5)); break;
      case 15: {
        if (!options.bool_arithmetic) continue;
        const NodeId x = g.cast(a, TensorDType::Bool).value();
        const NodeId y = g.cast(b, TensorDType::Bool).value();
        const Shape shape = broadcast_shape(g.nodes()[x].shape, g.nodes()[y].shape).value();
        TensorOp op = ops::Add{x, y};
        switch (rng() % 4) {
          case 1: op = ops::Sub{x, y}; break;
          case 2: op = ops::Mul{x, y}; break;
          case 3: op = ops::Div{x, y}; break;
          default: break;
        }
        made = g.push_node(std::move(op), shape, TensorDType::Bool, false);
        break;
      }
      default: {
        if (!options.sums) continue;
        const NodeId x = as_float(g, a, TensorDType::F64);
        made = g.push_node(ops::Sum{x}, {}, g.nodes()[x].dtype, false);
        break;
      }
    }
    if (!made) continue;
    // Casts appended on the way are usable too.
    for (NodeId id = pool.back() + 1; id < g.node_count(); ++id) pool.push_back(id);
  }

  out.outputs.push_back(g.node_count() - 1);
  const std::size_t extra = rng() % 3;
  for (std::size_t i = 0; i < extra; ++i) out.outputs.push_back(pool[rng() % pool.size()]);
  return out;
}

// The value of `node` computed from the values of its operands by the tests' own scalar
// model (scalar_reference.hpp): per-element formulas in float64 over the operands
// broadcast to the node's shape, then conversion to the node's dtype. Inputs are looked
// up by name in `inputs`. A missing operand value fails with "node {} has no evaluated
// value".
inline Result<DynamicTensor> reference_value(const TensorNode& node, std::span<const std::optional<DynamicTensor>> values,
                                             const std::map<std::string, DynamicTensor>& inputs) {
  const auto value = [&](NodeId id) -> Result<const DynamicTensor*> {
    if (id >= values.size() || !values[id]) return fail(format("node {} has no evaluated value", id));
    return &*values[id];
  };
  const std::size_t count = ref::element_count(node.shape);
  // The float64 results before conversion.
  std::vector<double> out(count);
  const auto finish = [&]() -> DynamicTensor { return ref::stored(node.shape, out, node.dtype); };
  // A value passed on unchanged: relabelled when it already has the node's dtype (as the
  // evaluator's store step does, which keeps even a signalling float32 NaN), else
  // converted element by element.
  const auto pass_on = [&](const DynamicTensor& x) -> DynamicTensor {
    const std::vector<double> elements = ref::read_elements(x);
    for (std::size_t i = 0; i < count && i < elements.size(); ++i) out[i] = elements[i];
    if (x.storage.dtype() != node.dtype) return finish();
    DynamicTensor same = x;
    same.dtype = node.dtype;
    return same;
  };
  // f over the operands broadcast to the node's shape.
  const auto lanes = [&](std::initializer_list<NodeId> ids, auto&& f) -> Result<DynamicTensor> {
    std::vector<std::vector<double>> operands;
    std::vector<Shape> shapes;
    for (const NodeId id : ids) {
      const DynamicTensor* x = MORVEX_TRY(value(id));
      operands.push_back(ref::read_elements(*x));
      shapes.push_back(x->shape);
    }
    std::vector<double> args(operands.size());
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t k = 0; k < operands.size(); ++k) {
        args[k] = operands[k][ref::broadcast_position(i, node.shape, shapes[k])];
      }
      out[i] = f(args);
    }
    return finish();
  };
  const auto unary = [&](NodeId id, auto&& f) {
    return lanes({id}, [&](const std::vector<double>& a) { return f(a[0]); });
  };
  const auto binary = [&](NodeId lhs, NodeId rhs, auto&& f) {
    return lanes({lhs, rhs}, [&](const std::vector<double>& a) { return f(a[0], a[1]); });
  };
  return std::visit(
      [&](const auto& op) -> Result<DynamicTensor> {
        using T = std::remove_cvref_t<decltype(op)>;
        if constexpr (std::is_same_v<T, ops::Input>) {
          return pass_on(inputs.at(op.name));
        } else if constexpr (std::is_same_v<T, ops::ScalarConstant>) {
          out[0] = op.value;
          return finish();
        } else if constexpr (std::is_same_v<T, ops::Constant>) {
          return pass_on(op.value.tensor());
        } else if constexpr (std::is_same_v<T, ops::Cast> || std::is_same_v<T, ops::StopGradient>) {
          return pass_on(*MORVEX_TRY(value(op.input)));
        } else if constexpr (std::is_same_v<T, ops::Add>) {
          return binary(op.lhs, op.rhs, ref::add);
        } else if constexpr (std::is_same_v<T, ops::Sub>) {
          return binary(op.lhs, op.rhs, ref::sub);
        } else if constexpr (std::is_same_v<T, ops::Mul>) {
          return binary(op.lhs, op.rhs, ref::mul);
        } else if constexpr (std::is_same_v<T, ops::Div>) {
          return binary(op.lhs, op.rhs, ref::div);
        } else if constexpr (std::is_same_v<T, ops::Greater>) {
          return binary(op.lhs, op.rhs, [](double a, double b) { return ref::compare(TensorComparison::Greater, a, b); });
        } else if constexpr (std::is_same_v<T, ops::Compare>) {
          return binary(op.lhs, op.rhs, [&](double a, double b) { return ref::compare(op.kind, a, b); });
        } else if constexpr (std::is_same_v<T, ops::Where>) {
          const DynamicTensor* c = MORVEX_TRY(value(op.condition));
          const DynamicTensor* t = MORVEX_TRY(value(op.on_true));
          const DynamicTensor* f = MORVEX_TRY(value(op.on_false));
          const std::vector<double> cs = ref::read_elements(*c), ts = ref::read_elements(*t), fs = ref::read_elements(*f);
          for (std::size_t i = 0; i < count; ++i) {
            const std::size_t ci = ref::broadcast_position(i, node.shape, c->shape);
            const std::size_t ti = ref::broadcast_position(i, node.shape, t->shape);
            const std::size_t fi = ref::broadcast_position(i, node.shape, f->shape);
            out[i] = ref::select(cs[ci], ts[ti], fs[fi]);
          }
          return finish();
        } else if constexpr (std::is_same_v<T, ops::Sqrt>) {
          return unary(op.input, [](double x) { return ref::sqrt_derivative(x, 0); });
        } else if constexpr (std::is_same_v<T, ops::SqrtDerivative>) {
          return unary(op.input, [&](double x) { return ref::sqrt_derivative(x, op.order); });
        } else if constexpr (std::is_same_v<T, ops::Powi>) {
          return unary(op.input, [&](double x) { return ref::powi(x, op.exponent); });
        } else if constexpr (std::is_same_v<T, ops::UnaryMath>) {
          return unary(op.input, [&](double x) { return ref::unary(op.kind, x); });
        } else if constexpr (std::is_same_v<T, ops::BinaryMath>) {
          return binary(op.lhs, op.rhs, [&](double a, double b) { return ref::binary(op.kind, a, b); });
        } else if constexpr (std::is_same_v<T, ops::Sum>) {
          // From -0.0, adding in storage order; each step is an addition like any other.
          const std::vector<double> elements = ref::read_elements(*MORVEX_TRY(value(op.input)));
          double sum = -0.0;
          for (const double element : elements) sum = ref::add(sum, element);
          out[0] = sum;
          return finish();
        } else if constexpr (std::is_same_v<T, ops::Broadcast>) {
          return unary(op.input, [](double x) { return x; });
        } else {
          return fail(format("the reference evaluation has no rule for {}", tensor_op_name(node.op)));
        }
      },
      node.op);
}

// Every node's reference value, in id order.
inline Result<std::vector<std::optional<DynamicTensor>>> reference_values(
    const NodeList& nodes, const std::map<std::string, DynamicTensor>& inputs) {
  std::vector<std::optional<DynamicTensor>> values(nodes.size());
  for (NodeId id = 0; id < nodes.size(); ++id) values[id] = MORVEX_TRY(reference_value(nodes[id], values, inputs));
  return values;
}

// Equal dtype, shape and element bits (NaN payloads included; bool elements compare as
// true or false).
inline bool same_value_bits(const DynamicTensor& a, const DynamicTensor& b) {
  if (a.dtype != b.dtype || a.shape != b.shape || a.storage.kind() != b.storage.kind() || a.size() != b.size()) {
    return false;
  }
  return a.storage.visit([&](auto x) {
    return b.storage.visit([&](auto y) {
      using X = typename decltype(x)::value_type;
      using Y = typename decltype(y)::value_type;
      if constexpr (!std::is_same_v<X, Y>) {
        return false;
      } else {
        for (std::size_t i = 0; i < x.size(); ++i) {
          if constexpr (std::is_same_v<X, std::uint8_t>) {
            if ((x[i] != 0) != (y[i] != 0)) return false;
          } else {
            if (std::memcmp(&x[i], &y[i], sizeof(X)) != 0) return false;
          }
        }
        return true;
      }
    });
  });
}

}  // namespace morvex::test
