// The public entry points: the drivers behind memory buffers or descriptors.
#include <algorithm>

#include "bitstream/byte_stream.hpp"
#include "driver/compress.hpp"
#include "driver/expand.hpp"
#include "vemto/vemto.hpp"

namespace vemto {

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

Result pack(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& packed) {
  MemorySource in(plain);
  MemorySink out(packed);
  return compress_file(in, out, nullptr);
}

Result expand(std::span<const std::uint8_t> packed, std::vector<std::uint8_t>& plain) {
  MemorySource in(packed);
  MemorySink out(plain);
  return expand_file(in, out, nullptr);
}

Result pack_fd(int in_fd, int out_fd, std::FILE* console) {
  FdSource in(in_fd);
  FdSink out(out_fd);
  return compress_file(in, out, console);
}

Result expand_fd(int in_fd, int out_fd, std::FILE* console) {
  FdSource in(in_fd);
  FdSink out(out_fd);
  return expand_file(in, out, console);
}

}  // namespace vemto
