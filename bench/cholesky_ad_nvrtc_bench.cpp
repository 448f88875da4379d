// NVRTC compile time of the Cholesky derivative kernels, whose matrix extent n is a
// constant of their text: each kind at n = 8, 32 and 128, in float32 and after the float64
// rewrite, through the process's GPU binding layer.
//
// Reference: the preamble every plan's program starts with, compiled alone in the same
// run; a kernel's ratio to it is what one CholeskyAd node adds to a plan's compile
// relative to that fixed part, and its ratio to the same kind at n = 8 shows how the
// compile time grows with the baked-in extent. Every text must compile and declare its
// kernel before anything is timed. The process pins itself to one core of its affinity;
// each figure is the minimum and median of the runs after a warm-up, the sides
// interleaved run by run.
//
// Needs the CUDA toolkit's NVRTC (skipped with a message where it cannot be opened). Run
// from the repository root:
//   cmake --build build/release --target cholesky_ad_nvrtc_bench &&
//   ./build/release/bench/cholesky_ad_nvrtc_bench [runs]
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench_protocol.hpp"
#include "cuda/backend/real.hpp"
#include "cuda/driver/dlopen_binding.hpp"
#include "cuda/text/cholesky_ad.hpp"
#include "cuda/text/preamble.hpp"

namespace {

using morvex::CholeskyAdKind;

struct Case {
  std::string label;
  std::string text;
  CholeskyAdKind kind;
  std::size_t n;
  bool float64;
};

std::string for_precision(std::string text, bool float64) {
  if (!float64) return text;
  morvex::Result<std::string> doubled = morvex::cuda::backend::Real<double>::program_source(std::move(text));
  if (!doubled) {
    std::fprintf(stderr, "cholesky_ad_nvrtc_bench: %s\n", doubled.error().c_str());
    std::exit(1);
  }
  return *doubled;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 5;
  const int core = protocol::pin_to_one_core();
  std::shared_ptr<morvex::cuda::driver::Binding> binding = morvex::cuda::driver::system_binding();
  if (morvex::Result<void> nvrtc = binding->ensure_nvrtc_available(); !nvrtc) {
    std::printf("skipped: %s\n", nvrtc.error().c_str());
    return 0;
  }

  std::vector<Case> cases;
  for (const bool float64 : {false, true}) {
    for (const CholeskyAdKind kind : morvex::all_kinds<CholeskyAdKind>()) {
      for (const std::size_t n : {8, 32, 128}) {
        const std::string label = std::string(morvex::kind_name(kind)) + " n=" + std::to_string(n) +
                                  (float64 ? " float64" : " float32");
        cases.push_back(
            {label, for_precision(morvex::cuda::text::cholesky_backend::ad_source("k", n, kind), float64),
             kind, n, float64});
      }
    }
  }
  const std::string preamble32 = morvex::cuda::text::preamble();
  const std::string preamble64 = for_precision(preamble32, true);

  const auto compile = [&](const std::string& text) {
    morvex::Result<morvex::cuda::driver::CompiledProgram> program = binding->compile_program(text);
    if (!program || program->ptx.find(".entry") == std::string::npos) {
      std::fprintf(stderr, "cholesky_ad_nvrtc_bench: a text did not compile: %s\n",
                   program ? "no entry in its PTX" : program.error().c_str());
      std::exit(1);
    }
  };
  // Checked, and warmed up, before anything is timed.
  compile(preamble32);
  compile(preamble64);
  for (const Case& c : cases) compile(c.text);

  std::vector<double> preamble_seconds[2];
  std::vector<std::vector<double>> case_seconds(cases.size());
  for (int r = 0; r < runs; ++r) {
    preamble_seconds[0].push_back(protocol::seconds([&] { compile(preamble32); }));
    preamble_seconds[1].push_back(protocol::seconds([&] { compile(preamble64); }));
    for (std::size_t i = 0; i < cases.size(); ++i) {
      case_seconds[i].push_back(protocol::seconds([&] { compile(cases[i].text); }));
    }
  }

  std::printf(
      "NVRTC compile time of Cholesky derivative kernels, pinned to CPU %d, %d runs after a warm-up (ms)\n",
      core, runs);
  protocol::print_load();
  const protocol::Timing preamble[2] = {protocol::timing(preamble_seconds[0]),
                                        protocol::timing(preamble_seconds[1])};
  std::printf("%-26s %9s %9s   %12s %10s\n", "case", "min", "median", "/ preamble", "/ n=8");
  for (const bool float64 : {false, true}) {
    std::printf("%-26s %9.1f %9.1f\n", float64 ? "preamble float64" : "preamble float32",
                preamble[float64].min * 1e3, preamble[float64].median * 1e3);
  }
  std::map<std::pair<CholeskyAdKind, bool>, double> at_eight;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const protocol::Timing t = protocol::timing(case_seconds[i]);
    if (c.n == 8) at_eight[{c.kind, c.float64}] = t.min;
    std::printf("%-26s %9.1f %9.1f   %12.3f %10.3f\n", c.label.c_str(), t.min * 1e3, t.median * 1e3,
                t.min / preamble[c.float64].min, t.min / at_eight[{c.kind, c.float64}]);
  }
  return 0;
}
