// SPDX-License-Identifier: MIT
// The arithmetic decoder: the encoder's mirror.
//
// code_value holds the 17 stream bits that line up with the interval. The
// decoder scales code_value's place in the interval to the model's total,
// finds the slot or distance code whose band holds that target, and narrows
// the interval by the encoder's rule; the model is then updated exactly as
// the encoder updated it. Renormalisation (interval.hpp) makes the encoder's
// passes and pulls one bit per pass.
//
// Whatever the bits, the interval invariants hold, every target is below the
// model's total and every band is nonempty, so damaged input decodes into
// some valid symbols and distance codes without fault.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "bitstream/bit_stream.hpp"
#include "coder/interval.hpp"
#include "coder/model.hpp"
#include "platform/cpu.hpp"

namespace vemto {

namespace detail {
// For each run of eight targets of the distance model, 8b..8b+7, the
// distance code of its last target (below the total), by bisection.
constexpr std::array<std::uint16_t, (Models::distance_cum[0] + 7) / 8> make_distance_start() {
  std::array<std::uint16_t, (Models::distance_cum[0] + 7) / 8> start{};
  for (std::size_t run = 0; run < start.size(); ++run) {
    const int target = std::min<int>(static_cast<int>(run) * 8 + 7, Models::distance_cum[0] - 1);
    int lo = 1;
    int hi = WINDOW_SIZE;
    while (lo < hi) {
      const int mid = (lo + hi) / 2;
      if (Models::distance_cum[mid] > target) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    start[run] = static_cast<std::uint16_t>(lo - 1);
  }
  return start;
}
inline constexpr auto distance_start = make_distance_start();

// The most codes that any target lies past the start of its run of eight:
// find_distance takes up to three steps, reading four entries past the start.
constexpr int most_steps_past_distance_start() {
  int most = 0;
  for (int t = 0; t < Models::distance_cum[0]; ++t) {
    int code = distance_start[static_cast<std::size_t>(t) / 8];
    int steps = 0;
    for (; Models::distance_cum[code + 1] > t; ++code) ++steps;
    most = std::max(most, steps);
  }
  return most;
}
static_assert(most_steps_past_distance_start() <= 3);
static_assert(distance_start[0] + 4 <= WINDOW_SIZE);
}  // namespace detail

class Decoder {
 public:
  Decoder(Models& models, BitReader& bits) : models_(models), bits_(bits) {}

  // Back to the state before decode_start(), for the next file of a run.
  void restart() {
    interval = Interval{};
    code_value = 0;
    pending_bits = 0;
    total_ = 0;
    total_reciprocal_ = 0;
  }

  void decode_start() {
    for (int i = 0; i < CODE_BITS; ++i) code_value = 2 * code_value + bits_.get_bit();
  }

  // Returns a symbol 0..313 and counts it in the model: by the model's own
  // update, or by that of one build (UpdateIn, model.hpp), which a loop of
  // the same build calls directly.
  template <class Update = HeldUpdate>
  std::int16_t decode_symbol() {
    if (total_ == 0) [[unlikely]] follow_total(models_.slot_cum[0]);
    const std::uint32_t total = total_;
    const std::uint64_t total_reciprocal = total_reciprocal_;
    // The next total is one more, unless the update halves the counts; its
    // reciprocal is worked out while this step goes on.
    const std::uint64_t next_reciprocal = reciprocal(total + 1);
    const Scaled scaled = scale(total);
    const SlotBand found = find_slot_scaled(scaled.target(), scaled.scaled, scaled.width);
    const int slot = found.slot;
    interval.narrow_by(found.cum_high, found.cum_low, total_reciprocal);
    renormalise();
    const std::int16_t symbol = models_.slot_to_symbol[slot];
    Update::update(models_, slot);
    if (Models::update_halves(total)) [[unlikely]] {
      follow_total(models_.slot_cum[0]);
    } else {
      total_ = total + 1;
      total_reciprocal_ = next_reciprocal;
    }
    return symbol;
  }

  // Returns a distance code 0..4095.
  std::int16_t decode_distance() {
    const std::uint16_t target = scaled_target(Models::distance_cum[0]);
    const DistanceBand found = find_distance(target);
    interval.narrow_by(found.cum_high, found.cum_low, kDistanceReciprocal);
    renormalise();
    return static_cast<std::int16_t>(found.code);
  }

  // A slot and the band it owns.
  struct SlotBand {
    int slot;
    std::uint32_t cum_low;   // slot_cum[slot]
    std::uint32_t cum_high;  // slot_cum[slot - 1]
  };

  // The smallest slot s in 1..314 with slot_cum[s] <= target, and its band.
  // The counts fall from slot to slot, so the answer is 1 + the number of
  // slots whose cumulative count is above the target, whatever search finds
  // it. The frequent symbols gather at the first slots, so this one scans
  // from the front, eight slots at a time: a block whose last count is still
  // above the target is passed whole. Past slot 314 the table holds zeros,
  // never above, so the scan ends by slot 313 and reads no further than
  // entry 320.
  //
  // The answer lies in the block where the scan stops, and is found there by
  // halves among the counts already loaded, each half chosen by a
  // conditional move, so that the band comes out with the slot rather than
  // from loads after it: the block's first four slots or its last four (the
  // fourth count above the target or not), then two of those, then one.
  //
  // The target is (scaled - 1) / width of a step, scaled =
  // (code_value - range_low + 1) * total: the scan tests whole blocks by
  // cum * width >= scaled, which holds exactly when cum > target and waits
  // for a multiplication rather than for the division, so that a scan that
  // went the wrong way turns back while the division is still under way;
  // the first halving in the block is chosen the same way.
  SlotBand find_slot_scaled(std::uint16_t target, std::uint32_t scaled, std::uint32_t width) const {
    const std::uint16_t* const cum = models_.slot_cum.data();
    int slot = 1;
    while (cum[slot + 7] * width >= scaled) slot += 8;
    const std::uint16_t* const block = cum + slot;
    const std::uint32_t t = target;
    using platform::choose_if_above;
    // Four counts and the one in front of them.
    const std::uint32_t fourth = block[3];
    const std::uint32_t fourth_w = fourth * width;
    const std::uint32_t below = scaled - 1;
    const std::uint32_t four_0 = choose_if_above(fourth_w, below, block[4], block[0]);
    const std::uint32_t four_1 = choose_if_above(fourth_w, below, block[5], block[1]);
    const std::uint32_t four_2 = choose_if_above(fourth_w, below, block[6], block[2]);
    const std::uint32_t four_3 = choose_if_above(fourth_w, below, block[7], fourth);
    const std::uint32_t four_front = choose_if_above(fourth_w, below, fourth, block[-1]);
    // Two of them and the one in front.
    const std::uint32_t two_0 = choose_if_above(four_1, t, four_2, four_0);
    const std::uint32_t two_1 = choose_if_above(four_1, t, four_3, four_1);
    const std::uint32_t two_front = choose_if_above(four_1, t, four_1, four_front);
    const std::uint32_t passed =
        choose_if_above(fourth_w, below, 4, 0) + choose_if_above(four_1, t, 2, 0) + choose_if_above(two_0, t, 1, 0);
    return {slot + static_cast<int>(passed), choose_if_above(two_0, t, two_1, two_0),
            choose_if_above(two_0, t, two_0, two_front)};
  }

  // A distance code and the band it owns.
  struct DistanceBand {
    int code;
    std::uint32_t cum_low;   // distance_cum[code + 1]
    std::uint32_t cum_high;  // distance_cum[code]
  };

  // The distance code d with distance_cum[d + 1] <= target < distance_cum[d]
  // (0 for a target at or above the total), and its band. The code that
  // holds a target falls as the target grows. distance_start gives, for each
  // run of eight targets, the code of its last target, the smallest code that
  // any of them can have; every code spans at least two targets, so at most
  // three steps up from it reach the code of the target itself. Whether each
  // step is taken is known from the start's table entries alone (they fall,
  // so the steps taken come first), and the band is chosen among them by
  // conditional moves: no branch for a predictor to guess.
  static DistanceBand find_distance(std::uint16_t target) {
    const std::uint32_t t = target < Models::distance_cum[0] ? target : Models::distance_cum[0] - 1u;
    const int start = detail::distance_start[t / 8];
    const std::uint16_t* const cum = Models::distance_cum.data() + start;
    using platform::choose_if_above;
    std::uint32_t high = cum[0];
    std::uint32_t low = cum[1];
    std::uint32_t steps = 0;
    for (int step = 1; step <= 3; ++step) {
      const std::uint32_t next = cum[step];
      high = choose_if_above(next, t, next, high);
      low = choose_if_above(next, t, cum[step + 1], low);
      steps += choose_if_above(next, t, 1, 0);
    }
    return {start + static_cast<int>(steps), low, high};
  }

  // The renormalisation that ends every coded value, all its passes at once
  // (interval.hpp), code_value moved as the bounds are; public so that its
  // passes can be followed from any interval.
  void renormalise() {
    const Passes passes = interval.renormalisation();
    pending_bits = (passes.settled > 0 ? 0 : pending_bits) + static_cast<std::uint32_t>(passes.deferred);
    if (passes.count() == 0) return;
    interval.renormalise(passes);
    code_value = passes.shift(code_value, bits_.get_bits(passes.count()));
  }

  Interval interval;
  std::uint32_t code_value = 0;
  // The bits the encoder holds deferred at this point: the central-half
  // passes since its last settled bit, counted by the encoder's rule.
  std::uint32_t pending_bits = 0;

 private:
  // code_value's place in the interval scaled to a model's total: the
  // target is (scaled - 1) / width.
  struct Scaled {
    std::uint32_t scaled;
    std::uint32_t width;
    std::uint16_t target() const { return static_cast<std::uint16_t>((scaled - 1) / width); }
  };
  Scaled scale(std::uint32_t total) const {
    return {(code_value - interval.range_low + 1) * total, interval.range_high - interval.range_low};
  }
  std::uint16_t scaled_target(std::uint32_t total) const { return scale(total).target(); }

  void follow_total(std::uint32_t total) {
    total_ = total;
    total_reciprocal_ = reciprocal(total);
  }


  Models& models_;
  BitReader& bits_;
  // The model's total, slot_cum[0], and its reciprocal, followed from step
  // to step rather than read back after each update (0 before the first
  // symbol: decode_start comes before the models are reset).
  std::uint32_t total_ = 0;
  std::uint64_t total_reciprocal_ = 0;
};

}  // namespace vemto
