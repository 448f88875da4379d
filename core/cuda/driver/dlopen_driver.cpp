// The dlopen binding's probes, NVRTC and driver calls.
#include <algorithm>
#include <climits>
#include <type_traits>

#include "cuda/driver/dlopen_binding.hpp"
#include "cuda/driver/probes.hpp"
#include "dlopen_binding_impl.hpp"
#include "status_text.hpp"
#include "support/format.hpp"

namespace morvex::cuda::driver {

namespace detail {

namespace {

// Returns the rendered driver error from the enclosing function when `call` fails.
#define MORVEX_CU(symbols, call)                                                                \
  do {                                                                                          \
    if (const abi::CUresult morvex_cu_result_ = (call); morvex_cu_result_ != abi::CUDA_SUCCESS) \
      return fail(driver_error_text(symbols, morvex_cu_result_));                               \
  } while (false)

// The members of a 3-D copy record: ours, the driver's.
#define MORVEX_MEMCPY3D_MEMBERS(X)  \
  X(src_x_in_bytes, srcXInBytes)    \
  X(src_y, srcY)                    \
  X(src_z, srcZ)                    \
  X(src_lod, srcLOD)                \
  X(src_memory_type, srcMemoryType) \
  X(src_host, srcHost)              \
  X(src_device, srcDevice)          \
  X(src_array, srcArray)            \
  X(reserved0, reserved0)           \
  X(src_pitch, srcPitch)            \
  X(src_height, srcHeight)          \
  X(dst_x_in_bytes, dstXInBytes)    \
  X(dst_y, dstY)                    \
  X(dst_z, dstZ)                    \
  X(dst_lod, dstLOD)                \
  X(dst_memory_type, dstMemoryType) \
  X(dst_host, dstHost)              \
  X(dst_device, dstDevice)          \
  X(dst_array, dstArray)            \
  X(reserved1, reserved1)           \
  X(dst_pitch, dstPitch)            \
  X(dst_height, dstHeight)          \
  X(width_in_bytes, WidthInBytes)   \
  X(height, Height)                 \
  X(depth, Depth)

// One member's value in the other record's type: pointers travel as plain integers.
template <class To, class From>
To member_cast(From value) {
  // When the target member is a pointer and the source an integer, the integer goes through
  // std::uintptr_t first, so reinterpret_cast gets an integer of pointer width and the pointer
  // carries the same bits.
  if constexpr (std::is_pointer_v<To> && !std::is_pointer_v<From>) {
    return reinterpret_cast<To>(static_cast<std::uintptr_t>(value));
  } else if constexpr (!std::is_pointer_v<To> && std::is_pointer_v<From>) {
    // The reverse direction: a pointer member is read as its std::uintptr_t value, then converted
    // to the target member's integer type.
    return static_cast<To>(reinterpret_cast<std::uintptr_t>(value));
  } else {
    // Both sides are pointers or both are not, such as two integer widths or an enumeration and an
    // integer. An ordinary static_cast does the work, and it narrows without any check when the
    // target is smaller.
    return static_cast<To>(value);
  }
}

// Value-initialises the driver record so every member starts at zero, then assigns each pair named
// in MORVEX_MEMCPY3D_MEMBERS. A member of the driver record that is not in that list keeps its
// zero.
abi::CUDA_MEMCPY3D to_abi_params(const MemcpyNodeParams& params) {
  abi::CUDA_MEMCPY3D out{};
// Each expansion assigns one driver member from ours; member_cast picks the conversion from the
// driver member's declared type.
#define MORVEX_TO_ABI(ours, theirs) out.theirs = member_cast<decltype(out.theirs)>(params.ours);
  MORVEX_MEMCPY3D_MEMBERS(MORVEX_TO_ABI)
#undef MORVEX_TO_ABI
  return out;
}

// The mirror of to_abi_params. It walks the same member list, so both directions cover the same
// fields, and it converts each driver member to the type of our member.
MemcpyNodeParams from_abi_params(const abi::CUDA_MEMCPY3D& params) {
  MemcpyNodeParams out;
#define MORVEX_FROM_ABI(ours, theirs) out.ours = member_cast<decltype(out.ours)>(params.theirs);
  MORVEX_MEMCPY3D_MEMBERS(MORVEX_FROM_ABI)
#undef MORVEX_FROM_ABI
  return out;
}

// Maps each of the three capture modes to the driver's constant. The switch has no default, so a
// mode outside the enumeration falls through to MORVEX_UNREACHABLE instead of returning an
// invented value.
int abi_capture_mode(CaptureMode mode) {
  switch (mode) {
    case CaptureMode::Global: return abi::CU_STREAM_CAPTURE_MODE_GLOBAL;
    case CaptureMode::ThreadLocal: return abi::CU_STREAM_CAPTURE_MODE_THREAD_LOCAL;
    case CaptureMode::Relaxed: return abi::CU_STREAM_CAPTURE_MODE_RELAXED;
  }
  MORVEX_UNREACHABLE("a capture mode outside its enumeration");
}

// None becomes 0, which sets no flag bits; AutoFreeOnLaunch becomes the driver's single flag. The
// result is passed to graph_instantiate as its flags word.
unsigned long long abi_instantiate_flags(InstantiateFlags flags) {
  switch (flags) {
    case InstantiateFlags::None: return 0;
    case InstantiateFlags::AutoFreeOnLaunch: return abi::CUDA_GRAPH_INSTANTIATE_FLAG_AUTO_FREE_ON_LAUNCH;
  }
  MORVEX_UNREACHABLE("instantiate flags outside their enumeration");
}

// The device of an ordinal; ordinals beyond the driver's int are invalid devices.
Result<abi::CUdevice> device_of(const DriverSymbols* symbols, std::size_t ordinal) {
  constexpr abi::CUresult kInvalidDevice = 101;
  // Ordinals above INT_MAX cannot be passed to device_get's int, so they are rejected before the
  // cast, with the text driver_error_text gives for kInvalidDevice. For example, ordinal
  // 2147483648 fails here, while 2147483647 reaches the driver.
  if (ordinal > static_cast<std::size_t>(INT_MAX)) return fail(driver_error_text(symbols, kInvalidDevice));
  abi::CUdevice device = 0;
  // The bound above keeps the cast to int exact. The driver writes the device handle into device,
  // and a failing result returns its rendered text.
  MORVEX_CU(symbols, symbols->device_get(&device, static_cast<int>(ordinal)));
  return device;
}

}  // namespace

// ---- probes and NVRTC -------------------------------------------------------------------

Result<void> DlopenBinding::ensure_driver_available() {
  // Delegates to the free probe, passing this binding's loader and the driver library names it was
  // constructed with.
  return driver::ensure_driver_available(*loader_, driver_names_);
}

// Checks only the NVRTC runtime through the same loader; it does not go through nvrtc_.
Result<void> DlopenBinding::ensure_nvrtc_available() { return ensure_nvrtc_runtime_available(*loader_); }

bool DlopenBinding::library_available(std::string_view base_name) {
  return driver::library_available(*loader_, base_name);
}

bool DlopenBinding::nccl_available() { return nccl_library_available(*loader_); }

Result<CompiledProgram> DlopenBinding::compile_program(std::string source) {
  // Symbols come from nvrtc_ and the candidate NVRTC libraries. A loading failure is reported as a
  // compile failure with the loader's reason appended, so callers get one kind of message for
  // both.
  Result<const NvrtcSymbols*> nvrtc = nvrtc_.get(*loader_, nvrtc_candidates());
  if (!nvrtc) return fail(format("failed to compile CUDA device program with NVRTC: {}", nvrtc.error()));
  // The first dereference takes the pointer out of the Result and the second reaches the symbol
  // table; source is moved into the compiler call.
  return nvrtc_compile(**nvrtc, std::move(source));
}

// ---- devices, contexts and streams ------------------------------------------------------

Result<const DriverSymbols*> DlopenBinding::driver() { return driver_.get(*loader_, driver_names_); }

// Makes context current on the calling thread and returns the driver symbols. Every driver method
// below runs through this first, so each call acts on the context it was given rather than on
// whatever was current.
Result<const DriverSymbols*> DlopenBinding::bound(RawContext context) {
  const DriverSymbols* symbols = MORVEX_TRY(driver());
  abi::CUcontext current = nullptr;
  MORVEX_CU(symbols, symbols->ctx_get_current(&current));
  // Sets the context only when it differs, so repeated calls on one context make one get call and
  // no set call.
  if (current != to_abi<abi::CUcontext>(context))
    MORVEX_CU(symbols, symbols->ctx_set_current(to_abi<abi::CUcontext>(context)));
  return symbols;
}

Result<int> DlopenBinding::device_count() {
  const DriverSymbols* symbols = MORVEX_TRY(driver());
  // The driver is initialised with flags 0 before any device query. device_count and
  // retain_primary_context both do this, while release_primary_context does not.
  MORVEX_CU(symbols, symbols->init(0));
  int count = 0;
  // The count comes straight from the driver and may be zero.
  MORVEX_CU(symbols, symbols->device_get_count(&count));
  return count;
}

// Retains the device's primary context; each successful retain is balanced by
// release_primary_context with the same ordinal.
Result<RawContext> DlopenBinding::retain_primary_context(std::size_t ordinal) {
  const DriverSymbols* symbols = MORVEX_TRY(driver());
  MORVEX_CU(symbols, symbols->init(0));
  // device_of rejects an ordinal that does not fit an int before the driver is asked.
  const abi::CUdevice device = MORVEX_TRY(device_of(symbols, ordinal));
  abi::CUcontext context = nullptr;
  MORVEX_CU(symbols, symbols->primary_ctx_retain(&context, device));
  return to_raw<RawContext>(context);
}

Result<void> DlopenBinding::release_primary_context(std::size_t ordinal) {
  const DriverSymbols* symbols = MORVEX_TRY(driver());
  // There is no init call here; the device lookup goes straight to the driver.
  const abi::CUdevice device = MORVEX_TRY(device_of(symbols, ordinal));
  MORVEX_CU(symbols, symbols->primary_ctx_release(device));
  return {};
}

Result<void> DlopenBinding::bind_context(RawContext context) {
  // Binding the context is the only effect wanted, so the symbols bound returns are dropped.
  MORVEX_TRY(bound(context));
  return {};
}

Result<RawStream> DlopenBinding::create_stream(RawContext context) {
  const DriverSymbols* symbols = MORVEX_TRY(bound(context));
  abi::CUstream stream = nullptr;
  // A non-blocking stream does not synchronise with the legacy default stream. Work queued here is
  // ordered only with other work on this stream and with explicit synchronisation.
  MORVEX_CU(symbols, symbols->stream_create(&stream, abi::CU_STREAM_NON_BLOCKING));
  return to_raw<RawStream>(stream);
}

Result<void> DlopenBinding::destroy_stream(RawContext context, RawStream stream) {
  const DriverSymbols* symbols = MORVEX_TRY(bound(context));
  MORVEX_CU(symbols, symbols->stream_destroy(to_abi<abi::CUstream>(stream)));
  return {};
}

Result<void> DlopenBinding::synchronize(RawContext context, RawStream stream) {
  const DriverSymbols* symbols = MORVEX_TRY(bound(context));
  // Blocks the calling thread until all work queued on the stream has finished.
  MORVEX_CU(symbols, symbols->stream_synchronize(to_abi<abi::CUstream>(stream)));
  return {};
}

// ---- memory -----------------------------------------------------------------------------

Result<DeviceAllocation> DlopenBinding::allocate(RawContext context, RawStream stream, std::size_t bytes) {
  const DriverSymbols* symbols = MORVEX_TRY(bound(context));
  abi::CUdeviceptr address = 0;
  // Tries the stream-ordered allocator first. On success the block is marked stream_ordered, so
  // free also returns it in stream order.
  const abi::CUresult result = symbols->mem_alloc_async(&address, bytes, to_abi<abi::CUstream>(stream));
  if (result == abi::CUDA_SUCCESS) return DeviceAllocation{address, bytes, true};
  // A device without memory pools: a plain allocation, released after a synchronisation.
  if (result != abi::CUDA_ERROR_NOT_SUPPORTED) return fail(driver_error_text(symbols, result));
  // Only CUDA_ERROR_NOT_SUPPORTED reaches this plain allocation; any other failure of the
  // asynchronous call has already returned. The false flag sends free down its synchronising path.
  MORVEX_CU(symbols, symbols->mem_alloc(&address, bytes));
  return DeviceAllocation{address, bytes, false};
}

Result<DeviceMemoryInfo> DlopenBinding::memory_info(RawContext context) {
  const DriverSymbols* symbols = MORVEX_TRY(bound(context));
  DeviceMemoryInfo info;
  // The driver writes the free and total byte counts for the bound context directly into the two
  // fields of info.
  MORVEX_CU(symbols, symbols->mem_get_info(&info.free, &info.total));
  return info;
}

Result<void> DlopenBinding::free(RawContext context, RawStream stream, DeviceAllocation allocation) {
  const DriverSymbols* symbols = MORVEX_TRY(bound(context));
  // The flag recorded by allocate decides how the block is released: a stream-ordered block is
  // freed in stream order, without waiting.
  if (allocation.stream_ordered) {
    MORVEX_CU(symbols, symbols->mem_free_async(allocation.address, to_abi<abi::CUstream>(stream)));
  } else {
    // A plain block is freed only after the stream drains, so kernels or copies still queued on it
    // cannot touch memory that has been released.
    MORVEX_CU(symbols, symbols->stream_synchronize(to_abi<abi::CUstream>(stream)));
    MORVEX_CU(symbols, symbols->mem_free(allocation.address));
  }
  return {};
}

Result<void> DlopenBinding::memset_bytes(RawContext context, RawStream stream, DevicePtr address,
                                         unsigned char value, std::size_t bytes) {
  const DriverSymbols* symbols = MORVEX_TRY(bound(context));
  // Sets each of the bytes to value. The call is queued on the stream and returns before the
  // device writes.
  MORVEX_CU(symbols, symbols->memset_d8_async(address, value, bytes, to_abi<abi::CUstream>(stream)));
  return {};
}

Result<void> DlopenBinding::copy_host_to_device(RawContext context, RawStream stream, DevicePtr destination,
                                                const void* source, std::size_t bytes) {
  const DriverSymbols* symbols = MORVEX_TRY(bound(context));
  // From pageable memory the driver stages the bytes before it returns.
  MORVEX_CU(symbols, symbols->memcpy_htod_async(destination, source, bytes, to_abi<abi::CUstream>(stream)));
  return {};
}

Result<void> DlopenBinding::read_device_to_host(RawContext context, RawStream stream, void* destination,
                                                DevicePtr source, std::size_t bytes) {
  const DriverSymbols* symbols = MORVEX_TRY(bound(context));
  // The copy is queued and then the stream is synchronised, so destination holds the bytes when
  // this method returns. Unlike the other copies, this one blocks.
  MORVEX_CU(symbols, symbols->memcpy_dtoh_async(destination, source, bytes, to_abi<abi::CUstream>(stream)));
  MORVEX_CU(symbols, symbols->stream_synchronize(to_abi<abi::CUstream>(stream)));
  return {};
}

Result<void> DlopenBinding::copy_device_to_device(RawContext context, RawStream stream, DevicePtr destination,
                                                  DevicePtr source, std::size_t bytes) {
  const DriverSymbols* symbols = MORVEX_TRY(bound(context));
  // The copy is only queued; the caller must synchronise the stream before relying on destination.
  MORVEX_CU(symbols, symbols->memcpy_dtod_async(destination, source, bytes, to_abi<abi::CUstream>(stream)));
  return {};
}

// ---- modules and launches ---------------------------------------------------------------

Result<RawModule> DlopenBinding::load_module(RawContext context, const CompiledProgram& program) {
  const DriverSymbols* symbols = MORVEX_TRY(bound(context));
  abi::CUmodule module = nullptr;
  // The PTX text is passed as a NUL-terminated string, and the driver loads the module into the
  // context just bound.
  MORVEX_CU(symbols, symbols->module_load_data(&module, program.ptx.c_str()));
  return to_raw<RawModule>(module);
}

Result<void> DlopenBinding::unload_module(RawContext context, RawModule module) {
  const DriverSymbols* symbols = MORVEX_TRY(bound(context));
  MORVEX_CU(symbols, symbols->module_unload(to_abi<abi::CUmodule>(module)));
  return {};
}

Result<RawFunction> DlopenBinding::get_function(RawContext context, RawModule module,
                                                const std::string& name) {
  const DriverSymbols* symbols = MORVEX_TRY(bound(context));
  abi::CUfunction function = nullptr;
  // name.c_str() gives the driver the NUL-terminated entry name to look up in the module.
  MORVEX_CU(symbols, symbols->module_get_function(&function, to_abi<abi::CUmodule>(module), name.c_str()));
  return to_raw<RawFunction>(function);
}

Result<int> DlopenBinding::function_attribute(RawContext context, RawFunction function,
                                              FunctionAttribute attribute) {
  const DriverSymbols* symbols = MORVEX_TRY(bound(context));
  int code = 0;
  // Translates our attribute into the driver's attribute code before the query.
  switch (attribute) {
    case FunctionAttribute::MaxThreadsPerBlock: code = abi::CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK; break;
    case FunctionAttribute::Registers: code = abi::CU_FUNC_ATTRIBUTE_NUM_REGS; break;
  }
  int value = 0;
  // The driver writes the attribute's value into value. For example, MaxThreadsPerBlock yields the
  // largest block size this function can be launched with.
  MORVEX_CU(symbols, symbols->func_get_attribute(&value, code, to_abi<abi::CUfunction>(function)));
  return value;
}

Result<void> DlopenBinding::launch_kernel(RawContext context, RawFunction function,
                                          const LaunchConfig& config, RawStream stream,
                                          const KernelArgs& args) {
  const DriverSymbols* symbols = MORVEX_TRY(bound(context));
  // The driver reads each argument through its address; every value sits at the start of
  // its union, whatever its type.
  std::vector<void*> parameters;
  // Holds one address per argument, in the order args holds them. These pointers point into args,
  // which stays alive for the whole launch call.
  parameters.reserve(args.args().size());
  for (const KernelArgs::Arg& arg : args.args()) {
    // The const_cast is there because the driver's parameter array is void**; the driver only
    // reads through these addresses.
    parameters.push_back(const_cast<void*>(static_cast<const void*>(&arg.value)));
  }
  // With no arguments a null array is passed instead of a pointer into an empty vector, and the
  // final null means no extra launch options. The kernel is queued and this returns before it
  // runs.
  MORVEX_CU(symbols, symbols->launch_kernel(to_abi<abi::CUfunction>(function), config.grid_x, config.grid_y,
                                            config.grid_z, config.block_x, config.block_y, config.block_z,
                                            config.shared_bytes, to_abi<abi::CUstream>(stream),
                                            parameters.empty() ? nullptr : parameters.data(), nullptr));
  return {};
}

// ---- stream capture and graphs ----------------------------------------------------------

Result<void> DlopenBinding::begin_capture(RawContext context, RawStream stream, CaptureMode mode) {
  const DriverSymbols* symbols = MORVEX_TRY(bound(context));
  // The mode is translated through abi_capture_mode. From here until end_capture, work queued on
  // the stream is recorded into a graph instead of being run.
  MORVEX_CU(symbols, symbols->stream_begin_capture(to_abi<abi::CUstream>(stream), abi_capture_mode(mode)));
  return {};
}

Result<std::optional<RawGraph>> DlopenBinding::end_capture(RawContext context, RawStream stream) {
  const DriverSymbols* symbols = MORVEX_TRY(bound(context));
  abi::CUgraph graph = nullptr;
  // Ends the capture that begin_capture started on this stream and receives the recorded graph.
  MORVEX_CU(symbols, symbols->stream_end_capture(to_abi<abi::CUstream>(stream), &graph));
  // A successful end can still leave graph null; that case becomes an empty optional rather than a
  // null handle.
  if (graph == nullptr) return std::optional<RawGraph>();
  return std::optional<RawGraph>(to_raw<RawGraph>(graph));
}

Result<RawGraphExec> DlopenBinding::instantiate_graph(RawContext context, RawGraph graph,
                                                      InstantiateFlags flags) {
  const DriverSymbols* symbols = MORVEX_TRY(bound(context));
  abi::CUgraphExec executable = nullptr;
  // The flags word comes from abi_instantiate_flags, so None passes 0.
  MORVEX_CU(symbols,
            symbols->graph_instantiate(&executable, to_abi<abi::CUgraph>(graph), abi_instantiate_flags(flags)));
  return to_raw<RawGraphExec>(executable);
}

Result<void> DlopenBinding::launch_graph(RawContext context, RawGraphExec executable, RawStream stream) {
  const DriverSymbols* symbols = MORVEX_TRY(bound(context));
  // Queues the whole executable graph on the stream and returns without waiting.
  MORVEX_CU(symbols,
            symbols->graph_launch(to_abi<abi::CUgraphExec>(executable), to_abi<abi::CUstream>(stream)));
  return {};
}

Result<void> DlopenBinding::destroy_graph_exec(RawContext context, RawGraphExec executable) {
  const DriverSymbols* symbols = MORVEX_TRY(bound(context));
  // Destroys only the executable form; the graph it was built from is destroyed separately by
  // destroy_graph.
  MORVEX_CU(symbols, symbols->graph_exec_destroy(to_abi<abi::CUgraphExec>(executable)));
  return {};
}

Result<void> DlopenBinding::destroy_graph(RawContext context, RawGraph graph) {
  const DriverSymbols* symbols = MORVEX_TRY(bound(context));
  MORVEX_CU(symbols, symbols->graph_destroy(to_abi<abi::CUgraph>(graph)));
  return {};
}

Result<std::vector<RawGraphNode>> DlopenBinding::graph_nodes(RawContext context, RawGraph graph) {
  const DriverSymbols* symbols = MORVEX_TRY(bound(context));
  std::size_t count = 0;
  // First pass: a null array asks only for the node count.
  MORVEX_CU(symbols, symbols->graph_get_nodes(to_abi<abi::CUgraph>(graph), nullptr, &count));
  std::vector<abi::CUgraphNode> nodes(count);
  // filled goes in as the array's capacity and comes back as the driver's count. For example, with
  // count 4 the vector holds 4 handles, and if the second answer were 6, only those 4 would be
  // kept.
  std::size_t filled = count;
  MORVEX_CU(symbols, symbols->graph_get_nodes(to_abi<abi::CUgraph>(graph), nodes.data(), &filled));
  // The second answer counts the graph's nodes again; only what the array holds is read.
  nodes.resize(std::min(filled, count));
  std::vector<RawGraphNode> out;
  out.reserve(nodes.size());
  for (abi::CUgraphNode node : nodes) out.push_back(to_raw<RawGraphNode>(node));
  return out;
}

Result<bool> DlopenBinding::is_memcpy_node(RawContext context, RawGraphNode node) {
  const DriverSymbols* symbols = MORVEX_TRY(bound(context));
  int type = 0;
  // The driver writes the node's type code, and only the memcpy type gives true.
  MORVEX_CU(symbols, symbols->graph_node_get_type(to_abi<abi::CUgraphNode>(node), &type));
  return type == abi::CU_GRAPH_NODE_TYPE_MEMCPY;
}

Result<MemcpyNodeParams> DlopenBinding::memcpy_node_params(RawContext context, RawGraphNode node) {
  const DriverSymbols* symbols = MORVEX_TRY(bound(context));
  // Zeroed before the driver fills it, then converted member by member through from_abi_params.
  abi::CUDA_MEMCPY3D params{};
  MORVEX_CU(symbols, symbols->graph_memcpy_node_get_params(to_abi<abi::CUgraphNode>(node), &params));
  return from_abi_params(params);
}

Result<void> DlopenBinding::set_exec_memcpy_node_params(RawContext context, RawGraphExec executable,
                                                        RawGraphNode node, const MemcpyNodeParams& params) {
  const DriverSymbols* symbols = MORVEX_TRY(bound(context));
  // The driver-layout copy lives in this frame for the duration of the call; the context is also
  // passed as the call's last argument, besides being made current.
  const abi::CUDA_MEMCPY3D block = to_abi_params(params);
  MORVEX_CU(symbols, symbols->graph_exec_memcpy_node_set_params(to_abi<abi::CUgraphExec>(executable),
                                                                to_abi<abi::CUgraphNode>(node), &block,
                                                                to_abi<abi::CUcontext>(context)));
  return {};
}

#undef MORVEX_CU

}  // namespace detail

std::shared_ptr<Binding> make_dlopen_binding(std::shared_ptr<DynamicLoader> loader,
                                             std::span<const std::string> driver_names) {
  // The span's names are copied into a vector the binding owns, so the caller's storage need not
  // outlive the binding.
  return std::make_shared<detail::DlopenBinding>(
      std::move(loader), std::vector<std::string>(driver_names.begin(), driver_names.end()));
}

std::shared_ptr<Binding> system_binding() {
  // The shared_ptr is created once, on the first call, and is never deleted, so it is not
  // destroyed when the program exits. Initialising a local static runs once even if several
  // threads make the first call together. Every call returns a copy that shares the same binding.
  static const auto* binding = new std::shared_ptr<Binding>(make_dlopen_binding(system_loader()));
  return *binding;
}

}  // namespace morvex::cuda::driver
