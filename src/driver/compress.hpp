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
// compress_steps() is the packing loop, over a match source: the finder of
// this thread (FinderSteps), or the answers that the threaded packer's tree
// workers recorded (parallel_compress.hpp). A CompressJob runs it for every
// entry point, the Packer object and the whole-file ones alike (see
// pump.hpp): it writes the header, runs the steps, checks the input's end
// and closes the coded bits. Fed its input, it takes a step only while the
// bytes at hand hold all that the step may read (the look-ahead, or what is
// left of the input) or no more bytes come; on several threads
// (ThreadedSteps) the steps read the input themselves.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "bitstream/bit_stream.hpp"
#include "bitstream/byte_stream.hpp"
#include "bitstream/io_block.hpp"
#include "coder/encoder.hpp"
#include "coder/model.hpp"
#include "driver/token_encoder.hpp"
#include "driver/progress.hpp"
#include "driver/stream_buffers.hpp"
#include "format/format.hpp"
#include "matcher/match_finder.hpp"
#include "vemto/vemto.hpp"

namespace vemto {

// The window's two ring positions, which move on together.
struct WindowPositions {
  std::uint16_t coding_pos = WINDOW_FILL;  // first look-ahead byte
  std::uint16_t oldest_pos = 0;            // where the next input byte goes

  void advance() {
    oldest_pos = static_cast<std::uint16_t>((oldest_pos + 1) & (WINDOW_SIZE - 1));
    coding_pos = static_cast<std::uint16_t>((coding_pos + 1) & (WINDOW_SIZE - 1));
  }
};

struct CompressState : WindowPositions {
  MatchFinder finder;
  std::int16_t lookahead_count = 0;        // input bytes at and after coding_pos
  std::uint32_t bytes_read = 0;            // input bytes read so far
};

// The window's set-up and slide, shared by the one-thread steps and the
// threaded packer's tree workers, which replay them for the trees they keep
// (`keeps(tree)`; the one-thread finder keeps them all).
//
// A fresh window: the trees empty, the ring as fresh_window_byte says (the
// mirror bytes left as they are: zero in a fresh finder), the window's
// positions at their start.
inline void fresh_window(MatchFinder& finder, WindowPositions& w) {
  finder.tree_reset();
  for (int i = 0; i < WINDOW_FILL; ++i) finder.ring_buffer[static_cast<std::size_t>(i)] = fresh_window_byte(i);
  w = WindowPositions{};
}

// Once the look-ahead is in place: the LOOKAHEAD positions in front of the
// coding position, all in the tree of SPACE, go in first. Only the result of
// the last insertion before a step is read (the coding position's, which
// the caller makes), so these leave out the search for a match.
template <class Keeps>
void insert_set_up(MatchFinder& finder, const WindowPositions& w, Keeps keeps) {
  if (!keeps(SPACE)) return;
  for (int i = 1; i <= LOOKAHEAD; ++i) finder.tree_insert_only(static_cast<std::uint16_t>(w.coding_pos - i));
}

// One slide: the oldest position leaves its tree, `byte` takes its place
// (none, < 0, past the end of the input), and the window advances. The new
// coding position is the caller's to insert.
template <class Keeps>
void slide(MatchFinder& finder, WindowPositions& w, int byte, Keeps keeps) {
  if (keeps(finder.ring_buffer[w.oldest_pos])) finder.tree_remove(w.oldest_pos);
  if (byte >= 0) finder.store(w.oldest_pos, static_cast<std::uint8_t>(byte));
  w.advance();
}

inline constexpr auto keeps_every_tree = [](std::uint8_t) { return true; };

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

// After the last step: the input must have ended at `measured` bytes.
inline Status check_input_length(std::uint32_t bytes_read, ByteSource& in, std::uint32_t measured) {
  if (bytes_read < measured) return input_ended_early(in);
  return expect_no_more_input(in);
}

// The step decision: the longest match the finder has for the coding
// position, cut to the `lookahead_count` bytes left; a match under
// MIN_MATCH bytes is a literal, a step of one byte.
inline int step_length(int best_length, int lookahead_count) {
  const int length = best_length > lookahead_count ? lookahead_count : best_length;
  return length < MIN_MATCH ? 1 : length;
}

// The packing loop over a match source, which holds the window and offers:
// lookahead() (input bytes at and after the coding position), best_length()
// and best_distance() (its match), coding_byte(), bytes_read(), and
// advance(length), which moves the window past a step and reports an input
// that ended early. Steps run while ready() allows and the look-ahead holds
// bytes, calling tokens.literal(byte) and tokens.match(length,
// distance_code) for each; tokens.failed() stops the run with a write
// error. The steps end when lookahead() is 0.
template <class Source, class TokenSink, class Ready>
Status compress_steps(Source& shared, TokenSink& tokens, ProgressReport& progress, Ready ready) {
  // The steps run on a copy of the source's few words, which can stay in
  // registers (a store of a coded byte could alias them and have them read
  // again at every step), left behind at the end.
  Source source = shared;
  Status status = Status::ok;
  while (source.lookahead() > 0) {
    if (!ready()) break;
    const int length = step_length(source.best_length(), source.lookahead());
    if (length < MIN_MATCH) {
      tokens.literal(source.coding_byte());
    } else {
      tokens.match(length, distance_code_of(source.best_distance()));
    }
    status = source.advance(length);
    if (status != Status::ok) break;
    progress.progress(source.bytes_read());
    if (tokens.failed()) {
      status = Status::write_error;
      break;
    }
  }
  shared = source;
  return status;
}

// The one-thread match source: the finder over the window, reading the
// `measured` bytes of `in` as the window slides.
class FinderSteps {
 public:
  FinderSteps(CompressState& s, ByteSource& in, std::uint32_t measured) : s_(&s), in_(&in), measured_(measured) {}

  // The most bytes of the input that the next step (or start) may read.
  std::uint32_t step_input() const { return std::min<std::uint32_t>(LOOKAHEAD, measured_ - s_->bytes_read); }

  // Sets up the window and reads the look-ahead: the first of the measured
  // bytes, up to LOOKAHEAD.
  Status start();

  int lookahead() const { return s_->lookahead_count; }
  int best_length() const { return s_->finder.best_length; }
  int best_distance() const { return s_->finder.best_distance; }
  std::uint8_t coding_byte() const { return s_->finder.ring_buffer[s_->coding_pos]; }
  std::uint32_t bytes_read() const { return s_->bytes_read; }

  Status advance(int length) {
    // (Held here, so that no store into the ring makes them be read again.)
    CompressState& s = *s_;
    ByteSource& in = *in_;
    const std::uint32_t measured = measured_;
    MatchFinder& finder = s.finder;
    // The insertion at the step's last position is the one whose result the
    // next step reads.
    const auto insert = [&](int position_in_step) {
      if (position_in_step == length - 1) {
        finder.tree_insert(s.coding_pos);
      } else {
        finder.tree_insert_only(s.coding_pos);
      }
    };
    const auto slide_in = [&](int byte) {
      slide(finder, s, byte, keeps_every_tree);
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
    // Past the end of the input the window only slides, and inserts while
    // look-ahead bytes remain.
    for (; read < length; ++read) {
      slide(finder, s, -1, keeps_every_tree);
      if (--s.lookahead_count != 0) insert(read);
    }
    return Status::ok;
  }

  // After the last step: the input must have ended at the measured bytes.
  Status finish() { return check_input_length(s_->bytes_read, *in_, measured_); }

 private:
  CompressState* s_;
  ByteSource* in_;
  std::uint32_t measured_;
};

// A whole run over a match source: the window set up, every step, the
// input's end checked.
template <class Source, class TokenSink>
Status compress_run(Source& source, TokenSink& tokens, ProgressReport& progress) {
  Status status = source.start();
  if (status == Status::ok) status = compress_steps(source, tokens, progress, [] { return true; });
  if (status == Status::ok) status = source.finish();
  return status;
}

// The whole run over an input that is read as it is needed, on one thread.
template <class TokenSink>
Status compress_input(CompressState& s, ByteSource& in, std::uint32_t measured, TokenSink& tokens,
                      ProgressReport& progress) {
  FinderSteps source(s, in, measured);
  return compress_run(source, tokens, progress);
}

// Packed bytes a job makes ahead of being asked, at most (one step may go
// beyond).
inline constexpr std::size_t kMaxHeldPacked = kIoBlockSize;

// The steps of a packing job on more threads than one (parallel_compress.hpp):
// they read the input themselves, straight from its source, so the job
// then never waits for input.
class ThreadedSteps {
 public:
  // Sets up the window and reads the look-ahead.
  virtual Status start() = 0;
  // Steps, as compress_steps does, until `out` holds `limit` bytes or more
  // or none are left (lookahead() is 0).
  virtual Status steps(TokenEncoder& tokens, ProgressReport& progress, const PendingSink& out,
                       std::size_t limit) = 0;
  virtual int lookahead() const = 0;
  // After the last step: the input must have ended at the measured bytes.
  virtual Status finish() = 0;
  virtual std::uint32_t bytes_read() const = 0;
  // Ends them (joining their threads) and gives their memory back, as the
  // kind of steps they are knows how.
  virtual void destroy() noexcept = 0;

 protected:
  ~ThreadedSteps() = default;
};

struct ThreadedStepsDelete {
  void operator()(ThreadedSteps* steps) const noexcept { steps->destroy(); }
};
using ThreadedStepsPtr = std::unique_ptr<ThreadedSteps, ThreadedStepsDelete>;

namespace detail {

class CompressJob : public StreamJob {
 public:
  // False when there was no memory for its buffers.
  bool allocated() const { return input_allocated() && out_.allocated(); }
  // Fed its input (take_input, commit_input) unless `threaded` steps, which
  // read it themselves, make it a job on several threads; those are the
  // caller's, and outlive the job.
  CompressJob(std::uint64_t plain_size, Progress progress, const Allocator& memory = {},
              ThreadedSteps* threaded = nullptr);

  // Runs until `limit` (at most kMaxHeldPacked) packed bytes wait to be
  // taken, the input runs short, or the run finishes.
  Wait advance(std::size_t limit);

  std::span<const std::uint8_t> pending() const { return out_.pending(); }
  void take(std::size_t count) { out_.take(count); }

  // Plain bytes read by the coder, and packed bytes taken.
  std::uint64_t plain_read() const { return threaded_ != nullptr ? threaded_->bytes_read() : s_.bytes_read; }
  std::uint64_t delivered() const { return out_.delivered(); }

 private:
  enum class Phase { header, nothing_follows, start, steps, end_check };

  // Stops the run with `status`; what is left is for its output to be taken.
  Wait stop_run(Status status);
  // The start, the steps and the end check, by the steps of this thread or
  // by the threaded ones.
  Status start_steps();
  Status run_steps(std::size_t limit, Wait& wait);
  Status finish_steps();

  Models models_;
  CompressState s_;
  PendingSink out_;
  BitWriter bits_;
  Encoder encoder_;
  TokenEncoder tokens_;
  ProgressReport progress_;
  std::uint32_t measured_ = 0;
  FinderSteps steps_;
  ThreadedSteps* threaded_;
  Phase phase_ = Phase::header;
};

}  // namespace detail

using detail::CompressJob;

// Packs all of `in` into `out`: header, coded bits, padded last byte.
Result compress_file(ByteSource& in, ByteSink& out, Progress progress, const PackOptions& options = {});

// The same, with threads used from `parallel_minimum` plain bytes on
// rather than from kParallelMinimum (parallel_compress.hpp): the seam
// through which the tests and the fuzzers take small inputs through the
// threaded packer; and, when given, the blocks of the tree workers' full
// lead after which one of them is lent to the steps (0: at once; see
// parallel_compress.hpp). It changes no byte, only which path makes them;
// the public entry points never call it.
Result compress_file(ByteSource& in, ByteSink& out, Progress progress, const PackOptions& options,
                     std::uint64_t parallel_minimum, std::optional<unsigned> lend_after = std::nullopt);

}  // namespace vemto
