// SPDX-License-Identifier: MIT
// The C interface (include/vemto.h) over the codec: C status codes, caller
// buffers, and no exception let out.
#include "vemto.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>

#include "bitstream/byte_stream.hpp"
#include "capi/c_status.hpp"
#include "driver/compress.hpp"
#include "driver/expand.hpp"
#include "driver/status_table.hpp"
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

std::span<const std::uint8_t> bytes_of(const void* data, std::size_t size) {
  return {static_cast<const std::uint8_t*>(data), size};
}

void store(std::size_t* out, std::size_t value) {
  if (out != nullptr) *out = value;
}

// Runs `body` and turns whatever it throws into a status.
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

// Reads the caller's options into `out` (left at the defaults where the
// caller's struct ends or `options` is NULL); false for a size this library
// cannot read.
bool read_options(const vemto_options* options, PackOptions& out) {
  if (options == nullptr) return true;
  const std::size_t size = options->struct_size;
  if (size < sizeof options->struct_size || size > sizeof(vemto_options)) return false;
  if (size >= offsetof(vemto_options, threads) + sizeof options->threads) {
    const unsigned threads = options->threads;
    out.threads = threads == VEMTO_THREADS_AUTOMATIC ? PackOptions::automatic_threads : std::max(threads, 1u);
  }
  return true;
}

// A streaming handle: the C++ object, and the C progress function it
// reports through.
template <class Stream>
struct Handle {
  template <class... Args>
  explicit Handle(vemto_progress_fn function, void* context, Args... args)
      : progress(function), progress_context(context), stream(args..., Progress{function ? relay : nullptr, this}) {}

  static void relay(void* self, std::uint64_t done, std::uint64_t total) noexcept {
    const auto* handle = static_cast<const Handle*>(self);
    handle->progress(handle->progress_context, done, total);
  }

  vemto_progress_fn progress;
  void* progress_context;
  Stream stream;
};

// A new handle, or none when no memory can be had for it or its object.
template <class Outer, class... Args>
Outer* new_handle(Args... args) noexcept {
  // A plain new, so that a program that replaces operator new and delete
  // gets its own pair for the handle too.
  Outer* handle = nullptr;
#if VEMTO_HAS_EXCEPTIONS
  try {
    handle = new Outer(args...);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
#else
  // Without exceptions a plain new that fails ends the run.
  handle = new (std::nothrow) Outer(args...);
  if (handle == nullptr) return nullptr;
#endif
  if (handle->stream.result().status == Status::out_of_memory) {
    delete handle;
    return nullptr;
  }
  return handle;
}

std::span<std::uint8_t> room_of(void* data, std::size_t size) { return {static_cast<std::uint8_t*>(data), size}; }

template <class Outer>
vemto_status feed(Outer* handle, const void* input, std::size_t input_size, std::size_t* consumed, void* output,
                  std::size_t output_capacity, std::size_t* produced) noexcept {
  store(consumed, 0);
  store(produced, 0);
  if (handle == nullptr || (input == nullptr && input_size != 0) || (output == nullptr && output_capacity != 0)) {
    return VEMTO_INVALID_ARGUMENT;
  }
  const Flow flow = handle->stream.write(bytes_of(input, input_size), room_of(output, output_capacity));
  store(consumed, flow.consumed);
  store(produced, flow.produced);
  // A failure is told with the last of the output made before it (a caller
  // stops at a failure): until then the call has filled its room, and that
  // is all it says.
  if (!flow.done) return VEMTO_OK;
  return to_c(flow.status);
}

template <class Outer>
vemto_status finish(Outer* handle, void* output, std::size_t output_capacity, std::size_t* produced) noexcept {
  store(produced, 0);
  if (handle == nullptr || (output == nullptr && output_capacity != 0)) return VEMTO_INVALID_ARGUMENT;
  const Flow flow = handle->stream.finish(room_of(output, output_capacity));
  store(produced, flow.produced);
  // More output to give, before a failure as before the end.
  if (!flow.done) return VEMTO_OUTPUT_TOO_SMALL;
  return to_c(flow.status);
}


}  // namespace

}  // namespace vemto

struct vemto_packer : vemto::Handle<vemto::Packer> {
  using Handle::Handle;
};

struct vemto_expander : vemto::Handle<vemto::Expander> {
  using Handle::Handle;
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

uint64_t vemto_packed_size_bound(uint64_t plain_size) { return vemto::packed_size_bound(plain_size); }

vemto_status vemto_plain_size_of(const void* packed, size_t packed_size, uint64_t* plain_size) {
  if (plain_size != nullptr) *plain_size = 0;
  if (packed == nullptr && packed_size != 0) return VEMTO_INVALID_ARGUMENT;
  const vemto::Result result = vemto::plain_size_of(vemto::bytes_of(packed, packed_size));
  if (result.ok() && plain_size != nullptr) *plain_size = result.plain_size;
  return vemto::to_c(result.status);
}

vemto_status vemto_pack_with_options(const void* plain, size_t plain_size, void* packed, size_t packed_capacity,
                                     size_t* packed_size, const vemto_options* options) {
  vemto::store(packed_size, 0);
  vemto::PackOptions pack_options;
  if (!vemto::read_options(options, pack_options) || (plain == nullptr && plain_size != 0) ||
      (packed == nullptr && packed_capacity != 0)) {
    return VEMTO_INVALID_ARGUMENT;
  }
  if (plain_size > vemto::MAX_PLAIN_SIZE) return VEMTO_TOO_LARGE;
  return vemto::guarded([&] {
    vemto::MemorySource in(vemto::bytes_of(plain, plain_size));
    vemto::BufferSink out(static_cast<std::uint8_t*>(packed), packed_capacity);
    const vemto::Result result = vemto::compress_file(in, out, {}, pack_options);
    vemto::store(packed_size, out.written());
    if (out.overflowed()) return VEMTO_OUTPUT_TOO_SMALL;
    return vemto::to_c(result.status);
  });
}

vemto_status vemto_pack(const void* plain, size_t plain_size, void* packed, size_t packed_capacity,
                        size_t* packed_size) {
  return vemto_pack_with_options(plain, plain_size, packed, packed_capacity, packed_size, nullptr);
}

vemto_status vemto_expand(const void* packed, size_t packed_size, void* plain, size_t plain_capacity,
                          size_t* plain_size) {
  vemto::store(plain_size, 0);
  if ((packed == nullptr && packed_size != 0) || (plain == nullptr && plain_capacity != 0)) {
    return VEMTO_INVALID_ARGUMENT;
  }
  const auto packed_bytes = vemto::bytes_of(packed, packed_size);
  const vemto::Result header = vemto::plain_size_of(packed_bytes);
  if (!header.ok()) return vemto::to_c(header.status);
  if (header.plain_size > plain_capacity) return VEMTO_OUTPUT_TOO_SMALL;
  return vemto::guarded([&] {
    vemto::MemorySource in(packed_bytes);
    vemto::BufferSink out(static_cast<std::uint8_t*>(plain), plain_capacity);
    const vemto::Result result = vemto::expand_file(in, out, {});
    vemto::store(plain_size, out.written());
    return vemto::to_c(result.status);
  });
}

vemto_packer* vemto_packer_new(uint64_t plain_size, vemto_progress_fn progress, void* context) {
  return vemto::new_handle<vemto_packer>(progress, context, plain_size);
}

vemto_status vemto_packer_feed(vemto_packer* packer, const void* input, size_t input_size, size_t* consumed,
                               void* output, size_t output_capacity, size_t* produced) {
  return vemto::feed(packer, input, input_size, consumed, output, output_capacity, produced);
}

vemto_status vemto_packer_finish(vemto_packer* packer, void* output, size_t output_capacity, size_t* produced) {
  return vemto::finish(packer, output, output_capacity, produced);
}

void vemto_packer_free(vemto_packer* packer) { delete packer; }

vemto_expander* vemto_expander_new(vemto_progress_fn progress, void* context) {
  return vemto::new_handle<vemto_expander>(progress, context);
}

vemto_expander* vemto_expander_new_glued(vemto_progress_fn progress, void* context) {
  return vemto::new_handle<vemto_expander>(progress, context, vemto::ExpandOptions{true});
}

vemto_status vemto_expander_feed(vemto_expander* expander, const void* input, size_t input_size, size_t* consumed,
                                 void* output, size_t output_capacity, size_t* produced) {
  return vemto::feed(expander, input, input_size, consumed, output, output_capacity, produced);
}

vemto_status vemto_expander_finish(vemto_expander* expander, void* output, size_t output_capacity,
                                   size_t* produced) {
  return vemto::finish(expander, output, output_capacity, produced);
}

uint64_t vemto_expander_packed_size(const vemto_expander* expander) {
  return expander == nullptr ? 0 : expander->stream.packed_file_size();
}

void vemto_expander_free(vemto_expander* expander) { delete expander; }

}  // extern "C"
