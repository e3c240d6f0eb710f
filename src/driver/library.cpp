// The public entry points: the drivers behind memory buffers, descriptors
// or streams.
#include <istream>
#include <new>
#include <ostream>

#include "bitstream/byte_stream.hpp"
#include "bitstream/streambuf_bytes.hpp"
#include "driver/compress.hpp"
#include "driver/expand.hpp"
#include "vemto/vemto.hpp"

namespace vemto {

namespace {

// Marks a stream whose buffer failed, without throwing whatever its
// exception mask says.
void mark_bad(std::ios& stream) {
  try {
    stream.setstate(std::ios::badbit);
  } catch (...) {
  }
}

// Reads all of an input that cannot be measured into `held`, so that its
// size is known before the header is written.
Status hold_whole(ByteSource& in, std::vector<std::uint8_t>& held) {
  try {
    for (int byte = in.read_byte(); byte >= 0; byte = in.read_byte()) {
      if (held.size() == UINT32_MAX) return Status::too_large;
      held.push_back(static_cast<std::uint8_t>(byte));
    }
  } catch (const std::bad_alloc&) {
    return Status::read_error;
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

}  // namespace

std::string_view message(Status status) {
  switch (status) {
    case Status::ok: return "OK";
    case Status::read_error: return "Read Error";
    case Status::write_error: return "Write Error";
    case Status::damaged: return "Damaged Packed File";
    case Status::input_changed: return "Input Changed While Packing";
    case Status::too_large: return "Input Too Large";
  }
  return "Unknown Error";
}

Result pack(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& packed,
            const PackOptions& options) {
  MemorySource in(plain);
  MemorySink out(packed);
  return compress_file(in, out, nullptr, options);
}

Result expand(std::span<const std::uint8_t> packed, std::vector<std::uint8_t>& plain) {
  MemorySource in(packed);
  MemorySink out(plain);
  return expand_file(in, out, nullptr);
}

Result pack_fd(int in_fd, int out_fd, std::FILE* console, const PackOptions& options) {
  FdSource in(in_fd);
  FdSink out(out_fd);
  return compress_file(in, out, console, options);
}

Result expand_fd(int in_fd, int out_fd, std::FILE* console) {
  FdSource in(in_fd);
  FdSink out(out_fd);
  return expand_file(in, out, console);
}

Result pack(std::istream& plain, std::ostream& packed, const PackOptions& options) {
  if (plain.fail() || plain.rdbuf() == nullptr) return {Status::read_error};
  if (packed.fail() || packed.rdbuf() == nullptr) return {Status::write_error};
  StreambufSource in(*plain.rdbuf(), true);
  StreambufSink out(*packed.rdbuf());
  if (in.measure() || in.failed()) {
    return settle(compress_file(in, out, nullptr, options), in, plain, out, packed);
  }
  std::vector<std::uint8_t> held;
  const Status status = hold_whole(in, held);
  if (status != Status::ok) return settle({status}, in, plain, out, packed);
  MemorySource whole(held);
  return settle(compress_file(whole, out, nullptr, options), in, plain, out, packed);
}

Result expand(std::istream& packed, std::ostream& plain) {
  if (packed.fail() || packed.rdbuf() == nullptr) return {Status::read_error};
  if (plain.fail() || plain.rdbuf() == nullptr) return {Status::write_error};
  StreambufSource in(*packed.rdbuf(), false);
  StreambufSink out(*plain.rdbuf());
  return settle(expand_file(in, out, nullptr), in, packed, out, plain);
}

}  // namespace vemto
