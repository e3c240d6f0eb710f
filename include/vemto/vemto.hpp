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

#include <vemto.h>
#include <vemto/version.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <new>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

// Everything here is inline over the C calls of <vemto.h>: the shared
// library's one interface is C, and C++, Python and JavaScript all stand on
// it.
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#define VEMTO_HPP_TRY try
#define VEMTO_HPP_CATCH(declaration) catch (declaration)
#else
#define VEMTO_HPP_TRY if (true)
#define VEMTO_HPP_CATCH(declaration) else if (false)
#endif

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

namespace detail {

// The C interface's number for a status, and back.
constexpr vemto_status to_c(Status status) noexcept {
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

// The calls below give only the codec's outcomes; an allocator with one of
// its two functions missing is the one way to another (invalid_argument),
// and counts as memory that could not be had.
constexpr Status from_c(vemto_status status) noexcept {
  switch (status) {
    case VEMTO_OK: return Status::ok;
    case VEMTO_READ_ERROR: return Status::read_error;
    case VEMTO_WRITE_ERROR: return Status::write_error;
    case VEMTO_DAMAGED: return Status::damaged;
    case VEMTO_INPUT_CHANGED: return Status::input_changed;
    case VEMTO_TOO_LARGE: return Status::too_large;
    case VEMTO_TRAILING_DATA: return Status::trailing_data;
    case VEMTO_TEMPORARY_WRITE_ERROR: return Status::temporary_write_error;
    default: return Status::out_of_memory;
  }
}

}  // namespace detail

// The console text for a failure, e.g. "Write Error".
[[nodiscard]] inline std::string_view message(Status status) noexcept {
  return vemto_status_message(detail::to_c(status));
}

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

// The memory a run takes, when the host gives its own (as vemto_options
// does in C): `allocate(context, size)` returns `size` bytes aligned as
// malloc()'s are, or null when it has none (the run is then out_of_memory
// and gives back all it took); `release(context, pointer, size)` gives a
// block back. Every buffer and table of a run comes from it and goes back
// before the call returns (an object's, when it is destroyed), a packing
// run's on several threads too, its threads' working state among it; only
// the threads themselves (their stacks, and the runtime's record of each)
// are the system's. Both null, the default: malloc() and free(). Give both
// or neither. They are called from the thread that makes the call only.
struct Allocator {
  vemto_allocate_fn allocate = nullptr;
  vemto_release_fn release = nullptr;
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
  // Where the run's memory comes from.
  Allocator allocator{};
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
  // Where the run's memory comes from, on one thread or on several.
  Allocator allocator{};
};

namespace detail {

inline vemto_options c_options(Progress progress, unsigned threads, bool glued, const Allocator& allocator) noexcept {
  vemto_options options{};
  options.struct_size = sizeof options;
  options.threads = threads == PackOptions::automatic_threads ? VEMTO_THREADS_AUTOMATIC : threads;
  options.progress = progress.function;
  options.progress_context = progress.context;
  options.glued = glued ? 1 : 0;
  options.allocate = allocator.allocate;
  options.release = allocator.release;
  options.allocator_context = allocator.context;
  return options;
}
inline vemto_options c_options(Progress progress, const PackOptions& options) noexcept {
  return c_options(progress, options.threads, false, options.allocator);
}
inline vemto_options c_options(Progress progress, const ExpandOptions& options) noexcept {
  return c_options(progress, 1, options.glued, options.allocator);
}

inline Result result_of(vemto_status status, const vemto_sizes& sizes) noexcept {
  return {from_c(status), sizes.plain_size, sizes.packed_size};
}

// Bytes of a span, given to the library as they are read.
struct SpanReader {
  std::span<const std::uint8_t> left;
  static vemto_status read(void* self, void* buffer, std::size_t capacity, std::size_t* got) noexcept {
    auto& reader = *static_cast<SpanReader*>(self);
    const std::size_t count = capacity < reader.left.size() ? capacity : reader.left.size();
    if (count > 0) std::memcpy(buffer, reader.left.data(), count);
    reader.left = reader.left.subspan(count);
    *got = count;
    return VEMTO_OK;
  }
};

// Appends what the library writes to a vector; one that cannot grow keeps
// what it holds, and the run is out_of_memory.
inline vemto_status append_to_vector(void* vector, const void* bytes, std::size_t size) noexcept {
  auto& out = *static_cast<std::vector<std::uint8_t>*>(vector);
  const auto* const from = static_cast<const std::uint8_t*>(bytes);
  VEMTO_HPP_TRY {
    out.insert(out.end(), from, from + size);
  } VEMTO_HPP_CATCH(...) {
    return VEMTO_OUT_OF_MEMORY;
  }
  return VEMTO_OK;
}

}  // namespace detail

// Packs `plain` and appends the packed file to `packed`.
[[nodiscard]] inline Result pack(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& packed,
                                 Progress progress = {}, const PackOptions& options = {}) noexcept {
  detail::SpanReader in{plain};
  vemto_options c_options = detail::c_options(progress, options);
  c_options.read_on_any_thread = 1;  // (a span reads the same on any thread)
  vemto_sizes sizes{};
  const vemto_status status = vemto_pack_stream(detail::SpanReader::read, &in, plain.size(),
                                                detail::append_to_vector, &packed, &c_options, &sizes);
  return detail::result_of(status, sizes);
}

// Expands the packed file `packed` and appends the plain bytes to `plain`.
// A vector that cannot grow is out_of_memory, and keeps what it was given.
[[nodiscard]] inline Result expand(std::span<const std::uint8_t> packed, std::vector<std::uint8_t>& plain,
                                   Progress progress = {}, const ExpandOptions& options = {}) noexcept {
  detail::SpanReader in{packed};
  const vemto_options c_options = detail::c_options(progress, options);
  vemto_sizes sizes{};
  const vemto_status status =
      vemto_expand_stream(detail::SpanReader::read, &in, detail::append_to_vector, &plain, &c_options, &sizes);
  return detail::result_of(status, sizes);
}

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
[[nodiscard]] inline Result pack_fd(int in_fd, int out_fd, Progress progress = {},
                                    const PackOptions& options = {}) noexcept {
  const vemto_options c_options = detail::c_options(progress, options);
  vemto_sizes sizes{};
  const vemto_status status = vemto_pack_fd(in_fd, out_fd, &c_options, &sizes);
  return detail::result_of(status, sizes);
}
// With options: glued files (ExpandOptions). Progress then counts the plain
// bytes of all the files so far, against a total that reaches the end of
// the present one.
[[nodiscard]] inline Result expand_fd(int in_fd, int out_fd, Progress progress = {},
                                      const ExpandOptions& options = {}) noexcept {
  const vemto_options c_options = detail::c_options(progress, options);
  vemto_sizes sizes{};
  const vemto_status status = vemto_expand_fd(in_fd, out_fd, &c_options, &sizes);
  return detail::result_of(status, sizes);
}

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
namespace detail {

inline constexpr std::size_t kStreamBlock = 64 * 1024;

// Marks a stream whose buffer failed, whatever its exception mask says.
inline void mark_bad(std::ios& stream) noexcept {
  VEMTO_HPP_TRY {
    stream.setstate(std::ios::badbit);
  } VEMTO_HPP_CATCH(...) {
  }
}

// A stream buffer read in blocks: a short sgetn() is the end of its bytes
// (a std::filebuf tells a read error from its end in no other way), an
// exception a failure.
struct StreambufReader {
  std::streambuf& buffer;
  bool failed = false;

  static vemto_status read(void* self, void* into, std::size_t capacity, std::size_t* got) noexcept {
    auto& reader = *static_cast<StreambufReader*>(self);
    *got = 0;
    std::streamsize count = 0;
    VEMTO_HPP_TRY {
      count = reader.buffer.sgetn(static_cast<char*>(into), static_cast<std::streamsize>(capacity));
    } VEMTO_HPP_CATCH(...) {
      reader.failed = true;
      return VEMTO_READ_ERROR;
    }
    if (count > 0) *got = static_cast<std::size_t>(count);
    return VEMTO_OK;
  }

  // The bytes from the buffer's position to its end, found by seeking
  // there and back; -1 when it cannot seek (failed: it could not seek back,
  // or threw).
  std::int64_t measure() noexcept {
    const std::streampos none = std::streampos(std::streamoff(-1));
    VEMTO_HPP_TRY {
      const std::streampos here = buffer.pubseekoff(0, std::ios::cur, std::ios::in);
      if (here == none) return -1;
      const std::streampos end = buffer.pubseekoff(0, std::ios::end, std::ios::in);
      if (end == none) return -1;
      if (buffer.pubseekpos(here, std::ios::in) != here) {
        failed = true;
        return -1;
      }
      return end > here ? static_cast<std::int64_t>(end - here) : 0;
    } VEMTO_HPP_CATCH(...) {
      failed = true;
    }
    return -1;
  }
};

// A stream buffer written in blocks, and synced at the end so that a file
// stream's late write failure shows; a short sputn() or an exception is a
// failure.
struct StreambufWriter {
  std::streambuf& buffer;
  bool failed = false;
  std::uint64_t put = 0;  // bytes the buffer took, those of a short sputn() too

  static vemto_status write(void* self, const void* bytes, std::size_t size) noexcept {
    auto& writer = *static_cast<StreambufWriter*>(self);
    bool done = false;
    VEMTO_HPP_TRY {
      if (size == 0) {
        done = writer.buffer.pubsync() != -1;
      } else {
        const std::streamsize count =
            writer.buffer.sputn(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
        if (count > 0) writer.put += static_cast<std::uint64_t>(count);
        done = count == static_cast<std::streamsize>(size);
      }
    } VEMTO_HPP_CATCH(...) {
      done = false;
    }
    if (done) return VEMTO_OK;
    writer.failed = true;
    return VEMTO_WRITE_ERROR;
  }
};

// Sets the streams' states after a run through their buffers; the bytes
// written are those the output buffer took.
inline Result settle(Result result, std::uint64_t Result::*written, const StreambufReader& in,
                     std::ios& in_stream, const StreambufWriter& out, std::ios& out_stream) noexcept {
  result.*written = out.put;
  if (in.failed) mark_bad(in_stream);
  if (out.failed) mark_bad(out_stream);
  return result;
}

// Reads all of an input that cannot be measured into `held`, so that its
// size is known before the header is written.
inline Status hold_whole(StreambufReader& in, std::vector<std::uint8_t>& held) noexcept {
  constexpr std::uint64_t kMaxPlain = 0xFFFFFFFFu;
  for (;;) {
    const std::size_t at = held.size();
    VEMTO_HPP_TRY {
      held.resize(at + kStreamBlock);
    } VEMTO_HPP_CATCH(...) {
      return Status::out_of_memory;
    }
    std::size_t got = 0;
    const vemto_status status = StreambufReader::read(&in, held.data() + at, kStreamBlock, &got);
    held.resize(at + got);
    if (status != VEMTO_OK) return Status::read_error;
    if (held.size() > kMaxPlain) return Status::too_large;
    if (got == 0) return Status::ok;
  }
}

}  // namespace detail

[[nodiscard]] inline Result pack(std::istream& plain, std::ostream& packed, Progress progress = {},
                                 const PackOptions& options = {}) noexcept {
  if (plain.fail() || plain.rdbuf() == nullptr) return {Status::read_error};
  if (packed.fail() || packed.rdbuf() == nullptr) return {Status::write_error};
  detail::StreambufReader in{*plain.rdbuf()};
  detail::StreambufWriter out{*packed.rdbuf()};
  const vemto_options c_options = detail::c_options(progress, options);
  vemto_sizes sizes{};
  const std::int64_t measured = in.measure();
  if (in.failed) return detail::settle({Status::read_error}, &Result::packed_size, in, plain, out, packed);
  if (measured >= 0) {
    const vemto_status status = vemto_pack_stream(detail::StreambufReader::read, &in, static_cast<std::uint64_t>(measured),
                                                  detail::StreambufWriter::write, &out, &c_options, &sizes);
    return detail::settle(detail::result_of(status, sizes), &Result::packed_size, in, plain, out, packed);
  }
  std::vector<std::uint8_t> held;
  const Status held_status = detail::hold_whole(in, held);
  if (held_status != Status::ok) {
    Result failed{held_status};
    failed.plain_size = held.size();
    return detail::settle(failed, &Result::packed_size, in, plain, out, packed);
  }
  detail::SpanReader whole{held};
  vemto_options whole_options = c_options;
  whole_options.read_on_any_thread = 1;
  const vemto_status status = vemto_pack_stream(detail::SpanReader::read, &whole, held.size(),
                                                detail::StreambufWriter::write, &out, &whole_options, &sizes);
  return detail::settle(detail::result_of(status, sizes), &Result::packed_size, in, plain, out, packed);
}

[[nodiscard]] inline Result expand(std::istream& packed, std::ostream& plain, Progress progress = {},
                                   const ExpandOptions& options = {}) noexcept {
  if (packed.fail() || packed.rdbuf() == nullptr) return {Status::read_error};
  if (plain.fail() || plain.rdbuf() == nullptr) return {Status::write_error};
  detail::StreambufReader in{*packed.rdbuf()};
  detail::StreambufWriter out{*plain.rdbuf()};
  const vemto_options c_options = detail::c_options(progress, options);
  vemto_sizes sizes{};
  const vemto_status status = vemto_expand_stream(detail::StreambufReader::read, &in, detail::StreambufWriter::write,
                                                  &out, &c_options, &sizes);
  return detail::settle(detail::result_of(status, sizes), &Result::plain_size, in, packed, out, plain);
}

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

namespace detail {

// What Packer and Expander share: a C streaming handle, and the status of a
// run ended on this side (a vector that could not grow).
template <class Calls>
class Stream {
 public:
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  [[nodiscard]] Flow write(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) noexcept {
    if (handle_ == nullptr || ended_ != Status::ok) return ended();
    std::size_t consumed = 0;
    std::size_t produced = 0;
    (void)Calls::feed(handle_, input.data(), input.size(), &consumed, output.data(), output.size(), &produced);
    return flow(consumed, produced);
  }
  [[nodiscard]] Flow finish(std::span<std::uint8_t> output) noexcept {
    if (handle_ == nullptr || ended_ != Status::ok) return ended();
    std::size_t produced = 0;
    (void)Calls::finish(handle_, output.data(), output.size(), &produced);
    return flow(0, produced);
  }
  [[nodiscard]] Flow write_appending(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output) noexcept {
    return append(input, output, false);
  }
  [[nodiscard]] Flow finish_appending(std::vector<std::uint8_t>& output) noexcept { return append({}, output, true); }

  [[nodiscard]] Result result() const noexcept {
    if (handle_ == nullptr) return {Status::out_of_memory};
    vemto_sizes sizes{};
    const Status status = from_c(Calls::sizes(handle_, &sizes));
    return {ended_ != Status::ok ? ended_ : status, sizes.plain_size, sizes.packed_size};
  }

 protected:
  explicit Stream(typename Calls::Handle* handle) noexcept : handle_(handle) {}
  ~Stream() { Calls::free(handle_); }
  Stream(Stream&& other) noexcept : handle_(other.handle_), ended_(other.ended_) { other.handle_ = nullptr; }
  Stream& operator=(Stream&& other) noexcept {
    if (this != &other) {
      Calls::free(handle_);
      handle_ = other.handle_;
      ended_ = other.ended_;
      other.handle_ = nullptr;
    }
    return *this;
  }

  typename Calls::Handle* handle_;  // none: out of memory

 private:
  Flow ended() const noexcept {
    return {0, 0, handle_ == nullptr ? Status::out_of_memory : ended_, true};
  }
  Flow flow(std::size_t consumed, std::size_t produced) const noexcept {
    return {consumed, produced, from_c(Calls::sizes(handle_, nullptr)), Calls::finished(handle_) != 0};
  }
  Flow append(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output, bool finishing) noexcept {
    std::uint8_t piece[4096];
    Flow total;
    for (;;) {
      const Flow step = finishing ? finish(piece) : write(input.subspan(total.consumed), piece);
      if (append_to_vector(&output, piece, step.produced) != VEMTO_OK) {
        ended_ = Status::out_of_memory;
        return {total.consumed + step.consumed, total.produced, Status::out_of_memory, true};
      }
      total.consumed += step.consumed;
      total.produced += step.produced;
      total.status = step.status;
      total.done = step.done;
      // Room left over: all there is for now has been given.
      if (step.done || step.produced < sizeof piece) return total;
    }
  }

  Status ended_ = Status::ok;
};

struct PackerCalls {
  using Handle = vemto_packer;
  static constexpr auto feed = vemto_packer_feed;
  static constexpr auto finish = vemto_packer_finish;
  static constexpr auto sizes = vemto_packer_sizes;
  static constexpr auto finished = vemto_packer_finished;
  static constexpr auto free = vemto_packer_free;
};

struct ExpanderCalls {
  using Handle = vemto_expander;
  static constexpr auto feed = vemto_expander_feed;
  static constexpr auto finish = vemto_expander_finish;
  static constexpr auto sizes = vemto_expander_sizes;
  static constexpr auto finished = vemto_expander_finished;
  static constexpr auto free = vemto_expander_free;
};

}  // namespace detail

// Packs a plain input whose size is declared up front (the packed file's
// header holds it). The packed bytes are those of pack(). Input that is
// shorter (at finish()) or longer than declared is input_changed, and a
// size of 2^32 or more too_large; the output then holds what was packed
// before it, and is no packed file.
class Packer : public detail::Stream<detail::PackerCalls> {
 public:
  explicit Packer(std::uint64_t plain_size, Progress progress = {}, const PackOptions& options = {}) noexcept
      : Stream(new_handle(plain_size, progress, options)) {}
  ~Packer() = default;
  Packer(Packer&&) noexcept = default;
  Packer& operator=(Packer&&) noexcept = default;

  // write(), finish(), write_appending(), finish_appending() as above: a
  // vector passed to write() or finish() is taken as a span (its size is
  // the room); the appending calls add all the output there is to the
  // vector, and are out_of_memory, the run finished, when it cannot grow.
  // result(): the run so far, its status, the plain bytes coded and the
  // packed bytes given out.

 private:
  static vemto_packer* new_handle(std::uint64_t plain_size, Progress progress, const PackOptions& options) noexcept {
    const vemto_options c_options = detail::c_options(progress, options);
    return vemto_packer_new_with_options(plain_size, &c_options);
  }
};

// Expands a packed file. The plain bytes come out as they are decoded; the
// damage checks, the end check and every Status are those of expand(). Only
// the end of the input tells a whole file from one cut short, so a run is
// done only in finish(), unless a failure (damage, or bytes after the
// packed data) is found earlier.
class Expander : public detail::Stream<detail::ExpanderCalls> {
 public:
  explicit Expander(Progress progress = {}) noexcept : Expander(ExpandOptions{}, progress) {}
  explicit Expander(const ExpandOptions& options, Progress progress = {}) noexcept
      : Stream(new_handle(options, progress)) {}
  ~Expander() = default;
  Expander(Expander&&) noexcept = default;
  Expander& operator=(Expander&&) noexcept = default;

  // write(), finish(), the appending calls and result() as for a Packer;
  // result() gives the plain bytes given out and the packed bytes decoded.

  // Once the packed file's end is proven (the run is ok, or trailing_data):
  // its size, header included, exactly, so that what was fed past it is
  // known (the start of what follows, such as another packed file); 0
  // before.
  // Glued (ExpandOptions::glued): the size of all the whole files so far.
  [[nodiscard]] std::uint64_t packed_file_size() const noexcept { return vemto_expander_packed_size(handle_); }

 private:
  static vemto_expander* new_handle(const ExpandOptions& options, Progress progress) noexcept {
    const vemto_options c_options = detail::c_options(progress, options);
    return vemto_expander_new_with_options(&c_options);
  }
};

// The version of the library the program runs with, "major.minor.patch";
// VEMTO_VERSION_STRING is that of the headers it was built with.
[[nodiscard]] inline std::string_view version() noexcept { return vemto_version_string(); }

// The plain size that the header of the packed file `packed` announces,
// read without expanding: plain_size holds it, packed_size is 0. A packed
// file shorter than its header is a read_error, as it is for expand().
[[nodiscard]] inline Result plain_size_of(std::span<const std::uint8_t> packed) noexcept {
  std::uint64_t plain_size = 0;
  const vemto_status status = vemto_plain_size_of(packed.data(), packed.size(), &plain_size);
  return {detail::from_c(status), plain_size, 0};
}

// The largest packed file, header included, that `plain_size` bytes can
// pack to: a buffer of this size always holds the packed file. 0 for
// 2^32 bytes or more, which cannot be packed (too_large).
[[nodiscard]] inline std::uint64_t packed_size_bound(std::uint64_t plain_size) noexcept {
  return vemto_packed_size_bound(plain_size);
}

}  // namespace vemto

#undef VEMTO_HPP_TRY
#undef VEMTO_HPP_CATCH

#endif  // C++20
