// SPDX-License-Identifier: MIT
// The C interface (include/vemto.h) over the codec: C status codes, caller
// buffers, and no exception let out.
#include "vemto.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string_view>

#include "bitstream/byte_stream.hpp"
#include "driver/compress.hpp"
#include "driver/expand.hpp"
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

// A status the C header has no number for yet becomes VEMTO_UNKNOWN_ERROR
// (and -Wswitch names it here).
vemto_status to_c(Status status) {
  switch (status) {
    case Status::ok: return VEMTO_OK;
    case Status::read_error: return VEMTO_READ_ERROR;
    case Status::write_error: return VEMTO_WRITE_ERROR;
    case Status::damaged: return VEMTO_DAMAGED;
    case Status::input_changed: return VEMTO_INPUT_CHANGED;
    case Status::too_large: return VEMTO_TOO_LARGE;
    case Status::trailing_data: return VEMTO_TRAILING_DATA;
    case Status::out_of_memory: return VEMTO_OUT_OF_MEMORY;
    case Status::temporary_write_error: return VEMTO_TEMPORARY_WRITE_ERROR;
  }
  return VEMTO_UNKNOWN_ERROR;
}

// The program's message texts, copied once into arrays that end in a zero
// byte (the views need not), and the interface's own texts.
const char* message_of(vemto_status status) {
  static constexpr Status mirrored[] = {Status::ok,           Status::read_error,    Status::write_error,
                                        Status::damaged,      Status::input_changed, Status::too_large,
                                        Status::trailing_data, Status::out_of_memory,
                                        Status::temporary_write_error};
  using Text = std::array<char, 64>;
  static const auto texts = [] {
    std::array<Text, std::size(mirrored)> copies{};
    for (std::size_t i = 0; i < std::size(mirrored); ++i) {
      const std::string_view text = message(mirrored[i]);
      text.copy(copies[i].data(), std::min(text.size(), copies[i].size() - 1));
    }
    return copies;
  }();
  for (std::size_t i = 0; i < std::size(mirrored); ++i) {
    if (to_c(mirrored[i]) == status) return texts[i].data();
  }
  switch (status) {
    case VEMTO_OUTPUT_TOO_SMALL: return "Output Buffer Too Small";
    case VEMTO_INVALID_ARGUMENT: return "Invalid Argument";
    default: return "Unknown Error";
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
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return VEMTO_OUT_OF_MEMORY;
  } catch (...) {
    return VEMTO_UNKNOWN_ERROR;
  }
}

}  // namespace

}  // namespace vemto

extern "C" {

const char* vemto_status_message(vemto_status status) {
  try {
    return vemto::message_of(status);
  } catch (...) {
    return "Unknown Error";
  }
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

vemto_status vemto_pack(const void* plain, size_t plain_size, void* packed, size_t packed_capacity,
                        size_t* packed_size) {
  vemto::store(packed_size, 0);
  if ((plain == nullptr && plain_size != 0) || (packed == nullptr && packed_capacity != 0)) {
    return VEMTO_INVALID_ARGUMENT;
  }
  if (plain_size > UINT32_MAX) return VEMTO_TOO_LARGE;
  return vemto::guarded([&] {
    vemto::MemorySource in(vemto::bytes_of(plain, plain_size));
    vemto::BufferSink out(static_cast<std::uint8_t*>(packed), packed_capacity);
    const vemto::Result result = vemto::compress_file(in, out, {});
    vemto::store(packed_size, out.written());
    if (out.overflowed()) return VEMTO_OUTPUT_TOO_SMALL;
    return vemto::to_c(result.status);
  });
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

}  // extern "C"
