// The compiler classes and the staged methods where Python cannot look: storage shared
// with the caller's tensors, poisoned graph locks, the snapshot operations on graph
// handles, batched and weak bindings of inlining, and the native tracing entry.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "python/compiler/compiler.hpp"
#include "python/trace_graph/inline.hpp"
#include "tracing_fixture.hpp"

namespace morvex::py {
namespace compiler_test_local {

// Each test starts from the Tracing fixture, with the compiler entries added to the module that
// the scripts reach as m.
class Compiling : public test::Tracing {
 protected:
  void SetUp() override {
    Tracing::SetUp();
    init_compiler(object("m"));
  }

  // Reads a Python global as its native tensor. as_tensor's result is dereferenced without a
  // check, so the name must hold a tensor.
  const PyTensor& tensor(const char* name) { return *as_tensor(object(name)); }

  // Makes the graph's lock poisoned, as an exception leaving a critical section does.
  static void poison(const GraphHandle& graph) {
    EXPECT_THROW(graph->with([](TensorIr&) -> int { throw InternalError("interrupted update"); }),
                 InternalError);
  }
};

// The identity function is run by four routes: a traced-and-compiled program, a multi-output
// program whose two outputs are the same input, and the staged CPU call. Each result must reuse
// the caller's storage instead of copying it, and none may come back weak.
TEST_F(Compiling, InputsAndOutputsShareTheCallersStorage) {
  python(R"py(
t = m.Tensor([3], [1, 2, 3])
single = m.Compiler().trace(lambda x: x, [('x', [3])]).compile()({'x': t})
g = m.TensorTraceGraph()
x = g.input('x', [3])
first, second = g._as_program([x, x]).compile()({'x': t})
staged, = g._compile_cpu([x], ['x'])([t])
)py");
  const void* storage = tensor("t").storage.identity();
  for (const char* name : {"single", "first", "second", "staged"}) {
    EXPECT_EQ(tensor(name).storage.identity(), storage) << name;
    EXPECT_FALSE(tensor(name).weak) << name;
  }
}

// The dict lists b before a, but the map comes out ordered by name with a first. The float32
// tensor keeps dtype F32 and shape [2].
TEST_F(Compiling, TensorMapsAreOrderedByNameAndShareStorage) {
  python(R"py(
a, b = m.Tensor([1], [1]), m.Tensor([2], [2, 3], m.float32)
inputs = {'b': b, 'a': a}
)py");
  const TensorInputs map = extract_tensor_map(Arg{"f", "inputs", object("inputs")});
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first, "a");
  EXPECT_EQ(map.at("a").storage.identity(), tensor("a").storage.identity());
  EXPECT_EQ(map.at("b").storage.identity(), tensor("b").storage.identity());
  EXPECT_EQ(map.at("b").dtype, TensorDType::F32);
  EXPECT_EQ(map.at("b").shape, (Shape{2}));
  python("empty = {}");
  EXPECT_TRUE(extract_tensor_map(Arg{"f", "inputs", object("empty")}).empty());
}

// A run's inputs are the dict's own tensors, each held with its key until the lent
// values are gone, whether the dict fits the inline room or not; moving them keeps both.
TEST_F(Compiling, LentTensorsAreTheDictsTensorsHeldUntilReleased) {
  // The counts cover an empty dict and sizes on both sides of the inline room that the test's
  // comment refers to.
  for (const int count : {0, 1, 4, 5, 9}) {
    python(("inputs = {f'k{i}': m.Tensor([1], [i]) for i in range(" + std::to_string(count) + ")}").c_str());
    PyObject* dict = object("inputs");
    std::vector<std::pair<PyObject*, PyObject*>> entries;
    std::vector<Py_ssize_t> counts;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // Records each key and value in dict order, together with their combined reference count
    // before anything is lent.
    while (PyDict_Next(dict, &position, &key, &value)) {
      entries.emplace_back(key, value);
      counts.push_back(Py_REFCNT(key) + Py_REFCNT(value));
    }
    {
      LentTensors lent = LentTensors::from(Arg{"f", "inputs", dict});
      const LentTensors moved = std::move(lent);
      ASSERT_EQ(moved.inputs().size(), entries.size()) << count;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(moved.inputs()[i].name, "k" + std::to_string(i)) << count;
        EXPECT_EQ(moved.inputs()[i].value, as_tensor(entries[i].second)) << count;
        // While lent, including after the move, each key and value pair holds exactly two more
        // references in total. A moved-from object that still held its references would show four.
        EXPECT_EQ(Py_REFCNT(entries[i].first) + Py_REFCNT(entries[i].second), counts[i] + 2) << count;
      }
    }
    // Once the scope ends, every count returns to its starting value, so the moved-from and the
    // moved object together released each reference exactly once.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(Py_REFCNT(entries[i].first) + Py_REFCNT(entries[i].second), counts[i]) << count;
    }
  }
}

// The traced function returns its first argument, so the output is node 0, the input a, with a's
// shape [2]. The graph holds only the two input nodes.
TEST_F(Compiling, TracingReturnsTheGraphAndItsOutput) {
  python("first = lambda a, b: a");
  std::vector<TensorInputSpec> specs{{"a", {2}, TensorDType::F32}, {"b", {}, TensorDType::F64}};
  const auto traced = trace_tensor_python_function(object("first"), std::move(specs));
  ASSERT_TRUE(traced.has_value());
  EXPECT_EQ(traced->output.node, 0u);
  EXPECT_EQ(traced->output.graph, traced->graph);
  EXPECT_EQ(traced->output.shape, (Shape{2}));
  EXPECT_EQ(node_count(traced->graph), 2u);
}

// kept captures the tracer created inside the trace, so the traced program's graph can be reached
// natively and poisoned. target is a separate graph that must remain usable.
TEST_F(Compiling, APoisonedGraphFailsEveryReadAndCompile) {
  python(R"py(
kept = []
traced = m.Compiler().trace(lambda x: kept.append(x) or x * 2, [('x', [2])])
k = kept[0]
g = m.TensorTraceGraph()
x = g.input('x', [2])
outputs = g._as_program([x])
target = m.TensorTraceGraph()
y = target.input('y', [2])
)py");
  // The tracer's graph handle reaches the graph behind traced. The script then expects every read,
  // compile and splice to raise the poisoned ValueError, while repr falls back to empty shape
  // lists instead of raising.
  poison(tracer("k").graph);
  poison(graph("g"));
  python(R"py(
poisoned = ('ValueError', 'tensor trace graph lock is poisoned')
calls = [lambda: traced.output_shape, lambda: traced.output_shapes, lambda: traced.lower_text(),
         lambda: traced.stablehlo_text(), lambda: traced.compile(), lambda: traced.compile('mlx'),
         lambda: outputs.output_shapes, lambda: outputs.lower_text(), lambda: outputs.compile(),
         lambda: g._compile([x], ['x']), lambda: g._compile_cpu([x], ['x']), lambda: g._as_program([x]),
         lambda: g._inline(['x'], [y], [x])]
for call in calls:
    assert raises(call) == poisoned, raises(call)
assert repr(traced) == 'Program(output_shape=[])'
assert repr(outputs) == 'Program(output_shapes=[])'
# The target of the failed splice was not touched and is not poisoned.
assert target._node_count == 1 and (y + 1).shape == [2]
)py");
}

// Here only the target is poisoned. The callee g must remain usable afterwards: its three nodes
// are a, the constant 2 and the product.
TEST_F(Compiling, InlineIntoAPoisonedTargetReleasesTheCallee) {
  python(R"py(
g = m.TensorTraceGraph()
a = g.input('a', [2])
target = m.TensorTraceGraph()
y = target.input('y', [2])
)py");
  poison(graph("target"));
  python(R"py(
assert raises(lambda: g._inline(['a'], [y], [a * 2])) == ('ValueError', 'tensor trace graph lock is poisoned')
assert g._node_count == 3 and (a + 1).shape == [2]
)py");
}

// copy shares the graph with shared, so the program is a snapshot rather than a handover, and a
// node may appear twice among the outputs.
TEST_F(Compiling, MultiOutputSnapshots) {
  const GraphHandle shared = new_graph();
  ASSERT_TRUE(add_input(shared, "x", {2}, TensorDType::F64).has_value());
  const GraphHandle copy = shared;
  const auto program = into_multi_output_program(copy, {0, 0});
  ASSERT_TRUE(program.has_value()) << program.error();
  // Nodes appended afterwards do not reach the program.
  ASSERT_TRUE(add_input(shared, "y", {2}, TensorDType::F64).has_value());
  EXPECT_EQ(program->ir.node_count(), 1u);
  EXPECT_EQ(program->outputs, (std::vector<NodeId>{0, 0}));
  EXPECT_EQ(node_count(shared), 2u);

  // The last reference hands its graph over.
  GraphHandle last = new_graph();
  ASSERT_TRUE(add_input(last, "x", {2}, TensorDType::F64).has_value());
  const auto taken = into_multi_output_program(std::move(last), {0});
  ASSERT_TRUE(taken.has_value()) << taken.error();
  EXPECT_EQ(taken->ir.node_count(), 1u);

  // An empty output list and an id past the last node, here 2 of a two-node graph, are both
  // refused.
  EXPECT_EQ(into_multi_output_program(shared, {}).error(), "execution plan requires at least one output");
  EXPECT_EQ(into_multi_output_program(shared, {0, 2}).error(), "node 2 does not exist");

  // A poisoned graph fails, also when this is its last reference.
  GraphHandle poisoned = new_graph();
  poison(poisoned);
  EXPECT_EQ(into_multi_output_program(std::move(poisoned), {0}).error(),
            "tensor trace graph lock is poisoned");
}

// The graph has three nodes: input 0, constant 1, and doubled as node 2. Node 3 is therefore past
// the end.
TEST_F(Compiling, SingleOutputSnapshotsAndRegionBodies) {
  const GraphHandle graph = new_graph();
  const TraceTensor x = add_input(graph, "x", {2}, TensorDType::F64).value();
  const NodeId doubled =
      graph->with([&](TensorIr& ir) { return ir.mul(x.node, ir.scalar_constant(2)); }).value();
  EXPECT_EQ(compile_executable(graph, 3, compiler::CompileTarget::Cpu, 0).error(), "node 3 does not exist");
  const auto executable = compile_executable(graph, doubled, compiler::CompileTarget::Mlx, 0);
  ASSERT_TRUE(executable.has_value());
  EXPECT_EQ(compiler::target_name(executable->plan), "mlx");

  // The region body has x as its single input node and all three nodes as its body.
  const auto body = compile_region_plan(*graph, doubled);
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(body->input_nodes->size(), 1u);
  EXPECT_EQ(body->nodes->size(), 3u);
  // The lock is released afterwards: the graph takes new nodes.
  EXPECT_EQ(node_count(graph), 3u);
  EXPECT_EQ(compile_region_plan(*graph, 9).error(), "node 9 does not exist");
  EXPECT_TRUE(add_input(graph, "y", {}, TensorDType::F64).has_value());
  // After poisoning, both the region plan and the executable compile fail with the poisoned
  // message.
  poison(graph);
  EXPECT_EQ(compile_region_plan(*graph, doubled).error(), "tensor trace graph lock is poisoned");
  EXPECT_EQ(compile_executable(graph, doubled, compiler::CompileTarget::Cpu, 0).error(),
            "tensor trace graph lock is poisoned");
}

// batched is a vmap input of target, and binding it in place of g's input a must be refused.
TEST_F(Compiling, BatchedTracersCannotBeBound) {
  python(R"py(
g = m.TensorTraceGraph()
a = g.input('a', [2])
target = m.TensorTraceGraph()
)py");
  set("batched", make_trace_tensor(add_batched_input(graph("target"), "v", {2}, TensorDType::F64).value()));
  python(R"py(
assert raises(lambda: g._inline(['a'], [batched], [a])) == (
    'ValueError', 'a batched (vmap) tracer cannot be bound to an inlined graph')
)py");
}

// A weak 2.5 is bound to s while tracing into target. The result must be a strong dense constant,
// not a weak one and not a new input.
TEST_F(Compiling, WeakTensorsBindStrongConstants) {
  python(R"py(
g = m.TensorTraceGraph()
s = g.input('s', [])
target = m.TensorTraceGraph()
t = target.input('t', [])
)py");
  PyTensor weak = *PyTensor::from_shape_data({}, {2.5});
  weak.weak = true;
  set("weak", make_tensor(weak));
  python(R"py(
target._begin_trace()
result, = g._inline(['s'], [weak], [s])
target._end_trace()
)py");
  const TraceTensor& result = tracer("result");
  // node_weak returns a Result, which must hold a value, and that value must be false.
  const auto node = graph("target")->with([&](TensorIr& ir) { return ir.node_weak(result.node); });
  ASSERT_TRUE(node.has_value());
  EXPECT_FALSE(*node);
  EXPECT_EQ(listing("target"), "%0 = input[name=t] : tensor<f64>\n%1 = constant[dense] : tensor<f64>");
}

}  // namespace compiler_test_local
}  // namespace morvex::py
