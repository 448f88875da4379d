// The runner of one execution of a host-driven loop node: the loop driver steps through
// the loop by asking it to run one of the loop's region programs per step, and it keeps
// the loop's own buffers.
//
// `HostRun<T>` is made at the start of an execution (`create`) and dropped at its end. It
// binds a step's values to a region's inputs, runs the region on the device and leaves
// its outputs in buffers the caller names or takes from the run's own pool. That pool
// never frees (its budget is unlimited), so a step's buffers come back for the next step
// without an allocation; dropping the run frees them all. Every direct run, relaunch,
// copy and clear goes to the executing stream, the stream of the plan running the loop
// node; nothing here waits for the device.
//
// A region the loop compiled as capturable, in a loop with a capture stream, starts
// Pending: it runs directly twice, is recorded as a CUDA graph on its third run (the
// capture itself runs nothing, so that run then launches the graph) and is relaunched on
// every later run, after pointing the graph's input and output copies at the step's
// buffers. Any failure of a recording is dropped without a word and the region runs
// directly from then on (Disabled), within the same call; only a Pending region of a
// loop without a capture stream is an error. Graphs live as long as the run: the next
// execution of the loop records again.
//
// A run of region r holds region plan r's state lock from start to end. A recording also
// points the plan's cuBLAS handle at the capture stream and back (its lock taken only for
// the switch) and holds the graph-recording gate for reading from before the capture
// begins until its graph is instantiated, so no library handle of the process is
// destroyed meanwhile. The region plans' slots and pools belong to the plans and outlive
// the run: a loop-invariant input, copied from the name maps on a region's first run,
// stays in its slot, and a recorded graph reads it there.
//
// The reverse kinds step back through a `DeviceTape` (device_tape.hpp) of loop states
// with `reverse_step`, `advance_reverse` and `gradient_results`; counted loops bind their
// index from a `LoopIndex`. Everything runs on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cuda/backend/buffer_pool.hpp"
#include "cuda/backend/execution_plan.hpp"
#include "cuda/backend/host_loops/graph_copies.hpp"
#include "cuda/backend/host_loops/host_loop.hpp"
#include "cuda/backend/host_loops/lowering.hpp"
#include "cuda/backend/host_loops/region_binding.hpp"
#include "cuda/driver/device_objects.hpp"
#include "support/result.hpp"

namespace morvex::cuda::backend::host_loops {

// The buffers of one loop state (the carry; with its tangent in the forward-over-reverse
// kinds), or of any list of loop values.
template <class T>
using LoopState = std::vector<driver::DeviceBuffer<T>>;

// A region recorded as a CUDA graph, with the copies each relaunch retargets.
struct RecordedRegion {
  // One per input that was not loop-invariant when recorded, in input order.
  std::vector<std::pair<std::string, GraphCopy>> input_copies;
  // One per output, in output order.
  std::vector<GraphCopy> output_copies;
  driver::Graph graph;
  // Declared after the graph, so it is destroyed first.
  driver::GraphExec executable;
};

namespace graph_states {
// Always run directly.
struct Disabled {};
// To be recorded on the third run.
struct Pending {};
using Recorded = RecordedRegion;
}  // namespace graph_states
using GraphState = std::variant<graph_states::Disabled, graph_states::Pending, graph_states::Recorded>;

// One region program as one execution runs it.
struct RegionRun {
  std::vector<RegionInput> inputs;
  RetainedInputs input_names;
  GraphState graph;
  // Calls of `run_into` for the region that took its state lock, failed ones included.
  std::uint64_t runs = 0;
};

template <class T>
class HostRun {
 public:
  // A run of `loop` on `stream`, the loop's regions Pending where capturable and the loop
  // has a capture stream, else Disabled; the element-count errors of an input's shape.
  // Borrows the loop, which must outlive the run.
  static Result<HostRun> create(const HostLoop<T>& loop, std::shared_ptr<const driver::Stream> stream);

  // Runs region `region` once and leaves output i in `outputs[i]`. The name maps are read
  // only by the region's first run. Failures: "CUDA loop region state lock is poisoned",
  // "CUDA loop region has no capture stream", the binder's, interpreter's and output
  // copy's messages on a direct run, and on a relaunch "CUDA loop region input {} is not
  // bound", "CUDA loop region input {} has {} elements, expected {}", "CUDA loop region
  // graph output count changed" (after the inputs were retargeted), "CUDA loop region
  // output has {} elements, expected {}", the retarget's, "failed to bind the CUDA
  // context: {}", "failed to launch a CUDA loop region graph: {}". A region index beyond
  // the loop's is an internal error.
  Result<void> run_into(std::size_t region, NameMaps<T> maps, std::span<const RegionBinding<T>> bindings,
                        std::span<const DeviceView<T>> outputs);
  // `run_into` over one buffer per output from the pool (a pooled one keeps its old
  // contents), returned in output order; after a failure the buffers are freed.
  Result<LoopState<T>> run(std::size_t region, NameMaps<T> maps, std::span<const RegionBinding<T>> bindings);
  // `run` with one name map, keeping the last output and pooling the others in order;
  // "CUDA loop region produced no output" for a region without outputs.
  Result<driver::DeviceBuffer<T>> run_one(std::size_t region, const NamedBuffers<T>& map,
                                          std::span<const RegionBinding<T>> bindings);

  // A pooled copy of `source` ("failed to copy a CUDA loop buffer: {}").
  Result<driver::DeviceBuffer<T>> copy(const driver::DeviceBuffer<T>& source);
  // A pooled buffer of n zeros ("failed to clear a CUDA loop buffer: {}").
  Result<driver::DeviceBuffer<T>> zeros(std::size_t n);
  // A pooled buffer of n elements whose contents are undefined (`take_buffer`'s error).
  Result<driver::DeviceBuffer<T>> take(std::size_t n);
  // Into the pool.
  void recycle(driver::DeviceBuffer<T> buffer) { pool_.recycle(std::move(buffer)); }
  // Into the pool, in order.
  void recycle_all(LoopState<T> buffers);
  // One zero buffer per accumulator, of its shape's element count; the first error is
  // returned and the buffers made so far freed.
  Result<LoopState<T>> zero_accumulators(std::span<const Accumulator> accumulators);

  // One reverse step: region 1 with the running sums bound to the accumulators' inputs
  // (pairs up to the shorter list), its outputs in output order.
  Result<LoopState<T>> reverse_step(NameMaps<T> maps, std::vector<RegionBinding<T>> bindings,
                                    std::span<const Accumulator> accumulators, const LoopState<T>& sums);
  // After a reverse step: the old sums and cotangents go back to the pool; the outputs
  // beyond the first `carries` (none when `carry_gradient` is clear) are the new sums, the
  // first `carries` the new cotangents, or without a carry gradient zeros of the old
  // cotangents' lengths (reusing them). A failing `zeros` frees the new sums.
  Result<std::pair<LoopState<T>, LoopState<T>>> advance_reverse(LoopState<T> outputs, bool carry_gradient,
                                                                std::size_t carries, LoopState<T> cotangents,
                                                                LoopState<T> sums);
  // The final sums by their capture's name (pairs up to the shorter list, a later entry
  // of a name replacing an earlier one); every buffer not in the map is freed.
  std::map<std::string, driver::DeviceBuffer<T>, std::less<>> gradient_results(
      std::span<const Accumulator> accumulators, LoopState<T> sums);

  const std::shared_ptr<const driver::Stream>& stream() const { return stream_; }
  std::span<const RegionRun> regions() const { return regions_; }
  const BufferPool<T>& pool() const { return pool_; }

 private:
  HostRun(std::shared_ptr<const driver::Stream> stream, std::span<const ExecutionPlan<T>> plans,
          std::shared_ptr<const driver::Stream> capture_stream)
      : stream_(std::move(stream)), plans_(plans), capture_stream_(std::move(capture_stream)) {}

  const ExecutionPlan<T>& plan(std::size_t region) const;
  Result<void> run_directly(const ExecutionPlan<T>& plan, ExecutionState<T>& state, RegionRun& region,
                            NameMaps<T> maps, std::span<const RegionBinding<T>> bindings,
                            std::span<const DeviceView<T>> outputs);
  Result<RecordedRegion> capture_region(const ExecutionPlan<T>& plan, ExecutionState<T>& state,
                                        RegionRun& region, std::span<const RegionBinding<T>> bindings,
                                        std::span<const DeviceView<T>> outputs);
  Result<void> relaunch(RecordedRegion& recorded, std::span<const RegionBinding<T>> bindings,
                        std::span<const DeviceView<T>> outputs);

  std::vector<RegionRun> regions_;
  BufferPool<T> pool_{.budget = std::numeric_limits<std::uint64_t>::max()};
  std::shared_ptr<const driver::Stream> stream_;
  std::span<const ExecutionPlan<T>> plans_;
  std::shared_ptr<const driver::Stream> capture_stream_;
};

// Points a region plan's cuBLAS handle, if it has one, at `stream`: "CUDA loop region
// cuBLAS lock is poisoned", "failed to set the CUDA loop region cuBLAS stream: {}". The
// handle's lock is held for the switch only.
Result<void> set_blas_stream(const std::optional<driver::SharedBlasHandle>& handle,
                             std::shared_ptr<const driver::Stream> stream);

// The message of a failed recording, which nobody is told: the region just runs directly.
inline void note_recording_failure(const std::string& /*message*/) {}

// Every index value of a counted loop in one device buffer, so that step j binds the
// one-element view `at(j)`; freed when dropped.
template <class T>
struct LoopIndex {
  driver::DeviceBuffer<T> values;

  // lower, lower + 1, ..., upper - 1, each through float64 to T, uploaded into a buffer
  // of its own ("failed to upload CUDA loop indices: {}"); a single 0 from the run's pool
  // for an empty range (`zeros`' error).
  static Result<LoopIndex> create(HostRun<T>& run, std::uint64_t lower, std::uint64_t upper);

  DeviceView<T> at(std::size_t step) const { return DeviceView<T>::part(values, step, 1); }
};

}  // namespace morvex::cuda::backend::host_loops
