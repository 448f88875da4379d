// The emulated devices' state behind `EmulatedBinding`, shared by its driver half
// (emulated_binding.cpp) and its library half (library_fakes.cpp). Every member is read
// and written under `mutex`; the helpers below assume it is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "block_runner.hpp"
#include "emulated_binding.hpp"

namespace morvex::cuda::emulation {

// "{CUresult name}: {description}", as the driver's errors read, with what went wrong
// here appended when there is more to say.
std::unexpected<std::string> driver_failure(int code, const std::string& detail = {});

inline constexpr int kInvalidValue = 1;
inline constexpr int kOutOfMemory = 2;
inline constexpr int kInvalidDevice = 101;
inline constexpr int kInvalidImage = 200;
inline constexpr int kInvalidContext = 201;
inline constexpr int kInvalidHandle = 400;
inline constexpr int kIllegalState = 401;
inline constexpr int kNotFound = 500;
inline constexpr int kIllegalAddress = 700;
inline constexpr int kOutOfResources = 701;
inline constexpr int kNotSupported = 801;
inline constexpr int kCaptureUnsupported = 900;
inline constexpr int kCaptureInvalidated = 901;

// The driver's memory types in a 3-D copy record.
inline constexpr int kHostMemory = 1;
inline constexpr int kDeviceMemory = 2;

struct Block {
  driver::DevicePtr address = 0;
  std::size_t bytes = 0;     // as asked for
  std::size_t capacity = 0;  // rounded up to 256: a freed block serves requests of this size
  char* guard = nullptr;     // the guard page's first byte, just past the last byte asked for
  char* mapping = nullptr;
  std::size_t mapping_bytes = 0;
  bool live = false;

  // Where the bytes asked for begin: they end at the guard page.
  char* host() const { return guard - bytes; }
};

// Memory a launch may write (an allocation, or the program's globals at address 0), with
// its contents from before the launch.
struct BufferSnapshot {
  driver::DevicePtr address = 0;
  char* host = nullptr;
  std::size_t bytes = 0;
  std::vector<char> before;
};

struct Device {
  std::map<driver::DevicePtr, Block> blocks;                  // live and freed, by address
  std::multimap<std::size_t, driver::DevicePtr> free_blocks;  // by capacity
  driver::DevicePtr next_address = 0;
  int retains = 0;
};

struct Module;

struct Function {
  Module* module = nullptr;
  HostKernel* kernel = nullptr;
};

struct LaunchOp {
  driver::RawFunction function;
  driver::LaunchConfig config;
  driver::KernelArgs args;
};
struct CopyOp {
  driver::MemcpyNodeParams params;
};
struct MemsetOp {
  driver::DevicePtr address;
  unsigned char value;
  std::size_t bytes;
};
// A library call recorded during capture, replayed by running it again.
struct LibraryOp {
  std::string name;
  std::function<Result<void>()> run;
};
using Op = std::variant<LaunchOp, CopyOp, MemsetOp, LibraryOp>;

struct Stream {
  int device = 0;
  bool capturing = false;
  bool invalidated = false;
  std::thread::id capture_thread;
  driver::CaptureMode capture_mode = driver::CaptureMode::Global;
  std::vector<Op> recorded;
};

struct Graph {
  int device = 0;
  std::vector<Op> ops;
  std::vector<driver::RawGraphNode> nodes;  // one per op
};

struct Module {
  int device = 0;
  void* handle = nullptr;  // none for a stub program
  int file = -1;           // the private copy the handle was loaded from
  std::map<std::string, std::unique_ptr<HostKernel>> kernels;
  // The function handle of each kernel name looked up so far.
  std::map<std::string, driver::RawFunction, std::less<>> functions;
  // The program's own writable memory (its `__device__` variables) without its
  // `__shared__` section, which a launch leaves as its last block wrote it.
  std::vector<std::pair<char*, std::size_t>> globals;
};

struct LibraryHandleState {
  int device = 0;
  driver::RawStream stream{};
};

struct Communicator {
  std::size_t clique = 0;
  std::size_t rank = 0;
  int device = 0;
};
struct CollectivePost {
  std::size_t rank;
  int device;
  driver::DevicePtr send;
  driver::DevicePtr receive;
  std::size_t count;
  driver::NcclReduction reduction;
};
struct Clique {
  std::size_t ranks = 0;
  std::vector<CollectivePost> posts;  // all-reduces not yet run, in posting order
};

struct EmulationState {
  explicit EmulationState(EmulationOptions o);
  ~EmulationState();

  EmulationOptions options;
  mutable std::mutex mutex;
  std::vector<Device> devices;
  EmulationCounters counters;
  // Advances whenever `counters` is replaced, so a kernel's cached launch counter is
  // looked up again.
  std::uint64_t counters_generation = 1;
  EmulationFaults faults;
  // Calls of each fault kind since `set_faults`, in the fields of the same name.
  EmulationFaults fault_calls;
  std::map<std::string, FunctionLimits> limits;
  std::uintptr_t next_handle = 0x10000;

  std::map<driver::RawStream, Stream> streams;
  std::map<driver::RawModule, std::unique_ptr<Module>> modules;
  std::unordered_map<driver::RawFunction, Function> functions;
  std::map<driver::RawGraph, Graph> graphs;
  std::map<driver::RawGraphExec, Graph> executables;
  std::map<driver::RawGraphNode, std::pair<driver::RawGraph, std::size_t>> nodes;
  std::map<driver::RawBlas, LibraryHandleState> blas;
  std::map<driver::RawSolver, LibraryHandleState> solvers;
  std::map<driver::RawGesvdjInfo, bool> gesvdj_infos;  // whether to sort
  std::map<driver::RawComm, Communicator> comms;
  std::vector<Clique> cliques;

  template <class Raw>
  Raw new_handle() {
    return static_cast<Raw>(next_handle += 0x10);
  }

  // Counts one call of the kind `field` names; whether it is the one to fail.
  bool fault_due(std::size_t EmulationFaults::*field) {
    return faults.*field != 0 && ++(fault_calls.*field) == faults.*field;
  }

  Result<int> device_of(driver::RawContext context) const;
  Result<Stream*> stream_of(driver::RawContext context, driver::RawStream stream);
  // Host memory for [address, address + bytes) inside one live block of the device.
  Result<char*> host_range(int device, driver::DevicePtr address, std::size_t bytes, const char* what);
  // The live block of the device that holds `address`, or null.
  Block* live_block(int device, driver::DevicePtr address);
  // Fails (and invalidates the capture) when the calling thread is capturing a stream.
  Result<void> refuse_while_capturing(const char* what);
  // Runs `op` now, or records it when `stream` is capturing.
  Result<void> issue(Stream& stream, Op op);
  Result<void> run(int device, const Op& op);
  Result<void> run_copy(int device, const driver::MemcpyNodeParams& params);
  Result<void> run_launch(int device, const LaunchOp& launch);
  Result<void> run_launch(int device, const Function& function, const driver::LaunchConfig& config,
                          const driver::KernelArgs& args);
  // `counters.launches[kernel.name]`, found once per kernel until the counters are reset.
  std::size_t& launch_count(HostKernel& kernel);
  // " ({n} bytes past the end of the allocation at {address} of {bytes} bytes)" when
  // `address` lies in the guard page behind an allocation ("freed allocation" for one no
  // longer live), else empty.
  std::string overrun_of(std::uintptr_t address) const;
  // Runs the grid in `order`; a fault inside the kernel fails the running test and the
  // launch, naming the kernel, the thread, the allocation whose end it ran past and the test.
  Result<void> run_checked(HostKernel& kernel, const driver::LaunchConfig& config, void* const* parameters,
                           ThreadOrder order);
  // Runs the launch again in descending order from the buffers as they were before it, and
  // compares what both runs left in them.
  Result<void> run_in_descending_order(HostKernel& kernel, const driver::LaunchConfig& config,
                                       void* const* parameters, std::vector<BufferSnapshot>& buffers);
  // Runs every all-reduce that each rank of the clique has posted.
  Result<void> reduce_ready(Clique& clique);
};

}  // namespace morvex::cuda::emulation
