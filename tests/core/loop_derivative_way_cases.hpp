// The loop-derivative cases of the table that step_ways_test.cpp runs in every way of the
// loop-step engine (what a case is: loop_way_cases.hpp): the bodies of the derivative
// suites in every mode, the reverse runs' sweeps over carries of various widths, and
// blocks of reverse steps that join.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "loop_way_cases.hpp"

namespace morvex::loop_way_cases {

// The bodies of the derivative suites (a product, tanh, the index, a capture the body
// ignores, a sum beside the fused regions, slices of the carry and a matrix of columns, the
// tanh body in float32) over a carry of three elements, in every mode, for none, one, a
// few and many steps across checkpoints, with NaNs in the cotangent, the tangents and a row
// of a scan's output cotangent; and a NaN made from the third step on by an infinite
// cotangent meeting a carry element that reaches zero.
inline void add_derivative_cases(std::vector<Case>& cases) {
  struct Derivative {
    const char* label;
    BodyFn next;
    TensorDType dtype = F64;
  };
  const Derivative bodies[] = {
      {"carry plus capture", [](TensorIr& g, TensorDType t) { return *g.add(c_of(g, t), w_of(g, t)); }},
      {"tanh and the index",
       [](TensorIr& g, TensorDType t) {
         const NodeId w = w_of(g, t);
         const NodeId next = kBodies[1].next(g, t);
         return *g.add(next, *g.mul(*g.mul(named(g, "i", {}, t), w), k(g, 0.01)));
       }},
      {kBodies[0].label, kBodies[0].next},
      {kBodies[1].label, kBodies[1].next},
      {kBodies[2].label, kBodies[2].next},
      {kBodies[3].label, kBodies[3].next},
      {"carry and its sum", carry_and_its_sum},
      {"slices", carry_slices},
      {"columns of a matrix", matrix_columns},
      {"tanh, float32", tanh_body, F32},
  };
  const std::pair<const char*, unsigned> placements[] = {
      {"", kNoNan},
      {", a NaN in the cotangent", kNanCotangent},
      {", a NaN in the carry's tangent", kNanCarryTangent},
      {", a NaN in a capture's tangent", kNanCaptureTangent},
      {", NaNs in the cotangent's tangent and a row", kNanCotangentTangent | kNanRow},
  };
  const Run all[] = {Run::Fori,    Run::Scan,       Run::ForiJvp,   Run::ForiVjp,
                     Run::ScanVjp, Run::ForiVjpJvp, Run::ScanVjpJvp};
  for (const Derivative& d : bodies) {
    for (const std::size_t n : {0u, 1u, 5u, 6u, 7u, 10u, 12u, 30u, 100u}) {
      for (const auto& [where, nans] : placements) {
        // The NaN placements over a few trip counts, none over the others.
        if ((nans == kNoNan) == (n == 12) || (nans != kNoNan && n != 1 && n != 6 && n != 12)) continue;
        Case c;
        c.label = format("{}, {} steps{}", d.label, n, where);
        const BodyFn next = d.next;
        const TensorDType dtype = d.dtype;
        c.body = [next, dtype](TensorIr& g) {
          const NodeId carry = next(g, dtype);
          return std::vector<NodeId>{carry, *g.mul(*g.tanh(c_of(g, dtype)), w_of(g, dtype))};
        };
        c.carry = value({3}, {0.3, -0.2, 0.5}, dtype);
        const TensorForiExecutionPlan probe = fori_plan(next, 0, 1, dtype);
        for (const auto& [name, shape] : probe.external_captures) {
          c.captures.emplace(
              name, name == "v" ? value(shape, {0.25, -1.5}, dtype) : value(shape, {0.9, 1.02, -0.7}, dtype));
        }
        c.captures.emplace("w", value({3}, {0.9, 1.02, -0.7}, dtype));
        c.lower = 2;
        c.upper = 2 + n;
        for (const Run run : all) {
          // Scans have at least one step; their failure for none is the scan's own.
          if (n == 0 && run != Run::Fori && run != Run::Scan && run != Run::ForiJvp && run != Run::ForiVjp)
            continue;
          c.runs.push_back(run);
        }
        c.nans = nans;
        cases.push_back(std::move(c));
      }
    }
  }
  // The carry's first element reaches 0 after two steps and the cotangent is infinite: the
  // steps from then on meet inf * 0, the first two do not.
  for (const TensorDType dtype : {F64, F32}) {
    cases.push_back(
        Case{.label = format("carry times capture, {}, NaN from the third step", dtype_name(dtype)),
             .body =
                 [dtype](TensorIr& g) {
                   const NodeId carry = kBodies[0].next(g, dtype);
                   return std::vector<NodeId>{carry, *g.mul(*g.tanh(c_of(g, dtype)), w_of(g, dtype))};
                 },
             .carry = value({3}, {1, 0.3, -0.2}, dtype),
             .captures = inputs({{"w", value({3}, {dtype == F64 ? 1e-200 : 1e-30, 0.9, 1.02}, dtype)}}),
             .lower = 2,
             .upper = 9,
             .runs = {Run::ForiVjp, Run::ScanVjp, Run::ForiVjpJvp, Run::ScanVjpJvp},
             .nans = kNanInfiniteCotangent});
  }
}

// The reverse runs' sweeps over carries of 1, 16 and 17 elements in float64 and float32:
// checkpoints and recomputed blocks in rows of the chunk loop for a carry of one chunk, on
// one tile for a wider one, step by step for one element; bodies with a step that calls its
// lane loop and of inline arithmetic alone; NaNs the tiles keep (a NaN sum a selection
// leaves out of the carry) and NaNs they give up on too; from 1090 steps on a recomputed
// block is longer than a group of steps. Then the square root of a negative value from the
// sixth step on, a carry of one element and one of 300 elements.
inline void add_sweep_cases(std::vector<Case>& cases) {
  struct Sweep {
    const char* label;
    std::function<NodeId(TensorIr&, std::size_t, TensorDType)> next;
    bool nan_in_w = false;
  };
  const Sweep sweeps[] = {
      {"tanh",
       [](TensorIr& g, std::size_t n, TensorDType t) {
         const NodeId c = named(g, "c", {n}, t);
         const NodeId th = *g.tanh(*g.add(*g.mul(c, named(g, "w", {n}, t)), k(g, 0.5)));
         return *g.add(*g.mul(th, k(g, 0.25)), *g.mul(c, k(g, 0.75)));
       }},
      {"arithmetic",
       [](TensorIr& g, std::size_t n, TensorDType t) {
         const NodeId c = named(g, "c", {n}, t);
         return *g.sub(*g.mul(*g.mul(c, named(g, "w", {n}, t)), k(g, 0.5)), *g.mul(c, k(g, 0.25)));
       }},
      {"a NaN sum left out of the carry",
       [](TensorIr& g, std::size_t n, TensorDType t) {
         const NodeId c = named(g, "c", {n}, t);
         const NodeId y = *g.add(c, named(g, "w", {n}, t));
         return *g.where_select(*g.compare(y, y, TensorComparison::Equal), *g.mul(y, k(g, 0.5)),
                                *g.add(*g.mul(c, k(g, 0.5)), k(g, 1.0)));
       },
       true},
      {"NaN meeting NaN in the carry",
       [](TensorIr& g, std::size_t n, TensorDType t) {
         const NodeId c = named(g, "c", {n}, t);
         return *g.add(*g.mul(c, named(g, "w", {n}, t)), *g.mul(c, k(g, 0.25)));
       },
       true},
  };
  for (const Sweep& sweep : sweeps) {
    for (const TensorDType dtype : {F64, F32}) {
      for (const std::size_t width : {1u, 16u, 17u}) {
        const std::vector<double> c = wave(width, 0.2, 0.8);
        std::vector<double> w(width);
        for (std::size_t j = 0; j < width; ++j) w[j] = 0.9 + 0.01 * static_cast<double>(j);
        if (sweep.nan_in_w) w[width / 2] = kNaN;
        for (const std::size_t n : {5u, 7u, 10u, 40u, 100u, 1090u}) {
          const auto next = sweep.next;
          Case cc{.label = format("{}, {}, {} elements, {} steps", sweep.label, dtype_name(dtype), width, n),
                  .body = [next, width,
                           dtype](TensorIr& g) { return std::vector<NodeId>{next(g, width, dtype)}; },
                  .carry = value({width}, c, dtype),
                  .captures = inputs({{"w", value({width}, w, dtype)}}),
                  .lower = 2,
                  .upper = 2 + n,
                  .runs = {Run::ForiVjp}};
          if (n > 5 && width == 16) cc.chosen.emplace_back(Run::ForiVjp, StepWay::ChunkRows);
          if (n > 5 && width == 17) cc.chosen.emplace_back(Run::ForiVjp, StepWay::TiledLoop);
          cases.push_back(std::move(cc));
        }
      }
    }
  }
  const std::vector<double> wide = wave(300, 0.0);
  const struct {
    const char* label;
    Shape shape;
    std::vector<double> carry;
    Next next;
  } others[] = {
      {"square root, NaN from the sixth step",
       {3},
       {1, 0.9, 2},
       [](TensorIr& g, const Shape& shape, TensorDType t) {
         return *g.sub(*g.sqrt(named(g, "c", shape, t)), k(g, 0.4));
       }},
      {"a carry of one element",
       {1},
       {0.3},
       [](TensorIr& g, const Shape& shape, TensorDType t) {
         const NodeId c = named(g, "c", shape, t);
         return *g.sub(*g.tanh(*g.add(*g.mul(c, k(g, 0.9)), k(g, 0.5))), *g.mul(c, k(g, 0.5)));
       }},
      {"a carry of 300 elements",
       {300},
       wide,
       [](TensorIr& g, const Shape& shape, TensorDType t) {
         const NodeId c = named(g, "c", shape, t);
         return *g.sub(*g.tanh(*g.add(*g.mul(c, k(g, 0.9)), k(g, 0.5))), *g.mul(c, k(g, 0.5)));
       }},
  };
  for (const auto& other : others) {
    for (const std::size_t n : {5u, 6u, 7u, 10u, 100u}) {
      const Next next = other.next;
      const Shape shape = other.shape;
      cases.push_back(
          Case{.label = format("{}, {} steps", other.label, n),
               .body = [next, shape](TensorIr& g) { return std::vector<NodeId>{next(g, shape, F64)}; },
               .carry = value(other.shape, other.carry),
               .lower = 1,
               .upper = 1 + n,
               .runs = {Run::ForiVjp, Run::ForiJvp}});
    }
  }
}

// Blocks of reverse steps whose step program is a few fused regions over the carry, its
// cotangent and the captures, joined into one chunk loop: bodies with several captures (a
// gradient read from the intermediate values of the cotangent's region), carries of 2, 5,
// 16 (also 4 x 4) and 17 elements, a scalar capture, and a NaN that reaches a gradient's
// sum but not the carry's cotangent; 6, 7 and 40 steps, and 1090 for 16 elements, where a
// block is longer than the 32 steps between the loop's checks.
inline void add_joined_cases(std::vector<Case>& cases) {
  struct Joined {
    const char* label;
    std::function<NodeId(TensorIr&, const Shape&)> next;
    std::vector<std::string> captures;
    std::size_t nan_at = 0;  // a NaN in element nan_at - 1 of capture "b" and of the carry, when set
    bool joins = true;
  };
  const Joined bodies[] = {
      {"tanh(c * w + 0.5) * 0.001 + c * 0.999",
       [](TensorIr& g, const Shape& n) {
         const NodeId c = named(g, "c", n, F64);
         const NodeId t = *g.tanh(*g.add(*g.mul(c, named(g, "w", n, F64)), k(g, 0.5)));
         return *g.add(*g.mul(t, k(g, 0.001)), *g.mul(c, k(g, 0.999)));
       },
       {"w"}},
      {"sin(c * w) * b + c / (1 + w * w)",
       [](TensorIr& g, const Shape& n) {
         const NodeId c = named(g, "c", n, F64);
         const NodeId w = named(g, "w", n, F64);
         const NodeId s = *g.sin(*g.mul(c, w));
         return *g.add(*g.mul(s, named(g, "b", n, F64)), *g.div(c, *g.add(k(g, 1.0), *g.mul(w, w))));
       },
       {"b", "w"}},
      {"c * 0.5 + w * b, a NaN in b",
       [](TensorIr& g, const Shape& n) {
         const NodeId c = named(g, "c", n, F64);
         return *g.add(*g.mul(c, k(g, 0.5)), *g.mul(named(g, "w", n, F64), named(g, "b", n, F64)));
       },
       {"b", "w"},
       2},
      // b * c meets NaN in both operands in the gradient of w only.
      {"c * 0.5 + w * (b * c), a NaN in b",
       [](TensorIr& g, const Shape& n) {
         const NodeId c = named(g, "c", n, F64);
         return *g.add(*g.mul(c, k(g, 0.5)), *g.mul(named(g, "w", n, F64), *g.mul(named(g, "b", n, F64), c)));
       },
       {"b", "w"},
       2},
      // A scalar capture broadcast: its region has a prologue, so the steps go one by one.
      {"tanh(c * s) * 0.5 + c * 0.5",
       [](TensorIr& g, const Shape& n) {
         const NodeId c = named(g, "c", n, F64);
         const NodeId t = *g.tanh(*g.mul(c, *g.broadcast_to(named(g, "s", {}, F64), n)));
         return *g.add(*g.mul(t, k(g, 0.5)), *g.mul(c, k(g, 0.5)));
       },
       {"s"},
       0,
       false},
  };
  for (const Joined& body : bodies) {
    for (const Shape& shape : {Shape{2}, Shape{5}, Shape{16}, Shape{4, 4}, Shape{17}}) {
      const std::size_t width = element_count(shape).value();
      for (const std::size_t n : {6u, 7u, 40u, 1090u}) {
        if (n > 40 && width != 16) continue;
        std::vector<double> c = wave(width, 0.2, 0.6);
        TensorInputs values;
        for (const std::string& name : body.captures) {
          std::vector<double> x(width);
          for (std::size_t j = 0; j < width; ++j)
            x[j] = (name == "w" ? 0.9 : -0.3) + 0.01 * static_cast<double>(j);
          if (name == "b" && body.nan_at != 0) x[body.nan_at - 1] = -kNaN;
          values.emplace(name, name == "s" ? value({}, {0.8}) : value(shape, x));
        }
        if (body.nan_at != 0) c[body.nan_at - 1] = kNaN;  // a NaN of another sign
        const auto next = body.next;
        Case cc{.label = format("{}, shape {}, {} steps", body.label, shape, n),
                .body = [next, shape](TensorIr& g) { return std::vector<NodeId>{next(g, shape)}; },
                .carry = value(shape, c),
                .captures = values,
                .upper = n,
                .runs = {Run::ForiVjp}};
        if (body.joins && width <= 16 && body.nan_at == 0)
          cc.chosen.emplace_back(Run::ForiVjp, StepWay::JoinedBlock);
        cases.push_back(std::move(cc));
      }
    }
  }
}

}  // namespace morvex::loop_way_cases
