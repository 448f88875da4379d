#include "cuda/driver/device_objects.hpp"

#include "support/format.hpp"

namespace morvex::cuda {

// ---- contexts and streams ---------------------------------------------------------------

Result<std::shared_ptr<const CudaContext>> CudaContext::create(std::shared_ptr<Binding> binding,
                                                               std::size_t ordinal) {
  auto failed = [](const std::string& error) {
    return fail(format("failed to create CUDA context: {}", error));
  };
  Result<RawContext> raw = binding->retain_primary_context(ordinal);
  if (!raw) return failed(raw.error());
  Result<RawStream> stream = binding->create_stream(*raw);
  if (!stream) {
    (void)binding->release_primary_context(ordinal);
    return failed(stream.error());
  }
  return std::make_shared<const CudaContext>(Token{}, std::move(binding), *raw, ordinal, *stream);
}

CudaContext::~CudaContext() {
  (void)binding_->destroy_stream(raw_, default_stream_);
  (void)binding_->release_primary_context(ordinal_);
}

std::shared_ptr<const CudaStream> CudaContext::default_stream() const {
  return std::make_shared<const CudaStream>(shared_from_this(), default_stream_, false);
}

Result<std::shared_ptr<const CudaStream>> CudaStream::create(std::shared_ptr<const CudaContext> context) {
  const RawStream raw = MORVEX_TRY(context->binding().create_stream(context->raw()));
  return std::make_shared<const CudaStream>(std::move(context), raw, true);
}

CudaStream::~CudaStream() {
  if (owned_) (void)binding().destroy_stream(context_->raw(), raw_);
}

Result<void> CudaStream::synchronize() const { return binding().synchronize(context_->raw(), raw_); }

// ---- memory -----------------------------------------------------------------------------

Result<std::size_t> device_byte_count(std::size_t len, std::size_t element_bytes) {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(len, element_bytes, &bytes)) {
    return fail(format("{} elements of {} bytes exceed the address space", len, element_bytes));
  }
  return bytes;
}

Result<DeviceMemory> DeviceMemory::allocate(std::shared_ptr<const CudaStream> stream, std::size_t bytes) {
  if (bytes == 0) return DeviceMemory(std::move(stream), DeviceAllocation{0, 0, true});
  const DeviceAllocation allocation =
      MORVEX_TRY(stream->binding().allocate(stream->context().raw(), stream->raw(), bytes));
  return DeviceMemory(std::move(stream), allocation);
}

DeviceMemory& DeviceMemory::operator=(DeviceMemory&& other) noexcept {
  if (this != &other) {
    release();
    stream_ = std::move(other.stream_);
    allocation_ = std::exchange(other.allocation_, {});
  }
  return *this;
}

void DeviceMemory::release() noexcept {
  if (allocation_.bytes == 0 || stream_ == nullptr) return;
  (void)stream_->binding().free(stream_->context().raw(), stream_->raw(), allocation_);
  allocation_ = {};
}

Result<void> DeviceMemory::fill_zero() const {
  if (allocation_.bytes == 0) return {};
  return stream_->binding().memset_bytes(stream_->context().raw(), stream_->raw(), allocation_.address, 0,
                                         allocation_.bytes);
}

Result<void> DeviceMemory::upload_prefix(const void* source, std::size_t bytes) const {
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

Result<void> DeviceMemory::copy_from(const DeviceMemory& source) const {
  MORVEX_ASSERT(source.bytes() == allocation_.bytes, "a device copy must cover the whole buffer");
  if (allocation_.bytes == 0) return {};
  return stream_->binding().copy_device_to_device(stream_->context().raw(), stream_->raw(),
                                                  allocation_.address, source.address(), allocation_.bytes);
}

// ---- modules and functions --------------------------------------------------------------

Result<std::shared_ptr<const CudaModule>> CudaModule::load(std::shared_ptr<const CudaContext> context,
                                                           const CompiledProgram& program) {
  Result<RawModule> raw = context->binding().load_module(context->raw(), program);
  if (!raw) return fail(format("failed to load CUDA device program: {}", raw.error()));
  return std::make_shared<const CudaModule>(std::move(context), *raw);
}

CudaModule::~CudaModule() { (void)context_->binding().unload_module(context_->raw(), raw_); }

Result<CudaFunction> CudaModule::function(const std::string& name) const {
  const RawFunction raw = MORVEX_TRY(context_->binding().get_function(context_->raw(), raw_, name));
  return CudaFunction(shared_from_this(), raw);
}

Result<int> CudaFunction::attribute(FunctionAttribute attribute) const {
  const CudaContext& context = module_->context();
  return context.binding().function_attribute(context.raw(), raw_, attribute);
}

Result<void> CudaFunction::launch(const LaunchConfig& config, const CudaStream& stream,
                                  const KernelArgs& args) const {
  const CudaContext& context = module_->context();
  return context.binding().launch_kernel(context.raw(), raw_, config, stream.raw(), args);
}

// ---- graphs -----------------------------------------------------------------------------

Result<void> CudaGraph::begin_capture(const CudaStream& stream) {
  return stream.binding().begin_capture(stream.context().raw(), stream.raw());
}

Result<std::optional<CudaGraph>> CudaGraph::end_capture(const CudaStream& stream) {
  const std::optional<RawGraph> raw =
      MORVEX_TRY(stream.binding().end_capture(stream.context().raw(), stream.raw()));
  if (!raw) return std::optional<CudaGraph>();
  return std::optional<CudaGraph>(CudaGraph(stream.shared_context(), *raw));
}

CudaGraph::~CudaGraph() {
  if (raw_) (void)context_->binding().destroy_graph(context_->raw(), *raw_);
}

Result<CudaGraphExec> CudaGraph::instantiate() const {
  const RawGraphExec raw = MORVEX_TRY(context_->binding().instantiate_graph(context_->raw(), *raw_));
  return CudaGraphExec(context_, raw);
}

Result<std::vector<RawGraphNode>> CudaGraph::nodes() const {
  return context_->binding().graph_nodes(context_->raw(), *raw_);
}

Result<bool> CudaGraph::is_memcpy_node(RawGraphNode node) const {
  return context_->binding().is_memcpy_node(context_->raw(), node);
}

Result<MemcpyNodeParams> CudaGraph::memcpy_params(RawGraphNode node) const {
  return context_->binding().memcpy_node_params(context_->raw(), node);
}

CudaGraphExec::~CudaGraphExec() {
  if (raw_) (void)context_->binding().destroy_graph_exec(context_->raw(), *raw_);
}

Result<void> CudaGraphExec::launch(const CudaStream& stream) const {
  return context_->binding().launch_graph(stream.context().raw(), *raw_, stream.raw());
}

Result<void> CudaGraphExec::set_memcpy_params(RawGraphNode node, const MemcpyNodeParams& params,
                                              const CudaContext& context) const {
  return context_->binding().set_exec_memcpy_node_params(context.raw(), *raw_, node, params);
}

}  // namespace morvex::cuda
