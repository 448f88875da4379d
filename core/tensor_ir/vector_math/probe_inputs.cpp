/*
 * Builds the fixed list of arguments a unary math kind is probed at, in this order: shared special
 * values and NaNs, each branch boundary of the kind with its nearest neighbours for both signs,
 * arguments that separate the fused and unfused builds, uniform draws from the kind's working
 * ranges, and 1000 raw 64-bit patterns. The random parts come from a generator seeded with a
 * constant plus the kind, so each kind gets its own list and the same one in every process.
 * Duplicates are kept, and a kind without a case in the switches gets only the specials and the
 * raw patterns.
 */
#include "probe_inputs.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>

namespace morvex::vector_math {

namespace {

// Reinterprets the 64 bits exactly, with no numeric conversion, so sign, payload and quiet bit
// stay as given.
double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }
// Puts `high` in the upper 32 bits over a zero lower word; for example high_word(0x3ff00000) is
// 1.0.
double high_word(std::uint32_t high) { return from_bits(std::uint64_t{high} << 32); }

// Values every function is probed at.
void add_specials(std::vector<double>& out) {
  using L = std::numeric_limits<double>;
  // Twenty-two magnitudes, each pushed with both signs, give 44 values, including both zeros;
  // 0x1p-1060 lies between denorm_min and min, so it is subnormal.
  for (const double x : {0.0, L::denorm_min(), 0x1p-1060, L::min(), 0x1p-600, 0x1p-60, 0x1p-30, 0.25, 0.5, 0.75, 1.0,
                         1.5, 2.0, 3.0, 10.0, 100.0, 700.0, 710.0, 1000.0, 1e300, L::max(), L::infinity()}) {
    out.push_back(x);
    out.push_back(-x);
  }
  // Quiet and signalling NaNs of both signs with payloads.
  for (const std::uint64_t bits : {0x7ff8'0000'0000'0000ull, 0x7ff8'0000'0000'1234ull, 0x7ff0'0000'0000'0001ull,
                                   0x7ff4'0000'dead'beefull, 0xfff8'0000'0000'0000ull, 0xfff0'0000'0000'0042ull}) {
    // These six are pushed as they are, without negation, because their sign bits are already part
    // of each pattern; the specials come to 50 values in all.
    out.push_back(from_bits(bits));
  }
}

// The boundary, its neighbours up to three units in the last place away, and the same
// for its negation.
void add_boundary(std::vector<double>& out, double boundary) {
  // Runs once for the boundary and once for its negation, giving 14 values per boundary: the point
  // itself and three steps on each side.
  for (const double b : {boundary, -boundary}) {
    double below = b;
    double above = b;
    out.push_back(b);
    for (int i = 0; i < 3; ++i) {
      // Both walks start from the same point and move one representable double per round. Just
      // below a power of two the spacing is half the spacing above it, so the three steps below
      // cover half the distance of the three steps above.
      below = std::nextafter(below, -std::numeric_limits<double>::infinity());
      above = std::nextafter(above, std::numeric_limits<double>::infinity());
      out.push_back(below);
      out.push_back(above);
    }
  }
}

// The points where the library's code changes branch.
std::vector<double> boundaries(UnaryMathKind kind) {
  using enum UnaryMathKind;
  switch (kind) {
    case Exp: return {0x1p-54, 512.0, 1024.0, 0x1.62e42fefa39efp9, -0x1.74910d52d3051p9};
    case Log: return {1.0 - 0x1p-4, 1.0 + 0x1.09p-4, 1.0, 0x1p-1022, 0x1.6p-1, 0x1.6p0};
    case Expm1:
      // Points given through high_word carry only an upper word, so their lower 32 bits are zero.
      return {high_word(0x40862E42), high_word(0x4043687A), high_word(0x3c900000), high_word(0x3fd62e43),
              high_word(0x3FF0A2B2), 1.5 * 0x1.62e42fefa39efp-1, 19.5 * 0x1.62e42fefa39efp-1,
              56.5 * 0x1.62e42fefa39efp-1, 0x1.62e42fefa39efp9};
    case Log1p:
      return {high_word(0x3e200000), high_word(0x3c900000), high_word(0x3FDA827A), high_word(0x3fd2bec4), 0x1p53,
              1.0, 0x1.6a09ep0 - 1.0};
    case Tanh: return {22.0, 1.0, 0x1p-55};
    case Sinh: return {0x1p-28, 1.0, 22.0, 512.0};
    case Cosh: return {0x1p-55, high_word(0x3fd62e43), 22.0, 512.0};
    case Arctanh: return {0x1p-28, 0.5, 1.0};
    // Kinds without a case get no boundary points.
    default: return {};
  }
}

// Arguments where the builds with and without fused multiply-adds give different bits
// (found by running both kernels over random arguments).
std::vector<double> separating(UnaryMathKind kind) {
  using enum UnaryMathKind;
  // Hex float literals fix each argument to the bit, so every process probes the same doubles.
  switch (kind) {
    case Exp:
      return {-0x1.6aca86a4f9bb2p+1, 0x1.9a7c1fbecfbcp-4, 0x1.158196a35ad3p+0,
              -0x1.3341c6d8de09p+0, -0x1.af8dd4d6f523p+7, -0x1.2901673abaa0cp+8,
              -0x1.b16ec974ce388p+8, -0x1.14671425c0bbp+6, 0x1.d37fd851842f8p+8,
              0x1.2a7fec38c46bfp+6, 0x1.ac852c6784f69p+7, 0x1.aa5550ba2f3d2p+7,
              -0x1.66f1a4eb928ep-11, 0x1.af4ac8917f842p-11};
    case Log:
      return {0x1.0e92326a33cfdp+0, 0x1.0bd7bbbd967b3p+0, 0x1.ed3b9541037c7p-1,
              0x1.eb927dbd56b88p-1, 0x1.394905c77c87ap-1, 0x1.cc31c59c4cfcap-1,
              0x1.b0cbc0e4175b2p-1, 0x1.971461991f85cp-1, 0x1.5a92721afb768p+2,
              0x1.707cb0a0e3f95p+5, 0x1.0118ad4df7476p+5, 0x1.37f3cbba2af16p+5,
              0x1.1d46fc69db9bdp+995, 0x1.59a4087a3e94fp+995};
    case Log1p:
      return {-0x1.d3e70eb792b93p-3, 0x1.ffaf77eb3fa2ap-3, -0x1.0b234da13313cp-2,
              -0x1.fd8d3dea1f05ap-3, -0x1.49da529b114dap-1, -0x1.421d9fba3a1b4p-2,
              -0x1.4e054d50a347p-1, -0x1.41557c37c293p-2, 0x1.4273e9f5add93p+6,
              0x1.7c96a170ec854p+4, 0x1.773fe24110a3dp+5, 0x1.75c6e457bb418p+4,
              0x1.9b900b5ef419ap+64, 0x1.86788fedf5fa4p+65};
    case Expm1:
      return {-0x1.27ef723553a3dp-2, 0x1.20c0505e6ec05p-2, -0x1.7aec59b4070acp-3,
              0x1.0790de06e6166p-3, 0x1.ba4b16ef2db2ap-2, 0x1.8526ea70f5f56p-2,
              0x1.d059f7a123e0cp-2, -0x1.859111ba4f382p-2, -0x1.dcd5b3d6ef10ep-1,
              -0x1.66bd1f7f627c2p-2, 0x1.9173ff5dd4ed6p+1, 0x1.1632dabd69436p+3,
              0x1.f19ac49fb740bp+1, 0x1.cb0732626e8ap+0, -0x1.0ccd356c19238p+0,
              -0x1.0b8c4d6844728p+0, -0x1.b272145223acp+0, 0x1.4754fdd859685p+4,
              0x1.ac016093eaa6cp+4, 0x1.014ca4aa8eb97p+5, 0x1.4c609d36f7e86p+7,
              0x1.3b879ed1c8241p+9, 0x1.9f01bbfc71f0bp+7};
    case Tanh:
      return {0x1.2e46c45bf9aep-5, -0x1.00e48e1fbd56ep-1, 0x1.5d89d18e640cp-3,
              -0x1.f214f2a571638p-4, 0x1.90c778ad1f958p-3, 0x1.31a68635bdc88p-3,
              0x1.880eb536ac94p+0, 0x1.94b2b4c8d4e42p+0, 0x1.9b5acc8fcfcb1p+0,
              0x1.8f6cfab1e8bd8p+0, 0x1.ebfe35c9b6b0cp+0, 0x1.4b57242524132p+0,
              -0x1.4d68d73f1e0dp+1, -0x1.ebc068d61a64p+0, -0x1.9459597caab5p+0,
              -0x1.408385b791c4p+0};
    case Sinh:
      return {0x1.42a879a31c454p-2, 0x1.d23477defe3fp-4, -0x1.ae93d08d81a38p-3,
              -0x1.ce650263eca34p-2, 0x1.6feae41ce551dp+2, 0x1.ee7f7ff97a996p+1,
              0x1.4189b6691c343p+3, 0x1.7a98cfab2d9aep+2, 0x1.d0d185e4581c3p+8,
              0x1.444f3b15d6e54p+8, 0x1.6d996805a07ecp+7, 0x1.3391b176502dbp+8};
    case Cosh:
      return {0x1.08fa5b6a263cdp-2, -0x1.26a5babb550dap-2, -0x1.4de2625d84c93p-2,
              0x1.d4a7e672b6d26p-3, 0x1.e3248d7ffea06p+3, 0x1.42041412b6a1p+2,
              0x1.303827fa770acp+4, 0x1.0429e9a610714p+4, 0x1.e4e71af426b3bp+8,
              0x1.9fd49500f3697p+8, 0x1.41743e8e71df9p+8, 0x1.ee2a14c49fac7p+8};
    case Arctanh:
      return {-0x1.7ae1132048f14p-3, -0x1.73de675426838p-3, -0x1.7e9b73e071bcep-3,
              0x1.e31095c06025ap-2, -0x1.7ba7bc18c0becp-3, 0x1.dd549b31f5e58p-4,
              0x1.617bc90a491eep-1, 0x1.73f75f99f663ap-1, 0x1.d5ab33a789494p-1,
              0x1.58cd66459444ap-1, 0x1.7f20cd1ba2b4p-1, 0x1.60d0d409cc22fp-1};
    default: return {};
  }
}

// The ranges most arguments of the function lie in, and how many to draw from each.
struct Range {
  double low;
  double high;
  // The number of draws taken from this range.
  int count;
};
std::vector<Range> working_ranges(UnaryMathKind kind) {
  using enum UnaryMathKind;
  switch (kind) {
    // The narrow range lies inside the wide one, so arguments near zero get draws from both; Exp
    // takes 3000 draws in all.
    case Exp: return {{-700.0, 700.0, 1000}, {-3.0, 3.0, 2000}};
    case Log: return {{0.0, 8.0, 2000}, {0.9, 1.1, 1000}};
    case Log1p: return {{-1.0, 8.0, 2000}, {-0.3, 0.5, 1000}};
    case Expm1: return {{-40.0, 40.0, 1000}, {-3.0, 3.0, 2000}};
    case Tanh: return {{-25.0, 25.0, 1000}, {-3.0, 3.0, 2000}};
    // Sinh falls through to share the ranges of Cosh.
    case Sinh:
    case Cosh: return {{-30.0, 30.0, 1000}, {-3.0, 3.0, 2000}};
    case Arctanh: return {{-1.0, 1.0, 3000}};
    default: return {};
  }
}

// SplitMix64, a small generator with a fixed seed: the probe is the same in every process.
struct Sequence {
  std::uint64_t state;
  std::uint64_t next() {
    // The state advances by a fixed odd increment before mixing, so the first output already comes
    // from seed plus increment, and the state does not repeat within 2^64 calls.
    std::uint64_t z = (state += 0x9e37'79b9'7f4a'7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58'476d'1ce4'e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d0'49bb'1331'11ebull;
    return z ^ (z >> 31);
  }
  // Keeps the top 53 bits, an integer from 0 to 2^53 - 1 that converts exactly, and scales it into
  // [0, 1) in steps of 2^-53; for example, 2^52 gives 0.5.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1p-53; }
};

}  // namespace

std::vector<double> probe_inputs(UnaryMathKind kind) {
  std::vector<double> out;
  add_specials(out);
  for (const double b : boundaries(kind)) add_boundary(out, b);
  for (const double x : separating(kind)) out.push_back(x);
  // Adding the kind's value gives each kind its own fixed sequence.
  Sequence sequence{0x6d6f7276'65786d61ull + static_cast<std::uint64_t>(kind)};
  for (const Range& range : working_ranges(kind)) {
    // Maps u in [0, 1) onto the range; for Exp's wide range, u = 0.5 gives -700 + 1400 * 0.5 = 0.
    for (int i = 0; i < range.count; ++i) out.push_back(range.low + (range.high - range.low) * sequence.uniform());
  }
  // Raw patterns make each exponent field equally likely, so the all-zero field (zeros and
  // subnormals) and the all-ones field (infinities and NaNs) each turn up about once in 2048
  // draws.
  for (int i = 0; i < 1000; ++i) out.push_back(from_bits(sequence.next()));
  return out;
}

}  // namespace morvex::vector_math
