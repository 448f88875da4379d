// The traces in progress on each thread, and the lifting of tracers of enclosing traces
// into inner ones.
//
// Traces nest: while a transform traces a function into one graph, that function may
// start another transform that traces into a second graph. Each thread keeps a stack of
// frames, innermost last, one per graph being traced (a graph occurs at most once). A
// tracer of an enclosing trace that meets an inner trace is captured into the inner
// graph as a new input named "__morvex_capture/<n>" (n: captures the frame held before),
// at most once per frame for each (graph, node); ending the inner trace hands the
// captures over. A tracer whose graph is on no frame of this thread has escaped its
// trace and cannot be combined with any other graph.
//
// The stack is only touched with the interpreter lock held and never across a call into
// Python; at most one graph mutex is held at a time while it is in use.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "python/tensor_trace/trace_tensor.hpp"
#include "support/failure.hpp"

namespace morvex::py {

struct CapturedTracer {
  std::string name;    // the capture input's name in the frame's graph
  TraceTensor outer;   // the captured tracer of the enclosing trace
  TraceTensor inner;   // the capture input's tracer in the frame's graph
};

struct TraceFrame {
  std::vector<CapturedTracer> captures;  // in capture order
  GraphHandle graph;
};

using TraceFrameStack = std::vector<TraceFrame>;

// The calling thread's stack, innermost frame last; empty on a new thread.
TraceFrameStack& trace_frames();

// The 413-character explanation of an escaped tracer.
extern const std::string kEscapedTracerMessage;

// The frame's tracer standing for `outer`: the capture input made for the same (graph,
// node) before, or a new input of outer's shape and dtype (not weak). A batched tracer
// cannot be captured; a failure records nothing.
Result<TraceTensor> capture(TraceFrame& frame, const TraceTensor& outer);

// Succeeds when every operand's graph is being traced on this thread.
Result<void> ensure_liftable(std::span<const TraceTensor> operands);

// The operands as tracers of one graph, the innermost trace among their graphs: operands
// of enclosing traces are captured directly into that trace's frame.
Result<std::vector<TraceTensor>> lifted_to_common_graph(std::span<const TraceTensor> operands);

// The skeleton of two tracers: lift when their graphs differ, then record `build(ir, lhs
// node, rhs node)` in the common graph with the merged batch axis.
template <class Build>
Result<TraceTensor> record_pair(const TraceTensor& lhs, const TraceTensor& rhs, Build&& build) {
  if (lhs.graph != rhs.graph) {
    const TraceTensor operands[2] = {lhs, rhs};
    const std::vector<TraceTensor> lifted = MORVEX_TRY(lifted_to_common_graph(operands));
    return record_pair(lifted[0], lifted[1], build);
  }
  const BatchAxis axes[2] = {lhs.batch_axis, rhs.batch_axis};
  return record(lhs.graph, axes, [&](TensorIr& ir) { return build(ir, lhs.node, rhs.node); });
}

// Pushes a frame for `graph` ("this graph is already being traced" when it has one).
Result<void> begin_trace(const GraphHandle& graph);

// Pops the innermost frame, which must be `graph`'s ("this graph is not the innermost
// trace in progress"), and returns its captures.
Result<std::vector<CapturedTracer>> end_trace(const GraphHandle& graph);

// `tracer` as a tracer of `graph`: itself when it is of that graph, a capture input when
// its graph is an enclosing trace of `graph`; otherwise a tracer error.
Result<TraceTensor, Failure> lift(const GraphHandle& graph, const TraceTensor& tracer);

// Whether a trace is in progress on this thread.
bool tracing();

// The graph of this thread's innermost trace, or null.
GraphHandle innermost_trace();

}  // namespace morvex::py
