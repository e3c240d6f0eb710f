// SPDX-License-Identifier: MIT
// The two ways a run is driven, the same for packing and expanding: from a
// byte source into a byte sink (the whole-buffer, descriptor and stream
// entry points), and from the caller's input span into its output span
// (the Packer and Expander objects). Either way the job runs the one
// coding loop; these only move bytes in and out of it.
//
// A job offers: take_input(), input_space() and commit_input(), and
// close_input(failed) on the input side; advance(limit), which runs until
// `limit` output bytes wait, the input runs short or the run finishes;
// pending() and take() on the output side; over() and status().
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "bitstream/byte_stream.hpp"
#include "bitstream/io_block.hpp"
#include "driver/stream_buffers.hpp"
#include "vemto/vemto.hpp"

namespace vemto {

// Output a job makes ahead of being asked, at most.
inline constexpr std::size_t kPumpBatch = kIoBlockSize;

// Runs `job` over all of `in`, handing every byte it makes to `out`, and
// returns how it ended. A failed read ends the job's input as failed; a
// failed write stops the run at once.
template <class Job>
Status pump(Job& job, ByteSource& in, ByteSink& out) {
  for (;;) {
    const Wait wait = job.advance(kPumpBatch);
    for (std::span<const std::uint8_t> piece = job.pending(); !piece.empty(); piece = job.pending()) {
      if (!out.write_block(piece)) return Status::write_error;
      job.take(piece.size());
    }
    if (wait == Wait::nothing || (job.over() && job.pending().empty())) return job.status();
    if (wait == Wait::input) {
      const std::size_t got = in.read_some(job.input_space());
      if (got > 0) {
        job.commit_input(got);
      } else {
        job.close_input(in.failed());
      }
    }
  }
}

// One call of a streaming object: takes what it can of `input` (none once
// the input has ended), ends the input when `finishing`, and writes what it
// can into `output`.
template <class Job>
Flow pump_spans(Job& job, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                bool finishing) {
  Flow flow;
  if (finishing) job.close_input(false);
  for (;;) {
    flow.consumed += job.take_input(input.subspan(flow.consumed));
    const Wait wait = job.advance(output.size() - flow.produced);
    for (std::span<const std::uint8_t> piece = job.pending();
         !piece.empty() && flow.produced < output.size(); piece = job.pending()) {
      const std::size_t count = std::min(piece.size(), output.size() - flow.produced);
      std::memcpy(output.data() + flow.produced, piece.data(), count);
      job.take(count);
      flow.produced += count;
    }
    if (job.over() && job.pending().empty()) {
      flow.done = true;
      break;
    }
    if (flow.produced == output.size()) break;
    if (wait == Wait::input && (flow.consumed == input.size() || !job.in_open())) break;
  }
  flow.status = job.status();
  return flow;
}

}  // namespace vemto
