// SPDX-License-Identifier: MIT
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
//
// The same bytes then go through an Expander in pieces of sizes drawn from
// the input, into output rooms of drawn sizes, and must give the same plain
// bytes and the same status.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vemto/vemto.hpp"

namespace {

constexpr std::size_t MAX_INPUT_SIZE = 64 * 1024;
constexpr std::size_t HEADER_BYTES = 4;

std::uint64_t header_count(const std::uint8_t* data) {
  return static_cast<std::uint64_t>(data[0]) | static_cast<std::uint64_t>(data[1]) << 8 |
         static_cast<std::uint64_t>(data[2]) << 16 | static_cast<std::uint64_t>(data[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > MAX_INPUT_SIZE) return -1;  // not added to the corpus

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

  // The same bytes through an Expander, in pieces and into output rooms of
  // sizes taken from the data: the same bytes and the same status.
  vemto::Expander expander;
  std::vector<std::uint8_t> streamed;
  std::uint8_t room[97];
  std::size_t at = 0;
  std::uint32_t shape = size > 0 ? data[size - 1] : 0;
  vemto::Flow flow;
  while (at < size && !flow.done) {
    shape = shape * 1103515245u + 12345u;
    const std::size_t drawn = (shape >> 16) % 23;
    const std::size_t piece = drawn < size - at ? drawn : size - at;
    const std::size_t space = (shape >> 8) % sizeof room;
    flow = expander.write(std::span<const std::uint8_t>(data + at, piece), std::span(room, space));
    streamed.insert(streamed.end(), room, room + flow.produced);
    at += flow.consumed;
  }
  while (!flow.done) {
    flow = expander.finish(room);
    streamed.insert(streamed.end(), room, room + flow.produced);
  }
  if (flow.status != result.status || streamed != plain) __builtin_trap();
  return 0;
}
