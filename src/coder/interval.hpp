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
#pragma once

#include <cstdint>

#include "format/format.hpp"

namespace vemto {

struct Interval {
  std::uint32_t range_low = 0;
  std::uint32_t range_high = FULL_RANGE;

  void narrow(std::uint32_t cum_high, std::uint32_t cum_low, std::uint32_t total) {
    const std::uint32_t width = range_high - range_low;
    range_high = range_low + width * cum_high / total;
    range_low = range_low + width * cum_low / total;
  }

  // The bit that closes a stream coded up to this interval: 0 when its lower
  // bound lies in the first quarter, else 1. Behind it go the deferred bits
  // and one more, all its opposite.
  int closing_bit() const { return range_low < QUARTER ? 0 : 1; }
};

}  // namespace vemto
