// SPDX-License-Identifier: MIT
// The progress line on a terminal: the file's name, percent done, bytes
// done and the total in KiB/MiB/GiB, rate and time left, redrawn at most 10
// times a second and cleared when the file is done.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vemto::vem {

// "512 B", "1.5 KiB", "12.0 MiB".
std::string human_bytes(double bytes);

class ProgressLine {
 public:
  // `out` is the terminal to draw on; nullptr draws nothing.
  ProgressLine(std::FILE* out, const char* name);
  ~ProgressLine() { clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // For the library's progress callback (context: a ProgressLine).
  static void report(void* self, std::uint64_t done, std::uint64_t total) noexcept;

  // Removes the line, if one was drawn.
  void clear();

 private:
  void draw(std::uint64_t done, std::uint64_t total);

  std::FILE* out_;
  const char* name_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
  bool drawn_ = false;
};

}  // namespace vemto::vem
