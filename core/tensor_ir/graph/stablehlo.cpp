// StableHLO text of a graph: a module with one function `main` whose arguments are the
// graph's inputs.
//
// Only inputs, conversions, add, multiply, tanh and pow are exported, and they are
// written as they stand: operands whose shapes differ from the result (broadcasting)
// are not expanded, so such an add or multiply is not valid StableHLO. Any other
// operation anywhere in the graph, needed by the output or not, stops the export.
#include <unordered_map>

#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/graph/graph.hpp"
#include "tensor_ir/graph/listing.hpp"

namespace morvex {

Result<std::string> TensorIr::stablehlo_text(NodeId output) const {
  const NodeList& list = nodes();
  if (output >= list.size()) return fail(format("node {} does not exist", output));

  // Value name of every node exported so far, by node id.
  std::vector<std::string> values(list.size());
  std::string arguments;
  std::size_t argument_count = 0;
  for (std::size_t id = 0; id < list.size(); ++id) {
    const auto* input = std::get_if<ops::Input>(&list[id].op);
    if (input == nullptr) continue;
    if (argument_count != 0) arguments += ", ";
    arguments += format("%arg{}: {} // {}", argument_count,
                        format_tensor_type(list[id].shape, list[id].dtype), input->name);
    values[id] = format("%arg{}", argument_count);
    ++argument_count;
  }

  std::vector<std::string> lines;
  for (std::size_t id = 0; id < list.size(); ++id) {
    const TensorNode& node = list[id];
    const std::string type = format_tensor_type(node.shape, node.dtype);
    const std::string value = format("%v{}", id);
    std::string line;
    const bool supported = std::visit(
        Overloaded{
            [&](const ops::Input&) { return true; },
            [&](const ops::Cast& o) {
              const TensorNode& operand = list[o.input];
              line = format("%v{} = stablehlo.convert {} : ({}) -> {}", id, values[o.input],
                            format_tensor_type(operand.shape, operand.dtype), type);
              return true;
            },
            [&](const ops::Add& o) {
              line = format("%v{} = stablehlo.add {}, {} : {}", id, values[o.lhs], values[o.rhs], type);
              return true;
            },
            [&](const ops::Mul& o) {
              line = format("%v{} = stablehlo.multiply {}, {} : {}", id, values[o.lhs], values[o.rhs], type);
              return true;
            },
            [&](const ops::UnaryMath& o) {
              if (o.kind != UnaryMathKind::Tanh) return false;
              line = format("%v{} = {} {} : {}", id, "stablehlo.tanh", values[o.input], type);
              return true;
            },
            [&](const ops::BinaryMath& o) {
              if (o.kind != BinaryMathKind::Pow) return false;
              line = format("%v{} = {} {}, {} : {}", id, "stablehlo.power", values[o.lhs], values[o.rhs], type);
              return true;
            },
            // Outside the exported subset.
            [](const OneOf<ops::ScalarConstant, ops::Constant, ops::Sub, ops::Div, ops::Greater, ops::Compare,
                           ops::Where, ops::Region, ops::Sum, ops::SumAxis, ops::ExtremumAxis, ops::Matmul,
                           ops::Solve, ops::Cholesky, ops::CholeskyAd, ops::Triangular, ops::Linalg, ops::Sqrt,
                           ops::SqrtDerivative, ops::Reshape, ops::Mean, ops::MeanAxis, ops::Powi, ops::Transpose,
                           ops::StopGradient, ops::CumSum, ops::Concat, ops::Slice, ops::PadSlice, ops::Gather,
                           ops::ScatterAdd, ops::Broadcast, ops::Custom> auto&) { return false; },
        },
        node.op);
    if (!supported) {
      return fail(format("StableHLO export does not yet support {}", tensor_op_name(node.op)));
    }
    if (!line.empty()) {
      lines.push_back(std::move(line));
      values[id] = value;
    }
  }

  const TensorNode& result = list[output];
  const std::string result_type = format_tensor_type(result.shape, result.dtype);
  lines.push_back(format("return {} : {}", values[output], result_type));
  std::string body;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) body += "\n    ";
    body += lines[i];
  }
  return format("module {\n  func.func @main({}) -> {} {\n    {}\n  }\n}\n", arguments, result_type, body);
}

}  // namespace morvex
