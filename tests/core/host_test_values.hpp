// Small builders and bitwise comparisons for the host-operation suites.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "support/format.hpp"
#include "tensor_ir/host_storage/block_cache.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"

namespace morvex::test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

inline DynamicTensor f64(Shape shape, std::vector<double> values) {
  return DynamicTensor::make(std::move(shape), std::move(values)).value();
}
inline DynamicTensor f32(Shape shape, std::vector<float> values) {
  return DynamicTensor::from_storage(std::move(shape),
                                     HostTensorStorage::from_f32(std::move(values), TensorDType::F32))
      .value();
}
inline DynamicTensor bools(Shape shape, std::vector<std::uint8_t> bytes) {
  return DynamicTensor::from_storage(std::move(shape), HostTensorStorage::from_bool_bytes(std::move(bytes)))
      .value();
}

inline std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Equal bit patterns: -0.0 differs from +0.0, NaNs match only with equal sign and payload.
inline bool same_bits(double a, double b) { return bits(a) == bits(b); }

// A float64 result with the expected shape and, element by element, the expected bits.
inline void expect_f64(const Result<DynamicTensor>& result, const Shape& shape,
                       const std::vector<double>& values) {
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->dtype, TensorDType::F64);
  EXPECT_EQ(result->shape, shape);
  const auto* got = result->storage.f64();
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_TRUE(same_bits((*got)[i], values[i])) << "element " << i << ": got " << (*got)[i]
                                                 << ", expected " << values[i];
  }
}

template <class T>
void expect_error(const Result<T>& result, const std::string& message) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), message);
}

// Row-major multi-index of flat position `flat` in `shape`.
inline std::vector<std::size_t> unravel(std::size_t flat, const Shape& shape) {
  std::vector<std::size_t> index(shape.size());
  for (std::size_t i = shape.size(); i-- > 0;) {
    index[i] = flat % shape[i];
    flat /= shape[i];
  }
  return index;
}

// Flat position in `shape` of the output multi-index `out_index` under right-aligned
// broadcasting (axes of extent 1 read position 0).
inline std::size_t broadcast_source(const std::vector<std::size_t>& out_index, const Shape& shape) {
  std::size_t flat = 0;
  const std::size_t skip = out_index.size() - shape.size();
  for (std::size_t i = 0; i < shape.size(); ++i) {
    flat = flat * shape[i] + (shape[i] == 1 ? 0 : out_index[skip + i]);
  }
  return flat;
}

inline std::size_t count_of(const Shape& shape) {
  std::size_t count = 1;
  for (const std::size_t e : shape) count *= e;
  return count;
}

// The bytes of a storage's elements, and where they lie.
inline std::vector<std::uint8_t> raw_bytes(const HostTensorStorage& storage) {
  return storage.visit([](auto elements) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(elements.data());
    return std::vector<std::uint8_t>(p, p + elements.size_bytes());
  });
}
inline const void* data_of(const HostTensorStorage& storage) {
  return storage.visit([](auto elements) -> const void* { return elements.data(); });
}

// Gives the freed-block cache a block of `count` elements of `dtype`, every byte 0xa5 (a
// signalling NaN as float64 and float32, true as bool); its address. A result that takes
// it with its old contents must leave no trace of them.
inline const void* give_stale_block(TensorDType dtype, std::size_t count) {
  const auto give = [count]<class T>(std::type_identity<T>) -> const void* {
    std::vector<T> block(count);
    std::memset(block.data(), 0xa5, count * sizeof(T));
    const void* address = block.data();
    host_blocks::give(block);
    return address;
  };
  switch (dtype) {
    case TensorDType::F64: return give(std::type_identity<double>{});
    case TensorDType::F32: return give(std::type_identity<float>{});
    case TensorDType::Bool: return give(std::type_identity<std::uint8_t>{});
  }
  return nullptr;
}

}  // namespace morvex::test
