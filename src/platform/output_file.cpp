// SPDX-License-Identifier: MIT
#include "platform/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>

#include "bitstream/heap.hpp"
#include "bitstream/io_block.hpp"
#include "platform/file_io.hpp"
#include "platform/signals.hpp"

namespace vemto::platform {

namespace {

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

// Whether `name`, an existing file in `folder`, may be renamed over: a
// sticky folder lets only the owners of the file or of the folder do it (and
// root, whose right to is taken for granted).
bool may_rename_over(const Path& name, const struct stat& file) {
  struct stat folder {};
  if (::stat(folder_of(name).c_str(), &folder) != 0) return true;  // the rename will tell
  const uid_t user = ::geteuid();
  return (folder.st_mode & S_ISVTX) == 0 || user == 0 || user == file.st_uid || user == folder.st_uid;
}

}  // namespace

bool OutputFile::fail_with(int error) {
  error_ = error;
  return false;
}

OutputFile::Opened OutputFile::open(const char* name, mode_t new_mode, Existing existing) {
  error_ = 0;
  struct stat info {};
  if (::stat(name, &info) == 0) return open_found(name, info, existing);
  error_ = errno;
  if (errno != ENOENT) return Opened::refused;
  return create(name, new_mode, existing);
}

OutputFile::Opened OutputFile::open_found(const char* name, const struct stat& info, Existing existing) {
  if (S_ISDIR(info.st_mode)) {
    error_ = EISDIR;
    return Opened::refused;
  }
  if (!S_ISREG(info.st_mode)) return open_direct(name);
  if (existing == Existing::refuse) {
    error_ = EEXIST;
    return Opened::exists;
  }
  return open_existing(name);
}

OutputFile::Opened OutputFile::open_direct(const char* name) {
  fd_ = ::open(name, O_WRONLY | O_CLOEXEC);
  if (fd_ < 0 || ::fstat(fd_, &identity_) != 0) {
    error_ = errno;
    close_checked(fd_);
    return Opened::refused;
  }
  way_ = Way::direct;
  return Opened::ok;
}

OutputFile::Opened OutputFile::create(const char* name, mode_t mode, Existing existing) {
  Path path;
  if (!end_of_links(name, path)) {
    error_ = ENAMETOOLONG;
    return Opened::refused;
  }
  {
    const SignalsHeld held(signals_);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd_ >= 0) {
      if (::fstat(fd_, &identity_) != 0) {
        // Not known to be ours: left where it is, a refusal that made an
        // empty file at worst.
        error_ = errno;
        close_checked(fd_);
        return Opened::refused;
      }
      path_ = path;
      way_ = Way::created;
      if (signals_) remove_on_signal(path_.c_str(), identity_);
      return Opened::ok;
    }
  }
  error_ = errno;
  if (error_ != EEXIST) return Opened::refused;
  // Another program made the file meanwhile (another run writing the same
  // new name, say): it is now an existing file like any other.
  struct stat info {};
  if (::stat(name, &info) != 0) {
    error_ = errno;
    return Opened::refused;
  }
  return open_found(name, info, existing);
}

OutputFile::Opened OutputFile::open_existing(const char* name) {
  // Opened first, without emptying it: a file the user may not write is
  // refused as before, and the file stays the same one throughout.
  // Another run may have renamed its own finished file over the name since
  // it was looked at: the regular file opened is then the one to replace,
  // as the last finished run's file is in any case. Anything else is not a
  // file to replace.
  target_fd_ = ::open(name, O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  if (target_fd_ < 0 || ::fstat(target_fd_, &identity_) != 0 || !S_ISREG(identity_.st_mode)) {
    error_ = target_fd_ < 0 ? errno : EAGAIN;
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
  if (renamable && may_rename_over(target, identity_) && make_temporary_beside(target)) {
    path_ = target;
    way_ = Way::replaced;
    return Opened::ok;
  }

  fd_ = open_unnamed_temporary();
  if (fd_ < 0) {
    error_ = errno;
    close_checked(target_fd_);
    return Opened::no_temporary_file;
  }
  way_ = Way::copied;
  return Opened::ok;
}

bool OutputFile::make_temporary_beside(const Path& target) {
  Path name = folder_of(target);
  if (!name.append("/.vemto-XXXXXX")) return false;
  const SignalsHeld held(signals_);
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) return false;
  if (::fstat(fd_, &temporary_identity_) != 0) {
    // A file that cannot be described is given up at once.
    ::unlink(name.c_str());
    close_checked(fd_);
    return false;
  }
  temporary_ = name;
  if (signals_) remove_on_signal(temporary_.c_str(), temporary_identity_);
  return true;
}

bool OutputFile::finish() {
  error_ = 0;
  bool done = false;
  switch (way_) {
    case Way::none: return fail_with(EBADF);
    case Way::direct: done = close_checked(fd_) || fail_with(errno); break;
    case Way::created:
      done = (!has_times_ || ::futimens(fd_, times_) == 0 || fail_with(errno)) &&
             (close_checked(fd_) || fail_with(errno));
      break;
    case Way::replaced: done = finish_replaced(); break;
    case Way::copied: done = finish_copied(); break;
  }
  if (!done) {
    const int error = error_ != 0 ? error_ : EIO;
    abandon();
    error_ = error;
    return false;
  }
  if (signals_) keep_on_signal();
  way_ = Way::none;
  return true;
}

bool OutputFile::finish_replaced() {
  if (::fsync(fd_) != 0) return fail_with(errno);
  // The owner and group where the process may (root may; others keep
  // their own user, and the group where they belong to it).
  if (::fchown(fd_, identity_.st_uid, identity_.st_gid) != 0 &&
      ::fchown(fd_, static_cast<uid_t>(-1), identity_.st_gid) != 0) {
  }
  if (::fchmod(fd_, identity_.st_mode & 0777) != 0) return fail_with(errno);
  if (has_times_ && ::futimens(fd_, times_) != 0) return fail_with(errno);
  // Kept to read the bytes back, should the name refuse the rename.
  int bytes = ::dup(fd_);
  if (!close_checked(fd_)) {
    const int error = errno;
    close_checked(bytes);
    return fail_with(error);
  }
  {
    const SignalsHeld held(signals_);
    if (::rename(temporary_.c_str(), path_.c_str()) == 0) {
      if (signals_) keep_on_signal();
      temporary_.clear();
      close_checked(bytes);
      close_checked(target_fd_);
      return true;
    }
  }
  // A file mounted on its own name (a bind mount) cannot be renamed over,
  // nor, in a sticky folder, a file that another user owns: its bytes are
  // replaced by a copy instead.
  const int error = errno;
  if ((error != EBUSY && error != EXDEV && error != EPERM) || bytes < 0) {
    close_checked(bytes);
    return fail_with(error);
  }
  remove_if_ours(temporary_, temporary_identity_);
  if (signals_) keep_on_signal();
  temporary_.clear();
  fd_ = bytes;
  return finish_copied();
}

bool OutputFile::finish_copied() {
  struct stat made {};
  if (::fstat(fd_, &made) != 0) return fail_with(errno);
  const off_t size = made.st_size;
  const SignalsHeld held(signals_);
#if defined(__linux__)
  // Room first, beyond the old file's end and without changing its size or
  // bytes: a disk too full for the new bytes leaves the old ones whole.
  if (size > 0 && ::fallocate(target_fd_, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && is_out_of_room(errno)) {
    return fail_with(errno);
  }
#endif
  ByteBuffer buffer(kIoBlockSize, Allocator{});
  if (!buffer.allocated()) return fail_with(ENOMEM);
  for (off_t at = 0; at < size;) {
    const ssize_t got = ::pread(fd_, buffer.data(), kIoBlockSize, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return fail_with(got < 0 ? errno : EIO);
    if (!write_all(target_fd_, buffer.data(), static_cast<std::size_t>(got), nullptr, at)) return fail_with(errno);
    at += got;
  }
  if (::ftruncate(target_fd_, size) != 0) return fail_with(errno);
  if ((identity_.st_mode & (S_ISUID | S_ISGID)) != 0 && ::fchmod(target_fd_, identity_.st_mode & 0777) != 0) {
    return fail_with(errno);
  }
  if (has_times_ && ::futimens(target_fd_, times_) != 0) return fail_with(errno);
  if (::fsync(target_fd_) != 0 || !close_checked(target_fd_)) return fail_with(errno);
  close_checked(fd_);
  return true;
}

void OutputFile::remove_if_ours(const Path& name, const struct stat& ours) {
  struct stat now {};
  if (::lstat(name.c_str(), &now) == 0 && same_file(now, ours)) ::unlink(name.c_str());
}

void OutputFile::abandon() {
  close_checked(fd_);
  close_checked(target_fd_);
  if (way_ == Way::created && !keep_new_) remove_if_ours(path_, identity_);
  if (!temporary_.empty()) {
    remove_if_ours(temporary_, temporary_identity_);
    temporary_.clear();
  }
  if (signals_ && way_ != Way::none) keep_on_signal();
  way_ = Way::none;
}

}  // namespace vemto::platform
