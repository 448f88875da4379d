/*
 * Keeps each thread's stack of trace frames and moves tracers between nested traces. Frames are
 * matched by graph identity and searched from the outermost; begin_trace pushes a frame and
 * end_trace pops only the innermost one. Where tracers of several traced graphs meet, the
 * innermost of their frames receives the others as capture inputs, which it records so that
 * end_trace can return them.
 */
#include "python/tensor_trace/trace_frames.hpp"

#include <algorithm>
#include <optional>

#include "python/binding/errors.hpp"

namespace morvex::py {
namespace {

// Position of the first frame (from the outermost) tracing `graph`.
std::optional<std::size_t> frame_of(const TraceFrameStack& frames, const GraphHandle& graph) {
  // A linear scan. begin_trace keeps each graph on at most one frame, so the first match is the
  // only one.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].graph == graph) return i;
  }
  return std::nullopt;
}

}  // namespace

const std::string kEscapedTracerMessage =
    "a TraceTensor of another trace was combined with this trace, but that trace is not an "
    "enclosing morvex transform that is still tracing: the tracer escaped the function that "
    "created it (through a global, a container, or an attribute) and is used after its trace "
    "ended, or it meets a tensor_* helper or region trace, which cannot capture it; return the "
    "value from the transformed function, or pass it as an argument";

TraceFrameStack& trace_frames() {
  thread_local TraceFrameStack frames;
  return frames;
}

Result<TraceTensor> capture(TraceFrame& frame, const TraceTensor& outer) {
  // The same handle and node mean the same traced value, so the earlier input is reused rather
  // than adding a second one.
  for (const CapturedTracer& captured : frame.captures) {
    if (captured.outer.graph == outer.graph && captured.outer.node == outer.node) return captured.inner;
  }
  if (outer.batch_axis) {
    return fail(
        "a batched tracer of a tensor_vmap_* helper cannot be captured by a nested transform; "
        "batch with morvex.vmap instead");
  }
  // Numbered by the captures already held, so the third capture of a frame is
  // "__morvex_capture/2"; it is computed before the push below.
  std::string name = "__morvex_capture/" + std::to_string(frame.captures.size());
  // One graph lock at a time: the outer graph's for the dtype, then the frame's.
  const TensorDType dtype = MORVEX_TRY(trace_dtype(outer));
  TraceTensor inner = MORVEX_TRY(add_input(frame.graph, name, outer.shape, dtype));
  // Recorded only after the input was added, so a failed add_input leaves the capture list
  // unchanged.
  frame.captures.push_back(CapturedTracer{std::move(name), outer, inner});
  return inner;
}

Result<void> ensure_liftable(std::span<const TraceTensor> operands) {
  const TraceFrameStack& frames = trace_frames();
  for (const TraceTensor& operand : operands) {
    if (!frame_of(frames, operand.graph)) return fail(kEscapedTracerMessage);
  }
  return {};
}

Result<std::vector<TraceTensor>> lifted_to_common_graph(std::span<const TraceTensor> operands) {
  TraceFrameStack& frames = trace_frames();
  std::vector<std::size_t> positions;
  positions.reserve(operands.size());
  // Every operand is located before any capture, so an escaped operand fails the call with nothing
  // appended.
  for (const TraceTensor& operand : operands) {
    const std::optional<std::size_t> position = frame_of(frames, operand.graph);
    if (!position) return fail(kEscapedTracerMessage);
    positions.push_back(*position);
  }
  std::vector<TraceTensor> lifted;
  if (operands.empty()) return lifted;
  // The innermost frame among the operands: positions {0, 2, 1} give target 2, and the operands of
  // frames 0 and 1 are captured into frame 2.
  const std::size_t target = *std::max_element(positions.begin(), positions.end());
  lifted.reserve(operands.size());
  for (std::size_t i = 0; i < operands.size(); ++i) {
    lifted.push_back(positions[i] == target ? operands[i] : MORVEX_TRY(capture(frames[target], operands[i])));
  }
  return lifted;
}

Result<void> begin_trace(const GraphHandle& graph) {
  TraceFrameStack& frames = trace_frames();
  if (frame_of(frames, graph)) return fail("this graph is already being traced");
  frames.push_back(TraceFrame{{}, graph});
  return {};
}

Result<std::vector<CapturedTracer>> end_trace(const GraphHandle& graph) {
  TraceFrameStack& frames = trace_frames();
  // Only the innermost frame can end; a mismatch leaves the stack as it was.
  if (frames.empty() || frames.back().graph != graph) {
    return fail("this graph is not the innermost trace in progress");
  }
  std::vector<CapturedTracer> captures = std::move(frames.back().captures);
  frames.pop_back();
  return captures;
}

Result<TraceTensor, Failure> lift(const GraphHandle& graph, const TraceTensor& tracer) {
  if (tracer.graph == graph) return tracer;
  TraceFrameStack& frames = trace_frames();
  const std::optional<std::size_t> target = frame_of(frames, graph);
  const std::optional<std::size_t> source = frame_of(frames, tracer.graph);
  // Captures only into a deeper frame. With frames [A, B], a tracer of A lifted to B becomes a
  // capture input, while a tracer of B lifted to A, or one of an untraced graph, gets the escaped
  // message.
  if (target && source && *source < *target) {
    Result<TraceTensor> inner = capture(frames[*target], tracer);
    if (inner) return std::move(*inner);
    return fail(tracer_error_of(std::move(inner).error()));
  }
  return fail(tracer_error_of(kEscapedTracerMessage));
}

bool tracing() { return !trace_frames().empty(); }

GraphHandle innermost_trace() {
  const TraceFrameStack& frames = trace_frames();
  return frames.empty() ? nullptr : frames.back().graph;
}

}  // namespace morvex::py
