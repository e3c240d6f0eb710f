// SPDX-License-Identifier: MIT
// A byte sink that takes a fixed number of bytes and then fails, the way a
// full disk does part-way through a run.
#pragma once

#include <cstddef>

#include "bitstream/byte_stream.hpp"
#include "support/test_support.hpp"

namespace vemto::testing {

// Takes `capacity` bytes, then fails every write.
class FailingSink final : public ByteSink {
 public:
  explicit FailingSink(std::size_t capacity) : buffer_(capacity) {
    cur_ = buffer_.data();
    end_ = buffer_.data() + buffer_.size();
  }
  bool flush() override { return !failed_; }
  // The bytes it took, then zeros up to its capacity.
  const Bytes& taken() const { return buffer_; }

 private:
  bool drain() override {
    failed_ = true;
    return false;
  }
  Bytes buffer_;
};

}  // namespace vemto::testing
