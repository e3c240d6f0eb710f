// vemto: pack one file into a compact packed file and expand it back.
//
// The codec never prints (unless handed a console to print its progress
// to) and never ends the process: every outcome comes back as a Result.
// The same input always packs to the same bytes, whichever entry point is
// used, and those are the bytes that `vemto e` writes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <iosfwd>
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

// How to pack; the packed bytes are the same whatever it says.
struct PackOptions {
  // Threads to pack on, the calling thread among them: 0 for one per online
  // core (at most 8), 1 for the calling thread alone, at most 32. Inputs
  // under 256 KiB are always packed on the calling thread.
  unsigned threads = 0;
};

// Packs `plain` and appends the packed file to `packed`.
Result pack(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& packed,
            const PackOptions& options = {});

// Expands the packed file `packed` and appends the plain bytes to `plain`.
Result expand(std::span<const std::uint8_t> packed, std::vector<std::uint8_t>& plain);

// The same between open file descriptors: `in_fd` is read from its current
// position (for pack it must be a regular file: the bytes from there to its
// end are measured first), `out_fd` written and left open; the caller opens
// and closes both. Progress and statistics go to `console` when one is
// given.
Result pack_fd(int in_fd, int out_fd, std::FILE* console = nullptr, const PackOptions& options = {});
Result expand_fd(int in_fd, int out_fd, std::FILE* console = nullptr);

// The same between streams, read and written in blocks through their stream
// buffers, from where each stream stands.
//  - Packing measures the input from its position to its end by seeking. An
//    input that cannot seek (a pipe, say) is read whole into memory first;
//    too little memory to hold it is a read_error.
//  - Expanding may read the input past the end of the packed data.
//  - A stream buffer that throws, or takes fewer bytes than it is given, is
//    a read_error or write_error, and that stream is set to bad() (its
//    exception mask is ignored). A stream buffer's short read is the end of
//    its bytes, as it is for the stream itself.
//  - A stream already failed() on entry gives a read_error (input) or a
//    write_error (output), and neither stream is touched.
//  - The output is synced before a successful return, so that a file
//    stream's late write failure is a write_error too.
Result pack(std::istream& plain, std::ostream& packed, const PackOptions& options = {});
Result expand(std::istream& packed, std::ostream& plain);

}  // namespace vemto
