// SPDX-License-Identifier: MIT
// The C interface's file calls: vemto_pack_file() and vemto_expand_file()
// over the file job, and the output handle (vemto_output_*) over the
// library's rules for files to write. Files by name and descriptors, the
// operating system's part of the interface, beside the buffer and streaming
// calls of the core (c_api.cpp).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "capi/c_status.hpp"
#include "driver/file_job.hpp"
#include "platform/output_file.hpp"
#include "vemto.h"
#include "vemto/vemto.hpp"

namespace vemto {

namespace {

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
  // One thread unless asked, as for every library call.
  job.threads = known.threads == VEMTO_THREADS_AUTOMATIC ? PackOptions::automatic_threads
                                                         : std::max(known.threads, 1u);
  job.replace_existing = known.replace_existing != 0;
  job.keep_partial = known.keep_partial_output != 0;
  job.handle_signals = known.handle_signals != 0;
  job.copy_times = known.copy_times != 0;
  job.progress = {known.progress != nullptr ? FileProgress::relay : nullptr, &progress};
  if ((known.allocate == nullptr) != (known.release == nullptr)) return give(result, outcome, VEMTO_INVALID_ARGUMENT);
  job.memory = {known.allocate, known.release, known.allocator_context};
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

// A file written by the caller: the one set of rules for files to write.
struct vemto_output {
  vemto_output(bool keep_new_on_failure, bool handle_signals) : file(keep_new_on_failure, handle_signals) {}
  vemto::platform::OutputFile file;
};

extern "C" {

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
