// The arithmetic decoder: the encoder's mirror.
//
// code_value holds the 17 stream bits that line up with the interval. The
// decoder scales code_value's place in the interval to the model's total,
// finds the slot or distance code whose band holds that target, and narrows
// the interval by the encoder's rule; the model is then updated exactly as
// the encoder updated it. Renormalisation pulls one bit per pass.
//
// The decoder tests upper half, central half, lower half: a different order
// from the encoder's. The two disagree only when QUARTER <= range_low and
// range_high <= HALF, where the encoder doubles and the decoder first takes
// QUARTER off; both make the same passes and end each step on the same
// interval, so the decoder pulls exactly the bits the encoder produced.
//
// Whatever the bits, the interval invariants hold, every target is below the
// model's total and every band is nonempty, so damaged input decodes into
// some valid symbols and distance codes without fault.
#pragma once

#include <bit>
#include <cstdint>

#include "bitstream/bit_stream.hpp"
#include "coder/interval.hpp"
#include "coder/model.hpp"

namespace vemto {

class Decoder {
 public:
  Decoder(Models& models, BitReader& bits) : models_(models), bits_(bits) {}

  void decode_start() {
    for (int i = 0; i < CODE_BITS; ++i) code_value = 2 * code_value + bits_.get_bit();
  }

  // Returns a symbol 0..313 and counts it in the model.
  std::int16_t decode_symbol() {
    const std::uint16_t target = scaled_target(models_.slot_cum[0]);
    const int slot = find_slot(target);
    interval.narrow(models_.slot_cum[slot - 1], models_.slot_cum[slot], models_.slot_cum[0]);
    renormalise();
    const std::int16_t symbol = models_.slot_to_symbol[slot];
    models_.model_update(slot);
    return symbol;
  }

  // Returns a distance code 0..4095.
  std::int16_t decode_distance() {
    const std::uint16_t target = scaled_target(Models::distance_cum[0]);
    const int code = find_distance(target);
    interval.narrow(Models::distance_cum[code], Models::distance_cum[code + 1],
                    Models::distance_cum[0]);
    renormalise();
    return static_cast<std::int16_t>(code);
  }

  // The smallest slot s in 1..314 with slot_cum[s] <= target.
  int find_slot(std::uint16_t target) const { return first_at_most(models_.slot_cum.data(), SYMBOL_COUNT, target); }

  // The distance code d with distance_cum[d + 1] <= target < distance_cum[d].
  static int find_distance(std::uint16_t target) {
    return first_at_most(Models::distance_cum.data(), WINDOW_SIZE, target) - 1;
  }

  Interval interval;
  std::uint32_t code_value = 0;

 private:
  std::uint16_t scaled_target(std::uint32_t total) const {
    const std::uint32_t width = interval.range_high - interval.range_low;
    return static_cast<std::uint16_t>(((code_value - interval.range_low + 1) * total - 1) / width);
  }

  // All the passes of the renormalisation loop at once. The decoder tests
  // in another order than the encoder, but makes the same number of passes
  // and ends on the same interval (see the top of this file), so the passes
  // are counted as the encoder's are (encoder.hpp): k for the leading bits
  // that low and high (inclusive) share, then m central-half passes. What
  // holds for the bounds holds for code_value too, which lies between them:
  // it shares their leading bits, and is at least QUARTER and below
  // THREE_QUARTERS whenever they are, so it is shifted and flipped the same
  // way, the k + m new stream bits coming in at the bottom.
  void renormalise() {
    constexpr std::uint32_t mask = FULL_RANGE - 1;
    const std::uint32_t low = interval.range_low;
    const std::uint32_t high = interval.range_high - 1;
    const int settled = std::countl_zero((low ^ high) << (32 - CODE_BITS) | 1u << (31 - CODE_BITS));
    const std::uint32_t shifted_low = (low << settled) & mask;
    const std::uint32_t shifted_high = ((high << settled) | ((1u << settled) - 1)) & mask;
    const int deferred = std::countl_one((shifted_low & ~shifted_high & (HALF - 1)) << (32 - CODE_BITS + 1));
    const int passes = settled + deferred;
    if (passes == 0) return;
    const std::uint32_t flip = deferred > 0 ? HALF : 0;
    interval.range_low = ((low << passes) & mask) ^ flip;
    interval.range_high = ((((high << passes) | ((1u << passes) - 1)) & mask) ^ flip) + 1;
    code_value = (((code_value << passes) | bits_.get_bits(passes)) & mask) ^ flip;
  }

  // The first index j in 1..count with cum[j] <= target, for a table that
  // falls from index 0 on and holds 0 at index count, so that one exists.
  // This is the result of the bisection that halves lo..hi by the test
  // cum[mid] > target, found by a search whose steps do not depend on the
  // data: the range [first, first + size) always holds the answer, and
  // each step keeps the upper or the lower part by a conditional move, in
  // place of a branch that would guess wrong half the time.
  static int first_at_most(const std::uint16_t* cum, int count, std::uint16_t target) {
    int first = 1;
    int size = count;
    while (size > 1) {
      const int half = size / 2;
      first = cum[first + half - 1] > target ? first + half : first;
      size -= half;
    }
    return first;
  }

  Models& models_;
  BitReader& bits_;
};

}  // namespace vemto
