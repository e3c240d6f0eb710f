// SPDX-License-Identifier: MIT
// The public entry points: the drivers behind memory buffers or streams,
// and the streaming objects. (Those over descriptors are the platform's:
// platform/fd_calls.cpp.)
#include <algorithm>
#include <array>
#include <cstddef>
#include <istream>
#include <memory>
#include <new>
#include <ostream>

#include "bitstream/heap.hpp"
#include "bitstream/bit_stream.hpp"
#include "bitstream/byte_stream.hpp"
#include "bitstream/streambuf_bytes.hpp"
#include "driver/compress.hpp"
#include "driver/expand.hpp"
#include "driver/guarded.hpp"
#include "driver/pump.hpp"
#include "driver/status_table.hpp"
#include "format/format.hpp"
#include "platform/exceptions.hpp"
#include "vemto/vemto.hpp"

namespace vemto {

namespace {

// Marks a stream whose buffer failed, without throwing whatever its
// exception mask says.
void mark_bad(std::ios& stream) {
  VEMTO_TRY {
    stream.setstate(std::ios::badbit);
  } VEMTO_CATCH(...) {
  }
}

// Reads all of an input that cannot be measured into `held`, so that its
// size is known before the header is written.
Status hold_whole(ByteSource& in, std::vector<std::uint8_t>& held) {
  VEMTO_TRY {
    for (int byte = in.read_byte(); byte >= 0; byte = in.read_byte()) {
      if (held.size() == MAX_PLAIN_SIZE) return Status::too_large;
      held.push_back(static_cast<std::uint8_t>(byte));
    }
  } VEMTO_CATCH(const std::bad_alloc&) {
    return Status::out_of_memory;
  }
  return in.failed() ? Status::read_error : Status::ok;
}

// Sets the streams' states after a run through their buffers.
Result settle(Result result, const ByteSource& in, std::ios& in_stream, const ByteSink& out,
              std::ios& out_stream) {
  if (in.failed()) mark_bad(in_stream);
  if (out.failed()) mark_bad(out_stream);
  return result;
}

// A sink that failed for want of memory says so.
Result with_memory_of(Result result, const ByteSink& out) {
  if (out.out_of_memory()) result.status = Status::out_of_memory;
  return result;
}


}  // namespace

std::string_view message(Status status) noexcept {
  const StatusEntry* const entry = status_entry(status);
  return entry != nullptr ? entry->text : kUnknownStatusText;
}

Result pack(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& packed, Progress progress,
            const PackOptions& options) noexcept {
  return guarded([&] {
    MemorySource in(plain);
    MemorySink out(packed);
    return with_memory_of(compress_file(in, out, progress, options), out);
  });
}

Result expand(std::span<const std::uint8_t> packed, std::vector<std::uint8_t>& plain, Progress progress) noexcept {
  return guarded([&] {
    MemorySource in(packed);
    MemorySink out(plain);
    return with_memory_of(expand_file(in, out, progress), out);
  });
}

Result pack(std::istream& plain, std::ostream& packed, Progress progress,
            const PackOptions& options) noexcept {
  return guarded([&]() -> Result {
    if (plain.fail() || plain.rdbuf() == nullptr) return {Status::read_error};
    if (packed.fail() || packed.rdbuf() == nullptr) return {Status::write_error};
    StreambufSource in(*plain.rdbuf(), true);
    StreambufSink out(*packed.rdbuf());
    if (in.measure() || in.failed()) {
      return settle(compress_file(in, out, progress, options), in, plain, out, packed);
    }
    std::vector<std::uint8_t> held;
    const Status status = hold_whole(in, held);
    if (status != Status::ok) {
      Result failed{status};
      failed.plain_size = held.size();
      return settle(failed, in, plain, out, packed);
    }
    MemorySource whole(held);
    return settle(compress_file(whole, out, progress, options), in, plain, out, packed);
  });
}

Result expand(std::istream& packed, std::ostream& plain, Progress progress) noexcept {
  return guarded([&]() -> Result {
    if (packed.fail() || packed.rdbuf() == nullptr) return {Status::read_error};
    if (plain.fail() || plain.rdbuf() == nullptr) return {Status::write_error};
    StreambufSource in(*packed.rdbuf(), false);
    StreambufSink out(*plain.rdbuf());
    return settle(expand_file(in, out, progress), in, packed, out, plain);
  });
}

// ---------------------------------------------------------------------------
// The streaming objects: a job each, driven a call at a time.

namespace {

// Allocates a job; none when there is no memory for it.
template <class Job, class... Args>
std::unique_ptr<Job> new_job(Args... args) noexcept {
  std::unique_ptr<Job> job(new (std::nothrow) Job(args...));
  if (job && !job->allocated()) job.reset();
  return job;
}

constexpr Flow kNoMemory{0, 0, Status::out_of_memory, true};

template <class Job>
Flow call(Job* job, std::span<const std::uint8_t> input, std::span<std::uint8_t> output, bool finishing) {
  if (job == nullptr) return kNoMemory;
  return pump_spans(*job, input, output, finishing);
}

// The same, appending to `output` as long as there is output to append.
template <class Job>
Flow call(Job* job, std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output, bool finishing) {
  if (job == nullptr) return kNoMemory;
  std::array<std::uint8_t, 4096> piece;
  Flow total;
  for (;;) {
    const Flow flow = pump_spans(*job, input.subspan(total.consumed), piece, finishing);
    VEMTO_TRY {
      output.insert(output.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(flow.produced));
    } VEMTO_CATCH(const std::bad_alloc&) {
      job->stop(Status::out_of_memory);
      return {total.consumed + flow.consumed, total.produced, Status::out_of_memory, true};
    }
    total.consumed += flow.consumed;
    total.produced += flow.produced;
    total.status = flow.status;
    total.done = flow.done;
    // Room left over: all there is for now has been given.
    if (flow.done || flow.produced < piece.size()) return total;
  }
}

}  // namespace

Packer::Packer(std::uint64_t plain_size, Progress progress) noexcept
    : job_(new_job<CompressJob>(plain_size, progress)) {}
Packer::~Packer() = default;
Packer::Packer(Packer&&) noexcept = default;
Packer& Packer::operator=(Packer&&) noexcept = default;

Flow Packer::write(std::span<const std::uint8_t> plain, std::span<std::uint8_t> packed) noexcept {
  return call(job_.get(), plain, packed, false);
}
Flow Packer::finish(std::span<std::uint8_t> packed) noexcept { return call(job_.get(), {}, packed, true); }
Flow Packer::write_appending(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& packed) noexcept {
  return call(job_.get(), plain, packed, false);
}
Flow Packer::finish_appending(std::vector<std::uint8_t>& packed) noexcept { return call(job_.get(), {}, packed, true); }

Result Packer::result() const noexcept {
  if (!job_) return {Status::out_of_memory};
  return {job_->status(), job_->plain_read(), job_->delivered()};
}

Expander::Expander(Progress progress) noexcept : job_(new_job<ExpandJob>(progress, ExpandOptions{})) {}
Expander::Expander(const ExpandOptions& options, Progress progress) noexcept
    : job_(new_job<ExpandJob>(progress, options)) {}
Expander::~Expander() = default;
Expander::Expander(Expander&&) noexcept = default;
Expander& Expander::operator=(Expander&&) noexcept = default;

Flow Expander::write(std::span<const std::uint8_t> packed, std::span<std::uint8_t> plain) noexcept {
  return call(job_.get(), packed, plain, false);
}
Flow Expander::finish(std::span<std::uint8_t> plain) noexcept { return call(job_.get(), {}, plain, true); }
Flow Expander::write_appending(std::span<const std::uint8_t> packed, std::vector<std::uint8_t>& plain) noexcept {
  return call(job_.get(), packed, plain, false);
}
Flow Expander::finish_appending(std::vector<std::uint8_t>& plain) noexcept { return call(job_.get(), {}, plain, true); }

Result Expander::result() const noexcept {
  if (!job_) return {Status::out_of_memory};
  return {job_->status(), job_->delivered(), job_->consumed()};
}

std::uint64_t Expander::packed_file_size() const noexcept { return job_ ? job_->packed_end() : 0; }

std::string_view version() noexcept { return VEMTO_VERSION_STRING; }

Result plain_size_of(std::span<const std::uint8_t> packed) noexcept {
  if (packed.size() < HEADER_SIZE) return {Status::read_error};
  Header header{};
  std::copy_n(packed.begin(), HEADER_SIZE, header.begin());
  return {Status::ok, decode_header(header), 0};
}

// The packed size of n plain bytes is at most
//
//   HEADER_SIZE + ceil((CODE_BITS * n + 2) / 8)
//
// because:
//  - Each step of the packer codes one literal (one value for one plain
//    byte) or one match (a length and a distance, two values for at least
//    MIN_MATCH = 3 bytes), so n bytes take at most n coded values.
//  - A value narrows the interval to a band at least 1 wide: between steps
//    the width exceeds QUARTER = 2^15 and both model totals are below 2^15,
//    so a band of count c >= 1 keeps floor(w*high/t) - floor(w*low/t) >=
//    floor(w*c/t) >= 1 of it.
//  - A renormalisation pass is made only while the interval lies within
//    one half (the lower, the upper or the central one), so only while its
//    width is at most HALF = 2^16, and each pass doubles the width. From a
//    width of 1 that allows passes at widths 2^0 .. 2^16: at most 17 =
//    CODE_BITS passes per value. Each pass yields exactly one bit, written
//    at once or deferred and written later, once.
//  - The close adds one deferred bit and writes one bit: 2 bits more.
//  - Padding completes the last byte: the division rounded up.
// An empty input is the header alone. The bound is reached only in the
// limit of values that each keep the narrowest band; random bytes pack to a
// little over 8 bits each, about half of it.
std::uint64_t packed_size_bound(std::uint64_t plain_size) noexcept {
  if (plain_size > MAX_PLAIN_SIZE) return 0;
  if (plain_size == 0) return HEADER_SIZE;
  const std::uint64_t bits = static_cast<std::uint64_t>(CODE_BITS) * plain_size + 2;
  return HEADER_SIZE + (bits + 7) / 8;
}

}  // namespace vemto
