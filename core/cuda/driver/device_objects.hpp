// Owners of device objects: contexts, streams, memory, modules, functions and graphs.
//
// Each owner holds the binding it came from and releases its object when dropped, so a
// plan's device state is ordinary C++ values. Ownership follows use: a stream keeps its
// context alive, a buffer the stream its memory is released on, a function its module.
// Dropping cannot report a failure; a release the driver refuses is left at that. No
// events are kept per buffer: the work of a plan goes to one stream, whose order is the
// only ordering the back end relies on; a caller that hands a buffer to another stream
// (a capture stream) orders the two streams itself.
//
//   Context           the primary context of one device, with one non-blocking stream
//                     that is its default stream (every copy and launch of a plan goes there)
//   Stream            a stream of a context: the default one, or one created for capture
//   DeviceBuffer      `n` elements of T; freed stream-ordered on its stream when dropped,
//                     never at once, because kernels queued on that stream may still read it
//   Module            a module loaded from a compiled program; `Function` one kernel of it
//   Graph, GraphExec  a captured graph and its executable form
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cuda/driver/binding.hpp"
#include "support/result.hpp"

namespace morvex::cuda::driver {

class Stream;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // Retains the primary context of the device and creates its default stream. Failure:
  // "failed to create CUDA context: {}" with the driver's error.
  static Result<std::shared_ptr<const Context>> create(std::shared_ptr<Binding> binding, std::size_t ordinal);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  Binding& binding() const { return *binding_; }
  const std::shared_ptr<Binding>& shared_binding() const { return binding_; }
  RawContext raw() const { return raw_; }
  std::size_t ordinal() const { return ordinal_; }
  // The context's default stream (shared by every user of the context).
  std::shared_ptr<const Stream> default_stream() const;
  // Makes the context current on the calling thread when it is not.
  Result<void> bind() const { return binding_->bind_context(raw_); }

 private:
  struct Token {};

 public:
  Context(Token, std::shared_ptr<Binding> binding, RawContext raw, std::size_t ordinal, RawStream stream)
      : binding_(std::move(binding)), raw_(raw), ordinal_(ordinal), default_stream_(stream) {}

 private:
  std::shared_ptr<Binding> binding_;
  RawContext raw_;
  std::size_t ordinal_;
  RawStream default_stream_;
};

class Stream {
 public:
  // A new non-blocking stream of the context, destroyed with its last owner.
  static Result<std::shared_ptr<const Stream>> create(std::shared_ptr<const Context> context);
  Stream(std::shared_ptr<const Context> context, RawStream raw, bool owned)
      : context_(std::move(context)), raw_(raw), owned_(owned) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  const Context& context() const { return *context_; }
  const std::shared_ptr<const Context>& shared_context() const { return context_; }
  Binding& binding() const { return context_->binding(); }
  RawStream raw() const { return raw_; }

  // Waits until everything issued on the stream has run.
  Result<void> synchronize() const;

 private:
  std::shared_ptr<const Context> context_;
  RawStream raw_;
  bool owned_;
};

// Bytes of device memory, released on `stream` when dropped. Zero bytes need no memory:
// such a value holds address 0 and every copy of it does nothing.
class DeviceMemory {
 public:
  static Result<DeviceMemory> allocate(std::shared_ptr<const Stream> stream, std::size_t bytes);
  DeviceMemory(DeviceMemory&& other) noexcept
      : stream_(std::move(other.stream_)), allocation_(std::exchange(other.allocation_, {})) {}
  DeviceMemory& operator=(DeviceMemory&& other) noexcept;
  DeviceMemory(const DeviceMemory&) = delete;
  DeviceMemory& operator=(const DeviceMemory&) = delete;
  ~DeviceMemory() { release(); }

  DevicePtr address() const { return allocation_.address; }
  std::size_t bytes() const { return allocation_.bytes; }
  const std::shared_ptr<const Stream>& stream() const { return stream_; }

  // Queued on this memory's stream, or on `stream` (of the same context).
  Result<void> fill_zero() const { return fill_zero(*stream_); }
  Result<void> fill_zero(const Stream& stream) const;
  // Copies exactly `bytes()` bytes; the host side must be that long.
  Result<void> upload(const void* source) const { return upload_prefix(source, allocation_.bytes); }
  // Copies `bytes` bytes, at most `bytes()`, to the start of the memory.
  Result<void> upload_prefix(const void* source, std::size_t bytes) const;
  Result<void> read(void* destination) const;
  // Copies the whole of `source`, which must be as long, on this memory's stream or on
  // `stream` (of the same context): work recorded on a capture stream must be issued there.
  Result<void> copy_from(const DeviceMemory& source) const { return copy_from(source, *stream_); }
  Result<void> copy_from(const DeviceMemory& source, const Stream& stream) const;

 private:
  DeviceMemory(std::shared_ptr<const Stream> stream, DeviceAllocation allocation)
      : stream_(std::move(stream)), allocation_(allocation) {}
  void release() noexcept;

  std::shared_ptr<const Stream> stream_;
  DeviceAllocation allocation_;
};

// `len()` elements of T on the device.
template <class T>
class DeviceBuffer {
 public:
  // Contents undefined.
  static Result<DeviceBuffer> allocate(std::shared_ptr<const Stream> stream, std::size_t len) {
    const std::size_t bytes = MORVEX_TRY(byte_count(len));
    return DeviceBuffer(MORVEX_TRY(DeviceMemory::allocate(std::move(stream), bytes)), len);
  }
  // Allocated, then every byte set to zero on the stream.
  static Result<DeviceBuffer> zeroed(std::shared_ptr<const Stream> stream, std::size_t len) {
    DeviceBuffer buffer = MORVEX_TRY(allocate(std::move(stream), len));
    MORVEX_TRY(buffer.memory_.fill_zero());
    return buffer;
  }

  std::size_t len() const { return len_; }
  DevicePtr address() const { return memory_.address(); }
  DevicePointer<T> pointer() const { return {memory_.address()}; }
  const std::shared_ptr<const Stream>& stream() const { return memory_.stream(); }
  const DeviceMemory& memory() const { return memory_; }

  Result<void> fill_zero() const { return memory_.fill_zero(); }
  Result<void> fill_zero(const Stream& stream) const { return memory_.fill_zero(stream); }
  // `values` must hold exactly `len()` elements.
  Result<void> upload(std::span<const T> values) const {
    MORVEX_ASSERT(values.size() == len_, "a device upload must cover the whole buffer");
    return memory_.upload(values.data());
  }
  // The first `values.size()` elements, at most `len()`; the rest keep their contents.
  Result<void> upload_prefix(std::span<const T> values) const {
    MORVEX_ASSERT(values.size() <= len_, "a device upload must fit the buffer");
    return memory_.upload_prefix(values.data(), values.size() * sizeof(T));
  }
  // The whole buffer, read synchronously.
  Result<std::vector<T>> read() const {
    std::vector<T> values(len_);
    MORVEX_TRY(memory_.read(values.data()));
    return values;
  }
  // The whole of `source`, which must be as long, on this buffer's stream or on `stream`.
  Result<void> copy_from(const DeviceBuffer& source) const { return memory_.copy_from(source.memory_); }
  Result<void> copy_from(const DeviceBuffer& source, const Stream& stream) const {
    return memory_.copy_from(source.memory_, stream);
  }

 private:
  DeviceBuffer(DeviceMemory memory, std::size_t len) : memory_(std::move(memory)), len_(len) {}
  static Result<std::size_t> byte_count(std::size_t len);

  DeviceMemory memory_;
  std::size_t len_;
};

// "{} elements of {} bytes exceed the address space" when the product overflows.
Result<std::size_t> device_byte_count(std::size_t len, std::size_t element_bytes);

template <class T>
Result<std::size_t> DeviceBuffer<T>::byte_count(std::size_t len) {
  return device_byte_count(len, sizeof(T));
}

class Function;

class Module : public std::enable_shared_from_this<Module> {
 public:
  // Failure: "failed to load CUDA device program: {}" with the driver's error.
  static Result<std::shared_ptr<const Module>> load(std::shared_ptr<const Context> context,
                                                    const CompiledProgram& program);
  Module(std::shared_ptr<const Context> context, RawModule raw) : context_(std::move(context)), raw_(raw) {}
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module();

  const Context& context() const { return *context_; }
  RawModule raw() const { return raw_; }
  // The kernel of that name; the failure is the driver's error.
  Result<Function> function(const std::string& name) const;

 private:
  std::shared_ptr<const Context> context_;
  RawModule raw_;
};

class Function {
 public:
  Function(std::shared_ptr<const Module> module, RawFunction raw) : module_(std::move(module)), raw_(raw) {}

  RawFunction raw() const { return raw_; }
  const Module& module() const { return *module_; }
  Result<int> attribute(FunctionAttribute attribute) const;
  // Launches on `stream`, with the function's context current; the failure is the
  // driver's error.
  Result<void> launch(const LaunchConfig& config, const Stream& stream, const KernelArgs& args) const;

 private:
  std::shared_ptr<const Module> module_;
  RawFunction raw_;
};

class GraphExec;

// A graph captured on a stream; destroyed when dropped.
class Graph {
 public:
  // Begins capturing `stream` in `mode`.
  static Result<void> begin_capture(const Stream& stream, CaptureMode mode);
  // Ends the capture; no graph when nothing was recorded.
  static Result<std::optional<Graph>> end_capture(const Stream& stream);

  Graph(Graph&& other) noexcept
      : context_(std::move(other.context_)), raw_(std::exchange(other.raw_, std::nullopt)) {}
  Graph& operator=(Graph&&) = delete;
  Graph(const Graph&) = delete;
  ~Graph();

  Result<GraphExec> instantiate(InstantiateFlags flags) const;
  // The nodes in the driver's order, and what the memcpy nodes among them copy.
  Result<std::vector<RawGraphNode>> nodes() const;
  Result<bool> is_memcpy_node(RawGraphNode node) const;
  Result<MemcpyNodeParams> memcpy_params(RawGraphNode node) const;

 private:
  Graph(std::shared_ptr<const Context> context, RawGraph raw) : context_(std::move(context)), raw_(raw) {}

  std::shared_ptr<const Context> context_;
  std::optional<RawGraph> raw_;
};

class GraphExec {
 public:
  GraphExec(std::shared_ptr<const Context> context, RawGraphExec raw)
      : context_(std::move(context)), raw_(raw) {}
  GraphExec(GraphExec&& other) noexcept
      : context_(std::move(other.context_)), raw_(std::exchange(other.raw_, std::nullopt)) {}
  GraphExec& operator=(GraphExec&&) = delete;
  GraphExec(const GraphExec&) = delete;
  ~GraphExec();

  Result<void> launch(const Stream& stream) const;
  // Points one memcpy node of this executable graph at new parameters, under `context`.
  Result<void> set_memcpy_params(RawGraphNode node, const MemcpyNodeParams& params,
                                 const Context& context) const;

 private:
  std::shared_ptr<const Context> context_;
  std::optional<RawGraphExec> raw_;
};

}  // namespace morvex::cuda::driver
