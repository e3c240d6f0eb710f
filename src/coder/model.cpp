#include "coder/model.hpp"

namespace vemto {

void Models::model_reset() {
  slot_cum[SYMBOL_COUNT] = 0;
  for (int i = SYMBOL_COUNT; i >= 1; --i) {
    symbol_to_slot[i - 1] = static_cast<std::int16_t>(i);
    slot_to_symbol[i] = static_cast<std::int16_t>(i - 1);
    slot_freq[i] = 1;
    slot_cum[i - 1] = static_cast<std::uint16_t>(slot_cum[i] + 1);
  }
  slot_freq[0] = 0;
}

void Models::model_update(int slot) {
  if (slot_cum[0] >= FREQ_CEILING) {
    std::uint16_t sum = 0;
    for (int i = SYMBOL_COUNT; i >= 1; --i) {
      slot_cum[i] = sum;
      slot_freq[i] = static_cast<std::uint16_t>((slot_freq[i] + 1) / 2);
      sum = static_cast<std::uint16_t>(sum + slot_freq[i]);
    }
    slot_cum[0] = sum;
  }

  int i = slot;
  while (slot_freq[i - 1] == slot_freq[i]) --i;
  if (i < slot) {
    const std::int16_t a = slot_to_symbol[i];
    const std::int16_t b = slot_to_symbol[slot];
    slot_to_symbol[i] = b;
    slot_to_symbol[slot] = a;
    symbol_to_slot[a] = static_cast<std::int16_t>(slot);
    symbol_to_slot[b] = static_cast<std::int16_t>(i);
  }
  ++slot_freq[i];
  // Every cumulative count in front of slot i: the increments are
  // independent, and in ascending order the loop is a plain vector add.
  for (int j = 0; j < i; ++j) ++slot_cum[j];
}

}  // namespace vemto
