// SPDX-License-Identifier: MIT
// The C interface (include/vemto.h) over the codec: C status codes, caller
// buffers, and no exception let out.
#include "vemto.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>

#include "bitstream/byte_stream.hpp"
#include "driver/compress.hpp"
#include "driver/expand.hpp"
#include "driver/file_job.hpp"
#include "driver/status_table.hpp"
#include "platform/output_file.hpp"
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

// A status the C header has no number for becomes VEMTO_UNKNOWN_ERROR.
vemto_status to_c(Status status) {
  const StatusEntry* const entry = status_entry(status);
  return entry != nullptr ? static_cast<vemto_status>(entry->number) : VEMTO_UNKNOWN_ERROR;
}

// The codec's texts from its table, then the interface's own.
const char* message_of(vemto_status status) {
  if (const StatusEntry* const entry = status_entry_of_number(status)) return entry->text;
  switch (status) {
    case VEMTO_OUTPUT_TOO_SMALL: return "Output Buffer Too Small";
    case VEMTO_INVALID_ARGUMENT: return "Invalid Argument";
    case VEMTO_OUTPUT_EXISTS: return "Output File Exists";
    case VEMTO_SAME_FILE: return "Output Is the Input";
    default: return kUnknownStatusText;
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

// A streaming handle: the C++ object, and the C progress function it
// reports through.
template <class Stream>
struct Handle {
  template <class... Args>
  explicit Handle(vemto_progress_fn function, void* context, Args... args)
      : progress(function), progress_context(context), stream(args..., Progress{function ? relay : nullptr, this}) {}

  static void relay(void* self, std::uint64_t done, std::uint64_t total) noexcept {
    const auto* handle = static_cast<const Handle*>(self);
    handle->progress(handle->progress_context, done, total);
  }

  vemto_progress_fn progress;
  void* progress_context;
  Stream stream;
};

// A new handle, or none when no memory can be had for it or its object.
template <class Outer, class... Args>
Outer* new_handle(Args... args) noexcept {
  // A plain new, so that a program that replaces operator new and delete
  // gets its own pair for the handle too.
  Outer* handle = nullptr;
  try {
    handle = new Outer(args...);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (handle->stream.result().status == Status::out_of_memory) {
    delete handle;
    return nullptr;
  }
  return handle;
}

std::span<std::uint8_t> room_of(void* data, std::size_t size) { return {static_cast<std::uint8_t*>(data), size}; }

template <class Outer>
vemto_status feed(Outer* handle, const void* input, std::size_t input_size, std::size_t* consumed, void* output,
                  std::size_t output_capacity, std::size_t* produced) noexcept {
  store(consumed, 0);
  store(produced, 0);
  if (handle == nullptr || (input == nullptr && input_size != 0) || (output == nullptr && output_capacity != 0)) {
    return VEMTO_INVALID_ARGUMENT;
  }
  const Flow flow = handle->stream.write(bytes_of(input, input_size), room_of(output, output_capacity));
  store(consumed, flow.consumed);
  store(produced, flow.produced);
  // A failure is told with the last of the output made before it (a caller
  // stops at a failure): until then the call has filled its room, and that
  // is all it says.
  if (!flow.done) return VEMTO_OK;
  return to_c(flow.status);
}

template <class Outer>
vemto_status finish(Outer* handle, void* output, std::size_t output_capacity, std::size_t* produced) noexcept {
  store(produced, 0);
  if (handle == nullptr || (output == nullptr && output_capacity != 0)) return VEMTO_INVALID_ARGUMENT;
  const Flow flow = handle->stream.finish(room_of(output, output_capacity));
  store(produced, flow.produced);
  // More output to give, before a failure as before the end.
  if (!flow.done) return VEMTO_OUTPUT_TOO_SMALL;
  return to_c(flow.status);
}

// The C progress function, called through the C++ one.
struct FileProgress {
  vemto_progress_fn function;
  void* context;
  static void relay(void* self, std::uint64_t done, std::uint64_t total) noexcept {
    const auto* progress = static_cast<const FileProgress*>(self);
    progress->function(progress->context, done, total);
  }
};

// Stores `outcome` with `status` into the caller's result, as far as the
// caller's struct_size reaches, and returns the status.
vemto_status give(vemto_file_result* result, vemto_file_result& outcome, vemto_status status) {
  outcome.status = status;
  if (result != nullptr && result->struct_size >= offsetof(vemto_file_result, status) + sizeof(vemto_status)) {
    std::memcpy(reinterpret_cast<char*>(result) + sizeof(std::size_t),
                reinterpret_cast<const char*>(&outcome) + sizeof(std::size_t),
                std::min(result->struct_size, sizeof outcome) - sizeof(std::size_t));
  }
  return status;
}

// The caller's options, as far as it knows them, into `known`, which holds
// the defaults past that; false for a size the library cannot take.
bool read_options(const vemto_file_options* options, vemto_file_options& known) {
  known = vemto_file_options{};
  if (options == nullptr) return true;
  if (options->struct_size < sizeof(std::size_t) || options->struct_size > sizeof known) return false;
  std::memcpy(&known, options, options->struct_size);
  return true;
}

vemto_status run_file(bool packing, const char* input_path, const char* output_path,
                      const vemto_file_options* options, vemto_file_result* result) noexcept {
  vemto_file_result outcome{};
  outcome.struct_size = sizeof outcome;
  vemto_file_options known{};
  if (!read_options(options, known)) return give(result, outcome, VEMTO_INVALID_ARGUMENT);
  FileProgress progress{known.progress, known.progress_context};
  FileJob job;
  job.packing = packing;
  job.input_path = input_path;
  job.output_path = output_path;
  job.threads = known.threads;
  job.replace_existing = known.replace_existing != 0;
  job.keep_partial = known.keep_partial_output != 0;
  job.handle_signals = known.handle_signals != 0;
  job.copy_times = known.copy_times != 0;
  job.progress = {known.progress != nullptr ? FileProgress::relay : nullptr, &progress};
  const FileOutcome done = run_file_job(job);
  outcome.error = done.error;
  outcome.plain_size = done.plain_size;
  outcome.packed_size = done.packed_size;
  switch (done.failed) {
    case FileRole::none: outcome.failed_file = VEMTO_FILE_NONE; break;
    case FileRole::input: outcome.failed_file = VEMTO_FILE_INPUT; break;
    case FileRole::output: outcome.failed_file = VEMTO_FILE_OUTPUT; break;
    case FileRole::temporary_folder: outcome.failed_file = VEMTO_FILE_TEMPORARY_FOLDER; break;
  }
  switch (done.refusal) {
    case Refusal::exists: return give(result, outcome, VEMTO_OUTPUT_EXISTS);
    case Refusal::same_file: return give(result, outcome, VEMTO_SAME_FILE);
    default: return give(result, outcome, to_c(done.status));
  }
}

}  // namespace

}  // namespace vemto

struct vemto_packer : vemto::Handle<vemto::Packer> {
  using Handle::Handle;
};

struct vemto_expander : vemto::Handle<vemto::Expander> {
  using Handle::Handle;
};

// A file written by the caller: the one set of rules for files to write.
struct vemto_output {
  vemto_output(bool keep_new_on_failure, bool handle_signals) : file(keep_new_on_failure, handle_signals) {}
  vemto::platform::OutputFile file;
};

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
  if (plain_size > vemto::MAX_PLAIN_SIZE) return VEMTO_TOO_LARGE;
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

vemto_packer* vemto_packer_new(uint64_t plain_size, vemto_progress_fn progress, void* context) {
  return vemto::new_handle<vemto_packer>(progress, context, plain_size);
}

vemto_status vemto_packer_feed(vemto_packer* packer, const void* input, size_t input_size, size_t* consumed,
                               void* output, size_t output_capacity, size_t* produced) {
  return vemto::feed(packer, input, input_size, consumed, output, output_capacity, produced);
}

vemto_status vemto_packer_finish(vemto_packer* packer, void* output, size_t output_capacity, size_t* produced) {
  return vemto::finish(packer, output, output_capacity, produced);
}

void vemto_packer_free(vemto_packer* packer) { delete packer; }

vemto_expander* vemto_expander_new(vemto_progress_fn progress, void* context) {
  return vemto::new_handle<vemto_expander>(progress, context);
}

vemto_expander* vemto_expander_new_glued(vemto_progress_fn progress, void* context) {
  return vemto::new_handle<vemto_expander>(progress, context, vemto::ExpandOptions{true});
}

vemto_status vemto_expander_feed(vemto_expander* expander, const void* input, size_t input_size, size_t* consumed,
                                 void* output, size_t output_capacity, size_t* produced) {
  return vemto::feed(expander, input, input_size, consumed, output, output_capacity, produced);
}

vemto_status vemto_expander_finish(vemto_expander* expander, void* output, size_t output_capacity,
                                   size_t* produced) {
  return vemto::finish(expander, output, output_capacity, produced);
}

uint64_t vemto_expander_packed_size(const vemto_expander* expander) {
  return expander == nullptr ? 0 : expander->stream.packed_file_size();
}

void vemto_expander_free(vemto_expander* expander) { delete expander; }

vemto_status vemto_pack_file(const char* input_path, const char* output_path, const vemto_file_options* options,
                             vemto_file_result* result) {
  return vemto::run_file(true, input_path, output_path, options, result);
}

vemto_status vemto_expand_file(const char* input_path, const char* output_path, const vemto_file_options* options,
                               vemto_file_result* result) {
  return vemto::run_file(false, input_path, output_path, options, result);
}

vemto_status vemto_output_open(const char* path, const vemto_file_options* options, unsigned new_file_mode,
                               vemto_output** output, vemto_file_result* result) {
  using vemto::platform::OutputFile;
  if (output != nullptr) *output = nullptr;
  vemto_file_result outcome{};
  outcome.struct_size = sizeof outcome;
  vemto_file_options known{};
  if (path == nullptr || output == nullptr || !vemto::read_options(options, known)) {
    return vemto::give(result, outcome, VEMTO_INVALID_ARGUMENT);
  }
  vemto_output* handle = nullptr;
  try {
    handle = new vemto_output(known.keep_partial_output != 0, known.handle_signals != 0);
  } catch (...) {
    return vemto::give(result, outcome, VEMTO_OUT_OF_MEMORY);
  }
  const auto existing = known.replace_existing != 0 ? OutputFile::Existing::replace : OutputFile::Existing::refuse;
  vemto_status status = VEMTO_OK;
  switch (handle->file.open(path, static_cast<mode_t>(new_file_mode & 0777), existing)) {
    case OutputFile::Opened::ok:
      *output = handle;
      return vemto::give(result, outcome, VEMTO_OK);
    case OutputFile::Opened::refused:
      status = VEMTO_WRITE_ERROR;
      outcome.failed_file = VEMTO_FILE_OUTPUT;
      break;
    case OutputFile::Opened::exists:
      status = VEMTO_OUTPUT_EXISTS;
      outcome.failed_file = VEMTO_FILE_OUTPUT;
      break;
    case OutputFile::Opened::no_temporary_file:
      status = VEMTO_TEMPORARY_WRITE_ERROR;
      outcome.failed_file = VEMTO_FILE_TEMPORARY_FOLDER;
      break;
  }
  outcome.error = handle->file.error();
  delete handle;
  return vemto::give(result, outcome, status);
}

int vemto_output_fd(const vemto_output* output) { return output == nullptr ? -1 : output->file.fd(); }

void vemto_output_set_times(vemto_output* output, int64_t access_ns, int64_t modification_ns) {
  if (output == nullptr) return;
  constexpr int64_t kBillion = 1000000000;
  const auto split = [](int64_t ns) {
    // Floor division, so that a time before the epoch keeps 0 <= tv_nsec.
    int64_t seconds = ns / kBillion;
    int64_t rest = ns % kBillion;
    if (rest < 0) {
      rest += kBillion;
      --seconds;
    }
    struct timespec time {};
    time.tv_sec = static_cast<time_t>(seconds);
    time.tv_nsec = static_cast<long>(rest);
    return time;
  };
  const struct timespec times[2] = {split(access_ns), split(modification_ns)};
  output->file.set_times(times);
}

vemto_status vemto_output_finish(vemto_output* output, vemto_file_result* result) {
  vemto_file_result outcome{};
  outcome.struct_size = sizeof outcome;
  if (output == nullptr) return vemto::give(result, outcome, VEMTO_INVALID_ARGUMENT);
  const bool done = output->file.finish();
  const int error = output->file.error();
  delete output;
  if (done) return vemto::give(result, outcome, VEMTO_OK);
  outcome.error = error;
  outcome.failed_file = VEMTO_FILE_OUTPUT;
  return vemto::give(result, outcome, VEMTO_WRITE_ERROR);
}

void vemto_output_abandon(vemto_output* output) { delete output; }

}  // extern "C"
