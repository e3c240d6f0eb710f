// SPDX-License-Identifier: MIT
// The C interface's file calls, vemto_pack_file() and vemto_expand_file(),
// over the file job: files by name, the operating system's part of the
// interface, beside the buffer and streaming calls of the core (c_api.cpp).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "capi/c_status.hpp"
#include "driver/file_job.hpp"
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

vemto_status run_file(bool packing, const char* input_path, const char* output_path,
                      const vemto_file_options* options, vemto_file_result* result) noexcept {
  vemto_file_result outcome{};
  outcome.struct_size = sizeof outcome;
  const auto give = [&](vemto_status status) {
    outcome.status = status;
    if (result != nullptr && result->struct_size >= offsetof(vemto_file_result, status) + sizeof(vemto_status)) {
      std::memcpy(reinterpret_cast<char*>(result) + sizeof(std::size_t),
                  reinterpret_cast<const char*>(&outcome) + sizeof(std::size_t),
                  std::min(result->struct_size, sizeof outcome) - sizeof(std::size_t));
    }
    return status;
  };
  // The caller's options, as far as it knows them; the defaults past that.
  vemto_file_options known{};
  if (options != nullptr) {
    if (options->struct_size < sizeof(std::size_t) || options->struct_size > sizeof known) {
      return give(VEMTO_INVALID_ARGUMENT);
    }
    std::memcpy(&known, options, options->struct_size);
  }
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
    case Refusal::exists: return give(VEMTO_OUTPUT_EXISTS);
    case Refusal::same_file: return give(VEMTO_SAME_FILE);
    default: return give(to_c(done.status));
  }
}

}  // namespace

}  // namespace vemto

extern "C" {

vemto_status vemto_pack_file(const char* input_path, const char* output_path, const vemto_file_options* options,
                             vemto_file_result* result) {
  return vemto::run_file(true, input_path, output_path, options, result);
}

vemto_status vemto_expand_file(const char* input_path, const char* output_path, const vemto_file_options* options,
                               vemto_file_result* result) {
  return vemto::run_file(false, input_path, output_path, options, result);
}

}  // extern "C"
