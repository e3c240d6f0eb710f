// SPDX-License-Identifier: MIT
// One file packed or expanded into another, by name: the checks on the file
// to read, the file to write opened by the rules of platform/output_file.hpp,
// the run, and the outcome with the file that failed and why. The `vemto`
// program and the C interface's file calls both run files through here, so
// that the rules have one home.
#pragma once

#include <cstdint>

#include "vemto/vemto.hpp"

namespace vemto {

// The file a failure belongs to.
enum class FileRole { none, input, output, temporary_folder };

// Why a run was refused before anything was written.
enum class Refusal {
  none,
  cannot_open,  // the file cannot be opened (error tells why)
  folder,       // the file to read is a folder
  too_large,    // the file to read holds 2^32 bytes or more (packing)
  same_file,    // the file to write is the file to read
  exists,       // the file to write exists, and was to be refused
};

struct FileJob {
  bool packing = true;
  const char* input_path = nullptr;   // null: standard input
  const char* output_path = nullptr;  // null: standard output
  unsigned threads = 0;               // for packing; 0 = the library's choice
  bool replace_existing = true;       // false: an existing regular file is refused
  bool keep_partial = false;          // an expansion's new file stays after a failure
  bool handle_signals = false;        // stopping signals remove this run's file
  bool copy_times = false;            // the file to read's access and modification times
  Progress progress{};
  Allocator memory{};                 // the codec's buffers

};

struct FileOutcome {
  Status status = Status::ok;
  FileRole failed = FileRole::none;
  Refusal refusal = Refusal::none;
  int error = 0;  // the errno of a failure of the system, or 0
  std::uint64_t plain_size = 0;
  std::uint64_t packed_size = 0;
  [[nodiscard]] bool ok() const noexcept { return status == Status::ok; }
};

// Runs the job; nothing is printed, and nothing is left behind that the
// rules do not keep. Before `ok`, the file written is complete and closed.
[[nodiscard]] FileOutcome run_file_job(const FileJob& job) noexcept;

}  // namespace vemto
