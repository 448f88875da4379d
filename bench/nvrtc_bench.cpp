// NVRTC compile latency through the GPU binding layer, for generated-size program texts.
//
// Ours: `Binding::compile_program` of the process's dlopen binding (NVRTC opened by file
// name on first use, one program, no name, no headers, no options, log and PTX read back).
// Reference: the same NVRTC calls made directly, through this file's own dlopen of
// libnvrtc.so. Cases: the first compile of a fresh process, library loading included
// (each measured in a child process of its own), and programs of 1, 100 and 1,000 small
// element-wise kernels in a process where NVRTC is already loaded. Both sides must give
// the same PTX before anything is timed. The process pins itself to one core of its
// affinity; each figure is the minimum and median of the runs after a warm-up. The goal:
// the layer adds under 1 ms per compile (the difference of the medians).
//
// Needs the CUDA toolkit's NVRTC (skipped with a message where it cannot be opened). Run
// from the repository root:
//   cmake --build build/release --target nvrtc_bench && ./build/release/bench/nvrtc_bench [runs]
#include <dlfcn.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "cuda/driver/dlopen_binding.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// ---- the reference: NVRTC called directly ----------------------------------------------

struct DirectNvrtc {
  using Program = void*;
  int (*create)(Program*, const char*, const char*, int, const char* const*, const char* const*) = nullptr;
  int (*compile)(Program, int, const char* const*) = nullptr;
  int (*log_size)(Program, std::size_t*) = nullptr;
  int (*log)(Program, char*) = nullptr;
  int (*ptx_size)(Program, std::size_t*) = nullptr;
  int (*ptx)(Program, char*) = nullptr;
  int (*destroy)(Program*) = nullptr;

  bool open() {
    for (const char* name : {"libnvrtc.so", "libnvrtc.so.13", "libnvrtc.so.12"}) {
      void* library = dlopen(name, RTLD_LAZY);
      if (library == nullptr) continue;
      create = reinterpret_cast<decltype(create)>(dlsym(library, "nvrtcCreateProgram"));
      compile = reinterpret_cast<decltype(compile)>(dlsym(library, "nvrtcCompileProgram"));
      log_size = reinterpret_cast<decltype(log_size)>(dlsym(library, "nvrtcGetProgramLogSize"));
      log = reinterpret_cast<decltype(log)>(dlsym(library, "nvrtcGetProgramLog"));
      ptx_size = reinterpret_cast<decltype(ptx_size)>(dlsym(library, "nvrtcGetPTXSize"));
      ptx = reinterpret_cast<decltype(ptx)>(dlsym(library, "nvrtcGetPTX"));
      destroy = reinterpret_cast<decltype(destroy)>(dlsym(library, "nvrtcDestroyProgram"));
      return create && compile && log_size && log && ptx_size && ptx && destroy;
    }
    return false;
  }

  // The PTX, without its closing NUL; empty on a failure.
  std::string operator()(const std::string& source) const {
    Program program = nullptr;
    if (create(&program, source.c_str(), nullptr, 0, nullptr, nullptr) != 0) return {};
    std::string out;
    if (compile(program, 0, nullptr) == 0) {
      std::size_t size = 0;
      log_size(program, &size);
      std::string text(size, '\0');
      log(program, text.data());
      ptx_size(program, &size);
      out.assign(size, '\0');
      ptx(program, out.data());
      while (!out.empty() && out.back() == '\0') out.pop_back();
    }
    destroy(&program);
    return out;
  }
};

// ---- the programs -----------------------------------------------------------------------

// `kernels` element-wise node kernels of the generated shape.
std::string program_text(int kernels) {
  std::string text;
  for (int i = 0; i < kernels; ++i) {
    const std::string id = std::to_string(i);
    text += "extern \"C\" __global__ void morvex_node_" + id +
            "(const float* input_0, const float* input_1, float* output, unsigned long long count) {\n"
            "  unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;\n"
            "  if (index >= count) return;\n"
            "  output[index] = input_0[index] * input_1[index] + " +
            id + ".0f;\n}\n";
  }
  return text;
}

struct Stats {
  double min = 0;
  double median = 0;
};

Stats stats(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  return {seconds.front(), seconds[seconds.size() / 2]};
}

// Both sides after one warm-up each, run by run in alternating order so that a change in
// the machine's load falls on both alike.
template <class Ours, class Reference>
std::pair<Stats, Stats> timed_pair(int runs, Ours&& ours, Reference&& reference) {
  ours();
  reference();
  std::vector<double> ours_seconds, reference_seconds;
  auto time_one = [](auto& fn, std::vector<double>& into) {
    const auto start = Clock::now();
    fn();
    into.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  };
  for (int r = 0; r < runs; ++r) {
    if (r % 2 == 0) {
      time_one(ours, ours_seconds);
      time_one(reference, reference_seconds);
    } else {
      time_one(reference, reference_seconds);
      time_one(ours, ours_seconds);
    }
  }
  return {stats(std::move(ours_seconds)), stats(std::move(reference_seconds))};
}

// The layer's cost per compile is read from the minima (the least disturbed runs); the
// medians show the spread a loaded machine adds.
void print_row(const char* label, Stats ours, Stats reference) {
  std::printf("%-34s %9.1f %9.1f   %9.1f %9.1f   %6.3f   %+8.3f %+8.3f\n", label, ours.min * 1e3,
              ours.median * 1e3, reference.min * 1e3, reference.median * 1e3, ours.min / reference.min,
              (ours.min - reference.min) * 1e3, (ours.median - reference.median) * 1e3);
}

// The first compile of this process, library loading included; prints seconds.
int first_compile(const std::string& side) {
  const std::string source = program_text(1);
  const auto start = Clock::now();
  bool ok = false;
  if (side == "layer") {
    ok = morvex::cuda::driver::system_binding()->compile_program(source).has_value();
  } else {
    DirectNvrtc direct;
    ok = direct.open() && !direct(source).empty();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!ok) return 1;
  std::printf("%.9f\n", seconds);
  return 0;
}

// Runs this program in a child process for one first-compile measurement.
double first_compile_in_child(const std::string& side) {
  const std::string command = "/proc/" + std::to_string(getpid()) + "/exe --first-compile " + side;
  FILE* pipe = popen(command.c_str(), "r");
  double seconds = -1;
  if (pipe != nullptr) {
    if (std::fscanf(pipe, "%lf", &seconds) != 1) seconds = -1;
    pclose(pipe);
  }
  return seconds;
}

bool pin_to_one_core(int& core) {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
  for (core = 0; core < CPU_SETSIZE && !CPU_ISSET(core, &set); ++core) {
  }
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--first-compile") return first_compile(argv[2]);
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 5;

  int core = 0;
  if (!pin_to_one_core(core)) {
    std::fprintf(stderr, "nvrtc_bench: cannot pin itself to one core; refusing to run unpinned\n");
    return 1;
  }
  std::shared_ptr<morvex::cuda::driver::Binding> binding = morvex::cuda::driver::system_binding();
  if (morvex::Result<void> nvrtc = binding->ensure_nvrtc_available(); !nvrtc) {
    std::printf("skipped: %s\n", nvrtc.error().c_str());
    return 0;
  }
  DirectNvrtc direct;
  if (!direct.open()) {
    std::printf("skipped: NVRTC opened for the layer but not for the direct reference\n");
    return 0;
  }

  std::printf(
      "NVRTC compile latency, pinned to CPU %d, %d runs after a warm-up (ms). ratio: of the minima; "
      "diff: layer minus direct at the minima and at the medians\n",
      core, runs);
  std::printf("%-34s %9s %9s   %9s %9s   %6s   %8s %8s\n", "case", "layer min", "median", "direct min",
              "median", "ratio", "diff min", "diff med");

  std::vector<double> ours_first, reference_first;
  for (int r = 0; r < runs; ++r) {
    if (r % 2 == 1) reference_first.push_back(first_compile_in_child("direct"));
    ours_first.push_back(first_compile_in_child("layer"));
    if (r % 2 == 0) reference_first.push_back(first_compile_in_child("direct"));
  }
  if (*std::min_element(ours_first.begin(), ours_first.end()) < 0 ||
      *std::min_element(reference_first.begin(), reference_first.end()) < 0) {
    std::fprintf(stderr, "nvrtc_bench: a first-compile child failed\n");
    return 1;
  }
  print_row("first compile, 1 kernel, with load", stats(ours_first), stats(reference_first));

  for (int kernels : {1, 100, 1000}) {
    const std::string source = program_text(kernels);
    morvex::Result<morvex::cuda::driver::CompiledProgram> compiled = binding->compile_program(source);
    const std::string reference_ptx = direct(source);
    if (!compiled || compiled->ptx != reference_ptx || reference_ptx.empty()) {
      std::fprintf(stderr, "nvrtc_bench: the layer and the direct calls disagree for %d kernels\n", kernels);
      return 1;
    }
    const auto [ours, reference] = timed_pair(
        runs, [&] { (void)binding->compile_program(source); }, [&] { (void)direct(source); });
    const std::string label = std::to_string(kernels) + (kernels == 1 ? " kernel" : " kernels");
    print_row(label.c_str(), ours, reference);
  }
  return 0;
}
