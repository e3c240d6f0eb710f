// vemto: pack one file into a compact packed file and expand it back.
//
// The codec never prints (unless handed a console to print its progress
// to) and never ends the process: every outcome comes back as a Result. No
// entry point lets an exception out (running out of memory is a Status like
// any other), and none raises a signal in its host: a write into a pipe
// whose reader has gone is a write_error, with the host's signal
// dispositions and mask left as they were.
// The same input always packs to the same bytes, whichever entry point is
// used, and those are the bytes that `vemto e` writes.
#pragma once

// (GCC 10 reports 201709 for -std=c++20.)
#if !defined(__cplusplus) || __cplusplus < 201709L
#error "vemto/vemto.hpp needs C++20 or later (-std=c++20); from C, include <vemto.h>"
#else

#include <vemto/version.h>

#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <span>
#include <string_view>
#include <vector>

// The library's public names are the only ones it exports.
#pragma GCC visibility push(default)

namespace vemto {

enum class Status {
  ok,
  read_error,     // the input could not be read
  write_error,    // the output could not be written
  damaged,        // packed data that no packing run wrote: truncated or damaged
  input_changed,  // the input changed size while it was packed
  too_large,      // the input holds 2^32 bytes or more
  trailing_data,  // expanding: a whole packed file, followed by bytes that are not part of it
  out_of_memory,  // memory for the run, or for the output vector, could not be had
  temporary_write_error,  // an input of unknown size could not be held in a temporary file
};

// The console text for a failure, e.g. "Write Error".
std::string_view message(Status status) noexcept;

// What a run did. The sizes are what really happened, after a failure too
// (never what a header promised):
//  - plain_size: the plain bytes read (pack) or handed on to the output
//    (expand);
//  - packed_size: the packed bytes handed on to the output, header included
//    (pack), or read from the input (expand; the reader may take a few bytes
//    beyond the packed data to see that nothing follows it).
// Bytes "handed on" reached the vector, the descriptor or the stream buffer.
// Discarding a Result is a warning: it is the only report of a failure.
struct [[nodiscard]] Result {
  Status status = Status::ok;
  std::uint64_t plain_size = 0;
  std::uint64_t packed_size = 0;

  bool ok() const noexcept { return status == Status::ok; }
};

// Expanding checks that the packed data ends exactly where its coded bits
// say it must: a file cut short or damaged near its end is `damaged`, and
// one followed by more bytes (padded by a transfer, or two files joined) is
// `trailing_data`, after all of its plain bytes have been written.

// How to pack; the packed bytes are the same whatever it says.
struct PackOptions {
  // Threads to pack on, the calling thread among them: 0 for one per online
  // core (at most 8), 1 for the calling thread alone, at most 32. Inputs
  // under 256 KiB are always packed on the calling thread.
  unsigned threads = 0;
};

// Packs `plain` and appends the packed file to `packed`.
Result pack(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& packed,
            const PackOptions& options = {}) noexcept;

// Expands the packed file `packed` and appends the plain bytes to `plain`.
// A vector that cannot grow is out_of_memory, and keeps what it was given.
Result expand(std::span<const std::uint8_t> packed, std::vector<std::uint8_t>& plain) noexcept;

// The same between open file descriptors: `in_fd` is read from its current
// position, `out_fd` written and left open; the caller opens and closes
// both. For pack, a regular file is measured from there to its end; any
// other input (a pipe, a FIFO, a device, a file of /proc or /sys) is first
// read whole into an unnamed temporary file in $TMPDIR (or /tmp), so that it
// packs to the same bytes as the same data in a regular file; a temporary
// file that cannot be made or written is a temporary_write_error. Progress
// lines go to `console` when one is given; the closing lines (statistics,
// final count) are the caller's to print from the Result once the output is
// closed, as the console program does. Expanding reads `in_fd` to the end of
// the packed data and one byte further: a byte there is trailing_data. A
// read interrupted by a signal is made again and a short write continued.
Result pack_fd(int in_fd, int out_fd, std::FILE* console = nullptr,
              const PackOptions& options = {}) noexcept;
Result expand_fd(int in_fd, int out_fd, std::FILE* console = nullptr) noexcept;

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
Result pack(std::istream& plain, std::ostream& packed, const PackOptions& options = {}) noexcept;
Result expand(std::istream& packed, std::ostream& plain) noexcept;

// The version of the library the program runs with, "major.minor.patch";
// VEMTO_VERSION_STRING is that of the headers it was built with.
std::string_view version();

// The plain size that the header of the packed file `packed` announces,
// read without expanding: plain_size holds it, packed_size is 0. A packed
// file shorter than its header is a read_error, as it is for expand().
Result plain_size_of(std::span<const std::uint8_t> packed);

// The largest packed file, header included, that `plain_size` bytes can
// pack to: a buffer of this size always holds the packed file. 0 for
// 2^32 bytes or more, which cannot be packed (too_large).
std::uint64_t packed_size_bound(std::uint64_t plain_size);

}  // namespace vemto

#pragma GCC visibility pop

#endif  // C++20
