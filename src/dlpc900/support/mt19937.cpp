/*
 * Produces a repeatable number stream from a state of 624 words. Seeding fills the state,
 * genrand_uint32 renews it in one pass once its words are used up and scrambles one word per call,
 * and the other draws are built on that output. How many outputs a draw consumes is part of the
 * contract: one more or one fewer shifts the later numbers of the same seed. Drawing changes the
 * state without a lock, so threads sharing a generator must take turns.
 */
#include "dlpc900/support/mt19937.hpp"

#include <bit>
#include <string>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::support {

namespace {
constexpr int M = 397;
constexpr std::uint32_t kMatrixA = 0x9908b0dfU;
constexpr std::uint32_t kUpperMask = 0x80000000U;
constexpr std::uint32_t kLowerMask = 0x7fffffffU;
}  // namespace

MT19937::MT19937(std::int64_t seed_value) { seed(seed_value); }

void MT19937::init_genrand(std::uint32_t s) {
  mt_[0] = s;
  // The loop leaves mti_ at N, which makes the next draw renew the state before handing out a
  // word.
  for (mti_ = 1; mti_ < N; ++mti_) {
    mt_[mti_] = 1812433253U * (mt_[mti_ - 1] ^ (mt_[mti_ - 1] >> 30)) + static_cast<uint32_t>(mti_);
  }
}

// The key must hold at least one word, since key[j] is read without a check; seed ensures this by
// using a single 0 for seed 0.
void MT19937::init_by_array(std::span<const std::uint32_t> key) {
  init_genrand(19650218U);
  int i = 1;
  size_t j = 0;
  const size_t key_length = key.size();
  for (size_t k = (N > key_length ? N : key_length); k > 0; --k) {
    mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1664525U)) + key[j] +
             static_cast<std::uint32_t>(j);
    ++i;
    ++j;
    // Index 0 is skipped on wrapping and takes a copy of the last word, so mt_[i - 1] stays in
    // range and continues the chain.
    if (i >= N) {
      mt_[0] = mt_[N - 1];
      i = 1;
    }
    if (j >= key_length) j = 0;
  }
  for (int k = N - 1; k > 0; --k) {
    mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1566083941U)) -
             static_cast<std::uint32_t>(i);
    ++i;
    if (i >= N) {
      mt_[0] = mt_[N - 1];
      i = 1;
    }
  }
  mt_[0] = 0x80000000U;  // MSB is 1, assuring a non-zero initial array
}

void MT19937::seed(std::int64_t seed_value) {
  // |seed| as an unsigned magnitude (INT64_MIN included).
  std::uint64_t magnitude = seed_value < 0 ? ~static_cast<std::uint64_t>(seed_value) + 1
                                           : static_cast<std::uint64_t>(seed_value);
  std::vector<std::uint32_t> key;
  // Seed 4294967301 (2^32 + 5) becomes the key [5, 1]. The sign is already gone, so 5 and -5 start
  // the same stream.
  while (magnitude != 0) {
    key.push_back(static_cast<std::uint32_t>(magnitude & 0xffffffffU));
    magnitude >>= 32;
  }
  if (key.empty()) key.push_back(0);
  init_by_array(key);
}

std::uint32_t MT19937::genrand_uint32() {
  if (mti_ >= N) {
    if (mti_ == N + 1) init_genrand(5489U);
    int kk = 0;
    for (; kk < N - M; ++kk) {
      const std::uint32_t y = (mt_[kk] & kUpperMask) | (mt_[kk + 1] & kLowerMask);
      mt_[kk] = mt_[kk + M] ^ (y >> 1) ^ ((y & 1U) ? kMatrixA : 0U);
    }
    // The state is renewed in place: from index 227 on, the word 397 places ahead wraps round to
    // kk - 227, which this pass has already renewed. Reordering the loops would change the stream.
    for (; kk < N - 1; ++kk) {
      const std::uint32_t y = (mt_[kk] & kUpperMask) | (mt_[kk + 1] & kLowerMask);
      mt_[kk] = mt_[kk + (M - N)] ^ (y >> 1) ^ ((y & 1U) ? kMatrixA : 0U);
    }
    const std::uint32_t y = (mt_[N - 1] & kUpperMask) | (mt_[0] & kLowerMask);
    mt_[N - 1] = mt_[M - 1] ^ (y >> 1) ^ ((y & 1U) ? kMatrixA : 0U);
    mti_ = 0;
  }
  std::uint32_t y = mt_[mti_++];
  y ^= (y >> 11);
  y ^= (y << 7) & 0x9d2c5680U;
  y ^= (y << 15) & 0xefc60000U;
  y ^= (y >> 18);
  return y;
}

double MT19937::random() {
  const std::uint32_t a = genrand_uint32() >> 5;
  const std::uint32_t b = genrand_uint32() >> 6;
  // The factor 67108864 is 2^26, so a and b join into one 53-bit integer, which is divided by
  // 2^53. The largest result is (2^53 - 1) / 2^53, still below 1.
  return (a * 67108864.0 + b) * (1.0 / 9007199254740992.0);
}

std::uint64_t MT19937::getrandbits(int k) {
  if (k < 0) throw ValueError("number of bits must be non-negative");
  if (k > 64) throw ValueError("number of bits must be at most 64");
  // Must come before the shift below: moving a 32-bit value by 32 is undefined. No output is
  // consumed here.
  if (k == 0) return 0;
  if (k <= 32) return genrand_uint32() >> (32 - k);
  // Wider values are filled least significant word first; the last word keeps its high bits.
  const std::uint64_t low = genrand_uint32();
  // For k = 40 the second output is shifted by 24, leaving 8 bits above the full low word.
  const std::uint64_t high = genrand_uint32() >> (64 - k);
  return low | (high << 32);
}

std::uint64_t MT19937::randbelow(std::uint64_t n) {
  if (n == 0) return 0;
  // For n = 5 this is 3 bits: draws of 0 to 7, with 5, 6 and 7 drawn again. A modulo would favour
  // small values.
  const int k = std::bit_width(n);
  std::uint64_t r = getrandbits(k);
  while (r >= n) r = getrandbits(k);
  return r;
}

std::int64_t MT19937::randrange(std::int64_t stop) {
  if (stop > 0) return static_cast<std::int64_t>(randbelow(static_cast<std::uint64_t>(stop)));
  throw ValueError("empty range for randrange()");
}

namespace {

using Wide = __int128;

Wide floor_div_wide(Wide a, Wide b) {
  Wide q = a / b;
  // Division in C++ truncates toward zero: -7 / 2 gives -3 with remainder -1, and the correction
  // makes it -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string wide_text(Wide v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  std::string digits;
  while (v != 0) {
    // The remainder of a negative value is negative, so the sign is dropped digit by digit and v
    // itself need not be negated.
    const int d = static_cast<int>(v % 10);
    digits.insert(digits.begin(), static_cast<char>('0' + (d < 0 ? -d : d)));
    v /= 10;
  }
  return negative ? "-" + digits : digits;
}

}  // namespace

std::uint64_t MT19937::randbelow_wide(Wide n) {
  if (n <= static_cast<Wide>(UINT64_MAX)) return randbelow(static_cast<std::uint64_t>(n));
  // Only n == 2**64 reaches here (the widest 64-bit range): 65-bit draws, rejected while the top
  // bit is set.
  for (;;) {
    // Each attempt takes three outputs; the top bit of the third stands for bit 64 of the draw.
    const std::uint64_t low = genrand_uint32();
    const std::uint64_t high = genrand_uint32();
    if ((genrand_uint32() >> 31) == 0) return low | (high << 32);
  }
}

std::int64_t MT19937::randrange(std::int64_t start, std::int64_t stop, std::int64_t step) {
  // 128-bit arithmetic keeps the widest 64-bit ranges exact, as Python's integers do.
  const Wide width = static_cast<Wide>(stop) - start;
  if (step == 1) {
    if (width > 0)
      return static_cast<std::int64_t>(start + static_cast<Wide>(randbelow_wide(width)));
    throw ValueError(
        format("empty range for randrange() (%d, %d, %s)", start, stop, wide_text(width)));
  }
  if (step == 0) throw ValueError("zero step for randrange()");
  // Counts the reachable values by rounding up: 0 to 10 in steps of 3 gives floor(12 / 3) = 4 (0,
  // 3, 6, 9), and 10 to 0 in steps of -3 gives floor(-12 / -3) = 4 (10, 7, 4, 1).
  const Wide n =
      step > 0 ? floor_div_wide(width + step - 1, step) : floor_div_wide(width + step + 1, step);
  if (n <= 0) throw ValueError("empty range for randrange()");
  return static_cast<std::int64_t>(start + static_cast<Wide>(step) * randbelow_wide(n));
}

std::int64_t MT19937::randint(std::int64_t a, std::int64_t b) {
  // Widened before adding 1, because b may be INT64_MAX.
  const Wide stop = static_cast<Wide>(b) + 1;
  const Wide width = stop - a;
  if (width <= 0) {
    throw ValueError(
        format("empty range for randrange() (%d, %s, %s)", a, wide_text(stop), wide_text(width)));
  }
  return static_cast<std::int64_t>(a + static_cast<Wide>(randbelow_wide(width)));
}

// With a above b the result runs downward from a; rounding can make it equal b.
double MT19937::uniform(double a, double b) { return a + (b - a) * random(); }

}  // namespace dlpc900::support
