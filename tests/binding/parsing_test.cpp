// The argument forms shared by eager and traced tensors: numbers, reshape extents,
// gather positions, reduction axes and subscription keys, each against a table of Python
// values with the results or the failures (class and text) they give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "python/tensor/index_plan.hpp"
#include "python/tensor/parsing.hpp"
#include "support/format.hpp"
#include "tracing_fixture.hpp"

namespace morvex::py {
namespace parsing_test_local {

using test::Tracing;

// Maps each alternative of a Failure to the Python exception class name it is reported under. A
// bare string counts as a ValueError, a BoundaryError goes by its kind, and an
// UnsupportedOperation gives "Unsupported". The expected strings in the tables below are built
// from these names.
std::string class_name(const Failure& failure) {
  return std::visit(Overloaded{[](const std::string&) -> std::string { return "ValueError"; },
                               [](const BoundaryError& error) -> std::string {
                                 switch (error.kind) {
                                   case BoundaryKind::kTypeError: return "TypeError";
                                   case BoundaryKind::kIndexError: return "IndexError";
                                   case BoundaryKind::kBufferError: return "BufferError";
                                   case BoundaryKind::kOverflowError: return "OverflowError";
                                   case BoundaryKind::kTracerError: return "TracerError";
                                 }
                                 // Reached only when kind holds a value outside the five
                                 // enumerators above, since every listed case returns first.
                                 return "?";
                               },
                               [](const UnsupportedOperation&) -> std::string { return "Unsupported"; }},
                    failure);
}

// "[2, 3]" for a value, "TypeError: message" for a failure.
template <class T>
std::string outcome(const Result<T, Failure>& result) {
  // A failure is shown as its class name and message joined by ": ", so it can sit in the same
  // expected column as a formatted success.
  if (!result) return class_name(result.error()) + ": " + message_of(result.error());
  return format("{}", *result);
}

// Adds value() to the tracing fixture, so that each table row can give its argument as Python
// source text.
class Parsing : public Tracing {
 protected:
  // Runs "value = <expression>" in the interpreter and returns the object that the name then
  // holds. Each call rebinds the same name.
  PyObject* value(const char* expression) {
    python((std::string("value = ") + expression + "\n").c_str());
    return object("value");
  }
};

// The second field is the element count that the parsed extents are checked against. It is 6 in
// every row, so a -1 extent is inferred from 6: (3, -1) gives 6 / 3 = 2, and (True, -1) reads True
// as 1 and gives 6 / 1 = 6.
TEST_F(Parsing, ReshapeArguments) {
  struct Case {
    const char* args;
    std::size_t count;
    const char* expected;
  };
  // One message covers every malformed form: no arguments, ints mixed with a sequence, strings,
  // floats (even 2.0), and 2**70, which does not fit in 64 bits and so gives this TypeError rather
  // than an OverflowError.
  const char* forms = "TypeError: reshape expects ints or a single sequence of ints";
  // Errors are reported in the order the entries appear. In (-1, -1, -2) the second -1 is met
  // before -2, so it reports the double inference. In (-2, -1, -1) the -2 comes first, so it
  // reports the negative extent.
  const Case cases[] = {
      {"(2, 3)", 6, "[2, 3]"},
      {"((2, 3),)", 6, "[2, 3]"},
      {"([2, 3],)", 6, "[2, 3]"},
      {"(range(2, 4),)", 6, "[2, 3]"},
      {"(6,)", 6, "[6]"},
      {"(-1,)", 6, "[6]"},
      {"(3, -1)", 6, "[3, 2]"},
      {"(True, -1)", 6, "[1, 6]"},
      {"(4, 4)", 6, "[4, 4]"},  // the reshape itself refuses the count
      {"(0, 3)", 6, "[0, 3]"},
      {"((),)", 6, "[]"},
      {"([],)", 6, "[]"},
      {"(4, -1)", 6, "ValueError: cannot reshape an array of size 6 into shape [4, -1]"},
      {"(0, -1)", 6, "ValueError: cannot reshape an array of size 6 into shape [0, -1]"},
      {"(2**40, 2**40, -1)", 6,
       "ValueError: cannot reshape an array of size 6 into shape [1099511627776, 1099511627776, -1]"},
      {"(-1, -1, -2)", 6, "ValueError: reshape can only infer one dimension (-1)"},
      {"(-2, -1, -1)", 6, "ValueError: negative reshape extent -2"},
      {"()", 6, forms},
      {"((2, 3), 4)", 6, forms},
      {"('23',)", 6, forms},
      {"(2.0,)", 6, forms},
      {"(2, 3.0)", 6, forms},
      {"([2, 3.0],)", 6, forms},
      {"(2**70,)", 6, forms},
  };
  // A failed parse must be returned as a value and must leave no Python exception pending, which
  // the second expectation checks on every row.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(parse_reshape_args(value(c.args), c.count)), c.expected) << c.args;
    EXPECT_EQ(PyErr_Occurred(), nullptr) << c.args;
  }
}

// Indices are checked against an axis extent of 3. A negative index wraps by adding 3, so -1
// becomes 2. Anything outside -3..2 is an IndexError that quotes the index as given, even -2**63.
// A value that is not an int, or 2**64, fails as a TypeError.
TEST_F(Parsing, AxisIndices) {
  struct Case {
    const char* indices;
    const char* expected;
  };
  const char* form = "TypeError: indices must be a sequence of integers";
  const Case cases[] = {
      {"[0, -1, -1]", "[0, 2, 2]"},
      {"(2, 0)", "[2, 0]"},
      {"range(3)", "[0, 1, 2]"},
      {"[True]", "[1]"},
      {"[3]", "IndexError: index 3 is out of bounds for axis extent 3"},
      {"[-4]", "IndexError: index -4 is out of bounds for axis extent 3"},
      {"[0, -2**63]", "IndexError: index -9223372036854775808 is out of bounds for axis extent 3"},
      {"[]", "ValueError: gather/scatter indices must not be empty"},
      {"'01'", form},
      {"1", form},
      {"[0, 1.0]", form},
      {"[5, 'a']", form},  // every entry is read before any is checked
      {"[2**64]", form},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(parse_axis_indices(value(c.indices), 3)), c.expected) << c.indices;
    EXPECT_EQ(PyErr_Occurred(), nullptr) << c.indices;
  }
}

// Axes are read here but not normalised. -1 stays -1 and the duplicate in [0, -1, 0] is kept.
// Range and uniqueness are left to normalize_reduction_axes.
TEST_F(Parsing, ReductionAxes) {
  struct Case {
    const char* axis;
    const char* expected;
  };
  const char* form = "TypeError: axis must be None, an integer, or a sequence of integers";
  const Case cases[] = {
      {"None", "all"}, {"-1", "[-1]"},  {"()", "[]"},   {"[0, -1, 0]", "[0, -1, 0]"}, {"True", "[1]"},
      {"1.0", form},   {"'0'", form},  {"[0, 1.5]", form}, {"[[0]]", form},
  };
  // A success holding no axis list (None) is shown as "all", to tell it apart from an empty list,
  // which is shown as "[]".
  auto show = [](const Result<std::optional<std::vector<std::int64_t>>, Failure>& result) {
    if (!result) return class_name(result.error()) + ": " + message_of(result.error());
    return *result ? format("{}", **result) : std::string("all");
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(extract_reduction_axes(value(c.axis))), c.expected) << c.axis;
    EXPECT_EQ(PyErr_Occurred(), nullptr) << c.axis;
  }
  // A null object is read the same way as None.
  EXPECT_EQ(show(extract_reduction_axes(nullptr)), "all");
}

// extract_scalar returns a double or nothing; it has no error channel. Any object with __index__
// counts, as Index() shows. Strings, None, an int too large for a double, an object whose
// __float__ raises, and tensors of any rank or subclass all give nullopt. Any exception raised on
// the way must be cleared, as the PyErr_Occurred check shows.
TEST_F(Parsing, Scalars) {
  python("class Index:\n    def __index__(self): return 7\n"
         "class Broken:\n    def __float__(self): raise RuntimeError('no')\n");
  struct Case {
    const char* object;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"True", 1.0},
      {"2", 2.0},
      {"-0.5", -0.5},
      {"Index()", 7.0},
      {"'1.5'", std::nullopt},
      {"None", std::nullopt},
      {"2**2000", std::nullopt},
      {"Broken()", std::nullopt},
      {"m.Tensor([], [3.5])", std::nullopt},
      {"m.Tensor([1], [3.5])", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_scalar(value(c.object)), c.expected) << c.object;
    EXPECT_EQ(PyErr_Occurred(), nullptr) << c.object;
  }
  python("class Sub(m.Tensor):\n    pass\nsub = Sub([], [1.0])\n");
  EXPECT_EQ(extract_scalar(object("sub")), std::nullopt);
}

// "I1 R0:3 g1[2,1,0] -> [..]": integers, ranges, gathers and the final shape of a plan.
std::string describe(const TensorIndexPlan& plan) {
  std::string out;
  // Puts a single space between items, but none before the first, so an empty plan is described as
  // "".
  auto separate = [&] {
    if (!out.empty()) out += ' ';
  };
  for (const TensorIndex& index : plan.indices) {
    separate();
    std::visit(Overloaded{[&](const TensorIndexInteger& i) { out += format("I{}", i.position); },
                          [&](const TensorIndexRange& r) { out += format("R{}:{}", r.start, r.end); }},
               index);
  }
  for (const TensorIndexGather& gather : plan.gathers) {
    separate();
    out += format("g{}{}", gather.axis, gather.offsets());
  }
  if (plan.final_shape) {
    separate();
    out += format("-> {}", *plan.final_shape);
  }
  return out;
}

// Integers drop an axis. Ranges keep one. Each None adds a unit axis and also makes the plan carry
// a final shape. Ellipsis fills in full ranges for the axes that are not named.
TEST_F(Parsing, IndexPlans) {
  struct Case {
    const char* key;
    const char* expected;
  };
  // Lists, tensors and out-of-range ints such as 2**64 are refused with this one message. Rank is
  // checked before item types, so (0, 0, 0, 'x') is refused as too many indices.
  const char* items = "TypeError: Tensor indexing supports integers, slices, None, and ... only";
  // Against the shape [2, 3, 4].
  const Case cases[] = {
      {"1", "I1"},
      {"-1", "I1"},
      {"True", "I1"},
      {"(slice(None), 1)", "R0:2 I1"},
      {"(Ellipsis, 1)", "R0:2 R0:3 I1"},
      {"(1, Ellipsis, 2)", "I1 R0:3 I2"},
      {"()", ""},
      {"Ellipsis", "R0:2 R0:3 R0:4"},
      {"None", "-> [1, 2, 3, 4]"},
      {"(0, None, slice(None), None)", "I0 R0:3 -> [1, 3, 1, 4]"},
      {"(Ellipsis, None)", "R0:2 R0:3 R0:4 -> [2, 3, 4, 1]"},
      {"(None, None, None, 0, 0, 0)", "I0 I0 I0 -> [1, 1, 1]"},
      {"(slice(None), slice(None, None, -1))", "R0:2 R0:3 g1[2, 1, 0]"},
      {"(slice(None), slice(None, None, 2))", "R0:2 R0:3 g1[0, 2]"},
      {"(slice(None), slice(1, 3, 5))", "R0:2 R1:2 g1[0]"},
      {"(0, slice(None, None, -1))", "I0 R0:3 g0[2, 1, 0]"},
      {"(Ellipsis, slice(3, 0, -2))", "R0:2 R0:3 R1:4 g2[2, 0]"},
      {"(slice(-5, 10), slice(1, None))", "R0:2 R1:3"},
      {"2", "IndexError: index 2 is out of bounds for axis 0 with extent 2"},
      {"(0, -4)", "IndexError: index -4 is out of bounds for axis 1 with extent 3"},
      {"(0, 0, 0, 0)", "IndexError: too many indices for tensor of rank 3: got 4"},
      {"(0, 0, 0, 'x')", "IndexError: too many indices for tensor of rank 3: got 4"},
      {"(Ellipsis, 0, Ellipsis)", "IndexError: an index can only have a single ellipsis ('...')"},
      {"(slice(None), slice(3, None))", "ValueError: Tensor indexing currently rejects empty slices"},
      {"1.0", items},
      {"[0, 1]", items},
      {"(0, 2**64)", items},
      {"m.Tensor([1], [0])", items},
  };
  // Worked case: (Ellipsis, slice(3, 0, -2)) on extent 4 selects 3 and then 1. That becomes the
  // range R1:4, with gather offsets measured from start 1, namely [3-1, 1-1] = [2, 0]. A gather's
  // axis counts only the axes still present, so after a leading integer it is g0.
  const Shape shape{2, 3, 4};
  for (const Case& c : cases) {
    // The plan is rendered with describe() on success, or as "Class: message" on failure, so that
    // one column of strings can hold both.
    const Result<TensorIndexPlan, Failure> plan = parse_index_plan(value(c.key), shape);
    const std::string got = plan ? describe(*plan) : class_name(plan.error()) + ": " + message_of(plan.error());
    EXPECT_EQ(got, c.expected) << c.key;
    EXPECT_EQ(PyErr_Occurred(), nullptr) << c.key;
  }
  // A rank-0 shape.
  EXPECT_EQ(describe(parse_index_plan(value("()"), Shape{}).value()), "");
  EXPECT_EQ(describe(parse_index_plan(value("None"), Shape{}).value()), "-> [1]");
  EXPECT_EQ(message_of(parse_index_plan(value("0"), Shape{}).error()), "too many indices for tensor of rank 0: got 1");
}

// Slices the interpreter itself rejects, such as a zero step or a bound that is not an integer,
// are not returned as failures. They throw PythonError and leave the interpreter's own exception
// pending.
TEST_F(Parsing, SlicesTheInterpreterRefusesRaiseItsOwnError) {
  const std::pair<const char*, const char*> cases[] = {
      {"(0, slice(None, None, 0))", "ValueError: slice step cannot be zero"},
      {"slice('a', None)", "TypeError: slice indices must be integers or None or have an __index__ method"},
  };
  for (const auto& [key, expected] : cases) {
    PyObject* slice = value(key);
    EXPECT_THROW((void)parse_index_plan(slice, Shape{3, 3}), PythonError) << key;
    // ASSERT rather than EXPECT, because the next line reads the pending exception.
    ASSERT_NE(PyErr_Occurred(), nullptr) << key;
    // take_exception removes the pending error, so the next row and the fixture start with none
    // set.
    EXPECT_EQ(test::describe(test::take_exception().get()), expected);
  }
}

}  // namespace parsing_test_local
}  // namespace morvex::py
