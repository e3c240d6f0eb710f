// SPDX-License-Identifier: MIT
// The two probability models the arithmetic coder codes against.
//
// The adaptive symbol model counts each of the 314 symbols (256 literal
// bytes, then the 58 match lengths 3..60) and keeps them sorted by falling
// count. A symbol's place in that order is its slot, 1..314; slot 1 holds
// the symbol counted most often. Cumulative counts are kept by slot:
// slot_cum[j] is the sum of the counts of slots j+1..314, so slot s owns the
// band [slot_cum[s], slot_cum[s-1]) and slot_cum[0] is the total. Counting a
// symbol first moves it to the front of its run of equal counts (a swap that
// keeps the order sorted), then adds one to its count and to every
// cumulative count in front of it, which is cheap for the frequent symbols
// gathered at the low slots. When the total reaches FREQ_CEILING every count
// is halved, rounding up, before the symbol is counted, so the total the
// coder divides by never exceeds 32767.
//
// The distance model is static: distance code c (the distance less one)
// weighs 10000 / (c + 201), so near matches are cheap. distance_cum[j] is the
// sum of the weights of codes j..4095, so code c owns the band
// [distance_cum[c+1], distance_cum[c]) and distance_cum[0] = 28568 is the
// total.
#pragma once

#include <array>
#include <cstdint>

#include "coder/interval.hpp"
#include "format/format.hpp"
#include "platform/cpu.hpp"

namespace vemto {

namespace detail {
constexpr std::array<std::uint16_t, WINDOW_SIZE + 1> make_distance_cum() {
  std::array<std::uint16_t, WINDOW_SIZE + 1> cum{};
  cum[WINDOW_SIZE] = 0;
  for (int i = WINDOW_SIZE; i >= 1; --i) {
    cum[i - 1] = static_cast<std::uint16_t>(cum[i] + 10000 / (i + 200));
  }
  return cum;
}
}  // namespace detail

inline constexpr int kSlotCumSize = 336;

struct Models {
  // Tables whose updates run in the given build of the loops
  // (platform/cpu.hpp), chosen here once for the job that holds them.
  explicit Models(platform::LoopBuild build = platform::best_loop_build()) : update_(update_in(build)) {}

  // Puts the adaptive tables into their initial state: symbol s at slot
  // s + 1, every count 1, total 314.
  void model_reset();

  // Counts one occurrence of the symbol at `slot` (1..314), which has just
  // been coded.
  void model_update(int slot) { update_(*this, slot); }

  // Whether model_update at this total halves every count first (the total
  // has reached FREQ_CEILING); otherwise it leaves the total one more. The
  // decoder follows the total by this rule.
  static constexpr bool update_halves(std::uint32_t total) { return total >= FREQ_CEILING; }

  // The band [cum_low, cum_high) of the symbol at `slot` (1..314), and the
  // total.
  struct Band {
    std::uint16_t cum_high;
    std::uint16_t cum_low;
    std::uint16_t total;
  };
  Band band_at(int slot) const { return {slot_cum[slot - 1], slot_cum[slot], slot_cum[0]}; }

  std::array<std::int16_t, SYMBOL_COUNT> symbol_to_slot{};
  std::array<std::int16_t, SYMBOL_COUNT + 1> slot_to_symbol{};
  std::array<std::uint16_t, SYMBOL_COUNT + 1> slot_freq{};
  // Entries past 314 are 0, as slot_cum[314] is: the decoder's search reads
  // whole blocks there without a bound check.
  std::array<std::uint16_t, kSlotCumSize> slot_cum{};

  static constexpr std::array<std::uint16_t, WINDOW_SIZE + 1> distance_cum =
      detail::make_distance_cum();

  // model_update in each build, for a loop of the same build to call
  // directly (update_later_x86 only where the processor runs it).
  static void update_baseline(Models& models, int slot);
  static void update_later_x86(Models& models, int slot);

 private:
  using Update = void (*)(Models&, int);
  static Update update_in(platform::LoopBuild build);
  void model_update_body(int slot);

  Update update_;
};

// The update as types, for a decoding loop to name at compile time: through
// the build the model holds, or in one build, called directly by a loop of
// that build.
struct HeldUpdate {
  static void update(Models& models, int slot) { models.model_update(slot); }
};
template <platform::LoopBuild build>
struct UpdateIn {
  static void update(Models& models, int slot) {
    if constexpr (build == platform::LoopBuild::later_x86) {
      Models::update_later_x86(models, slot);
    } else {
      Models::update_baseline(models, slot);
    }
  }
};

static_assert(Models::distance_cum[0] == 28568);

// The static model's total through its reciprocal (interval.hpp), for both
// coders.
inline constexpr std::uint64_t kDistanceReciprocal = reciprocal(Models::distance_cum[0]);
static_assert(Models::distance_cum[WINDOW_SIZE - 1] == 2);

}  // namespace vemto
