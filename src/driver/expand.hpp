// SPDX-License-Identifier: MIT
// The expanding driver: rebuilds the plain bytes over the same 4096-byte
// window the packer used.
//
// The packer's window is a ring that starts with spaces at positions
// 0..4035 (4036..4095 stay zero until output reaches them), with the first
// byte going to WINDOW_FILL. Here the window is the last 4096 bytes of a
// flat buffer that the output is stored in: output byte n goes to
// window[WINDOW_SIZE + n] (until the buffer is full, see below), and the
// WINDOW_SIZE bytes in front of the first one stand for the fresh ring: 60
// zero bytes, then 4036 spaces. A match copies from distance code + 1
// positions back, each byte read after the one before it was stored, so a
// match may repeat bytes it has just produced. This reads what the ring
// would hold: a distance d <= 4096 back from output byte n reaches the ring
// position that output byte n - d + 4096 will overwrite, not yet written,
// so the ring still holds there what it held before, which is the byte d
// back in the flat buffer (a space or a zero in front of the output). The
// distance is at most 4096 and the buffer position at least 4096, so no
// bits, however damaged, can index outside the buffer.
//
// A match is copied within the buffer in wide pieces. The bytes produced
// stay in the buffer until they are written out, straight from there; when
// the buffer is full, its last 4096 bytes (or all those not yet written, if
// more) move to the front, and the window stays in front of them.
//
// The header's count is the only end marker. A packing run's closing bits
// make the decoder read at most MAX_BITS_PAST_END (15) bits past the last
// byte of the file, so a 16th bit past the end, or a match that would run
// past the count, can only come from a truncated or damaged file: the run
// stops there, keeping what it has written. So does a failed read, before
// anything decoded from the bits that stand in for the missing ones is
// written. Once the count is out, the
// file must end exactly where its closing bits say (coder/stream_end.hpp).
//
// The run is an ExpandJob that the caller feeds: every entry point, the
// Expander object and the whole-file ones alike, drives the same job (see
// pump.hpp). It takes a step only while the bytes at hand hold a whole step
// or no more bytes come, so it never mistakes the end of what it has been
// given so far for the end of the file, and it pauses while too many of the
// bytes it has produced wait to be written out.
//
// Glued (ExpandOptions::glued): once a file's end is proven, bytes after it
// are expanded as one more packed file, and so on; the plain bytes of all
// of them come out in order. A following file that is not whole (cut short,
// damaged, less than a header) is trailing_data: either bytes follow a
// complete packed file or the input is damaged, and which cannot be told.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "bitstream/bit_stream.hpp"
#include "coder/decoder.hpp"
#include "coder/model.hpp"
#include "driver/progress.hpp"
#include "driver/stream_buffers.hpp"
#include "format/format.hpp"
#include "platform/cpu.hpp"
#include "vemto/vemto.hpp"

namespace vemto {

// Bytes at hand that let a step run whatever it decodes: a symbol and a
// distance take at most 2 * CODE_BITS bits, 5 bytes beyond the one in hand.
inline constexpr std::size_t kStepInput = 8;

struct ExpandState {
  static constexpr std::size_t kStoredBetweenMoves = 1 << 15;  // bytes stored between two moves of the window
  static constexpr std::size_t kSlack = 128;      // room for a match and its wide copy's overrun

  // The window in front of store_pos, and the bytes produced after it.
  std::array<std::uint8_t, WINDOW_SIZE + kStoredBetweenMoves + kSlack> window{};
  std::size_t store_pos = WINDOW_SIZE;   // index in the buffer where the next byte is stored
  std::uint64_t bytes_out = 0;           // wide, so a long last match cannot wrap it; all files'
  std::uint64_t file_start = 0;          // bytes_out when the present file began (glued files)
  std::uint32_t plain_size = 0;          // the header's count

  // The fresh window in front of the first byte (every byte produced before
  // it written out).
  void window_reset() {
    // Buffer index i stands for the ring position that output byte
    // i - WINDOW_SIZE goes to, WINDOW_FILL places on.
    for (int i = 0; i < WINDOW_SIZE; ++i) window[static_cast<std::size_t>(i)] = fresh_window_byte((i + WINDOW_FILL) % WINDOW_SIZE);
    store_pos = WINDOW_SIZE;
  }
};

static_assert(WINDOW_SIZE - WINDOW_FILL == LOOKAHEAD);

// Produced bytes not yet written out are kept to at most this many (and one
// step's more), so that moving the window always makes room.
inline constexpr std::size_t kMaxHeldOutput = ExpandState::kStoredBetweenMoves / 2;

namespace detail {

class ExpandJob : public StreamJob {
 public:
  // Its loops (the expanding loop and the model update) are those of
  // `build`, chosen once here.
  explicit ExpandJob(Progress progress, const ExpandOptions& options = {},
                     platform::LoopBuild build = platform::best_loop_build());
  // False when there was no memory for its buffers.
  bool allocated() const { return input_allocated(); }

  // Runs until `limit` (at most kMaxHeldOutput) produced bytes wait to be
  // taken, the input runs short, or the run finishes.
  Wait advance(std::size_t limit);

  // The produced bytes not yet taken, the oldest first.
  std::span<const std::uint8_t> pending() const {
    const auto count = static_cast<std::size_t>(held());
    return {s_.window.data() + s_.store_pos - count, count};
  }
  void take(std::size_t count) { delivered_ += count; }

  std::uint64_t delivered() const { return delivered_; }
  std::uint64_t consumed() const { return in_.consumed(); }
  // Once the end of the packed file is proven (the run is ok, or trailing
  // data follows it): its size, header included, exactly; 0 before.
  std::uint64_t packed_end() const { return packed_end_; }

 private:
  enum class Phase { header, nothing_follows, start, steps, end_check };

  std::uint64_t held() const { return s_.bytes_out - delivered_; }
  // Stops the run with `status`; what is left is for its output to be taken.
  Wait stop_run(Status status) {
    // Past the first file, damage or a cut is that of bytes after a whole
    // file: trailing data, for all one can tell.
    if (files_done_ > 0 && (status == Status::damaged || (status == Status::read_error && !in_.failed()))) {
      status = Status::trailing_data;
    }
    stop(status);
    return held() > 0 ? Wait::output : Wait::nothing;
  }
  // At a proven end that more bytes follow: the next file (glued), or
  // trailing data.
  Wait followed_by_more();
  // The expanding loop's body, and its two builds.
  template <platform::LoopBuild build>
  Wait run_steps_body(std::size_t limit);
  Wait run_steps_baseline(std::size_t limit);
  Wait run_steps_later_x86(std::size_t limit);

  Models models_;
  ExpandState s_;
  BitReader bits_;
  Decoder decoder_;
  ProgressReport progress_;
  Phase phase_ = Phase::header;
  std::uint64_t delivered_ = 0;
  std::uint64_t packed_end_ = 0;
  bool glued_ = false;
  std::uint64_t files_done_ = 0;  // whole files before the present one
  std::uint64_t packed_start_ = 0;  // where the present file starts in the input
  Wait (ExpandJob::*run_steps_)(std::size_t limit);  // after the tables, which keep their places
};

}  // namespace detail

using detail::ExpandJob;

// Expands the packed file `in` into `out`, in the given build of the loops.
Result expand_file_with(ByteSource& in, ByteSink& out, Progress progress, const ExpandOptions& options,
                        platform::LoopBuild build = platform::best_loop_build());
inline Result expand_file(ByteSource& in, ByteSink& out, Progress progress) {
  return expand_file_with(in, out, progress, ExpandOptions{});
}

}  // namespace vemto
