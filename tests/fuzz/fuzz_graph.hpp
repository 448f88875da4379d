// Random graphs built only through the typed builders, with adversarial arguments.
//
// Every node enters through a builder (or a composite of builders), so whatever the
// graph holds passed the checks that the passes and the evaluator rely on. Most
// arguments are ordinary (small shapes, valid axes, operands that fit), so chains grow
// long enough to fuse, fold, merge and reach every operation; a few per cent are
// adversarial: ids past the graph, zero and huge extents, extents whose product
// overflows or wraps to 0 or 1, counts no host can store, signed axes at the ends of
// their range, missing, empty and out-of-range index lists, exponents beyond the signed
// 32-bit range, kinds and dtypes cast from codes outside their lists, overflowing slice
// ranges and odd input names. A builder may refuse any of them; refusals are counted,
// and what matters is that they are refusals (a message), never a crash or an internal
// assertion.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "elementwise_graph_gen.hpp"
#include "support/kind_list.hpp"
#include "tensor_ir/autodiff/rules/elementwise.hpp"
#include "tensor_ir/autodiff/rules/extremum_gather.hpp"
#include "tensor_ir/autodiff/rules/matrix_composites.hpp"
#include "tensor_ir/graph/graph.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::fuzz {

using Rng = std::mt19937_64;

struct BuiltGraph {
  TensorIr graph;
  // Requested outputs: mostly nodes of the graph, sometimes ids past it.
  std::vector<NodeId> outputs;
  std::size_t calls = 0;
  std::size_t refused = 0;
};

class GraphFuzzer {
 public:
  explicit GraphFuzzer(Rng& rng) : rng_(rng) {}

  // A graph of about `steps` builder calls over a few inputs. With `elementwise` only
  // the operations the tests' scalar model knows are built (element-wise ones, casts,
  // broadcasts and whole sums), so its values can be checked against the model.
  BuiltGraph build(std::size_t steps, bool elementwise) {
    static constexpr std::size_t kElementwise[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 23, 24, 43};
    elementwise_ = elementwise;
    const std::size_t inputs = 1 + below(4);
    for (std::size_t i = 0; i < inputs; ++i) add_input();
    while (out_.calls < steps) step(elementwise ? one_of(kElementwise) : below(45));
    const std::size_t count = 1 + below(3);
    for (std::size_t i = 0; i < count; ++i) out_.outputs.push_back(chance(0.02) ? id() : recent());
    return std::move(out_);
  }

 private:
  static constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

  // ---- random parameters ----------------------------------------------------------------

  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p; }
  template <class T, std::size_t N>
  T one_of(const T (&values)[N]) {
    return values[below(N)];
  }

  // Extents that pass some shape rules and break others: zero, counts past the machine
  // word (one wrapping to 0, one to 1: 3 * 0xAAAA...AB = 2^65 + 1), counts from 2^40 that
  // no host can store, and the largest values.
  std::size_t odd_extent() {
    static constexpr std::size_t kExtents[] = {0,
                                               std::size_t{1} << 20,
                                               std::size_t{1} << 32,
                                               std::size_t{1} << 40,
                                               std::size_t{1} << 63,
                                               kMax,
                                               0xAAAA'AAAA'AAAA'AAABull,
                                               3};
    return one_of(kExtents);
  }
  std::size_t extent() { return chance(0.02) ? odd_extent() : 1 + below(4); }
  Shape small_shape() {
    Shape shape(below(4));
    for (std::size_t& e : shape) e = 1 + below(4);
    return shape;
  }
  Shape shape() {
    Shape shape(below(4));
    for (std::size_t& e : shape) e = extent();
    return shape;
  }
  // A node id: mostly a recent node, sometimes one past the graph.
  NodeId id() {
    const std::size_t n = graph().node_count();
    if (n == 0 || chance(0.02)) {
      const NodeId odd[] = {n, n + 1, kMax, std::size_t{1} << 40};
      return one_of(odd);
    }
    return recent();
  }
  // One of the last few nodes mostly, any node sometimes: chains grow long.
  NodeId recent() {
    const std::size_t n = graph().node_count();
    if (n == 0) return 0;
    const std::size_t back = std::min<std::size_t>(n - 1, chance(0.25) ? below(n) : below(4));
    return n - 1 - back;
  }
  // A node whose shape broadcasts with `a`'s (equal, one element, or found among recent
  // nodes), else any node.
  NodeId partner(NodeId a) {
    const std::size_t n = graph().node_count();
    if (a >= n || chance(0.2)) return id();
    const Shape& want = graph().nodes()[a].shape;
    for (std::size_t tries = 0; tries < 8; ++tries) {
      const NodeId b = recent();
      const Shape& have = graph().nodes()[b].shape;
      if (have == want || have.empty() || broadcast_shape(want, have).has_value()) return b;
    }
    return a;
  }
  std::int64_t signed_axis(std::size_t rank) {
    if (chance(0.04)) {
      const std::int64_t r = static_cast<std::int64_t>(rank);
      const std::int64_t odd[] = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                  r, -r - 1, r + 5};
      return one_of(odd);
    }
    if (rank == 0) return chance(0.5) ? 0 : -1;
    return static_cast<std::int64_t>(below(2 * rank)) - static_cast<std::int64_t>(rank);
  }
  std::size_t axis(std::size_t rank) {
    if (rank == 0 || chance(0.04)) {
      const std::size_t odd[] = {rank, rank + 1, kMax};
      return one_of(odd);
    }
    return below(rank);
  }
  std::size_t rank_of(NodeId x) { return x < graph().node_count() ? graph().nodes()[x].shape.size() : below(4); }
  std::size_t extent_of(NodeId x, std::size_t axis) {
    if (x >= graph().node_count()) return 1 + below(4);
    const Shape& s = graph().nodes()[x].shape;
    return axis < s.size() ? s[axis] : 1 + below(4);
  }
  // Positions along an axis of extent `extent`: none (a null list), an empty list, or a
  // few positions with repeats, sometimes one past the axis.
  IndexList index_list(std::size_t extent, std::size_t length) {
    if (chance(0.03)) return nullptr;
    std::vector<std::size_t> positions(chance(0.03) ? 0 : length);
    for (std::size_t& p : positions) {
      const std::size_t odd[] = {extent, extent + 1, kMax};
      p = chance(0.03) ? one_of(odd) : below(std::max<std::size_t>(extent, 1));
    }
    return std::make_shared<const IndexSequence>(std::move(positions));
  }
  std::uint32_t exponent() {
    if (chance(0.08)) {
      const std::uint32_t odd[] = {0x7fff'ffffu, 0x8000'0000u, 0x8000'0001u, 0xffff'ffffu};
      return one_of(odd);
    }
    return static_cast<std::uint32_t>(below(7));
  }
  // A listed kind, or sometimes a value cast from a code beyond the list.
  template <ListedKind Kind>
  Kind kind() {
    const std::size_t count = kind_count<Kind>();
    if (chance(0.02)) return static_cast<Kind>(count + below(256 - count));
    return all_kinds<Kind>()[below(count)];
  }
  std::string name() {
    static const char* kOdd[] = {"", "x0", "a\"b\\c", "tab\there", "line\nfeed", "\x01"};
    if (chance(0.05)) return kOdd[below(std::size(kOdd))];
    return "x" + std::to_string(graph().node_count());
  }
  // A target that `x` broadcasts to: its extents of 1 widened, sometimes new leading
  // axes, sometimes an odd extent.
  Shape broadcast_target(NodeId x) {
    if (x >= graph().node_count() || chance(0.05)) return shape();
    Shape target = graph().nodes()[x].shape;
    for (std::size_t& e : target) {
      if (e == 1 && chance(0.5)) e = extent();
    }
    const std::size_t extra = below(3);
    for (std::size_t i = 0; i < extra; ++i) target.insert(target.begin(), extent());
    return target;
  }
  // A shape of the same element count as `x`, sometimes another shape.
  Shape reshape_target(NodeId x) {
    if (x >= graph().node_count() || chance(0.08)) return shape();
    const Result<std::size_t> counted = element_count(graph().nodes()[x].shape);
    if (!counted) return shape();
    std::size_t rest = *counted;
    if (rest > 4096) return chance(0.5) ? Shape{rest} : Shape{1, rest};
    Shape target;
    for (std::size_t d = 2; d <= rest && target.size() < 3;) {
      if (rest % d == 0 && chance(0.6)) {
        target.push_back(d);
        rest /= d;
      } else {
        ++d;
      }
    }
    if (rest != 1 || target.empty() || chance(0.3)) target.push_back(rest);
    std::shuffle(target.begin(), target.end(), rng_);
    if (chance(0.2)) target.insert(target.begin() + static_cast<std::ptrdiff_t>(below(target.size() + 1)), 1);
    return target;
  }
  std::optional<std::vector<std::int64_t>> permutation(std::size_t rank) {
    if (chance(0.3)) return std::nullopt;
    std::vector<std::int64_t> axes(rank);
    std::iota(axes.begin(), axes.end(), std::int64_t{0});
    std::shuffle(axes.begin(), axes.end(), rng_);
    for (std::int64_t& a : axes) {
      if (chance(0.2)) a -= static_cast<std::int64_t>(rank);  // the same axis counted from the end
    }
    if (chance(0.05) && !axes.empty()) axes[below(axes.size())] = signed_axis(rank);  // maybe a repeat
    if (chance(0.03)) axes.push_back(0);
    return axes;
  }

  // ---- building --------------------------------------------------------------------------

  TensorIr& graph() { return out_.graph; }

  void count(bool ok) {
    ++out_.calls;
    if (!ok) ++out_.refused;
  }
  template <class T>
  std::optional<T> keep(Result<T> result) {
    count(result.has_value());
    if (!result) return std::nullopt;
    return std::move(*result);
  }

  void add_input() {
    static constexpr TensorDType kDtypes[] = {TensorDType::F64, TensorDType::F64, TensorDType::F32, TensorDType::Bool};
    const TensorDType dtype = chance(0.02) ? kind<TensorDType>() : one_of(kDtypes);
    keep(graph().input_typed(name(), chance(0.9) ? small_shape() : shape(), dtype));
  }

  void add_constant() {
    if (chance(0.5)) {
      graph().scalar_constant(test::gen_detail::sample_value(rng_, 0.05));
      return;
    }
    static constexpr TensorDType kDtypes[] = {TensorDType::F64, TensorDType::F32, TensorDType::Bool};
    const TensorDType dtype = one_of(kDtypes);
    const DynamicTensor value = test::gen_detail::sample_tensor(rng_, small_shape(), dtype, 0.05);
    // Weak values stem from Python numbers, which are float64. (Two weak floats of
    // different precision are not unified, and a comparison of them would hold operands
    // of two dtypes.)
    graph().constant(value, dtype == TensorDType::F64 && chance(0.2));
  }

  // A float operand: bool nodes cast to float64 first, through the builder.
  NodeId floating(NodeId x) {
    if (x < graph().node_count() && graph().nodes()[x].dtype == TensorDType::Bool && chance(0.8)) {
      if (auto cast = keep(graph().cast(x, TensorDType::F64))) return *cast;
    }
    return x;
  }
  NodeId boolean(NodeId x) {
    if (x < graph().node_count() && graph().nodes()[x].dtype != TensorDType::Bool && chance(0.8)) {
      if (auto cast = keep(graph().cast(x, TensorDType::Bool))) return *cast;
    }
    return x;
  }
  // A stack of matrices: x itself when of rank two or more, else x reshaped.
  NodeId matrix(NodeId x) {
    if (x >= graph().node_count() || rank_of(x) >= 2 || chance(0.2)) return x;
    const std::size_t n = element_count(graph().nodes()[x].shape).value_or(1);
    if (auto m = keep(graph().reshape(x, {1, n}))) return *m;
    return x;
  }

  void step(std::size_t choice) {
    TensorIr& g = graph();
    const NodeId a = id();
    switch (choice) {
      case 0: add_input(); return;
      case 1: add_constant(); return;
      case 2: {
        const NodeId x = floating(a), y = floating(partner(x));
        switch (below(4)) {
          case 0: keep(g.add(x, y)); return;
          case 1: keep(g.sub(x, y)); return;
          case 2: keep(g.mul(x, y)); return;
          default: keep(g.div(x, y)); return;
        }
      }
      case 3: keep(g.greater(floating(a), floating(partner(a)))); return;
      case 4: keep(g.compare(a, partner(a), kind<TensorComparison>())); return;
      case 5: keep(g.where_select(partner(a), a, partner(a))); return;
      case 6: keep(g.cast(a, kind<TensorDType>())); return;
      case 7: {
        const NodeId x = boolean(a), y = boolean(partner(x));
        switch (below(3)) {
          case 0: keep(g.logical_and(x, y)); return;
          case 1: keep(g.logical_or(x, y)); return;
          default: keep(g.logical_not(x)); return;
        }
      }
      case 8: keep(chance(0.5) ? g.isnan(floating(a)) : g.isfinite(floating(a))); return;
      case 9:
      case 10: keep(g.unary_math(floating(a), kind<UnaryMathKind>())); return;
      case 11: keep(g.binary_math(floating(a), floating(partner(a)), kind<BinaryMathKind>())); return;
      case 12: keep(g.sqrt(floating(a))); return;
      case 13: keep(g.powi(floating(a), exponent())); return;
      case 14: {
        const NodeId x = floating(a), y = floating(partner(x));
        if (auto r = keep(g.fmod(x, y))) keep(autodiff::fmod_y_partial(g, x, y, *r));
        return;
      }
      case 15: keep(g.stop_gradient(a)); return;
      case 16: keep(elementwise_ || chance(0.5) ? g.sum(floating(a)) : g.mean(floating(a))); return;
      case 17: {
        const NodeId x = floating(a);
        keep(chance(0.5) ? g.sum_axis(x, signed_axis(rank_of(x))) : g.mean_axis(x, signed_axis(rank_of(x))));
        return;
      }
      case 18: keep(g.extremum_axis(floating(a), signed_axis(rank_of(a)), kind<TensorExtremum>())); return;
      case 19: keep(g.cumsum(floating(a), signed_axis(rank_of(a)), chance(0.5))); return;
      case 20:
      case 21: keep(g.reshape(a, reshape_target(a))); return;
      case 22: keep(g.transpose(a, permutation(rank_of(a)))); return;
      case 23:
      case 24: keep(g.broadcast_to(a, broadcast_target(a))); return;
      case 25: {
        const std::size_t ax = axis(rank_of(a));
        const std::size_t e = extent_of(a, ax);
        std::size_t start = below(e + 1), length = below(e - std::min(e, start) + 1);
        if (chance(0.05)) start = one_of({e, e + 1, kMax, std::size_t{1} << 63});
        if (chance(0.05)) length = one_of({e + 1, kMax, std::size_t{1} << 63});
        keep(g.slice(a, ax, start, length));
        return;
      }
      case 26: {
        const std::int64_t ax = signed_axis(rank_of(a));
        const std::size_t e = extent_of(a, normalize_axis(ax, rank_of(a)).value_or(0));
        std::size_t start = below(e + 1), stop = start + below(e - std::min(e, start) + 1);
        if (chance(0.05)) std::swap(start, stop);
        if (chance(0.03)) stop = kMax;
        keep(g.slice_axis(a, ax, start, stop));
        return;
      }
      case 27: {
        const std::size_t ax = axis(rank_of(a));
        Shape target = a < g.node_count() ? g.nodes()[a].shape : shape();
        const std::size_t extra = chance(0.05) ? odd_extent() : below(3);
        std::size_t start = chance(0.03) ? kMax : below(extra + 1);
        // The target is the input widened along the axis (saturating), or any shape.
        if (ax < target.size()) {
          target[ax] = extra > kMax - target[ax] ? kMax : target[ax] + extra;
        } else if (chance(0.5)) {
          target = shape();
        }
        keep(g.pad_slice(a, std::move(target), ax, start));
        return;
      }
      case 28: {
        std::vector<NodeId> parts{a};
        const std::size_t more = chance(0.03) ? 0 : below(3);
        for (std::size_t i = 0; i < more; ++i) parts.push_back(chance(0.7) ? a : partner(a));
        if (chance(0.02)) parts.clear();
        keep(g.concat(parts, signed_axis(rank_of(a))));
        return;
      }
      case 29: {
        const std::size_t ax = axis(rank_of(a));
        keep(g.gather(a, index_list(extent_of(a, ax), 1 + below(5)), ax));
        return;
      }
      case 30: {
        // Updates of the right shape come from a gather of the base with as many positions.
        const NodeId base = floating(a);
        const std::size_t ax = axis(rank_of(base));
        const std::size_t n = 1 + below(4);
        NodeId updates = partner(base);
        if (chance(0.8)) {
          if (auto gathered = keep(g.gather(base, index_list(extent_of(base, ax), n), ax))) updates = *gathered;
        }
        keep(g.scatter_add(base, updates, index_list(extent_of(base, ax), n), ax));
        return;
      }
      case 31: keep(g.prod_axis(floating(a), signed_axis(rank_of(a)))); return;
      case 32: {
        const std::optional<std::int64_t> ax =
            chance(0.5) ? std::optional<std::int64_t>(signed_axis(rank_of(a))) : std::nullopt;
        keep(g.bool_count_reduction(chance(0.5) ? "any" : "all", boolean(a), ax, chance(0.5)));
        return;
      }
      case 33: {
        const NodeId x = floating(a);
        const std::int64_t ax = signed_axis(rank_of(x));
        if (auto m = keep(g.extremum_axis(x, ax, kind<TensorExtremum>()))) {
          const std::size_t normalised = normalize_axis(ax, rank_of(x)).value_or(axis(rank_of(x)));
          keep(autodiff::extremum_axis_indicators(g, x, *m, chance(0.9) ? normalised : axis(rank_of(x))));
        }
        return;
      }
      case 34: {
        const NodeId x = matrix(floating(a));
        NodeId y = partner(x);
        if (chance(0.6)) {
          if (auto t = keep(g.matrix_transpose(x))) y = *t;
        }
        keep(g.matmul(x, y));
        return;
      }
      case 35: {
        // A square system: x x^T plus a multiple of the identity-like diagonal keeps most
        // systems regular; some are singular or mismatched on purpose.
        const NodeId x = matrix(floating(a));
        auto t = keep(g.matrix_transpose(x));
        if (!t) return;
        auto square = keep(g.matmul(x, *t));
        if (!square) return;
        keep(g.solve(*square, chance(0.7) ? x : partner(x)));
        return;
      }
      case 36: {
        const NodeId x = matrix(floating(a));
        if (auto sym = keep(autodiff::symmetric_part(g, x))) keep(g.cholesky(*sym));
        return;
      }
      case 37: keep(g.triangular(matrix(a), chance(0.5))); return;
      case 38: keep(g.linalg(matrix(floating(a)), kind<LinalgKind>())); return;
      case 39: {
        const NodeId x = matrix(a);
        const std::size_t columns = extent_of(x, rank_of(x) - 1);
        std::size_t start = below(columns + 1), length = below(columns - std::min(columns, start) + 1);
        if (chance(0.05)) length = kMax;
        keep(g.matrix_columns(x, start, length));
        return;
      }
      case 40: {
        if (auto rc = keep(autodiff::row_and_column(g, floating(a)))) keep(g.matmul(rc->column, rc->row));
        return;
      }
      case 41:
        switch (below(4)) {
          case 0: keep(autodiff::strictly_lower(g, matrix(floating(a)))); return;
          case 1: keep(autodiff::matrix_diagonal(g, matrix(floating(a)))); return;
          case 2: keep(autodiff::symmetric_part(g, matrix(floating(a)))); return;
          default: keep(g.matrix_transpose(a)); return;
        }
      case 42: {
        const NodeId u = matrix(floating(a));
        keep(autodiff::solve_right_upper_transposed(g, partner(u), u));
        return;
      }
      case 44: {
        // A Cholesky derivative of a symmetric matrix (often not positive definite, which
        // its evaluation hands to the expansion) along directions of its shape; now and
        // then the arity is wrong or a direction has another shape or an odd id.
        const NodeId x = matrix(floating(a));
        const auto sym = keep(autodiff::symmetric_part(g, x));
        if (!sym) return;
        const CholeskyAdKind k = kind<CholeskyAdKind>();
        const std::size_t arity = kind_is_listed(k) && chance(0.95) ? cholesky_ad_arity(k) : below(6);
        std::vector<NodeId> inputs;
        for (std::size_t i = 0; i < arity; ++i) inputs.push_back(i == 0 || chance(0.95) ? *sym : id());
        keep(g.cholesky_ad(std::move(inputs), k));
        return;
      }
      default:
        // Operations named by their own builder words.
        switch (below(11)) {
          case 0: keep(g.exp(floating(a))); return;
          case 1: keep(g.log(floating(a))); return;
          case 2: keep(g.log1p(floating(a))); return;
          case 3: keep(g.expm1(floating(a))); return;
          case 4: keep(g.erf(floating(a))); return;
          case 5: keep(g.erfc(floating(a))); return;
          case 6: keep(g.sin(floating(a))); return;
          case 7: keep(g.cos(floating(a))); return;
          case 8: keep(g.tanh(floating(a))); return;
          case 9: keep(g.pow(floating(a), floating(partner(a)))); return;
          default: keep(g.atan2(floating(a), floating(partner(a)))); return;
        }
    }
  }

  Rng& rng_;
  BuiltGraph out_;
  bool elementwise_ = false;
};

}  // namespace morvex::fuzz
