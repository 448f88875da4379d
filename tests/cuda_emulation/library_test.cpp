// The emulated cuBLAS, cuSOLVER and NCCL against small hand-computed column-major cases.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cuda/driver/library_handle.hpp"
#include "emulation_fixture.hpp"

namespace morvex::cuda::emulation {
namespace library_test_local {

using testing::EmulationTest;

// Marks elements the library must not read. A NaN that reaches a compared result fails EXPECT_EQ,
// since NaN equals nothing, so a passing case proves those elements were skipped.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class EmulatedLibraries : public EmulationTest {
 protected:
  // Creates a raw solver handle on the fixture's context and binds it to the fixture's stream. The
  // caller owns the handle and releases it with solver_destroy. Failures are only recorded with
  // EXPECT, because a helper that returns a value cannot use ASSERT.
  driver::RawSolver solver() {
    Result<driver::RawSolver> handle = binding_->solver_create(context_->raw());
    EXPECT_TRUE(handle.has_value());
    EXPECT_TRUE(binding_->solver_set_stream(context_->raw(), *handle, stream_->raw()));
    return *handle;
  }
};

// A = [[1 2 3] [4 5 6]], B = [[7 8] [9 10] [11 12]], AB = [[58 64] [139 154]].
TEST_F(EmulatedLibraries, GemmReadsTransposesLeadingDimensionsAlphaAndBeta) {
  // The handle wraps the fixture's stream, and every gemm below goes through it.
  Result<driver::LibraryHandle<driver::BlasHandle>> blas = driver::BlasHandle::create(stream_);
  ASSERT_TRUE(blas.has_value()) << blas.error();
  // Each case runs one gemm on fresh device buffers. GemmConfig is filled in this order: transpose
  // A, transpose B, m, n, k, alpha, lda, ldb, beta, ldc.
  struct Case {
    const char* name;
    std::vector<double> a;  // column-major, padding rows NaN
    driver::GemmConfig<double> config;
    std::vector<double> c;
    std::vector<double> expected;
  };
  // B is 3 x 2 in column-major order, with columns (7, 9, 11) and (8, 10, 12), and it is shared by
  // all cases.
  const std::vector<double> b{7, 9, 11, 8, 10, 12};
  // "plain" starts C as NaN with beta 0, so C must be overwritten without being read. "alpha and
  // beta" gives 2 * AB + C, for example 2 * 58 + 1 = 117. "A transposed" stores A^T as a 3 x 2
  // column-major matrix, hence lda 3. "padded" gives A and C a third, unused row (lda = ldc = 3):
  // A's NaN rows must be skipped and C's -1 rows left untouched.
  const Case cases[] = {
      {"plain",
       {1, 4, 2, 5, 3, 6},
       {driver::Transpose::No, driver::Transpose::No, 2, 2, 3, 1.0, 2, 3, 0.0, 2},
       {kNaN, kNaN, kNaN, kNaN},
       {58, 139, 64, 154}},
      {"alpha and beta",
       {1, 4, 2, 5, 3, 6},
       {driver::Transpose::No, driver::Transpose::No, 2, 2, 3, 2.0, 2, 3, 1.0, 2},
       {1, 1, 1, 1},
       {117, 279, 129, 309}},
      {"A transposed",
       {1, 2, 3, 4, 5, 6},
       {driver::Transpose::Yes, driver::Transpose::No, 2, 2, 3, 1.0, 3, 3, 0.0, 2},
       {0, 0, 0, 0},
       {58, 139, 64, 154}},
      {"padded A and C",
       {1, 4, kNaN, 2, 5, kNaN, 3, 6, kNaN},
       {driver::Transpose::No, driver::Transpose::No, 2, 2, 3, 1.0, 3, 3, 0.0, 3},
       {0, 0, -1, 0, 0, -1},
       {58, 139, -1, 64, 154, -1}},
  };
  // Each case uploads B again, so no case sees another case's output.
  for (const Case& k : cases) {
    driver::DeviceBuffer<double> a = upload(k.a);
    driver::DeviceBuffer<double> bb = upload(b);
    driver::DeviceBuffer<double> c = upload(k.c);
    // gemm returns Result<void>, and its error text is printed with the case name.
    Result<void> done = (*blas)->gemm(k.config, a.pointer(), bb.pointer(), c.pointer());
    ASSERT_TRUE(done.has_value()) << k.name << ": " << done.error();
    EXPECT_EQ(read(c), k.expected) << k.name;
  }
  // B transposed: B^T stored is [[7 9 11] [8 10 12]], column-major {7, 8, 9, 10, 11, 12}.
  driver::DeviceBuffer<float> a = upload(std::vector<float>{1, 4, 2, 5, 3, 6});
  // B^T is stored as 2 x 3, so ldb is 2 rather than 3 in the config below.
  driver::DeviceBuffer<float> bt = upload(std::vector<float>{7, 8, 9, 10, 11, 12});
  driver::DeviceBuffer<float> c = zeros<float>(4);
  ASSERT_TRUE((*blas)->gemm(
      driver::GemmConfig<float>{driver::Transpose::No, driver::Transpose::Yes, 2, 2, 3, 1.0f, 2, 2, 0.0f, 2},
      a.pointer(), bt.pointer(), c.pointer()));
  EXPECT_EQ(read(c), (std::vector<float>{58, 139, 64, 154}));
  // A leading dimension shorter than the rows is the library's invalid value.
  Result<void> bad = (*blas)->gemm(
      driver::GemmConfig<float>{driver::Transpose::No, driver::Transpose::No, 2, 2, 3, 1.0f, 1, 3, 0.0f, 2},
      a.pointer(), bt.pointer(), c.pointer());
  // With lda 1 below m = 2, the failure comes back as an error value whose text is the status
  // name.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "CUBLAS_STATUS_INVALID_VALUE");
}

TEST_F(EmulatedLibraries, StridedBatchedGemmStepsEachOperandByItsStride) {
  Result<driver::LibraryHandle<driver::BlasHandle>> blas = driver::BlasHandle::create(stream_);
  ASSERT_TRUE(blas.has_value());
  // Two As six apart (the second twice the first), one B shared (stride 0), Cs four apart
  // with a gap of two unused elements between them.
  driver::DeviceBuffer<float> a = upload(std::vector<float>{1, 4, 2, 5, 3, 6, 2, 8, 4, 10, 6, 12});
  driver::DeviceBuffer<float> b = upload(std::vector<float>{7, 9, 11, 8, 10, 12});
  driver::DeviceBuffer<float> c = upload(std::vector<float>(10, -1.0f));
  // The strides follow the gemm config in the order A, B, C, then the batch count of 2. A steps by
  // 6, B stays put (0), and C steps by 6, so the second C starts at element 6.
  const driver::StridedBatchedGemmConfig<float> config{
      {driver::Transpose::No, driver::Transpose::No, 2, 2, 3, 1.0f, 2, 3, 0.0f, 2}, 6, 0, 6, 2};
  ASSERT_TRUE((*blas)->gemm_strided_batched(config, a.pointer(), b.pointer(), c.pointer()));
  // Elements 4 and 5 keep their -1, showing that the gap between the two C matrices is never
  // written. The second product is 2 * AB, for example 2 * 58 = 116.
  EXPECT_EQ(read(c), (std::vector<float>{58, 139, 64, 154, -1, -1, 116, 278, 128, 308}));
}

// A = [[1 2 0] [3 4 4] [2 1 3]] row by row. Partial pivoting takes row 2 (1-based) first,
// then row 3: LU = [[3 4 4] [2/3 -5/3 1/3] [1/3 -2/5 -6/5]], pivots {2, 3, 3}.
TEST_F(EmulatedLibraries, GetrfPivotsAndGetrsSolvesBothWays) {
  const driver::RawSolver handle = solver();
  const driver::RawContext c = context_->raw();
  // Column-major: the columns are (1, 3, 2), (2, 4, 1) and (0, 4, 3) of the matrix in the comment
  // above.
  driver::DeviceBuffer<double> a = upload(std::vector<double>{1, 3, 2, 2, 4, 1, 0, 4, 3});
  driver::DeviceBuffer<int> pivots = zeros<int>(3);
  // info starts at -9, so a passing check proves that getrf wrote 0.
  driver::DeviceBuffer<int> info = upload(std::vector<int>{-9});
  // The queried size is used as the element count of the work buffer below.
  Result<int> size = binding_->getrf_buffer_size(c, handle, 3, 3, a.pointer(), 3);
  ASSERT_TRUE(size.has_value());
  driver::DeviceBuffer<double> work = zeros<double>(static_cast<std::size_t>(*size));
  // getrf overwrites a in place, with L below the diagonal (unit diagonal implied) and U on and
  // above it.
  ASSERT_TRUE(
      binding_->getrf(c, handle, 3, 3, a.pointer(), 3, work.pointer(), pivots.pointer(), info.pointer()));
  EXPECT_EQ(read(pivots), (std::vector<int>{2, 3, 3}));
  EXPECT_EQ(read(info), std::vector<int>{0});
  const std::vector<double> lu = read(a);
  // Column-major: U's first row is 3, 4, 4. The second pivot is -5/3 because |-5/3| beats 2/3
  // after the first elimination. The last multiplier is (2/3) / (-5/3) = -0.4, leaving U(3,3) =
  // -4/3 + 0.4 / 3 = -1.2.
  const std::vector<double> expected{3, 2.0 / 3, 1.0 / 3, 4, -5.0 / 3, -0.4, 4, 1.0 / 3, -1.2};
  for (std::size_t i = 0; i < lu.size(); ++i) EXPECT_NEAR(lu[i], expected[i], 1e-15) << i;

  // A x = (5, 23, 13) and A^T x = (13, 13, 17) both for x = (1, 2, 3).
  for (const auto& [trans, rhs] : {std::pair{driver::Transpose::No, std::vector<double>{5, 23, 13}},
                                   std::pair{driver::Transpose::Yes, std::vector<double>{13, 13, 17}}}) {
    driver::DeviceBuffer<double> b = upload(rhs);
    // getrs reuses the factored a and the pivots, and overwrites b with the solution.
    // Transpose::Yes solves with A^T from the same factors.
    ASSERT_TRUE(binding_->getrs(c, handle, trans, 3, 1, a.pointer(), 3, pivots.pointer(), b.pointer(), 3,
                                info.pointer()));
    const std::vector<double> x = read(b);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(x[static_cast<std::size_t>(i)], i + 1.0, 1e-14);
  }

  // A singular matrix: the second pivot is zero.
  driver::DeviceBuffer<double> singular = upload(std::vector<double>{1, 2, 2, 4});
  // The matrix is [[1 2] [2 4]] in column-major order. Row 2 is pivoted first, then U(2,2) = 2 -
  // 0.5 * 4 = 0. The call itself succeeds: singularity shows only as info = 2, the 1-based index
  // of the zero pivot. The work buffer from the 3 x 3 query is reused.
  ASSERT_TRUE(binding_->getrf(c, handle, 2, 2, singular.pointer(), 2, work.pointer(), pivots.pointer(),
                              info.pointer()));
  EXPECT_EQ(read(info), std::vector<int>{2});
  // The handle from solver() is released here.
  ASSERT_TRUE(binding_->solver_destroy(c, handle));
}

// [[2 1 0] [1 2 0] [0 0 5]]: eigenvalues 1, 3, 5 with vectors (1, -1, 0)/sqrt 2,
// (1, 1, 0)/sqrt 2 and (0, 0, 1), up to sign; the upper triangle is never read.
TEST_F(EmulatedLibraries, SyevdReadsTheLowerTriangleAndAlternatesVectorSigns) {
  const driver::RawSolver handle = solver();
  const driver::RawContext c = context_->raw();
  // Only the lower triangle holds values. The upper entries are NaN, so any read of them would
  // spoil the results.
  driver::DeviceBuffer<double> a = upload(std::vector<double>{2, 1, 0, kNaN, 2, 0, kNaN, kNaN, 5});
  driver::DeviceBuffer<double> w = zeros<double>(3);
  driver::DeviceBuffer<int> info = upload(std::vector<int>{-9});
  // The queried length sizes the work buffer. One element fewer is refused below with the
  // invalid-value status.
  const int size = *binding_->syevd_buffer_size(c, handle, 3, a.pointer(), 3, w.pointer());
  driver::DeviceBuffer<double> work = zeros<double>(static_cast<std::size_t>(size));
  Result<void> short_work =
      binding_->syevd(c, handle, 3, a.pointer(), 3, w.pointer(), work.pointer(), size - 1, info.pointer());
  ASSERT_FALSE(short_work.has_value());
  EXPECT_EQ(short_work.error(), "CUSOLVER_STATUS_INVALID_VALUE");
  ASSERT_TRUE(
      binding_->syevd(c, handle, 3, a.pointer(), 3, w.pointer(), work.pointer(), size, info.pointer()));
  const std::vector<double> values = read(w);
  // Eigenvalues come back in ascending order into w: 1, 3, 5.
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(values[static_cast<std::size_t>(j)], 2.0 * j + 1, 1e-14);
  EXPECT_EQ(read(info), std::vector<int>{0});
  const double r = 1 / std::sqrt(2.0);
  // The oracle makes each vector's largest entry positive (the first of equals); here
  // every other vector comes negated.
  const std::vector<double> expected{r, -r, 0, -r, -r, 0, 0, 0, 1};
  // syevd overwrites a with the eigenvectors, one per column, in the order of w.
  const std::vector<double> vectors = read(a);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(vectors[i], expected[i], 1e-14) << i;
}

// A = [[3 0] [4 5] [0 0]]: Q R = A with R upper triangular, Q's columns orthonormal.
TEST_F(EmulatedLibraries, GeqrfAndOrgqrGiveAnOrthonormalQAndTriangularR) {
  const driver::RawSolver handle = solver();
  const driver::RawContext c = context_->raw();
  // A in column-major order is [[3 0] [4 5] [0 0]]. It is kept on the host for the reconstruction
  // check.
  const std::vector<double> original{3, 4, 0, 0, 5, 0};
  driver::DeviceBuffer<double> a = upload(original);
  driver::DeviceBuffer<double> tau = zeros<double>(2);
  driver::DeviceBuffer<int> info = zeros<int>(1);
  const int qr_size = *binding_->geqrf_buffer_size(c, handle, 3, 2, a.pointer(), 3);
  const int q_size = *binding_->orgqr_buffer_size(c, handle, 3, 2, 2, a.pointer(), 3, tau.pointer());
  // One work buffer serves both calls, so it takes the larger of the two queried sizes.
  driver::DeviceBuffer<double> work = zeros<double>(static_cast<std::size_t>(std::max(qr_size, q_size)));
  // geqrf leaves R on and above the diagonal and the reflectors below it, with their scales in
  // tau.
  ASSERT_TRUE(binding_->geqrf(c, handle, 3, 2, a.pointer(), 3, tau.pointer(), work.pointer(), qr_size,
                              info.pointer()));
  const std::vector<double> packed = read(a);
  // |R| is [[5 4] [0 3]]; LAPACK's reflectors make the diagonal's sign the opposite of
  // the column's leading entry.
  EXPECT_NEAR(packed[0], -5, 1e-14);
  // R(1,2) sits at column-major index 3. The first Q column is -(3, 4, 0)/5, and its product with
  // (0, 5, 0) is -4. packed[4] is R(2,2), whose sign the check leaves open.
  EXPECT_NEAR(packed[3], -4, 1e-14);
  EXPECT_NEAR(std::abs(packed[4]), 3, 1e-14);
  // orgqr builds the 3 x 2 Q in place from the reflectors and tau, so R was copied out into packed
  // first.
  ASSERT_TRUE(binding_->orgqr(c, handle, 3, 2, 2, a.pointer(), 3, tau.pointer(), work.pointer(), q_size,
                              info.pointer()));
  const std::vector<double> q = read(a);
  // R is rebuilt from the copy read before orgqr. The entry below its diagonal is set to 0 because
  // packed holds a reflector there.
  const double r[2][2] = {{packed[0], packed[3]}, {0, packed[4]}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j) {
      double x = 0;
      // Q(i,p) is q[i + 3p]. The sum is (QR)(i,j), which is compared with A(i,j).
      for (int p = 0; p < 2; ++p) x += q[static_cast<std::size_t>(i + 3 * p)] * r[p][j];
      EXPECT_NEAR(x, original[static_cast<std::size_t>(i + 3 * j)], 1e-14) << i << " " << j;
    }
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      double x = 0;
      // This computes entry (i,j) of Q^T Q, which must be the 2 x 2 identity.
      for (int p = 0; p < 3; ++p)
        x += q[static_cast<std::size_t>(p + 3 * i)] * q[static_cast<std::size_t>(p + 3 * j)];
      EXPECT_NEAR(x, i == j ? 1.0 : 0.0, 1e-14);
    }
  EXPECT_EQ(read(info), std::vector<int>{0});
}

// A = [[2 0] [0 -3] [0 0]]: singular values 3 and 2.
TEST_F(EmulatedLibraries, GesvdjSortsOnRequestAndGivesEconomyOrFullVectors) {
  const driver::RawSolver handle = solver();
  const driver::RawContext c = context_->raw();
  // One Jacobi parameter object serves all four runs and is released at the end.
  Result<driver::RawGesvdjInfo> params = binding_->gesvdj_info_create();
  ASSERT_TRUE(params.has_value());
  // Economy mode gives a 3 x 2 U and full mode a 3 x 3 U. V is 2 x 2 either way.
  for (const bool economy : {true, false}) {
    for (const bool sort : {true, false}) {
      // The sort flag is set on the shared parameters before each run.
      ASSERT_TRUE(binding_->gesvdj_sort(*params, sort));
      // A in column-major order is [[2 0] [0 -3] [0 0]]. The -3 must end up in the signs of U or
      // V, since the singular values come back as 2 and 3.
      const std::vector<double> original{2, 0, 0, 0, -3, 0};
      driver::DeviceBuffer<double> a = upload(original);
      driver::DeviceBuffer<double> s = zeros<double>(2);
      const int uc = economy ? 2 : 3;
      driver::DeviceBuffer<double> u = zeros<double>(static_cast<std::size_t>(3 * uc));
      driver::DeviceBuffer<double> v = zeros<double>(4);
      driver::DeviceBuffer<int> info = zeros<int>(1);
      // The workspace is queried again for each combination of economy and sort.
      const int size = *binding_->gesvdj_buffer_size(c, handle, economy, 3, 2, a.pointer(), 3, s.pointer(),
                                                     u.pointer(), 3, v.pointer(), 2, *params);
      driver::DeviceBuffer<double> work = zeros<double>(static_cast<std::size_t>(size));
      ASSERT_TRUE(binding_->gesvdj(c, handle, economy, 3, 2, a.pointer(), 3, s.pointer(), u.pointer(), 3,
                                   v.pointer(), 2, work.pointer(), size, info.pointer(), *params));
      // With sorting the values are descending, {3, 2}. Without sorting this case yields {2, 3}.
      EXPECT_EQ(read(s), sort ? (std::vector<double>{3, 2}) : (std::vector<double>{2, 3}));
      const std::vector<double> hu = read(u);
      const std::vector<double> hv = read(v);
      const std::vector<double> hs = read(s);
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j) {
          double x = 0;
          for (int p = 0; p < 2; ++p)
            x += hu[static_cast<std::size_t>(i + 3 * p)] * hs[static_cast<std::size_t>(p)] *
                 hv[static_cast<std::size_t>(j + 2 * p)];
          EXPECT_NEAR(x, original[static_cast<std::size_t>(i + 3 * j)], 1e-14) << economy << sort;
        }
      // A's third row is zero, so U's first two columns lie in the span of the first two axes. The
      // completing column is then ±(0, 0, 1), and hu[8] is its third entry.
      if (!economy) {
        // The completing third column of U is a unit vector orthogonal to the others.
        EXPECT_NEAR(std::abs(hu[8]), 1.0, 1e-14);
      }
    }
  }
  ASSERT_TRUE(binding_->gesvdj_info_destroy(*params));
}

// Two emulated devices give the collective two ranks.
class EmulatedNccl : public EmulationTest {
 protected:
  EmulatedNccl() : EmulationTest(EmulationOptions{.device_count = 2}) {}
};

TEST_F(EmulatedNccl, AllReduceSumsAndAveragesAcrossDevicesInAGroup) {
  // This creates a context on device 1, whose default stream carries rank 1's operations.
  Result<std::shared_ptr<const driver::Context>> second = driver::Context::create(binding_, 1);
  ASSERT_TRUE(second.has_value());
  const std::shared_ptr<const driver::Stream> stream1 = (*second)->default_stream();
  const int devices[] = {0, 1};
  // The call returns one communicator per listed device: (*comms)[0] is rank 0 on device 0 and
  // (*comms)[1] is rank 1 on device 1.
  Result<std::vector<driver::RawComm>> comms = binding_->nccl_init_all(devices);
  ASSERT_TRUE(comms.has_value()) << comms.error();
  // x0 lives on device 0 through the fixture's stream; x1 and out1 live on device 1 through
  // stream1.
  driver::DeviceBuffer<float> x0 = upload(std::vector<float>{1, 2, 3});
  Result<driver::DeviceBuffer<float>> x1 = driver::DeviceBuffer<float>::allocate(stream1, 3);
  ASSERT_TRUE(x1->upload(std::vector<float>{10, 20, 30}));
  Result<driver::DeviceBuffer<float>> out1 = driver::DeviceBuffer<float>::zeroed(stream1, 3);

  ASSERT_TRUE(binding_->nccl_group_start());
  // Rank 0 reduces in place into x0.
  ASSERT_TRUE(binding_->nccl_all_reduce(x0.pointer(), x0.pointer(), 3, driver::NcclReduction::Sum,
                                        (*comms)[0], stream_->raw()));
  // Nothing runs before the group ends.
  EXPECT_EQ(read(x0), (std::vector<float>{1, 2, 3}));
  // Rank 1 writes to out1 and leaves x1 as it was.
  ASSERT_TRUE(binding_->nccl_all_reduce(x1->pointer(), out1->pointer(), 3, driver::NcclReduction::Sum,
                                        (*comms)[1], stream1->raw()));
  // Ending the group runs both posted reductions, giving 1 + 10 = 11, 2 + 20 = 22 and 3 + 30 = 33
  // on both ranks.
  ASSERT_TRUE(binding_->nccl_group_end());
  EXPECT_EQ(read(x0), (std::vector<float>{11, 22, 33}));
  EXPECT_EQ(*out1->read(), (std::vector<float>{11, 22, 33}));

  // Both ranks now hold (11, 22, 33). Avg divides the sum by the two ranks, so x0 stays at (11,
  // 22, 33), where Sum would give (22, 44, 66).
  ASSERT_TRUE(binding_->nccl_group_start());
  ASSERT_TRUE(binding_->nccl_all_reduce(x0.pointer(), x0.pointer(), 3, driver::NcclReduction::Avg,
                                        (*comms)[0], stream_->raw()));
  ASSERT_TRUE(binding_->nccl_all_reduce(out1->pointer(), out1->pointer(), 3, driver::NcclReduction::Avg,
                                        (*comms)[1], stream1->raw()));
  ASSERT_TRUE(binding_->nccl_group_end());
  EXPECT_EQ(read(x0), (std::vector<float>{11, 22, 33}));

  // A group in which one rank never posts cannot complete.
  ASSERT_TRUE(binding_->nccl_group_start());
  ASSERT_TRUE(binding_->nccl_all_reduce(x0.pointer(), x0.pointer(), 3, driver::NcclReduction::Sum,
                                        (*comms)[0], stream_->raw()));
  // Only rank 0 posted in this group, so ending it fails with ncclInvalidUsage.
  Result<void> incomplete = binding_->nccl_group_end();
  ASSERT_FALSE(incomplete.has_value());
  EXPECT_EQ(incomplete.error(), "ncclInvalidUsage: a collective of the group was not posted by every rank");
  // A stream of the other device is refused.
  EXPECT_FALSE(binding_->nccl_all_reduce(x0.pointer(), x0.pointer(), 3, driver::NcclReduction::Sum,
                                         (*comms)[0], stream1->raw()));
  // Each communicator is aborted, and every abort must succeed even after the failed group.
  for (driver::RawComm comm : *comms) EXPECT_TRUE(binding_->nccl_abort(comm));
}

}  // namespace library_test_local
}  // namespace morvex::cuda::emulation
