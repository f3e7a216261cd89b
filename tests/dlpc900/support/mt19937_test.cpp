/*
 * Compares the generator with draws recorded from Python's random.Random, then checks which ranges
 * it refuses. The draws share one generator state, so a call that consumes too much or too little
 * of it shifts the results of the calls after it. The order of calls is therefore part of the
 * expected data.
 */
#include "dlpc900/support/mt19937.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "dlpc900/errors.hpp"

namespace dlpc900::support {
namespace {

// Reference draws of Python's random.Random(seed), one call of each kind in this order.
struct Expected {
  std::int64_t seed;
  std::uint64_t bits32;
  double random;
  std::uint64_t bits40;
  std::uint64_t bits64;
  std::int64_t below1000;
  std::int64_t stepped;  // randrange(10, -10, -3)
  std::int64_t randint;  // randint(-5, 5)
  double uniform;        // uniform(2.0, 3.0)
  std::uint64_t bits7;
  std::int64_t full_range;  // randint(-2**63, 2**63 - 1)
};

// The seeds include a negative one and 4294967303, which is 2**32 + 7 and needs more than one
// 32-bit word.
TEST(MT19937, MatchesPythonRandomForEveryDrawKind) {
  const Expected cases[] = {
      {0, 3626764237u, 0.3852453064766108, 463385069186u, 4776171008201404212u, 988, -2, 2,
       2.4049341374504145, 100, 7528354001793048440},
      {1, 577090037u, 0.5692038748222122, 840964324912u, 4705193143269049553u, 120, 1, 2,
       2.4722452435761166, 48, -5350389410352740842},
      {-5, 2675342405u, 0.2554450164868458, 873418259388u, 17385139117288923102u, 861, -5, 5,
       2.922324996665417, 3, 7395308864977387832},
      {4294967303, 968553300u, 0.7655061510101032, 877646533704u, 17715447165082429118u, 392, -5,
       -5, 2.0648601919407303, 98, -7749743032200126435},
      {INT64_MAX, 1359979423u, 0.6565487878863462, 881038174048u, 8364931118716031454u, 111, 1, 4,
       2.2755658564422307, 90, 5391059599934959914},
  };
  for (const Expected& e : cases) {
    SCOPED_TRACE(e.seed);
    MT19937 r(e.seed);
    EXPECT_EQ(r.getrandbits(32), e.bits32);
    // Doubles are compared exactly, since the same state must give the same bits and not just a
    // close value.
    EXPECT_EQ(r.random(), e.random);
    EXPECT_EQ(r.getrandbits(40), e.bits40);
    EXPECT_EQ(r.getrandbits(64), e.bits64);
    EXPECT_EQ(r.randrange(1000), e.below1000);
    EXPECT_EQ(r.randrange(10, -10, -3), e.stepped);
    EXPECT_EQ(r.randint(-5, 5), e.randint);
    EXPECT_EQ(r.uniform(2.0, 3.0), e.uniform);
    EXPECT_EQ(r.getrandbits(7), e.bits7);
    // This range has 2**64 values, a count that does not fit in 64 bits itself.
    EXPECT_EQ(r.randint(INT64_MIN, INT64_MAX), e.full_range);
  }
}

TEST(MT19937, RejectionDrawGivesTheReferencePulseTrain) {
  // Delays in [1000, 2000] and widths in [100, 200], the first delay without a draw.
  MT19937 r(1);
  std::int64_t pairs[3][2];
  // The range 1000 to 2000 has 1001 values and needs 10 bits. Python's method draws again when the
  // bits give 1001 to 1023, so the amount of state used per number varies. A different way of
  // reducing the range would change the whole train.
  for (int i = 0; i < 3; ++i) {
    pairs[i][0] = i == 0 ? 0 : r.randint(1000, 2000);
    pairs[i][1] = r.randint(100, 200);
  }
  EXPECT_EQ(pairs[0][0], 0);
  EXPECT_EQ(pairs[0][1], 117);
  EXPECT_EQ(pairs[1][0], 1582);
  EXPECT_EQ(pairs[1][1], 197);
  EXPECT_EQ(pairs[2][0], 1064);
  EXPECT_EQ(pairs[2][1], 132);
}

TEST(MT19937, RefusesEmptyRanges) {
  MT19937 r(3);
  EXPECT_THROW(r.randrange(0), ValueError);
  EXPECT_THROW(r.randrange(5, 5), ValueError);
  EXPECT_THROW(r.randrange(0, 10, 0), ValueError);
  EXPECT_THROW(r.randrange(0, 10, -1), ValueError);
  EXPECT_THROW(r.randint(2, 1), ValueError);
  try {
    r.randrange(5, 2);
    FAIL();
  } catch (const ValueError& e) {
    // The message names start, stop and their difference, 2 - 5 = -3.
    EXPECT_STREQ(e.what(), "empty range for randrange() (5, 2, -3)");
  }
  // Unlike randrange(0), randbelow(0) returns 0 and does not throw.
  EXPECT_EQ(r.randbelow(0), 0u);
  EXPECT_EQ(r.randint(7, 7), 7);
}

}  // namespace
}  // namespace dlpc900::support
