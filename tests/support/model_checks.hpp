// SPDX-License-Identifier: MIT
// A check of the adaptive model's invariants, shared by the model and coder
// tests: the slot tables are inverse permutations, the counts fall from slot
// 1 to slot 314 and are at least 1, the cumulative counts are the sums of the
// counts behind them, and the total stays within 314..32767.
#pragma once

#include <gtest/gtest.h>

#include "coder/model.hpp"

namespace vemto::testing {

inline ::testing::AssertionResult model_invariants_hold(const Models& m) {
  for (int s = 0; s < SYMBOL_COUNT; ++s) {
    const int slot = m.symbol_to_slot[s];
    if (slot < 1 || slot > SYMBOL_COUNT) {
      return ::testing::AssertionFailure() << "symbol " << s << " has slot " << slot;
    }
    if (m.slot_to_symbol[slot] != s) {
      return ::testing::AssertionFailure() << "slot " << slot << " holds symbol "
                                           << m.slot_to_symbol[slot] << ", not " << s;
    }
  }
  if (m.slot_freq[0] != 0) return ::testing::AssertionFailure() << "sentinel count is not 0";
  if (m.slot_freq[SYMBOL_COUNT] < 1) return ::testing::AssertionFailure() << "last count is 0";
  for (int j = 1; j < SYMBOL_COUNT; ++j) {
    if (m.slot_freq[j] < m.slot_freq[j + 1]) {
      return ::testing::AssertionFailure() << "count of slot " << j << " is below slot " << j + 1;
    }
  }
  if (m.slot_cum[SYMBOL_COUNT] != 0) return ::testing::AssertionFailure() << "slot_cum[314] != 0";
  for (int j = SYMBOL_COUNT - 1; j >= 0; --j) {
    if (m.slot_cum[j] != m.slot_cum[j + 1] + m.slot_freq[j + 1]) {
      return ::testing::AssertionFailure() << "slot_cum[" << j << "] is not the sum behind it";
    }
  }
  if (m.slot_cum[0] < SYMBOL_COUNT || m.slot_cum[0] > FREQ_CEILING) {
    return ::testing::AssertionFailure() << "total " << m.slot_cum[0] << " out of range";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vemto::testing
