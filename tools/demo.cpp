// What the core offers so far: shape rules, host values with exact float32 rounding,
// and copy-on-write graphs.
#include <cstdio>

#include "support/format.hpp"
#include "tensor_ir/graph.hpp"
#include "tensor_ir/listing.hpp"
#include "tensor_ir/shape.hpp"

using namespace morvex;

int main() {
  std::printf("broadcast [3, 1] with [4]      -> %s\n",
              list_form(*broadcast_shape(Shape{3, 1}, Shape{4})).c_str());
  std::printf("matmul [5, 2, 3] @ [3, 4]      -> %s\n",
              list_form(*matmul_shape(Shape{5, 2, 3}, Shape{3, 4})).c_str());
  std::printf("broadcast [2, 3] with [3, 2]   -> %s\n",
              broadcast_shape(Shape{2, 3}, Shape{3, 2}).error().c_str());

  auto values = *DynamicTensor::make({2, 2}, {0.1, 1e39, -0.0, 0.5});
  auto as_f32 = values.into_dtype(TensorDType::F32);
  std::printf("f64 %s to %s:", list_form(values.shape).c_str(),
              format_tensor_type(as_f32.shape, as_f32.dtype).c_str());
  for (float v : *as_f32.storage.f32()) std::printf(" %s", plain_float(v).c_str());
  std::printf("\n");

  TensorIr graph;
  const NodeId x = graph.append_node({ops::Input{"x"}, {2, 2}, TensorDType::F32, false});
  graph.bind_input("x", x);
  TensorIr snapshot = graph;
  graph.append_node({ops::Constant{TensorConstant(as_f32)}, {2, 2}, TensorDType::F32, false});
  std::printf("graph has %zu nodes, its earlier snapshot %zu\n", graph.node_count(),
              snapshot.node_count());
  std::printf("%s\n", debug_string(graph.nodes()[1]).c_str());
  return 0;
}
