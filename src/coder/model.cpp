// SPDX-License-Identifier: MIT
#include "coder/model.hpp"

#include "platform/cpu.hpp"

namespace vemto {

// The update's add to the cumulative counts in front of a slot reads and
// writes up to a group of entries past them (platform/cpu.hpp), which lie
// within slot_cum: its entries past 314 are padding that gets 0.
static_assert(kSlotCumSize >= SYMBOL_COUNT + platform::kAddGroup);

void Models::model_reset() {
  slot_cum.fill(0);
  for (int i = SYMBOL_COUNT; i >= 1; --i) {
    symbol_to_slot[i - 1] = static_cast<std::int16_t>(i);
    slot_to_symbol[i] = static_cast<std::int16_t>(i - 1);
    slot_freq[i] = 1;
    slot_cum[i - 1] = static_cast<std::uint16_t>(slot_cum[i] + 1);
  }
  slot_freq[0] = 0;
}

VEMTO_INLINE_BODY void Models::model_update_body(int slot) {
  if (update_halves(slot_cum[0])) {
    std::uint16_t sum = 0;
    for (int i = SYMBOL_COUNT; i >= 1; --i) {
      slot_cum[i] = sum;
      slot_freq[i] = static_cast<std::uint16_t>((slot_freq[i] + 1) / 2);
      sum = static_cast<std::uint16_t>(sum + slot_freq[i]);
    }
    slot_cum[0] = sum;
  }

  // The first slot of the run of equal counts that holds `slot`, when the
  // run reaches in front of it (mostly it does not). The counts fall from
  // slot to slot, so when the count eight slots back still equals this one,
  // so do all between: the rare symbols' long runs are passed eight at a
  // time. The sentinel slot_freq[0] = 0 ends the search.
  const std::uint16_t count = slot_freq[slot];
  int i = slot;
  if (slot_freq[slot - 1] == count) {
    while (i > 8 && slot_freq[i - 8] == count) i -= 8;
    while (slot_freq[i - 1] == count) --i;
    const std::int16_t a = slot_to_symbol[i];
    const std::int16_t b = slot_to_symbol[slot];
    slot_to_symbol[i] = b;
    slot_to_symbol[slot] = a;
    symbol_to_slot[a] = static_cast<std::int16_t>(slot);
    symbol_to_slot[b] = static_cast<std::int16_t>(i);
  }
  ++slot_freq[i];
  platform::add_one_below(slot_cum.data(), i);
}

// The later build only where the processor runs it.
Models::Update Models::update_in(platform::LoopBuild build) {
  return build == platform::LoopBuild::later_x86 && platform::later_x86() ? &update_later_x86 : &update_baseline;
}

void Models::update_baseline(Models& models, int slot) { models.model_update_body(slot); }

VEMTO_LATER_X86 void Models::update_later_x86(Models& models, int slot) { models.model_update_body(slot); }

}  // namespace vemto
