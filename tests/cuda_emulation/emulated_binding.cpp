/*
 * Emulates a CUDA driver binding on the host. Device memory is anonymous mmap blocks behind fake
 * per-device addresses, each ending at a guard page, and kernels run as host code from a shared
 * object built from the CUDA source and loaded as a private copy. EmulationState holds every
 * device, block, stream, module, function, graph and counter under one mutex, which each public
 * EmulatedBinding method takes. A stream call either runs its operation at once through run or,
 * while the stream captures, records it. Captured operations become graphs, which are instantiated
 * as copies and replayed through the same issue path. Each launch is checked against the kernel's
 * declared parameters and the live allocations. When order checking is on, it runs a second time
 * in descending order to compare results.
 */
#include "emulated_binding.hpp"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cuda/driver/dlopen_binding.hpp"
#include "cuda/driver/library_handle.hpp"
#include "cuda/driver/loader.hpp"
#include "cuda/driver/probes.hpp"
#include "cuda_ptx.hpp"
#include "emulation_state.hpp"
#include "host_compiler.hpp"
#include "support/format.hpp"

#include <gtest/gtest.h>

namespace morvex::cuda::emulation {

// ---- shared helpers -----------------------------------------------------------------------

std::unexpected<std::string> driver_failure(int code, const std::string& detail) {
  // Codes outside the switch keep these defaults, so an unlisted code still yields the message
  // "CUDA_ERROR_UNKNOWN: unknown error" rather than an empty one.
  const char* name = "CUDA_ERROR_UNKNOWN";
  const char* description = "unknown error";
  switch (code) {
    case kInvalidValue: name = "CUDA_ERROR_INVALID_VALUE", description = "invalid argument"; break;
    case kOutOfMemory: name = "CUDA_ERROR_OUT_OF_MEMORY", description = "out of memory"; break;
    case kInvalidDevice: name = "CUDA_ERROR_INVALID_DEVICE", description = "invalid device ordinal"; break;
    case kInvalidImage:
      name = "CUDA_ERROR_INVALID_IMAGE", description = "device kernel image is invalid";
      break;
    case kInvalidContext: name = "CUDA_ERROR_INVALID_CONTEXT", description = "invalid device context"; break;
    case kInvalidHandle: name = "CUDA_ERROR_INVALID_HANDLE", description = "invalid resource handle"; break;
    case kIllegalState:
      name = "CUDA_ERROR_ILLEGAL_STATE", description = "the operation is not valid in the current state";
      break;
    case kNotFound: name = "CUDA_ERROR_NOT_FOUND", description = "named symbol not found"; break;
    case kIllegalAddress:
      name = "CUDA_ERROR_ILLEGAL_ADDRESS", description = "an illegal memory access was encountered";
      break;
    case kOutOfResources:
      name = "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES", description = "too many resources requested for launch";
      break;
    case kNotSupported: name = "CUDA_ERROR_NOT_SUPPORTED", description = "operation not supported"; break;
    case kCaptureUnsupported:
      name = "CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED",
      description = "operation not permitted when stream is capturing";
      break;
    case kCaptureInvalidated:
      name = "CUDA_ERROR_STREAM_CAPTURE_INVALIDATED", description = "the stream capture was invalidated";
      break;
  }
  // The detail is added in parentheses only when given: kInvalidValue with detail "injected
  // failure" gives "CUDA_ERROR_INVALID_VALUE: invalid argument (injected failure)".
  std::string text = format("{}: {}", name, description);
  if (!detail.empty()) text += " (" + detail + ")";
  return fail(std::move(text));
}

namespace {

// Every capacity is a multiple of this, so the freed-block pool matches requests by rounded size:
// requests of 1 and 256 bytes both take a 256-byte capacity and can reuse each other's block.
constexpr std::size_t kAlignment = 256;
// Device d's addresses start at kAddressBase + d * kAddressSpan: far from any host mapping,
// so a device address dereferenced on the host faults.
constexpr driver::DevicePtr kAddressBase = 0x0000'0d00'0000'0000ULL;
// Each device owns one span of this size, so device 0 starts at kAddressBase and device 1 at
// kAddressBase + kAddressSpan; allocate only moves next_address upward within a device's span.
constexpr driver::DevicePtr kAddressSpan = 0x0000'0010'0000'0000ULL;

// Formats addresses for messages in hex with a 0x prefix, so 4096 gives 0x1000.
std::string hex(std::uint64_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

// `to` must be nonzero. round_up(300, 256) = 555 / 256 * 256 = 512, and an exact multiple such as
// 512 stays 512.
std::size_t round_up(std::size_t value, std::size_t to) { return (value + to - 1) / to * to; }

// Sets the size of each guard page and of the window that overrun_of searches past it.
std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// Host memory for up to `capacity` bytes whose last requested byte touches a guard page,
// so a kernel reaching even one byte past its buffer faults.
Result<Block> map_block(driver::DevicePtr address, std::size_t bytes) {
  // With 4096-byte pages and 300 bytes: capacity is 512, mapping_bytes is round_up(512, 4096) +
  // 4096 = 8192, and the guard is the second page, at mapping + 4096.
  const std::size_t page = page_size();
  Block block;
  block.address = address;
  block.bytes = bytes;
  block.capacity = round_up(bytes, kAlignment);
  block.mapping_bytes = round_up(block.capacity, page) + page;
  // A private anonymous mapping starts zeroed and shares no pages with any other block.
  void* memory =
      ::mmap(nullptr, block.mapping_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return driver_failure(2);
  block.mapping = static_cast<char*>(memory);
  ::mprotect(block.mapping + block.mapping_bytes - page, page, PROT_NONE);
  // Guard marks the end of usable memory. reuse_block places a block's bytes against it, and
  // overrun_of measures distances from it rather than from mapping.
  block.guard = block.mapping + block.mapping_bytes - page;
  block.live = true;
  return block;
}

// A freed block handed out again for `bytes`: its end moves to the guard page, and the
// bytes it held stay at their offsets from its device address, as a pool's would.
void reuse_block(Block& block, std::size_t bytes) {
  // Moves the kept bytes from block.host() as it stands, before bytes changes, to the new start
  // guard - bytes. memmove is needed because the two ranges overlap whenever the sizes are close.
  // Only min(bytes, old bytes) move: reusing a 300-byte block for 280 bytes keeps its first 280
  // bytes.
  std::memmove(block.guard - bytes, block.host(), std::min(bytes, block.bytes));
  // The new size must be set after the move. live_block and host_range bound every range by it, so
  // the block accepts exactly the requested bytes again.
  block.bytes = bytes;
  block.live = true;
}

// The kind of argument a parameter of each kind accepts: a pointer only a pointer, a
// 64-bit integer only a 64-bit integer, a 32-bit integer only one of its signedness, and
// floating point only of its width. The driver would take any value of the right size;
// the emulation holds each launch to the kernel's declaration.
bool argument_fits(char parameter, driver::KernelArgs::Kind kind) {
  // A 4-byte size is not enough. A kernel parameter declared int ('i') refuses a U32 argument, and
  // one declared unsigned long long ('q') refuses a Pointer, although each pair has the same
  // width.
  switch (kind) {
    case driver::KernelArgs::Kind::Pointer: return parameter == 'p';
    case driver::KernelArgs::Kind::U64: return parameter == 'q';
    case driver::KernelArgs::Kind::U32: return parameter == 'u';
    case driver::KernelArgs::Kind::I32: return parameter == 'i';
    case driver::KernelArgs::Kind::F32: return parameter == 'f';
    case driver::KernelArgs::Kind::F64: return parameter == 'd';
  }
  // Reached only when kind holds a value other than the listed enumerators, which no parameter
  // accepts.
  return false;
}

// Names argument kinds in launch mismatch messages.
const char* kind_name(driver::KernelArgs::Kind kind) {
  switch (kind) {
    case driver::KernelArgs::Kind::Pointer: return "pointer";
    case driver::KernelArgs::Kind::U64: return "u64";
    case driver::KernelArgs::Kind::U32: return "u32";
    case driver::KernelArgs::Kind::I32: return "i32";
    case driver::KernelArgs::Kind::F32: return "f32";
    case driver::KernelArgs::Kind::F64: return "f64";
  }
  return "?";
}

// The fallback covers '?', which device_compat's parameter_kind gives to types no argument kind
// fits, such as a 2-byte integer or a struct. argument_fits refuses every kind for it, so such a
// kernel cannot be launched with arguments.
const char* parameter_name(char kind) {
  switch (kind) {
    case 'p': return "a pointer";
    case 'i': return "a signed 4-byte integer";
    case 'u': return "an unsigned 4-byte integer";
    case 'q': return "an 8-byte integer";
    case 'f': return "float";
    case 'd': return "double";
  }
  return "of a type arguments cannot carry";
}

// A private copy of the shared object, so every load (every device, every module) has its
// own globals, `__shared__` section and current-thread pointer. The copy is a memory file
// kept open while the module lives: the loader knows an object by its path, and an open
// descriptor's path is not handed to another file meanwhile.
Result<void> open_private_copy(const std::string& path, Module& module) {
  // The whole object is read into a string; the copy goes into an anonymous memory file opened
  // close-on-exec.
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int fd = ::memfd_create("morvex-emulated-program", MFD_CLOEXEC);
  if (fd < 0) return driver_failure(kInvalidImage, "memfd_create failed");
  // A short write counts as failure, and dlopen is then not attempted.
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // dlopen by the /proc/self/fd path loads the memory file. RTLD_NOW resolves every symbol at
  // load, so an unresolved symbol fails here rather than during a launch. RTLD_LOCAL keeps this
  // copy's symbols from serving another module.
  void* handle = written ? ::dlopen(format("/proc/self/fd/{}", fd).c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (handle == nullptr) {
    // dlerror is consulted only when dlopen actually ran. The descriptor is closed on either
    // failure, because no module takes ownership of it.
    const char* why = written ? ::dlerror() : "cannot write the program";
    ::close(fd);
    return driver_failure(kInvalidImage, why != nullptr ? why : "dlopen failed");
  }
  // On success the module owns the handle and the descriptor, and close_module releases both, the
  // handle first.
  module.handle = handle;
  module.file = fd;
  return {};
}

// The writable ranges of a loaded program, less what the loader protected after
// relocation and less the `__shared__` section [shared_begin, shared_end).
std::vector<std::pair<char*, std::size_t>> writable_globals(void* handle, char* shared_begin,
                                                            char* shared_end) {
  // Search carries the object's load base into the dl_iterate_phdr callback and the writable
  // ranges out of it, because the callback receives only a void pointer.
  struct Search {
    ElfW(Addr) base = 0;
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
  };
  link_map* map = nullptr;
  Search search;
  // Without a link map the result is empty, and launches then snapshot no globals for this module.
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return {};
  search.base = map->l_addr;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) -> int {
        auto* found = static_cast<Search*>(data);
        // Objects are told apart by load base: only the one whose dlpi_addr equals l_addr is
        // examined, and returning 1 after it stops the iteration.
        if (info->dlpi_addr != found->base) return 0;
        const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        std::uintptr_t relro_begin = 0, relro_end = 0;
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& header = info->dlpi_phdr[i];
          if (header.p_type != PT_GNU_RELRO) continue;
          // Both ends of the RELRO range round down to whole pages. A RELRO segment at base +
          // 0x2d10 of 0x2f0 bytes gives the range [base + 0x2000, base + 0x3000).
          relro_begin = (info->dlpi_addr + header.p_vaddr) & ~(page - 1);
          relro_end = (info->dlpi_addr + header.p_vaddr + header.p_memsz) & ~(page - 1);
        }
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& header = info->dlpi_phdr[i];
          if (header.p_type != PT_LOAD || (header.p_flags & PF_W) == 0) continue;
          std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
          const std::uintptr_t end = begin + header.p_memsz;
          // A writable load segment that starts inside the protected range is trimmed to begin at
          // the range's end. Without a PT_GNU_RELRO header both bounds stay 0 and nothing is
          // trimmed.
          if (begin >= relro_begin && begin < relro_end) begin = relro_end;
          if (begin < end) found->ranges.emplace_back(begin, end);
        }
        return 1;
      },
      &search);
  std::vector<std::pair<char*, std::size_t>> globals;
  // keep drops empty pieces, which appear when the shared section touches a range's edge.
  const auto keep = [&](std::uintptr_t begin, std::uintptr_t end) {
    if (begin < end) globals.emplace_back(reinterpret_cast<char*>(begin), end - begin);
  };
  const auto shared_lo = reinterpret_cast<std::uintptr_t>(shared_begin);
  const auto shared_hi = reinterpret_cast<std::uintptr_t>(shared_end);
  for (const auto& [begin, end] : search.ranges) {
    // The shared section is cut out of any range it overlaps, leaving at most two pieces. A range
    // [0x1000, 0x5000) with the section at [0x2000, 0x2400) keeps [0x1000, 0x2000) and [0x2400,
    // 0x5000). Null bounds, from a program without shared variables, are equal, so every range is
    // kept whole.
    if (shared_lo == shared_hi || shared_hi <= begin || shared_lo >= end) {
      keep(begin, end);
    } else {
      keep(begin, shared_lo);
      keep(shared_hi, end);
    }
  }
  return globals;
}

void close_module(Module& module) {
  // Stub modules hold neither a handle nor a descriptor, so there is nothing to close.
  if (module.handle == nullptr) return;  // a stub program
  ::dlclose(module.handle);
  ::close(module.file);
}

}  // namespace

EmulationState::EmulationState(EmulationOptions o)
    : options(o), devices(static_cast<std::size_t>(o.device_count)) {
  // Each device's first allocation lands at the base of its own span. No context is retained yet,
  // so device_of refuses every context until retain_primary_context runs.
  for (std::size_t d = 0; d < devices.size(); ++d) devices[d].next_address = kAddressBase + d * kAddressSpan;
}

EmulationState::~EmulationState() {
  // Modules are closed first. Then every block is unmapped, live or freed, because free keeps the
  // mappings of freed blocks for reuse.
  for (auto& [raw, module] : modules) close_module(*module);
  for (Device& device : devices)
    for (auto& [address, block] : device.blocks) ::munmap(block.mapping, block.mapping_bytes);
}

Result<int> EmulationState::device_of(driver::RawContext context) const {
  const auto value = static_cast<std::uintptr_t>(context);
  // Contexts are the values 0xC000 + ordinal that retain_primary_context hands out. With two
  // devices 0xC001 is device 1, while 0xC002, or a context whose retains dropped back to 0, is
  // refused as invalid.
  if (value < 0xC000 || value >= 0xC000 + devices.size()) return driver_failure(kInvalidContext);
  const int device = static_cast<int>(value - 0xC000);
  if (devices[static_cast<std::size_t>(device)].retains == 0) return driver_failure(kInvalidContext);
  return device;
}

Result<Stream*> EmulationState::stream_of(driver::RawContext context, driver::RawStream raw) {
  const int device = MORVEX_TRY(device_of(context));
  const auto found = streams.find(raw);
  // A stream is valid only under the context of the device that created it: device 0's stream used
  // with device 1's context gives kInvalidHandle.
  if (found == streams.end() || found->second.device != device) return driver_failure(kInvalidHandle);
  return &found->second;
}

Block* EmulationState::live_block(int device, driver::DevicePtr address) {
  auto& blocks = devices[static_cast<std::size_t>(device)].blocks;
  // blocks is ordered by address, so upper_bound finds the first block starting above address and
  // its predecessor is the last one starting at or below it.
  auto found = blocks.upper_bound(address);
  if (found == blocks.begin()) return nullptr;
  Block& block = std::prev(found)->second;
  // The offset may equal bytes, so for a 300-byte block an address at offset 300 still resolves
  // (as a zero-length range) while offset 301 does not. A freed block never resolves.
  return block.live && address - block.address <= block.bytes ? &block : nullptr;
}

Result<char*> EmulationState::host_range(int device, driver::DevicePtr address, std::size_t bytes,
                                         const char* what) {
  // The subtraction cannot wrap because live_block has bounded the offset by bytes. For a 300-byte
  // block, 4 bytes at offset 296 pass and 8 bytes fail.
  if (const Block* block = live_block(device, address);
      block != nullptr && bytes <= block->bytes - (address - block->address))
    return block->host() + (address - block->address);
  return driver_failure(
      kInvalidValue, format("{} of {} bytes at {} is outside every live allocation of device {}", what, bytes,
                            hex(address), device));
}

Result<void> EmulationState::refuse_while_capturing(const char* what) {
  // Every capturing stream is examined, not only the caller's, so one capture anywhere can refuse
  // an allocation or free. The first capture that refuses is marked invalidated, so its
  // end_capture fails as well.
  for (auto& [raw, stream] : streams) {
    if (!stream.capturing) continue;
    // As for a thread in the driver's default interaction mode: its own capture refuses
    // unless relaxed, another thread's only when global.
    const bool own = stream.capture_thread == std::this_thread::get_id();
    // On the calling thread's own capture only Relaxed lets the call through. Another thread's
    // capture stops it only in Global mode, and any other mode lets it pass.
    if (own ? stream.capture_mode == driver::CaptureMode::Relaxed
            : stream.capture_mode != driver::CaptureMode::Global)
      continue;
    stream.invalidated = true;
    return driver_failure(kCaptureUnsupported, format("{} while {} captures a stream", what,
                                                      own ? "this thread" : "another thread"));
  }
  return {};
}

Result<void> EmulationState::issue(Stream& stream, Op op) {
  // While the stream captures, the op is appended without being run, and its operands are not
  // checked again until a graph containing it runs.
  if (stream.capturing) {
    stream.recorded.push_back(std::move(op));
    return {};
  }
  return run(stream.device, op);
}

Result<void> EmulationState::run(int device, const Op& op) {
  // Dispatches on the op's kind. A memset's range is checked again here because a recorded memset
  // runs at graph launch, possibly after its allocation was freed; it then fails instead of
  // writing.
  if (const auto* launch = std::get_if<LaunchOp>(&op)) return run_launch(device, *launch);
  if (const auto* copy = std::get_if<CopyOp>(&op)) return run_copy(device, copy->params);
  if (const auto* memset = std::get_if<MemsetOp>(&op)) {
    char* target = MORVEX_TRY(host_range(device, memset->address, memset->bytes, "a memset"));
    std::memset(target, memset->value, memset->bytes);
    ++counters.memsets;
    return {};
  }
  // Anything that is not a launch, copy or memset must be a LibraryOp. The call is counted under
  // its name only after it succeeds.
  const LibraryOp& call = std::get<LibraryOp>(op);
  MORVEX_TRY(call.run());
  ++counters.library_calls[call.name];
  return {};
}

Result<void> EmulationState::run_copy(int device, const driver::MemcpyNodeParams& p) {
  // Only a single contiguous row with zero offsets is emulated. Any two- or three-dimensional
  // shape or any offset is refused with kNotSupported.
  if (p.height != 1 || p.depth != 1 || p.src_x_in_bytes != 0 || p.dst_x_in_bytes != 0 || p.src_y != 0 ||
      p.dst_y != 0 || p.src_z != 0 || p.dst_z != 0)
    return driver_failure(kNotSupported, "the emulation copies one contiguous row");
  const std::size_t bytes = p.width_in_bytes;
  const char* source = nullptr;
  char* target = nullptr;
  // Host sides are taken as raw addresses. Device sides must lie wholly inside one live allocation
  // of this device.
  if (p.src_memory_type == kHostMemory) {
    source = reinterpret_cast<const char*>(p.src_host);
  } else {
    source = MORVEX_TRY(host_range(device, p.src_device, bytes, "a copy source"));
  }
  if (p.dst_memory_type == kHostMemory) {
    target = reinterpret_cast<char*>(p.dst_host);
  } else {
    target = MORVEX_TRY(host_range(device, p.dst_device, bytes, "a copy destination"));
  }
  // memmove, because a device-to-device copy may overlap within one block.
  std::memmove(target, source, bytes);
  // The counters follow the direction, testing the host source first, so a host-to-host copy would
  // count as an upload.
  if (p.src_memory_type == kHostMemory)
    ++counters.uploads;
  else if (p.dst_memory_type == kHostMemory)
    ++counters.downloads;
  else
    ++counters.device_copies;
  return {};
}

std::size_t& EmulationState::launch_count(HostKernel& kernel) {
  // Keeps a pointer into counters.launches, so a launch needs no map lookup. reset_counters
  // replaces counters and bumps counters_generation, so a pointer cached under an older
  // generation, whose entry no longer exists, is looked up again. For example, a pointer cached at
  // generation 0 is refetched after one reset, and the entry restarts at zero.
  if (kernel.launch_count == nullptr || kernel.launch_count_generation != counters_generation) {
    kernel.launch_count = &counters.launches[kernel.name];
    kernel.launch_count_generation = counters_generation;
  }
  return *kernel.launch_count;
}

Result<void> EmulationState::run_launch(int device, const LaunchOp& launch) {
  const auto found = functions.find(launch.function);
  // A recorded launch looks its function up again. A graph launched after its module was unloaded
  // therefore fails with kInvalidHandle, because unload_module removes the module's functions.
  if (found == functions.end()) return driver_failure(kInvalidHandle);
  return run_launch(device, found->second, launch.config, launch.args);
}

Result<void> EmulationState::run_launch(int device, const Function& function, const driver::LaunchConfig& c,
                                        const driver::KernelArgs& launch_args) {
  // The function's module must belong to the device of the stream that launches it.
  if (function.module->device != device) return driver_failure(kInvalidContext);
  HostKernel& kernel = *function.kernel;
  // Stub kernels are counted but never run, so their arguments and configuration go unchecked.
  if (kernel.entry == nullptr) {  // a stub program's kernel
    ++launch_count(kernel);
    return {};
  }
  const morvex_emulation::KernelEntry& entry = *kernel.entry;
  const auto args = launch_args.args();
  // The count must equal the one MORVEX_EMULATION_ENTRY recorded from the kernel's signature;
  // three parameters launched with two arguments are refused.
  if (args.size() != entry.parameter_count)
    return driver_failure(kInvalidValue, format("kernel {} takes {} parameters, the launch passes {}",
                                                kernel.name, entry.parameter_count, args.size()));
  // Each argument in a slot of its own, pointers already turned into host addresses.
  std::vector<driver::KernelArgs::Arg> values(args.begin(), args.end());
  // values is a local copy, so pointer arguments can become host addresses without changing the
  // caller's args. parameters points into values, which therefore must not grow or shrink
  // afterwards.
  std::vector<void*> parameters(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const char kind = entry.kinds[i];
    if (!argument_fits(kind, values[i].kind))
      return driver_failure(kInvalidValue,
                            format("parameter {} of kernel {} is {}, the launch passes {}", i, kernel.name,
                                   parameter_name(kind), kind_name(values[i].kind)));
    // Null pointers stay 0. Any other pointer must resolve inside a live allocation with length 0,
    // which also accepts a pointer one past the end; it becomes the host address at the same
    // offset.
    if (kind == 'p' && values[i].value.u64 != 0) {
      char* host =
          MORVEX_TRY(host_range(device, values[i].value.u64, 0,
                                format("pointer parameter {} of kernel {}", i, kernel.name).c_str()));
      values[i].value.u64 = reinterpret_cast<std::uintptr_t>(host);
    }
    parameters[i] = &values[i].value;
  }
  // The product is taken in 64 bits so it cannot wrap before the limits apply. 32 × 32 × 1 = 1024
  // passes, while 32 × 33 × 1 = 1056, block_z = 65 or any zero dimension is refused.
  const std::uint64_t threads = std::uint64_t{c.block_x} * c.block_y * c.block_z;
  if (c.grid_x == 0 || c.grid_y == 0 || c.grid_z == 0 || threads == 0 || threads > 1024 || c.block_z > 64)
    return driver_failure(kInvalidValue, format("kernel {}: empty or oversized grid or block", kernel.name));
  const auto limit = limits.find(kernel.name);
  // A limit set by set_function_limits for this kernel name tightens the 1024 bound, and a launch
  // beyond it fails with kOutOfResources rather than kInvalidValue. With a limit of 256, a
  // 512-thread block is refused.
  const int max_threads = limit == limits.end() ? 1024 : limit->second.max_threads_per_block;
  if (threads > static_cast<std::uint64_t>(max_threads))
    return driver_failure(kOutOfResources,
                          format("kernel {} allows {} threads per block, the launch asks for {}", kernel.name,
                                 max_threads, threads));
  // What the kernel may write: every allocation a pointer argument points into.
  std::vector<BufferSnapshot> buffers;
  // Each allocation reached by a pointer argument is recorded once, even when several arguments
  // point into it. args is read here, not values, because values now holds host addresses.
  // live_block cannot return null, since the same nonzero pointers were already resolved above.
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (entry.kinds[i] != 'p' || args[i].value.u64 == 0) continue;
    const Block* block = live_block(device, args[i].value.u64);
    const bool seen = std::any_of(buffers.begin(), buffers.end(),
                                  [&](const BufferSnapshot& b) { return b.address == block->address; });
    if (!seen) buffers.push_back(BufferSnapshot{block->address, block->host(), block->bytes, {}});
  }
  // The module's writable globals are snapshotted as well; address 0 marks them, so messages name
  // them as the program's global variables.
  for (const auto& [host, bytes] : function.module->globals) buffers.push_back(BufferSnapshot{0, host, bytes, {}});
  const bool check_order = options.check_thread_order;
  if (check_order) {
    // Contents are copied only when order checking is on; otherwise the snapshots carry only their
    // ranges.
    for (BufferSnapshot& buffer : buffers) buffer.before.assign(buffer.host, buffer.host + buffer.bytes);
  }
  // The ascending run comes first and is the one counted; the descending run only checks it.
  MORVEX_TRY(run_checked(kernel, c, parameters.data(), ThreadOrder::Ascending));
  ++launch_count(kernel);
  if (check_order) MORVEX_TRY(run_in_descending_order(kernel, c, parameters.data(), buffers));
  return {};
}

namespace {

// "Suite.Test" of the test running now, or nothing outside a test.
std::string current_test() {
  // current_test_info is null outside a running test, and the suffix is then empty.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return test == nullptr ? std::string() : format(" in test {}.{}", test->test_suite_name(), test->name());
}

// A fault of the emulation that no caller may mistake for a driver failure it handles: the
// running test fails with the message, and the launch returns it.
std::unexpected<std::string> emulation_fault(std::unexpected<std::string> failure) {
  // ADD_FAILURE marks the running test as failed but lets it continue, so the failure also returns
  // to the caller as a result.
  ADD_FAILURE() << "cuda emulation: " << failure.error();
  return failure;
}

}  // namespace

// Searches every block of every device, live or freed, for one whose guard page holds address.
// With the guard at G, G + 3 reports 3 bytes past the end, and G - 1 or G + page matches no block.
// No match gives an empty string, so the message then has no parenthesis.
std::string EmulationState::overrun_of(std::uintptr_t address) const {
  const std::size_t page = page_size();
  for (const Device& device : devices) {
    for (const auto& [start, block] : device.blocks) {
      const auto end = reinterpret_cast<std::uintptr_t>(block.guard);
      if (address < end || address - end >= page) continue;
      return format(" ({} bytes past the end of the {}allocation at {} of {} bytes)", address - end,
                    block.live ? "" : "freed ", hex(block.address), block.bytes);
    }
  }
  return {};
}

Result<void> EmulationState::run_checked(HostKernel& kernel, const driver::LaunchConfig& config,
                                         void* const* parameters, ThreadOrder order) {
  // run_grid gives an empty optional when the grid finished. Otherwise the fault holds the touched
  // address and the block and thread that touched it, reported as kIllegalAddress.
  const std::optional<KernelFault> fault = run_grid(kernel, config, parameters, order);
  if (!fault) return {};
  return emulation_fault(driver_failure(
      kIllegalAddress,
      format("kernel {} touched host address {}{}, outside the buffers it was given, in block ({}, {}, {}), "
             "thread ({}, {}, {}){}",
             kernel.name, hex(fault->address), overrun_of(fault->address), fault->block.x, fault->block.y,
             fault->block.z, fault->thread.x, fault->thread.y, fault->thread.z, current_test())));
}

Result<void> EmulationState::run_in_descending_order(HostKernel& kernel, const driver::LaunchConfig& config,
                                                     void* const* parameters,
                                                     std::vector<BufferSnapshot>& buffers) {
  // The ascending run's results, then the buffers as the launch found them again.
  std::vector<std::vector<char>> ascending;
  // Saves the ascending results, then restores the pre-launch bytes, so the descending run starts
  // from the same inputs the first run saw.
  ascending.reserve(buffers.size());
  for (BufferSnapshot& buffer : buffers) {
    ascending.emplace_back(buffer.host, buffer.host + buffer.bytes);
    std::memcpy(buffer.host, buffer.before.data(), buffer.bytes);
  }
  // After this run the buffers hold the descending results. They are kept only when they equal the
  // ascending ones byte for byte, so nothing downstream can tell which order ran.
  MORVEX_TRY(run_checked(kernel, config, parameters, ThreadOrder::Descending));
  for (std::size_t b = 0; b < buffers.size(); ++b) {
    const BufferSnapshot& buffer = buffers[b];
    // The comparison is bytewise, so differing NaN payloads or -0.0 against +0.0 count as
    // differences. Only the first differing byte of the first differing buffer is reported; a
    // float differing at offset 8 reports byte 8.
    const auto differs = std::mismatch(ascending[b].begin(), ascending[b].end(), buffer.host);
    if (differs.first == ascending[b].end()) continue;
    const auto byte = static_cast<std::size_t>(differs.first - ascending[b].begin());
    const std::string where = buffer.address == 0 ? std::string("the program's global variables")
                                                   : format("the allocation at {}", hex(buffer.address));
    return emulation_fault(fail(format(
        "kernel {} computed other values when its blocks and threads ran in descending order: byte {} of {} "
        "differs (a barrier is missing, or threads race){}",
        kernel.name, byte, where, current_test())));
  }
  return {};
}

// ---- EmulatedBinding ----------------------------------------------------------------------

EmulatedBinding::EmulatedBinding(EmulationOptions options)
    : state_(std::make_unique<EmulationState>(options)) {}

EmulatedBinding::~EmulatedBinding() = default;

void EmulatedBinding::set_poison_reused_memory(bool poison) {
  // Each setter takes the state mutex, so it may run while other threads use the binding; the new
  // value applies from the next allocation or launch that reads it.
  std::lock_guard lock(state_->mutex);
  state_->options.poison_reused_memory = poison;
}

void EmulatedBinding::set_check_thread_order(bool check) {
  std::lock_guard lock(state_->mutex);
  state_->options.check_thread_order = check;
}

void EmulatedBinding::set_function_limits(const std::string& entry, FunctionLimits limits) {
  std::lock_guard lock(state_->mutex);
  state_->limits[entry] = limits;
}

EmulationCounters EmulatedBinding::counters() const {
  std::lock_guard lock(state_->mutex);
  return state_->counters;
}

void EmulatedBinding::reset_counters() {
  std::lock_guard lock(state_->mutex);
  state_->counters = {};
  // The bump is what makes launch_count drop pointers it cached into the counters just replaced.
  ++state_->counters_generation;
}

std::size_t EmulatedBinding::live_allocations() const {
  std::lock_guard lock(state_->mutex);
  std::size_t live = 0;
  for (const Device& device : state_->devices)
    for (const auto& [address, block] : device.blocks) live += block.live ? 1 : 0;
  return live;
}

EmulationLiveObjects EmulatedBinding::live_objects() const {
  EmulationLiveObjects live;
  // live_allocations takes the mutex itself, so it runs before the lock here; calling it under the
  // lock would lock the mutex twice. The counts are therefore read in two steps.
  live.allocations = live_allocations();
  std::lock_guard lock(state_->mutex);
  for (const Device& device : state_->devices)
    live.context_retains += static_cast<std::size_t>(device.retains);
  live.streams = state_->streams.size();
  live.modules = state_->modules.size();
  live.blas_handles = state_->blas.size();
  live.solver_handles = state_->solvers.size();
  live.graphs = state_->graphs.size();
  live.executable_graphs = state_->executables.size();
  live.gesvdj_infos = state_->gesvdj_infos.size();
  return live;
}

void EmulatedBinding::set_faults(EmulationFaults faults) {
  std::lock_guard lock(state_->mutex);
  state_->faults = faults;
  // fault_calls restarts from empty together with the new faults, so counts gathered under earlier
  // settings do not carry over.
  state_->fault_calls = {};
}

namespace {

// Elapsed steady_clock time in nanoseconds; steady_clock never goes backwards, so the count is not
// negative.
std::uint64_t nanoseconds_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

// ---- probes and NVRTC: the real compiler ------------------------------------------------------

Result<void> EmulatedBinding::ensure_driver_available() {
  std::lock_guard lock(state_->mutex);
  // Only the injected fault makes the driver missing; otherwise the emulation always reports one.
  if (state_->faults.driver_missing) return fail(std::string(driver::kDriverUnavailable));
  return {};
}

Result<void> EmulatedBinding::ensure_nvrtc_available() {
  {
    std::lock_guard lock(state_->mutex);
    // With the injected fault, every NVRTC candidate name is listed as not installed, joined by ";
    // ". Otherwise the real system check decides, so a test skips where NVRTC is absent.
    if (state_->faults.nvrtc_missing) {
      std::string attempted;
      for (const std::string& name : driver::nvrtc_candidates()) {
        attempted += (attempted.empty() ? "" : "; ") + name + ": not installed in this emulation";
      }
      return fail(format(
          "CUDA NVRTC runtime is unavailable. Install the Linux CUDA toolkit that provides libnvrtc.so and "
          "add its library directory to LD_LIBRARY_PATH. Attempted: {}",
          attempted));
    }
  }
  // The lock is released before delegating, so the system check runs without holding the
  // emulation's mutex.
  return driver::system_binding()->ensure_nvrtc_available();
}

bool EmulatedBinding::library_available(std::string_view base_name) {
  // Only cublas and cusolver can be present, each according to its option; any other library name
  // reads as absent.
  if (base_name == "cublas") return state_->options.blas_available;
  if (base_name == "cusolver") return state_->options.solver_available;
  return false;
}

bool EmulatedBinding::nccl_available() { return state_->options.nccl_available; }

Result<driver::CompiledProgram> EmulatedBinding::compile_program(std::string source) {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->counters.compiles;
    // The compile is counted and the injected failure checked under the lock. Stub programs skip
    // NVRTC entirely and carry only the source, with empty PTX.
    if (state_->fault_due(&EmulationFaults::compile_at)) {
      return fail(
          "failed to compile CUDA device program with NVRTC: NVRTC_ERROR_COMPILATION (injected failure)");
    }
    if (state_->options.stub_programs) return driver::CompiledProgram{std::move(source), {}, {}};
  }
  // NVRTC runs without the lock, so other threads keep using the binding meanwhile; only the
  // timing is added under the lock afterwards.
  const auto start = std::chrono::steady_clock::now();
  Result<driver::CompiledProgram> program = driver::system_binding()->compile_program(std::move(source));
  const std::uint64_t nanoseconds = nanoseconds_since(start);
  // What NVRTC accepts must also assemble for real devices, which the emulation is not.
  if (program) {
    // An empty optional from assemble_for_devices leaves the program as it is. Only an assembly
    // that ran and failed replaces it, and that also fails the running test through
    // emulation_fault.
    if (std::optional<Result<void>> assembled = cuda::testing::assemble_for_devices(program->ptx);
        assembled && !*assembled) {
      program = emulation_fault(fail(assembled->error()));
    }
  }
  std::lock_guard lock(state_->mutex);
  state_->counters.compile_nanoseconds += nanoseconds;
  return program;
}

// ---- devices, contexts and streams ----------------------------------------------------------

Result<int> EmulatedBinding::device_count() { return state_->options.device_count; }

Result<driver::RawContext> EmulatedBinding::retain_primary_context(std::size_t ordinal) {
  std::lock_guard lock(state_->mutex);
  if (ordinal >= state_->devices.size()) return driver_failure(kInvalidDevice);
  if (state_->fault_due(&EmulationFaults::context_at))
    return driver_failure(kOutOfMemory, "injected failure");
  // Retains count up per device, and the handle is 0xC000 + ordinal. Each retain needs a matching
  // release before device_of refuses the context again.
  ++state_->devices[ordinal].retains;
  ++state_->counters.context_retains;
  return static_cast<driver::RawContext>(0xC000 + ordinal);
}

Result<void> EmulatedBinding::release_primary_context(std::size_t ordinal) {
  std::lock_guard lock(state_->mutex);
  // Releasing more often than retaining is refused with kInvalidDevice, so the count never goes
  // below zero.
  if (ordinal >= state_->devices.size() || state_->devices[ordinal].retains == 0)
    return driver_failure(kInvalidDevice);
  --state_->devices[ordinal].retains;
  return {};
}

Result<void> EmulatedBinding::bind_context(driver::RawContext context) {
  std::lock_guard lock(state_->mutex);
  MORVEX_TRY(state_->device_of(context));
  return {};
}

Result<driver::RawStream> EmulatedBinding::create_stream(driver::RawContext context) {
  std::lock_guard lock(state_->mutex);
  const int device = MORVEX_TRY(state_->device_of(context));
  if (state_->fault_due(&EmulationFaults::stream_at)) return driver_failure(kOutOfMemory, "injected failure");
  // The stream starts out not capturing and bound to the context's device.
  const driver::RawStream raw = state_->new_handle<driver::RawStream>();
  state_->streams[raw].device = device;
  return raw;
}

Result<void> EmulatedBinding::destroy_stream(driver::RawContext context, driver::RawStream stream) {
  std::lock_guard lock(state_->mutex);
  MORVEX_TRY(state_->stream_of(context, stream));
  // Capture state is not consulted here: destroying a capturing stream drops its recorded ops with
  // it.
  state_->streams.erase(stream);
  return {};
}

Result<void> EmulatedBinding::synchronize(driver::RawContext context, driver::RawStream raw) {
  std::lock_guard lock(state_->mutex);
  Stream* stream = MORVEX_TRY(state_->stream_of(context, raw));
  // Synchronising a capturing stream invalidates the capture. Otherwise it is only counted,
  // because every op issued outside a capture has already run.
  if (stream->capturing) {
    stream->invalidated = true;
    return driver_failure(kCaptureUnsupported, "a synchronisation of the capturing stream");
  }
  ++state_->counters.synchronizations;
  return {};
}

// ---- memory ---------------------------------------------------------------------------------

Result<driver::DeviceAllocation> EmulatedBinding::allocate(driver::RawContext context, driver::RawStream raw,
                                                           std::size_t bytes) {
  std::lock_guard lock(state_->mutex);
  Stream* stream = MORVEX_TRY(state_->stream_of(context, raw));
  // The capture check comes before the size check, so during a forbidding capture even a zero-byte
  // request invalidates that capture.
  MORVEX_TRY(state_->refuse_while_capturing("an allocation"));
  if (bytes == 0) return driver_failure(kInvalidValue, "an allocation of 0 bytes");
  Device& device = state_->devices[static_cast<std::size_t>(stream->device)];
  // Freed blocks are pooled by capacity and reused only on an exact match. After a 300-byte block
  // (capacity 512) is freed, a 400-byte request reuses it, while a 600-byte request (capacity 768)
  // maps a new block.
  const std::size_t capacity = round_up(bytes, kAlignment);
  ++state_->counters.allocations;
  if (auto reused = device.free_blocks.find(capacity); reused != device.free_blocks.end()) {
    Block& block = device.blocks.at(reused->second);
    device.free_blocks.erase(reused);
    reuse_block(block, bytes);
    // 0xFF bytes read as NaN in both float and double, so a kernel that reads memory it never
    // wrote gives visible NaNs. The poison also overwrites the bytes reuse_block kept.
    if (state_->options.poison_reused_memory) std::memset(block.host(), 0xFF, block.bytes);
    return driver::DeviceAllocation{block.address, bytes, true};
  }
  // New addresses only grow, so a fresh block never takes an address another block has used.
  const driver::DevicePtr address = device.next_address;
  // A gap after each block keeps one block's end from being the next one's start.
  device.next_address += capacity + 0x1000;
  device.blocks.emplace(address, MORVEX_TRY(map_block(address, bytes)));
  return driver::DeviceAllocation{address, bytes, true};
}

Result<driver::DeviceMemoryInfo> EmulatedBinding::memory_info(driver::RawContext context) {
  std::lock_guard lock(state_->mutex);
  const int device = MORVEX_TRY(state_->device_of(context));
  std::size_t used = 0;
  for (const auto& [address, block] : state_->devices[static_cast<std::size_t>(device)].blocks)
    used += block.live ? block.capacity : 0;
  // Only live capacities count as used; pooled freed blocks count as free. With one live 300-byte
  // block, free memory is kEmulatedDeviceBytes - 512.
  return driver::DeviceMemoryInfo{kEmulatedDeviceBytes - used, kEmulatedDeviceBytes};
}

Result<void> EmulatedBinding::free(driver::RawContext context, driver::RawStream raw,
                                   driver::DeviceAllocation allocation) {
  std::lock_guard lock(state_->mutex);
  Stream* stream = MORVEX_TRY(state_->stream_of(context, raw));
  MORVEX_TRY(state_->refuse_while_capturing("a free"));
  Device& device = state_->devices[static_cast<std::size_t>(stream->device)];
  const auto found = device.blocks.find(allocation.address);
  // A free must name an allocation's exact start. An interior address, or a second free of the
  // same block, is refused.
  if (found == device.blocks.end() || !found->second.live)
    return driver_failure(kInvalidValue,
                          format("a free of {}, which is not a live allocation", hex(allocation.address)));
  // The mapping stays, so the block can be reused by its capacity, and an overrun into it is still
  // reported as a freed allocation.
  found->second.live = false;
  device.free_blocks.emplace(found->second.capacity, found->first);
  ++state_->counters.frees;
  return {};
}

Result<void> EmulatedBinding::memset_bytes(driver::RawContext context, driver::RawStream raw,
                                           driver::DevicePtr address, unsigned char value,
                                           std::size_t bytes) {
  std::lock_guard lock(state_->mutex);
  // The injected failure is checked before the stream and the range.
  if (state_->fault_due(&EmulationFaults::memset_at)) return driver_failure(kInvalidValue, "injected failure");
  Stream* stream = MORVEX_TRY(state_->stream_of(context, raw));
  // The range is checked here at call time and again when the memset runs, which may be later if
  // the stream captures.
  MORVEX_TRY(state_->host_range(stream->device, address, bytes, "a memset"));
  return state_->issue(*stream, MemsetOp{address, value, bytes});
}

namespace {

// Builds a single-row copy with zero offsets, the only shape run_copy accepts; the fields of the
// unused side stay 0.
driver::MemcpyNodeParams linear_copy(int src_type, std::uintptr_t src_host, driver::DevicePtr src_device,
                                     int dst_type, std::uintptr_t dst_host, driver::DevicePtr dst_device,
                                     std::size_t bytes) {
  driver::MemcpyNodeParams p;
  p.src_memory_type = src_type;
  p.src_host = src_host;
  p.src_device = src_device;
  p.dst_memory_type = dst_type;
  p.dst_host = dst_host;
  p.dst_device = dst_device;
  p.width_in_bytes = bytes;
  p.height = 1;
  p.depth = 1;
  return p;
}

}  // namespace

Result<void> EmulatedBinding::copy_host_to_device(driver::RawContext context, driver::RawStream raw,
                                                  driver::DevicePtr destination, const void* source,
                                                  std::size_t bytes) {
  std::lock_guard lock(state_->mutex);
  if (state_->fault_due(&EmulationFaults::upload_at)) return driver_failure(kInvalidValue, "injected failure");
  Stream* stream = MORVEX_TRY(state_->stream_of(context, raw));
  // Only the destination is checked. The host source is read when the op runs, which during a
  // capture is at graph launch.
  MORVEX_TRY(state_->host_range(stream->device, destination, bytes, "a copy destination"));
  return state_->issue(*stream, CopyOp{linear_copy(kHostMemory, reinterpret_cast<std::uintptr_t>(source), 0,
                                                   kDeviceMemory, 0, destination, bytes)});
}

Result<void> EmulatedBinding::read_device_to_host(driver::RawContext context, driver::RawStream raw,
                                                  void* destination, driver::DevicePtr source,
                                                  std::size_t bytes) {
  std::lock_guard lock(state_->mutex);
  if (state_->fault_due(&EmulationFaults::read_at)) return driver_failure(kInvalidValue, "injected failure");
  Stream* stream = MORVEX_TRY(state_->stream_of(context, raw));
  // Reads are synchronous and never recorded. During a capture they invalidate it; otherwise the
  // copy runs at once without going through issue.
  if (stream->capturing) {
    stream->invalidated = true;
    return driver_failure(kCaptureUnsupported, "a synchronous read of the capturing stream");
  }
  return state_->run_copy(stream->device,
                          linear_copy(kDeviceMemory, 0, source, kHostMemory,
                                      reinterpret_cast<std::uintptr_t>(destination), 0, bytes));
}

Result<void> EmulatedBinding::copy_device_to_device(driver::RawContext context, driver::RawStream raw,
                                                    driver::DevicePtr destination, driver::DevicePtr source,
                                                    std::size_t bytes) {
  std::lock_guard lock(state_->mutex);
  if (state_->fault_due(&EmulationFaults::device_copy_at)) return driver_failure(kInvalidValue, "injected failure");
  Stream* stream = MORVEX_TRY(state_->stream_of(context, raw));
  // Both ends are checked before issue. Overlapping ranges within one block are allowed, since
  // run_copy uses memmove.
  MORVEX_TRY(state_->host_range(stream->device, source, bytes, "a copy source"));
  MORVEX_TRY(state_->host_range(stream->device, destination, bytes, "a copy destination"));
  return state_->issue(*stream,
                       CopyOp{linear_copy(kDeviceMemory, 0, source, kDeviceMemory, 0, destination, bytes)});
}

// ---- modules and launches -------------------------------------------------------------------

Result<driver::RawModule> EmulatedBinding::load_module(driver::RawContext context,
                                                       const driver::CompiledProgram& program) {
  {
    std::lock_guard lock(state_->mutex);
    // Injection is checked under a short lock. The load runs outside it, and load_module_timed
    // takes the lock itself where it touches state.
    if (state_->fault_due(&EmulationFaults::load_at))
      return driver_failure(kInvalidImage, "injected failure");
  }
  const auto start = std::chrono::steady_clock::now();
  Result<driver::RawModule> module = load_module_timed(context, program);
  std::lock_guard lock(state_->mutex);
  // Time is added even for a failed load; only successful loads are counted.
  state_->counters.load_nanoseconds += nanoseconds_since(start);
  if (module) ++state_->counters.module_loads;
  return module;
}

Result<driver::RawModule> EmulatedBinding::load_module_timed(driver::RawContext context,
                                                             const driver::CompiledProgram& program) {
  // A stub load registers an empty module with no handle. get_function then makes up kernels by
  // name, and close_module has nothing to release.
  if (state_->options.stub_programs) {
    std::lock_guard lock(state_->mutex);
    auto module = std::make_unique<Module>();
    module->device = MORVEX_TRY(state_->device_of(context));
    const driver::RawModule raw = state_->new_handle<driver::RawModule>();
    state_->modules.emplace(raw, std::move(module));
    return raw;
  }
  // Kernel names come from the source text, and each must appear as an ".entry name(" declaration
  // in the PTX. A PTX compiled from other text is refused before the host object is built.
  const std::vector<std::string> names = kernel_entry_names(program.source);
  // The PTX must be NVRTC's output for this very text.
  for (const std::string& name : names) {
    if (program.ptx.find(".entry " + name + "(") == std::string::npos)
      return driver_failure(kInvalidImage, format("the PTX has no entry {}", name));
  }
  // The host object is built before the lock is taken, so a slow host compile does not hold the
  // mutex.
  Result<std::string> path = host_shared_object(program.source);
  if (!path) return driver_failure(kInvalidImage, path.error());
  std::lock_guard lock(state_->mutex);
  const int device = MORVEX_TRY(state_->device_of(context));
  auto module = std::make_unique<Module>();
  module->device = device;
  MORVEX_TRY(open_private_copy(*path, *module));
  // Both symbols come from device_compat: the current-thread pointer that kernels read, and the
  // function reporting the shared section's bounds. Without the section function both bounds stay
  // null and no range is cut.
  auto** current =
      static_cast<morvex_emulation::ThreadState**>(::dlsym(module->handle, "morvex_emulation_thread"));
  auto* section =
      reinterpret_cast<void (*)(char**, char**)>(::dlsym(module->handle, "morvex_emulation_shared_section"));
  char* shared_begin = nullptr;
  char* shared_end = nullptr;
  if (section != nullptr) section(&shared_begin, &shared_end);
  // Globals are found once per load and snapshotted at each launch while order checking is on.
  module->globals = writable_globals(module->handle, shared_begin, shared_end);
  // A plain text search: when the source never mentions __syncthreads, meets_barrier is cleared
  // for all its kernels.
  const bool has_barrier = program.source.find("__syncthreads") != std::string::npos;
  for (const std::string& name : names) {
    auto kernel = std::make_unique<HostKernel>();
    kernel->name = name;
    // The symbol is the one MORVEX_EMULATION_ENTRY defines for each kernel name.
    kernel->entry = static_cast<const morvex_emulation::KernelEntry*>(
        ::dlsym(module->handle, ("morvex_emulation_entry_" + name).c_str()));
    kernel->current = current;
    kernel->shared_begin = shared_begin;
    kernel->shared_end = shared_end;
    if (!has_barrier) kernel->meets_barrier = false;
    // One missing entry, or a missing thread pointer, fails the whole load: the module is closed
    // and then destroyed with its unique_ptr, so none of its kernels stay registered.
    if (kernel->entry == nullptr || current == nullptr) {
      close_module(*module);
      return driver_failure(kInvalidImage, format("the host program lacks the entry {}", name));
    }
    module->kernels.emplace(name, std::move(kernel));
  }
  const driver::RawModule raw = state_->new_handle<driver::RawModule>();
  state_->modules.emplace(raw, std::move(module));
  return raw;
}

Result<void> EmulatedBinding::unload_module(driver::RawContext context, driver::RawModule raw) {
  std::lock_guard lock(state_->mutex);
  const int device = MORVEX_TRY(state_->device_of(context));
  const auto found = state_->modules.find(raw);
  if (found == state_->modules.end() || found->second->device != device)
    return driver_failure(kInvalidHandle);
  Module* module = found->second.get();
  // This module's function handles are dropped first, so a later launch or recorded launch with
  // one of them fails with kInvalidHandle instead of reaching a closed object.
  std::erase_if(state_->functions, [&](const auto& entry) { return entry.second.module == module; });
  close_module(*module);
  state_->modules.erase(found);
  return {};
}

Result<driver::RawFunction> EmulatedBinding::get_function(driver::RawContext context, driver::RawModule raw,
                                                          const std::string& name) {
  std::lock_guard lock(state_->mutex);
  const int device = MORVEX_TRY(state_->device_of(context));
  const auto found = state_->modules.find(raw);
  if (found == state_->modules.end() || found->second->device != device)
    return driver_failure(kInvalidHandle);
  Module& module = *found->second;
  // Repeated lookups of a name return the same handle.
  if (const auto known = module.functions.find(name); known != module.functions.end()) return known->second;
  auto kernel = module.kernels.find(name);
  if (kernel == module.kernels.end()) {
    // A loaded program has only the kernels found at load. Only a stub module creates one for each
    // name it is asked for.
    if (module.handle != nullptr) return driver_failure(kNotFound);
    // A stub program has every kernel; it runs none of them.
    kernel = module.kernels.emplace(name, std::make_unique<HostKernel>(HostKernel{.name = name})).first;
  }
  const driver::RawFunction function = state_->new_handle<driver::RawFunction>();
  state_->functions[function] = Function{&module, kernel->second.get()};
  module.functions.emplace(name, function);
  return function;
}

Result<int> EmulatedBinding::function_attribute(driver::RawContext context, driver::RawFunction function,
                                                driver::FunctionAttribute attribute) {
  std::lock_guard lock(state_->mutex);
  MORVEX_TRY(state_->device_of(context));
  const auto found = state_->functions.find(function);
  if (found == state_->functions.end()) return driver_failure(kInvalidHandle);
  const auto limit = state_->limits.find(found->second.kernel->name);
  // Kernels without configured limits report FunctionLimits defaults. The register query fails
  // when the limits hold no register count.
  const FunctionLimits limits = limit == state_->limits.end() ? FunctionLimits{} : limit->second;
  switch (attribute) {
    case driver::FunctionAttribute::MaxThreadsPerBlock: return limits.max_threads_per_block;
    case driver::FunctionAttribute::Registers:
      if (!limits.registers) return driver_failure(kNotSupported, "the register count is configured to fail");
      return *limits.registers;
  }
  // Reached only for an attribute value outside the handled enumerators.
  return driver_failure(kInvalidValue);
}

Result<void> EmulatedBinding::launch_kernel(driver::RawContext context, driver::RawFunction function,
                                            const driver::LaunchConfig& config, driver::RawStream raw,
                                            const driver::KernelArgs& args) {
  std::lock_guard lock(state_->mutex);
  if (state_->fault_due(&EmulationFaults::launch_at)) return driver_failure(kInvalidValue, "injected failure");
  Stream* stream = MORVEX_TRY(state_->stream_of(context, raw));
  const auto found = state_->functions.find(function);
  if (found == state_->functions.end()) return driver_failure(kInvalidHandle);
  // During a capture the launch and a copy of its arguments are stored; every check on them
  // happens only when a graph containing them runs.
  if (stream->capturing) return state_->issue(*stream, LaunchOp{function, config, args});
  // Run in place: the launch's operands are not copied into an operation first.
  return state_->run_launch(stream->device, found->second, config, args);
}

// ---- stream capture and graphs --------------------------------------------------------------

Result<void> EmulatedBinding::begin_capture(driver::RawContext context, driver::RawStream raw,
                                            driver::CaptureMode mode) {
  std::lock_guard lock(state_->mutex);
  if (state_->fault_due(&EmulationFaults::begin_capture_at))
    return driver_failure(kIllegalState, "injected failure");
  Stream* stream = MORVEX_TRY(state_->stream_of(context, raw));
  // Nested captures are refused. Each capture records its mode, and counts a call made without a
  // recording guard, for tests to inspect.
  if (stream->capturing) return driver_failure(kCaptureUnsupported, "the stream is already capturing");
  state_->counters.capture_modes.push_back(mode);
  if (driver::recording_guards_held_by_this_thread() == 0) ++state_->counters.graph_calls_outside_recording_gate;
  stream->capturing = true;
  // A new capture clears any earlier invalidation and leftover ops.
  stream->invalidated = false;
  stream->capture_thread = std::this_thread::get_id();
  stream->capture_mode = mode;
  stream->recorded.clear();
  return {};
}

Result<std::optional<driver::RawGraph>> EmulatedBinding::end_capture(driver::RawContext context,
                                                                     driver::RawStream raw) {
  std::lock_guard lock(state_->mutex);
  Stream* stream = MORVEX_TRY(state_->stream_of(context, raw));
  if (!stream->capturing) return driver_failure(kIllegalState, "the stream is not capturing");
  if (driver::recording_guards_held_by_this_thread() == 0) ++state_->counters.graph_calls_outside_recording_gate;
  // The stream stops capturing and its ops are taken even when the capture was invalidated, so a
  // failed capture still leaves a clean, non-capturing stream.
  stream->capturing = false;
  std::vector<Op> ops = std::exchange(stream->recorded, {});
  if (stream->invalidated) return driver_failure(kCaptureInvalidated);
  // An empty capture yields no graph at all.
  if (ops.empty()) return std::optional<driver::RawGraph>();
  const driver::RawGraph raw_graph = state_->new_handle<driver::RawGraph>();
  Graph& graph = state_->graphs[raw_graph];
  graph.device = stream->device;
  graph.ops = std::move(ops);
  // Each op gets a node handle, and nodes maps it back to its graph and index, which is how the
  // node queries find the op.
  for (std::size_t i = 0; i < graph.ops.size(); ++i) {
    const driver::RawGraphNode node = state_->new_handle<driver::RawGraphNode>();
    graph.nodes.push_back(node);
    state_->nodes[node] = {raw_graph, i};
  }
  return std::optional<driver::RawGraph>(raw_graph);
}

Result<driver::RawGraphExec> EmulatedBinding::instantiate_graph(driver::RawContext context,
                                                                driver::RawGraph raw,
                                                                driver::InstantiateFlags flags) {
  std::lock_guard lock(state_->mutex);
  const int device = MORVEX_TRY(state_->device_of(context));
  const auto found = state_->graphs.find(raw);
  if (found == state_->graphs.end() || found->second.device != device) return driver_failure(kInvalidHandle);
  if (state_->fault_due(&EmulationFaults::instantiate_at)) return driver_failure(kOutOfMemory, "injected failure");
  state_->counters.instantiations.push_back(flags);
  if (driver::recording_guards_held_by_this_thread() == 0) ++state_->counters.graph_calls_outside_recording_gate;
  const driver::RawGraphExec executable = state_->new_handle<driver::RawGraphExec>();
  // The executable is a copy of the graph, ops and node list included. Updates to it leave the
  // graph untouched, and destroying the graph leaves it runnable.
  state_->executables[executable] = found->second;
  return executable;
}

Result<void> EmulatedBinding::launch_graph(driver::RawContext context, driver::RawGraphExec executable,
                                           driver::RawStream raw) {
  std::lock_guard lock(state_->mutex);
  Stream* stream = MORVEX_TRY(state_->stream_of(context, raw));
  const auto found = state_->executables.find(executable);
  if (found == state_->executables.end() || found->second.device != stream->device)
    return driver_failure(kInvalidHandle);
  ++state_->counters.graph_launches;
  // Ops go through issue, so launching into a capturing stream records them. The first failing op
  // stops the rest, and the ops before it have already taken effect.
  for (const Op& op : found->second.ops) MORVEX_TRY(state_->issue(*stream, op));
  return {};
}

Result<void> EmulatedBinding::destroy_graph_exec(driver::RawContext context,
                                                 driver::RawGraphExec executable) {
  std::lock_guard lock(state_->mutex);
  MORVEX_TRY(state_->device_of(context));
  if (state_->executables.erase(executable) == 0) return driver_failure(kInvalidHandle);
  return {};
}

Result<void> EmulatedBinding::destroy_graph(driver::RawContext context, driver::RawGraph raw) {
  std::lock_guard lock(state_->mutex);
  MORVEX_TRY(state_->device_of(context));
  const auto found = state_->graphs.find(raw);
  if (found == state_->graphs.end()) return driver_failure(kInvalidHandle);
  // Only the graph's nodes are forgotten. An executable copied from it still runs, but
  // set_exec_memcpy_node_params then refuses those nodes with kInvalidHandle.
  for (driver::RawGraphNode node : found->second.nodes) state_->nodes.erase(node);
  state_->graphs.erase(found);
  return {};
}

Result<std::vector<driver::RawGraphNode>> EmulatedBinding::graph_nodes(driver::RawContext context,
                                                                       driver::RawGraph raw) {
  std::lock_guard lock(state_->mutex);
  MORVEX_TRY(state_->device_of(context));
  const auto found = state_->graphs.find(raw);
  if (found == state_->graphs.end()) return driver_failure(kInvalidHandle);
  return found->second.nodes;
}

Result<bool> EmulatedBinding::is_memcpy_node(driver::RawContext context, driver::RawGraphNode node) {
  std::lock_guard lock(state_->mutex);
  MORVEX_TRY(state_->device_of(context));
  const auto found = state_->nodes.find(node);
  if (found == state_->nodes.end()) return driver_failure(kInvalidHandle);
  const auto& [graph, index] = found->second;
  // at() finds the graph, because destroy_graph erases every node together with its graph.
  return std::holds_alternative<CopyOp>(state_->graphs.at(graph).ops[index]);
}

Result<driver::MemcpyNodeParams> EmulatedBinding::memcpy_node_params(driver::RawContext context,
                                                                     driver::RawGraphNode node) {
  std::lock_guard lock(state_->mutex);
  MORVEX_TRY(state_->device_of(context));
  const auto found = state_->nodes.find(node);
  if (found == state_->nodes.end()) return driver_failure(kInvalidHandle);
  const auto& [graph, index] = found->second;
  const auto* copy = std::get_if<CopyOp>(&state_->graphs.at(graph).ops[index]);
  if (copy == nullptr) return driver_failure(kInvalidValue, "not a memcpy node");
  return copy->params;
}

Result<void> EmulatedBinding::set_exec_memcpy_node_params(driver::RawContext context,
                                                          driver::RawGraphExec executable,
                                                          driver::RawGraphNode node,
                                                          const driver::MemcpyNodeParams& params) {
  std::lock_guard lock(state_->mutex);
  const int device = MORVEX_TRY(state_->device_of(context));
  const auto exec = state_->executables.find(executable);
  const auto found = state_->nodes.find(node);
  if (exec == state_->executables.end() || found == state_->nodes.end() || exec->second.device != device)
    return driver_failure(kInvalidHandle);
  // The index is the node's position in its captured graph, and the executable must hold the same
  // node there; a node of another graph at the same index is refused.
  const std::size_t index = found->second.second;
  if (index >= exec->second.nodes.size() || exec->second.nodes[index] != node)
    return driver_failure(kInvalidValue, "the node is not part of this executable graph");
  auto* copy = std::get_if<CopyOp>(&exec->second.ops[index]);
  if (copy == nullptr) return driver_failure(kInvalidValue, "not a memcpy node");
  // As the driver, an update may move a copy but not change which memories it joins.
  if (params.src_memory_type != copy->params.src_memory_type ||
      params.dst_memory_type != copy->params.dst_memory_type)
    return driver_failure(kInvalidValue, "an update changes a memory type of the copy");
  // The new device ranges are checked against live allocations now, so a bad update fails here
  // rather than at graph launch.
  if (params.src_memory_type == kDeviceMemory)
    MORVEX_TRY(state_->host_range(device, params.src_device, params.width_in_bytes, "a copy source"));
  if (params.dst_memory_type == kDeviceMemory)
    MORVEX_TRY(state_->host_range(device, params.dst_device, params.width_in_bytes, "a copy destination"));
  // Only the executable's copy changes; the graph it was instantiated from keeps its old
  // parameters.
  copy->params = params;
  ++state_->counters.memcpy_node_updates;
  return {};
}

}  // namespace morvex::cuda::emulation
