// The step program of a plan run once per loop step (a body plan, its reverse-mode or
// forward-mode plan, a joined reverse step): the plan prepared once per run, the inputs that
// change from step to step (the carry, a cotangent, the index) given at each run and the
// rest bound once, with what depends on them alone computed up front. What the
// `StepProgram`, `WarmProgram` and `JoinedBlock` ways of the loop-step engine run on
// (step_ways.hpp): a run gives what `evaluate_many` of the plan gives, or declines, handing
// its inputs back (a region's NaN watch gives up, an operation or an input check fails, a
// value has another dtype than its node). Each node runs as the walk computes it: regions
// and lone fusable nodes as programs, float64 copies (slices, padded slices,
// concatenations), sums, products and transposes into storages kept from run to run, a
// reshape over its operand's storage, any other through `evaluate_operation`; so once warm
// a run allocates only for the last, and values it hands out take the storages given back.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/eval/fused_loop_body.hpp"
#include "tensor_ir/eval/region_nodes.hpp"

namespace morvex::eval_detail {

// The fused program of node `id` of `nodes` on its own, its operands read as inputs; none
// for an operation that does not fuse. The planner makes no region of one operation (it
// gains nothing in a single walk), but a run repeated per step gains its frame and views.
std::optional<FusedProgram> single_node_program(const NodeList& nodes, NodeId id);

class FusedPlanSteps {
 public:
  // The step program of `plan` with the inputs named in `varying` given at each run, the input
  // named `index_name` (when the plan reads it) set from the run's index, and every other
  // input bound once from `fixed`. Nothing when the plan holds region nodes, an input is
  // missing from `fixed` or does not match its node (shape, element count, dtype), or a
  // value computed up front fails; the caller then walks every step.
  // The last `lent` of the varying inputs are lent to each run: a run hands them back
  // whatever its outcome, so that the caller may write the next run's values into the same
  // storages.
  static std::optional<FusedPlanSteps> make(const TensorExecutionPlan& plan, const TensorInputs& fixed,
                                            std::string_view index_name, std::span<const std::string> varying,
                                            std::size_t lent = 0);

  // Whether this step program is the one `make` gives for `plan` and `fixed` (the same
  // index name, varying names and lent count aside, which the caller compares): made for
  // that very plan, and every value it bound from `fixed` is that of `fixed` now, the
  // same storage with the same shape and dtype. A storage that is held here as well is
  // never written in place (a writer copies it first), so the same storage holds the
  // same elements, and so do the values computed from them.
  bool made_for(const TensorExecutionPlan& plan, const TensorInputs& fixed) const;
  // Whether something besides this step program holds every value it bound from the fixed
  // ones; else no run can give it those values again.
  bool fixed_values_held_elsewhere() const;

  // One run with `varying[k]` bound to the input `varying` named at `make` and the index
  // `index`: true with the plan's outputs in order in `outputs` (replacing what it held),
  // or false when the run must be walked instead, with every value of `varying` handed
  // back unchanged. The varying values are let go by the run, except the lent ones, which
  // it hands back (an output that is a lent input is handed out instead).
  // With `lend`, every varying value is lent to this run.
  bool run(std::span<DynamicTensor> varying, std::size_t index, std::vector<DynamicTensor>& outputs,
           bool lend = false);

  // Whether every output is a value a run makes into a storage of its own and lists once,
  // so that `run_keeping_outputs` may leave the outputs where the run made them.
  bool keeps_outputs() const { return spare_outputs_.size() == moved_outputs_.size(); }
  // `run` with every varying value lent, for a program that `keeps_outputs`: the outputs
  // stay in the step program, and `outputs` points at them in order, valid until the next
  // run or `trim`. The next run writes the same storages again, so that a caller that reads
  // the outputs once (a reverse step adding a gradient into its sum and taking the
  // cotangent by `exchange_output`) moves no value in or out. The varying values are named
  // by pointer.
  bool run_keeping_outputs(std::span<DynamicTensor* const> varying, std::size_t index,
                           std::vector<const DynamicTensor*>& outputs);
  // `run_keeping_outputs` once warm: after a run of it, for a step program whose per-run
  // entries are varying inputs, the index and fused regions only, the regions run again
  // where the last run left their values, reading the varying values where they are (see
  // `run_flat`). False when not warm, or when it declines: then not warm until the next
  // run of `run_keeping_outputs`.
  bool run_warm(std::span<DynamicTensor* const> varying, std::size_t index,
                std::vector<const DynamicTensor*>& outputs);
  // After a run that kept its outputs: output `k`'s storage and that of `value` trade places
  // when the step program `keeps_outputs`, `value` has the output's dtype, shape, kind and
  // element count and nothing else holds either storage, so that `value` holds the output without a copy and the next run
  // writes the storage `value` held. False, with nothing changed, otherwise.
  bool exchange_output(std::size_t k, DynamicTensor& value);

  // Whether `run_warm` may serve runs: the per-run entries are varying inputs, the index
  // and fused regions only.
  bool runs_warm() const { return flat_; }
  // Whether `run_joined` may serve runs: it may run warm and was not refused.
  bool runs_joined() const { return flat_ && !joined_refused_; }
  // Whether `run_joined` may serve the next run: ready for `run_flat`, not refused before.
  bool may_run_joined() const { return flat_ready_ && !joined_refused_; }
  // Runs for a block of a loop's reverse sweep in one chunk loop (fusion::JoinedSteps):
  // one run per value of `entering`, the last first, each with varying value 1 the entering
  // value and varying value 0 `carried`, which output `carry_output` of the run replaces;
  // after each run, output `summed[j]` is added into `sums[j]` element by element, by the
  // additions of `add_elements`. The bits of the same runs through `run_keeping_outputs`.
  // Only for a step program that ran once through `run_keeping_outputs` and is ready for
  // `run_flat`, with two varying values, no index and fused regions alone, every output used
  // here the value of a region of float64 elements; the steps are bound at the first call and
  // kept. False, with `carried` and `sums` unchanged, when the step program cannot run so or
  // a value came out NaN (the caller then runs the steps one by one).
  bool run_joined(DynamicTensor& carried, std::span<const DynamicTensor> entering, std::size_t carry_output,
                  std::span<const std::size_t> summed, std::span<const std::span<double>> sums);

  // Takes back the outputs of a run once the caller is done with them: a value nothing
  // else holds that fits an output is kept for a later run to write (see `trim`).
  void give_back(std::vector<DynamicTensor>& outputs);
  void give_back(DynamicTensor value) { recycle(std::move(value)); }

  // Lets go of the storages kept between runs. Runs keep each region's value and, for a
  // region whose value is an output, a spare taken from the inputs a run let go of, so
  // that a warm run allocates only what operations outside the fused regions compute;
  // those storages are a few values' worth of memory, which a caller that is about to
  // allocate many values (a reverse sweep recomputing a block of carries) releases first.
  void trim();
  // The bytes of the storages `trim` lets go of.
  std::size_t kept_bytes() const;

 private:
  enum class Kind : unsigned char {
    Varying,  // an input given per run (`position` in the run's list)
    Index,    // the loop index, stored in the node's dtype
    Region,   // the root of a fused region (`position` in `regions_`)
    Operation,  // any other node reading a per-run value, computed per run
    Copy,       // a float64 slice, padded slice or concatenation (`position` in `copies_`)
    Sum,        // the float64 sum of every element of a float64 value
    Matmul,     // the product of two float64 matrices
    Transpose,  // a float64 matrix transposed
    Reshape,    // another shape over its operand's storage
  };
  struct Entry {
    NodeId id;
    Kind kind;
    std::size_t position = 0;
    // The element count of the node's shape (a varying input's or a reshape's).
    std::size_t count = 0;
  };
  struct Region {
    NodeId id;
    const FusedProgram* program;
    // The program of a node the plan does not fuse, made here.
    std::shared_ptr<const FusedProgram> owned;
    // The views of the slots reading values fixed for every run are set once, when the
    // step program is made; `per_run_slots` lists the others, pointed anew at each run.
    std::vector<fusion::InputView> views;
    std::vector<std::size_t> per_run_slots;
    std::vector<double> frame;
    std::vector<std::size_t> cursors;
    // The program's steps resolved for `frame` at the first run (see `FusedProgram::run_into`).
    FusedProgram::BoundTile bound;
    // The elements of the region's value, which `run_flat` writes while nothing else holds
    // its storage (set when the step program becomes ready for it).
    FusedProgram::OutputSpan elements;
  };


  // A slice, a slice padded back with zeros or a concatenation of float64 values: for each
  // outer index o, each part in turn contributes `run` elements of its operand from
  // o * stride + offset on (or `run` zeros), which is the order in which the walk's slice
  // and concatenation copy them; the walk's padding writes the same zeros and elements.
  struct Copy {
    struct Part {
      NodeId operand;
      std::size_t size, stride, offset, run;  // `size`: the operand's element count
      bool zeros = false;                     // `run` zeros, no operand
    };
    std::vector<Part> parts;
    std::size_t outer = 0, count = 0;
  };

  FusedPlanSteps() = default;

  // Whether the value of an entry of `kind` is kept from run to run (`trim` lets it go).
  static bool kept_between_runs(Kind kind);

  // The steps of `make`, each false when the plan cannot have a step program. Node `id`
  // entered in node order: a fused region, the index, a varying input, a fixed input or a
  // value computed once from fixed ones (set in `fixed_value`), or an operation per run.
  bool add_node(NodeId id, const TensorInputs& fixed, std::string_view index_name,
                std::span<const std::string> varying, std::vector<bool>& fixed_value);
  bool add_input(NodeId id, const ops::Input& input, const TensorInputs& fixed, std::string_view index_name,
                 std::span<const std::string> varying, std::vector<bool>& fixed_value);
  // A node reading a per-run value: a copy, the program of the node alone, or `evaluate_operation`.
  void add_per_run_operation(NodeId id);
  // Which outputs a run hands out by moving them.
  bool mark_outputs(const std::vector<bool>& fixed_value);
  // The views of the slots that read fixed values, once; a slot reading a node at or after
  // its region's own could never run.
  bool bind_fixed_views(const std::vector<bool>& fixed_value);

  // The copy computing node `id` of `nodes`, when it is a slice, a padded slice or a
  // concatenation of float64 values.
  static std::optional<Copy> copy_of(const NodeList& nodes, NodeId id);
  static std::optional<Copy> padded_copy_of(const NodeList& nodes, NodeId id, const ops::PadSlice& pad);
  bool run_copy(const Entry& entry);

  bool run_sum(const Entry& entry);
  bool run_matmul(const Entry& entry);
  bool run_transpose(const Entry& entry);
  bool run_reshape(const Entry& entry);
  // Whether node `id` is a float64 matrix, as are its operands `operands`.
  bool float64_matrices(NodeId id, std::initializer_list<NodeId> operands) const;

  // The nodes of one run, up to every output having a value; false when the run must be
  // walked (the varying values not yet handed back).
  // `Varying` is a span of the values or of pointers to them (`run_keeping_outputs`).
  template <class Varying>
  bool compute(Varying varying, std::size_t index);
  bool run_region(const Entry& entry);
  // Adds the region computing `program` into node `id`'s value.
  void add_region(NodeId id, const FusedProgram& program, std::shared_ptr<const FusedProgram> owned);
  // Node `id`'s value of the previous run, else its spare, else a new storage of `count`
  // elements of the node's dtype.
  DynamicTensor& value_to_write(NodeId id, std::size_t count);
  // Keeps `value` as the spare of an output it fits when nothing else holds its storage;
  // else lets it go.
  void recycle(DynamicTensor&& value);
  // Lets go of every per-run value; the varying ones go back to `varying` when `hand_back`.
  template <class Varying>
  void release(Varying varying, bool hand_back, bool lend = false);
  // A run of `run_keeping_outputs` once warm, for a step program whose per-run entries are
  // varying inputs, the index and fused regions only: the regions' values and the views of
  // their slots reading other regions stay where the last run through `compute` left them
  // (a value `trim` let go of is made again in its place), the slots reading varying values
  // are pointed at the caller's values, and the regions run in node order, with no value
  // moved in or out. The checks are those of `compute`;
  // false when one fails or a region gives up, with the varying values untouched and the
  // regions' values to be written again by a run through `compute`.
  bool run_flat(std::span<DynamicTensor* const> varying, std::size_t index);
  // The joined steps of `run_joined`, bound for `carry_output` and `summed`; false when the
  // step program cannot run so.
  bool bind_joined(std::size_t carry_output, std::span<const std::size_t> summed);

  const TensorExecutionPlan* plan_ = nullptr;
  // Per node: its value (persistent ones are kept across runs).
  ValueTable values_;
  // The input nodes bound from the fixed values, in node order.
  std::vector<NodeId> fixed_inputs_;
  // The nodes computed per run, in node order, and the positions in it of the varying
  // inputs and of the operations, whose values a run lets go of.
  std::vector<Entry> entries_;
  std::vector<std::size_t> released_entries_;
  std::vector<Region> regions_;
  std::vector<Copy> copies_;
  // The values made per run into storages of their own (a region, a copy, a sum) that are
  // outputs, handed out at every run, and the values the caller gave back that fit one of
  // them, which later runs write.
  std::vector<NodeId> spare_outputs_;
  std::vector<std::size_t> spare_counts_;  // element counts of `spare_outputs_`
  std::vector<DynamicTensor> spares_;
  // The varying inputs from this position on are lent (handed back after every run).
  std::size_t lent_from_ = 0;
  // Per output: whether its value is made per run and this is its last listing (then it
  // is moved out, else copied).
  std::vector<bool> moved_outputs_;
  RegionGroupCaches caches_;
  // What a reshaped value holds between runs.
  HostTensorStorage no_storage_ = storage_of(TensorDType::F64, 0);
  TensorInputs no_inputs_;
  bool checked_ = false;  // every region's inputs were checked against its slots
  // Per region slot reading a varying value: the region (position in `regions_`), the slot
  // and the value's position in a run's list, for `run_flat`.
  struct VaryingSlot {
    std::size_t region, slot, position;
  };
  std::vector<VaryingSlot> varying_slots_;
  // The entries `run_flat` visits, by kind, each in node order: the varying inputs (their
  // node, position in a run's list and element count), the index's nodes and the regions
  // (their root and position in `regions_`).
  struct FlatVarying {
    NodeId id;
    std::size_t position, count;
  };
  std::vector<FlatVarying> flat_varying_;
  std::vector<NodeId> flat_indexes_;
  struct FlatRegion {
    NodeId id;
    std::size_t position;
  };
  std::vector<FlatRegion> flat_regions_;
  // Per output: the position in `regions_` of the region writing it, `regions_.size()` for
  // none (filled by the first `exchange_output`).
  std::vector<std::size_t> output_regions_;
  // Whether the step program's per-run entries allow `run_flat`, and whether the last run
  // went through `compute`, kept its outputs and succeeded, so that every region's value
  // and view is in place for one.
  bool flat_ = false;
  bool flat_ready_ = false;
  // The steps of `run_joined`, bound at its first call, the outputs they were bound for,
  // the regions (parts) computing the summed outputs and the sums of a block under way.
  struct Joined;
  struct JoinedDeleter {
    void operator()(Joined* joined) const;
  };
  std::unique_ptr<Joined, JoinedDeleter> joined_;
  bool joined_refused_ = false;  // bound once and refused
};

}  // namespace morvex::eval_detail
