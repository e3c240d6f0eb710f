// SPDX-License-Identifier: MIT
// The packing driver: slides the window over the input and hands the coder
// a literal or a match for each step.
//
// A fresh window holds 4036 spaces, and the first input byte goes to
// position WINDOW_FILL, so an input that starts with spaces can match at
// once. Each step the match finder's latest result, cut to the bytes left,
// decides: a match of MIN_MATCH bytes or more is sent as its length and
// distance, anything shorter as one literal. The window then slides by the
// bytes consumed: for each one the oldest position leaves the trees, the next
// input byte takes its place, and the new coding position is inserted. Past
// the end of the input the window only slides, and inserts while look-ahead
// bytes remain.
//
// The input is read no further than the size measured at the start, which is
// what the header holds; an input that ends early, fails, or holds more than
// that is reported instead of being packed under a false header.
//
// The driver's word is compress: compress_file, compress_input,
// compress_steps and CompressJob do the work that the public pack(), Packer
// and pack_fd() (library.cpp) offer, as expand_file and ExpandJob do for
// expand().
//
// compress_steps() is the packing loop. A CompressJob runs it for every
// entry point, the Packer object and the whole-file ones alike (see
// pump.hpp), one step at a time while the bytes at hand hold all that the
// step may read (the look-ahead, or what is left of the input) or no more
// bytes come.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "bitstream/bit_stream.hpp"
#include "bitstream/byte_stream.hpp"
#include "bitstream/io_block.hpp"
#include "coder/encoder.hpp"
#include "coder/model.hpp"
#include "driver/token_encoder.hpp"
#include "driver/progress.hpp"
#include "driver/stream_buffers.hpp"
#include "matcher/match_finder.hpp"
#include "vemto/vemto.hpp"

namespace vemto {

struct CompressState {
  MatchFinder finder;
  std::uint16_t coding_pos = WINDOW_FILL;  // first look-ahead byte
  std::uint16_t oldest_pos = 0;            // where the next input byte goes
  std::int16_t lookahead_count = 0;        // input bytes at and after coding_pos
  std::uint32_t bytes_read = 0;            // input bytes read so far

  void advance() {
    oldest_pos = static_cast<std::uint16_t>((oldest_pos + 1) & (WINDOW_SIZE - 1));
    coding_pos = static_cast<std::uint16_t>((coding_pos + 1) & (WINDOW_SIZE - 1));
  }
};

// Once the measured bytes are read, the input must end there: a byte more
// means it grew while it was packed.
inline Status expect_no_more_input(ByteSource& in) {
  if (in.read_byte() >= 0) return Status::input_changed;
  return in.failed() ? Status::read_error : Status::ok;
}

// The input ended before the measured bytes were read.
inline Status input_ended_early(const ByteSource& in) {
  return in.failed() ? Status::read_error : Status::input_changed;
}

// The most bytes of `in` that the next step (or start_window) may read.
inline std::uint32_t step_input(const CompressState& s, std::uint32_t measured) {
  return std::min<std::uint32_t>(LOOKAHEAD, measured - s.bytes_read);
}

// Sets up the window and reads the look-ahead: the first of the `measured`
// bytes of `in`, up to LOOKAHEAD.
Status start_window(CompressState& s, ByteSource& in, std::uint32_t measured);

// Runs the window over the `measured` bytes of `in`, one step while ready()
// allows it and the look-ahead holds bytes, calling tokens.literal(byte)
// and tokens.match(length, distance_code) for each step; tokens.failed()
// stops the run with a write error. The steps end when s.lookahead_count
// is 0.
template <class TokenSink, class Ready>
Status compress_steps(CompressState& s, ByteSource& in, std::uint32_t measured, TokenSink& tokens,
                  ProgressReport& progress, Ready ready) {
  MatchFinder& finder = s.finder;
  auto& ring = finder.ring_buffer;

  while (s.lookahead_count > 0) {
    if (!ready()) return Status::ok;
    int length = finder.best_length;
    if (length > s.lookahead_count) length = s.lookahead_count;
    if (length < MIN_MATCH) {
      length = 1;
      tokens.literal(ring[s.coding_pos]);
    } else {
      tokens.match(length, static_cast<std::uint16_t>(finder.best_distance - 1));
    }
    // The insertion at the step's last position is the one whose result the
    // next step reads.
    const auto insert = [&](int position_in_step) {
      if (position_in_step == length - 1) {
        finder.tree_insert(s.coding_pos);
      } else {
        finder.tree_insert_only(s.coding_pos);
      }
    };

    // Slides in one new byte: the oldest position leaves, the byte takes its
    // place, the window advances.
    const auto slide_in = [&](int byte) {
      finder.tree_remove(s.oldest_pos);
      finder.store(s.oldest_pos, static_cast<std::uint8_t>(byte));
      s.advance();
      ++s.bytes_read;
    };

    int read = 0;
    while (read < length && s.bytes_read < measured) {
      const int byte = in.read_byte();
      if (byte < 0) return input_ended_early(in);
      slide_in(byte);
      // Two insertions whose results nobody reads share one walk when the
      // match finder says they may (see may_share_walk).
      if (read + 2 < length && s.bytes_read < measured) {
        const std::uint16_t first = s.coding_pos;
        const auto second = static_cast<std::uint16_t>((first + 1) & (WINDOW_SIZE - 1));
        if (finder.may_share_walk(first, second, s.oldest_pos)) {
          const int next_byte = in.read_byte();
          if (next_byte < 0) return input_ended_early(in);
          slide_in(next_byte);
          finder.tree_insert_pair(first, second);
          read += 2;
          continue;
        }
      }
      insert(read);
      ++read;
    }
    progress.progress(s.bytes_read);

    for (; read < length; ++read) {
      finder.tree_remove(s.oldest_pos);
      s.advance();
      if (--s.lookahead_count != 0) insert(read);
    }
    if (tokens.failed()) return Status::write_error;
  }
  return Status::ok;
}

// After the last step: the input must have ended at `measured` bytes.
inline Status check_input_length(const CompressState& s, ByteSource& in, std::uint32_t measured) {
  if (s.bytes_read < measured) return input_ended_early(in);
  return expect_no_more_input(in);
}

// The whole run over an input that is read as it is needed.
template <class TokenSink>
Status compress_input(CompressState& s, ByteSource& in, std::uint32_t measured, TokenSink& tokens,
                  ProgressReport& progress) {
  Status status = start_window(s, in, measured);
  if (status == Status::ok) status = compress_steps(s, in, measured, tokens, progress, [] { return true; });
  if (status == Status::ok) status = check_input_length(s, in, measured);
  return status;
}

// Packed bytes a job makes ahead of being asked, at most (one step may go
// beyond).
inline constexpr std::size_t kMaxHeldPacked = kIoBlockSize;

namespace detail {

class CompressJob : public StreamJob {
 public:
  // False when there was no memory for its buffers.
  bool allocated() const { return input_allocated() && out_.allocated(); }
  CompressJob(std::uint64_t plain_size, Progress progress, const Allocator& memory = {});

  // Runs until `limit` (at most kMaxHeldPacked) packed bytes wait to be
  // taken, the input runs short, or the run finishes.
  Wait advance(std::size_t limit);

  std::span<const std::uint8_t> pending() const { return out_.pending(); }
  void take(std::size_t count) { out_.take(count); }

  // Plain bytes read by the coder, and packed bytes taken.
  std::uint64_t plain_read() const { return s_.bytes_read; }
  std::uint64_t delivered() const { return out_.delivered(); }

 private:
  enum class Phase { header, nothing_follows, start, steps, end_check };

  // Stops the run with `status`; what is left is for its output to be taken.
  Wait stop_run(Status status);

  Models models_;
  CompressState s_;
  PendingSink out_;
  BitWriter bits_;
  Encoder encoder_;
  TokenEncoder tokens_;
  ProgressReport progress_;
  std::uint32_t measured_ = 0;
  Phase phase_ = Phase::header;
};

}  // namespace detail

using detail::CompressJob;

// Packs all of `in` into `out`: header, coded bits, padded last byte.
Result compress_file(ByteSource& in, ByteSink& out, Progress progress, const PackOptions& options = {});

// The same, with threads used from `parallel_minimum` plain bytes on
// rather than from kParallelMinimum (parallel_compress.hpp): the seam
// through which the tests and the fuzzers take small inputs through the
// threaded packer. It changes no byte, only which path makes them; the
// public entry points never call it.
Result compress_file(ByteSource& in, ByteSink& out, Progress progress, const PackOptions& options,
                     std::uint64_t parallel_minimum);

}  // namespace vemto
