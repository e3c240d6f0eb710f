// Expands arbitrary bytes as if they were a packed file.
//
// The expander must take any byte string without a fault: no crash, no
// hang, no read outside a table (the sanitizers watch for those), and its
// outcome must agree with the header it was given. A file shorter than the
// header is a read error that writes nothing; otherwise the run writes
// exactly the header's count and succeeds (or finds bytes after the packed
// data, reported as trailing data), or reports the file as damaged, having
// written no more than the count. It never writes past the count.
//
// A damaged file cannot run far past its end (the expander stops on the
// 16th bit past it), but a well-skewed literal costs the decoder only a
// small fraction of a bit, so one input byte can still expand into several
// hundred plain bytes. Inputs are kept to 64 KiB, which keeps the output to
// a few tens of megabytes at worst.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vemto/vemto.hpp"

namespace {

constexpr std::size_t MAX_INPUT = 64 * 1024;
constexpr std::size_t HEADER_BYTES = 4;

std::uint64_t header_count(const std::uint8_t* data) {
  return static_cast<std::uint64_t>(data[0]) | static_cast<std::uint64_t>(data[1]) << 8 |
         static_cast<std::uint64_t>(data[2]) << 16 | static_cast<std::uint64_t>(data[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > MAX_INPUT) return -1;  // not added to the corpus

  std::vector<std::uint8_t> plain;
  const vemto::Result result = vemto::expand(std::span<const std::uint8_t>(data, size), plain);

  if (result.plain_size != plain.size()) __builtin_trap();
  if (size < HEADER_BYTES) {
    if (result.status != vemto::Status::read_error || !plain.empty()) __builtin_trap();
    return 0;
  }
  const std::uint64_t count = header_count(data);
  if (plain.size() > count) __builtin_trap();
  switch (result.status) {
    case vemto::Status::ok:
      if (plain.size() != count) __builtin_trap();
      break;
    case vemto::Status::trailing_data:
      if (plain.size() != count) __builtin_trap();
      break;
    case vemto::Status::damaged:
      break;
    default:
      __builtin_trap();  // memory neither fails to read nor to write
  }
  return 0;
}
