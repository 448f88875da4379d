// A randomised, seeded differential driver over the builders, the plan compiler and the
// CPU evaluator.
//
//   morvex_fuzz [--seed S] [--cases N] [--seconds T] [--case K]
//
// Case k of seed S builds a graph through the typed builders with adversarial arguments
// (fuzz_graph.hpp), checks it against the type rules, compiles it, binds input values
// (mostly right; sometimes missing, of another shape, or with storage that does not hold
// their shape) and evaluates it with the plan's fusion plan, without it, without
// releasing values, and as the whole source graph node by node. The plan's two walks
// must give the same values bit for bit or the same message; the source graph's walk
// must agree wherever both succeed; where every node is one the tests' scalar model
// knows, the values must equal the model's; a fused kernel of a node must give the
// node's value. A crash or a sanitizer report ends the process; an internal assertion
// (`InternalError`), any other escaping exception, a graph or plan that breaks the type
// rules, or a disagreement ends the run with the case's seed, what went wrong and the
// graph's listing (exit status 1). Cases run until N cases or T seconds, whichever comes
// first; `--case K` runs only case K.
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "elementwise_graph_gen.hpp"
#include "fuzz_graph.hpp"
#include "graph_verifier.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/fusion/fusion_plan.hpp"
#include "tensor_ir/graph/listing.hpp"
#include "tensor_ir/plan/plan.hpp"
#include "tensor_ir/regions/region_walk.hpp"

namespace morvex::fuzz {
namespace {

// Values of more elements than this are not computed (they would cost real memory and
// time); nodes whose shape has no storable element count are evaluated, since every evaluator
// must refuse them before allocating anything.
constexpr std::size_t kEvaluatedElements = std::size_t{1} << 14;

struct Stats {
  std::size_t cases = 0;
  std::size_t calls = 0;
  std::size_t refused = 0;
  std::size_t plans = 0;
  std::size_t plans_refused = 0;
  std::size_t regions = 0;
  std::size_t evaluated = 0;
  std::size_t too_large = 0;
  std::size_t agreed_values = 0;
  std::size_t agreed_messages = 0;
  std::size_t graph_walks = 0;
  std::size_t oracle = 0;
  std::size_t kernels = 0;
};

// What went wrong in a case.
struct Broken {
  std::string what;
};

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e37'79b9'7f4a'7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58'476d'1ce4'e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d0'49bb'1331'11ebull;
  return x ^ (x >> 31);
}

bool too_large(const NodeList& nodes) {
  for (const TensorNode& node : nodes) {
    const Result<std::size_t> count = element_count(node.shape);
    if (count && *count > kEvaluatedElements && *count <= kMaxStorageElements) return true;
  }
  return false;
}

// The value bound to an input node of `shape` and `dtype`: mostly right (sometimes of
// another dtype, which the store step converts), sometimes missing, of another shape, or
// holding another number of elements than its shape says.
std::optional<DynamicTensor> input_value(Rng& rng, const Shape& shape, TensorDType dtype) {
  const Result<std::size_t> count = element_count(shape);
  if (!count || *count > kEvaluatedElements) return std::nullopt;
  static constexpr TensorDType kDtypes[] = {TensorDType::F64, TensorDType::F32, TensorDType::Bool};
  const TensorDType held = rng() % 4 == 0 ? kDtypes[rng() % 3] : dtype;
  switch (rng() % 40) {
    case 0: return std::nullopt;
    case 1: {
      Shape other = shape;
      other.push_back(1);
      return test::gen_detail::sample_tensor(rng, other, held, 0.05);
    }
    case 2: {
      const std::size_t length = rng() % 2 == 0 || *count == 1 ? *count + 1 : *count - 1;
      const DynamicTensor right = test::gen_detail::sample_tensor(rng, {length}, held, 0.05);
      return DynamicTensor{right.storage, shape, held};
    }
    default: return test::gen_detail::sample_tensor(rng, shape, held, 0.05);
  }
}

std::string hex(double x) {
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(x)));
  return text;
}

std::string describe(const Result<std::vector<DynamicTensor>>& result) {
  if (!result) return "the message \"" + result.error() + "\"";
  std::string text = format("{} values:", result->size());
  for (const DynamicTensor& value : *result) {
    text += format(" {} {} [", value.dtype, value.shape);
    const std::vector<double> elements = value.storage.to_vec();
    for (std::size_t i = 0; i < elements.size() && i < 8; ++i) text += format("{}{}", i == 0 ? "" : ", ", elements[i]);
    text += elements.size() > 8 ? ", ...]" : "]";
  }
  return text;
}

bool same_values(const std::vector<DynamicTensor>& a, const std::vector<DynamicTensor>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!test::same_value_bits(a[i], b[i])) return false;
  }
  return true;
}

// Equal dtypes, shapes and elements as read (float64 bits), so a float32 signalling NaN
// matches its quiet form. The plan compiler elides a broadcast to the input's own shape
// (an identity), which passes the value on unchanged, while evaluating that broadcast
// reads every element and so quiets signalling NaNs; plans and their source graphs are
// compared this way.
bool same_read_values(const std::vector<DynamicTensor>& a, const std::vector<DynamicTensor>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k].dtype != b[k].dtype || a[k].shape != b[k].shape || a[k].storage.kind() != b[k].storage.kind()) return false;
    const std::vector<double> x = a[k].storage.to_vec(), y = b[k].storage.to_vec();
    if (x.size() != y.size() || std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) != 0) return false;
  }
  return true;
}

// The first element whose bits differ between two values of one shape.
std::string first_difference(const std::vector<DynamicTensor>& a, const std::vector<DynamicTensor>& b) {
  for (std::size_t k = 0; k < a.size() && k < b.size(); ++k) {
    if (a[k].dtype != b[k].dtype || a[k].shape != b[k].shape) return format("; value {} differs in type", k);
    const std::vector<double> x = a[k].storage.to_vec(), y = b[k].storage.to_vec();
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
      if (std::bit_cast<std::uint64_t>(x[i]) != std::bit_cast<std::uint64_t>(y[i])) {
        return format("; value {} element {}: {} (0x{}) against {} (0x{})", k, i, x[i], hex(x[i]), y[i], hex(y[i]));
      }
    }
  }
  return "";
}

// The same outcome: equal values bit for bit (or, with `as_read`, as read), or the same
// message.
void expect_same(const char* what, const Result<std::vector<DynamicTensor>>& a,
                 const Result<std::vector<DynamicTensor>>& b, bool as_read = false) {
  const bool same = a.has_value() == b.has_value() &&
                    (a ? (as_read ? same_read_values(*a, *b) : same_values(*a, *b)) : a.error() == b.error());
  if (same) return;
  const std::string detail = a && b ? first_difference(*a, *b) : "";
  throw Broken{format("{}: {} against {}{}", what, describe(a), describe(b), detail)};
}

// The requested entries of a value table.
Result<std::vector<DynamicTensor>> outputs_of(const Result<ValueTable>& table, std::span<const NodeId> ids) {
  if (!table) return fail(table.error());
  std::vector<DynamicTensor> values;
  for (const NodeId id : ids) {
    if (id >= table->size() || !(*table)[id]) return fail(format("output node {} has no value", id));
    values.push_back(*(*table)[id]);
  }
  return values;
}

template <class T, class... Us>
constexpr bool is_one_of = (std::is_same_v<T, Us> || ...);

// Whether the tests' scalar model has a rule for every node.
bool model_knows(const NodeList& nodes) {
  for (const TensorNode& node : nodes) {
    const bool known = std::visit(
        [](const auto& op) {
          using T = std::remove_cvref_t<decltype(op)>;
          return is_one_of<T, ops::Input, ops::ScalarConstant, ops::Constant, ops::Cast, ops::StopGradient, ops::Add,
                            ops::Sub, ops::Mul, ops::Div, ops::Greater, ops::Compare, ops::Where, ops::Sqrt,
                            ops::SqrtDerivative, ops::Powi, ops::UnaryMath, ops::BinaryMath, ops::Sum,
                            ops::Broadcast>;
        },
        node.op);
    if (!known) return false;
  }
  return true;
}

// The graph of a case: one in five holds only operations the scalar model knows.
BuiltGraph build_case(Rng& rng) {
  const std::size_t steps = 8 + rng() % 40;
  const bool elementwise = rng() % 5 == 0;
  return GraphFuzzer(rng).build(steps, elementwise);
}

void run_case(std::uint64_t seed, Stats& stats) {
  Rng rng(seed);
  BuiltGraph built = build_case(rng);
  stats.calls += built.calls;
  stats.refused += built.refused;
  const TensorIr& graph = built.graph;
  if (const auto verified = test::graph_verified(graph.nodes()); !verified) {
    throw Broken{format("the builders made a graph that breaks the type rules: {}", verified.message())};
  }
  // The text forms take whatever the builders accepted.
  (void)graph.lower_text(regions::lower_text);
  (void)debug_string(graph);
  if (!built.outputs.empty() && built.outputs[0] < graph.node_count()) (void)graph.stablehlo_text(built.outputs[0]);

  const Result<CompiledPlan> compiled = compile_plan(graph, built.outputs, rng() % 4 == 0);
  if (!compiled) {
    ++stats.plans_refused;
    return;
  }
  ++stats.plans;
  const TensorExecutionPlan& plan = compiled->plan;
  if (const auto verified = test::graph_verified(*plan.nodes); !verified) {
    throw Broken{format("the compiled plan breaks the type rules: {}", verified.message())};
  }
  (void)debug_string(plan);
  stats.regions += plan.cpu_fusion->regions.size();
  if (too_large(graph.nodes())) {
    ++stats.too_large;
    return;
  }

  TensorInputs inputs;
  for (const auto& [name, id] : graph.input_nodes()) {
    const TensorNode& node = graph.nodes()[id];
    if (std::optional<DynamicTensor> value = input_value(rng, node.shape, node.dtype)) {
      inputs.insert_or_assign(name, std::move(*value));
    }
  }
  ++stats.evaluated;

  // The plan with and without its fusion plan, with and without releasing values.
  const Result<std::vector<DynamicTensor>> fused = evaluate_many(plan, inputs);
  TensorExecutionPlan unfused_plan = plan;
  unfused_plan.cpu_fusion = std::make_shared<const CpuFusionPlan>();
  const Result<std::vector<DynamicTensor>> unfused = evaluate_many(unfused_plan, inputs);
  expect_same("fused and unfused evaluation differ", fused, unfused);
  const Result<std::vector<DynamicTensor>> kept = outputs_of(
      evaluate_tensor_nodes_fused(*plan.nodes, inputs, std::nullopt, plan.cpu_fusion.get()), plan.output_node_ids);
  expect_same("evaluation with and without releasing values differs", fused, kept);
  ++(fused ? stats.agreed_values : stats.agreed_messages);

  // The source graph node by node: every node computed, nothing folded or merged.
  const Result<ValueTable> walk = evaluate_tensor_nodes_fused(graph.nodes(), inputs, std::nullopt, nullptr);
  if (!walk) return;
  ++stats.graph_walks;
  const Result<std::vector<DynamicTensor>> walked = outputs_of(walk, built.outputs);
  if (!fused) throw Broken{format("the plan fails with \"{}\" where the graph's own walk succeeds", fused.error())};
  expect_same("the plan and the graph's own walk differ", fused, walked, true);

  if (model_knows(graph.nodes())) {
    const std::map<std::string, DynamicTensor> named(inputs.begin(), inputs.end());
    const auto reference = test::reference_values(graph.nodes(), named);
    if (!reference) throw Broken{format("the scalar model fails: {}", reference.error())};
    expect_same("the plan and the scalar model differ", fused, outputs_of(*reference, built.outputs), true);
    ++stats.oracle;
  }

  // A fused kernel of one node over the values of the graph's inputs.
  const NodeId target = rng() % graph.node_count();
  std::vector<NodeId> operands;
  for (const auto& [name, id] : graph.input_nodes()) operands.push_back(id);
  if (rng() % 2 == 0 && graph.node_count() > 0) operands.push_back(rng() % graph.node_count());
  if (const std::optional<FusedKernel> kernel = fused_kernel(graph, target, operands)) {
    std::vector<std::optional<fusion::InputView>> views;
    for (const NodeId id : operands) views.push_back(fusion::InputView::of(*(*walk)[id]));
    const Result<std::optional<DynamicTensor>> run = kernel->evaluate(views);
    if (!run) throw Broken{format("the fused kernel of node {} fails with \"{}\"", target, run.error())};
    if (run->has_value()) {
      ++stats.kernels;
      const std::vector<DynamicTensor> got{**run};
      const std::vector<DynamicTensor> want{*(*walk)[target]};
      expect_same("a fused kernel and the graph's walk differ", got, want);
    }
  }
}

struct Options {
  std::uint64_t seed = 1;
  std::size_t cases = std::numeric_limits<std::size_t>::max();
  double seconds = 10.0;
  std::optional<std::size_t> only;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (value == nullptr) {
      std::fprintf(stderr, "morvex_fuzz: %s needs a value\n", flag.c_str());
      std::exit(2);
    }
    ++i;
    if (flag == "--seed") {
      options.seed = std::strtoull(value, nullptr, 10);
    } else if (flag == "--cases") {
      options.cases = std::strtoull(value, nullptr, 10);
    } else if (flag == "--seconds") {
      options.seconds = std::strtod(value, nullptr);
    } else if (flag == "--case") {
      options.only = std::strtoull(value, nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: morvex_fuzz [--seed S] [--cases N] [--seconds T] [--case K]\n");
      std::exit(2);
    }
  }
  return options;
}

int main_impl(int argc, char** argv) {
  const Options options = parse(argc, argv);
  Stats stats;
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  const std::size_t first = options.only.value_or(0);
  const std::size_t last = options.only ? first + 1 : options.cases;
  // A line every ten seconds, so that a long run shows it is going on.
  double next_report = 10.0;
  for (std::size_t k = first; k < last && (options.only || elapsed() < options.seconds); ++k) {
    if (elapsed() >= next_report) {
      std::printf("morvex_fuzz: %zu cases in %.0f s\n", stats.cases, elapsed());
      std::fflush(stdout);
      next_report += 10.0;
    }
    const std::uint64_t case_seed = mix(mix(options.seed) ^ k);
    std::string problem;
    try {
      run_case(case_seed, stats);
    } catch (const Broken& broken) {
      problem = broken.what;
    } catch (const InternalError& error) {
      problem = format("an internal assertion was reached: {}", error.what());
    } catch (const std::exception& error) {
      problem = format("an exception escaped: {}", error.what());
    } catch (...) {
      problem = "an unknown exception escaped";
    }
    ++stats.cases;
    if (!problem.empty()) {
      // Rebuild the case's graph for its listing.
      Rng rng(case_seed);
      std::string listing;
      try {
        const BuiltGraph built = build_case(rng);
        listing = built.graph.lower_text(regions::lower_text) + format("\noutputs {}", built.outputs);
      } catch (...) {
        listing = "(the graph cannot be rebuilt)";
      }
      std::fprintf(stderr, "morvex_fuzz: case %zu failed (reproduce: morvex_fuzz --seed %llu --case %zu)\n%s\n%s\n", k,
                   static_cast<unsigned long long>(options.seed), k, problem.c_str(), listing.c_str());
      return 1;
    }
  }
  const double refused = stats.calls == 0 ? 0.0 : 100.0 * static_cast<double>(stats.refused) / stats.calls;
  std::printf(
      "morvex_fuzz: seed %llu, %zu cases in %.1f s: %zu builder calls (%.0f%% refused), %zu plans (%zu refused, %zu "
      "fused regions), %zu evaluated (%zu too large to compute): %zu agree on values, %zu on the message; %zu graph "
      "walks, %zu scalar-model comparisons, %zu fused kernels\n",
      static_cast<unsigned long long>(options.seed), stats.cases, elapsed(), stats.calls, refused, stats.plans,
      stats.plans_refused, stats.regions, stats.evaluated, stats.too_large, stats.agreed_values, stats.agreed_messages,
      stats.graph_walks, stats.oracle, stats.kernels);
  return 0;
}

}  // namespace
}  // namespace morvex::fuzz

int main(int argc, char** argv) { return morvex::fuzz::main_impl(argc, argv); }
