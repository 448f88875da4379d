/*
 * Wraps the raw handles a `Binding` hands out in owning C++ objects, each releasing its handle in
 * its destructor and forwarding every operation to the binding together with its context's raw
 * handle. A `Context` retains the device's primary context and creates the default stream in one
 * step. `Stream`, `DeviceMemory`, `Module`, `Function`, `Graph` and `GraphExec` each hold a shared
 * pointer to the object they depend on, so a parent is released only after its last dependant.
 * Failures come back as `Result` values, while destructors drop the binding's result because they
 * cannot report it.
 */
#include "cuda/driver/device_objects.hpp"

#include "support/format.hpp"

namespace morvex::cuda::driver {

// ---- contexts and streams ---------------------------------------------------------------

Result<std::shared_ptr<const Context>> Context::create(std::shared_ptr<Binding> binding,
                                                       std::size_t ordinal) {
  // Both failure paths of `create` pass through this lambda, so they carry the same prefix before
  // the driver's error.
  auto failed = [](const std::string& error) {
    return fail(format("failed to create CUDA context: {}", error));
  };
  Result<RawContext> raw = binding->retain_primary_context(ordinal);
  if (!raw) return failed(raw.error());
  Result<RawStream> stream = binding->create_stream(*raw);
  // The retain at 15 has no owner yet, so it is released here by hand; without this a failed
  // stream creation would leave the primary context retained with no `Context` to release it.
  if (!stream) {
    (void)binding->release_primary_context(ordinal);
    return failed(stream.error());
  }
  // `Token` is private, so only `create` can reach this public constructor, yet `make_shared` can
  // still call it; from here the `Context` owns both the retain and the stream.
  return std::make_shared<const Context>(Token{}, std::move(binding), *raw, ordinal, *stream);
}

// The default stream belongs to the primary context, so it is destroyed before the context is
// released.
Context::~Context() {
  (void)binding_->destroy_stream(raw_, default_stream_);
  (void)binding_->release_primary_context(ordinal_);
}

std::shared_ptr<const Stream> Context::default_stream() const {
  // Each call builds a new wrapper with `owned` false, so dropping it never destroys the default
  // stream, which `~Context` handles. `shared_from_this` needs the `Context` to be held by a
  // `shared_ptr`, as `create` ensures.
  return std::make_shared<const Stream>(shared_from_this(), default_stream_, false);
}

Result<std::shared_ptr<const Stream>> Stream::create(std::shared_ptr<const Context> context) {
  const RawStream raw = MORVEX_TRY(context->binding().create_stream(context->raw()));
  // `owned` is true, so `~Stream` destroys this stream; the stream's shared pointer keeps the
  // context alive until then.
  return std::make_shared<const Stream>(std::move(context), raw, true);
}

Stream::~Stream() {
  if (owned_) (void)binding().destroy_stream(context_->raw(), raw_);
}

Result<void> Stream::synchronize() const { return binding().synchronize(context_->raw(), raw_); }

// ---- memory -----------------------------------------------------------------------------

Result<std::size_t> device_byte_count(std::size_t len, std::size_t element_bytes) {
  std::size_t bytes = 0;
  // A wrapped product would under-allocate: with a 64-bit `size_t`, 2^62 elements of 8 bytes wrap
  // to 0 and would look like an empty buffer, so overflow becomes a failure instead.
  if (__builtin_mul_overflow(len, element_bytes, &bytes)) {
    return fail(format("{} elements of {} bytes exceed the address space", len, element_bytes));
  }
  return bytes;
}

Result<DeviceMemory> DeviceMemory::allocate(std::shared_ptr<const Stream> stream, std::size_t bytes) {
  // Zero bytes never reach the driver: the value holds address 0 and size 0, which `release` and
  // the copy methods treat as nothing to do.
  if (bytes == 0) return DeviceMemory(std::move(stream), DeviceAllocation{0, 0, true});
  const DeviceAllocation allocation =
      MORVEX_TRY(stream->binding().allocate(stream->context().raw(), stream->raw(), bytes));
  return DeviceMemory(std::move(stream), allocation);
}

DeviceMemory& DeviceMemory::operator=(DeviceMemory&& other) noexcept {
  // Guards self-move, which would otherwise free the very allocation the object keeps.
  if (this != &other) {
    // Frees the old allocation on its own stream before `stream_` is replaced, because `release`
    // reads `stream_`.
    release();
    stream_ = std::move(other.stream_);
    // Leaves `other` with a zero-size allocation, so its destructor frees nothing.
    allocation_ = std::exchange(other.allocation_, {});
  }
  return *this;
}

void DeviceMemory::release() noexcept {
  // A moved-from value has a null `stream_` and a zero size, and an empty allocation has a zero
  // size; neither is freed.
  if (allocation_.bytes == 0 || stream_ == nullptr) return;
  (void)stream_->binding().free(stream_->context().raw(), stream_->raw(), allocation_);
  // Clearing the allocation makes a second `release` a no-op.
  allocation_ = {};
}

Result<void> DeviceMemory::fill_zero(const Stream& stream) const {
  if (allocation_.bytes == 0) return {};
  return stream.binding().memset_bytes(stream.context().raw(), stream.raw(), allocation_.address, 0,
                                       allocation_.bytes);
}

Result<void> DeviceMemory::upload_prefix(const void* source, std::size_t bytes) const {
  // The copy always starts at offset 0; a shorter `bytes` leaves the rest of the memory as it was.
  MORVEX_ASSERT(bytes <= allocation_.bytes, "a device upload must fit the memory");
  if (bytes == 0) return {};
  return stream_->binding().copy_host_to_device(stream_->context().raw(), stream_->raw(), allocation_.address,
                                                source, bytes);
}

Result<void> DeviceMemory::read(void* destination) const {
  if (allocation_.bytes == 0) return {};
  return stream_->binding().read_device_to_host(stream_->context().raw(), stream_->raw(), destination,
                                                allocation_.address, allocation_.bytes);
}

Result<void> DeviceMemory::copy_from(const DeviceMemory& source, const Stream& stream) const {
  // Sizes must match exactly; the explicit `stream` lets the copy be recorded on a capture stream
  // rather than on this memory's own stream.
  MORVEX_ASSERT(source.bytes() == allocation_.bytes, "a device copy must cover the whole buffer");
  if (allocation_.bytes == 0) return {};
  return stream.binding().copy_device_to_device(stream.context().raw(), stream.raw(), allocation_.address,
                                                source.address(), allocation_.bytes);
}

// ---- modules and functions --------------------------------------------------------------

Result<std::shared_ptr<const Module>> Module::load(std::shared_ptr<const Context> context,
                                                   const CompiledProgram& program) {
  // The driver's error is wrapped with a fixed prefix rather than returned as is.
  Result<RawModule> raw = context->binding().load_module(context->raw(), program);
  if (!raw) return fail(format("failed to load CUDA device program: {}", raw.error()));
  return std::make_shared<const Module>(std::move(context), *raw);
}

Module::~Module() { (void)context_->binding().unload_module(context_->raw(), raw_); }

Result<Function> Module::function(const std::string& name) const {
  const RawFunction raw = MORVEX_TRY(context_->binding().get_function(context_->raw(), raw_, name));
  // `shared_from_this` hands the `Function` a share of the module, so the module cannot be
  // unloaded while a function of it still exists.
  return Function(shared_from_this(), raw);
}

Result<int> Function::attribute(FunctionAttribute attribute) const {
  const Context& context = module_->context();
  return context.binding().function_attribute(context.raw(), raw_, attribute);
}

Result<void> Function::launch(const LaunchConfig& config, const Stream& stream,
                              const KernelArgs& args) const {
  const Context& context = module_->context();
  return context.binding().launch_kernel(context.raw(), raw_, config, stream.raw(), args);
}

// ---- graphs -----------------------------------------------------------------------------

Result<void> Graph::begin_capture(const Stream& stream, CaptureMode mode) {
  return stream.binding().begin_capture(stream.context().raw(), stream.raw(), mode);
}

Result<std::optional<Graph>> Graph::end_capture(const Stream& stream) {
  const std::optional<RawGraph> raw =
      MORVEX_TRY(stream.binding().end_capture(stream.context().raw(), stream.raw()));
  // An empty capture is not an error: it yields an empty optional.
  if (!raw) return std::optional<Graph>();
  // The graph shares the capturing stream's context, which keeps that context alive.
  return std::optional<Graph>(Graph(stream.shared_context(), *raw));
}

Graph::~Graph() {
  // A moved-from graph holds `nullopt` and destroys nothing.
  if (raw_) (void)context_->binding().destroy_graph(context_->raw(), *raw_);
}

Result<GraphExec> Graph::instantiate(InstantiateFlags flags) const {
  // The executable form shares the graph's context but is independent of the `Graph` object, which
  // may be dropped first.
  const RawGraphExec raw = MORVEX_TRY(context_->binding().instantiate_graph(context_->raw(), *raw_, flags));
  return GraphExec(context_, raw);
}

Result<std::vector<RawGraphNode>> Graph::nodes() const {
  return context_->binding().graph_nodes(context_->raw(), *raw_);
}

Result<bool> Graph::is_memcpy_node(RawGraphNode node) const {
  return context_->binding().is_memcpy_node(context_->raw(), node);
}

Result<MemcpyNodeParams> Graph::memcpy_params(RawGraphNode node) const {
  return context_->binding().memcpy_node_params(context_->raw(), node);
}

GraphExec::~GraphExec() {
  if (raw_) (void)context_->binding().destroy_graph_exec(context_->raw(), *raw_);
}

Result<void> GraphExec::launch(const Stream& stream) const {
  // The launch uses the raw context of `stream` rather than `context_`.
  return context_->binding().launch_graph(stream.context().raw(), *raw_, stream.raw());
}

Result<void> GraphExec::set_memcpy_params(RawGraphNode node, const MemcpyNodeParams& params,
                                          const Context& context) const {
  // The caller's `context` is used for the call, not the `context_` stored in this object.
  return context_->binding().set_exec_memcpy_node_params(context.raw(), *raw_, node, params);
}

}  // namespace morvex::cuda::driver
