// SPDX-License-Identifier: MIT
// What the console of a run should show, worked out from the input alone.
//
// The packer's steps (a literal or a match of 3..60 bytes each) are taken
// from the window driver through a recording hook, without the coder. From
// their lengths follow the counts after each step, for `e` (bytes read: the
// first 60 are read before the first step, then as many as each step
// consumes, never past the end) and for `d` (bytes written: the steps'
// lengths summed). The progress rule is applied to those counts here, on its
// own: a line after the first step, then one after each step that first
// passes a further multiple of 1024.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "driver/compress.hpp"
#include "support/test_support.hpp"
#include "vemto/vemto.hpp"

namespace vemto::testing {

// A Progress callback that appends each count reported to the
// std::vector<std::uint64_t> at `counts`.
inline void record_count(void* counts, std::uint64_t done, std::uint64_t) noexcept {
  static_cast<std::vector<std::uint64_t>*>(counts)->push_back(done);
}

// The packed bytes of `plain` as the library makes them.
inline Bytes packed_by_library(const Bytes& plain) {
  Bytes packed;
  EXPECT_TRUE(pack(plain, packed).ok());
  return packed;
}

// The length of each step the packer takes over `plain`: 1 for a literal.
inline std::vector<int> step_lengths(const Bytes& plain) {
  struct Recorder {
    std::vector<int> lengths;
    void literal(std::uint8_t) { lengths.push_back(1); }
    void match(int length, std::uint16_t) { lengths.push_back(length); }
    bool failed() const { return false; }
  } recorder;
  if (plain.empty()) return {};
  auto state = std::make_unique<CompressState>();
  MemorySource source(plain);
  ProgressReport silent;
  const Status status =
      compress_input(*state, source, static_cast<std::uint32_t>(plain.size()), recorder, silent);
  EXPECT_EQ(status, Status::ok);
  return recorder.lengths;
}

// Bytes read by `e` after each step.
inline std::vector<std::uint64_t> read_counts(const std::vector<int>& lengths, std::uint64_t size) {
  std::vector<std::uint64_t> counts;
  std::uint64_t read = std::min<std::uint64_t>(size, LOOKAHEAD);
  for (const int length : lengths) {
    read = std::min<std::uint64_t>(size, read + static_cast<std::uint64_t>(length));
    counts.push_back(read);
  }
  return counts;
}

// Bytes written by `d` after each step.
inline std::vector<std::uint64_t> written_counts(const std::vector<int>& lengths) {
  std::vector<std::uint64_t> counts;
  std::uint64_t written = 0;
  for (const int length : lengths) {
    written += static_cast<std::uint64_t>(length);
    counts.push_back(written);
  }
  return counts;
}

inline std::string count_line(std::uint64_t count, char end) {
  char line[32];
  std::snprintf(line, sizeof line, "%12llu%c", static_cast<unsigned long long>(count), end);
  return line;
}

// The progress lines ("%12lu\r") that the counts after each step give.
inline std::string progress_text(const std::vector<std::uint64_t>& counts) {
  std::string text;
  std::uint64_t threshold = 0;
  for (const std::uint64_t count : counts) {
    if (count > threshold) {
      text += count_line(count, '\r');
      threshold += 1024;
    }
  }
  return text;
}

// The three lines that end a packing run.
inline std::string statistics_text(std::uint64_t plain_size, std::uint64_t packed_size) {
  char text[160];
  std::snprintf(text, sizeof text, "In : %llu bytes\nOut: %llu bytes\nOut/In: %.3f\n",
                static_cast<unsigned long long>(plain_size),
                static_cast<unsigned long long>(packed_size),
                static_cast<double>(packed_size) / static_cast<double>(plain_size));
  return text;
}

// The whole console of a good `e` run and of a good `d` run.
inline std::string pack_console(const Bytes& plain, std::uint64_t packed_size) {
  if (plain.empty()) return "";
  return progress_text(read_counts(step_lengths(plain), plain.size())) +
         statistics_text(plain.size(), packed_size);
}

inline std::string expand_console(const Bytes& plain) {
  if (plain.empty()) return "";
  return progress_text(written_counts(step_lengths(plain))) + count_line(plain.size(), '\n');
}

// Structure of console text made of progress lines only: each is 12
// characters and a carriage return, and the counts rise strictly. Returns
// the counts.
inline std::vector<std::uint64_t> parse_progress(const std::string& text) {
  std::vector<std::uint64_t> counts;
  EXPECT_EQ(text.size() % 13, 0u) << text;
  for (std::size_t at = 0; at + 13 <= text.size(); at += 13) {
    const std::string line = text.substr(at, 13);
    EXPECT_EQ(line.back(), '\r') << line;
    const std::uint64_t count = std::stoull(line.substr(0, 12));
    EXPECT_EQ(line, count_line(count, '\r'));
    if (!counts.empty()) {
      EXPECT_GT(count, counts.back());
    }
    counts.push_back(count);
  }
  return counts;
}

// The console of a run that stopped on a failure: progress lines, then the
// message on a line of its own. Returns the progress lines.
inline std::string progress_before(const std::string& output, const std::string& message) {
  const std::string tail = "\n" + message + "\n";
  if (output.size() < tail.size() || output.substr(output.size() - tail.size()) != tail) {
    ADD_FAILURE() << "the run did not end with \"" << message << "\": " << output;
    return "";
  }
  const std::string progress = output.substr(0, output.size() - tail.size());
  parse_progress(progress);
  return progress;
}

// Everything a folder holds, by name: each file's bytes, each link's target,
// each folder marked as such (a huge file by its size alone). Two snapshots
// are equal only when nothing in the folder was created, removed or changed.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    if (entry.is_symlink()) {
      entries[name] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      entries[name] = "folder";
    } else if (entry.is_regular_file() && entry.file_size() > (1u << 24)) {
      entries[name] = "file of " + std::to_string(entry.file_size()) + " bytes";
    } else if (entry.is_regular_file()) {
      const Bytes bytes = read_file(entry.path());
      entries[name] = "file " + std::string(bytes.begin(), bytes.end());
    } else {
      entries[name] = "special";
    }
  }
  return entries;
}

}  // namespace vemto::testing
