// SPDX-License-Identifier: MIT
// The console front end: checks the command line, opens the two files, runs
// one driver and turns its outcome into console text and an exit status.
//
//   vemto e file1 file2   packs file1 into file2
//   vemto d file2 file1   expands file2 into file1
//
// Everything goes to standard output, unless the file to write is standard
// output itself (`/dev/stdout`, or a redirection to the same file): then it
// goes to standard error, and when that is the same file too, nowhere, the
// exit status alone telling. A run that fails exits with -1, which the shell
// sees as 255.
//
// No file is opened before the command letter is accepted, and nothing is
// written until the file to read has been found usable: anything that can
// be read but a folder (a regular file under 4 GiB when packing; a pipe,
// FIFO or device, which packing first reads whole), and not the file to
// write itself. How the file to write is opened, finished and replaced is
// OutputFile's; the closing lines of a good run are printed only once the
// file is complete and closed.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cli/output_file.hpp"
#include "format/format.hpp"
#include "vemto/vemto.hpp"

namespace {

constexpr int kFailure = -1;  // 255 at the shell

constexpr const char* kUsage =
    "'vemto e file1 file2' encodes file1 into file2.\n"
    "'vemto d file2 file1' decodes file2 into file1.\n";

// Where the console text goes; none when it has nowhere to go.
std::FILE* g_console = stdout;

// The program's one fatal-error report, for failures met while running.
int fail(std::string_view message) {
  if (g_console != nullptr) {
    std::fprintf(g_console, "\n%.*s\n", static_cast<int>(message.size()), message.data());
  }
  return kFailure;
}

// The report for a file that cannot be used: its name, and why if we know.
int refuse(const char* name, const char* reason = nullptr) {
  if (g_console == nullptr) return kFailure;
  if (reason != nullptr) {
    std::fprintf(g_console, "??? %s (%s)\n", name, reason);
  } else {
    std::fprintf(g_console, "??? %s\n", name);
  }
  return kFailure;
}

// The running count, overwriting the line before it: bytes read (packing)
// or written (expanding). `console` is the FILE* to print to.
void print_progress(void* console, std::uint64_t done, std::uint64_t) noexcept {
  std::fprintf(static_cast<std::FILE*>(console), "%12" PRIu64 "\r", done);
}

// What ends a good run that held any bytes: the statistics after packing,
// the final count after expanding.
void print_closing_lines(bool packing, const vemto::Result& result) {
  if (g_console == nullptr || result.plain_size == 0) return;
  if (!packing) {
    std::fprintf(g_console, "%12" PRIu64 "\n", result.plain_size);
    return;
  }
  // The counts of a packed file fit 32 bits, and are printed as such.
  const auto plain = static_cast<std::uint32_t>(result.plain_size);
  const auto packed = static_cast<std::uint32_t>(result.packed_size);
  std::fprintf(g_console, "In : %" PRIu32 " bytes\n", plain);
  std::fprintf(g_console, "Out: %" PRIu32 " bytes\n", packed);
  std::fprintf(g_console, "Out/In: %.3f\n", static_cast<double>(packed) / static_cast<double>(plain));
}

// The thread count for packing, from VEMTO_THREADS: a whole number, 1 for
// one thread (the library caps large ones); unset, 0, or anything else
// asks for the library's automatic choice, one per core.
unsigned threads_from_environment() {
  constexpr unsigned automatic = vemto::PackOptions::automatic_threads;
  const char* const text = std::getenv("VEMTO_THREADS");
  if (text == nullptr || *text < '0' || *text > '9') return automatic;
  char* end = nullptr;
  const unsigned long count = std::strtoul(text, &end, 10);
  if (*end != '\0') return automatic;
  return static_cast<unsigned>(std::min<unsigned long>(count, 1024));
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A descriptor 0, 1 or 2 that the program was started without is opened on
// /dev/null, so that no file it opens can take its number: the file to write
// would then receive the console text.
bool open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) return false;
  }
  return true;
}

bool is_descriptor_of(int fd, const struct stat& file) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && same_file(info, file);
}

// The console for a run that writes `out_name`: never the file written.
std::FILE* console_for(const char* out_name) {
  struct stat out {};
  if (::stat(out_name, &out) != 0 || !is_descriptor_of(1, out)) return stdout;
  return is_descriptor_of(2, out) ? nullptr : stderr;
}

// A FIFO is opened without waiting for a writer, so that the checks come
// first; its reading starts once a writer has come (and has written or gone).
void wait_for_a_writer(int fd) {
  pollfd ready{fd, POLLIN, 0};
  while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
}

int run(int argc, char** argv) {
  if (!open_standard_descriptors()) return kFailure;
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
  g_console = console_for(out_name);

  // Non-blocking, so that opening a FIFO cannot hang before the checks.
  const int in_fd = ::open(in_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in_fd < 0) return refuse(in_name);
  struct stat in_info {};
  if (::fstat(in_fd, &in_info) != 0) return refuse(in_name);
  if (S_ISDIR(in_info.st_mode)) return refuse(in_name, "not a regular file");
  if (packing && S_ISREG(in_info.st_mode) && static_cast<std::uint64_t>(in_info.st_size) > vemto::MAX_PLAIN_SIZE) {
    return refuse(in_name, "4 GiB or more");
  }

  struct stat out_info {};
  if (::stat(out_name, &out_info) == 0 && same_file(in_info, out_info)) {
    return refuse(out_name, "the file to read");
  }
  if (S_ISFIFO(in_info.st_mode)) wait_for_a_writer(in_fd);
  ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) & ~O_NONBLOCK);

  // A new file gets the permission bits of a regular file to read, as the
  // umask lets it; set-user-ID, set-group-ID and sticky bits never pass.
  const mode_t new_mode = S_ISREG(in_info.st_mode) ? (in_info.st_mode & 0777) : 0666;
  vemto::cli::OutputFile out(/*keep_new_on_failure=*/!packing);
  switch (out.open(out_name, new_mode)) {
    case vemto::cli::OutputFile::Opened::ok: break;
    case vemto::cli::OutputFile::Opened::refused: return refuse(out_name);
    case vemto::cli::OutputFile::Opened::no_temporary_file:
      return fail(vemto::message(vemto::Status::temporary_write_error));
  }
  if (same_file(in_info, out.identity())) {
    out.abandon();
    return refuse(out_name, "the file to read");
  }

  const vemto::Progress progress{g_console != nullptr ? print_progress : nullptr, g_console};
  vemto::Result result = packing ? vemto::pack_fd(in_fd, out.fd(), progress, {threads_from_environment()})
                                 : vemto::expand_fd(in_fd, out.fd(), progress);
  ::close(in_fd);
  if (result.status == vemto::Status::write_error && out.in_temporary_folder()) {
    result.status = vemto::Status::temporary_write_error;
  }
  if (!result.ok()) {
    out.abandon();
    return fail(vemto::message(result.status));
  }
  if (!out.finish()) return fail(vemto::message(vemto::Status::write_error));
  print_closing_lines(packing, result);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
