// The arithmetic encoder.
//
// Each symbol or distance code narrows the interval to its band (see
// interval.hpp). Then the interval is renormalised: while it lies wholly in
// the lower or the upper half, its leading bit is settled, written, and the
// interval doubled. While it straddles the middle inside the central half,
// the bit is not settled yet: it is counted in pending_bits and written
// later as the opposite of the next settled bit. The tests are made in the
// order lower half, upper half, central half, with an upper bound equal to
// HALF or THREE_QUARTERS counting as inside.
//
// encode_finish settles the interval with two more bits (plus the deferred
// ones) chosen so that whatever bits a reader finds behind them, the last
// symbols decode the same, and then pads the last byte with zero bits.
#pragma once

#include <bit>
#include <cstdint>

#include "bitstream/bit_stream.hpp"
#include "coder/interval.hpp"
#include "coder/model.hpp"

namespace vemto {

class Encoder {
 public:
  Encoder(Models& models, BitWriter& bits) : models_(models), bits_(bits) {}

  // A symbol 0..313: a literal byte, or a match length + 253.
  void encode_symbol(std::uint16_t symbol) {
    const int slot = models_.symbol_to_slot[symbol];
    interval.narrow(models_.slot_cum[slot - 1], models_.slot_cum[slot], models_.slot_cum[0]);
    renormalise();
    models_.model_update(slot);
  }

  // A distance code 0..4095: the match distance less one.
  void encode_distance(std::uint16_t code) {
    interval.narrow(Models::distance_cum[code], Models::distance_cum[code + 1],
                    Models::distance_cum[0]);
    renormalise();
  }

  void encode_finish() {
    ++pending_bits;
    emit_with_pending(interval.closing_bit());
    bits_.flush_bits();
  }

  void emit_with_pending(int bit) {
    bits_.put_bit(bit);
    if (pending_bits > 0) {
      bits_.put_run(!bit, static_cast<std::uint32_t>(pending_bits));
      pending_bits = 0;
    }
  }

  // The renormalisation that ends every coded value; public so that its passes
  // can be followed from any interval. All of them at once. With the upper bound
  // taken inclusively (high = range_high - 1), the loop first makes one pass for
  // each leading bit that low and high share, each settling that bit; those are
  // the k leading bits of low, the first sent with the deferred bits behind it,
  // the others alone, as the pending count is 0 by then. After them low's top
  // bit is 0 and high's 1, which leaves only the central-half passes: one for
  // each further bit at which low holds a 1 and high a 0 (low at least QUARTER
  // and high below THREE_QUARTERS, shifted up), each deferring a bit, and none
  // of them changes those top bits. So the loop ends after k + m passes, and
  // each bound ends as its bits shifted up by k + m on 17 bits (high with 1 bits
  // shifted in, since it is inclusive), with HALF flipped once if m > 0 (a
  // central pass takes QUARTER off before doubling, which on 17 bits flips the
  // top bit).
  void renormalise() {
    constexpr std::uint32_t mask = FULL_RANGE - 1;
    const std::uint32_t low = interval.range_low;
    const std::uint32_t high = interval.range_high - 1;
    // Leading bits shared, 0..17 (17 for an interval one unit wide).
    const int settled = std::countl_zero((low ^ high) << (32 - CODE_BITS) | 1u << (31 - CODE_BITS));
    if (settled > 0) {
      const std::uint32_t bits = low >> (CODE_BITS - settled);
      const std::uint32_t first = bits >> (settled - 1);
      const int rest = settled - 1;
      if (pending_bits <= 7) {
        // The first bit, the deferred ones (its opposite), then the rest, as
        // one number of at most 1 + 7 + 16 bits.
        const int deferred_before = pending_bits;
        const std::uint32_t opposites = first ? 0 : (1u << deferred_before) - 1;
        const std::uint32_t joined = ((first << deferred_before | opposites) << rest) | (bits & ((1u << rest) - 1));
        bits_.put_bits(joined, 1 + deferred_before + rest);
        pending_bits = 0;
      } else {
        emit_with_pending(static_cast<int>(first));
        bits_.put_bits(bits, rest);
      }
    }
    const std::uint32_t shifted_low = (low << settled) & mask;
    const std::uint32_t shifted_high = ((high << settled) | ((1u << settled) - 1)) & mask;
    // Bits 15 down at which low holds a 1 and high a 0.
    const int deferred = std::countl_one((shifted_low & ~shifted_high & (HALF - 1)) << (32 - CODE_BITS + 1));
    pending_bits += deferred;
    const int passes = settled + deferred;
    const std::uint32_t flip = deferred > 0 ? HALF : 0;
    interval.range_low = (((low << passes) & mask) ^ flip);
    interval.range_high = ((((high << passes) | ((1u << passes) - 1)) & mask) ^ flip) + 1;
  }

  Interval interval;
  // Deferred bits; a 32-bit count codes the same stream as a 16-bit one
  // wherever that one does not overflow.
  std::int32_t pending_bits = 0;

 private:


  Models& models_;
  BitWriter& bits_;
};

}  // namespace vemto
