#pragma once
// The reference 32-bit Mersenne Twister with array seeding, drawing numbers exactly as Python's
// random module does, so that seeded pulse trains and sample sets are reproducible across
// implementations. std::mt19937 is the same generator but seeds differently and draws floats and
// ranges with other recipes.

#include <array>
#include <cstdint>
#include <span>

namespace dlpc900::support {

class MT19937 {
 public:
  // Seeded like random.seed(seed) with an integer: init_by_array over the 32-bit words of |seed|,
  // least significant word first; seed 0 uses the key [0].
  explicit MT19937(std::int64_t seed = 0);

  // Reference seeding entry points.
  void init_genrand(std::uint32_t seed);
  void init_by_array(std::span<const std::uint32_t> key);
  void seed(std::int64_t seed);

  // Next raw 32-bit output.
  std::uint32_t genrand_uint32();

  // Float in [0, 1) with 53 random bits (27 and 26 high bits of two outputs).
  double random();
  // k random bits, 0 <= k <= 64 (Python's getrandbits for k up to 64).
  std::uint64_t getrandbits(int k);
  // Uniform integer in [0, n) by rejection on bit_length(n) bits; 0 when n is 0.
  std::uint64_t randbelow(std::uint64_t n);
  // randrange(start, stop[, step]); ValueError on an empty range or a zero step.
  std::int64_t randrange(std::int64_t stop);
  std::int64_t randrange(std::int64_t start, std::int64_t stop, std::int64_t step = 1);
  // Integer in [a, b], both ends included.
  std::int64_t randint(std::int64_t a, std::int64_t b);
  // a + (b - a) * random().
  double uniform(double a, double b);

 private:
  std::uint64_t randbelow_wide(__int128 n);

  static constexpr int N = 624;
  std::array<std::uint32_t, N> mt_{};
  int mti_ = N + 1;
};

}  // namespace dlpc900::support
