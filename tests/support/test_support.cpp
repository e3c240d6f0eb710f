// SPDX-License-Identifier: MIT
#include "support/test_support.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace vemto::testing {

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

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
    if (*end == '\0' && value > 0) percent = value;
  }
  const std::size_t share = static_cast<std::size_t>(full * percent / 100);
  return share < least ? least : share;
}

Bytes random_bytes(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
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
  const int errors_fd = ::mkstemp(errors_name);
  int out_pipe[2];
  if (errors_fd < 0 || ::pipe(out_pipe) != 0) return {};

  const pid_t child = ::fork();
  if (child == 0) {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(errors_fd, 2);
    ::close(out_pipe[0]);
    for (const std::string& setting : environment) {
      const std::size_t equals = setting.find('=');
      ::setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
    }
    std::vector<char*> argv;
    std::string program = program_path;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // A run that hangs (a blocking open, say) is killed rather than
    // stalling the suite; it then counts as not having exited normally.
    ::alarm(120);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  RunResult result;
  result.output = slurp(out_pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  ::lseek(errors_fd, 0, SEEK_SET);
  result.errors = slurp(errors_fd);
  ::unlink(errors_name);
  return result;
}

void ScratchDir::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("vemto-") + info->test_suite_name() + "-" + info->name() + "-" +
                     std::to_string(::getpid());
  for (char& c : name) {
    if (c == '/' || c == '<' || c == '>' || c == ' ') c = '_';
  }
  dir_ = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
}

void ScratchDir::TearDown() { std::filesystem::remove_all(dir_); }

}  // namespace vemto::testing
