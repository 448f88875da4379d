// Every failure kind reaches Python as its class, and the raisers of the package's own
// classes follow their import, call and fallback rules whatever `morvex._errors` holds.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "python/binding/errors.hpp"
#include "harness.hpp"

namespace morvex::py {
namespace errors_test_local {

using test::run;

// Each test sees `morvex._errors` as it sets it up, below a stand-in `morvex` package
// (as imported when the extension runs); the fixture puts back what was there.
class PackageErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    // One namespace dict holds `saved`, `package`, `errors` and `e` for every step, from SetUp to
    // TearDown.
    ns_ = Ref::checked(PyDict_New());
    // Records each module entry, or the marker 'absent' if it is missing. An empty `__path__`
    // makes the module a package with no directory to search.
    run(ns_.get(), "import sys, types, importlib.util\n"
                   "names = ('morvex', 'morvex._errors')\n"
                   "saved = {name: sys.modules.get(name, 'absent') for name in names}\n"
                   "package = types.ModuleType('morvex')\n"
                   "package.__path__ = []\n");
  }
  void TearDown() override {
    // Entries missing before are removed again, and the others are reinstated. This also undoes
    // the None entries that tests set.
    run(ns_.get(), "for name, module in saved.items():\n"
                   "    if module == 'absent': sys.modules.pop(name, None)\n"
                   "    else: sys.modules[name] = module\n");
  }

  // The package's own module, loaded from the source tree.
  void use_package_module() {
    // `MORVEX_SOURCE_DIR` locates the real `_errors.py`. The module is executed under its package
    // name before both entries are registered in `sys.modules`.
    const std::string code = std::string("errors = importlib.util.module_from_spec(\n"
                                         "    importlib.util.spec_from_file_location(\n"
                                         "        'morvex._errors', '") +
                             MORVEX_SOURCE_DIR + "/morvex/_errors.py'))\n"
                                                 "errors.__spec__.loader.exec_module(errors)\n"
                                                 "sys.modules['morvex'] = package\n"
                                                 "sys.modules['morvex._errors'] = errors\n";
    run(ns_.get(), code.c_str());
  }

  // A module whose body is `code`.
  void use_module(const char* code) {
    // The body travels through the namespace dict instead of being spliced into code, so quotes
    // and newlines in it need no escaping.
    Ref body = Ref::checked(PyUnicode_FromString(code));
    PyDict_SetItemString(ns_.get(), "body", body.get());
    run(ns_.get(), "errors = types.ModuleType('morvex._errors')\n"
                   "exec(body, errors.__dict__)\n"
                   "sys.modules['morvex'] = package\n"
                   "sys.modules['morvex._errors'] = errors\n");
  }

  // Calls `raise` (which must leave an exception set) and checks the Python expression
  // `check` over the raised exception `e` and the module `errors`.
  void expect_raised(const std::function<void()>& raise, const std::string& check) {
    raise();
    // A fatal assertion here returns only from this helper, so a raiser that sets nothing skips
    // the check below.
    ASSERT_NE(PyErr_Occurred(), nullptr) << check;
    Ref error = test::take_exception();
    PyDict_SetItemString(ns_.get(), "e", error.get());
    // On failure, the assertion message shows the type and args of the exception actually raised.
    run(ns_.get(), ("assert " + check + ", (type(e), e.args)\n").c_str());
  }

  Ref ns_;
};

// Runs `body` through the boundary, which must report a failure.
void through_boundary(const std::function<void()>& body) {
  // The body returns None on success. A result other than nullptr means the body did not fail, and
  // the test reports it.
  PyObject* result = guarded([&] {
    body();
    return Ref::borrow(Py_None);
  });
  EXPECT_EQ(result, nullptr);
}

template <class E>
void unwrap_failed(E error) {
  // A failed `Result<int, E>` is unwrapped inside the boundary, so each error type E must be one
  // that `unwrap` raises.
  through_boundary([&] { unwrap(Result<int, E>(std::unexpected(std::move(error)))); });
}

TEST_F(PackageErrors, EveryFailureKindRaisesItsClass) {
  use_package_module();
  struct Case {
    std::function<void()> raise;
    const char* check;
  };
  // Plain strings become ValueError, and each boundary kind maps to its builtin class or to the
  // package class. An absent device shows as None.
  const Case cases[] = {
      {[] { unwrap_failed(std::string("node 3 does not exist")); },
       "type(e) is ValueError and e.args == ('node 3 does not exist',)"},
      {[] { unwrap_failed(BoundaryError{BoundaryKind::kTypeError, "wrong type"}); },
       "type(e) is TypeError and e.args == ('wrong type',)"},
      {[] { unwrap_failed(BoundaryError{BoundaryKind::kIndexError, "index 4 is out of range"}); },
       "type(e) is IndexError and e.args == ('index 4 is out of range',)"},
      {[] { unwrap_failed(BoundaryError{BoundaryKind::kBufferError, "read-only"}); },
       "type(e) is BufferError and e.args == ('read-only',)"},
      {[] { unwrap_failed(BoundaryError{BoundaryKind::kOverflowError, "too large"}); },
       "type(e) is OverflowError and e.args == ('too large',)"},
      {[] { unwrap_failed(BoundaryError{BoundaryKind::kTracerError, "tracer escaped"}); },
       "type(e) is errors.TracerError and e.args == ('tracer escaped',)"},
      {[] { unwrap_failed(UnsupportedOperation{"no jvp here", "jvp", std::nullopt}); },
       "type(e) is errors.UnsupportedOperationError and e.args == ('no jvp here',)"
       " and (e.op, e.device) == ('jvp', None)"},
      {[] { unwrap_failed(UnsupportedOperation{"no cuda", "compile", "cuda"}); },
       "type(e) is errors.UnsupportedOperationError and (str(e), e.op, e.device) =="
       " ('no cuda', 'compile', 'cuda')"},
      // The same through a Failure, a thrown BindingError and a void result.
      {[] { unwrap_failed(Failure(UnsupportedOperation{"m", "vmap", "mlx"})); },
       "type(e) is errors.UnsupportedOperationError and (e.op, e.device) == ('vmap', 'mlx')"},
      {[] { through_boundary([] { throw BindingError(BoundaryError{BoundaryKind::kIndexError, "i"}); }); },
       "type(e) is IndexError and e.args == ('i',)"},
      {[] {
         through_boundary([] { unwrap(Result<void, Failure>(std::unexpected(Failure("plain")))); });
       },
       "type(e) is ValueError and e.args == ('plain',)"},
      // Core assertions and unreachable points stay RuntimeError.
      {[] { through_boundary([] { MORVEX_UNREACHABLE("no such kind"); }); },
       "type(e) is RuntimeError and 'no such kind' in str(e)"},
  };
  // The cases run in order against the same loaded module, each clearing the exception it raised.
  for (const Case& c : cases) expect_raised(c.raise, c.check);
}

TEST_F(PackageErrors, RaisersUseThePackageClasses) {
  use_package_module();
  // The raisers are called directly, outside any boundary, and must still leave the exception set.
  expect_raised([] { tracer_error("tracer escaped"); },
                "type(e) is errors.TracerError and e.args == ('tracer escaped',)");
  expect_raised([] { unsupported_operation_error("no jvp", "jvp"); },
                "type(e) is errors.UnsupportedOperationError and (str(e), e.op, e.device) =="
                " ('no jvp', 'jvp', None)");
  expect_raised([] { device_operation_error("no cuda", "compile", "cuda"); },
                "type(e) is errors.UnsupportedOperationError and (str(e), e.op, e.device) =="
                " ('no cuda', 'compile', 'cuda')");
}

TEST_F(PackageErrors, FallBackWhenTheModuleOrItsClassesAreMissing) {
  // The fallback classes are fixed: TypeError for tracer errors and ValueError for both
  // unsupported-operation raisers, with only the message as args.
  const auto expect_fallbacks = [this] {
    expect_raised([] { tracer_error("m"); }, "type(e) is TypeError and e.args == ('m',)");
    expect_raised([] { unsupported_operation_error("m", "jvp"); },
                  "type(e) is ValueError and e.args == ('m',)");
    expect_raised([] { device_operation_error("m", "jvp", "cuda"); },
                  "type(e) is ValueError and e.args == ('m',)");
  };
  use_package_module();
  // A None entry in `sys.modules` makes Python's import of that name raise.
  run(ns_.get(), "sys.modules['morvex._errors'] = None\n");  // the import fails
  expect_fallbacks();
  use_package_module();
  run(ns_.get(), "sys.modules['morvex'] = None\n");  // so does the package's
  expect_fallbacks();
  use_module("");  // no attributes
  expect_fallbacks();
  // A class name bound to a non-class, and a callable that itself raises, both fall back. The
  // callable's RuntimeError does not escape.
  use_module("TracerError = 'not a class'\n"
             "def UnsupportedOperationError(message, **keywords):\n"
             "    raise RuntimeError('refused')\n");
  expect_fallbacks();
}

TEST_F(PackageErrors, TracerErrorRaisesWhateverClassIsThere) {
  use_module("class TracerError(RuntimeError):\n    pass\n");
  expect_raised([] { tracer_error("m"); },
                "type(e) is errors.TracerError and isinstance(e, RuntimeError) and e.args == ('m',)");
  // A class that is no exception cannot be raised: the interpreter's TypeError.
  use_module("TracerError = int\n");
  // `int` is found and raised as it stands, so the error comes from the interpreter, not from a
  // fallback.
  expect_raised([] { tracer_error("m"); },
                "type(e) is TypeError and str(e) == 'exceptions must derive from BaseException'");
}

TEST_F(PackageErrors, UnsupportedOperationErrorIsCalledAndItsResultRaised) {
  // The callable's result is raised as is (identity is checked). Keywords arrive as op, then
  // device.
  use_module("made = []\n"
             "def UnsupportedOperationError(message, **keywords):\n"
             "    made.append(KeyError(message, list(keywords.items())))\n"
             "    return made[-1]\n");
  expect_raised([] { unsupported_operation_error("m", "jvp"); },
                "e is errors.made[-1] and e.args == ('m', [('op', 'jvp')])");
  expect_raised([] { device_operation_error("m", "jvp", "cuda"); },
                "e is errors.made[-1] and e.args == ('m', [('op', 'jvp'), ('device', 'cuda')])");

  // Returning a class makes Python instantiate it with no arguments, hence empty args.
  use_module("UnsupportedOperationError = lambda message, **keywords: LookupError\n");
  expect_raised([] { unsupported_operation_error("m", "jvp"); },
                "type(e) is LookupError and e.args == ()");

  use_module("UnsupportedOperationError = lambda message, **keywords: 5\n");
  expect_raised([] { device_operation_error("m", "jvp", "cuda"); },
                "type(e) is TypeError and str(e) == 'exceptions must derive from BaseException'");
}

TEST_F(PackageErrors, AClassRejectingTheDeviceKeywordFallsBackForDevices) {
  // The constructor accepts only `op`, so the call without a device succeeds, while the one
  // passing `device` fails inside it and falls back to ValueError.
  use_module("class UnsupportedOperationError(ValueError):\n"
             "    def __init__(self, message, *, op):\n"
             "        super().__init__(message)\n"
             "        self.op = op\n");
  expect_raised([] { unsupported_operation_error("m", "jvp"); },
                "type(e) is errors.UnsupportedOperationError and e.op == 'jvp'");
  expect_raised([] { device_operation_error("m", "jvp", "cuda"); },
                "type(e) is ValueError and e.args == ('m',)");
}

}  // namespace errors_test_local
}  // namespace morvex::py
