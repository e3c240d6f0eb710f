// SPDX-License-Identifier: MIT
#include "bitstream/streambuf_bytes.hpp"

#include <ios>

#include "bitstream/io_block.hpp"
#include "platform/exceptions.hpp"

namespace vemto {

namespace {


// The value a stream buffer's seek calls return when they fail.
const std::streampos kNoPosition = std::streampos(std::streamoff(-1));

}  // namespace

StreambufSource::StreambufSource(std::streambuf& buffer, bool measure_by_seeking)
    : buffer_(buffer), block_(kIoBlockSize) {
  if (!measure_by_seeking) return;
  VEMTO_TRY {
    const std::streampos here = buffer_.pubseekoff(0, std::ios::cur, std::ios::in);
    if (here == kNoPosition) return;
    const std::streampos end = buffer_.pubseekoff(0, std::ios::end, std::ios::in);
    if (end == kNoPosition) return;
    if (buffer_.pubseekpos(here, std::ios::in) != here) {
      // The position may now be at the end, where reading would pass for an empty input, so fill()
      // must refuse from here on.
      failed_ = true;
      return;
    }
    size_ = end > here ? static_cast<std::uint64_t>(end - here) : 0;
  } VEMTO_CATCH(...) {
    failed_ = true;
  }
}

// Overwrites the block, so the bytes between cur_ and end_ must all have been taken before.
bool StreambufSource::fill() {
  if (failed_) return false;
  std::streamsize got = 0;
  VEMTO_TRY {
    got = buffer_.sgetn(reinterpret_cast<char*>(block_.data()),
                        static_cast<std::streamsize>(block_.size()));
  } VEMTO_CATCH(...) {
    failed_ = true;
    return false;
  }
  // The end of the input leaves failed_ unset, which tells it apart from an exception.
  if (got <= 0) return false;
  cur_ = block_.data();
  end_ = block_.data() + got;
  return true;
}

StreambufSink::StreambufSink(std::streambuf& buffer) : buffer_(buffer), block_(kIoBlockSize) {
  cur_ = block_.data();
  end_ = block_.data() + block_.size();
}

bool StreambufSink::hand_on() {
  if (failed_) return false;
  const auto count = static_cast<std::streamsize>(cur_ - block_.data());
  // An empty block counts as put without a call to sputn(), so flush() still goes on to sync.
  bool put_all = count == 0;
  VEMTO_TRY {
    if (!put_all) {
      const std::streamsize put = buffer_.sputn(reinterpret_cast<const char*>(block_.data()), count);
      // Counted before the check for a short write: if 1000 of 65536 bytes are taken, delivered_
      // grows by 1000 and the call still fails.
      if (put > 0) delivered_ += static_cast<std::uint64_t>(put);
      put_all = put == count;
    }
  } VEMTO_CATCH(...) {
    put_all = false;
  }
  if (!put_all) {
    failed_ = true;
    // Nothing more is written after a failure.
    cur_ = end_ = block_.data();
    return false;
  }
  cur_ = block_.data();
  return true;
}

bool StreambufSink::flush() {
  if (!hand_on()) return false;
  bool synced = false;
  VEMTO_TRY {
    synced = buffer_.pubsync() != -1;
  } VEMTO_CATCH(...) {
    synced = false;
  }
  if (!synced) {
    // Bytes already counted in delivered_ stay counted, but hand_on() now refuses every later
    // call.
    failed_ = true;
    cur_ = end_ = block_.data();
  }
  return synced;
}

}  // namespace vemto
