// Compiled programs against the same eager operations.
//
// A user who compiles element-wise work expects it to be no slower than running the same
// operations eagerly. For float32 and float64 inputs of 2^10, 2^14, 2^18 and 2^22
// elements this benchmark times, in one process run:
//
// - single-operation programs, each compiled (`compile_cpu`) and run through the
//   evaluator's entry point (`execute_cpu`), against the eager kernel of the same
//   operation (`eager::evaluate`, what the eager `Tensor` runs): x + 1, x * y, exp(x),
//   tanh(x), where(c, x, y) with a bool c, x cast to the other float dtype (eagerly a
//   storage conversion, as `astype` does) and sum(x) (goal: within 1.1 times the eager
//   operation);
// - chains of two to eight operations, which the plan fuses into one program, against the
//   same operations run eagerly one after the other with their temporaries: the first k
//   steps of t = x; t = t * x; t = t + 1; t = t * y; t = t - 0.5; t = t * x; t = t + y;
//   t = t / 1.5; t = t - x (goal: at most 0.9 times the eager chain), and the eight-step
//   chain with one exponential of fusion_bench, reported beside them.
//
// Every compiled result must equal the eager one bit for bit before anything is timed.
// The process pins itself to one core (bench_protocol.hpp); after a warm-up, both sides
// run in turns, each turn the mean over a batch of calls, for at least five turns; the
// minimum and median per call are printed in microseconds with the ratios compiled /
// eager. No benchmark-only packages (NumPy's figures come from compiled_eager_bench.py,
// which runs this program). Run from the repository root:
//   cmake --build build/release --target compiled_eager_bench && ./build/release/bench/compiled_eager_bench
// `--quick` runs three turns over 2^10 and 2^14 only; `--only NAME` runs the cases named
// NAME and `--size N` the inputs of N elements (for a profiler).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_protocol.hpp"
#include "support/format.hpp"
#include "tensor_ir/eager/eager_kernel.hpp"
#include "tensor_ir/eval/evaluator.hpp"

namespace {

using namespace morvex;
using eager::EagerKernel;
using eager::EagerOperand;

DynamicTensor values_of(std::size_t n, TensorDType dtype, double low, double high, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(low, high);
  std::vector<double> v(n);
  for (double& x : v) x = u(rng);
  return DynamicTensor::make({n}, std::move(v))->into_dtype(dtype);
}

DynamicTensor condition_of(std::size_t n) {
  std::mt19937_64 rng(7);
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() & 1);
  return *DynamicTensor::from_storage({n}, HostTensorStorage::from_bool_bytes(std::move(bytes)));
}

bool same_bits(const DynamicTensor& a, const DynamicTensor& b) {
  if (a.dtype != b.dtype || a.shape != b.shape || a.storage.kind() != b.storage.kind()) return false;
  return a.storage.visit([&](auto x) {
    using X = typename decltype(x)::value_type;
    return b.storage.visit([&](auto y) {
      if constexpr (std::is_same_v<X, typename decltype(y)::value_type>) {
        return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size_bytes()) == 0;
      } else {
        return false;
      }
    });
  });
}

// The inputs of every case.
struct Data {
  DynamicTensor x, y, c;
  TensorDType dtype;
};

// The value of a scalar operand as an eager operation takes it: rounded to the dtype.
EagerOperand number(double value, TensorDType dtype) {
  return eager::operand::Scalar{dtype == TensorDType::F32 ? static_cast<double>(round_to_f32(value)) : value,
                                dtype};
}

DynamicTensor must(Result<DynamicTensor> value, const char* what) {
  if (!value) {
    std::fprintf(stderr, "%s failed: %s\n", what, value.error().c_str());
    std::exit(1);
  }
  return std::move(*value);
}

DynamicTensor eager_op(const EagerKernel& kernel, std::vector<EagerOperand> operands) {
  return must(eager::evaluate(kernel, operands), "eager kernel");
}

EagerOperand t(const DynamicTensor& v) { return eager::tensor_operand(v.shape, v.storage); }

// One case: a graph over the inputs x, y, c (those it uses) and its eager counterpart.
struct Case {
  std::string name;
  std::function<NodeId(TensorIr&, NodeId x, NodeId y, NodeId c)> build;
  std::function<DynamicTensor(const Data&)> eager;
};

// The chain's steps: t = t op operand, as a graph node and as an eager call.
struct ChainStep {
  std::function<NodeId(TensorIr&, NodeId t, NodeId x, NodeId y)> node;
  std::function<DynamicTensor(const DynamicTensor& t, const Data&)> eager;
};

std::vector<ChainStep> chain_steps() {
  using namespace eager::kernel;
  std::vector<ChainStep> steps;
  steps.push_back({[](TensorIr& g, NodeId t, NodeId x, NodeId) { return *g.mul(t, x); },
                   [](const DynamicTensor& v, const Data& d) {
                     return eager_op(Mul{}, {t(v), t(d.x)});
                   }});
  steps.push_back({[](TensorIr& g, NodeId t, NodeId, NodeId) { return *g.add(t, g.scalar_constant(1.0)); },
                   [](const DynamicTensor& v, const Data& d) {
                     return eager_op(Add{}, {t(v), number(1.0, d.dtype)});
                   }});
  steps.push_back({[](TensorIr& g, NodeId t, NodeId, NodeId y) { return *g.mul(t, y); },
                   [](const DynamicTensor& v, const Data& d) {
                     return eager_op(Mul{}, {t(v), t(d.y)});
                   }});
  steps.push_back({[](TensorIr& g, NodeId t, NodeId, NodeId) { return *g.sub(t, g.scalar_constant(0.5)); },
                   [](const DynamicTensor& v, const Data& d) {
                     return eager_op(Sub{}, {t(v), number(0.5, d.dtype)});
                   }});
  steps.push_back({[](TensorIr& g, NodeId t, NodeId x, NodeId) { return *g.mul(t, x); },
                   [](const DynamicTensor& v, const Data& d) {
                     return eager_op(Mul{}, {t(v), t(d.x)});
                   }});
  steps.push_back({[](TensorIr& g, NodeId t, NodeId, NodeId y) { return *g.add(t, y); },
                   [](const DynamicTensor& v, const Data& d) {
                     return eager_op(Add{}, {t(v), t(d.y)});
                   }});
  steps.push_back({[](TensorIr& g, NodeId t, NodeId, NodeId) { return *g.div(t, g.scalar_constant(1.5)); },
                   [](const DynamicTensor& v, const Data& d) {
                     return eager_op(Div{}, {t(v), number(1.5, d.dtype)});
                   }});
  steps.push_back({[](TensorIr& g, NodeId t, NodeId x, NodeId) { return *g.sub(t, x); },
                   [](const DynamicTensor& v, const Data& d) {
                     return eager_op(Sub{}, {t(v), t(d.x)});
                   }});
  return steps;
}

std::vector<Case> cases() {
  using namespace eager::kernel;
  std::vector<Case> out;
  out.push_back({"x + 1",
                 [](TensorIr& g, NodeId x, NodeId, NodeId) { return *g.add(x, g.scalar_constant(1.0)); },
                 [](const Data& d) {
                   return eager_op(Add{}, {t(d.x), number(1.0, d.dtype)});
                 }});
  out.push_back({"x * y", [](TensorIr& g, NodeId x, NodeId y, NodeId) { return *g.mul(x, y); },
                 [](const Data& d) {
                   return eager_op(Mul{}, {t(d.x), t(d.y)});
                 }});
  out.push_back({"exp(x)", [](TensorIr& g, NodeId x, NodeId, NodeId) { return *g.exp(x); },
                 [](const Data& d) { return eager_op(UnaryMath{UnaryMathKind::Exp}, {t(d.x)}); }});
  out.push_back({"tanh(x)", [](TensorIr& g, NodeId x, NodeId, NodeId) { return *g.tanh(x); },
                 [](const Data& d) { return eager_op(UnaryMath{UnaryMathKind::Tanh}, {t(d.x)}); }});
  out.push_back({"where(c, x, y)",
                 [](TensorIr& g, NodeId x, NodeId y, NodeId c) { return *g.where_select(c, x, y); },
                 [](const Data& d) {
                   return eager_op(Where{}, {t(d.c), t(d.x), t(d.y)});
                 }});
  out.push_back({"cast",
                 [](TensorIr& g, NodeId x, NodeId, NodeId) {
                   const TensorDType other =
                       g.nodes()[x].dtype == TensorDType::F32 ? TensorDType::F64 : TensorDType::F32;
                   return *g.cast(x, other);
                 },
                 [](const Data& d) {
                   return d.x.into_dtype(d.dtype == TensorDType::F32 ? TensorDType::F64 : TensorDType::F32);
                 }});
  out.push_back({"sum(x)", [](TensorIr& g, NodeId x, NodeId, NodeId) { return *g.sum(x); },
                 [](const Data& d) { return eager_op(Sum{}, {t(d.x)}); }});
  const std::vector<ChainStep> steps = chain_steps();
  for (std::size_t k = 2; k <= steps.size(); ++k) {
    out.push_back({"chain of " + std::to_string(k),
                   [steps, k](TensorIr& g, NodeId x, NodeId y, NodeId) {
                     NodeId v = x;
                     for (std::size_t i = 0; i < k; ++i) v = steps[i].node(g, v, x, y);
                     return v;
                   },
                   [steps, k](const Data& d) {
                     DynamicTensor v = d.x;
                     for (std::size_t i = 0; i < k; ++i) v = steps[i].eager(v, d);
                     return v;
                   }});
  }
  // fusion_bench's chain: b = x * 0.75 + y; ((exp(b - 0.25) * x) / 1.5 - y) * b.
  out.push_back(
      {"chain of 8 with exp",
       [](TensorIr& g, NodeId x, NodeId y, NodeId) {
         const NodeId b = *g.add(*g.mul(x, g.scalar_constant(0.75)), y);
         const NodeId e = *g.exp(*g.sub(b, g.scalar_constant(0.25)));
         return *g.mul(*g.sub(*g.div(*g.mul(e, x), g.scalar_constant(1.5)), y), b);
       },
       [](const Data& d) {
         const TensorDType f = d.dtype;
         const DynamicTensor b = eager_op(Add{}, {t(eager_op(Mul{}, {t(d.x), number(0.75, f)})), t(d.y)});
         const DynamicTensor e =
             eager_op(UnaryMath{UnaryMathKind::Exp}, {t(eager_op(Sub{}, {t(b), number(0.25, f)}))});
         const DynamicTensor q = eager_op(Div{}, {t(eager_op(Mul{}, {t(e), t(d.x)})), number(1.5, f)});
         return eager_op(Mul{}, {t(eager_op(Sub{}, {t(q), t(d.y)})), t(b)});
       }});
  return out;
}

// Microseconds per call of both sides: `turns` turns, each the mean of a batch of calls
// sized to about a millisecond.
struct Pair {
  protocol::Timing compiled, eager;
};

Pair time_pair(const std::function<void()>& compiled, const std::function<void()>& eager, int turns) {
  compiled();
  eager();
  const double once = std::max(protocol::seconds(compiled), protocol::seconds(eager));
  const int batch = std::max(1, static_cast<int>(2e-3 / std::max(once, 1e-9)));
  std::vector<double> a, b;
  for (int turn = 0; turn < turns; ++turn) {
    a.push_back(protocol::seconds([&] {
                  for (int i = 0; i < batch; ++i) compiled();
                }) /
                batch);
    b.push_back(protocol::seconds([&] {
                  for (int i = 0; i < batch; ++i) eager();
                }) /
                batch);
  }
  return {protocol::timing(a), protocol::timing(b)};
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string only;
  std::size_t only_size = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      only_size = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: compiled_eager_bench [--quick] [--only NAME] [--size N]\n");
      return 2;
    }
  }
  const int core = protocol::pin_to_one_core();
  std::printf("compiled_eager_bench: core %d; ", core);
  protocol::print_load();
  std::printf("%-22s %-4s %8s %21s %21s %14s\n", "case", "type", "elements", "compiled us min/med",
              "eager us min/med", "ratio min/med");
  const std::vector<std::size_t> sizes =
      quick ? std::vector<std::size_t>{1u << 10, 1u << 14}
            : std::vector<std::size_t>{1u << 10, 1u << 14, 1u << 18, 1u << 22};
  const int turns = quick ? 3 : 7;
  bool all_equal = true;
  for (const Case& c : cases()) {
    if (!only.empty() && c.name != only) continue;
    for (const TensorDType dtype : {TensorDType::F32, TensorDType::F64}) {
      for (const std::size_t n : sizes) {
        if (only_size != 0 && n != only_size) continue;
        const Data data{values_of(n, dtype, -2, 2, 1), values_of(n, dtype, -2, 2, 2), condition_of(n), dtype};
        TensorIr g;
        const NodeId x = *g.input_typed("x", {n}, dtype);
        const NodeId y = *g.input_typed("y", {n}, dtype);
        const NodeId cond = *g.input_typed("c", {n}, TensorDType::Bool);
        const NodeId out = c.build(g, x, y, cond);
        const TensorExecutionPlan plan = *compile_cpu(g, out);
        TensorInputs inputs;
        for (const auto& [name, value] : {std::pair{"x", &data.x}, {"y", &data.y}, {"c", &data.c}}) {
          if (plan.input_nodes->count(name) != 0) inputs.emplace(name, *value);
        }
        const DynamicTensor mine = must(execute_cpu(plan, inputs), "execute_cpu");
        const DynamicTensor theirs = c.eager(data);
        if (!same_bits(mine, theirs)) {
          std::printf("%-22s %-4s %8zu  RESULTS DIFFER (%s %s, %s %s)\n", c.name.c_str(),
                      dtype_name(dtype).data(), n, dtype_name(mine.dtype).data(),
                      format("{}", mine.shape).c_str(), dtype_name(theirs.dtype).data(),
                      format("{}", theirs.shape).c_str());
          all_equal = false;
          continue;
        }
        volatile std::size_t sink = 0;
        const Pair p = time_pair([&] { sink = sink + execute_cpu(plan, inputs)->storage.size(); },
                                 [&] { sink = sink + c.eager(data).storage.size(); }, turns);
        std::printf("%-22s %-4s %8zu %10.2f %10.2f %10.2f %10.2f %6.2f %6.2f\n", c.name.c_str(),
                    dtype_name(dtype).data(), n, p.compiled.min * 1e6, p.compiled.median * 1e6,
                    p.eager.min * 1e6, p.eager.median * 1e6, p.compiled.min / p.eager.min,
                    p.compiled.median / p.eager.median);
        std::fflush(stdout);
      }
    }
  }
  return all_equal ? 0 : 1;
}
