// The programs of the whole-plan fast paths that the device suites run, on the emulated
// device and on a real GPU alike: one element-wise expression over inputs of several
// shapes and broadcasts, and the dense tanh layer of several sizes. Input values are
// multiples of 1/4, so only the device's math functions may round differently from the
// CPU evaluator.
#pragma once

#include <functional>
#include <random>
#include <string>

#include "device_tolerance.hpp"
#include "eval_checks.hpp"

namespace morvex::cuda_fast_path_cases {

using namespace eval_test;
using cuda::testing::Agreement;

// Multiples of 1/4 in [-4, 4], as a value of `dtype`: sums and products of a few of them
// are exact in either precision, so only the device's math functions round differently.
inline DynamicTensor quarters(std::mt19937_64& rng, const Shape& shape, TensorDType dtype) {
  std::vector<double> values(*element_count(shape));
  for (double& v : values) v = static_cast<double>(static_cast<int>(rng() % 33) - 16) / 4.0;
  return value(shape, values, dtype);
}

struct Inputs {
  TensorIr graph;
  TensorInputs values;
  std::mt19937_64 rng{48};
  TensorDType dtype;
  explicit Inputs(TensorDType d) : dtype(d) {}
  NodeId operator()(const std::string& name, const Shape& shape) {
    values.insert_or_assign(name, quarters(rng, shape, dtype));
    return input(graph, name, shape, dtype);
  }
};

struct ElementwiseCase {
  const char* name;
  std::function<NodeId(Inputs&)> build;
  Agreement agreement;
};

inline const ElementwiseCase kElementwiseCases[] = {
    {"same shapes",
     [](Inputs& in) {
       TensorIr& g = in.graph;
       return *g.add(*g.mul(in("x", {4}), in("y", {4})), g.scalar_constant(0.5));
     },
     Agreement::Exact},
    // Three blocks of 1024 threads, the last one partly idle.
    {"rows broadcast over columns",
     [](Inputs& in) {
       TensorIr& g = in.graph;
       return *g.sub(*g.mul(in("x", {5, 513}), in("y", {513})), *g.powi(in("z", {5, 1}), 3));
     },
     Agreement::Exact},
    {"three ranks and a scalar input",
     [](Inputs& in) {
       TensorIr& g = in.graph;
       const NodeId x = in("x", {2, 1, 3});
       const NodeId y = in("y", {4, 1});
       return *g.where_select(*g.compare(x, y, TensorComparison::Less), *g.mul(x, in("s", {})), y);
     },
     Agreement::Exact},
    {"device math",
     [](Inputs& in) {
       TensorIr& g = in.graph;
       const NodeId t = *g.tanh(*g.add(*g.mul(in("x", {3, 7}), in("w", {7})), g.scalar_constant(0.25)));
       // Kept away from zero, where one ulp of tanh is a large relative difference.
       return *g.add(*g.exp(t), g.scalar_constant(2.0));
     },
     Agreement::DeviceMath},
    {"a bool output",
     [](Inputs& in) { return *in.graph.compare(in("x", {6}), in("y", {6}), TensorComparison::GreaterEqual); },
     Agreement::Exact},
};

struct EpilogueCase {
  std::size_t rows, inner, cols;
  bool bias_first;
};

// One output element; rows beyond a block's 32; a long inner sum.
inline const EpilogueCase kEpilogueCases[] = {{1, 1, 1, true}, {33, 17, 5, false}, {3, 40, 2, true}};

// tanh(x @ w + b) or tanh(b + x @ w) of the case's sizes.
inline NodeId dense_tanh_layer(Inputs& in, const EpilogueCase& c) {
  TensorIr& g = in.graph;
  const NodeId product = *g.matmul(in("x", {c.rows, c.inner}), in("w", {c.inner, c.cols}));
  const NodeId bias = in("b", {1, c.cols});
  return *g.tanh(c.bias_first ? *g.add(bias, product) : *g.add(product, bias));
}

}  // namespace morvex::cuda_fast_path_cases
