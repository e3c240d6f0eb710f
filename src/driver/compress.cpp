// SPDX-License-Identifier: MIT
#include "bitstream/heap.hpp"
#include "bitstream/io_block.hpp"
#include "driver/compress.hpp"

#include <memory>

#include "bitstream/bit_stream.hpp"
#include "coder/encoder.hpp"
#include "driver/token_encoder.hpp"
#if VEMTO_WITH_THREADS
#include "driver/parallel_compress.hpp"
#endif
#include "driver/pump.hpp"

namespace vemto {

namespace {

// Input the job holds at most; the pumps read in pieces of this size.
constexpr std::size_t kInputCapacity = kIoBlockSize;

}  // namespace

// Fills the lookahead before the first step, from WINDOW_FILL up in the ring, and stops at
// LOOKAHEAD bytes, at the measured size or at the end of the source. With 5 bytes measured and
// none read yet, they land at WINDOW_FILL to WINDOW_FILL + 4. Then the string at the coding
// position goes into the tree.
Status FinderSteps::start() {
  CompressState& s = *s_;
  ByteSource& in = *in_;
  fresh_window(s.finder, s);
  auto& ring = s.finder.ring_buffer;
  int count = 0;
  while (count < LOOKAHEAD && s.bytes_read < measured_) {
    const int byte = in.read_byte();
    if (byte < 0) break;
    ring[static_cast<std::size_t>(WINDOW_FILL + count)] = static_cast<std::uint8_t>(byte);
    ++count;
    ++s.bytes_read;
  }
  // The job comes here only for a nonzero measured size, so no byte at all means the input fell
  // short. An end after at least one byte is not reported here.
  if (count == 0) return input_ended_early(in);
  s.lookahead_count = static_cast<std::int16_t>(count);
  insert_set_up(s.finder, s, keeps_every_tree);
  s.finder.tree_insert(s.coding_pos);
  return Status::ok;
}

namespace detail {

namespace {

// The size as 32 bits. One over MAX_PLAIN_SIZE gives 0 rather than a wrapped number; the
// constructor stops such a job with too_large, so that 0 is not taken for an empty file.
std::uint32_t measured_size(std::uint64_t plain_size) {
  return plain_size > MAX_PLAIN_SIZE ? 0 : static_cast<std::uint32_t>(plain_size);
}

}  // namespace

CompressJob::CompressJob(std::uint64_t plain_size, Progress progress, const Allocator& memory,
                         ThreadedSteps* threaded)
    : StreamJob(kInputCapacity, memory),
      out_(kMaxHeldPacked, memory),
      bits_(out_),
      encoder_(models_, bits_),
      tokens_{encoder_, out_},
      progress_{progress, plain_size},
      measured_(measured_size(plain_size)),
      steps_(s_, in_, measured_),
      threaded_(threaded) {
  if (plain_size > MAX_PLAIN_SIZE) {
    stop(Status::too_large);
    return;
  }
  models_.model_reset();
}

// Ends the job, successful runs included. A failed sink overrides even an ok status, and packed
// bytes still held are announced as output to be taken.
Wait CompressJob::stop_run(Status status) {
  // The job's own sink fails only for want of memory.
  if (status == Status::write_error || out_.failed()) status = Status::out_of_memory;
  stop(status);
  return out_.pending_size() > 0 ? Wait::output : Wait::nothing;
}

Status CompressJob::start_steps() { return threaded_ != nullptr ? threaded_->start() : steps_.start(); }

// Runs steps until they finish, fail or must pause; `wait` tells the caller what a pause is for.
Status CompressJob::run_steps(std::size_t limit, Wait& wait) {
  if (threaded_ != nullptr) {
    wait = Wait::output;
    return threaded_->steps(tokens_, progress_, out_, limit);
  }
  wait = Wait::input;
  const auto step_ready = [&] {
    // Output is tested before input, so a full sink pauses the steps even when input is at hand.
    // If the input test fails instead, `wait` keeps the value set above.
    if (out_.pending_size() >= limit) {
      wait = Wait::output;
      return false;
    }
    return ready(steps_.step_input());
  };
  return compress_steps(steps_, tokens_, progress_, step_ready);
}

Status CompressJob::finish_steps() { return threaded_ != nullptr ? threaded_->finish() : steps_.finish(); }

// A resumable state machine: a pause returns with phase_ unchanged, and the next call takes up the
// same phase.
Wait CompressJob::advance(std::size_t limit) {
  limit = std::min(limit, kMaxHeldPacked);
  // (Threaded steps read the input themselves: the job never waits for it.)
  const bool fed = threaded_ == nullptr;
  for (;;) {
    if (over()) return out_.pending_size() > 0 ? Wait::output : Wait::nothing;
    switch (phase_) {
      case Phase::header:
        if (!out_.write_block(encode_header(measured_))) return stop_run(Status::out_of_memory);
        phase_ = measured_ == 0 ? Phase::nothing_follows : Phase::start;
        break;
      case Phase::nothing_follows:
        // Some files measure empty and yet hold bytes (those of /proc, say):
        // packing them under a zero header would lose them.
        if (fed && !ready(1)) return Wait::input;
        return stop_run(fed ? expect_no_more_input(in_) : threaded_->finish());
      case Phase::start: {
        if (fed && !ready(steps_.step_input())) return Wait::input;
        const Status status = start_steps();
        if (status != Status::ok) return stop_run(status);
        phase_ = Phase::steps;
        break;
      }
      case Phase::steps: {
        Wait wait = Wait::input;
        const Status status = run_steps(limit, wait);
        if (status != Status::ok) return stop_run(status);
        // An ok status covers both a pause and the end; lookahead left over means a pause.
        if ((fed ? steps_.lookahead() : threaded_->lookahead()) > 0) return wait;
        phase_ = Phase::end_check;
        break;
      }
      case Phase::end_check: {
        if (fed && !ready(1)) return Wait::input;
        // The input's end is checked before the closing bits are written, so a run that fails here
        // is not closed as a whole stream.
        const Status status = finish_steps();
        if (status != Status::ok) return stop_run(status);
        encoder_.encode_finish();
        return stop_run(out_.failed() ? Status::out_of_memory : Status::ok);
      }
    }
  }
}

}  // namespace detail

namespace {

// How a run into `out` ends: the sink flushed, whose failure fails a run
// that had gone well.
Result finished(ByteSink& out, Status status, std::uint64_t plain_read) {
  // The flush comes first in the test, so it runs after a failed run too, but an earlier error is
  // kept. The delivered count is read after it.
  if (!out.flush() && status == Status::ok) status = Status::write_error;
  return {status, plain_read, out.delivered()};
}

}  // namespace

Result compress_file(ByteSource& in, ByteSink& out, Progress progress, const PackOptions& options) {
#if VEMTO_WITH_THREADS
  return compress_file(in, out, progress, options, kParallelMinimum);
#else
  return compress_file(in, out, progress, options, 0);
#endif
}

Result compress_file(ByteSource& in, ByteSink& out, Progress progress, const PackOptions& options,
                     std::uint64_t parallel_minimum, std::optional<unsigned> lend_after) {
  const std::optional<std::uint64_t> measured = in.measure();
  if (!measured) return finished(out, Status::read_error, 0);
  ThreadedStepsPtr threaded;
#if VEMTO_WITH_THREADS
  // An oversized input stays at one thread, which keeps the 32-bit cast below in range; the job
  // then refuses it.
  const unsigned threads =
      *measured <= MAX_PLAIN_SIZE ? thread_count(options.threads, *measured, parallel_minimum) : 1;
  // (When the threads cannot be had, the job packs on this one.)
  if (threads > 1 && threaded_steps(threads, in, static_cast<std::uint32_t>(*measured), progress, options.allocator,
                                    threaded, lend_after) != Status::ok) {
    return finished(out, Status::out_of_memory, 0);
  }
#else
  (void)options;  // a build without threads packs on the calling thread
  (void)parallel_minimum;
  (void)lend_after;
#endif
  // The job gets a plain pointer to the threaded steps. `threaded` is declared before the job and
  // so destroyed after it, which keeps the pointer valid throughout.
  const HeapPtr<CompressJob> job =
      heap_new<CompressJob>(options.allocator, *measured, progress, options.allocator, threaded.get());
  if (!job || !job->allocated()) return finished(out, Status::out_of_memory, 0);
  const Status status = pump(*job, in, out);
  return finished(out, status, job->plain_read());
}

}  // namespace vemto
