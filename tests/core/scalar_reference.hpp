// The tests' own scalar model of element-wise semantics, one float64 element at a time.
//
// Expected values come from these plain formulas rather than from the core: the element
// read rule, conversion to a dtype, each operation's per-element formula (square root
// derivatives, integer powers, the C library functions called directly by kind) and the
// right-aligned broadcast index. Host values are only read and built through their
// storage containers; nothing here calls the core's arithmetic or conversions, so a wrong
// host function cannot agree with its own expected values.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tensor_ir/kinds/elementwise_kinds.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"
#include "tensor_ir/shape/dtype.hpp"

namespace morvex::ref {

inline std::uint64_t bits_of(double x) { return std::bit_cast<std::uint64_t>(x); }
inline double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

// The NaN that the square root derivatives return below zero: positive, quiet, no payload.
inline double default_nan() { return from_bits(0x7ff8'0000'0000'0000); }

// The NaN an invalid operation (0/0, 0*inf, inf-inf) produces on this processor, made at
// run time so that the compiler cannot put a NaN of its own in its place.
inline double invalid_nan() {
  volatile double zero = 0.0;
  return zero / zero;
}

// A NaN with its sign and payload kept and the quiet bit set.
inline double quieted(double nan) { return from_bits(bits_of(nan) | 0x0008'0000'0000'0000); }

// ---- reading and conversion --------------------------------------------------------

// Stored elements read as float64: float32 widened exactly, a bool byte 1.0 when nonzero.
inline double read(double x) { return x; }
inline double read(float x) { return static_cast<double>(x); }
inline double read(std::uint8_t byte) { return byte != 0 ? 1.0 : 0.0; }

// The nearest float32 with ties to even (overflow to infinity). A NaN keeps its sign and
// the top 22 bits of its payload and gets the quiet bit.
inline float to_f32(double x) {
  if (x != x) {
    const std::uint64_t b = bits_of(x);
    const auto sign = static_cast<std::uint32_t>(b >> 63);
    const auto payload = static_cast<std::uint32_t>((b >> 29) & 0x3f'ffff);
    return std::bit_cast<float>((sign << 31) | 0x7fc0'0000u | payload);
  }
  return static_cast<float>(x);
}

// A bool element: true for every value unequal to zero, NaN included.
inline bool to_bool(double x) { return x != 0.0; }

// `x` as an element of `dtype` holds it, read back as float64.
inline double as_dtype(double x, TensorDType dtype) {
  switch (dtype) {
    case TensorDType::F32: return static_cast<double>(to_f32(x));
    case TensorDType::F64: return x;
    case TensorDType::Bool: return to_bool(x) ? 1.0 : 0.0;
  }
  return x;
}

// ---- per-element formulas ------------------------------------------------------------

// Addition and multiplication with NaN in both operands give the left operand's NaN,
// quieted; otherwise the IEEE result.
inline double add(double a, double b) { return a != a && b != b ? quieted(a) : a + b; }
inline double mul(double a, double b) { return a != a && b != b ? quieted(a) : a * b; }
inline double sub(double a, double b) { return a - b; }
inline double div(double a, double b) { return a / b; }

// 1.0 where the ordered comparison holds (NaN compares unequal to everything), else 0.0.
inline double compare(TensorComparison kind, double a, double b) {
  bool holds = false;
  switch (kind) {
    case TensorComparison::Greater: holds = a > b; break;
    case TensorComparison::GreaterEqual: holds = a >= b; break;
    case TensorComparison::Less: holds = a < b; break;
    case TensorComparison::LessEqual: holds = a <= b; break;
    case TensorComparison::Equal: holds = a == b; break;
    case TensorComparison::NotEqual: holds = a != b; break;
  }
  return holds ? 1.0 : 0.0;
}

// on_true unless the condition is a zero of either sign (NaN selects on_true).
inline double select(double condition, double on_true, double on_false) {
  return condition == 0.0 ? on_false : on_true;
}

// x^n by square-and-multiply, low exponent bit first: the running product takes the
// current square whenever the bit is set, and the square is squared for the next bit.
inline double powi(double x, std::uint32_t n) {
  double product = 1.0;
  double square = x;
  while (true) {
    if (n % 2 == 1) product = product * square;
    n = n / 2;
    if (n == 0) return product;
    square = square * square;
  }
}

// The order-n derivative of the square root (order 0 is the root itself): 0 at either
// zero, the default NaN below zero, else c * pow(x, 0.5 - n) with c = prod (0.5 - i), i < n.
inline double sqrt_derivative(double x, std::uint32_t order) {
  if (x == 0.0) return 0.0;
  if (x < 0.0) return default_nan();
  double c = 1.0;
  for (std::uint32_t i = 0; i < order; ++i) c = c * (0.5 - static_cast<double>(i));
  return c * std::pow(x, 0.5 - static_cast<double>(order));
}

inline double unary(UnaryMathKind kind, double x) {
  switch (kind) {
    case UnaryMathKind::Exp: return std::exp(x);
    case UnaryMathKind::Log: return std::log(x);
    case UnaryMathKind::Log1p: return std::log1p(x);
    case UnaryMathKind::Expm1: return std::expm1(x);
    case UnaryMathKind::Erf: return std::erf(x);
    case UnaryMathKind::Erfc: return std::erfc(x);
    case UnaryMathKind::Sin: return std::sin(x);
    case UnaryMathKind::Cos: return std::cos(x);
    case UnaryMathKind::Tanh: return std::tanh(x);
    case UnaryMathKind::Tan: return std::tan(x);
    case UnaryMathKind::Arcsin: return std::asin(x);
    case UnaryMathKind::Arccos: return std::acos(x);
    case UnaryMathKind::Arctan: return std::atan(x);
    case UnaryMathKind::Sinh: return std::sinh(x);
    case UnaryMathKind::Cosh: return std::cosh(x);
    case UnaryMathKind::Arcsinh: return std::asinh(x);
    case UnaryMathKind::Arccosh: return std::acosh(x);
    case UnaryMathKind::Arctanh: return std::atanh(x);
    case UnaryMathKind::Log2: return std::log2(x);
    case UnaryMathKind::Log10: return std::log10(x);
    case UnaryMathKind::Cbrt: return std::cbrt(x);
    case UnaryMathKind::Floor: return std::floor(x);
    case UnaryMathKind::Ceil: return std::ceil(x);
    case UnaryMathKind::Round: return std::rint(x);  // halves to even
  }
  return x;
}

inline double binary(BinaryMathKind kind, double a, double b) {
  switch (kind) {
    case BinaryMathKind::Pow: return std::pow(a, b);
    case BinaryMathKind::Atan2: return std::atan2(a, b);
    case BinaryMathKind::Fmod: return std::fmod(a, b);
  }
  return a;
}

// ---- broadcasting --------------------------------------------------------------------

// The flat position, in an operand of shape `from`, that output position `flat` of shape
// `to` reads under right-aligned broadcasting (extent-1 axes always read position 0).
inline std::size_t broadcast_position(std::size_t flat, const Shape& to, const Shape& from) {
  std::size_t position = 0;
  std::size_t stride = 1;
  std::size_t rest = flat;
  for (std::size_t k = 0; k < to.size(); ++k) {
    const std::size_t axis = to.size() - 1 - k;
    const std::size_t coordinate = rest % to[axis];
    rest /= to[axis];
    if (k < from.size()) {
      const std::size_t extent = from[from.size() - 1 - k];
      if (extent != 1) position += coordinate * stride;
      stride *= extent;
    }
  }
  return position;
}

inline std::size_t element_count(const Shape& shape) {
  std::size_t count = 1;
  for (const std::size_t extent : shape) count *= extent;
  return count;
}

// ---- host values (the storage containers only) ----------------------------------------

// Every element of `x` by the read rule, in storage order.
inline std::vector<double> read_elements(const DynamicTensor& x) {
  std::vector<double> out;
  out.reserve(x.storage.size());
  if (const auto* f64 = x.storage.f64()) {
    for (const double v : *f64) out.push_back(read(v));
  } else if (const auto* f32 = x.storage.f32()) {
    for (const float v : *f32) out.push_back(read(v));
  } else if (const auto* bytes = x.storage.bools()) {
    for (const std::uint8_t v : *bytes) out.push_back(read(v));
  }
  return out;
}

// A value of `dtype` holding `values` converted element by element.
inline DynamicTensor stored(const Shape& shape, const std::vector<double>& values, TensorDType dtype) {
  switch (dtype) {
    case TensorDType::F32: {
      std::vector<float> out;
      out.reserve(values.size());
      for (const double v : values) out.push_back(to_f32(v));
      return DynamicTensor::from_storage(shape, HostTensorStorage::from_f32(std::move(out), TensorDType::F32)).value();
    }
    case TensorDType::Bool: {
      std::vector<std::uint8_t> out;
      out.reserve(values.size());
      for (const double v : values) out.push_back(to_bool(v) ? 1 : 0);
      return DynamicTensor::from_storage(shape, HostTensorStorage::from_bool_bytes(std::move(out))).value();
    }
    case TensorDType::F64: break;
  }
  return DynamicTensor::make(shape, values).value();
}

}  // namespace morvex::ref
