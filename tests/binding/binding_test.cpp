// The binding layer against an embedded interpreter: argument parsing, extraction and
// the translation of C++ failures into Python exceptions. The suite's main is here.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>
#include <vector>

#include "python/binding/args.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/function.hpp"
#include "support/allocation_failure.hpp"
#include "support/interrupt.hpp"
#include "harness.hpp"

namespace morvex::py {
namespace binding_test_local {

// The interpreter is started once before the first test and finalized after the last one, so every
// eval and outcome call in the suite runs against the same live interpreter.
class PythonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Py_Initialize(); }
  void TearDown() override { Py_Finalize(); }
};

using test::eval;
using test::outcome;

// One call as the interpreter would deliver it: positional values in order, then keyword names
// paired with their values in the order the caller wrote them.
struct Call {
  std::vector<Ref> positional;
  std::vector<std::pair<const char*, Ref>> keywords;
};

// Parses a call of f(lhs, rhs, axis=...) as the interpreter would pass it.
std::vector<Arg> parse(const Call& call) {
  // Only axis has a default, so lhs and rhs are required; the Failures cases depend on this for
  // the missing-argument message.
  static const Param params[] = {{"lhs"}, {"rhs"}, {"axis", "None"}};
  // The stack holds borrowed pointers in vectorcall layout: positional values first, then the
  // keyword values in the same order as the names in kwnames. The Call keeps every object alive
  // while it is parsed.
  std::vector<PyObject*> stack;
  for (const Ref& r : call.positional) stack.push_back(r.get());
  // kwnames stays null when no keywords are given, which is how the interpreter passes a call
  // without keywords.
  Ref kwnames;
  if (!call.keywords.empty()) {
    kwnames = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(call.keywords.size())));
    for (std::size_t i = 0; i < call.keywords.size(); ++i) {
      // PyTuple_SET_ITEM steals the new string's reference, so the tuple owns each name and Ref
      // releases them all when parse returns.
      PyTuple_SET_ITEM(kwnames.get(), i, PyUnicode_FromString(call.keywords[i].first));
      stack.push_back(call.keywords[i].second.get());
    }
  }
  // One output slot per entry of params. The count passed next covers only the positional part of
  // the stack, so every value after it is read as a keyword value.
  std::vector<Arg> out(3);
  parse_arguments("add", params, stack.data(), static_cast<Py_ssize_t>(call.positional.size()),
                  kwnames.get(), out);
  return out;
}

TEST(ParseArguments, MatchesPositionsThenNames) {
  Ref one = eval("1"), two = eval("2"), three = eval("3");
  auto args = parse({{one, two}, {}});
  EXPECT_EQ(args[0].object, one.get());
  EXPECT_EQ(args[1].object, two.get());
  EXPECT_FALSE(args[2].present());

  // Keywords given out of declaration order still land in their parameter's slot, and the slot
  // records the name it was matched by.
  args = parse({{one}, {{"axis", three}, {"rhs", two}}});
  EXPECT_EQ(args[1].object, two.get());
  EXPECT_EQ(args[2].object, three.get());
  EXPECT_EQ(args[2].name, "axis");

  // An explicit None where the default is None is the default; a required parameter
  // takes None as a value.
  Ref none = Ref::borrow(Py_None);
  // The same None is a value for the required lhs but counts as absent for axis, whose default is
  // None.
  args = parse({{none, one}, {{"axis", none}}});
  EXPECT_EQ(args[0].object, Py_None);
  EXPECT_FALSE(args[2].present());
}

TEST(ParseArguments, Failures) {
  Ref one = eval("1");
  struct Case {
    Call call;
    const char* message;
  };
  const Case cases[] = {
      {{{one}, {}}, "add() missing required argument 'rhs'"},
      {{{one, one, one, one}, {}}, "add() takes at most 3 arguments (4 given)"},
      {{{one, one}, {{"bogus", one}}}, "add() got an unexpected keyword argument 'bogus'"},
      {{{one, one}, {{"lhs", one}}}, "add() got multiple values for argument 'lhs'"},
  };
  for (const Case& c : cases) {
    // outcome runs the callable and returns the raised Python exception's type name and message;
    // each case must raise TypeError with exactly its text.
    auto [type, message] = outcome([&] { parse(c.call); });
    EXPECT_EQ(type, "TypeError");
    EXPECT_EQ(message, c.message);
  }
}

// The int 1 is refused although Python would treat it as true.
TEST(Extract, BoolAcceptsOnlyTrueAndFalse) {
  Ref t = eval("True"), one = eval("1");
  EXPECT_TRUE(extract_bool(Arg{"f", "flag", t.get()}));
  auto [type, message] = outcome([&] { extract_bool(Arg{"f", "flag", one.get()}); });
  EXPECT_EQ(type, "TypeError");
  EXPECT_EQ(message, "f() argument 'flag': expected bool, got int");
}

// An object that defines only __index__ is accepted as the integer 7, and 2**70 overflows the
// 64-bit extractor.
TEST(Extract, IntegersThroughIndex) {
  Ref neg = eval("-5"), big = eval("2**70"), numpy_like = eval(
      "type('I', (), {'__index__': lambda self: 7})()"), flt = eval("1.5"), huge_unsigned = eval("2**64");
  EXPECT_EQ(extract_int(Arg{"f", "axis", neg.get()}), -5);
  EXPECT_EQ(extract_size(Arg{"f", "n", numpy_like.get()}), 7u);
  // 2**64 - 1 and 2**32 - 1 are the largest values that fit; one more than either fails in the
  // cases below.
  Ref max_unsigned = eval("2**64 - 1");
  Ref max_u32 = eval("2**32 - 1"), huge_u32 = eval("2**32");
  EXPECT_EQ(extract_u32(Arg{"f", "exponent", max_u32.get()}), 4294967295u);
  EXPECT_EQ(extract_size(Arg{"f", "n", max_unsigned.get()}), std::numeric_limits<std::size_t>::max());

  struct Case {
    std::function<void()> call;
    const char* type;
    const char* message;
  };
  // A negative value for an unsigned extractor is an OverflowError saying non-negative, a value
  // too wide names the bit count, and a float is a TypeError rather than being truncated.
  const Case cases[] = {
      {[&] { extract_int(Arg{"f", "axis", big.get()}); }, "OverflowError",
       "f() argument 'axis': integer does not fit in 64 bits"},
      {[&] { extract_size(Arg{"f", "n", neg.get()}); }, "OverflowError",
       "f() argument 'n': expected a non-negative integer"},
      {[&] { extract_size(Arg{"f", "n", huge_unsigned.get()}); }, "OverflowError",
       "f() argument 'n': integer does not fit in 64 bits"},
      {[&] { extract_int(Arg{"f", "axis", flt.get()}); }, "TypeError",
       "f() argument 'axis': expected int, got float"},
      {[&] { extract_u32(Arg{"f", "exponent", huge_u32.get()}); }, "OverflowError",
       "f() argument 'exponent': integer does not fit in 32 bits"},
      {[&] { extract_u32(Arg{"f", "exponent", neg.get()}); }, "OverflowError",
       "f() argument 'exponent': expected a non-negative integer"},
  };
  for (const Case& c : cases) {
    auto [type, message] = outcome(c.call);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(message, c.message);
  }
}

// A str is refused even though Python treats it as a sequence, and the message ends with the
// refused object's tp_name.
TEST(Extract, StrIsNeverASequence) {
  Ref text = eval("'ab'"), list = eval("[1, 2]"), number = eval("3");
  EXPECT_EQ(extract_str(Arg{"f", "name", text.get()}), "ab");
  Ref fast = extract_sequence(Arg{"f", "axes", list.get()}, "a sequence of int");
  EXPECT_EQ(PySequence_Fast_GET_SIZE(fast.get()), 2);
  for (PyObject* bad : {text.get(), number.get()}) {
    auto [type, message] = outcome([&] { extract_sequence(Arg{"f", "axes", bad}, "a sequence of int"); });
    EXPECT_EQ(type, "TypeError");
    EXPECT_EQ(message, std::string("f() argument 'axes': expected a sequence of int, got ") +
                           Py_TYPE(bad)->tp_name);
  }
}

// Only a tuple is accepted: a list of the right length is refused, a wrong length reports the
// count it got, and an item's failure names its index as 'pair[1]'. The int 2 is accepted as 2.0.
TEST(Extract, TuplesOfAFixedLength) {
  Ref pair = eval("(1.5, 2)"), list = eval("[1.5, 2]"), triple = eval("(1.0, 2.0, 3.0)"),
      bad_item = eval("(1.0, 'x')");
  using Pair = std::array<double, 2>;
  EXPECT_EQ(Extract<Pair>::from(Arg{"f", "pair", pair.get()}), (Pair{1.5, 2.0}));
  struct Case {
    PyObject* object;
    const char* message;
  };
  const Case cases[] = {
      {list.get(), "f() argument 'pair': expected a tuple of 2 items, got list"},
      {triple.get(), "f() argument 'pair': expected a tuple of 2 items, got a tuple of 3"},
      {bad_item.get(), "f() argument 'pair[1]': expected float, got str"},
  };
  for (const Case& c : cases) {
    auto [type, message] = outcome([&] { Extract<Pair>::from(Arg{"f", "pair", c.object}); });
    EXPECT_EQ(type, "TypeError");
    EXPECT_EQ(message, c.message);
  }
}

TEST(Guarded, TranslatesCppFailures) {
  struct Case {
    std::function<void()> body;
    const char* type;
    const char* message;
  };
  // Each body fails in a different way and must surface as the listed Python type. A null message
  // means only the type is compared. reserve beyond max_size() throws std::length_error, which
  // must map to the same MemoryError as bad_alloc.
  const Case cases[] = {
      {[] { MORVEX_ASSERT(false, "broken invariant"); }, "RuntimeError", nullptr},
      {[] { unwrap(Result<int>(fail("node 3 does not exist"))); }, "ValueError", "node 3 does not exist"},
      {[] { throw std::runtime_error("plain"); }, "RuntimeError", "plain"},
      {[] { throw std::bad_alloc(); }, "MemoryError", "out of memory: a native allocation failed"},
      {[] { std::vector<double>().reserve(std::vector<double>().max_size() + 1); }, "MemoryError",
       "out of memory: a native allocation failed"},
      {[] { throw AllocationFailure("out of memory: cannot allocate a tensor of 9 elements of dtype f32"); },
       "MemoryError", "out of memory: cannot allocate a tensor of 9 elements of dtype f32"},
      // No signal is pending, so the interpreter's handlers raise nothing of their own.
      {[] { throw interrupt::Interrupted(); }, "KeyboardInterrupt", ""},
      {[] { throw 42; }, "RuntimeError", "unknown C++ exception"},
      {[] { Ref::checked(PyNumber_Add(Py_None, Py_None)); }, "TypeError", nullptr},
  };
  for (const Case& c : cases) {
    auto [type, message] = outcome(c.body);
    EXPECT_EQ(type, c.type);
    if (c.message != nullptr) {
      EXPECT_EQ(message, c.message);
    }
  }
  // A failed assertion's message must contain the assertion's own text, and no Python error may
  // still be set after outcome returns.
  auto [type, message] = outcome([] { MORVEX_ASSERT(1 + 1 == 3, "arithmetic"); });
  EXPECT_NE(message.find("arithmetic"), std::string::npos);
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

}  // namespace binding_test_local
}  // namespace morvex::py

// The environment is registered after InitGoogleTest, so the interpreter is running before the
// first test.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new morvex::py::binding_test_local::PythonEnvironment);
  return RUN_ALL_TESTS();
}
