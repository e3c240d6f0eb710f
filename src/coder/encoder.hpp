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
    emit_with_pending(interval.range_low < QUARTER ? 0 : 1);
    bits_.flush_bits();
  }

  void emit_with_pending(int bit) {
    bits_.put_bit(bit);
    for (; pending_bits > 0; --pending_bits) bits_.put_bit(!bit);
  }

  // The renormalisation that ends every coded value; public so that its
  // passes can be followed from any interval.
  void renormalise() {
    for (;;) {
      if (interval.range_high <= HALF) {
        emit_with_pending(0);
      } else if (interval.range_low >= HALF) {
        emit_with_pending(1);
        interval.range_low -= HALF;
        interval.range_high -= HALF;
      } else if (interval.range_low >= QUARTER && interval.range_high <= THREE_QUARTERS) {
        ++pending_bits;
        interval.range_low -= QUARTER;
        interval.range_high -= QUARTER;
      } else {
        return;
      }
      interval.range_low <<= 1;
      interval.range_high <<= 1;
    }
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
