// The region tracers on batched tracers, which Python cannot make (they are made natively
// here): the batching rules of counted loops and scans, batched carries through a loop
// and a scan, and the refusals of the conditional and the while loop; and the parsing of
// conditional branch input names, which no Python branch can choose.
#include <gtest/gtest.h>

#include <string>

#include "python/control_flow/region_tracing.hpp"
#include "tracing_fixture.hpp"

namespace morvex::py {
namespace control_flow_test_local {

using test::Tracing;

class ControlFlow : public Tracing {
 protected:
  // `g` holds the unbatched `x` [4, 3] and `w` [3]; `xs` [4, 3], `ws3` [3, 3] and `s` (no
  // axes) are batched at axis 0, `xt` [3, 4] at axis 1; `other` is of another graph.
  void SetUp() override {
    Tracing::SetUp();
    // other comes from a separate graph, so combining it with g's tracers is refused.
    python("g = m.TensorTraceGraph()\nx = g.input('x', [4, 3])\nw = g.input('w', [3])\n"
           "other = m.TensorTraceGraph().input('o', [3])\n");
    const GraphHandle g = graph("g");
    set("xs", make_trace_tensor(add_batched_input(g, "xs", {4, 3}, TensorDType::F64).value()));
    set("ws3", make_trace_tensor(add_batched_input(g, "ws3", {3, 3}, TensorDType::F64).value()));
    TraceTensor scalar = add_batched_input(g, "s", {}, TensorDType::F64).value();
    set("s", make_trace_tensor(scalar));
    // xt is created unbatched, and its batch axis is then set to 1. This gives a tracer batched at
    // a non-zero axis, which the loop rules refuse.
    TraceTensor transposed = add_input(g, "xt", {3, 4}, TensorDType::F64).value();
    transposed.batch_axis = 1;
    set("xt", make_trace_tensor(transposed));
  }
};

// Each call is made for both the counted loop and the scan; `{}` is the function's name.
TEST_F(ControlFlow, BatchingRulesOfLoopsAndScans) {
  // The carry is checked first, then whether operands are batched, then their batch sizes, and
  // only then whether the graphs match, as the order of the cases shows. not_called proves that no
  // body runs.
  python(R"py(
def not_called(*args):
    raise AssertionError('called')

calls = {
    'tensor_fori_loop_region': lambda init, operands: m.tensor_fori_loop_region(0, 2, not_called, init, operands),
    'tensor_scan_region': lambda init, operands: m.tensor_scan_region(0, 2, not_called, init, operands),
}
A = '{} only supports canonical batch axis zero'
B = '{} requires a vmapped carry when an operand is vmapped'
C = '{} vmapped operands must share the carry batch size'
D = 'cannot combine TraceTensor values from different graphs'
cases = [
    # The carry's axis is checked before any operand is looked at.
    (xt, [other, xs], A),
    (x, [w, xs], B),
    (x, [xt], B),
    (xs, [w, xt], A),
    (xs, [ws3], C),
    (xs, [s], C),
    (xs, [w, other], D),
    (x, [w, other], D),
]
for name, call in calls.items():
    for init, operands, message in cases:
        assert raises(lambda: call(init, operands)) == ('ValueError', message.format(name)), (name, message)
)py");
  // Six nodes are the six inputs x, w, xs, ws3, s and xt, so no refused call appended anything to
  // g.
  EXPECT_EQ(node_count(graph("g")), 6u);
}

TEST_F(ControlFlow, BatchedCountedLoop) {
  // The body sees i as an unbatched scalar, the carry and xs batched at axis 0, and w as it is. c
  // * w + ys * i stays batched like the carry.
  python(R"py(
seen = []
def body(i, c, w, ys):
    seen.append([(t.shape, t._batched) for t in (i, c, w, ys)])
    return c * w + ys * i
out = m.tensor_fori_loop_region(0, 3, body, xs, [w, xs])
assert seen == [[([], False), ([4, 3], True), ([3], False), ([4, 3], True)]], seen
assert out.shape == [4, 3] and out._batched

# An unbatched operand of any shape may stand beside a batched carry; the result must keep
# the carry's batch axis.
assert raises(lambda: m.tensor_fori_loop_region(0, 3, lambda i, c, u: x, xs, [x])) == (
    'ValueError', 'tensor_fori_loop_region body returned a TraceTensor from a different graph')
assert raises(lambda: m.tensor_fori_loop_region(0, 3, lambda i, c, u: u * 1.0, xs, [x])) == (
    'ValueError', 'tensor_fori_loop_region body output must preserve the carry batch axis')
)py");
  // The two operands are captured under reserved names pointing at node 1 (w) and node 2 (xs). The
  // carry is also node 2.
  const std::string text = listing("g");
  EXPECT_NE(text.find("= fori(carry=%2, lower=0, upper=3, captures=[(\"__morvex_fori_capture_0\", 1), "
                      "(\"__morvex_fori_capture_1\", 2)], body_nodes="),
            std::string::npos)
      << text;
}

TEST_F(ControlFlow, BatchedScan) {
  set("c5", make_trace_tensor(add_batched_input(graph("g"), "c5", {5, 3}, TensorDType::F64).value()));
  python(R"py(
carry, outputs = m.tensor_scan_region(0, 4, lambda i, c: (c * 0.5 + i, (c * 2.0) * 1.0), c5, [])
assert carry.shape == [5, 3] and carry._batched
# The steps lead the body's stacked outputs; the batch axis is moved back in front.
assert outputs.shape == [5, 4, 3] and outputs._batched

# The per-step output must be batched like the carry.
assert raises(lambda: m.tensor_scan_region(0, 4, lambda i, c: (c, i * 1.0), c5, [])) == (
    'ValueError', 'tensor_scan_region body results must preserve the carry batch axis')
)py");
  // Inside the region, each step's output is stacked with the steps first as 4x5x3. A transpose
  // then yields the 5x4x3 result, with the batch axis first.
  const std::string text = listing("g");
  EXPECT_NE(text.find("target=Outputs, lower=0, upper=4, captures=[], body_nodes="), std::string::npos) << text;
  EXPECT_NE(text.find(" : tensor<4x5x3xf64>\n%"), std::string::npos) << text;
  EXPECT_NE(text.find("= transpose("), std::string::npos) << text;
  EXPECT_NE(text.rfind(" : tensor<5x4x3xf64>"), std::string::npos) << text;
}

// Each refusal happens before any branch or body runs, and a batched value is refused even when it
// is next to an operand from another graph.
TEST_F(ControlFlow, ConditionalsAndWhileLoopsRefuseBatchedValues) {
  python(R"py(
p = g.input('p', [])
def not_called(*args):
    raise AssertionError('called')

COND = 'tensor_cond does not yet support vmapped predicates or operands'
WHILE = ('the tensor_vmap_* helpers cannot batch a while_loop; morvex.vmap batches it, stopping each batch '
         'element at its own trip count')
assert raises(lambda: m.tensor_cond(s, not_called, not_called, [])) == ('ValueError', COND)
assert raises(lambda: m.tensor_cond(p, not_called, not_called, [w, xs])) == ('ValueError', COND)
# A batched value is refused before the graphs are compared.
assert raises(lambda: m.tensor_cond(p, not_called, not_called, [other, xs])) == ('ValueError', COND)
assert raises(lambda: m.tensor_while_loop_region(not_called, not_called, xs, [])) == ('ValueError', WHILE)
assert raises(lambda: m.tensor_while_loop_region(not_called, not_called, x, [other, xs])) == ('ValueError', WHILE)
)py");
}

TEST_F(ControlFlow, PoisonedParentGraph) {
  python("p = g.input('p', [])\nv = g.input('v', [3])\n");
  const GraphHandle g = graph("g");
  // A std::runtime_error also poisons the lock, so this is not tied to InternalError. Both loop
  // tracers must then fail with the poisoned message.
  EXPECT_THROW((void)g->with([](TensorIr&) -> int { throw std::runtime_error("poison"); }), std::runtime_error);
  python(R"py(
POISONED = ('ValueError', 'tensor trace graph lock is poisoned')
assert raises(lambda: m.tensor_fori_loop_region(0, 2, lambda i, c: c * 2.0, v, [])) == POISONED
assert raises(lambda: m.tensor_scan_region(0, 2, lambda i, c: (c, c * 1.0), v, [])) == POISONED
)py");
}

// The suffix after the reserved prefix is read as a decimal index that must be below the operand
// count. A leading + and leading zeros are accepted. 18446744073709551615 still parses but is out
// of range, while one more is invalid. An empty or signed-only suffix, -, ++, a trailing letter or
// a space are all invalid, and any other prefix is not an operand.
TEST(CondCaptureIndex, ParsesReservedNames) {
  struct Case {
    const char* name;
    std::size_t operands;
    Result<std::size_t> expected;
  };
  const Case cases[] = {
      {"__morvex_cond_capture_0", 1, 0},
      {"__morvex_cond_capture_+11", 12, 11},
      {"__morvex_cond_capture_007", 8, 7},
      {"__morvex_cond_capture_1", 1, fail("conditional branch capture index is out of range")},
      {"__morvex_cond_capture_18446744073709551615", 3,
       fail("conditional branch capture index is out of range")},
      {"__morvex_cond_capture_18446744073709551616", 3, fail("conditional branch capture index is invalid")},
      {"__morvex_cond_capture_", 3, fail("conditional branch capture index is invalid")},
      {"__morvex_cond_capture_+", 3, fail("conditional branch capture index is invalid")},
      {"__morvex_cond_capture_-1", 3, fail("conditional branch capture index is invalid")},
      {"__morvex_cond_capture_++1", 3, fail("conditional branch capture index is invalid")},
      {"__morvex_cond_capture_1x", 3, fail("conditional branch capture index is invalid")},
      {"__morvex_cond_capture_ 1", 3, fail("conditional branch capture index is invalid")},
      {"__morvex_capture/0", 3, fail("conditional branch capture is not an operand")},
      {"x", 3, fail("conditional branch capture is not an operand")},
  };
  for (const Case& c : cases) EXPECT_EQ(cond_capture_index(c.name, c.operands), c.expected) << c.name;
}

}  // namespace control_flow_test_local
}  // namespace morvex::py
