// The programs of the device interpreter's differential suites, run on the emulated device
// and on a real GPU alike: each builds a few outputs of one family of nodes (full and axis
// reductions at the block-size edges, matrix products around the 32-wide tile and with
// batch broadcasting, layout nodes, element-wise chains with constants) over multiples of
// 1/4, so sums and products are exact in either precision and only divisions and the
// device's math functions may round differently from the CPU evaluator. Every program has
// several outputs, so none takes a whole-plan fast path.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "cuda_fast_path_cases.hpp"

namespace morvex::cuda_interpreter_cases {

using namespace cuda_fast_path_cases;

struct Output {
  NodeId node;
  Agreement agreement = Agreement::Exact;
};

struct InterpreterCase {
  const char* name;
  std::function<std::vector<Output>(Inputs&)> build;
};

inline IndexList indices(std::vector<std::size_t> values) {
  return std::make_shared<const IndexSequence>(std::move(values));
}

inline const InterpreterCase kInterpreterCases[] = {
    // 256 elements fit one block of the first stage; 257 and 900 take a second launch.
    {"full reductions",
     [](Inputs& in) {
       TensorIr& g = in.graph;
       const NodeId a = in("a", {256});
       const NodeId b = in("b", {257});
       const NodeId c = in("c", {3, 300});
       const NodeId squares = *g.add(*g.mul(b, b), g.scalar_constant(1.0));
       return std::vector<Output>{{*g.sum(a)},
                                  {*g.sum(b)},
                                  {*g.sum(c)},
                                  {*g.sum(squares)},
                                  {*g.mean(a), Agreement::DeviceMath},
                                  {*g.mean(b), Agreement::DeviceMath}};
     }},
    // Axis extents 255 (a thread per output) and 256 (a block per output), inner and outer.
    {"axis reductions",
     [](Inputs& in) {
       TensorIr& g = in.graph;
       const NodeId p = in("p", {3, 255});
       const NodeId q = in("q", {2, 256, 3});
       return std::vector<Output>{{*g.sum_axis(p, 1)},
                                  {*g.sum_axis(q, 1)},
                                  {*g.sum_axis(q, 0)},
                                  {*g.mean_axis(q, 1), Agreement::DeviceMath},
                                  {*g.extremum_axis(p, 1, TensorExtremum::Max)},
                                  {*g.extremum_axis(q, 1, TensorExtremum::Min)},
                                  {*g.extremum_axis(q, 2, TensorExtremum::Max)}};
     }},
    // Below, at and above the tiled product's 32; a product small enough for one block.
    {"matrix products",
     [](Inputs& in) {
       TensorIr& g = in.graph;
       std::vector<Output> outputs;
       for (const std::size_t n : {31, 32, 33}) {
         const std::string suffix = std::to_string(n);
         outputs.push_back({*g.matmul(in("l" + suffix, {n, n}), in("r" + suffix, {n, n}))});
       }
       outputs.push_back({*g.matmul(in("x", {33, 40}), in("w", {40, 5}))});
       outputs.push_back({*g.matmul(in("s", {2, 3}), in("t", {3, 4}))});
       return outputs;
     }},
    // One strided batch each, but for the partial broadcast, which only the kernel runs.
    {"batched products",
     [](Inputs& in) {
       TensorIr& g = in.graph;
       return std::vector<Output>{{*g.matmul(in("a", {5, 2, 3}), in("b", {3, 4}))},
                                  {*g.matmul(in("c", {1, 2, 3}), in("d", {5, 3, 4}))},
                                  {*g.matmul(in("e", {2, 1, 2, 3}), in("f", {1, 3, 3, 4}))},
                                  {*g.matmul(in("h", {4, 2, 3}), in("i", {4, 3, 5}))},
                                  {*g.matmul(in("j", {2, 3}), in("k", {2, 2, 3, 4}))}};
     }},
    {"layout",
     [](Inputs& in) {
       TensorIr& g = in.graph;
       const NodeId x = in("x", {3, 4, 5});
       const NodeId y = in("y", {3, 2, 5});
       const NodeId updates = in("u", {3, 3, 5});
       const NodeId narrow = in("n", {3, 4, 2});
       const NodeId pieces[] = {x, y, x};
       const NodeId reshaped = *g.reshape(x, {4, 15});
       return std::vector<Output>{
           {*g.gather(x, indices({2, 0, 2, 3}), 1)},
           {*g.scatter_add(x, updates, indices({1, 1, 3}), 1)},
           {*g.concat(pieces, 1)},
           {*g.slice(x, 2, 1, 3)},
           {*g.pad_slice(narrow, {3, 4, 5}, 2, 1)},
           {*g.cumsum(x, 1, false)},
           {*g.cumsum(x, 2, true)},
           {*g.transpose(x, std::vector<std::int64_t>{2, 0, 1})},
           {reshaped},
           // A reshape read after its operand's buffer went back to the pool.
           {*g.mul(reshaped, g.scalar_constant(2.0))},
           {*g.cast(*g.compare(x, g.scalar_constant(0.5), TensorComparison::Less), in.dtype)},
           {*g.broadcast_to(*g.sum_axis(y, 1), {2, 3, 5})}};
     }},
    // Chains of several members run as one kernel; constants are uploaded once.
    {"chains and constants",
     [](Inputs& in) {
       TensorIr& g = in.graph;
       const NodeId x = in("x", {4, 6});
       const NodeId row = in("row", {6});
       const DynamicTensor table =
           value({4, 6}, std::vector<double>{0.5, -1,   2, 0.25, 3,   -2, 1,   1.5, -0.5, 4,     -3, 2,
                                             0,   0.75, 1, -1,   2.5, -4, 0.5, 1,   3,    -0.25, 2,  1},
                 in.dtype);
       const NodeId constant = g.constant(table, false);
       const NodeId chain = *g.sub(*g.mul(*g.add(x, row), constant), g.scalar_constant(0.5));
       const NodeId chosen = *g.where_select(*g.compare(x, row, TensorComparison::Greater), chain, constant);
       const NodeId scaled = *g.tanh(*g.mul(x, g.scalar_constant(0.25)));
       return std::vector<Output>{
           {chain},
           {*g.sum_axis(chosen, 0)},
           {*g.add(scaled, g.scalar_constant(2.0)), Agreement::DeviceMath},
           {*g.div(x, *g.add(*g.mul(row, row), g.scalar_constant(1.0))), Agreement::DeviceMath},
           {*g.triangular(*g.reshape(*g.slice(x, 1, 0, 4), {4, 4}), true)}};
     }},
    // Derivatives of the square root whose coefficient is beyond the double range from
    // order 173 on (infinite, its sign alternating), next to the last finite one. The
    // arguments stay at or below 1: above, the float program's power underflows to 0 where
    // the CPU's double one does not, and inf * 0 is NaN in float programs only.
    {"square-root derivatives of high order",
     [](Inputs& in) {
       TensorIr& g = in.graph;
       in.values.insert_or_assign(
           "x", value({3, 4}, std::vector<double>{-2, -0.25, -0.0, 0, 0.25, 0.5, 0.75, 1, 0.125, 1, 0.5, -8},
                      in.dtype));
       const NodeId x = input(g, "x", {3, 4}, in.dtype);
       std::vector<Output> outputs;
       for (const std::uint32_t order : {172u, 173u, 174u}) {
         outputs.push_back({*g.sqrt_derivative(x, order), Agreement::DeviceMath});
       }
       return outputs;
     }},
    // Symmetric, diagonally dominant matrices: one block per matrix.
    {"cholesky",
     [](Inputs& in) {
       const std::vector<double> spd{4, 1, 0.5, 1, 3, -0.25, 0.5, -0.25, 2, 2, 0.5, 0, 0.5, 5, 1, 0, 1, 4};
       in.values.insert_or_assign("m", value({2, 3, 3}, spd, in.dtype));
       const NodeId m = input(in.graph, "m", {2, 3, 3}, in.dtype);
       return std::vector<Output>{{*in.graph.cholesky(m), Agreement::DeviceMath}, {*in.graph.sum(m)}};
     }},
};

}  // namespace morvex::cuda_interpreter_cases
