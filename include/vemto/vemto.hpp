// vemto: pack one file into a compact packed file and expand it back.
//
// The codec never prints (unless handed a console to print its progress
// to) and never ends the process: every outcome comes back as a Result.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

namespace vemto {

enum class Status {
  ok,
  read_error,     // the input could not be read
  write_error,    // the output could not be written
  damaged,        // packed data that no packing run wrote: truncated or damaged
  input_changed,  // the input changed size while it was packed
  too_large,      // the input holds 2^32 bytes or more
};

// The console text for a failure, e.g. "Write Error".
std::string_view message(Status status);

struct Result {
  Status status = Status::ok;
  std::uint64_t plain_size = 0;   // plain bytes read (pack) or written (expand)
  std::uint64_t packed_size = 0;  // packed bytes written (pack), header included

  bool ok() const { return status == Status::ok; }
};

// Packs `plain` and appends the packed file to `packed`.
Result pack(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& packed);

// Expands the packed file `packed` and appends the plain bytes to `plain`.
Result expand(std::span<const std::uint8_t> packed, std::vector<std::uint8_t>& plain);

// The same between open file descriptors: `in_fd` is read from its current
// position (for pack it must be a regular file, whose size is measured),
// `out_fd` written and left open. Progress and statistics go to `console`
// when one is given.
Result pack_fd(int in_fd, int out_fd, std::FILE* console = nullptr);
Result expand_fd(int in_fd, int out_fd, std::FILE* console = nullptr);

}  // namespace vemto
