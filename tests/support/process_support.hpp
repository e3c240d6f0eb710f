// SPDX-License-Identifier: MIT
// The vemto binary (or a shell pipeline around it) started the way its
// users start it: standard descriptors of the test's choosing or closed, a
// umask, an environment, another user, and a signal sent while it runs.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

namespace vemto::testing {

inline constexpr uid_t kNobody = 65534;

struct Launch {
  std::vector<std::string> args;       // after the program name
  std::string program = VEMTO_BINARY;  // or a shell, say
  int stdin_fd = -1;                   // -1: /dev/null
  int stdout_fd = -1;                  // -1: captured into output
  int stderr_fd = -1;                  // -1: captured into errors
  std::vector<int> closed;             // standard descriptors closed in the child
  int umask = -1;                      // -1: the test's own
  std::vector<std::pair<std::string, std::string>> env;  // set in the child
  bool as_nobody = false;              // run as user and group 65534
  long file_size_limit = -1;           // bytes, as `ulimit -f` sets it; -1: none
};

struct Finished {
  int exit_status = -1;  // 0..255, or -1 when ended by a signal
  int signal = 0;        // the signal that ended it
  std::string output;
  std::string errors;
};

class Child {
 public:
  explicit Child(const Launch& launch) {
    char out_name[] = "/tmp/vemto-out-XXXXXX";
    char err_name[] = "/tmp/vemto-err-XXXXXX";
    out_fd_ = ::mkstemp(out_name);
    err_fd_ = ::mkstemp(err_name);
    ::unlink(out_name);
    ::unlink(err_name);
    pid_ = ::fork();
    if (pid_ != 0) return;

    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(launch.stdin_fd >= 0 ? launch.stdin_fd : null_fd, 0);
    ::dup2(launch.stdout_fd >= 0 ? launch.stdout_fd : out_fd_, 1);
    ::dup2(launch.stderr_fd >= 0 ? launch.stderr_fd : err_fd_, 2);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    for (const int fd : launch.closed) ::close(fd);
    if (launch.umask >= 0) ::umask(static_cast<mode_t>(launch.umask));
    if (launch.file_size_limit >= 0) {
      const rlimit limit{static_cast<rlim_t>(launch.file_size_limit), static_cast<rlim_t>(launch.file_size_limit)};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    for (const auto& [name, value] : launch.env) ::setenv(name.c_str(), value.c_str(), 1);
    if (launch.as_nobody &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(126);
    }
    // The test's own ignored SIGPIPE must not pass to the child.
    ::signal(SIGPIPE, SIG_DFL);
    std::vector<std::string> copies{launch.program};
    copies.insert(copies.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::alarm(120);
    ::execv(launch.program.c_str(), argv.data());
    ::_exit(127);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  pid_t pid() const { return pid_; }

  Finished wait() {
    Finished finished;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    if (WIFEXITED(status)) finished.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) finished.signal = WTERMSIG(status);
    finished.output = slurp(out_fd_);
    finished.errors = slurp(err_fd_);
    return finished;
  }

 private:
  static std::string slurp(int fd) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char chunk[4096];
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) {
      text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool waited_ = false;
};

inline Finished run(const Launch& launch) { return Child(launch).wait(); }

// The binary run with `args`, reading a pipe as its standard input: the
// child alone holds the read end, and the test writes into feed().
class PipedChild {
 public:
  explicit PipedChild(std::vector<std::string> args) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    Launch launch;
    launch.stdin_fd = fds[0];
    launch.args = std::move(args);
    child_.emplace(launch);
    ::close(fds[0]);
    feed_ = fds[1];
  }
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  ~PipedChild() { close_feed(); }

  Child& child() { return *child_; }
  int feed() const { return feed_; }
  // The end of the input, as the child reads it.
  void close_feed() {
    if (feed_ >= 0) ::close(feed_);
    feed_ = -1;
  }

 private:
  std::optional<Child> child_;
  int feed_ = -1;
};

// Writes `size` bytes to a pipe from the calling thread, in chunks of at
// most `chunk`, until they are written or the reader has gone (SIGPIPE is
// held back in this thread, so that the test process goes on). Returns the
// bytes written.
inline std::size_t feed_pipe(int fd, const std::uint8_t* data, std::size_t size,
                             std::size_t chunk = 1 << 16) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  std::size_t at = 0;
  while (at < size) {
    const ssize_t put = ::write(fd, data + at, std::min(chunk, size - at));
    if (put <= 0) break;
    at += static_cast<std::size_t>(put);
  }
  return at;
}

// A pipe fed by a thread with `data`, left open after it when `hold_open`.
class FedPipe {
 public:
  explicit FedPipe(Bytes data, bool hold_open = false) : data_(std::move(data)) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    feeder_ = std::thread([this, hold_open] {
      feed_pipe(write_fd_, data_.data(), data_.size());
      if (!hold_open) close_writer();
    });
  }
  // The reader goes first, so that a feeder the spool stopped reading ends.
  ~FedPipe() {
    if (read_fd_ < 0) {
      feeder_.join();
      close_writer();
      return;
    }
    ::close(read_fd_);
    feeder_.join();
    close_writer();
  }
  int fd() const { return read_fd_; }
  // Hands the read end over to a child, to which it now belongs alone.
  void close_reader() {
    ::close(read_fd_);
    read_fd_ = -1;
  }

 private:
  void close_writer() {
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
  }
  Bytes data_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread feeder_;
};

}  // namespace vemto::testing
