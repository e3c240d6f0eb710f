// SPDX-License-Identifier: MIT
#include "support/test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

namespace vemto::testing {

// Makes test data, runs programs as child processes with their output captured, and gives each
// test a folder of its own. run_vemto hands over to run_program, which spawns the child, collects
// its standard output from a pipe until it ends or the deadline passes, reaps the child, and only
// then reads back its standard error from a temporary file. ScratchDir names its folder after the
// running test and process.
Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A file that cannot be opened gives the same empty result as an empty file.
Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::size_t scaled(std::size_t full, std::size_t least) {
#ifndef VEMTO_TEST_SCALE
#define VEMTO_TEST_SCALE 100
#endif
  unsigned long percent = VEMTO_TEST_SCALE;
  if (const char* setting = std::getenv("VEMTO_TEST_SCALE"); setting != nullptr && *setting != '\0') {
    char* end = nullptr;
    const unsigned long value = std::strtoul(setting, &end, 10);
    // Only a setting that is a number to its last character and above zero replaces the build's:
    // "25" turns a full of 1000 into 250, while "25x" or "0" changes nothing.
    if (*end == '\0' && value > 0) percent = value;
  }
  const std::size_t share = static_cast<std::size_t>(full * percent / 100);
  return share < least ? least : share;
}

Bytes random_bytes(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  // The added 1 makes seed 0 start from 1; from a state of 0 the shifts below would give nothing
  // but zeros.
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

namespace {

// Reads from the current offset to the end and closes fd, so the caller must not use it again.
std::string slurp(int fd) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

}  // namespace

RunResult run_vemto(const std::vector<std::string>& args) { return run_program(VEMTO_BINARY, args); }

RunResult run_program(const std::string& program_path, const std::vector<std::string>& args,
                      const std::vector<std::string>& environment) {
  // Standard error goes to a file, so that two pipes cannot deadlock.
  char errors_name[] = "/tmp/vemto-stderr-XXXXXX";
  // The name is a writable array because the call fills in its X's. O_CLOEXEC keeps this
  // descriptor out of the child, whose copies made by dup2 do not carry the flag.
  const int errors_fd = ::mkostemp(errors_name, O_CLOEXEC);
  int out_pipe[2];
  if (errors_fd < 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  ::unlink(errors_name);

  std::vector<std::string> copies{program_path};
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of copies, which must stay unchanged until the spawn;
  // settings and envp are tied in the same way.
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The test's environment, with `environment` set over it.
  std::vector<std::string> settings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view setting(*entry);
    const auto same_name = [&](const std::string& added) {
      const std::size_t equals = added.find('=');
      // Compares whole names up to the equals sign, so an added PATH=x replaces PATH but leaves
      // PATH2 alone.
      return setting.substr(0, setting.find('=')) == std::string_view(added).substr(0, equals);
    };
    if (std::none_of(environment.begin(), environment.end(), same_name)) settings.emplace_back(setting);
  }
  settings.insert(settings.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (auto& setting : settings) envp.push_back(setting.data());
  envp.push_back(nullptr);

  // Spawned rather than forked: a fork copies the test's own mappings, which
  // under the sanitizers makes it the slowest step of a run.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, errors_fd, 2);
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, program_path.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  RunResult result;
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(errors_fd);
    result.exit_status = 127;
    return result;
  }
  // A run that hangs (a blocking open, say) is killed after two minutes
  // rather than stalling the suite; it then counts as not having exited
  // normally.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  char chunk[4096];
  // The end of output shows only when every write end of the pipe is closed, which is why the
  // parent closed its own after the spawn.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{out_pipe[0], POLLIN, 0};
    // Past the deadline the time left is negative, which poll would take as waiting for ever; zero
    // makes it return at once.
    const int polled = ::poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (polled == 0) {
      ::kill(child, SIGKILL);
      // Leads on to waitpid, so a killed child is reaped too; having ended on a signal, it leaves
      // exit_status at -1.
      break;
    }
    if (polled < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const ssize_t got = ::read(out_pipe[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    result.output.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(out_pipe[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  ::lseek(errors_fd, 0, SEEK_SET);
  // The child wrote through a duplicate sharing this descriptor's offset, so without the rewind
  // above the read would start at the end of its text.
  result.errors = slurp(errors_fd);
  return result;
}

void ScratchDir::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("vemto-") + info->test_suite_name() + "-" + info->name() + "-" +
                     std::to_string(::getpid());
  for (char& c : name) {
    // Parameterised tests have a slash in their names, which would otherwise split this one folder
    // into nested ones.
    if (c == '/' || c == '<' || c == '>' || c == ' ') c = '_';
  }
  dir_ = std::filesystem::temp_directory_path() / name;
  // Clears what an earlier process with the same id may have left.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
}

void ScratchDir::TearDown() { std::filesystem::remove_all(dir_); }

}  // namespace vemto::testing
