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

Status start_window(CompressState& s, ByteSource& in, std::uint32_t measured) {
  MatchFinder& finder = s.finder;
  auto& ring = finder.ring_buffer;

  finder.tree_reset();
  s.oldest_pos = 0;
  s.coding_pos = WINDOW_FILL;
  // The mirror bytes are left as they are: zero in a fresh window.
  for (int i = 0; i < WINDOW_FILL; ++i) ring[i] = SPACE;

  int count = 0;
  while (count < LOOKAHEAD && s.bytes_read < measured) {
    const int byte = in.read_byte();
    if (byte < 0) break;
    ring[WINDOW_FILL + count] = static_cast<std::uint8_t>(byte);
    ++count;
    ++s.bytes_read;
  }
  if (count == 0) return input_ended_early(in);
  s.lookahead_count = static_cast<std::int16_t>(count);

  // Only the result of the last insertion before a step is read, so the
  // others leave out the search for a match.
  for (int i = 1; i <= LOOKAHEAD; ++i) finder.tree_insert_only(static_cast<std::uint16_t>(s.coding_pos - i));
  finder.tree_insert(s.coding_pos);
  return Status::ok;
}

namespace detail {

CompressJob::CompressJob(std::uint64_t plain_size, Progress progress, const Allocator& memory)
    : StreamJob(kInputCapacity, memory),
      out_(kMaxHeldPacked, memory),
      bits_(out_),
      encoder_(models_, bits_),
      tokens_{encoder_, out_},
      progress_{progress, plain_size} {
  if (plain_size > MAX_PLAIN_SIZE) {
    stop(Status::too_large);
    return;
  }
  measured_ = static_cast<std::uint32_t>(plain_size);
  models_.model_reset();
}

Wait CompressJob::stop_run(Status status) {
  // The job's own sink fails only for want of memory.
  if (status == Status::write_error || out_.failed()) status = Status::out_of_memory;
  stop(status);
  return out_.pending_size() > 0 ? Wait::output : Wait::nothing;
}

Wait CompressJob::advance(std::size_t limit) {
  limit = std::min(limit, kMaxHeldPacked);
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
        if (!ready(1)) return Wait::input;
        return stop_run(expect_no_more_input(in_));
      case Phase::start: {
        if (!ready(step_input(s_, measured_))) return Wait::input;
        const Status status = start_window(s_, in_, measured_);
        if (status != Status::ok) return stop_run(status);
        phase_ = Phase::steps;
        break;
      }
      case Phase::steps: {
        Wait wait = Wait::input;
        const auto step_ready = [&] {
          if (out_.pending_size() >= limit) {
            wait = Wait::output;
            return false;
          }
          return ready(step_input(s_, measured_));
        };
        const Status status = compress_steps(s_, in_, measured_, tokens_, progress_, step_ready);
        if (status != Status::ok) return stop_run(status);
        if (s_.lookahead_count > 0) return wait;
        phase_ = Phase::end_check;
        break;
      }
      case Phase::end_check: {
        if (!ready(1)) return Wait::input;
        const Status status = check_input_length(s_, in_, measured_);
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
  if (!out.flush() && status == Status::ok) status = Status::write_error;
  return {status, plain_read, out.delivered()};
}

#if VEMTO_WITH_THREADS
// Packs the `measured` bytes of `in` into `out` on `threads` threads (when
// they can be had, else on this one), reading the input as it goes; the
// packed bytes are those of a CompressJob.
Result compress_on_threads(ByteSource& in, ByteSink& out, std::uint32_t measured, unsigned threads,
                           Progress progress, const Allocator& memory) {
  BitWriter bits(out);
  if (!out.write_block(encode_header(measured))) return finished(out, Status::write_error, 0);
  struct State {
    Models models;
    CompressState state;
  };
  const HeapPtr<State> job = heap_new<State>(memory);
  if (!job) return finished(out, Status::out_of_memory, 0);
  job->models.model_reset();
  Encoder encoder(job->models, bits);
  TokenEncoder tokens{encoder, out};
  ProgressReport report{progress, measured};

  Status status = Status::ok;
  if (!compress_input_on_threads(threads, job->state, in, measured, tokens, report, status)) {
    status = compress_input(job->state, in, measured, tokens, report);
  }
  if (status == Status::ok) encoder.encode_finish();
  return finished(out, status, job->state.bytes_read);
}
#endif

}  // namespace

Result compress_file(ByteSource& in, ByteSink& out, Progress progress, const PackOptions& options) {
#if VEMTO_WITH_THREADS
  return compress_file(in, out, progress, options, kParallelMinimum);
#else
  return compress_file(in, out, progress, options, 0);
#endif
}

Result compress_file(ByteSource& in, ByteSink& out, Progress progress, const PackOptions& options,
                     std::uint64_t parallel_minimum) {
  const std::optional<std::uint64_t> measured = in.measure();
  if (!measured) return finished(out, Status::read_error, 0);
#if VEMTO_WITH_THREADS
  const unsigned threads =
      *measured <= MAX_PLAIN_SIZE ? thread_count(options.threads, *measured, parallel_minimum) : 1;
  if (threads > 1) return compress_on_threads(in, out, static_cast<std::uint32_t>(*measured), threads, progress, options.allocator);
#else
  (void)options;  // a build without threads packs on the calling thread
  (void)parallel_minimum;
#endif
  const HeapPtr<CompressJob> job = heap_new<CompressJob>(options.allocator, *measured, progress, options.allocator);
  if (!job || !job->allocated()) return finished(out, Status::out_of_memory, 0);
  const Status status = pump(*job, in, out);
  return finished(out, status, job->plain_read());
}

}  // namespace vemto
