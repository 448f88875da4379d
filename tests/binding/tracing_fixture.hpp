// A probe module with the dtype, tensor and tracing areas registered, in a namespace
// where `m` is the module and `raises(call)` gives (class name, message) of a failure.
// `morvex._errors` is the package's own module loaded from the source tree, so tracer
// errors are raised as the package raises them. Each test ends with no trace in progress
// on the thread.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "python/control_flow/control_flow.hpp"
#include "python/dtype/dtype.hpp"
#include "python/eager/tensor_class.hpp"
#include "python/tensor/tensor.hpp"
#include "python/tensor_trace/trace_frames.hpp"
#include "python/trace_graph/trace_graph_class.hpp"
#include "python/trace_tensor_class/trace_tensor_class.hpp"
#include "tensor_ir/regions/region_walk.hpp"
#include "harness.hpp"

namespace morvex::py::test {

// An expression over batched tracers: the nodes it records after the inputs, the shape
// and whether the result is batched.
struct BatchedCase {
  const char* code;
  const char* listing;  // the nodes after the inputs
  Shape shape;
  bool batched;
};

class Tracing : public ::testing::Test {
 protected:
  void SetUp() override {
    Ref module = Ref::checked(PyModule_New("probe"));
    init_dtype(module.get());
    init_tensor(module.get());
    init_tensor_trace(module.get());
    init_control_flow(module.get());
    ns_ = Ref::checked(PyDict_New());
    PyDict_SetItemString(ns_.get(), "m", module.get());
    const std::string setup = std::string(
                                  "import sys, types, importlib.util\n"
                                  "saved = {name: sys.modules.get(name) for name in ('morvex', 'morvex._errors')}\n"
                                  "package = types.ModuleType('morvex')\n"
                                  "package.__path__ = []\n"
                                  "errors = importlib.util.module_from_spec(importlib.util.spec_from_file_location(\n"
                                  "    'morvex._errors', '") +
                              MORVEX_SOURCE_DIR +
                              "/morvex/_errors.py'))\n"
                              "errors.__spec__.loader.exec_module(errors)\n"
                              "sys.modules['morvex'], sys.modules['morvex._errors'] = package, errors\n";
    run(ns_.get(), setup.c_str());
    run(ns_.get(), kRaisesHelper);
  }

  void TearDown() override {
    trace_frames().clear();
    run(ns_.get(), "for name, module in saved.items():\n"
                   "    if module is None: sys.modules.pop(name, None)\n"
                   "    else: sys.modules[name] = module\n");
  }

  void python(const char* code) { run(ns_.get(), code); }

  PyObject* object(const char* name) { return PyDict_GetItemString(ns_.get(), name); }
  void set(const char* name, const Ref& value) { PyDict_SetItemString(ns_.get(), name, value.get()); }

  // The graph of the `TensorTraceGraph` named `name`.
  GraphHandle graph(const char* name) {
    const GraphHandle* handle = as_trace_graph(object(name));
    EXPECT_NE(handle, nullptr) << name;
    return handle == nullptr ? nullptr : *handle;
  }
  const TraceTensor& tracer(const char* name) { return *as_trace_tensor(object(name)); }

  // The IR listing of a graph, or of the graph named `name`.
  static std::string listing(const GraphHandle& graph) {
    return graph->with([](TensorIr& ir) { return ir.lower_text(regions::lower_text); }).value();
  }
  std::string listing(const char* name) { return listing(graph(name)); }
  std::size_t node_count(const GraphHandle& graph) {
    return graph->with([](TensorIr& ir) { return ir.node_count(); }).value();
  }

  Ref ns_;
};

}  // namespace morvex::py::test
