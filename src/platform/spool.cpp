// SPDX-License-Identifier: MIT
#include "bitstream/heap.hpp"
#include "bitstream/io_block.hpp"
#include "platform/file_io.hpp"
#include "platform/spool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#if defined(__linux__)
#include <sys/vfs.h>
#endif

namespace vemto {

namespace {

// Sizes on these file systems say nothing of what their files hold.
bool sizes_are_made_up(int fd) {
#if defined(__linux__)
  constexpr long kProc = 0x9fa0;
  constexpr long kSysfs = 0x62656572;
  struct statfs info {};
  // When the file system cannot be asked, the size is taken as real.
  if (::fstatfs(fd, &info) != 0) return false;
  const long type = static_cast<long>(info.f_type);
  return type == kProc || type == kSysfs;
#else
  (void)fd;
  return false;
#endif
}

bool all_zero(const std::uint8_t* bytes, std::size_t size) {
  // With the first byte 0, comparing the block with itself shifted by one proves that each byte
  // equals the one before. For 0 0 5 it compares 0 0 with 0 5 and fails.
  return size == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0);
}

}  // namespace

bool size_is_unknown(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return true;
  const off_t position = ::lseek(fd, 0, SEEK_CUR);
  // What counts is the bytes left: a 100-byte file at position 40 passes with 60 to read, at
  // position 100 it is treated as unknown.
  if (position < 0 || info.st_size <= position) return true;
  return sizes_are_made_up(fd);
}

Status hold_in_temporary(int in_fd, std::uint64_t limit, int& held, const Allocator& memory) {
  // A failed call leaves -1 here, so the caller has nothing to close.
  held = -1;
  ByteBuffer buffer(kIoBlockSize, memory);
  if (!buffer.allocated()) return Status::out_of_memory;
  const int fd = platform::open_unnamed_temporary();
  if (fd < 0) return Status::temporary_write_error;
  // Once the temporary file is open, each failure must leave through here, or its descriptor
  // leaks.
  const auto give_up = [fd](Status status) {
    ::close(fd);
    return status;
  };

  // Counts skipped zeros as well as written bytes. After 10 bytes of text and 20 zeros it is 30,
  // though the last write ended at 10; ftruncate then sets the length to 30.
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(in_fd, buffer.data(), kIoBlockSize);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return give_up(Status::read_error);
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    // Tested before the block is stored. Exactly `limit` bytes are accepted; one more fails.
    if (total > limit) return give_up(Status::too_large);
    const auto size = static_cast<std::size_t>(got);
    // A block is skipped only when all of it is zero, and seeking forward reads back as the same
    // zeros. One nonzero byte has the whole block written.
    const bool stored = all_zero(buffer.data(), size)
                            ? ::lseek(fd, static_cast<off_t>(size), SEEK_CUR) >= 0
                            : platform::write_all(fd, buffer.data(), size);
    if (!stored) return give_up(Status::temporary_write_error);
  }
  // The size, for zeros left as a hole at the end.
  if (::ftruncate(fd, static_cast<off_t>(total)) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    return give_up(Status::temporary_write_error);
  }
  held = fd;
  return Status::ok;
}

}  // namespace vemto
