// SPDX-License-Identifier: MIT
// The arithmetic encoder.
//
// Each symbol or distance code narrows the interval to its band and then
// renormalises it (see interval.hpp): each settled bit is written, and each
// deferred one is counted in pending_bits and written later as the opposite
// of the next settled bit.
//
// encode_finish settles the interval with the closing bits (stream_end.hpp),
// chosen so that whatever bits a reader finds behind them, the last symbols
// decode the same, and then pads the last byte with zero bits.
#pragma once

#include <cstdint>

#include "bitstream/bit_stream.hpp"
#include "coder/interval.hpp"
#include "coder/model.hpp"
#include "coder/stream_end.hpp"

namespace vemto {

class Encoder {
 public:
  Encoder(Models& models, BitWriter& bits) : models_(models), bits_(bits) {}

  // A symbol 0..313: a literal byte, or symbol_of_length of a match length.
  void encode_symbol(std::uint16_t symbol) {
    const int slot = models_.symbol_to_slot[symbol];
    const Models::Band band = models_.band_at(slot);
    encode_band(band.cum_high, band.cum_low, band.total);
    models_.model_update(slot);
  }

  // A symbol's band [cum_low, cum_high) in a model of total `total`, which
  // counts it elsewhere (the threaded packer's steps may): the same
  // narrowing as encode_symbol's.
  VEMTO_INLINE_BODY void encode_band(std::uint32_t cum_high, std::uint32_t cum_low, std::uint32_t total) {
    // The total's reciprocal was worked out a symbol ahead, for the total
    // the last update was to leave (one more, unless it halved); it is
    // worked out now only when the total is another.
    if (total != total_) [[unlikely]] follow_total(total);
    const std::uint64_t total_reciprocal = total_reciprocal_;
    const std::uint64_t next_reciprocal = reciprocal(total + 1);
    interval.narrow_by(cum_high, cum_low, total_reciprocal);
    renormalise();
    total_ = total + 1;
    total_reciprocal_ = next_reciprocal;
  }

  // A distance code 0..4095: the match distance less one.
  void encode_distance(std::uint16_t code) {
    interval.narrow_by(Models::distance_cum[code], Models::distance_cum[code + 1], kDistanceReciprocal);
    renormalise();
  }

  void encode_finish() {
    const ClosingBits closing = closing_bits(interval, static_cast<std::uint64_t>(pending_bits));
    bits_.put_bit(closing.bit);
    bits_.put_run(!closing.bit, static_cast<std::uint32_t>(closing.opposites));
    pending_bits = 0;
    bits_.flush_bits();
  }

  void emit_with_pending(int bit) {
    bits_.put_bit(bit);
    if (pending_bits > 0) {
      bits_.put_run(!bit, static_cast<std::uint32_t>(pending_bits));
      pending_bits = 0;
    }
  }

  // The renormalisation that ends every coded value, all its passes at once
  // (interval.hpp); public so that its passes can be followed from any
  // interval. The settled bits are the leading bits of the lower bound, the
  // first sent with the deferred bits behind it, the others alone, as the
  // pending count is 0 by then.
  VEMTO_INLINE_BODY void renormalise() {
    // The settled bits first, the central-half passes after them, on a copy
    // of the interval that the writes of bits cannot touch.
    Interval next = interval;
    const int settled = next.settled_bits();
    if (settled > 0) {
      const std::uint32_t bits = next.range_low >> (CODE_BITS - settled);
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
    const Passes passes{settled, next.deferred_after(settled)};
    pending_bits += passes.deferred;
    next.renormalise(passes);
    interval = next;
  }

  // The model this encoder counts its symbols in.
  Models& models() { return models_; }

  Interval interval;
  // Deferred bits; a 32-bit count codes the same stream as a 16-bit one
  // wherever that one does not overflow.
  std::int32_t pending_bits = 0;

 private:
  void follow_total(std::uint32_t total) {
    total_ = total;
    total_reciprocal_ = reciprocal(total);
  }

  Models& models_;
  BitWriter& bits_;
  // The model's total as the last symbol's update was to leave it, and its
  // reciprocal (0 before the first symbol).
  std::uint32_t total_ = 0;
  std::uint64_t total_reciprocal_ = 0;
};

}  // namespace vemto
