// SPDX-License-Identifier: MIT
// Inputs of unknown size through the library: read whole into a temporary
// file, then packed to the same bytes as the same data in memory. The limit
// is a parameter here, so that passing it takes a few bytes, not 4 GiB.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "driver/spool.hpp"
#include "format/format.hpp"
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

}  // namespace
}  // namespace vemto::testing
