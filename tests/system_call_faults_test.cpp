// SPDX-License-Identifier: MIT
// Faults of the system calls themselves, made to happen in real runs of the
// program: a shim loaded into it (tools/fault_shim.cpp) fails or cuts short
// one call of read(), write() or close() on its files, at each call in turn.
// Then, through the library, the faults that need a real signal or a real
// limit: reads and writes interrupted by a timer, a write cut short by a
// full pipe, a pipe whose reader has gone, and memory that runs out.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bitstream/byte_stream.hpp"
#include "driver/compress.hpp"
#include "support/case_names.hpp"
#include "support/driver_support.hpp"
#include "support/expected_console.hpp"
#include "support/inputs.hpp"
#include "support/scripted_source.hpp"
#include "vemto/vemto.hpp"

namespace vemto::testing {
namespace {

namespace fs = std::filesystem;

struct CallCounts {
  long reads = 0;
  long writes = 0;
  long closes = 0;
};

// A run of the dynamically linked program with the shim loaded.
RunResult run_with_fault(const std::vector<std::string>& args, const std::string& fault,
                         const fs::path& log = {}) {
  std::vector<std::string> environment = {std::string("LD_PRELOAD=") + VEMTO_FAULT_SHIM,
                                          // The sanitizers' runtime would rather be loaded first.
                                          "ASAN_OPTIONS=verify_asan_link_order=0"};
  if (!fault.empty()) environment.push_back("VEMTO_FAULT=" + fault);
  if (!log.empty()) environment.push_back("VEMTO_FAULT_LOG=" + log.string());
  return run_program(VEMTO_DYNAMIC_BINARY, args, environment);
}

bool is_prefix(const Bytes& part, const Bytes& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// ---------------------------------------------------------------------------
// Every call of one kind, failed or cut short in turn.

enum class Outcome { read_error, write_error, completes };

struct InjectedCase {
  const char* name;
  const char* letter;
  const char* call;  // read, write or close
  const char* kind;  // EIO, EINTR, short
  Outcome outcome;
};

class InjectedFault : public ScratchDir, public ::testing::WithParamInterface<InjectedCase> {};

TEST_P(InjectedFault, at_every_call_is_reported_or_overcome) {
  const InjectedCase& c = GetParam();
  const bool packs = std::string(c.letter) == "e";
  // More than two blocks of 64 KiB each way, so that faults fall past the
  // first block and in the middle of the coded bits.
  Bytes plain = generated_text(100000, 41);
  const Bytes noise = random_bytes(150000, 41);
  plain.insert(plain.end(), noise.begin(), noise.end());
  const Bytes packed = packed_by_library(plain);
  const Bytes& in = packs ? plain : packed;
  const Bytes& expected = packs ? packed : plain;
  const std::string console = packs ? pack_console(plain, packed.size()) : expand_console(plain);
  write_file(path("in"), in);

  // A run without a fault counts the calls, and is a good run.
  const RunResult counting = run_with_fault({c.letter, path("in"), path("out")}, "", path("log"));
  ASSERT_EQ(counting.exit_status, 0) << counting.output << counting.errors;
  ASSERT_EQ(counting.output, console);
  ASSERT_EQ(read_file(path("out")), expected);
  CallCounts counts;
  std::ifstream(path("log")) >> counts.reads >> counts.writes >> counts.closes;
  const std::string call = c.call;
  const long calls = call == "read" ? counts.reads : call == "write" ? counts.writes : counts.closes;
  ASSERT_GE(calls, call == "close" ? 1 : 3) << "too few calls to test";

  for (long at = 1; at <= calls; ++at) {
    SCOPED_TRACE(call + " " + std::to_string(at) + " of " + std::to_string(calls));
    fs::remove(path("out"));
    const RunResult run =
        run_with_fault({c.letter, path("in"), path("out")}, call + ":" + std::to_string(at) + ":" + c.kind);
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(read_file(path("in")), in);
    switch (c.outcome) {
      case Outcome::completes:
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.output, console);
        EXPECT_EQ(read_file(path("out")), expected);
        break;
      case Outcome::read_error:
      case Outcome::write_error: {
        EXPECT_EQ(run.exit_status, 255);
        const std::string message = c.outcome == Outcome::read_error ? "Read Error" : "Write Error";
        if (call == "close") {
          // The last step: every progress line comes first, but not the
          // closing lines, which follow only a closed, complete output.
          const std::string progress = console.substr(0, console.rfind('\r') + 1);
          EXPECT_EQ(run.output, progress + "\n" + message + "\n");
        } else {
          // Progress lines, then the message; anything else fails here.
          progress_before(run.output, message);
        }
        // Whatever reached the file is the start of the right bytes: nothing
        // made from bits that were never read.
        if (fs::exists(path("out"))) {
          EXPECT_TRUE(is_prefix(read_file(path("out")), expected));
        }
        break;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, InjectedFault,
    ::testing::Values(InjectedCase{"d_read_fails", "d", "read", "EIO", Outcome::read_error},
                      InjectedCase{"e_read_fails", "e", "read", "EIO", Outcome::read_error},
                      InjectedCase{"d_read_interrupted", "d", "read", "EINTR", Outcome::completes},
                      InjectedCase{"e_read_interrupted", "e", "read", "EINTR", Outcome::completes},
                      InjectedCase{"d_write_fails", "d", "write", "EIO", Outcome::write_error},
                      InjectedCase{"e_write_fails", "e", "write", "EIO", Outcome::write_error},
                      InjectedCase{"d_write_interrupted", "d", "write", "EINTR", Outcome::completes},
                      InjectedCase{"e_write_interrupted", "e", "write", "EINTR", Outcome::completes},
                      InjectedCase{"d_write_cut_short", "d", "write", "short", Outcome::completes},
                      InjectedCase{"e_write_cut_short", "e", "write", "short", Outcome::completes},
                      InjectedCase{"d_close_of_the_output_fails", "d", "close", "EIO", Outcome::write_error},
                      InjectedCase{"e_close_of_the_output_fails", "e", "close", "EIO", Outcome::write_error}),
    case_name);

// A file with two names gets its new bytes by a copy from the temporary
// folder. A failure before the first byte is copied (the first read of the
// finished bytes, here) leaves both names exactly as they were, size
// included: the room reserved for the copy lies beyond the old end.
class FaultBeforeTheCopy : public ScratchDir {};

TEST_F(FaultBeforeTheCopy, over_a_hard_link_leaves_the_old_file_as_it_was) {
  const Bytes old = bytes_of("nine old!");
  write_file(path("in"), random_bytes(300000, 43));
  write_file(path("one"), old);
  fs::create_hard_link(path("one"), path("two"));
  const auto before = snapshot(dir_);

  const RunResult run = run_with_fault({"e", path("in"), path("two")}, "pread:1:EIO");

  EXPECT_EQ(run.exit_status, 255);
  progress_before(run.output, "Write Error");
  EXPECT_EQ(snapshot(dir_), before);
  EXPECT_EQ(fs::file_size(path("one")), old.size());
}

// The race of two runs making one new file, lost at once: another program
// makes the file between the look for it and the exclusive create. The run
// goes on as over an existing file and replaces it.
TEST_F(FaultBeforeTheCopy, a_file_made_just_before_the_exclusive_create_is_replaced) {
  const Bytes plain = generated_text(3000, 44);
  write_file(path("in"), plain);
  for (const char* letter : {"e", "d"}) {
    SCOPED_TRACE(letter);
    const bool packs = std::string(letter) == "e";
    if (!packs) write_file(path("in"), packed_by_library(plain));
    fs::remove(path("out"));
    const RunResult run = run_with_fault({letter, path("in"), path("out")}, "create:1:race");
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_EQ(read_file(path("out")), packs ? packed_by_library(plain) : plain);
    for (const auto& entry : fs::directory_iterator(dir_)) {
      EXPECT_NE(entry.path().filename().string().rfind(".vemto-", 0), 0u) << entry.path();
    }
  }
}

// The same read failures through the drivers, from a source that fails in
// place of any one of its fills.
TEST(InjectedFaultLibrary, a_source_that_fails_at_any_block_is_a_read_error_both_ways) {
  const Bytes plain = generated_text(20000, 42);
  const Bytes packed = packed_by_library(plain);
  for (const bool packs : {true, false}) {
    const Bytes& in = packs ? plain : packed;
    const std::size_t fills = in.size() / 4096 + 2;  // the last one finds the end
    for (std::size_t at = 0; at < fills; ++at) {
      SCOPED_TRACE(std::string(packs ? "pack" : "expand") + ", fill " + std::to_string(at));
      // Fills 0 to at - 1 serve 4096 bytes each; fill `at` fails.
      ScriptedSource source(in, in.size(), at * 4096, 4096);
      Bytes out;
      MemorySink sink(out);
      const Result result = packs ? compress_file(source, sink, {}) : expand_file(source, sink, {});
      sink.flush();
      EXPECT_EQ(result.status, Status::read_error);
      if (!packs) {
        EXPECT_TRUE(is_prefix(out, plain));
        EXPECT_EQ(result.plain_size, out.size());
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Real signals and real limits, through the library.

std::atomic<int> alarms{0};
void count_alarm(int) { ++alarms; }

// A timer that interrupts blocking calls of this thread: its handler is set
// without SA_RESTART, so they return EINTR, or a short count.
class InterruptingTimer {
 public:
  InterruptingTimer() {
    struct sigaction action {};
    action.sa_handler = count_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGALRM, &action, &old_);
    const itimerval every_ms{{0, 1000}, {0, 1000}};
    ::setitimer(ITIMER_REAL, &every_ms, nullptr);
  }
  ~InterruptingTimer() {
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &old_, nullptr);
  }

 private:
  struct sigaction old_ {};
};

// Runs `body` in a thread that does not take SIGALRM, so that the timer's
// signals interrupt the test's own thread.
std::thread without_alarms(std::function<void()> body) {
  sigset_t alarm_set;
  sigemptyset(&alarm_set);
  sigaddset(&alarm_set, SIGALRM);
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &alarm_set, &old);
  std::thread thread(std::move(body));
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return thread;
}

class SignalledPipes : public ScratchDir {};

TEST_F(SignalledPipes, reads_interrupted_by_a_timer_are_made_again) {
  const Bytes plain = generated_text(60000, 43);
  const Bytes packed = packed_by_library(plain);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int out_fd = ::open(path("plain").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out_fd, 0);
  alarms = 0;
  Result result;
  {
    InterruptingTimer timer;
    // The packed bytes arrive slowly, in small pieces, so that the reader
    // waits on the pipe again and again while the timer runs.
    std::thread writer = without_alarms([&] {
      for (std::size_t at = 0; at < packed.size(); at += 1000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        const std::size_t n = std::min<std::size_t>(1000, packed.size() - at);
        if (::write(pipe_fds[1], packed.data() + at, n) != static_cast<ssize_t>(n)) break;
      }
      ::close(pipe_fds[1]);
    });
    result = expand_fd(pipe_fds[0], out_fd);
    writer.join();
  }
  ::close(pipe_fds[0]);
  ::close(out_fd);
  EXPECT_GT(alarms.load(), 10);
  EXPECT_EQ(result.status, Status::ok);
  EXPECT_EQ(read_file(path("plain")), plain);
}

TEST_F(SignalledPipes, writes_cut_short_by_a_timer_are_continued) {
  const Bytes plain = generated_text(400000, 44);
  const Bytes packed = packed_by_library(plain);
  write_file(path("packed"), packed);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A small pipe: every 64 KiB write waits for the reader, and the timer
  // cuts it short part way.
  ::fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
  const int in_fd = ::open(path("packed").c_str(), O_RDONLY);
  ASSERT_GE(in_fd, 0);
  alarms = 0;
  Bytes received;
  Result result;
  {
    InterruptingTimer timer;
    std::thread reader = without_alarms([&] {
      std::uint8_t chunk[1024];
      for (ssize_t got; (got = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) {
        received.insert(received.end(), chunk, chunk + got);
        if (received.size() % 16384 < 1024) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    result = expand_fd(in_fd, pipe_fds[1]);
    ::close(pipe_fds[1]);
    reader.join();
  }
  ::close(pipe_fds[0]);
  ::close(in_fd);
  EXPECT_GT(alarms.load(), 10);
  EXPECT_EQ(result.status, Status::ok);
  EXPECT_EQ(result.plain_size, plain.size());
  EXPECT_EQ(received, plain);
}

// A pipe whose reader has gone: a write error, and the host neither dies of
// SIGPIPE nor finds its signal state changed: the disposition stays the
// default, no SIGPIPE is left pending, and one pending before stays.
TEST_F(SignalledPipes, writing_into_a_pipe_without_reader_is_a_write_error_not_a_signal) {
  const Bytes plain = generated_text(200000, 45);
  write_file(path("plain"), plain);
  write_file(path("packed"), packed_by_library(plain));
  struct sigaction old_action {};
  ::sigaction(SIGPIPE, nullptr, &old_action);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);

  for (const bool already_pending : {false, true}) {
    for (const bool packs : {true, false}) {
      SCOPED_TRACE(std::string(packs ? "pack" : "expand") + (already_pending ? ", one pending" : ""));
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      sigset_t old_mask;
      if (already_pending) {
        ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
        ::raise(SIGPIPE);
      }
      int pipe_fds[2];
      ASSERT_EQ(::pipe(pipe_fds), 0);
      ::close(pipe_fds[0]);
      const int in_fd = ::open(path(packs ? "plain" : "packed").c_str(), O_RDONLY);
      const Result result = packs ? pack_fd(in_fd, pipe_fds[1]) : expand_fd(in_fd, pipe_fds[1]);
      ::close(in_fd);
      ::close(pipe_fds[1]);
      EXPECT_EQ(result.status, Status::write_error);
      EXPECT_EQ(packs ? result.packed_size : result.plain_size, 0u);
      sigset_t pending;
      sigemptyset(&pending);
      ::sigpending(&pending);
      EXPECT_EQ(sigismember(&pending, SIGPIPE) == 1, already_pending);
      struct sigaction now {};
      ::sigaction(SIGPIPE, nullptr, &now);
      EXPECT_EQ(now.sa_handler, SIG_DFL);
      if (already_pending) {
        const timespec no_wait{};
        ::sigtimedwait(&pipe_set, nullptr, &no_wait);
        ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
      }
    }
  }
  ::sigaction(SIGPIPE, &old_action, nullptr);
}

// ---------------------------------------------------------------------------
// Memory that runs out: the vector cannot hold what the header announces.

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

// The resident address space now, in bytes.
std::uint64_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// In a child process: expands `packed` with room for 40 MB more than the
// process uses, not enough for the 64 MiB it holds. 0 when that is
// out_of_memory with the vector holding just the bytes reported.
int expand_with_little_memory(const Bytes& packed, std::uint32_t count) {
  const rlimit limit{address_space_in_use() + 40'000'000, RLIM_INFINITY};
  ::setrlimit(RLIMIT_AS, &limit);
  std::vector<std::uint8_t> plain;
  const Result result = expand(packed, plain);
  const bool honest = result.plain_size == plain.size() && plain.size() < count &&
                      std::all_of(plain.begin(), plain.end(), [](std::uint8_t b) { return b == 'v'; });
  std::fprintf(stderr, "%s %s\n", std::string(message(result.status)).c_str(), honest ? "honest" : "dishonest");
  return result.status == Status::out_of_memory && honest ? 0 : 1;
}

TEST(OutOfMemory, expanding_into_a_vector_that_cannot_grow_is_out_of_memory) {
  if (kUnderAddressSanitizer) {
    GTEST_SKIP() << "the address sanitizer ends the process where an allocation fails";
  }
  // 64 MiB of one byte: a literal and then matches of 60 bytes.
  constexpr std::uint32_t kPlain = 64u << 20;
  Tokens tokens = {Token::literal('v')};
  tokens.insert(tokens.end(), (kPlain - 1) / 60, Token::match(60, 0));
  const std::uint32_t count = 1 + static_cast<std::uint32_t>((kPlain - 1) / 60 * 60);
  const Bytes packed = packed_file(count, tokens);

  EXPECT_EXIT(std::exit(expand_with_little_memory(packed, count)), ::testing::ExitedWithCode(0),
              "Out of Memory honest");
}

// The program under a limit on its address space, raised step by step from
// too little to start it at all to plenty: where its memory cannot be had it
// says so and fails, and it never dies of an exception let out.
struct LimitedRun {
  int exit_status = -1;  // -1 when it ended on a signal
  int signal = 0;
  std::string output;
};

LimitedRun run_with_address_space(std::uint64_t bytes, const std::vector<std::string>& args,
                                  const fs::path& console) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int console_fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(console_fd, 1);
    ::dup2(console_fd, 2);
    const rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_AS, &limit);
    std::vector<char*> argv = {const_cast<char*>(VEMTO_BINARY)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(VEMTO_BINARY, argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  LimitedRun run;
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  const Bytes text = read_file(console);
  run.output.assign(text.begin(), text.end());
  return run;
}

class ProgramOutOfMemory : public ScratchDir {};

TEST_F(ProgramOutOfMemory, is_reported_not_an_abort_at_any_limit) {
  if (kUnderAddressSanitizer) {
    GTEST_SKIP() << "the address sanitizer's runtime cannot start under a small address space";
  }
  const Bytes plain = generated_text(100000, 48);
  const Bytes packed = packed_by_library(plain);
  write_file(path("plain"), plain);
  write_file(path("packed"), packed);
  for (const bool packs : {true, false}) {
    SCOPED_TRACE(packs ? "e" : "d");
    const Bytes& expected = packs ? packed : plain;
    int out_of_memory = 0;
    LimitedRun run;
    for (std::uint64_t limit = 1u << 20; limit <= 16u << 20; limit += 16u << 10) {
      SCOPED_TRACE(std::to_string(limit) + " bytes of address space");
      run = run_with_address_space(limit, {packs ? "e" : "d", path(packs ? "plain" : "packed"), path("out")},
                                   path("console"));
      EXPECT_NE(run.signal, SIGABRT) << run.output;
      if (run.exit_status == 255) {
        EXPECT_EQ(run.output, "\nOut of Memory\n");
        ++out_of_memory;
      }
      if (run.exit_status == 0) {
        EXPECT_EQ(read_file(path("out")), expected);
        break;
      }
    }
    EXPECT_EQ(run.exit_status, 0) << "no limit was enough";
    EXPECT_GT(out_of_memory, 0) << "no limit was too small for the run but enough to start it";
  }
}

// ---------------------------------------------------------------------------
// Honest sizes after a failure: the bytes really read and written.

TEST(HonestSizes, after_a_failure_are_the_bytes_read_and_written) {
  const Bytes plain = generated_text(30000, 46);
  const Bytes packed = packed_by_library(plain);

  // A cut packed file: the plain bytes written so far, the packed bytes read.
  Bytes out;
  const Result cut = expand(std::span(packed).first(packed.size() / 2), out);
  EXPECT_EQ(cut.status, Status::damaged);
  EXPECT_EQ(cut.plain_size, out.size());
  EXPECT_LT(cut.plain_size, plain.size());
  EXPECT_EQ(cut.packed_size, packed.size() / 2);

  // A header alone that announces bytes: nothing written.
  out.clear();
  const Result header_only = expand(std::span(packed).first(4), out);
  EXPECT_EQ(header_only.plain_size, 0u);
  EXPECT_EQ(header_only.packed_size, 4u);

  // Into a full disk: nothing reached it.
  if (fs::exists("/dev/full")) {
    std::FILE* in = std::tmpfile();
    std::fwrite(packed.data(), 1, packed.size(), in);
    std::fflush(in);
    for (const bool packs : {true, false}) {
      if (packs) {
        std::rewind(in);
        std::fwrite(plain.data(), 1, plain.size(), in);
        std::fflush(in);
        ::ftruncate(::fileno(in), static_cast<off_t>(plain.size()));
      }
      ::lseek(::fileno(in), 0, SEEK_SET);
      const int full = ::open("/dev/full", O_WRONLY);
      const Result result = packs ? pack_fd(::fileno(in), full) : expand_fd(::fileno(in), full);
      ::close(full);
      EXPECT_EQ(result.status, Status::write_error);
      EXPECT_EQ(packs ? result.packed_size : result.plain_size, 0u);
    }
    std::fclose(in);
  }

  // A whole run: the sizes of the two files.
  out.clear();
  const Result whole = expand(packed, out);
  EXPECT_EQ(whole.plain_size, plain.size());
  EXPECT_EQ(whole.packed_size, packed.size());
}

}  // namespace
}  // namespace vemto::testing
