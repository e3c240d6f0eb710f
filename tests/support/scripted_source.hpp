// SPDX-License-Identifier: MIT
// A byte source for the input faults no real file makes on demand: one that
// tells a size other than what it holds, cannot be measured, or fails to
// read part-way through. It needs no test framework: the fuzzers use it too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "bitstream/byte_stream.hpp"
#include "vemto/vemto.hpp"

namespace vemto::testing {

// Serves `bytes` `piece` at a time while telling the size `told` (none: it
// cannot be measured). Given `fails_at`, the fill that finds that many bytes
// served fails, and so does every one after it; holding fewer, the fill
// that finds them all served fails in place of the end.
class ScriptedSource final : public ByteSource {
 public:
  ScriptedSource(std::vector<std::uint8_t> bytes, std::optional<std::uint64_t> told, std::optional<std::size_t> fails_at = std::nullopt,
                 std::size_t piece = 4096)
      : bytes_(std::move(bytes)), told_(told), fails_at_(fails_at), piece_(piece) {}

  std::optional<std::uint64_t> measure() const override { return told_; }
  std::size_t served() const { return served_; }
  // Marks it as a source the caller was promised reads on its own thread.
  void read_on_calling_thread_only() { any_thread_ = false; }
  bool read_on_any_thread() const override { return any_thread_; }
  // The threads that have read it, in the order they first did.
  std::vector<std::thread::id> readers() const {
    std::lock_guard lock(mutex_);
    return readers_;
  }

 private:
  bool fill() override {
    {
      std::lock_guard lock(mutex_);
      if (std::find(readers_.begin(), readers_.end(), std::this_thread::get_id()) == readers_.end()) {
        readers_.push_back(std::this_thread::get_id());
      }
    }
    const std::size_t stop = fails_at_ ? std::min(*fails_at_, bytes_.size()) : bytes_.size();
    if (served_ == stop) {
      failed_ = fails_at_.has_value();
      return false;
    }
    cur_ = bytes_.data() + served_;
    served_ += std::min(piece_, stop - served_);
    end_ = bytes_.data() + served_;
    return true;
  }

  std::vector<std::uint8_t> bytes_;
  std::optional<std::uint64_t> told_;
  std::optional<std::size_t> fails_at_;
  std::size_t piece_;
  std::size_t served_ = 0;
  bool any_thread_ = true;
  mutable std::mutex mutex_;
  std::vector<std::thread::id> readers_;
};

// A case of a table of scripted inputs: `holds` bytes, told as `told`,
// failing at `fails_at`, and the outcome they must have.
struct ScriptedCase {
  const char* name;
  std::size_t holds;
  std::optional<std::uint64_t> told;
  std::optional<std::size_t> fails_at;
  Status expected;
};

}  // namespace vemto::testing
