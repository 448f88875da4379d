// The optimizer's CUDA text: how long its one-time build takes in a fresh process, what a
// later call costs, and NVRTC compiling that text alone in float32 and after the float64
// rewrite.
//
// Ours: `cuda::text::optimizer_source()`, whose first call builds the text (the Adam
// statements through the shared element formula, the SGD update, the two global-norm
// passes) and whose later calls return it. The first call is timed in a child process
// per run, so every run builds the text anew. Peer: NVRTC through the GPU binding layer
// compiling exactly that text, which every plan's program carries. The goal: the build
// costs a small fraction of the compile of the text it makes, once per process.
//
// The process pins itself to one core; every figure is the minimum and median of the runs
// after a warm-up. Without NVRTC the build figures are printed and the ratios skipped.
// Run from the repository root:
//   cmake --build build/release --target cuda_optimizer_bench && ./build/release/bench/cuda_optimizer_bench
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_protocol.hpp"
#include "cuda/backend/real.hpp"
#include "cuda/driver/dlopen_binding.hpp"
#include "cuda/text/preamble.hpp"

namespace {

using namespace morvex;

constexpr int kRuns = 9;

// Seconds of the first call in a fresh child process, read back through a pipe.
double first_call_in_child() {
  int fds[2];
  if (pipe(fds) != 0) return -1.0;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const double seconds = protocol::seconds([] { (void)cuda::text::optimizer_source(); });
    const ssize_t written = write(fds[1], &seconds, sizeof seconds);
    _exit(written == sizeof seconds ? 0 : 1);
  }
  close(fds[1]);
  double seconds = -1.0;
  if (read(fds[0], &seconds, sizeof seconds) != sizeof seconds) seconds = -1.0;
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return seconds;
}

void print(const char* what, const protocol::Timing& t, const char* ratio = "-") {
  std::printf("%-34s %12.3f %12.3f %12s\n", what, t.min * 1e6, t.median * 1e6, ratio);
}

}  // namespace

int main() {
  const int core = protocol::pin_to_one_core();
  protocol::one_thread_everywhere();
  std::printf("cuda_optimizer_bench: pinned to core %d\n", core);
  protocol::print_load();

  (void)first_call_in_child();  // warm-up of fork and the page cache
  std::vector<double> builds;
  for (int r = 0; r < kRuns; ++r) {
    const double seconds = first_call_in_child();
    if (seconds < 0) {
      std::printf("a child process failed to report its build time\n");
      return 1;
    }
    builds.push_back(seconds);
  }
  const protocol::Timing build = protocol::timing(builds);
  const std::string text(cuda::text::optimizer_source());
  std::vector<double> later;
  for (int r = 0; r < kRuns; ++r) later.push_back(protocol::seconds([] { (void)cuda::text::optimizer_source(); }));
  std::printf("optimizer text: %zu bytes\n", text.size());
  std::printf("%-34s %12s %12s %12s\n", "", "min us", "median us", "build/nvrtc");
  print("build (first call of a process)", build);
  print("later call", protocol::timing(later));

  const std::shared_ptr<cuda::driver::Binding> binding = cuda::driver::system_binding();
  if (Result<void> nvrtc = binding->ensure_nvrtc_available(); !nvrtc) {
    std::printf("NVRTC is not available here (%s): NVRTC figures and ratios skipped\n", nvrtc.error().c_str());
    return 0;
  }
  for (const bool float64 : {false, true}) {
    const std::string source = float64 ? cuda::backend::Real<double>::program_source(text).value() : text;
    Result<cuda::driver::CompiledProgram> compiled = binding->compile_program(source);  // warm-up and check
    if (!compiled) {
      std::printf("NVRTC refused the optimizer text: %s\n", compiled.error().c_str());
      return 1;
    }
    std::vector<double> samples;
    for (int r = 0; r < kRuns; ++r)
      samples.push_back(protocol::seconds([&] { compiled = binding->compile_program(source); }));
    const protocol::Timing nvrtc = protocol::timing(samples);
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.4f%%", 100.0 * build.median / nvrtc.median);
    print(float64 ? "NVRTC, float64 rewrite" : "NVRTC, float32", nvrtc, ratio);
  }
  return 0;
}
