// SPDX-License-Identifier: MIT
// The file to write: opened so that a run that does not finish costs the
// user nothing, and made the file's content only once it is complete.
//
//  - A name that reaches no file: the file is created there (through a
//    dangling symbolic link, where the link points), exclusively, with the
//    permission bits it is given, masked by the umask.
//  - An existing regular file, reached by one name: the bytes go to a new
//    temporary file beside it (".vemto-XXXXXX", created exclusively, mode
//    0600), which is flushed to the disk, given the old file's permission
//    bits (never set-user-ID or set-group-ID) and, where the process may,
//    its owner and group, closed, and then renamed over the old file's
//    name. A symbolic link to the file stays a link: the file it points to
//    is the one replaced. A name that refuses the rename (a file bind-mounted
//    on it) gets the bytes copied over instead, as below.
//  - An existing regular file with several names (hard links), in a folder
//    that cannot take a new file, or in a sticky folder (/tmp, say) where
//    another user owns it: the bytes are finished in an unnamed temporary
//    file in $TMPDIR (or /tmp) and then copied over the old file's own
//    bytes, so that every name sees the new content. Room for them is
//    reserved first beyond the old file's end, without changing what the
//    old file holds or how long it is, so that a full disk, or any failure
//    before the copy, leaves it byte for byte as it was. The copy is the only
//    step in which a failure (an error of the disk itself) can still leave
//    the old file damaged; the stopping signals wait until it is over.
//  - Anything else that can be written (a device, a terminal, a FIFO, the
//    program's own standard output): written directly.
//  - A file that appears under the name while it is being created (another
//    run making the same file) is treated as an existing file.
// A run that fails or is stopped removes only what it made: the temporary
// file, or the file it created, and only while the name still reaches that
// very file (the same device and inode), never a file that another program
// has since moved to the name. Until the run finishes, the stopping signals
// (platform/signals.hpp) do the same and end the process, unless the file is
// opened without them (a library host keeps its own signals).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <string_view>

namespace vemto::platform {

// A file name of at most PATH_MAX - 1 bytes, held in place: the file
// handling allocates nothing, so that it works, and cleans up, when memory
// has run out.
class Path {
 public:
  // False, leaving the path as it was, when the result would not fit.
  bool assign(std::string_view text) {
    if (text.size() >= sizeof text_) return false;
    text.copy(text_, text.size());
    size_ = text.size();
    text_[size_] = '\0';
    return true;
  }
  bool append(std::string_view text) {
    if (size_ + text.size() >= sizeof text_) return false;
    text.copy(text_ + size_, text.size());
    size_ += text.size();
    text_[size_] = '\0';
    return true;
  }
  void clear() { assign(""); }
  bool empty() const { return size_ == 0; }
  const char* c_str() const { return text_; }
  char* data() { return text_; }
  std::string_view view() const { return {text_, size_}; }

 private:
  char text_[PATH_MAX] = {};
  std::size_t size_ = 0;
};

class OutputFile {
 public:
  // exists: an existing regular file, asked to be refused.
  enum class Opened { ok, refused, no_temporary_file, exists };
  enum class Existing { replace, refuse };

  // keep_new_on_failure: a file this run created stays after a failure (an
  // expansion's partial output, kept for salvage); otherwise it is removed.
  // handle_signals: the stopping signals remove this run's file while it is
  // unfinished (for a program; a library host keeps its own signals).
  explicit OutputFile(bool keep_new_on_failure, bool handle_signals = true)
      : keep_new_(keep_new_on_failure), signals_(handle_signals) {}
  ~OutputFile() { abandon(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens what `name` reaches for writing; a new file gets `new_mode`. An
  // existing regular file is replaced, or refused with `exists`. On any
  // answer but ok nothing is left behind, and error() tells why.
  Opened open(const char* name, mode_t new_mode, Existing existing = Existing::replace);

  // The access and modification times (as for futimens) that finish() gives
  // the file, when it is a file made or replaced.
  void set_times(const struct timespec times[2]) {
    times_[0] = times[0];
    times_[1] = times[1];
    has_times_ = true;
  }

  // The errno of the last failure of open() or finish().
  int error() const { return error_; }

  int fd() const { return fd_; }

  // The file whose content the run writes or replaces.
  const struct stat& identity() const { return identity_; }

  // Whether the bytes go to a temporary file in the temporary folder, whose
  // failures are that folder's.
  bool in_temporary_folder() const { return way_ == Way::copied; }

  // Makes the bytes written the file's content. False when that fails: the
  // old file is then as it was (but for a failure in the copy step), and a
  // new one is treated as after abandon().
  bool finish();

  // Gives the run up: a temporary file is removed, the old file untouched,
  // and a file this run created removed unless it is to be kept.
  void abandon();

 private:
  enum class Way { none, direct, created, replaced, copied };

  Opened open_found(const char* name, const struct stat& info, Existing existing);
  Opened open_direct(const char* name);
  Opened create(const char* name, mode_t mode, Existing existing);
  Opened open_existing(const char* name);
  bool make_temporary_beside(const Path& target);
  bool finish_replaced();
  bool finish_copied();

  bool fail_with(int error);
  void remove_if_ours(const Path& name, const struct stat& ours);

  bool keep_new_;
  bool signals_;
  Way way_ = Way::none;
  int fd_ = -1;         // where the bytes are written
  int target_fd_ = -1;  // the existing file, kept open while it is replaced
  int error_ = 0;
  struct stat identity_ {};
  struct stat temporary_identity_ {};
  struct timespec times_[2] = {};
  bool has_times_ = false;
  Path path_;       // the file created, or the existing file's real name
  Path temporary_;  // the temporary file beside it
};

}  // namespace vemto::platform
