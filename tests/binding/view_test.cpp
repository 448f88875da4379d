// Strided views where Python cannot look: a view shares the tensor's storage vector
// (slicing and slicing again copy no element, at any source size), materialising copies
// each element as stored (float32 signalling NaN payloads included) and drops the weak
// flag, and subscription's strided selection keeps the receiver's weak flag.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "python/eager/eager_ops.hpp"
#include "python/tensor/view.hpp"

namespace morvex::py {
namespace view_test_local {

PyTensor counting(Shape shape, TensorDType dtype = TensorDType::F64, bool weak = false) {
  std::size_t count = 1;
  for (const std::size_t extent : shape) count *= extent;
  std::vector<double> data(count);
  for (std::size_t i = 0; i < count; ++i) data[i] = static_cast<double>(i);
  PyTensor t = PyTensor::from_shape_data(std::move(shape), std::move(data)).value();
  t.storage = std::move(t.storage).into_dtype(dtype);
  t.dtype = dtype;
  t.weak = weak;
  return t;
}

TEST(TensorView, SlicesShareTheStorageVector) {
  const PyTensor t = counting({1000, 1000});
  const long holders = t.storage.use_count();
  const PyTensorView view = PyTensorView::of(t).slice(0, 10, 5, 100).value();
  const PyTensorView inner = view.slice(1, 3, 4, 7).value();
  EXPECT_EQ(view.storage.identity(), t.storage.identity());
  EXPECT_EQ(inner.storage.identity(), t.storage.identity());
  EXPECT_EQ(t.storage.use_count(), holders + 2);
  EXPECT_EQ(inner.layout.shape, (Shape{5, 4}));
  EXPECT_EQ(inner.layout.strides, (std::vector<std::size_t>{100000, 7}));
  EXPECT_EQ(inner.layout.offset, 10u * 1000 + 3);
  // Element (1, 2) of the inner view is element (10 + 100, 3 + 14) of the tensor.
  EXPECT_EQ(inner.to_flat_vec()[1 * 4 + 2], 110.0 * 1000 + 17);
}

TEST(TensorView, MaterialisingCopiesElementsAsStoredAndIsNeverWeak) {
  const std::uint32_t signalling = 0x7F800001u;  // a float32 signalling NaN
  std::vector<float> elements{1.5f, std::bit_cast<float>(signalling), -0.0f, 4.0f};
  PyTensor t{HostTensorStorage::from_f32(std::move(elements), TensorDType::F32), {2, 2}, true, TensorDType::F32};
  const PyTensor column = PyTensorView::of(t).slice(1, 1, 1, 1).value().materialize().value();
  ASSERT_EQ(column.dtype, TensorDType::F32);
  ASSERT_NE(column.storage.f32(), nullptr);
  EXPECT_EQ(std::bit_cast<std::uint32_t>((*column.storage.f32())[0]), signalling);
  EXPECT_EQ((*column.storage.f32())[1], 4.0f);
  EXPECT_FALSE(column.weak);
  EXPECT_NE(column.storage.identity(), t.storage.identity());
}

TEST(TensorView, GathersOfSteppedSelectionsKeepTheWeakFlag) {
  const PyTensor weak = counting({4, 3}, TensorDType::F32, true);
  const PyTensor rows = try_gather(weak, {3, 1}, 0).value();
  EXPECT_TRUE(rows.weak);
  EXPECT_EQ(rows.dtype, TensorDType::F32);
  EXPECT_EQ(rows.storage.to_vec(), (std::vector<double>{9, 10, 11, 3, 4, 5}));
}

}  // namespace view_test_local
}  // namespace morvex::py
