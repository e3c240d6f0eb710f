// SPDX-License-Identifier: MIT
#include "bitstream/heap.hpp"
#include "cli/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>

#include "cli/signals.hpp"
#include "platform/spool.hpp"

namespace vemto::cli {

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folder that holds `path`.
Path folder_of(const Path& path) {
  const std::string_view text = path.view();
  const std::size_t slash = text.rfind('/');
  Path folder;
  if (slash == std::string_view::npos) {
    folder.assign(".");
  } else {
    folder.assign(slash == 0 ? std::string_view("/") : text.substr(0, slash));
  }
  return folder;
}

// Where a chain of symbolic links that ends nowhere would have a file; false
// for a chain whose names do not fit a path.
bool end_of_links(const char* name, Path& path) {
  if (!path.assign(name)) return false;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) break;
    char target[PATH_MAX];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    if (length <= 0) break;
    const std::string_view next(target, static_cast<std::size_t>(length));
    if (next.front() == '/') {
      if (!path.assign(next)) return false;
    } else {
      Path joined = folder_of(path);
      if (!joined.append("/") || !joined.append(next)) return false;
      path = joined;
    }
  }
  return true;
}

bool close_checked(int& fd) {
  const int closing = fd;
  fd = -1;
  return closing < 0 || ::close(closing) == 0;
}

#if defined(__linux__)
bool is_out_of_room(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }
#endif

}  // namespace

OutputFile::Opened OutputFile::open(const char* name, mode_t new_mode) {
  struct stat info {};
  if (::stat(name, &info) == 0) {
    if (S_ISDIR(info.st_mode)) return Opened::refused;
    if (!S_ISREG(info.st_mode)) return open_direct(name);
    return open_existing(name, info);
  }
  if (errno != ENOENT) return Opened::refused;
  return create(name, new_mode);
}

OutputFile::Opened OutputFile::open_direct(const char* name) {
  fd_ = ::open(name, O_WRONLY | O_CLOEXEC);
  if (fd_ < 0 || ::fstat(fd_, &identity_) != 0) {
    close_checked(fd_);
    return Opened::refused;
  }
  way_ = Way::direct;
  return Opened::ok;
}

OutputFile::Opened OutputFile::create(const char* name, mode_t mode) {
  Path path;
  if (!end_of_links(name, path)) return Opened::refused;
  const SignalsHeld held;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd_ < 0) return Opened::refused;
  path_ = path;
  way_ = Way::created;
  remove_on_signal(path_.c_str());
  if (::fstat(fd_, &identity_) != 0) {
    keep_new_ = false;  // a refusal leaves nothing behind
    abandon();
    return Opened::refused;
  }
  return Opened::ok;
}

OutputFile::Opened OutputFile::open_existing(const char* name, const struct stat& info) {
  // Opened first, without emptying it: a file the user may not write is
  // refused as before, and the file stays the same one throughout.
  target_fd_ = ::open(name, O_WRONLY | O_CLOEXEC);
  if (target_fd_ < 0 || ::fstat(target_fd_, &identity_) != 0 || !same_file(identity_, info) ||
      !S_ISREG(identity_.st_mode)) {
    close_checked(target_fd_);
    return Opened::refused;
  }

  // The name to rename over: the file itself, past any symbolic links.
  Path target;
  bool renamable = identity_.st_nlink == 1 && target.assign(name);
  struct stat link {};
  if (renamable && ::lstat(name, &link) == 0 && S_ISLNK(link.st_mode)) {
    char real[PATH_MAX];
    struct stat reached {};
    renamable = ::realpath(name, real) != nullptr && ::stat(real, &reached) == 0 &&
                same_file(reached, identity_) && target.assign(real);
  }
  if (renamable && make_temporary_beside(target)) {
    path_ = target;
    way_ = Way::replaced;
    return Opened::ok;
  }

  fd_ = open_unnamed_temporary();
  if (fd_ < 0) {
    close_checked(target_fd_);
    return Opened::no_temporary_file;
  }
  way_ = Way::copied;
  return Opened::ok;
}

bool OutputFile::make_temporary_beside(const Path& target) {
  Path name = folder_of(target);
  if (!name.append("/.vemto-XXXXXX")) return false;
  const SignalsHeld held;
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) return false;
  temporary_ = name;
  remove_on_signal(temporary_.c_str());
  return true;
}

bool OutputFile::finish() {
  bool done = false;
  switch (way_) {
    case Way::none: return false;
    case Way::direct:
    case Way::created: done = close_checked(fd_); break;
    case Way::replaced: done = finish_replaced(); break;
    case Way::copied: done = finish_copied(); break;
  }
  if (!done) {
    abandon();
    return false;
  }
  keep_on_signal();
  way_ = Way::none;
  return true;
}

bool OutputFile::finish_replaced() {
  if (::fsync(fd_) != 0) return false;
  // The owner and group where the process may (root may; others keep
  // their own user, and the group where they belong to it).
  if (::fchown(fd_, identity_.st_uid, identity_.st_gid) != 0 &&
      ::fchown(fd_, static_cast<uid_t>(-1), identity_.st_gid) != 0) {
  }
  if (::fchmod(fd_, identity_.st_mode & 0777) != 0) return false;
  // Kept to read the bytes back, should the name refuse the rename.
  int bytes = ::dup(fd_);
  if (!close_checked(fd_)) {
    close_checked(bytes);
    return false;
  }
  {
    const SignalsHeld held;
    if (::rename(temporary_.c_str(), path_.c_str()) == 0) {
      keep_on_signal();
      temporary_.clear();
      close_checked(bytes);
      close_checked(target_fd_);
      return true;
    }
  }
  // A file mounted on its own name (a bind mount) cannot be renamed over:
  // its bytes are replaced by a copy instead.
  if ((errno != EBUSY && errno != EXDEV) || bytes < 0) {
    close_checked(bytes);
    return false;
  }
  ::unlink(temporary_.c_str());
  keep_on_signal();
  temporary_.clear();
  fd_ = bytes;
  return finish_copied();
}

bool OutputFile::finish_copied() {
  struct stat made {};
  if (::fstat(fd_, &made) != 0) return false;
  const off_t size = made.st_size;
  const SignalsHeld held;
#if defined(__linux__)
  // Room first: a disk too full for the new bytes leaves the old ones whole.
  if (size > 0 && ::fallocate(target_fd_, 0, 0, size) != 0 && is_out_of_room(errno)) return false;
#endif
  constexpr std::size_t kBlock = 1 << 16;
  const auto buffer = heap_bytes<char>(kBlock);
  if (!buffer) return false;
  for (off_t at = 0; at < size;) {
    const ssize_t got = ::pread(fd_, buffer.get(), kBlock, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    for (ssize_t put_all = 0; put_all < got;) {
      const ssize_t put = ::pwrite(target_fd_, buffer.get() + put_all,
                                   static_cast<std::size_t>(got - put_all), at + put_all);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      put_all += put;
    }
    at += got;
  }
  if (::ftruncate(target_fd_, size) != 0) return false;
  if ((identity_.st_mode & (S_ISUID | S_ISGID)) != 0 &&
      ::fchmod(target_fd_, identity_.st_mode & 0777) != 0) {
    return false;
  }
  if (::fsync(target_fd_) != 0 || !close_checked(target_fd_)) return false;
  close_checked(fd_);
  return true;
}

void OutputFile::abandon() {
  close_checked(fd_);
  close_checked(target_fd_);
  if (way_ == Way::created && !keep_new_) ::unlink(path_.c_str());
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
  keep_on_signal();
  way_ = Way::none;
}

}  // namespace vemto::cli
