// SPDX-License-Identifier: MIT
// Inputs of unknown size: through the library, read whole into a temporary
// file, then packed to the same bytes as the same data in memory (the limit
// is a parameter here, so that passing it takes a few bytes, not 4 GiB);
// through the binary, pipes, FIFOs, devices and a terminal packed to the
// bytes of a regular copy, and a pipe stopped once it passes the limit.
#include <fcntl.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/spool.hpp"
#include "format/format.hpp"
#include "support/case_names.hpp"
#include "support/expected_console.hpp"
#include "support/inputs.hpp"
#include "support/process_support.hpp"
#include "support/test_support.hpp"
#include "vemto/vemto.hpp"

namespace vemto::testing {
namespace {

namespace fs = std::filesystem;

Bytes contents_of(int fd) {
  Bytes bytes;
  std::uint8_t chunk[4096];
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) bytes.insert(bytes.end(), chunk, chunk + got);
  return bytes;
}

// $TMPDIR set for the lifetime of the object.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const std::string& dir) {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TemporaryFolder() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(HoldInTemporary, keeps_every_byte_up_to_the_limit) {
  for (const Bytes& data : {Bytes{}, random_bytes(1000, 60), Bytes(300000, 0),
                            [] {
                              Bytes mixed(200000, 0);
                              const Bytes noise = random_bytes(5000, 61);
                              std::copy(noise.begin(), noise.end(), mixed.begin() + 70000);
                              return mixed;
                            }()}) {
    FedPipe pipe(data);
    int held = -1;
    ASSERT_EQ(hold_in_temporary(pipe.fd(), data.size(), held), Status::ok);
    EXPECT_TRUE(contents_of(held) == data) << data.size() << " bytes";
    ::close(held);
  }
}

TEST(HoldInTemporary, stops_as_soon_as_the_limit_is_passed) {
  // The writer keeps the pipe open: the spool must not wait for its end.
  FedPipe pipe(random_bytes(1001, 62), /*hold_open=*/true);
  int held = -1;
  EXPECT_EQ(hold_in_temporary(pipe.fd(), 1000, held), Status::too_large);
  EXPECT_EQ(held, -1);
}

TEST(HoldInTemporary, leaves_runs_of_zeros_as_holes) {
  FedPipe pipe(Bytes(8 << 20, 0));
  int held = -1;
  ASSERT_EQ(hold_in_temporary(pipe.fd(), MAX_PLAIN_SIZE, held), Status::ok);
  struct stat info {};
  ASSERT_EQ(::fstat(held, &info), 0);
  EXPECT_EQ(info.st_size, 8 << 20);
  EXPECT_LT(info.st_blocks * 512, 1 << 20);
  ::close(held);
}

TEST(HoldInTemporary, reports_a_missing_temporary_folder) {
  const TemporaryFolder missing("/nonexistent/vemto-temporary");
  FedPipe pipe(random_bytes(1000, 63));
  int held = -1;
  EXPECT_EQ(hold_in_temporary(pipe.fd(), MAX_PLAIN_SIZE, held), Status::temporary_write_error);
  EXPECT_EQ(message(Status::temporary_write_error), "Temporary Folder Write Error");
}

// No memory for its block is out_of_memory (not a read error), with nothing
// held and the input left unread.
TEST(HoldInTemporary, reports_no_memory_as_out_of_memory) {
  const Allocator none{[](void*, std::size_t) -> void* { return nullptr; }, [](void*, void*, std::size_t) {}, nullptr};
  FedPipe pipe(random_bytes(1000, 64));
  int held = 7;
  EXPECT_EQ(hold_in_temporary(pipe.fd(), MAX_PLAIN_SIZE, held, none), Status::out_of_memory);
  EXPECT_EQ(held, -1);
  std::uint8_t first = 0;
  EXPECT_EQ(::read(pipe.fd(), &first, 1), 1);
}

class FullTemporaryFolder : public ScratchDir {};

TEST_F(FullTemporaryFolder, is_a_temporary_write_error_not_a_write_error) {
  fs::create_directory(path("small"));
  if (::geteuid() != 0 || ::mount("tmpfs", path("small").c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs (needs root)";
  }
  Result result;
  {
    const TemporaryFolder small(path("small").string());
    FedPipe pipe(random_bytes(300000, 64));
    const int out_fd = ::open(path("packed").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    result = pack_fd(pipe.fd(), out_fd);
    ::close(out_fd);
  }
  ::umount2(path("small").c_str(), MNT_DETACH);
  EXPECT_EQ(result.status, Status::temporary_write_error);
}

TEST(PackFd, packs_a_pipe_to_the_bytes_of_the_same_data_in_memory) {
  for (const Bytes& data : {Bytes{}, bytes_of("a"), random_bytes(100000, 65)}) {
    FedPipe pipe(data);
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    const Result result = pack_fd(pipe.fd(), ::fileno(out));
    ASSERT_TRUE(result.ok()) << message(result.status);
    Bytes expected;
    ASSERT_TRUE(pack(data, expected).ok());
    ::lseek(::fileno(out), 0, SEEK_SET);
    EXPECT_EQ(contents_of(::fileno(out)), expected);
    EXPECT_EQ(result.plain_size, data.size());
    std::fclose(out);
  }
}

TEST(PackFd, packs_a_file_of_proc_by_what_it_holds) {
  const int in_fd = ::open("/proc/self/status", O_RDONLY);
  if (in_fd < 0) GTEST_SKIP() << "no /proc";
  EXPECT_TRUE(size_is_unknown(in_fd));
  std::FILE* out = std::tmpfile();
  const Result result = pack_fd(in_fd, ::fileno(out));
  ::close(in_fd);
  ASSERT_TRUE(result.ok()) << message(result.status);
  ::lseek(::fileno(out), 0, SEEK_SET);
  Bytes plain;
  ASSERT_TRUE(expand(contents_of(::fileno(out)), plain).ok());
  EXPECT_EQ(plain.size(), result.plain_size);
  EXPECT_NE(std::string(plain.begin(), plain.end()).find("Name:"), std::string::npos);
  std::fclose(out);
}

TEST(PackFd, reads_a_regular_file_in_place) {
  std::FILE* in = std::tmpfile();
  const Bytes data = random_bytes(5000, 66);
  std::fwrite(data.data(), 1, data.size(), in);
  std::fflush(in);
  ::lseek(::fileno(in), 0, SEEK_SET);
  EXPECT_FALSE(size_is_unknown(::fileno(in)));  // measured from its position...
  ::lseek(::fileno(in), 0, SEEK_END);
  EXPECT_TRUE(size_is_unknown(::fileno(in)));  // ...and read when that is its end
  std::fclose(in);
}

// ---------------------------------------------------------------------------
// Through the binary: inputs that cannot be measured pack to the bytes of the same data in a
// regular file, with the same console text; expanding reads them as they
// come.

enum class Stream { pipe, fifo, dev_stdin, proc_self_fd, null_device, terminal };

struct StreamCase {
  const char* name;
  Stream kind;
};

class UnmeasurableInput : public ScratchDir, public ::testing::WithParamInterface<StreamCase> {
 protected:
  // Runs `letter` over `data` given through this case's kind of input.
  Finished run_over(const char* letter, const Bytes& data) {
    Launch launch;
    launch.args = {letter, "", path("out").string()};
    fs::remove(path("out"));
    std::thread feeder;
    int feed = -1;
    int master = -1;
    const auto through_pipe = [&](const std::string& name) {
      int fds[2];
      EXPECT_EQ(::pipe(fds), 0);
      launch.stdin_fd = fds[0];
      launch.args[1] = name;
      feed = fds[1];
      return fds[0];
    };
    int child_end = -1;
    switch (GetParam().kind) {
      case Stream::pipe:
      case Stream::dev_stdin: child_end = through_pipe("/dev/stdin"); break;
      case Stream::proc_self_fd: child_end = through_pipe("/proc/self/fd/0"); break;
      case Stream::fifo:
        ::mkfifo(path("fifo").c_str(), 0600);
        launch.args[1] = path("fifo");
        break;
      case Stream::null_device: launch.args[1] = "/dev/null"; break;
      case Stream::terminal: {
        int slave = -1;
        EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        launch.args[1] = ::ttyname(slave);
        ::close(slave);
        break;
      }
    }
    Child child(launch);
    if (child_end >= 0) ::close(child_end);
    if (GetParam().kind == Stream::fifo) feed = ::open(path("fifo").c_str(), O_WRONLY);
    if (GetParam().kind == Stream::terminal) {
      // A line, then the end-of-file character at the start of the next.
      std::string typed(data.begin(), data.end());
      typed += "\x04";
      EXPECT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    }
    if (feed >= 0) {
      feeder = std::thread([feed, &data] {
        feed_pipe(feed, data.data(), data.size(), 7000);
        ::close(feed);
      });
    }
    Finished run = child.wait();
    if (feeder.joinable()) feeder.join();
    if (master >= 0) ::close(master);
    return run;
  }
};

TEST_P(UnmeasurableInput, packs_to_the_bytes_of_a_regular_copy_and_expands) {
  const Stream kind = GetParam().kind;
  const Bytes plain = kind == Stream::null_device ? Bytes{}
                      : kind == Stream::terminal  ? bytes_of("a line typed at a terminal\n")
                                                  : generated_text(300000, 53);
  const Bytes packed = packed_by_library(plain);

  const Finished packing = run_over("e", plain);
  ASSERT_EQ(packing.exit_status, 0) << packing.output;
  EXPECT_EQ(read_file(path("out")), packed);
  EXPECT_EQ(packing.output, pack_console(plain, packed.size()));
  EXPECT_EQ(packing.errors, "");

  if (kind == Stream::null_device || kind == Stream::terminal) return;
  const Finished expanding = run_over("d", packed);
  ASSERT_EQ(expanding.exit_status, 0) << expanding.output;
  EXPECT_TRUE(read_file(path("out")) == plain);
  EXPECT_EQ(expanding.output, expand_console(plain));
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnmeasurableInput,
                         ::testing::Values(StreamCase{"pipe_as_dev_stdin", Stream::dev_stdin},
                                           StreamCase{"pipe_as_proc_self_fd", Stream::proc_self_fd},
                                           StreamCase{"fifo", Stream::fifo},
                                           StreamCase{"null_device", Stream::null_device},
                                           StreamCase{"terminal", Stream::terminal}),
                         case_name);

// The format's limit read from a pipe: the run stops with "Input Too Large"
// once 2^32 bytes have come (one more than the header can count), and not
// before; the file it created is removed. (Zeros cost the temporary folder
// no room.)
class PipeOverTheLimit : public ScratchDir {};

TEST_F(PipeOverTheLimit, stops_once_it_passes_4_GiB) {
  PipedChild piped({"e", "/dev/stdin", path("packed")});
  std::uint64_t accepted = 0;
  std::thread feeder([&] {
    const Bytes zeros(1 << 20, 0);
    for (std::size_t put = 1; put > 0; accepted += put) {
      put = feed_pipe(piped.feed(), zeros.data(), zeros.size(), zeros.size());
    }
  });
  feeder.join();
  piped.close_feed();
  const Finished run = piped.child().wait();

  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.output, "\nInput Too Large\n");
  EXPECT_GE(accepted, std::uint64_t{1} << 32);
  // What the pipe and the last read could still hold beyond the limit.
  EXPECT_LE(accepted, (std::uint64_t{1} << 32) + (4u << 20));
  EXPECT_FALSE(fs::exists(path("packed")));
}

}  // namespace
}  // namespace vemto::testing
