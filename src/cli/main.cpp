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
// write itself. Those checks, and how the file to write is opened, finished
// and replaced, are the library's (driver/file_job.hpp over
// platform/output_file.hpp); the closing lines of a good run are printed
// only once the file is complete and closed.
#include <fcntl.h>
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

#include "driver/file_job.hpp"
#include "platform/file_io.hpp"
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
void print_closing_lines(bool packing, const vemto::FileOutcome& result) {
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
  return ::fstat(fd, &info) == 0 && vemto::platform::same_file(info, file);
}

// The console for a run that writes `out_name`: never the file written.
std::FILE* console_for(const char* out_name) {
  struct stat out {};
  if (::stat(out_name, &out) != 0 || !is_descriptor_of(1, out)) return stdout;
  return is_descriptor_of(2, out) ? nullptr : stderr;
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

  vemto::FileJob job;
  job.packing = packing;
  job.input_path = in_name;
  job.output_path = out_name;
  job.threads = threads_from_environment();
  job.keep_partial = !packing;
  job.handle_signals = true;
  job.progress = {g_console != nullptr ? print_progress : nullptr, g_console};
  const vemto::FileOutcome result = vemto::run_file_job(job);
  const char* const failed_name = result.failed == vemto::FileRole::input ? in_name : out_name;
  switch (result.refusal) {
    case vemto::Refusal::none: break;
    case vemto::Refusal::cannot_open:
    case vemto::Refusal::exists: return refuse(failed_name);
    case vemto::Refusal::folder: return refuse(in_name, "not a regular file");
    case vemto::Refusal::too_large: return refuse(in_name, "4 GiB or more");
    case vemto::Refusal::same_file: return refuse(out_name, "the file to read");
  }
  if (!result.ok()) return fail(vemto::message(result.status));
  print_closing_lines(packing, result);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
