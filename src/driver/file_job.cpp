// SPDX-License-Identifier: MIT
#include "driver/file_job.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_io.hpp"
#include "platform/output_file.hpp"
#include "format/format.hpp"

namespace vemto {

namespace {

FileOutcome refused(FileRole role, Refusal why, int error, Status status) {
  FileOutcome outcome;
  outcome.status = status;
  outcome.failed = role;
  outcome.refusal = why;
  outcome.error = error;
  return outcome;
}

// A FIFO is opened without waiting for a writer, so that the checks come
// first; its reading starts once a writer has come (and has written or gone).
void wait_for_a_writer(int fd) {
  pollfd ready{fd, POLLIN, 0};
  while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
}

// The descriptor opened by the job, closed on every way out.
class OwnedFd {
 public:
  explicit OwnedFd(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~OwnedFd() {
    if (owned_ && fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};

FileOutcome run(const FileJob& job) {
  const Status write_failure = Status::write_error;
  const Status read_failure = Status::read_error;

  // Non-blocking, so that opening a FIFO cannot hang before the checks.
  const bool named_input = job.input_path != nullptr;
  const OwnedFd in(named_input ? ::open(job.input_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : 0, named_input);
  if (in.get() < 0) return refused(FileRole::input, Refusal::cannot_open, errno, read_failure);
  struct stat in_info {};
  if (::fstat(in.get(), &in_info) != 0) return refused(FileRole::input, Refusal::cannot_open, errno, read_failure);
  if (S_ISDIR(in_info.st_mode)) return refused(FileRole::input, Refusal::folder, EISDIR, read_failure);
  if (job.packing && S_ISREG(in_info.st_mode) && static_cast<std::uint64_t>(in_info.st_size) > MAX_PLAIN_SIZE) {
    return refused(FileRole::input, Refusal::too_large, EFBIG, Status::too_large);
  }

  // The same file by name is refused whatever it is (a terminal too, as the
  // program always has); standard input and output only when they are one
  // regular file, since a filter may well have both on /dev/null.
  struct stat out_info {};
  const bool output_found = job.output_path != nullptr
                                ? ::stat(job.output_path, &out_info) == 0
                                : ::fstat(1, &out_info) == 0 && S_ISREG(out_info.st_mode);
  if (output_found && platform::same_file(in_info, out_info)) {
    return refused(FileRole::output, Refusal::same_file, 0, write_failure);
  }
  if (named_input) {
    if (S_ISFIFO(in_info.st_mode)) wait_for_a_writer(in.get());
    ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);
  }

  // A new file gets the permission bits of a regular file to read, as the
  // umask lets it; set-user-ID, set-group-ID and sticky bits never pass.
  const mode_t new_mode = S_ISREG(in_info.st_mode) ? (in_info.st_mode & 0777) : 0666;
  platform::OutputFile out(/*keep_new_on_failure=*/!job.packing && job.keep_partial, job.handle_signals);
  int out_fd = 1;
  if (job.output_path != nullptr) {
    const auto existing =
        job.replace_existing ? platform::OutputFile::Existing::replace : platform::OutputFile::Existing::refuse;
    switch (out.open(job.output_path, new_mode, existing)) {
      case platform::OutputFile::Opened::ok: break;
      case platform::OutputFile::Opened::refused:
        return refused(FileRole::output, Refusal::cannot_open, out.error(), write_failure);
      case platform::OutputFile::Opened::exists:
        return refused(FileRole::output, Refusal::exists, EEXIST, write_failure);
      case platform::OutputFile::Opened::no_temporary_file: {
        FileOutcome outcome;
        outcome.status = Status::temporary_write_error;
        outcome.failed = FileRole::temporary_folder;
        outcome.error = out.error();
        return outcome;
      }
    }
    if (platform::same_file(in_info, out.identity())) {
      out.abandon();
      return refused(FileRole::output, Refusal::same_file, 0, write_failure);
    }
    if (job.copy_times && S_ISREG(in_info.st_mode)) {
      const struct timespec times[2] = {in_info.st_atim, in_info.st_mtim};
      out.set_times(times);
    }
    out_fd = out.fd();
  }

  errno = 0;
  const Result result = job.packing ? pack_fd(in.get(), out_fd, job.progress, {job.threads, job.memory})
                                    : expand_fd(in.get(), out_fd, job.progress, {false, job.memory});
  const int run_error = errno;
  FileOutcome outcome;
  outcome.status = result.status;
  outcome.plain_size = result.plain_size;
  outcome.packed_size = result.packed_size;
  if (!result.ok()) {
    switch (result.status) {
      case Status::read_error:
      case Status::input_changed:
      case Status::too_large:
      case Status::damaged:
      case Status::trailing_data: outcome.failed = FileRole::input; break;
      case Status::write_error:
        outcome.failed = out.in_temporary_folder() ? FileRole::temporary_folder : FileRole::output;
        break;
      case Status::temporary_write_error: outcome.failed = FileRole::temporary_folder; break;
      default: break;
    }
    if (result.status == Status::write_error && out.in_temporary_folder()) {
      outcome.status = Status::temporary_write_error;
    }
    if (result.status == Status::read_error || result.status == Status::write_error ||
        result.status == Status::temporary_write_error) {
      outcome.error = run_error;
    }
    out.abandon();
    return outcome;
  }
  if (job.output_path != nullptr && !out.finish()) {
    outcome.status = write_failure;
    outcome.failed = FileRole::output;
    outcome.error = out.error();
  }
  return outcome;
}

}  // namespace

FileOutcome run_file_job(const FileJob& job) noexcept {
  try {
    return run(job);
  } catch (...) {
    FileOutcome outcome;
    outcome.status = Status::out_of_memory;
    return outcome;
  }
}

}  // namespace vemto
