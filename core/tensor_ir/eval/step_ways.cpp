#include "tensor_ir/eval/step_ways.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include "support/result.hpp"
#include "tensor_ir/fusion/fused_program.hpp"

namespace morvex::eval_detail {

namespace {

using enum StepWay;

constexpr StepWay kForward[] = {ChunkRows, ChunkLoop, TiledLoop, FusedStep, StepProgram, Walk};
constexpr StepWay kScan[] = {ScanBlocks, ScanPrograms, StepProgram, Walk};
constexpr StepWay kTangent[] = {StepProgram, Walk};
constexpr StepWay kReverse[] = {JoinedBlock, WarmProgram, StepProgram, Walk};
constexpr StepWay kForwardOverReverse[] = {StepProgram, Walk};

constexpr std::string_view kDescriptions[] = {
#define MORVEX_STEP_WAY_DESCRIPTION(name, printed, what) what,
    MORVEX_STEP_WAYS(MORVEX_STEP_WAY_DESCRIPTION)
#undef MORVEX_STEP_WAY_DESCRIPTION
};

// Whether `way` runs work of `span`.
bool runs_span(StepWay way, StepSpan span) {
  switch (way) {
    case ChunkRows: return span == StepSpan::Kept;
    case ChunkLoop:
    case TiledLoop: return span == StepSpan::Range || span == StepSpan::Kept;
    case FusedStep:
    case StepProgram: return span != StepSpan::Block;
    case ScanBlocks:
    case ScanPrograms: return span == StepSpan::Range;
    case JoinedBlock: return span == StepSpan::Block;
    case WarmProgram: return span == StepSpan::One;
    case Walk: return true;
  }
  MORVEX_UNREACHABLE("unknown step way");
}

// Whether a body offering `setups` has what `way` runs on, for `carry` and `span`: the chunk
// loop takes carries of 2 to 16 elements when it hands them out, and of two or more
// otherwise; a sweep keeping carries of a whole loop reads them between steps, which the
// tiles hold whole only for a carry of one tile.
bool serves(StepWay way, const StepSetups& setups, StepCarry carry, StepSpan span) {
  const bool one_tile = span != StepSpan::Kept || carry.count <= fusion::kTileLanes;
  switch (way) {
    case ChunkRows:
      return setups.whole_loops && carry.count >= 2 && carry.count <= FusedProgram::kStepLanes &&
             is_float(carry.dtype);
    case ChunkLoop: return setups.whole_loops && carry.count >= 2 && one_tile;
    case TiledLoop: return setups.whole_loops && one_tile;
    case FusedStep: return setups.fused_body;
    case ScanBlocks: return setups.scan_blocks;
    case ScanPrograms: return setups.scan_body;
    case JoinedBlock: return setups.kept_outputs && setups.warm_runs && setups.joined_blocks;
    case WarmProgram: return setups.kept_outputs && setups.warm_runs;
    case StepProgram: return setups.step_program;
    case Walk: return true;
  }
  MORVEX_UNREACHABLE("unknown step way");
}

// While a test scope is alive: the forced way plus one (0 for none), and per way how often
// `choose_way` named it and how often it declined work.
std::atomic<bool> recording{false};
std::atomic<unsigned> forced{0};
std::array<std::atomic<std::size_t>, kind_count<StepWay>()> chosen_counts{};
std::array<std::atomic<std::size_t>, kind_count<StepWay>()> declined_counts{};

void count(std::array<std::atomic<std::size_t>, kind_count<StepWay>()>& counts, StepWay way) {
  counts[static_cast<std::size_t>(way)].fetch_add(1, std::memory_order_relaxed);
}

// Whether a run of `mode` under the forced way `way` may take `candidate`: the way itself,
// the walk, and what the way needs to be ready.
bool allowed_beside(StepWay way, StepWay candidate) {
  if (candidate == way || candidate == Walk) return true;
  return (way == WarmProgram || way == JoinedBlock) && candidate == StepProgram;
}

}  // namespace

std::string_view way_description(StepWay way) {
  MORVEX_ASSERT(kind_is_listed(way), "a step way outside its list");
  return kDescriptions[static_cast<std::size_t>(way)];
}

std::span<const StepWay> ways_of(LoopMode mode) {
  switch (mode) {
    case LoopMode::Forward: return kForward;
    case LoopMode::Scan: return kScan;
    case LoopMode::Tangent: return kTangent;
    case LoopMode::Reverse: return kReverse;
    case LoopMode::ForwardOverReverse: return kForwardOverReverse;
  }
  MORVEX_UNREACHABLE("unknown loop mode");
}

StepWay choose_way(const StepSetups& setups, LoopMode mode, StepCarry carry, StepSpan span,
                   std::optional<StepWay> declined) {
  const std::span<const StepWay> ways = ways_of(mode);
  auto from = ways.begin();
  if (declined) {
    from = std::ranges::find(ways, *declined);
    MORVEX_ASSERT(from != ways.end() && *declined != Walk, "a way of another mode, or the walk, declined");
    ++from;
  }
  const bool testing = recording.load(std::memory_order_relaxed);
  if (testing && declined) count(declined_counts, *declined);
  // The forced way, when this mode has it (`forcing`).
  const unsigned code = testing ? forced.load(std::memory_order_relaxed) : 0;
  const StepWay force = code != 0 ? static_cast<StepWay>(code - 1) : Walk;
  const bool forcing = code != 0 && std::ranges::find(ways, force) != ways.end();
  for (auto way = from; way != ways.end(); ++way) {
    if (forcing && !allowed_beside(force, *way)) continue;
    if (!runs_span(*way, span)) continue;
    if (serves(*way, setups, carry, span)) {
      if (testing) count(chosen_counts, *way);
      return *way;
    }
    if (forcing && *way == force) count(declined_counts, *way);
  }
  MORVEX_UNREACHABLE("the walk serves every piece of work");
}

ScopedStepWay::ScopedStepWay(std::optional<StepWay> way) {
  MORVEX_ASSERT(!recording.load(), "step ways recorded by two scopes at once");
  for (std::atomic<std::size_t>& counted : chosen_counts) counted.store(0);
  for (std::atomic<std::size_t>& counted : declined_counts) counted.store(0);
  forced.store(way ? static_cast<unsigned>(*way) + 1 : 0);
  recording.store(true);
}

ScopedStepWay::~ScopedStepWay() {
  recording.store(false);
  forced.store(0);
}

std::size_t ScopedStepWay::chosen(StepWay way) const {
  return chosen_counts[static_cast<std::size_t>(way)].load();
}
std::size_t ScopedStepWay::declined(StepWay way) const {
  return declined_counts[static_cast<std::size_t>(way)].load();
}

}  // namespace morvex::eval_detail
