/*
 * Wraps one TensorDType code in a native Python object and builds its class once, on the first
 * dtype_type() call. The class has str, repr, equality and hash slots and a `name` getter.
 * init_dtype puts the class and one instance per element type on the module. Extract<TensorDType>
 * turns an instance passed as a dtype argument back into its code. The hash depends only on the
 * code and a fixed starting state, not on the interpreter's hash seed.
 */
#include "python/dtype/dtype.hpp"

#include <bit>

#include "python/binding/convert.hpp"
#include "python/binding/native.hpp"
#include "python/binding/registration.hpp"
#include "python/binding/type.hpp"
#include "support/format.hpp"

namespace morvex::py {
namespace {

using PyDType = Native<TensorDType>;

// The cast is unchecked, so it holds only for objects of the dtype class; only that class's slots
// call it.
TensorDType code_of(PyObject* self) { return reinterpret_cast<PyDType*>(self)->value; }

Ref dtype_name_getter(const PyDType& self) { return to_str(dtype_python_name(self.value)); }

// str uses dtype_name, while repr and the `name` getter use dtype_python_name.
Ref dtype_str(PyObject* self) { return to_str(dtype_name(code_of(self))); }

Ref dtype_repr(PyObject* self) {
  // The module attribute that holds the same code.
  const TensorDType dtype = code_of(self);
  // Bool is special-cased because its module attribute is `bool_`, not its Python name: F32 gives
  // "morvex.float32", Bool gives "morvex.bool_".
  return to_str(dtype == TensorDType::Bool ? "morvex.bool_" : format("morvex.{}", dtype_python_name(dtype)));
}

// Equal codes are equal dtypes; nothing else compares, and there is no order.
Ref dtype_richcompare(PyObject* self, PyObject* other, int op) {
  const TensorDType* theirs = native_value<TensorDType>(other, dtype_type());
  // A non-dtype operand such as the string "float32" yields NotImplemented, so Python tries the
  // other side and `==` falls back to identity (False).
  if (theirs == nullptr || (op != Py_EQ && op != Py_NE)) return Ref::borrow(Py_NotImplemented);
  const bool equal = code_of(self) == *theirs;
  // For Py_NE with different codes, equal is false and op == Py_EQ is false, so the result is
  // True.
  return Ref::borrow(equal == (op == Py_EQ) ? Py_True : Py_False);
}

// Equal codes give equal hashes, which keeps dict and set lookups consistent with
// dtype_richcompare.
Py_hash_t dtype_hash_slot(PyObject* self) { return static_cast<Py_hash_t>(dtype_hash(code_of(self))); }

TypeDefinition define_dtype() {
  return {.name = "morvex._morvex.dtype",
          .basicsize = sizeof(PyDType),
          .getters = {getter<&dtype_name_getter>("name", nullptr)},
          .slots = {native_dealloc<TensorDType>(), slot<Py_tp_str, &dtype_str>(),
                    slot<Py_tp_repr, &dtype_repr>(), slot<Py_tp_richcompare, &dtype_richcompare>(),
                    slot<Py_tp_hash, &dtype_hash_slot>()}};
}

LazyType dtype_class(&define_dtype);

std::uint64_t rotate(std::uint64_t x, int bits) { return std::rotl(x, bits); }

}  // namespace

PyTypeObject* dtype_type() { return dtype_class.get(); }

Ref make_dtype(TensorDType dtype) { return make_native(dtype_type(), dtype); }

std::string_view dtype_python_name(TensorDType dtype) {
  switch (dtype) {
    case TensorDType::F32: return "float32";
    case TensorDType::F64: return "float64";
    case TensorDType::Bool: return "bool";
  }
  // Reached only by a value outside the three enumerators handled above.
  MORVEX_UNREACHABLE("unknown dtype");
}

std::int64_t dtype_hash(TensorDType dtype) {
  // The four state words start from fixed constants and change only inside round.
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
  // Each round is a fixed add-rotate-xor sequence that pairs v0 with v1 and v2 with v3, then mixes
  // across the pairs.
  auto round = [&] {
    v0 += v1;
    v1 = rotate(v1, 13);
    v1 ^= v0;
    v0 = rotate(v0, 32);
    v2 += v3;
    v3 = rotate(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotate(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotate(v1, 17);
    v1 ^= v2;
    v2 = rotate(v2, 32);
  };
  // One message block, the code as a little-endian 64-bit word; then the final block,
  // which carries only the message length (8) in its top byte.
  for (const std::uint64_t block : {static_cast<std::uint64_t>(dtype), std::uint64_t{8} << 56}) {
    // Each block is xored into v3 before one round and into v0 after it.
    v3 ^= block;
    round();
    v0 ^= block;
  }
  // Setting the low byte of v2 starts the finishing phase of three more rounds.
  v2 ^= 0xff;
  round();
  round();
  round();
  const auto hash = static_cast<std::int64_t>(v0 ^ v1 ^ v2 ^ v3);
  // CPython reads -1 from a hash slot as an error, so a computed -1 is returned as -2.
  return hash == -1 ? -2 : hash;
}

TensorDType Extract<TensorDType>::from(const Arg& arg) {
  const TensorDType* dtype = native_value<TensorDType>(arg.object, dtype_type());
  // Any argument that is not a dtype object fails here, reporting "dtype" as the expected type.
  if (dtype == nullptr) throw_argument_type_error(arg, "dtype");
  return *dtype;
}

void init_dtype(PyObject* module) {
  add_public(module, "dtype", Ref::borrow(reinterpret_cast<PyObject*>(dtype_type())));
  add_public(module, "float32", make_dtype(TensorDType::F32));
  add_public(module, "float64", make_dtype(TensorDType::F64));
  add_public(module, "bool_", make_dtype(TensorDType::Bool));
}

}  // namespace morvex::py
