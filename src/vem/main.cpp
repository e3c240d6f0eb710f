// SPDX-License-Identifier: MIT
// vem, unvem, vemcat: the packer with the habits of the usual compression
// tools. One program; the name it is started by chooses what it does:
//
//   vem FILE...      packs each FILE into FILE.vem, keeping FILE
//   unvem FILE.vem   expands into FILE (vem -d)
//   vemcat FILE.vem  expands to standard output (vem -dc)
//
// With no FILE, or "-", it reads standard input and writes standard output.
// Messages go to standard error, one line each: the program's name, the
// file and the reason. Exit status 0: all done; 1: an error on some file
// (the others are still processed); 2: a warning only.
//
// How an output file is written, replaced or removed after a failure or a
// signal is the library's file rules (output.hpp); this file decides which
// file to write and what to tell the user.
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vem/output.hpp"
#include "vem/progress_line.hpp"
#include "vemto/vemto.hpp"

namespace {

enum Outcome { kDone = 0, kError = 1, kWarning = 2 };
enum class Mode { pack, expand, test, list };

struct Settings {
  Mode mode = Mode::pack;
  bool to_stdout = false;
  bool force = false;
  bool remove_input = false;
  bool quiet = false;
  bool verbose = false;
  bool recursive = false;
  unsigned threads = 0;
  std::string suffix = ".vem";
  const char* output = nullptr;  // -o
};

const char* g_program = "vem";
Settings g;
int g_status = kDone;
bool g_listed_header = false;
std::uint64_t g_list_packed = 0, g_list_plain = 0;
int g_list_count = 0;

void note(int outcome) {
  if (outcome == kError || (outcome == kWarning && g_status == kDone)) g_status = outcome;
}

// "vem: NAME: REASON", and the outcome it counts as.
void say(int outcome, const std::string& name, const std::string& reason) {
  note(outcome);
  if (g.quiet && outcome == kWarning) return;
  std::fprintf(stderr, "%s: %s: %s\n", g_program, name.c_str(), reason.c_str());
}

std::string reason_of(vemto::Status status) {
  // Glued files: past a whole file, the rest is either more bytes after a
  // complete packed file or damage, and which cannot be told.
  if (status == vemto::Status::trailing_data) {
    return "more bytes follow a complete packed file, or the file is damaged; the output may not be right";
  }
  return std::string(vemto::message(status));
}

const char* kUsage =
    "Usage: %s [OPTION]... [FILE]...\n"
    "Pack FILEs into FILE.vem (vem), or expand them back (unvem, vem -d; vemcat, vem -dc).\n"
    "With no FILE, or when FILE is -, read standard input and write standard output.\n"
    "\n"
    "  -d, --decompress   expand\n"
    "  -c, --stdout       write to standard output, keep the files\n"
    "  -o, --output=FILE  write to FILE (one input only)\n"
    "  -f, --force        replace existing outputs; read or write packed data on a terminal\n"
    "  -k, --keep         keep the input files (the default)\n"
    "      --rm           remove each input once its output is complete\n"
    "  -t, --test         check packed files by expanding them to nothing\n"
    "  -l, --list         list packed size, plain size, ratio and name\n"
    "  -r, --recursive    go through folders\n"
    "  -S, --suffix=SUF   the packed files' suffix (default .vem)\n"
    "  -T, --threads=N    pack on N threads (0: one per core, at most 8)\n"
    "  -q, --quiet        no warnings, no progress\n"
    "  -v, --verbose      a summary line per file\n"
    "  -h, --help         this text\n"
    "  -V, --version      the version\n"
    "\n"
    "Exit status: 0 all done, 1 an error, 2 a warning only.\n"
    "The fixed command of the format is vemto e|d (vemto(1)).\n";

[[noreturn]] void usage_error(const char* text) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", g_program, text, g_program);
  std::exit(kError);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() > end.size() && text.substr(text.size() - end.size()) == end;
}

// The terminal for the progress line: standard error, when it is one and
// progress is wanted.
std::FILE* progress_terminal() { return !g.quiet && ::isatty(2) ? stderr : nullptr; }

// A FIFO opened without waiting; its reading starts once a writer has come.
void wait_for_a_writer(int fd) {
  pollfd ready{fd, POLLIN, 0};
  while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
}

// One line of the -l table.
void list_line(std::uint64_t packed, std::uint64_t plain, const std::string& name) {
  if (!g_listed_header) {
    std::printf("%12s %12s %7s  %s\n", "packed", "plain", "ratio", "name");
    g_listed_header = true;
  }
  char ratio[16] = "-";
  if (plain > 0) std::snprintf(ratio, sizeof ratio, "%.3f", static_cast<double>(packed) / static_cast<double>(plain));
  std::printf("%12" PRIu64 " %12" PRIu64 " %7s  %s\n", packed, plain, ratio, name.c_str());
}

// -l: the header and the file's size, nothing more (a pipe is read to its
// end to count its bytes).
void list_one(int fd, const struct stat& info, const std::string& name, const std::string& plain_name) {
  std::uint8_t header[4];
  std::size_t got = 0;
  while (got < sizeof header) {
    const ssize_t n = ::read(fd, header + got, sizeof header - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return say(kError, name, std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof header) return say(kError, name, "too short for a packed file");
  std::uint64_t packed = got;
  if (S_ISREG(info.st_mode)) {
    packed = static_cast<std::uint64_t>(info.st_size);
  } else {
    char buffer[1 << 15];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return say(kError, name, std::strerror(errno));
      if (n == 0) break;
      packed += static_cast<std::uint64_t>(n);
    }
  }
  const std::uint64_t plain = vemto::plain_size_of(header).plain_size;
  list_line(packed, plain, plain_name);
  g_list_packed += packed;
  g_list_plain += plain;
  ++g_list_count;
}

// A failed write to standard output whose reader has gone ends the program
// as the signal would, as in any pipeline.
void die_of_broken_pipe() {
  ::signal(SIGPIPE, SIG_DFL);
  ::raise(SIGPIPE);
}

// Runs the codec from in_fd into out_fd; the status, with errno as the call
// left it.
vemto::Result run_codec(int in_fd, int out_fd, const char* shown_name, int& error) {
  vemto::vem::ProgressLine line(progress_terminal(), shown_name);
  const vemto::Progress progress{vemto::vem::ProgressLine::report, &line};
  errno = 0;
  const vemto::Result result = g.mode == Mode::pack
                                   ? vemto::pack_fd(in_fd, out_fd, progress, {g.threads})
                                   : vemto::expand_fd(in_fd, out_fd, progress, vemto::ExpandOptions{true});
  error = errno;
  line.clear();
  return result;
}

void summary(const std::string& name, const vemto::Result& result, double seconds) {
  if (!g.verbose) return;
  if (g.mode == Mode::test) {
    std::fprintf(stderr, "%s: %s: OK\n", g_program, name.c_str());
    return;
  }
  const double ratio = result.plain_size > 0
                           ? static_cast<double>(result.packed_size) / static_cast<double>(result.plain_size)
                           : 0;
  std::fprintf(stderr, "%s: %s: %" PRIu64 " -> %" PRIu64 " bytes (%.3f), %.2f s\n", g_program, name.c_str(),
               g.mode == Mode::pack ? result.plain_size : result.packed_size,
               g.mode == Mode::pack ? result.packed_size : result.plain_size, ratio, seconds);
}

// Reports a codec failure: which file it concerns, and the reason.
void report_failure(const vemto::Result& result, int error, const std::string& in_name,
                    const std::string& out_name) {
  using vemto::Status;
  std::string reason = reason_of(result.status);
  const bool about_output = result.status == Status::write_error;
  // The system's reason, when the failing read or write left one; the
  // library's probes (a seek on a pipe, say) leave others behind.
  const bool io_reason = error == EIO || error == ENOSPC || error == EDQUOT || error == EFBIG || error == EPIPE ||
                         error == EROFS || error == ENXIO || error == ENODEV;
  if ((result.status == Status::write_error || result.status == Status::read_error) && io_reason) {
    reason = std::strerror(error);
  }
  say(kError, about_output ? out_name : in_name, reason);
}

// Asks on the terminal whether to replace `name`; only when standard input
// and standard error are both terminals.
bool may_replace(const std::string& name) {
  if (g.force) return true;
  if (!::isatty(0) || !::isatty(2)) {
    say(kWarning, name, "already exists; not overwritten");
    return false;
  }
  std::fprintf(stderr, "%s: %s already exists; overwrite (y/n) ? ", g_program, name.c_str());
  std::fflush(stderr);
  char answer[64] = {};
  const ssize_t n = ::read(0, answer, sizeof answer - 1);
  if (n > 0 && (answer[0] == 'y' || answer[0] == 'Y')) return true;
  say(kWarning, name, "not overwritten");
  return false;
}

// The metadata a finished output takes from its input: owner and group
// where allowed, the permission bits (never set-user-ID or set-group-ID),
// the access and modification times. (A file replaced keeps the old file's
// bits and owner, by the file rules.)
void copy_metadata(vemto::vem::OutputFile& out, const struct stat& in) {
  if (::fchown(out.fd(), in.st_uid, in.st_gid) != 0 && ::fchown(out.fd(), static_cast<uid_t>(-1), in.st_gid) != 0) {
  }
  (void)::fchmod(out.fd(), in.st_mode & 0777);
  const struct timespec times[2] = {in.st_atim, in.st_mtim};
  out.set_times(times);
}

void process_path(const std::string& name, bool named);

void process_folder(const std::string& name) {
  DIR* const folder = ::opendir(name.c_str());
  if (folder == nullptr) {
    say(kError, name, std::strerror(errno));
    return;
  }
  std::vector<std::string> entries;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view base = entry->d_name;
    if (base == "." || base == "..") continue;
    entries.push_back(name + (ends_with(name, "/") ? "" : "/") + std::string(base));
  }
  ::closedir(folder);
  std::sort(entries.begin(), entries.end());
  for (const std::string& entry : entries) process_path(entry, false);
}

// One input. `named`: given on the command line (not found by -r).
void process_path(const std::string& name, bool named) {
  const bool from_stdin = name == "-";
  const std::string shown = from_stdin ? "(stdin)" : name;
  const bool expanding = g.mode != Mode::pack;

  struct stat info {};
  if (!from_stdin) {
    struct stat link {};
    if (::lstat(name.c_str(), &link) != 0) return say(kError, name, std::strerror(errno));
    if (!named && S_ISLNK(link.st_mode)) return;  // -r does not follow links
    if (::stat(name.c_str(), &info) != 0) return say(kError, name, std::strerror(errno));
    if (S_ISDIR(info.st_mode)) {
      if (g.recursive) return process_folder(name);
      return say(kWarning, name, "is a folder -- ignored");
    }
  }

  // The file to write: standard output, -o, or the name beside the input.
  const bool to_stdout = g.to_stdout || g.mode == Mode::test || g.mode == Mode::list ||
                         (from_stdin && g.output == nullptr);
  std::string out_name;
  if (!to_stdout) {
    if (g.output != nullptr) {
      out_name = g.output;
    } else if (g.mode == Mode::pack) {
      if (ends_with(name, g.suffix)) {
        if (named) say(kWarning, name, "already has the " + g.suffix + " suffix -- unchanged");
        return;
      }
      out_name = name + g.suffix;
    } else {
      if (!ends_with(name, g.suffix)) {
        if (named) say(kWarning, name, "does not end in " + g.suffix + " -- ignored");
        return;
      }
      out_name = name.substr(0, name.size() - g.suffix.size());
    }
  }

  if (!from_stdin && !S_ISREG(info.st_mode) && !to_stdout && g.output == nullptr && !g.force) {
    return say(kWarning, name, "not a regular file -- ignored");
  }

  // Packed data is neither read from nor written to a terminal unless -f.
  const int writes_to = g.mode == Mode::pack && to_stdout ? 1 : -1;
  if (writes_to == 1 && !g.force && ::isatty(1)) {
    return say(kError, "(stdout)", "will not write packed data to a terminal (use -f to force)");
  }

  const int in_fd = from_stdin ? 0 : ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in_fd < 0) return say(kError, name, std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd > 0) ::close(fd);
    }
  } closer{from_stdin ? -1 : in_fd};
  if (from_stdin && ::fstat(0, &info) != 0) return say(kError, shown, std::strerror(errno));
  if (expanding && !g.force && ::isatty(in_fd)) {
    return say(kError, shown, "will not read packed data from a terminal (use -f to force)");
  }
  if (g.mode == Mode::pack && S_ISREG(info.st_mode) &&
      vemto::packed_size_bound(static_cast<std::uint64_t>(info.st_size)) == 0) {
    return say(kError, shown, "4 GiB or more, too large for a packed file");
  }
  if (!from_stdin) {
    if (S_ISFIFO(info.st_mode)) wait_for_a_writer(in_fd);
    ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) & ~O_NONBLOCK);
  }

  if (g.mode == Mode::list) {
    const std::string plain_name = ends_with(name, g.suffix) ? name.substr(0, name.size() - g.suffix.size()) : shown;
    list_one(in_fd, info, shown, plain_name);
    return;
  }

  const auto start = std::chrono::steady_clock::now();
  const auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  int error = 0;

  if (to_stdout) {
    int out_fd = 1;
    int null_fd = -1;
    if (g.mode == Mode::test) {
      null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null_fd < 0) return say(kError, "/dev/null", std::strerror(errno));
      out_fd = null_fd;
    }
    const vemto::Result result = run_codec(in_fd, out_fd, shown.c_str(), error);
    if (null_fd >= 0) ::close(null_fd);
    if (!result.ok()) {
      if (result.status == vemto::Status::write_error && error == EPIPE) die_of_broken_pipe();
      return report_failure(result, error, shown, "(stdout)");
    }
    return summary(shown, result, seconds());
  }

  // To a file: refused when it exists, unless -f or the user says yes.
  struct stat existing {};
  if (!from_stdin && ::stat(out_name.c_str(), &existing) == 0 && same_file(existing, info)) {
    return say(kError, out_name, "is the file to read");
  }
  using vemto::vem::OutputFile;
  OutputFile out(/*keep_new_on_failure=*/false);
  OutputFile::Opened opened = out.open(out_name.c_str(), 0600, g.force ? OutputFile::Existing::replace
                                                                       : OutputFile::Existing::refuse);
  if (opened == OutputFile::Opened::exists) {
    if (!may_replace(out_name)) return;
    opened = out.open(out_name.c_str(), 0600, OutputFile::Existing::replace);
  }
  switch (opened) {
    case OutputFile::Opened::ok: break;
    case OutputFile::Opened::exists:
    case OutputFile::Opened::refused:
      return say(kError, out_name, out.error() != 0 ? std::strerror(out.error()) : "cannot be written");
    case OutputFile::Opened::no_temporary_file:
      return say(kError, out_name, std::string(vemto::message(vemto::Status::temporary_write_error)));
  }
  if (same_file(out.identity(), info)) {
    out.abandon();
    return say(kError, out_name, "is the file to read");
  }
  const vemto::Result result = run_codec(in_fd, out.fd(), shown.c_str(), error);
  if (!result.ok()) {
    out.abandon();
    return report_failure(result, error, shown, out_name);
  }
  if (S_ISREG(info.st_mode)) copy_metadata(out, info);
  if (!out.finish()) {
    return say(kError, out_name, out.error() != 0 ? std::strerror(out.error())
                                                  : std::string(vemto::message(vemto::Status::write_error)));
  }
  summary(shown, result, seconds());
  // The input goes only once its output is complete and closed.
  if (g.remove_input && !from_stdin && ::unlink(name.c_str()) != 0) {
    say(kError, name, std::strerror(errno));
  }
}

// A descriptor 0, 1 or 2 that the program was started without is opened on
// /dev/null, so that no file it opens takes its number.
bool open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return false;
  }
  return true;
}

int run(int argc, char** argv) {
  if (!open_standard_descriptors()) return kError;
  const char* const slash = std::strrchr(argv[0], '/');
  const std::string_view called = slash != nullptr ? slash + 1 : argv[0];
  if (called.starts_with("unvem")) {
    g_program = "unvem";
    g.mode = Mode::expand;
  } else if (called.starts_with("vemcat")) {
    g_program = "vemcat";
    g.mode = Mode::expand;
    g.to_stdout = true;
  }

  enum { kRm = 1000 };
  static const option kOptions[] = {
      {"decompress", no_argument, nullptr, 'd'}, {"uncompress", no_argument, nullptr, 'd'},
      {"stdout", no_argument, nullptr, 'c'},     {"to-stdout", no_argument, nullptr, 'c'},
      {"output", required_argument, nullptr, 'o'}, {"force", no_argument, nullptr, 'f'},
      {"keep", no_argument, nullptr, 'k'},       {"rm", no_argument, nullptr, kRm},
      {"test", no_argument, nullptr, 't'},       {"list", no_argument, nullptr, 'l'},
      {"quiet", no_argument, nullptr, 'q'},      {"verbose", no_argument, nullptr, 'v'},
      {"recursive", no_argument, nullptr, 'r'},  {"suffix", required_argument, nullptr, 'S'},
      {"threads", required_argument, nullptr, 'T'}, {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},    {nullptr, 0, nullptr, 0}};
  opterr = 0;
  for (;;) {
    const int option = ::getopt_long(argc, argv, ":cdfhklo:qrS:tT:vV", kOptions, nullptr);
    if (option == -1) break;
    switch (option) {
      case 'c': g.to_stdout = true; break;
      case 'd': if (g.mode == Mode::pack) g.mode = Mode::expand; break;
      case 'f': g.force = true; break;
      case 'k': g.remove_input = false; break;
      case kRm: g.remove_input = true; break;
      case 'l': g.mode = Mode::list; break;
      case 't': g.mode = Mode::test; break;
      case 'o': g.output = optarg; break;
      case 'q': g.quiet = true; g.verbose = false; break;
      case 'v': g.verbose = true; g.quiet = false; break;
      case 'r': g.recursive = true; break;
      case 'S':
        if (*optarg == '\0' || std::strchr(optarg, '/') != nullptr) usage_error("the suffix must be a name's end, without '/'");
        g.suffix = optarg;
        break;
      case 'T': {
        char* end = nullptr;
        errno = 0;
        const unsigned long count = std::strtoul(optarg, &end, 10);
        if (*optarg < '0' || *optarg > '9' || *end != '\0' || errno != 0 || count > 32) {
          usage_error("-T takes a number of threads from 0 to 32");
        }
        g.threads = static_cast<unsigned>(count);
        break;
      }
      case 'h': std::printf(kUsage, g_program); return kDone;
      case 'V': std::printf("%s (vemto) %s\n", g_program, VEMTO_VERSION_STRING); return kDone;
      case ':': {
        const std::string text = std::string("option requires an argument -- '") +
                                 (optopt != 0 ? std::string(1, static_cast<char>(optopt)) : std::string(argv[optind - 1])) + "'";
        usage_error(text.c_str());
      }
      default: {
        const std::string text = optopt != 0 ? std::string("invalid option -- '") + static_cast<char>(optopt) + "'"
                                             : std::string("unrecognized option '") + argv[optind - 1] + "'";
        usage_error(text.c_str());
      }
    }
  }
  std::vector<std::string> names(argv + optind, argv + argc);
  if (names.empty()) names.emplace_back("-");
  if (g.output != nullptr) {
    if (names.size() != 1 || g.recursive) usage_error("-o takes one input file");
    if (g.to_stdout) usage_error("-o and -c cannot be used together");
  }
  if (g.mode == Mode::test || g.mode == Mode::list) g.remove_input = false;
  if (g.to_stdout) g.remove_input = false;
  for (const std::string& name : names) process_path(name, true);
  if (g.mode == Mode::list && g_list_count > 1) list_line(g_list_packed, g_list_plain, "(total)");
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "%s: (stdout): %s\n", g_program, std::strerror(errno));
    return kError;
  }
  return g_status;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
