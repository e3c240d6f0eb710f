// The expanding driver: rebuilds the plain bytes in the same 4096-byte ring
// the packer used.
//
// The ring starts with spaces at positions 0..4035 (4036..4095 stay zero
// until output reaches them) and the first byte goes to WINDOW_FILL. A
// literal is written and stored; a match copies its bytes one at a time from
// distance code + 1 positions back, each read after the one before it was
// stored, so a match may repeat bytes it has just produced. Positions are
// taken modulo 4096, so no bits, however damaged, can index outside the ring.
//
// The header's count is the only end marker. A packing run's closing bits
// make the decoder read at most 15 bits past the last byte of the file, so a
// 16th bit past the end, or a match that would run past the count, can only
// come from a truncated or damaged file: the run stops there, keeping what it
// has written. So does a failed read, before anything decoded from the bits
// that stand in for the missing ones is written. Once the count is out, the
// file must end exactly where its closing bits say (stream_end.hpp).
//
// The run is an ExpandJob that the caller feeds: every entry point, the
// Expander object and the whole-file ones alike, drives the same job (see
// pump.hpp). It takes a step only while the bytes at hand hold a whole step
// or no more bytes come, so it never mistakes the end of what it has been
// given so far for the end of the file, and it stops stepping while the
// bytes it has made and not handed on would fill the part of the ring that
// the next step cannot reach.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "bitstream/bit_stream.hpp"
#include "coder/decoder.hpp"
#include "coder/model.hpp"
#include "driver/progress.hpp"
#include "driver/stream_buffers.hpp"
#include "format/format.hpp"
#include "vemto/vemto.hpp"

namespace vemto {

// Bits the decoder may take beyond the end of a packed file that a packing
// run wrote.
inline constexpr std::uint32_t MAX_BITS_PAST_END = 15;

// Bytes at hand that let a step run whatever it decodes: a symbol and a
// distance take at most 2 * CODE_BITS bits, 5 bytes beyond the one in hand.
inline constexpr std::size_t STEP_INPUT = 8;

struct ExpandState {
  std::array<std::uint8_t, WINDOW_SIZE> ring_buffer{};
  std::uint16_t coding_pos = WINDOW_FILL;  // where the next byte is stored
  std::uint64_t bytes_out = 0;             // wide, so a long last match cannot wrap it
  std::uint32_t plain_size = 0;            // the header's count
};

// Made bytes not yet handed on are kept to at most this many, so that the
// next step (up to LOOKAHEAD bytes) cannot overwrite them in the ring.
inline constexpr std::size_t MAX_HELD_OUTPUT = WINDOW_SIZE - LOOKAHEAD;

namespace detail {

class ExpandJob : public StreamJob {
 public:
  explicit ExpandJob(Progress progress);

  // Runs until `limit` (at most MAX_HELD_OUTPUT) made bytes wait to be taken,
  // the input runs short, or the run is over.
  Wait advance(std::size_t limit);

  // The made bytes not yet taken, the oldest first (in one or two pieces).
  std::span<const std::uint8_t> pending() const;
  void take(std::size_t count) { delivered_ += count; }

  std::uint64_t delivered() const { return delivered_; }
  std::uint64_t consumed() const { return in_.consumed(); }

 private:
  enum class Phase { header, nothing_follows, start, steps, end_check };

  std::uint64_t held() const { return s_.bytes_out - delivered_; }
  Wait end(Status status) {
    stop(status);
    return held() > 0 ? Wait::output : Wait::nothing;
  }
  Wait run_steps(std::size_t limit);

  Models models_;
  ExpandState s_;
  BitReader bits_;
  Decoder decoder_;
  ProgressReport progress_;
  Phase phase_ = Phase::header;
  std::uint64_t delivered_ = 0;
};

}  // namespace detail

using detail::ExpandJob;

// Expands the packed file `in` into `out`.
Result expand_file(ByteSource& in, ByteSink& out, Progress progress);

}  // namespace vemto
