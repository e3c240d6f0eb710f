// SPDX-License-Identifier: MIT
// vemto: pack one file into a compact packed file and expand it back.
//
// The library never prints and never ends the process: every outcome comes
// back as a Status, and progress as calls of a function the caller gives.
// No entry point lets an exception out (running out of memory is a Status
// like any other), and none raises a signal in its host: a write into a
// pipe whose reader has gone is a write_error, with the host's signal
// dispositions and mask left as they were.
// The same input always packs to the same bytes, whichever entry point is
// used, and those are the bytes that `vemto e` writes.
//
// Every object and every call keeps its state to itself: runs in several
// threads at once need no locks, as long as no one object is used by two
// threads at a time.
#pragma once

// (GCC 10 reports 201709 for -std=c++20.)
#if !defined(__cplusplus) || __cplusplus < 201709L
#error "vemto/vemto.hpp needs C++20 or later (-std=c++20); from C, include <vemto.h>"
#else

#include <vemto/version.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

// The jobs behind the streaming objects: the library's own, not exported.
namespace vemto::detail {
class CompressJob;
class ExpandJob;
}  // namespace vemto::detail

// The library's public names are the only ones it exports.
#pragma GCC visibility push(default)

namespace vemto {

enum class Status {
  ok,
  read_error,     // the input could not be read
  write_error,    // the output could not be written
  damaged,        // packed data that no packing run wrote: truncated or damaged
  input_changed,  // the input changed size while it was packed, or was not the size declared
  too_large,      // the input holds 2^32 bytes or more
  trailing_data,  // expanding: bytes after where the packed data ends: more bytes after a complete
                  // packed file, or a file damaged inside; the output may not be right
  out_of_memory,  // memory for the run, or for the output vector, could not be had
  temporary_write_error,  // an input of unknown size could not be held in a temporary file
};

// The console text for a failure, e.g. "Write Error".
[[nodiscard]] std::string_view message(Status status) noexcept;

// What a run did. The sizes are what really happened, after a failure too
// (never what a header promised):
//  - plain_size: the plain bytes read (pack) or written to the output
//    (expand);
//  - packed_size: the packed bytes written to the output, header included
//    (pack), or read from the input (expand; the reader may take a few bytes
//    beyond the packed data to see that nothing follows it).
// Bytes "written" reached the vector, the descriptor, the stream buffer
// or the caller's output span.
// Discarding a Result is a warning: it is the only report of a failure.
struct [[nodiscard]] Result {
  Status status = Status::ok;
  std::uint64_t plain_size = 0;
  std::uint64_t packed_size = 0;

  [[nodiscard]] bool ok() const noexcept { return status == Status::ok; }
};

// Progress of a run: `function(context, done, total)` with the plain bytes
// read (pack) or produced (expand) so far and the plain size of the whole
// run. It is called after the run's first step, and then after each step
// that first takes `done` past a multiple of 1024 (a step codes at most 60
// bytes), from the thread that runs the call. It must not throw (the type
// says so) and must not use the object that calls it. A run of 0 bytes
// never calls it.
using ProgressFunction = void (*)(void* context, std::uint64_t done, std::uint64_t total) noexcept;

struct Progress {
  ProgressFunction function = nullptr;
  void* context = nullptr;
};

// Expanding checks that the packed data ends exactly where its coded bits
// say it must: a file cut short or damaged near its end is `damaged`, and
// one followed by more bytes (padded by a transfer, or two files joined) is
// `trailing_data`, after all of its plain bytes have been written. A
// damaged or cut file still yields exactly the bytes decoded before the
// damage.

// How to expand.
struct ExpandOptions {
  // Packed files glued one after another (`cat a b > ab`): once a file's
  // end is proven, bytes after it are expanded as one more packed file, and
  // the plain bytes of all of them come out in order. Bytes after a whole
  // file that are not themselves a whole packed file (cut short, damaged,
  // fewer than a header) are trailing_data: either more bytes follow a
  // complete packed file or the input is damaged, and the plain bytes given
  // out may not be right. Off: any byte after the first file is
  // trailing_data.
  bool glued = false;
};

// How to pack; the packed bytes are the same whatever it says.
struct PackOptions {
  // The value of `threads` that asks for one thread per core the process
  // may run on, at most 8.
  static constexpr unsigned automatic_threads = 0;
  // Threads to pack on, the calling thread among them: 1, the default, for
  // the calling thread alone (the library starts no thread unless asked),
  // automatic_threads for one per core, at most 32. Inputs under 256 KiB
  // are always packed on the calling thread, as is everything in a build
  // without threads.
  unsigned threads = 1;
};

// Packs `plain` and appends the packed file to `packed`.
[[nodiscard]] Result pack(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& packed,
                          Progress progress = {}, const PackOptions& options = {}) noexcept;

// Expands the packed file `packed` and appends the plain bytes to `plain`.
// A vector that cannot grow is out_of_memory, and keeps what it was given.
[[nodiscard]] Result expand(std::span<const std::uint8_t> packed, std::vector<std::uint8_t>& plain,
                            Progress progress = {}) noexcept;

// The same between open file descriptors: `in_fd` is read from its current
// position, `out_fd` written and left open; the caller opens and closes
// both. For pack, a regular file is measured from there to its end; any
// other input (a pipe, a FIFO, a device, a file of /proc or /sys) is first
// read whole into an unnamed temporary file in $TMPDIR (or /tmp), so that it
// packs to the same bytes as the same data in a regular file; a temporary
// file that cannot be made or written is a temporary_write_error. Expanding
// reads `in_fd` to the end of the packed data and one byte further: a byte
// there is trailing_data. A read interrupted by a signal is made again and a
// short write continued.
[[nodiscard]] Result pack_fd(int in_fd, int out_fd, Progress progress = {},
                             const PackOptions& options = {}) noexcept;
[[nodiscard]] Result expand_fd(int in_fd, int out_fd, Progress progress = {}) noexcept;
// With options: glued files (ExpandOptions). Progress then counts the plain
// bytes of all the files so far, against a total that reaches the end of
// the present one.
[[nodiscard]] Result expand_fd(int in_fd, int out_fd, Progress progress, const ExpandOptions& options) noexcept;

// The same between streams, read and written in blocks through their stream
// buffers, from where each stream stands.
//  - Packing measures the input from its position to its end by seeking. An
//    input that cannot seek (a pipe, say) is read whole into memory first;
//    too little memory to hold it is out_of_memory.
//  - Expanding may read the input past the end of the packed data.
//  - A stream buffer that throws, or takes fewer bytes than it is given, is
//    a read_error or write_error, and that stream is set to bad() (its
//    exception mask is ignored). A stream buffer's short read is the end of
//    its bytes, as it is for the stream itself.
//  - A stream already failed() on entry gives a read_error (input) or a
//    write_error (output), and neither stream is touched.
//  - The output is synced before a successful return, so that a file
//    stream's late write failure is a write_error too.
[[nodiscard]] Result pack(std::istream& plain, std::ostream& packed, Progress progress = {},
                          const PackOptions& options = {}) noexcept;
[[nodiscard]] Result expand(std::istream& packed, std::ostream& plain, Progress progress = {}) noexcept;

// ---------------------------------------------------------------------------
// Streaming: a Packer or an Expander takes its input in pieces of any size
// and gives its output as it is made, into spans the caller provides. Each
// holds its tables and buffers (under 512 KiB for a Packer, under 128 KiB
// for an Expander, allocated when it is made), and nothing else grows with
// the input; no threads are used. An object
// that could not allocate them reports out_of_memory from its first call.
//
// write(input, output) takes what it can of `input` and writes what it can
// into `output`; call it again with the rest of the input, or with fresh
// room for output, until the input is all taken. When no more input comes,
// call finish(output), again with fresh room while it returns done ==
// false. After finish(), write() takes no more input. Once a call returns
// done, the run has finished: `status` (and result()) tell how it ended, and
// later calls take and give nothing. Feeding the input all at once, in
// pieces or byte by byte gives the same output bytes and the same Status.

// What one call did.
struct Flow {
  std::size_t consumed = 0;  // input bytes taken
  std::size_t produced = 0;  // output bytes written
  Status status = Status::ok;  // a failure ends the run
  bool done = false;           // the run has finished, and all of its output is given

  [[nodiscard]] bool ok() const noexcept { return status == Status::ok; }
};

// Packs a plain input whose size is declared up front (the packed file's
// header holds it). The packed bytes are those of pack(). Input that is
// shorter (at finish()) or longer than declared is input_changed, and a
// size of 2^32 or more too_large; the output then holds what was packed
// before it, and is no packed file.
class Packer {
 public:
  explicit Packer(std::uint64_t plain_size, Progress progress = {}) noexcept;
  ~Packer();
  Packer(Packer&&) noexcept;
  Packer& operator=(Packer&&) noexcept;

  [[nodiscard]] Flow write(std::span<const std::uint8_t> plain, std::span<std::uint8_t> packed) noexcept;
  [[nodiscard]] Flow finish(std::span<std::uint8_t> packed) noexcept;

  // The same, appending all the output there is to `packed` (a vector
  // passed to write() or finish() is taken as a span: its size is the room);
  // out_of_memory, and the run has finished, when the vector cannot grow.
  [[nodiscard]] Flow write_appending(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& packed) noexcept;
  [[nodiscard]] Flow finish_appending(std::vector<std::uint8_t>& packed) noexcept;

  // The run so far: its status, the plain bytes coded and the packed bytes
  // given out.
  [[nodiscard]] Result result() const noexcept;

 private:
  std::unique_ptr<detail::CompressJob> job_;  // none: out of memory
};

// Expands a packed file. The plain bytes come out as they are decoded; the
// damage checks, the end check and every Status are those of expand(). Only
// the end of the input tells a whole file from one cut short, so a run is
// done only in finish(), unless a failure (damage, or bytes after the
// packed data) is found earlier.
class Expander {
 public:
  explicit Expander(Progress progress = {}) noexcept;
  explicit Expander(const ExpandOptions& options, Progress progress = {}) noexcept;
  ~Expander();
  Expander(Expander&&) noexcept;
  Expander& operator=(Expander&&) noexcept;

  [[nodiscard]] Flow write(std::span<const std::uint8_t> packed, std::span<std::uint8_t> plain) noexcept;
  [[nodiscard]] Flow finish(std::span<std::uint8_t> plain) noexcept;

  // The same, appending all the output there is to `plain` (a vector
  // passed to write() or finish() is taken as a span: its size is the room);
  // out_of_memory, and the run has finished, when the vector cannot grow.
  [[nodiscard]] Flow write_appending(std::span<const std::uint8_t> packed, std::vector<std::uint8_t>& plain) noexcept;
  [[nodiscard]] Flow finish_appending(std::vector<std::uint8_t>& plain) noexcept;

  // The run so far: its status, the plain bytes given out and the packed
  // bytes decoded.
  [[nodiscard]] Result result() const noexcept;

  // Once the packed file's end is proven (the run is ok, or trailing_data):
  // its size, header included, exactly, so that what was fed past it is
  // known (the start of what follows, such as another packed file); 0
  // before.
  // Glued (ExpandOptions::glued): the size of all the whole files so far.
  [[nodiscard]] std::uint64_t packed_file_size() const noexcept;

 private:
  std::unique_ptr<detail::ExpandJob> job_;  // none: out of memory
};

// The version of the library the program runs with, "major.minor.patch";
// VEMTO_VERSION_STRING is that of the headers it was built with.
[[nodiscard]] std::string_view version() noexcept;

// The plain size that the header of the packed file `packed` announces,
// read without expanding: plain_size holds it, packed_size is 0. A packed
// file shorter than its header is a read_error, as it is for expand().
[[nodiscard]] Result plain_size_of(std::span<const std::uint8_t> packed) noexcept;

// The largest packed file, header included, that `plain_size` bytes can
// pack to: a buffer of this size always holds the packed file. 0 for
// 2^32 bytes or more, which cannot be packed (too_large).
[[nodiscard]] std::uint64_t packed_size_bound(std::uint64_t plain_size) noexcept;

}  // namespace vemto

#pragma GCC visibility pop

#endif  // C++20
