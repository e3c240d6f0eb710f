// SPDX-License-Identifier: MIT
#include "bitstream/heap.hpp"
#include "bitstream/io_block.hpp"
#include "driver/expand.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "coder/stream_end.hpp"
#include "driver/pump.hpp"
#include "platform/cpu.hpp"

namespace vemto {

namespace {

// Input the job holds at most; the pumps read in pieces of this size.
constexpr std::size_t kInputCapacity = kIoBlockSize;

Status status_of(StreamEnd end) {
  switch (end) {
    case StreamEnd::whole: return Status::ok;
    case StreamEnd::damaged: return Status::damaged;
    case StreamEnd::followed_by_more: return Status::trailing_data;
    case StreamEnd::unreadable: return Status::read_error;
  }
  return Status::damaged;
}

}  // namespace

namespace detail {

ExpandJob::ExpandJob(Progress progress, const ExpandOptions& options, platform::LoopBuild build)
    : StreamJob(kInputCapacity, options.allocator),
      models_(build),
      bits_(in_),
      decoder_(models_, bits_),
      progress_{progress},
      glued_(options.glued),
      run_steps_(build == platform::LoopBuild::later_x86 && platform::later_x86() ? &ExpandJob::run_steps_later_x86
                                                                                  : &ExpandJob::run_steps_baseline) {}

Wait ExpandJob::followed_by_more() {
  if (!glued_) return stop_run(Status::trailing_data);
  // The input stands at the next file's first byte. Counts go on from the
  // plain bytes produced so far.
  ++files_done_;
  bits_.restart();
  decoder_.restart();
  phase_ = Phase::header;
  return Wait::input;
}

Wait ExpandJob::advance(std::size_t limit) {
  limit = std::min(limit, kMaxHeldOutput);
  for (;;) {
    if (over()) return held() > 0 ? Wait::output : Wait::nothing;
    switch (phase_) {
      case Phase::header: {
        if (!ready(HEADER_SIZE)) return Wait::input;
        packed_start_ = in_.consumed();
        Header header{};
        if (!in_.read_block(header)) return stop_run(Status::read_error);
        s_.plain_size = decode_header(header);
        s_.file_start = s_.bytes_out;
        progress_.total = s_.file_start + s_.plain_size;
        phase_ = s_.plain_size == 0 ? Phase::nothing_follows : Phase::start;
        break;
      }
      case Phase::nothing_follows: {
        if (!ready(1)) return Wait::input;
        const StreamEnd found = check_nothing_follows(in_, glued_);
        if (found == StreamEnd::whole || found == StreamEnd::followed_by_more) packed_end_ = packed_start_ + HEADER_SIZE;
        if (found != StreamEnd::followed_by_more) return stop_run(status_of(found));
        followed_by_more();
        break;
      }
      case Phase::start:
        // A later file's fresh window takes the place of the bytes before it.
        if (held() > 0) return Wait::output;
        if (!ready(kStepInput)) return Wait::input;
        decoder_.decode_start();
        models_.model_reset();
        if (bits_.bits_past_end() > MAX_BITS_PAST_END || in_.failed()) {
          return stop_run(in_.failed() ? Status::read_error : Status::damaged);
        }
        s_.window_reset();
        phase_ = Phase::steps;
        break;
      case Phase::steps: {
        const Wait wait = (this->*run_steps_)(limit);
        if (phase_ == Phase::steps && !over()) return wait;
        break;
      }
      case Phase::end_check: {
        if (!ready(1)) return Wait::input;
        const StreamEnd found =
            check_stream_end(bits_, in_, closing_bits(decoder_.interval, decoder_.pending_bits), glued_);
        if (found == StreamEnd::whole || found == StreamEnd::followed_by_more) {
          packed_end_ = packed_start_ + HEADER_SIZE + coded_bytes_of(bits_);
        }
        if (found != StreamEnd::followed_by_more) return stop_run(status_of(found));
        followed_by_more();
        break;
      }
    }
  }
}

// The expanding loop, for every entry point. The buffer position and the
// count live in locals while it runs: the byte stores into the buffer could
// otherwise alias them.
template <platform::LoopBuild build>
VEMTO_INLINE_BODY Wait ExpandJob::run_steps_body(std::size_t limit) {
  std::uint8_t* const window = s_.window.data();
  std::size_t pos = s_.store_pos;
  std::uint64_t count = s_.bytes_out;
  const std::uint64_t plain_size = s_.file_start + s_.plain_size;  // where the present file ends
  const std::uint64_t held_limit = delivered_ + limit;
  const auto pause = [&](Wait wait) {
    s_.store_pos = pos;
    s_.bytes_out = count;
    return wait;
  };
  // A failed read stops the run at once, before anything decoded from the
  // bits that stand in for the missing ones is written.
  const auto damaged = [&] { return bits_.bits_past_end() > MAX_BITS_PAST_END || in_.failed(); };
  const auto damage = [&] {
    pause(Wait::nothing);
    return stop_run(in_.failed() ? Status::read_error : Status::damaged);
  };

  while (count < plain_size) {
    if (count >= held_limit) return pause(Wait::output);
    if (!ready(kStepInput)) return pause(Wait::input);
    const int symbol = decoder_.decode_symbol<UpdateIn<build>>();
    if (symbol < 256) {
      if (damaged()) return damage();
      window[pos++] = static_cast<std::uint8_t>(symbol);
      ++count;
    } else {
      const int length = length_of_symbol(symbol);
      const int code = decoder_.decode_distance();
      if (damaged() || count + static_cast<std::uint64_t>(length) > plain_size) return damage();
      // The match's bytes from 1..4096 back, each read after the
      // one before it is stored. Wide pieces read only bytes stored before
      // them when the distance is at least their width; they may store up
      // to 15 bytes past the match, into room that holds no byte kept.
      const auto distance = static_cast<std::size_t>(distance_of_code(code));
      std::uint8_t* const to = window + pos;
      const std::uint8_t* const from = to - distance;
      if (distance >= 16) {
        for (int k = 0; k < length; k += 16) std::memcpy(to + k, from + k, 16);
      } else if (distance >= 8) {
        for (int k = 0; k < length; k += 8) std::memcpy(to + k, from + k, 8);
      } else {
        for (int k = 0; k < length; ++k) to[k] = from[k];
      }
      pos += static_cast<std::size_t>(length);
      count += static_cast<std::uint64_t>(length);
    }
    progress_.progress(count);
    // The buffer full: its last WINDOW_SIZE bytes, or all those not yet
    // written out if more, move to the front.
    if (pos >= WINDOW_SIZE + ExpandState::kStoredBetweenMoves) {
      const std::size_t kept = std::max<std::size_t>(WINDOW_SIZE, static_cast<std::size_t>(count - delivered_));
      std::memmove(window, window + pos - kept, kept);
      pos = kept;
    }
  }
  phase_ = Phase::end_check;
  return pause(Wait::input);
}

VEMTO_HOT_LOOP Wait ExpandJob::run_steps_baseline(std::size_t limit) {
  return run_steps_body<platform::LoopBuild::baseline>(limit);
}

VEMTO_HOT_LOOP VEMTO_LATER_X86 Wait ExpandJob::run_steps_later_x86(std::size_t limit) {
  return run_steps_body<platform::LoopBuild::later_x86>(limit);
}

}  // namespace detail

Result expand_file_with(ByteSource& in, ByteSink& out, Progress progress, const ExpandOptions& options,
                        platform::LoopBuild build) {
  const HeapPtr<ExpandJob> job = heap_new<ExpandJob>(options.allocator, progress, options, build);
  if (!job || !job->allocated()) return {Status::out_of_memory, 0, 0};
  Status status = pump(*job, in, out);
  if (!out.flush() && status == Status::ok) status = Status::write_error;
  if (out.failed()) status = Status::write_error;
  return {status, out.delivered(), job->consumed()};
}

}  // namespace vemto
