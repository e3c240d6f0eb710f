// SPDX-License-Identifier: MIT
// The coder's rules in their plain form, for the tests that hold the
// codec's faster forms to them.
#pragma once

#include <cstdint>

#include "coder/decoder.hpp"
#include "coder/interval.hpp"

namespace vemto::testing {

// The narrowing as the rule is written, with two divisions by the total;
// Interval::narrow_by makes them through the total's reciprocal.
inline void narrow_by_division(Interval& interval, std::uint32_t cum_high, std::uint32_t cum_low,
                               std::uint32_t total) {
  const std::uint32_t width = interval.range_high - interval.range_low;
  interval.range_high = interval.range_low + width * cum_high / total;
  interval.range_low = interval.range_low + width * cum_low / total;
}

// The decoder's slot search for a target given as such: the smallest slot
// s in 1..314 with slot_cum[s] <= target, and its band (the decoder itself
// searches for the target of a scaled code value, find_slot_scaled).
inline Decoder::SlotBand find_slot(const Decoder& decoder, std::uint16_t target) {
  return decoder.find_slot_scaled(target, target + 1u, 1);
}

}  // namespace vemto::testing
