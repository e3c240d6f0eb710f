// The console front end: checks the command line, opens the two files, runs
// one driver and turns its outcome into console text and an exit status.
//
//   vemto e file1 file2   packs file1 into file2
//   vemto d file2 file1   expands file2 into file1
//
// Everything goes to standard output. A run that fails exits with -1, which
// the shell sees as 255. No file is opened before the command letter is
// accepted, and the file to write is neither created nor emptied until the
// file to read has been found usable: a regular file (its size is measured
// and read), under 4 GiB when packing, and not the file to write itself.
// Once created, the file to write is left as it is, whatever happens.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "vemto/vemto.hpp"

namespace {

constexpr int kFailure = -1;  // 255 at the shell

constexpr const char* kUsage =
    "'vemto e file1 file2' encodes file1 into file2.\n"
    "'vemto d file2 file1' decodes file2 into file1.\n";

// The program's one fatal-error report, for failures met while running.
int fail(std::string_view message) {
  std::printf("\n%.*s\n", static_cast<int>(message.size()), message.data());
  return kFailure;
}

// The report for a file that cannot be used: its name, and why if we know.
int refuse(const char* name, const char* reason = nullptr) {
  if (reason != nullptr) {
    std::printf("??? %s (%s)\n", name, reason);
  } else {
    std::printf("??? %s\n", name);
  }
  return kFailure;
}

// The running count, overwriting the line before it: bytes read (packing)
// or written (expanding).
void print_progress(void*, std::uint64_t done, std::uint64_t) noexcept {
  std::printf("%12" PRIu64 "\r", done);
}

// After a good run of at least one byte: the statistics of packing, or the
// final count of expanding.
void print_outcome(bool packing, const vemto::Result& result) {
  if (result.plain_size == 0) return;
  if (!packing) {
    std::printf("%12" PRIu64 "\n", result.plain_size);
    return;
  }
  // Counts of a packed file fit 32 bits, and are printed as such.
  const auto plain = static_cast<std::uint32_t>(result.plain_size);
  const auto packed = static_cast<std::uint32_t>(result.packed_size);
  std::printf("In : %" PRIu32 " bytes\n", plain);
  std::printf("Out: %" PRIu32 " bytes\n", packed);
  std::printf("Out/In: %.3f\n", static_cast<double>(packed) / static_cast<double>(plain));
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int run(int argc, char** argv) {
  if (argc != 4) {
    std::fputs(kUsage, stdout);
    return kFailure;
  }
  const std::string_view letter = argv[1];
  if (letter.size() != 1 || std::string_view("DEde").find(letter[0]) == std::string_view::npos) {
    return refuse(argv[1]);
  }
  const bool packing = std::toupper(static_cast<unsigned char>(letter[0])) == 'E';
  const char* const in_name = argv[2];
  const char* const out_name = argv[3];

  // Non-blocking, so that opening a FIFO cannot hang before it is refused.
  const int in_fd = ::open(in_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in_fd < 0) return refuse(in_name);
  struct stat in_info {};
  if (::fstat(in_fd, &in_info) != 0) return refuse(in_name);
  if (!S_ISREG(in_info.st_mode)) return refuse(in_name, "not a regular file");
  ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) & ~O_NONBLOCK);
  if (packing && static_cast<std::uint64_t>(in_info.st_size) > UINT32_MAX) {
    return refuse(in_name, "4 GiB or more");
  }

  struct stat out_info {};
  if (::stat(out_name, &out_info) == 0 && same_file(in_info, out_info)) {
    return refuse(out_name, "the file to read");
  }
  // Not truncated on open: it is checked once more through the descriptor,
  // so that nothing can empty the file to read.
  const int out_fd = ::open(out_name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (out_fd < 0) return refuse(out_name);
  if (::fstat(out_fd, &out_info) != 0) return refuse(out_name);
  if (same_file(in_info, out_info)) return refuse(out_name, "the file to read");
  if (S_ISREG(out_info.st_mode) && ::ftruncate(out_fd, 0) != 0) return refuse(out_name);

  const vemto::Progress progress{print_progress, nullptr};
  vemto::Result result = packing ? vemto::pack_fd(in_fd, out_fd, progress)
                                 : vemto::expand_fd(in_fd, out_fd, progress);
  if (result.ok()) print_outcome(packing, result);
  ::close(in_fd);
  if (::close(out_fd) != 0 && result.ok()) result.status = vemto::Status::write_error;
  if (!result.ok()) return fail(vemto::message(result.status));
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
