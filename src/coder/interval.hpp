// The coder's interval and the one rule by which both sides narrow it.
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
// The decoder divides by a total through its reciprocal, a multiplication.
// Any m with T <= m < T + 2^16, where T = 2^63 / d (real), serves as the
// reciprocal of a total d in 256..2^15 - 1: write m * d = 2^63 + e, so that
// 0 <= e < 2^16 * d < 2^31, and a dividend x < 2^32 as q * d + r with
// 0 <= r < d; then
//   x * m / 2^63 = q + (r + x * e / 2^63) / d,
// and x * e < 2^63, so the last term lies in [0, 1): the product's bits
// from 63 up are q, the truncated quotient. reciprocal() takes the quotient
// in double precision, which is off from T by at most 2 (T <= 2^55, whose
// unit in the last place is at most 4), truncates it (at most 1 more) and
// adds 4, which lands in [T + 1, T + 6]. The symbol model's total is at
// least 314 and the distance model's 28568. That division goes to the
// floating point divider, beside the coder's own divisions, and is made a
// step ahead, for the total that the step's update will leave.
#pragma once

#include <cstdint>

#include "format/format.hpp"

namespace vemto {

// A reciprocal of `total`, 256..32767, as above.
constexpr std::uint64_t reciprocal(std::uint32_t total) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(0x1p63 / static_cast<double>(total))) + 4;
}

// x / total, truncated, for x < 2^32, from a reciprocal of the total: bits 63
// up of x * reciprocal, from two products of 32 by 32 bits (the reciprocal is
// at most 2^55 + 6, so neither they nor their sum overflow).
constexpr std::uint32_t divide(std::uint32_t x, std::uint64_t reciprocal) {
  const std::uint64_t low = static_cast<std::uint64_t>(x) * static_cast<std::uint32_t>(reciprocal);
  const std::uint64_t high = static_cast<std::uint64_t>(x) * (reciprocal >> 32);
  return static_cast<std::uint32_t>(((low >> 32) + high) >> 31);
}

struct Interval {
  std::uint32_t range_low = 0;
  std::uint32_t range_high = FULL_RANGE;

  void narrow(std::uint32_t cum_high, std::uint32_t cum_low, std::uint32_t total) {
    const std::uint32_t width = range_high - range_low;
    range_high = range_low + width * cum_high / total;
    range_low = range_low + width * cum_low / total;
  }

  // The same, with a reciprocal of the total in its place.
  void narrow_by(std::uint32_t cum_high, std::uint32_t cum_low, std::uint64_t total_reciprocal) {
    const std::uint32_t width = range_high - range_low;
    range_high = range_low + divide(width * cum_high, total_reciprocal);
    range_low = range_low + divide(width * cum_low, total_reciprocal);
  }

  // The bit that closes a stream coded up to this interval: 0 when its lower
  // bound lies in the first quarter, else 1. Behind it go the deferred bits
  // and one more, all its opposite.
  int closing_bit() const { return range_low < QUARTER ? 0 : 1; }
};

}  // namespace vemto
