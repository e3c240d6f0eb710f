// SPDX-License-Identifier: MIT
// The coder's interval and the rules by which both sides narrow it and
// renormalise it.
//
// The interval [range_low, range_high) lives on 17 bits. Between steps
//   0 <= range_low < HALF < range_high <= FULL_RANGE
// and range_low < QUARTER or range_high > THREE_QUARTERS, so its width
// exceeds QUARTER. A value that owns the band [cum_low, cum_high) of a model
// whose total is `total` narrows the interval to the same fraction of it.
// The upper bound is computed first, and both bounds start from the lower
// bound of before the step. Products stay below 2^32: the width is at most
// 2^17 and both model totals are below 2^15.
//
// Both coders divide by a total through its reciprocal, a multiplication.
// Any m with T <= m < T + 2^16, where T = 2^64 / d (real), serves as the
// reciprocal of a total d in 256..2^15 - 1: write m * d = 2^64 + e, so that
// 0 <= e < 2^16 * d < 2^31, and a dividend x < 2^32 as q * d + r with
// 0 <= r < d; then
//   x * m / 2^64 = q + (r + x * e / 2^64) / d,
// and x * e < 2^63, so the last term lies in [0, 1): the product's bits
// from 64 up are q, the truncated quotient. reciprocal() takes the quotient
// in double precision, which is off from T by at most 8 (T <= 2^56, whose
// unit in the last place is at most 16) and a whole number (T > 2^49), and
// adds 9, which lands in [T + 1, T + 17]. The symbol model's total is at
// least 314 and the distance model's 28568. That division goes to the
// floating point divider, off the chain of the interval's bounds: the
// decoder and the encoder make it a step ahead, for the total that the
// step's update will leave (one more, unless it halves the counts).
//
// After each narrowing the interval is renormalised, by the same passes on
// both sides. While it lies wholly in the lower or the upper half, its
// leading bit is settled and it is doubled (the encoder writes that bit, with
// the bits it deferred behind it as the bit's opposite). While it straddles
// the middle inside the central half, QUARTER is taken off both bounds before
// doubling, and the bit is deferred. The encoder tests lower half, upper
// half, central half, an upper bound equal to HALF or THREE_QUARTERS counting
// as inside; the decoder tests upper half, central half, lower half. The two
// orders disagree only when QUARTER <= range_low and range_high <= HALF,
// where the encoder doubles and the decoder first takes QUARTER off; both
// make the same passes and end each step on the same interval, so the
// decoder pulls exactly the bits the encoder produced.
//
// renormalisation() counts those passes all at once. With the upper bound
// taken inclusively (high = range_high - 1), the loop first makes one pass
// for each leading bit that low and high share, each settling that bit;
// those are the k leading bits of low. After them low's top bit is 0 and
// high's 1, which leaves only the central-half passes: one for each further
// bit at which low holds a 1 and high a 0 (low at least QUARTER and high
// below THREE_QUARTERS, shifted up), each deferring a bit, and none of them
// changes those top bits. So the loop ends after k + m passes, and each bound
// ends as its bits shifted up by k + m on 17 bits (high with 1 bits shifted
// in, since it is inclusive), with HALF flipped once if m > 0 (a central pass
// takes QUARTER off before doubling, which on 17 bits flips the top bit).
// What holds for the bounds holds for the decoder's code value too, which
// lies between them: it shares their leading bits, and is at least QUARTER
// and below THREE_QUARTERS whenever they are, so it is shifted and flipped
// the same way, the k + m new stream bits coming in at the bottom.
#pragma once

#include <bit>
#include <cstdint>

#include "format/format.hpp"
#include "platform/cpu.hpp"

namespace vemto {

// A reciprocal of `total`, 256..32767, as above.
constexpr std::uint64_t reciprocal(std::uint32_t total) {
  return static_cast<std::uint64_t>(0x1p64 / static_cast<double>(total)) + 9;
}

// x / total, truncated, for x < 2^32, from a reciprocal of the total: bits 64
// up of x * reciprocal (platform/cpu.hpp).
constexpr std::uint32_t divide(std::uint32_t x, std::uint64_t reciprocal) {
  return platform::multiply_high(x, reciprocal);
}

// The passes that renormalise an interval.
struct Passes {
  int settled;   // leading bits settled, 0..17 (17 for an interval one unit wide)
  int deferred;  // central-half passes after them, each deferring a bit

  int count() const { return settled + deferred; }

  // A number between the bounds after the passes: shifted up, with
  // `incoming` (count() bits) at the bottom, and flipped as the bounds are.
  std::uint32_t shift(std::uint32_t value, std::uint32_t incoming) const {
    return (((value << count()) | incoming) & (FULL_RANGE - 1)) ^ (deferred > 0 ? HALF : 0);
  }
};

struct Interval {
  std::uint32_t range_low = 0;
  std::uint32_t range_high = FULL_RANGE;

  // The narrowing to [cum_low, cum_high) of `total`, with a reciprocal of
  // the total in place of the division (which gives the same bounds
  // exactly, as above; the tests hold it to the rule with divisions).
  void narrow_by(std::uint32_t cum_high, std::uint32_t cum_low, std::uint64_t total_reciprocal) {
    const std::uint32_t width = range_high - range_low;
    range_high = range_low + divide(width * cum_high, total_reciprocal);
    range_low = range_low + divide(width * cum_low, total_reciprocal);
  }

  // The passes that renormalise this interval, as above: the settling ones,
  // then the central-half ones after them.
  Passes renormalisation() const {
    const int settled = settled_bits();
    return {settled, deferred_after(settled)};
  }
  int settled_bits() const {
    return std::countl_zero((range_low ^ (range_high - 1)) << (32 - CODE_BITS) | 1u << (31 - CODE_BITS));
  }
  int deferred_after(int settled) const {
    constexpr std::uint32_t mask = FULL_RANGE - 1;
    const std::uint32_t shifted_low = (range_low << settled) & mask;
    const std::uint32_t shifted_high = (((range_high - 1) << settled) | ((1u << settled) - 1)) & mask;
    // Bits 15 down at which low holds a 1 and high a 0.
    return std::countl_one((shifted_low & ~shifted_high & (HALF - 1)) << (32 - CODE_BITS + 1));
  }

  // Makes the passes: each bound shifted up, the inclusive upper bound with 1
  // bits coming in.
  void renormalise(Passes passes) {
    const int count = passes.count();
    range_low = passes.shift(range_low, 0);
    range_high = passes.shift(range_high - 1, (1u << count) - 1) + 1;
  }
};

}  // namespace vemto
