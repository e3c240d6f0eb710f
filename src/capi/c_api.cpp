// SPDX-License-Identifier: MIT
// The C interface (include/vemto.h) over the codec: C status codes, caller
// buffers and callbacks, the streaming handles, and no exception let out.
// It is the library's one exported face: the C++ API (vemto/vemto.hpp) is
// written inline over it.
#include "vemto.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>

#include "bitstream/bit_stream.hpp"
#include "bitstream/byte_stream.hpp"
#include "bitstream/heap.hpp"
#include "bitstream/io_block.hpp"
#include "capi/c_options.hpp"
#include "capi/c_status.hpp"
#include "driver/compress.hpp"
#include "driver/expand.hpp"
#include "driver/pump.hpp"
#include "driver/status_table.hpp"
#include "format/format.hpp"
#include "platform/exceptions.hpp"
#include "vemto/vemto.hpp"

namespace vemto {

namespace {

// Writes into the caller's buffer; running out of room fails the sink like
// a write error, and is told apart by overflowed().
class BufferSink final : public ByteSink {
 public:
  BufferSink(std::uint8_t* data, std::size_t capacity) : start_(data) {
    cur_ = data;
    end_ = data + capacity;
  }
  bool flush() override { return !failed_; }
  std::size_t written() const { return static_cast<std::size_t>(cur_ - start_); }
  bool overflowed() const { return failed_; }

 private:
  bool drain() override {
    failed_ = true;
    return false;
  }
  std::uint8_t* start_;
};


// The codec's texts from its table, then the interface's own.
const char* message_of(vemto_status status) {
  if (const StatusEntry* const entry = status_entry_of_number(status)) return entry->text;
  switch (status) {
    case VEMTO_OUTPUT_TOO_SMALL: return "Output Buffer Too Small";
    case VEMTO_INVALID_ARGUMENT: return "Invalid Argument";
    case VEMTO_OUTPUT_EXISTS: return "Output File Exists";
    case VEMTO_SAME_FILE: return "Output Is the Input";
    default: return kUnknownStatusText;
  }
}

// Reads through the caller's read function, a block at a time; a plain
// size told up front is what it measures.
class CallbackSource final : public ByteSource {
 public:
  // (`any_thread`: whether the caller lets a library thread call `read`.)
  CallbackSource(vemto_read_fn read, void* context, std::optional<std::uint64_t> size, const Allocator& memory,
                 bool any_thread = false)
      : read_(read), context_(context), size_(size), buffer_(kIoBlockSize, memory), any_thread_(any_thread) {}
  bool allocated() const { return buffer_.allocated(); }
  std::optional<std::uint64_t> measure() const override { return size_; }
  bool read_on_any_thread() const override { return any_thread_; }

 private:
  bool fill() override {
    if (failed_) return false;
    std::size_t got = 0;
    if (read_(context_, buffer_.data(), buffer_.size(), &got) != VEMTO_OK || got > buffer_.size()) {
      failed_ = true;
      return false;
    }
    if (got == 0) return false;
    rebase(buffer_.data(), buffer_.data() + got);
    return true;
  }

  vemto_read_fn read_;
  void* context_;
  std::optional<std::uint64_t> size_;
  ByteBuffer buffer_;
  bool any_thread_;
};

// Writes through the caller's write function, a block at a time, and calls
// it with nothing at the end to flush.
class CallbackSink final : public ByteSink {
 public:
  CallbackSink(vemto_write_fn write, void* context, const Allocator& memory)
      : write_(write), context_(context), buffer_(kIoBlockSize, memory) {
    cur_ = buffer_.data();
    end_ = buffer_.data() + buffer_.size();
  }
  bool allocated() const { return buffer_.allocated(); }
  bool flush() override { return hand_on() && call(nullptr, 0); }

 private:
  bool drain() override { return hand_on(); }
  bool hand_on() {
    if (failed_) return false;
    const auto count = static_cast<std::size_t>(cur_ - buffer_.data());
    if (count > 0 && !call(buffer_.data(), count)) return false;
    delivered_ += count;
    cur_ = buffer_.data();
    return true;
  }
  bool call(const void* bytes, std::size_t size) {
    const vemto_status status = write_(context_, bytes, size);
    if (status == VEMTO_OK) return true;
    failed_ = true;
    out_of_memory_ = status == VEMTO_OUT_OF_MEMORY;
    // Nothing more is written after a failure.
    cur_ = end_ = buffer_.data();
    return false;
  }

  vemto_write_fn write_;
  void* context_;
  ByteBuffer buffer_;
};

std::span<const std::uint8_t> bytes_of(const void* data, std::size_t size) {
  return {static_cast<const std::uint8_t*>(data), size};
}

void store(std::size_t* out, std::size_t value) {
  if (out != nullptr) *out = value;
}

void store(vemto_sizes* out, const Result& result) {
  if (out != nullptr) *out = {result.plain_size, result.packed_size};
}

// Runs `body` and turns whatever it throws into a status: the edge where
// nothing thrown inside may go further.
template <class Body>
vemto_status guarded(Body&& body) noexcept {
  VEMTO_TRY {
    return body();
  } VEMTO_CATCH(const std::bad_alloc&) {
    return VEMTO_OUT_OF_MEMORY;
  } VEMTO_CATCH(...) {
    return VEMTO_UNKNOWN_ERROR;
  }
  return VEMTO_UNKNOWN_ERROR;  // not reached
}

// A sink that failed for want of memory says so.
vemto_status status_of(const Result& result, const ByteSink& out) {
  if (out.out_of_memory()) return VEMTO_OUT_OF_MEMORY;
  return to_c(result.status);
}

}  // namespace

bool read_options(const vemto_options* options, CallOptions& out) noexcept {
  out = CallOptions{};
  if (options == nullptr) return true;
  vemto_options known{};
  const std::size_t size = options->struct_size;
  if (size < sizeof options->struct_size || size > sizeof known) return false;
  std::memcpy(&known, options, size);
  const unsigned threads = known.threads;
  out.pack.threads = threads == VEMTO_THREADS_AUTOMATIC ? PackOptions::automatic_threads : std::max(threads, 1u);
  out.progress = {known.progress, known.progress_context};
  out.expand.glued = known.glued != 0;
  if ((known.allocate == nullptr) != (known.release == nullptr)) return false;
  out.pack.allocator = out.expand.allocator = {known.allocate, known.release, known.allocator_context};
  out.read_on_any_thread = known.read_on_any_thread != 0;
  return true;
}

vemto_status pack_between(ByteSource& in, ByteSink& out, const CallOptions& options, vemto_sizes* sizes) noexcept {
  return guarded([&] {
    const Result result = compress_file(in, out, options.progress.progress(), options.pack);
    store(sizes, result);
    return status_of(result, out);
  });
}

vemto_status expand_between(ByteSource& in, ByteSink& out, const CallOptions& options, vemto_sizes* sizes) noexcept {
  return guarded([&] {
    const Result result = expand_file_with(in, out, options.progress.progress(), options.expand);
    store(sizes, result);
    return status_of(result, out);
  });
}

namespace {

template <class Handle>
void free_handle(Handle* handle) noexcept {
  if (handle != nullptr) HeapDelete<Handle>{handle->memory}(handle);
}

// A new handle, or none when no memory can be had for it or its buffers.
template <class Handle, class... Args>
Handle* new_handle(const Allocator& memory, Args... args) noexcept {
  HeapPtr<Handle> handle = heap_new<Handle>(memory, args...);
  if (!handle || !handle->allocated()) return nullptr;
  return handle.release();
}

std::span<std::uint8_t> room_of(void* data, std::size_t size) { return {static_cast<std::uint8_t*>(data), size}; }

template <class Handle>
vemto_status feed(Handle* handle, const void* input, std::size_t input_size, std::size_t* consumed, void* output,
                  std::size_t output_capacity, std::size_t* produced) noexcept {
  store(consumed, 0);
  store(produced, 0);
  if (handle == nullptr || (input == nullptr && input_size != 0) || (output == nullptr && output_capacity != 0)) {
    return VEMTO_INVALID_ARGUMENT;
  }
  const Flow flow = pump_spans(*handle, bytes_of(input, input_size), room_of(output, output_capacity), false);
  store(consumed, flow.consumed);
  store(produced, flow.produced);
  // A failure is told with the last of the output made before it (a caller
  // stops at a failure): until then the call has filled its room, and that
  // is all it says.
  if (!flow.done) return VEMTO_OK;
  return to_c(flow.status);
}

template <class Handle>
vemto_status finish(Handle* handle, void* output, std::size_t output_capacity, std::size_t* produced) noexcept {
  store(produced, 0);
  if (handle == nullptr || (output == nullptr && output_capacity != 0)) return VEMTO_INVALID_ARGUMENT;
  const Flow flow = pump_spans(*handle, {}, room_of(output, output_capacity), true);
  store(produced, flow.produced);
  // More output to give, before a failure as before the end.
  if (!flow.done) return VEMTO_OUTPUT_TOO_SMALL;
  return to_c(flow.status);
}

template <class Handle>
int finished(const Handle* handle) noexcept {
  return handle != nullptr && handle->over() && handle->pending().empty() ? 1 : 0;
}

}  // namespace

}  // namespace vemto

// A streaming handle is its job, with the caller's progress function and
// the memory it came from.
struct vemto_packer : vemto::CProgress, vemto::CompressJob {
  vemto_packer(std::uint64_t plain_size, const vemto::CProgress& reporter, const vemto::Allocator& from)
      : CProgress(reporter), CompressJob(plain_size, CProgress::progress(), from), memory(from) {}
  vemto::Allocator memory;
};

struct vemto_expander : vemto::CProgress, vemto::ExpandJob {
  vemto_expander(const vemto::CProgress& reporter, const vemto::ExpandOptions& options)
      : CProgress(reporter), ExpandJob(CProgress::progress(), options), memory(options.allocator) {}
  vemto::Allocator memory;
};

extern "C" {

const char* vemto_status_message(vemto_status status) {
  VEMTO_TRY {
    return vemto::message_of(status);
  } VEMTO_CATCH(...) {
    return "Unknown Error";
  }
  return "Unknown Error";  // not reached
}

const char* vemto_version_string(void) { return VEMTO_VERSION_STRING; }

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
uint64_t vemto_packed_size_bound(uint64_t plain_size) {
  if (plain_size > vemto::MAX_PLAIN_SIZE) return 0;
  if (plain_size == 0) return vemto::HEADER_SIZE;
  const std::uint64_t bits = static_cast<std::uint64_t>(vemto::CODE_BITS) * plain_size + 2;
  return vemto::HEADER_SIZE + (bits + 7) / 8;
}

vemto_status vemto_plain_size_of(const void* packed, size_t packed_size, uint64_t* plain_size) {
  if (plain_size != nullptr) *plain_size = 0;
  if (packed == nullptr && packed_size != 0) return VEMTO_INVALID_ARGUMENT;
  if (packed_size < vemto::HEADER_SIZE) return VEMTO_READ_ERROR;
  vemto::Header header{};
  std::memcpy(header.data(), packed, vemto::HEADER_SIZE);
  if (plain_size != nullptr) *plain_size = vemto::decode_header(header);
  return VEMTO_OK;
}

vemto_status vemto_pack_with_options(const void* plain, size_t plain_size, void* packed, size_t packed_capacity,
                                     size_t* packed_size, const vemto_options* options) {
  vemto::store(packed_size, 0);
  vemto::CallOptions known;
  if (!vemto::read_options(options, known) || (plain == nullptr && plain_size != 0) ||
      (packed == nullptr && packed_capacity != 0)) {
    return VEMTO_INVALID_ARGUMENT;
  }
  if (plain_size > vemto::MAX_PLAIN_SIZE) return VEMTO_TOO_LARGE;
  vemto::MemorySource in(vemto::bytes_of(plain, plain_size));
  vemto::BufferSink out(static_cast<std::uint8_t*>(packed), packed_capacity);
  const vemto_status status = vemto::pack_between(in, out, known, nullptr);
  vemto::store(packed_size, out.written());
  return out.overflowed() ? VEMTO_OUTPUT_TOO_SMALL : status;
}

vemto_status vemto_pack(const void* plain, size_t plain_size, void* packed, size_t packed_capacity,
                        size_t* packed_size) {
  return vemto_pack_with_options(plain, plain_size, packed, packed_capacity, packed_size, nullptr);
}

vemto_status vemto_expand_with_options(const void* packed, size_t packed_size, void* plain, size_t plain_capacity,
                                       size_t* plain_size, const vemto_options* options) {
  vemto::store(plain_size, 0);
  vemto::CallOptions known;
  if (!vemto::read_options(options, known) || (packed == nullptr && packed_size != 0) ||
      (plain == nullptr && plain_capacity != 0)) {
    return VEMTO_INVALID_ARGUMENT;
  }
  uint64_t announced = 0;
  const vemto_status header = vemto_plain_size_of(packed, packed_size, &announced);
  if (header != VEMTO_OK) return header;
  if (announced > plain_capacity) return VEMTO_OUTPUT_TOO_SMALL;
  vemto::MemorySource in(vemto::bytes_of(packed, packed_size));
  vemto::BufferSink out(static_cast<std::uint8_t*>(plain), plain_capacity);
  const vemto_status status = vemto::expand_between(in, out, known, nullptr);
  vemto::store(plain_size, out.written());
  // Glued files beyond the room: the last did not fit.
  return out.overflowed() ? VEMTO_OUTPUT_TOO_SMALL : status;
}

vemto_status vemto_expand(const void* packed, size_t packed_size, void* plain, size_t plain_capacity,
                          size_t* plain_size) {
  return vemto_expand_with_options(packed, packed_size, plain, plain_capacity, plain_size, nullptr);
}

vemto_status vemto_pack_stream(vemto_read_fn read, void* read_context, uint64_t plain_size, vemto_write_fn write,
                               void* write_context, const vemto_options* options, vemto_sizes* sizes) {
  if (sizes != nullptr) *sizes = {};
  vemto::CallOptions known;
  if (!vemto::read_options(options, known) || read == nullptr || write == nullptr) return VEMTO_INVALID_ARGUMENT;
  if (plain_size > vemto::MAX_PLAIN_SIZE) return VEMTO_TOO_LARGE;
  vemto::CallbackSource in(read, read_context, plain_size, known.pack.allocator, known.read_on_any_thread);
  vemto::CallbackSink out(write, write_context, known.pack.allocator);
  if (!in.allocated() || !out.allocated()) return VEMTO_OUT_OF_MEMORY;
  return vemto::pack_between(in, out, known, sizes);
}

vemto_status vemto_expand_stream(vemto_read_fn read, void* read_context, vemto_write_fn write, void* write_context,
                                 const vemto_options* options, vemto_sizes* sizes) {
  if (sizes != nullptr) *sizes = {};
  vemto::CallOptions known;
  if (!vemto::read_options(options, known) || read == nullptr || write == nullptr) return VEMTO_INVALID_ARGUMENT;
  vemto::CallbackSource in(read, read_context, std::nullopt, known.expand.allocator);
  vemto::CallbackSink out(write, write_context, known.expand.allocator);
  if (!in.allocated() || !out.allocated()) return VEMTO_OUT_OF_MEMORY;
  return vemto::expand_between(in, out, known, sizes);
}

vemto_packer* vemto_packer_new_with_options(uint64_t plain_size, const vemto_options* options) {
  vemto::CallOptions known;
  if (!vemto::read_options(options, known)) return nullptr;
  return vemto::new_handle<vemto_packer>(known.pack.allocator, plain_size, known.progress, known.pack.allocator);
}

vemto_packer* vemto_packer_new(uint64_t plain_size, vemto_progress_fn progress, void* context) {
  vemto_options options{};
  options.struct_size = sizeof options;
  options.progress = progress;
  options.progress_context = context;
  return vemto_packer_new_with_options(plain_size, &options);
}

vemto_status vemto_packer_feed(vemto_packer* packer, const void* input, size_t input_size, size_t* consumed,
                               void* output, size_t output_capacity, size_t* produced) {
  return vemto::feed(packer, input, input_size, consumed, output, output_capacity, produced);
}

vemto_status vemto_packer_finish(vemto_packer* packer, void* output, size_t output_capacity, size_t* produced) {
  return vemto::finish(packer, output, output_capacity, produced);
}

vemto_status vemto_packer_sizes(const vemto_packer* packer, vemto_sizes* sizes) {
  if (sizes != nullptr) *sizes = {};
  if (packer == nullptr) return VEMTO_INVALID_ARGUMENT;
  if (sizes != nullptr) *sizes = {packer->plain_read(), packer->delivered()};
  return vemto::to_c(packer->status());
}

int vemto_packer_finished(const vemto_packer* packer) { return vemto::finished(packer); }

void vemto_packer_free(vemto_packer* packer) { vemto::free_handle(packer); }

vemto_expander* vemto_expander_new_with_options(const vemto_options* options) {
  vemto::CallOptions known;
  if (!vemto::read_options(options, known)) return nullptr;
  return vemto::new_handle<vemto_expander>(known.expand.allocator, known.progress, known.expand);
}

vemto_expander* vemto_expander_new(vemto_progress_fn progress, void* context) {
  vemto_options options{};
  options.struct_size = sizeof options;
  options.progress = progress;
  options.progress_context = context;
  return vemto_expander_new_with_options(&options);
}

vemto_expander* vemto_expander_new_glued(vemto_progress_fn progress, void* context) {
  vemto_options options{};
  options.struct_size = sizeof options;
  options.progress = progress;
  options.progress_context = context;
  options.glued = 1;
  return vemto_expander_new_with_options(&options);
}

vemto_status vemto_expander_feed(vemto_expander* expander, const void* input, size_t input_size, size_t* consumed,
                                 void* output, size_t output_capacity, size_t* produced) {
  return vemto::feed(expander, input, input_size, consumed, output, output_capacity, produced);
}

vemto_status vemto_expander_finish(vemto_expander* expander, void* output, size_t output_capacity,
                                   size_t* produced) {
  return vemto::finish(expander, output, output_capacity, produced);
}

vemto_status vemto_expander_sizes(const vemto_expander* expander, vemto_sizes* sizes) {
  if (sizes != nullptr) *sizes = {};
  if (expander == nullptr) return VEMTO_INVALID_ARGUMENT;
  if (sizes != nullptr) *sizes = {expander->delivered(), expander->consumed()};
  return vemto::to_c(expander->status());
}

int vemto_expander_finished(const vemto_expander* expander) { return vemto::finished(expander); }

uint64_t vemto_expander_packed_size(const vemto_expander* expander) {
  return expander == nullptr ? 0 : expander->packed_end();
}

void vemto_expander_free(vemto_expander* expander) { vemto::free_handle(expander); }

}  // extern "C"
