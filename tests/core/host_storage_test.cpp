/*
 * Exercises host tensor storage and the dynamic tensor built on it: conversions from float64 into
 * each storage kind, the read rule that turns any nonzero byte into 1.0, and vectors shared
 * between copies and handed on by moves. It also covers lending or copying through to_f64 and
 * to_f32, copy-on-write by use count (including a release on another thread), shape and size
 * checks before allocation, and huge-page advice on large blocks. Storage handles are compared by
 * identity() and use_count(), so each test reads sharing directly rather than through values.
 */
#include "tensor_ir/host_storage/host_storage.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace morvex {
namespace host_storage_test_local {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// All exponent bits set with the quiet bit (0x00400000) clear makes a signalling NaN; the payload
// is masked below the quiet bit, so a payload with none of its low 22 bits set would give infinity
// rather than a NaN.
float signaling_nan_f32(std::uint32_t payload = 1) {
  return std::bit_cast<float>(0x7f800000u | (payload & 0x003fffffu));
}

TEST(HostTensorStorage, FromF64ToEachKind) {
  // Conversion to bool maps every nonzero value to 1, NaN included, while both signed zeros map to
  // 0.
  auto bools = HostTensorStorage::from_f64({kNaN, -0.0, 0.5, 0.0}, TensorDType::Bool);
  ASSERT_EQ(bools.kind(), StorageKind::Bool);
  EXPECT_EQ(*bools.bools(), (std::vector<std::uint8_t>{1, 0, 1, 0}));

  // 1e39 and -1e39 lie beyond the float32 range, so they round to infinities of the same sign
  // rather than failing.
  auto f32 = HostTensorStorage::from_f64({1e39, 0.1, -1e39, 0.5}, TensorDType::F32);
  ASSERT_EQ(f32.kind(), StorageKind::F32);
  EXPECT_EQ((*f32.f32())[0], std::numeric_limits<float>::infinity());
  EXPECT_EQ((*f32.f32())[1], 0.1f);
  // Widening the stored float back to double shows the exact float32 nearest to 0.1, not 0.1
  // itself.
  EXPECT_EQ(static_cast<double>((*f32.f32())[1]), 0.100000001490116119384765625);
  EXPECT_EQ((*f32.f32())[2], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(f32.dtype(), TensorDType::F32);
}

TEST(HostTensorStorage, FromF64KeepsTheVectorForF64) {
  std::vector<double> values{1.0, 2.0, 3.0};
  const double* data = values.data();
  // For float64 the moved vector's buffer becomes the storage, checked by comparing data pointers
  // before and after.
  auto storage = HostTensorStorage::from_f64(std::move(values), TensorDType::F64);
  EXPECT_EQ(storage.f64()->data(), data);
}

TEST(HostTensorStorage, RoundsToNearestEvenFloat32) {
  // 1 + 2^-24 lies halfway between 1 and the next float32; ties go to the even one (1).
  // 1 + 3 * 2^-24 lies halfway between 1 + 2^-23 and 1 + 2^-22; the even one is above.
  const double halfway_down = 1.0 + std::ldexp(1.0, -24);
  const double halfway_up = 1.0 + 3 * std::ldexp(1.0, -24);
  auto s = HostTensorStorage::from_f64({halfway_down, halfway_up}, TensorDType::F32);
  EXPECT_EQ((*s.f32())[0], 1.0f);
  EXPECT_EQ((*s.f32())[1], static_cast<float>(1.0 + std::ldexp(1.0, -22)));
}

TEST(HostTensorStorage, NaNRoundedToFloat32IsQuietAndKeepsSign) {
  // A signalling double NaN (quiet bit clear, payload in the high mantissa bits).
  const double snan = std::bit_cast<double>(std::uint64_t{0xfff0'0000'2000'0000});
  const float rounded = round_to_f32(snan);
  const auto bits = std::bit_cast<std::uint32_t>(rounded);
  EXPECT_TRUE(std::isnan(rounded));
  EXPECT_FALSE(is_signaling_nan(rounded));
  // The sign bit of the input survives the rounding.
  EXPECT_EQ(bits >> 31, 1u);
  // The quiet bit is set in the result, whatever the payload of the signalling input.
  EXPECT_NE(bits & 0x00400000u, 0u);
}

TEST(HostTensorStorage, ReadRule) {
  // Bytes 2 and 255 are both read as 1.0, and converting to float32 follows the same read rule.
  auto bools = HostTensorStorage::from_bool_bytes({2, 0, 255});
  EXPECT_EQ(bools.to_vec(), (std::vector<double>{1.0, 0.0, 1.0}));
  auto as_f32 = bools.into_dtype(TensorDType::F32);
  EXPECT_EQ(*as_f32.f32(), (std::vector<float>{1.0f, 0.0f, 1.0f}));
  auto f32 = HostTensorStorage::from_f32({0.1f, -2.5f}, TensorDType::F32);
  EXPECT_EQ(f32.at(0), static_cast<double>(0.1f));
  EXPECT_EQ(f32.at(1), -2.5);
  std::vector<double> seen;
  // for_each must visit indices in ascending order and yield the same values as to_vec.
  f32.for_each([&](std::size_t i, double v) {
    EXPECT_EQ(i, seen.size());
    seen.push_back(v);
  });
  EXPECT_EQ(seen, f32.to_vec());
}

TEST(HostTensorStorage, IntoSameKindSharesTheVector) {
  for (TensorDType dtype : {TensorDType::F64, TensorDType::F32, TensorDType::Bool}) {
    auto storage = HostTensorStorage::from_f64({1.0, 0.0}, dtype);
    const void* identity = storage.identity();
    // A plain copy adds a holder of the same vector, so the use count goes from 1 to 2.
    auto copy = storage;
    EXPECT_EQ(storage.use_count(), 2);
    // Converting to the same kind from an rvalue reuses the vector; the moved-from copy's
    // reference goes to `same`, so the count stays at 2.
    auto same = std::move(copy).into_dtype(dtype);
    EXPECT_EQ(same.identity(), identity);
    EXPECT_EQ(storage.use_count(), 2);  // the moved-from reference was handed on
    // A conversion to another kind builds a new vector and leaves the original's holders
    // untouched.
    auto converted = storage.into_dtype(dtype == TensorDType::F64 ? TensorDType::F32 : TensorDType::F64);
    EXPECT_NE(converted.identity(), identity);
    EXPECT_EQ(storage.use_count(), 2);
  }
}

TEST(HostTensorStorage, ConversionsBetweenKinds) {
  auto f64 = HostTensorStorage::from_f64({kNaN, -0.0, 1e39, -3.0}, TensorDType::F64);
  // NaN and the sign of zero survive the narrowing, and 1e39 overflows to infinity.
  auto f32 = f64.into_dtype(TensorDType::F32);
  EXPECT_TRUE(std::isnan((*f32.f32())[0]));
  EXPECT_TRUE(std::signbit((*f32.f32())[1]));
  EXPECT_EQ((*f32.f32())[2], std::numeric_limits<float>::infinity());
  // The bool step reads NaN, infinity and -3 as 1 and -0 as 0, and reading back to float64 gives
  // only 1.0 or 0.0.
  auto bools = f32.into_dtype(TensorDType::Bool);
  EXPECT_EQ(*bools.bools(), (std::vector<std::uint8_t>{1, 0, 1, 1}));
  auto back = bools.into_dtype(TensorDType::F64);
  EXPECT_EQ(*back.f64(), (std::vector<double>{1.0, 0.0, 1.0, 1.0}));
  auto widened = HostTensorStorage::from_f32({0.1f, std::numeric_limits<float>::infinity()}, TensorDType::F64);
  EXPECT_EQ(*widened.f64(), (std::vector<double>{static_cast<double>(0.1f), kInf}));
}

TEST(HostTensorStorage, ToF64LendsOnlyF64) {
  auto f64 = HostTensorStorage::from_f64({1.0, 2.0}, TensorDType::F64);
  // Float64 storage lends its own buffer; other kinds produce an owned converted vector.
  auto lent = f64.to_f64();
  EXPECT_FALSE(lent.is_owned());
  EXPECT_EQ(lent.data(), f64.f64()->data());

  auto bools = HostTensorStorage::from_bool_bytes({1, 0});
  auto owned = bools.to_f64();
  EXPECT_TRUE(owned.is_owned());
  EXPECT_EQ(std::move(owned).into_vec(), (std::vector<double>{1.0, 0.0}));
}

TEST(HostTensorStorage, ToF32QuietsSignalingNaNs) {
  const float snan = signaling_nan_f32(0x1234);
  ASSERT_TRUE(is_signaling_nan(snan));
  auto clean = HostTensorStorage::from_f32({1.0f, std::numeric_limits<float>::quiet_NaN()}, TensorDType::F32);
  // With no signalling NaN present the float32 buffer is lent as is.
  auto lent = clean.to_f32();
  EXPECT_FALSE(lent.is_owned());
  EXPECT_EQ(lent.data(), clean.f32()->data());

  auto dirty = HostTensorStorage::from_f32({1.5f, snan, -0.0f}, TensorDType::F32);
  // Any signalling NaN forces an owned copy in which it is quietened; other values, including -0,
  // keep their bits.
  auto copy = dirty.to_f32();
  ASSERT_TRUE(copy.is_owned());
  EXPECT_EQ(copy[0], 1.5f);
  EXPECT_TRUE(std::isnan(copy[1]));
  EXPECT_FALSE(is_signaling_nan(copy[1]));
  EXPECT_TRUE(std::signbit(copy[2]));
  // The storage itself is untouched.
  EXPECT_EQ(std::bit_cast<std::uint32_t>((*dirty.f32())[1]), std::bit_cast<std::uint32_t>(snan));

  // Float64 storage always converts, rounding 0.1 to the nearest float32.
  auto from_f64 = HostTensorStorage::from_f64({0.1}, TensorDType::F64).to_f32();
  EXPECT_TRUE(from_f64.is_owned());
  EXPECT_EQ(from_f64[0], 0.1f);
}

TEST(HostTensorStorage, SignalingNaNDetectionIsOnRawBits) {
  EXPECT_TRUE(is_signaling_nan(signaling_nan_f32(1)));
  EXPECT_FALSE(is_signaling_nan(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_FALSE(is_signaling_nan(std::numeric_limits<float>::infinity()));
  EXPECT_FALSE(is_signaling_nan(1.0f));
}

TEST(HostTensorStorage, WriteAccessCopiesWhenShared) {
  auto storage = HostTensorStorage::from_f64({1.0, 2.0}, TensorDType::F64);
  const void* before = storage.identity();
  // f64_mut writes in place while the storage is the only holder, and copies the vector first when
  // it is shared.
  storage.f64_mut()[0] = 5.0;  // sole holder: written in place
  EXPECT_EQ(storage.identity(), before);
  auto other = storage;
  storage.f64_mut()[1] = 7.0;  // shared: a private copy is written
  EXPECT_NE(storage.identity(), before);
  EXPECT_EQ(*other.f64(), (std::vector<double>{5.0, 2.0}));
  EXPECT_EQ(*storage.f64(), (std::vector<double>{5.0, 7.0}));
  // Mutable access of the wrong kind is an internal error rather than a conversion.
  EXPECT_THROW(storage.f32_mut(), InternalError);
}

TEST(HostTensorStorage, ConcurrentReleaseOrdersTheInPlaceWrite) {
  // Another thread reads its copy and lets it go; once this storage is the only holder it
  // writes in place, and the write is ordered after those reads (ThreadSanitizer checks
  // the ordering in its build; every build checks the decision and the values read).
  for (int round = 0; round < 20; ++round) {
    auto storage = HostTensorStorage::from_f64(std::vector<double>(1024, 1.0), TensorDType::F64);
    const void* before = storage.identity();
    std::atomic<double> total = 0.0;
    // The copy is held in an optional so the thread can drop it with reset before storing its sum;
    // the main thread waits only for that drop.
    std::thread reader([copy = std::optional<HostTensorStorage>(storage), &total]() mutable {
      double sum = 0.0;
      for (const double x : *copy->f64()) sum += x;
      copy.reset();
      total.store(sum, std::memory_order_relaxed);
    });
    while (storage.use_count() != 1) std::this_thread::yield();
    storage.f64_mut()[0] = 5.0;
    reader.join();
    EXPECT_EQ(storage.identity(), before);  // sole holder: written in place
    // A relaxed load is enough here because join already orders the reader's store before it.
    EXPECT_EQ(total.load(), 1024.0);
    EXPECT_EQ((*storage.f64())[0], 5.0);
  }
}

TEST(DynamicTensor, MakeChecksShapeThenLength) {
  auto t = DynamicTensor::make({2, 3}, {1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->dtype, TensorDType::F64);
  EXPECT_EQ(t->shape, (Shape{2, 3}));

  // The message names the data length, the shape and its element count.
  auto mismatch = DynamicTensor::make({2, 3}, {1, 2, 3, 4, 5});
  EXPECT_EQ(mismatch.error(), "tensor data length 5 does not match shape [2, 3] with 6 elements");
  auto zero = DynamicTensor::make({0}, {});
  EXPECT_EQ(zero.error(), "tensor extents must be greater than zero");
  // An empty shape is a scalar with one element, so it needs exactly one value and rejects none.
  auto scalar = DynamicTensor::make({}, {4.0});
  ASSERT_TRUE(scalar.has_value());
  EXPECT_EQ(scalar->size(), 1u);
  EXPECT_EQ(DynamicTensor::make({}, {}).error(), "tensor data length 0 does not match shape [] with 1 elements");
}

TEST(DynamicTensor, FromStorageTakesTheKindsDtype) {
  // The tensor's dtype comes from the storage kind, and the length and extent checks apply as in
  // make.
  auto f32 = DynamicTensor::from_storage({2}, HostTensorStorage::from_f32({1, 2}, TensorDType::F32));
  EXPECT_EQ(f32->dtype, TensorDType::F32);
  auto b = DynamicTensor::from_storage({2}, HostTensorStorage::from_bool_bytes({1, 0}));
  EXPECT_EQ(b->dtype, TensorDType::Bool);
  auto bad = DynamicTensor::from_storage({3}, HostTensorStorage::from_bool_bytes({1, 0}));
  EXPECT_EQ(bad.error(), "tensor data length 2 does not match shape [3] with 3 elements");
  EXPECT_EQ(DynamicTensor::from_storage({4, 0}, HostTensorStorage::from_bool_bytes({})).error(),
            "tensor extents must be greater than zero");
}

TEST(DynamicTensor, FilledKeepsTheSignOfZero) {
  auto neg = DynamicTensor::filled({2}, -0.0);
  ASSERT_TRUE(neg.has_value());
  // Every element must be a zero carrying the sign of the fill value, so -0.0 is never replaced by
  // +0.0.
  for (double v : *neg->storage.f64()) EXPECT_TRUE(std::signbit(v) && v == 0.0);
  auto pos = DynamicTensor::filled({3, 2}, 0.0);
  for (double v : *pos->storage.f64()) EXPECT_TRUE(!std::signbit(v) && v == 0.0);
  auto nan = DynamicTensor::filled({2}, kNaN);
  for (double v : *nan->storage.f64()) EXPECT_TRUE(std::isnan(v));
  EXPECT_EQ(DynamicTensor::filled({5, 0}, 1.0).error(), "tensor extents must be greater than zero");
}

TEST(DynamicTensor, AbsurdSizesAreRefusedBeforeAnyAllocation) {
  // Counts that pass the shape rules but that no host can store fail with a message
  // naming the count, where the storage would be sized.
  const std::size_t big = std::size_t{1} << 20;
  // 2^20 * 2^20 = 2^40 elements is past the limit and is refused with the count in the message.
  EXPECT_EQ(storage_count(Shape{big, big}).error(), "cannot allocate a tensor of 1099511627776 elements");
  EXPECT_EQ(storage_count(Shape{std::size_t{1} << 63}).error(),
            "cannot allocate a tensor of 9223372036854775808 elements");
  // 2^20 * (2^20 - 1) = 2^40 - 2^20 is accepted; equating it with kMaxStorageElements - 2^20 + 1
  // pins the limit at 2^40 - 1.
  EXPECT_EQ(storage_count(Shape{big, big - 1}).value(), kMaxStorageElements - big + 1);
  EXPECT_EQ(storage_count(Shape{kMaxStorageElements}).value(), kMaxStorageElements);
  // The shape rules come first.
  EXPECT_EQ(storage_count(Shape{4294967296, 4294967296}).error(), "tensor element count overflows usize");
  // A zero extent is reported even though SIZE_MAX alone would exceed the limit.
  EXPECT_EQ(storage_count(Shape{0, SIZE_MAX}).error(), "tensor extents must be greater than zero");

  const std::string message = "cannot allocate a tensor of 1099511627776 elements";
  EXPECT_EQ(DynamicTensor::filled({big, big}, 1.0).error(), message);
  // Each operand holds 2^20 elements and fits; only the broadcast or matrix product result reaches
  // 2^40.
  const DynamicTensor column = *DynamicTensor::filled({big, 1}, 1.0);
  const DynamicTensor row = *DynamicTensor::filled({1, big}, 2.0);
  // add, where_select and matmul all size a 2^20 by 2^20 result and fail with the same message
  // before allocating.
  EXPECT_EQ(column.add(row).error(), message);
  EXPECT_EQ(column.where_select(row, row).error(), message);
  EXPECT_EQ(column.matmul(row).error(), message);
}

TEST(DynamicTensor, CloneSharesAndConversionKeepsShape) {
  auto t = *DynamicTensor::make({2}, {0.5, -1.0});
  // Copying a tensor shares its storage rather than the values.
  DynamicTensor copy = t;
  EXPECT_EQ(copy.storage.identity(), t.storage.identity());
  auto f32 = t.into_dtype(TensorDType::F32);
  EXPECT_EQ(f32.dtype, TensorDType::F32);
  EXPECT_EQ(f32.shape, (Shape{2}));
  EXPECT_EQ(f32.storage.kind(), StorageKind::F32);
  auto same = t.into_dtype(TensorDType::F64);
  EXPECT_EQ(same.storage.identity(), t.storage.identity());
  // data() on float32 storage yields an owned float64 conversion of the values.
  auto data = f32.data();
  EXPECT_TRUE(data.is_owned());
  EXPECT_EQ(std::vector<double>(data.begin(), data.end()), (std::vector<double>{0.5, -1.0}));
}

// The address ranges of this process's mappings that carry the huge-page advice.
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> huge_page_advised_ranges() {
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
  std::ifstream smaps("/proc/self/smaps");
  std::string text;
  std::pair<std::uintptr_t, std::uintptr_t> current{0, 0};
  // Each mapping header gives its hex begin-end range; its later VmFlags line is matched to the
  // most recent header.
  while (std::getline(smaps, text)) {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream head(text);
    if (head >> std::hex >> begin >> dash >> end && dash == '-') {
      current = {begin, end};
    } else if (text.rfind("VmFlags:", 0) == 0 && (text + " ").find(" hg ") != std::string::npos) {
      ranges.push_back(current);
    }
  }
  return ranges;
}

bool overlaps(std::pair<std::uintptr_t, std::uintptr_t> range, std::uintptr_t begin, std::uintptr_t end) {
  // Half-open ranges overlap when each starts before the other ends.
  return range.first < end && begin < range.second;
}

TEST(HostTensorStorage, HugePageAdviceStaysInsideLargeBlocks) {
  if (!std::ifstream("/proc/self/smaps")) GTEST_SKIP() << "no /proc/self/smaps";
  // An odd size, so that the block neither starts nor ends on a 2 MiB boundary.
  const std::size_t large = (std::size_t{40} << 20) / sizeof(double) + 12345;
  const std::vector<double> values = allocate_values<double>(large, TensorDType::F64);
  ASSERT_EQ(values.size(), large);
  EXPECT_TRUE(
      std::all_of(values.begin(), values.end(), [](double v) { return v == 0.0 && !std::signbit(v); }));
  // 2^17 doubles is 1 MiB, a block expected to receive no advice.
  const std::vector<double> small = allocate_values<double>(std::size_t{1} << 17, TensorDType::F64);

  const auto begin = reinterpret_cast<std::uintptr_t>(values.data());
  const auto end = begin + large * sizeof(double);
  const auto small_begin = reinterpret_cast<std::uintptr_t>(small.data());
  const auto small_end = small_begin + small.size() * sizeof(double);
  bool advised_inside = false;
  for (const auto& range : huge_page_advised_ranges()) {
    if (overlaps(range, begin, end)) {
      // Advice must lie wholly inside the block, so neighbouring memory is never advised.
      EXPECT_GE(range.first, begin);
      EXPECT_LE(range.second, end);
      // Advised ranges start on a 2 MiB boundary, the huge-page size assumed here.
      EXPECT_EQ(range.first % (std::size_t{2} << 20), 0u);
      advised_inside = true;
    }
    EXPECT_FALSE(overlaps(range, small_begin, small_end)) << "a 1 MiB block was advised";
  }
  // Kernels built without transparent huge pages refuse the advice.
  if (std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) {
    EXPECT_TRUE(advised_inside);
  }
}

TEST(StorageKinds, MappedByKindNotByCode) {
  // Kinds and dtypes map by name, since their numeric codes differ: F32 is 0 as a dtype while F64
  // is 0 as a kind, so a cast between them would be wrong.
  EXPECT_EQ(dtype_of(StorageKind::F64), TensorDType::F64);
  EXPECT_EQ(dtype_of(StorageKind::F32), TensorDType::F32);
  EXPECT_EQ(storage_kind_of(TensorDType::F32), StorageKind::F32);
  EXPECT_EQ(static_cast<int>(TensorDType::F32), 0);
  EXPECT_EQ(static_cast<int>(StorageKind::F64), 0);
}

}  // namespace host_storage_test_local
}  // namespace morvex
