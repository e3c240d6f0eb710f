// SPDX-License-Identifier: MIT
// How the binary writes the file to write, run for real on files in a
// scratch folder: an existing file is replaced only by a finished run (by
// rename, or by a copy for hard links and folders that cannot take a new
// file), new files get the input's permission bits under the umask, and
// standard output serves as the file to write in a filter. Cases that need
// root (another owner, a tiny file system) run as root and are skipped
// otherwise.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/case_names.hpp"
#include "support/expected_console.hpp"
#include "support/inputs.hpp"
#include "support/process_support.hpp"
#include "vemto/vemto.hpp"

namespace vemto::testing {
namespace {

namespace fs = std::filesystem;

const Bytes kOldBytes = bytes_of("what the file to write held before the run");

struct stat status_of(const fs::path& name) {
  struct stat info {};
  EXPECT_EQ(::lstat(name.c_str(), &info), 0) << name;
  return info;
}

mode_t mode_of(const fs::path& name) { return status_of(name).st_mode & 07777; }

// Names in the folder that no test made: temporary files left behind.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".vemto-", 0) == 0) found.push_back(name);
  }
  return found;
}

// A small file system of its own (a tmpfs of 64 KiB), for a disk that fills
// up; only root may mount one.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at) : at_(at) {
    fs::create_directories(at_);
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// ---------------------------------------------------------------------------
// An existing file and a run that fails: the file keeps its bytes and its
// mode, and no temporary file is left in the folder.

struct FailingRunCase {
  const char* name;
  const char* letter;
  Bytes input;  // the file to read, or what a pipe gives when `through_pipe`
  bool through_pipe;
  std::string message;
};

class ExistingFileAndAFailingRun : public ScratchDir,
                                   public ::testing::WithParamInterface<FailingRunCase> {};

TEST_P(ExistingFileAndAFailingRun, leaves_the_file_as_it_was) {
  const FailingRunCase& c = GetParam();
  write_file(path("in"), c.input);
  write_file(path("old"), kOldBytes);
  ::chmod(path("old").c_str(), 0640);
  const auto before = snapshot(dir_);
  const ino_t inode = status_of(path("old")).st_ino;

  Launch launch;
  FedPipe pipe(c.input);
  if (c.through_pipe) {
    // Reading a pipe needs a temporary folder, and this one is missing.
    launch.stdin_fd = pipe.fd();
    launch.args = {c.letter, "/dev/stdin", path("old")};
    launch.env = {{"TMPDIR", path("missing").string()}};
  } else {
    launch.args = {c.letter, path("in"), path("old")};
  }
  const Finished run = vemto::testing::run(launch);

  EXPECT_EQ(run.exit_status, 255);
  EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  EXPECT_EQ(snapshot(dir_), before);
  EXPECT_EQ(mode_of(path("old")), 0640u);
  EXPECT_EQ(status_of(path("old")).st_ino, inode);
}

Bytes cut_packed_file() {
  Bytes packed = packed_by_library(generated_text(200000, 40));
  packed.resize(packed.size() / 2);
  return packed;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ExistingFileAndAFailingRun,
    ::testing::Values(
        FailingRunCase{"d_of_a_damaged_file", "d", cut_packed_file(), false, "\nDamaged Packed File\n"},
        FailingRunCase{"d_of_a_file_shorter_than_its_header", "d", Bytes{1, 2}, false, "\nRead Error\n"},
        FailingRunCase{"e_of_a_pipe_without_a_temporary_folder", "e", generated_text(5000, 41), true,
                       "\nTemporary Folder Write Error\n"}),
    case_name);

// A disk too full for the new bytes: the temporary file beside the old one
// cannot be written, and the old file stays.
class ExistingFileOnAFullDisk : public ScratchDir {};

TEST_F(ExistingFileOnAFullDisk, keeps_its_bytes_and_nothing_is_left_over) {
  SmallDisk disk(path("disk"));
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs (needs root)";
  const Bytes plain = random_bytes(200000, 42);
  write_file(path("in"), plain);
  write_file(path("disk/old"), kOldBytes);
  const auto before = snapshot(path("disk"));

  const RunResult run = run_vemto({"e", path("in"), path("disk/old")});

  EXPECT_EQ(run.exit_status, 255);
  EXPECT_NE(run.output.find("\nWrite Error\n"), std::string::npos);
  EXPECT_EQ(run.output.find("In : "), std::string::npos);
  EXPECT_EQ(snapshot(path("disk")), before);
}

// ---------------------------------------------------------------------------
// An existing file and a signal in the middle of the run: the run ends as
// the signal would end it, the old file is as it was and the temporary file
// is gone. A new file that the run created is removed.

struct SignalCase {
  const char* name;
  int signal;
  bool existing;
};

class StoppedBySignal : public ScratchDir, public ::testing::WithParamInterface<SignalCase> {
 protected:
  // Large enough that a run on one thread is still far from its end when
  // the signal comes, however slowly a busy machine runs the test.
  static void SetUpTestSuite() { big_ = new Bytes(generated_text(48 << 20, 43)); }
  static void TearDownTestSuite() {
    delete big_;
    big_ = nullptr;
  }
  static Bytes* big_;
};
Bytes* StoppedBySignal::big_ = nullptr;

// Waits until `ready` holds, for at most a minute.
template <class Ready>
bool wait_until(Ready ready) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The size of the file in `dir` whose name starts with `prefix`, or -1.
std::intmax_t size_of_first(const fs::path& dir, const std::string& prefix) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) {
      const auto size = entry.file_size(error);
      return error ? -1 : static_cast<std::intmax_t>(size);
    }
  }
  return -1;
}

TEST_P(StoppedBySignal, removes_what_the_run_made_and_keeps_the_old_file) {
  const SignalCase& c = GetParam();
  fs::create_directory(path("in_dir"));
  fs::create_directory(path("out"));
  write_file(path("in_dir/big"), *big_);
  if (c.existing) write_file(path("out/file"), kOldBytes);
  const auto before = snapshot(path("out"));

  Launch launch;
  launch.args = {"e", path("in_dir/big"), path("out/file")};
  launch.env = {{"VEMTO_THREADS", "1"}};
  Child child(launch);
  // Once part of the packed bytes is on the disk, the run is in its middle.
  const std::string written = c.existing ? ".vemto-" : "file";
  ASSERT_TRUE(wait_until([&] { return size_of_first(path("out"), written) > 0; }));
  ::kill(child.pid(), c.signal);
  const Finished run = child.wait();

  EXPECT_EQ(run.signal, c.signal);
  EXPECT_EQ(run.exit_status, -1);
  EXPECT_EQ(snapshot(path("out")), before);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StoppedBySignal,
    ::testing::Values(SignalCase{"sigint_over_an_existing_file", SIGINT, true},
                      SignalCase{"sigterm_over_an_existing_file", SIGTERM, true},
                      SignalCase{"sighup_over_an_existing_file", SIGHUP, true},
                      SignalCase{"sigpipe_over_an_existing_file", SIGPIPE, true},
                      SignalCase{"sigint_into_a_new_file", SIGINT, false},
                      SignalCase{"sigterm_into_a_new_file", SIGTERM, false}),
    case_name);

// Expanding from a pipe that the test holds open: the run waits for more in
// the middle of its output, a new file or a temporary one, and is stopped
// there.
class StoppedWhileReadingAPipe : public ScratchDir, public ::testing::WithParamInterface<bool> {};

TEST_P(StoppedWhileReadingAPipe, removes_what_the_run_made) {
  const bool existing = GetParam();
  const Bytes packed = packed_by_library(random_bytes(400000, 44));
  if (existing) write_file(path("file"), kOldBytes);
  const auto before = snapshot(dir_);
  PipedChild piped({"d", "/dev/stdin", path("file")});
  std::thread feeder([&] { feed_pipe(piped.feed(), packed.data(), packed.size() / 2); });
  const std::string written = existing ? ".vemto-" : "file";
  ASSERT_TRUE(wait_until([&] { return size_of_first(dir_, written) > 0; }));
  ::kill(piped.child().pid(), SIGINT);
  const Finished run = piped.child().wait();
  feeder.join();
  piped.close_feed();

  EXPECT_EQ(run.signal, SIGINT);
  EXPECT_EQ(snapshot(dir_), before);
}

INSTANTIATE_TEST_SUITE_P(Outputs, StoppedWhileReadingAPipe, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "existing" : "new"; });

// Another program moves its own finished file to the name that this run
// created, and then this run is stopped: that file stays, for it is not the
// one this run made.
class StoppedAfterAnotherFileTookTheName : public ScratchDir {};

TEST_F(StoppedAfterAnotherFileTookTheName, leaves_that_file) {
  const Bytes theirs = bytes_of("another program's complete file");
  const Bytes packed = packed_by_library(random_bytes(20000, 63));
  for (const char* letter : {"e", "d"}) {
    SCOPED_TRACE(letter);
    fs::remove(path("file"));
    write_file(path("theirs"), theirs);
    PipedChild piped({letter, "/dev/stdin", path("file")});
    // A first piece, which the run waits for before it opens the file; the
    // rest never comes.
    ASSERT_EQ(feed_pipe(piped.feed(), packed.data(), packed.size() / 2), packed.size() / 2);
    ASSERT_TRUE(wait_until([&] { return fs::exists(path("file")); }));
    ASSERT_EQ(::rename(path("theirs").c_str(), path("file").c_str()), 0);
    ::kill(piped.child().pid(), SIGTERM);
    const Finished run = piped.child().wait();

    EXPECT_EQ(run.signal, SIGTERM);
    EXPECT_EQ(read_file(path("file")), theirs);
  }
}

// Every other signal from outside whose default action ends the process
// does as SIGINT does: the run made a new file, or a temporary one beside an
// existing file, and is stopped while it waits for more input.
class StoppedByAnyEndingSignal : public ScratchDir {};

TEST_F(StoppedByAnyEndingSignal, removes_what_the_run_made) {
  const Bytes packed = packed_by_library(random_bytes(20000, 64));
  std::vector<int> signals = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO};
#if defined(SIGPWR)
  signals.push_back(SIGPWR);
#endif
  signals.push_back(SIGRTMIN + 1);
  signals.push_back(SIGRTMAX);
  for (const int signal : signals) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(std::string(::strsignal(signal)) + (existing ? ", existing file" : ", new file"));
      fs::remove(path("file"));
      if (existing) write_file(path("file"), kOldBytes);
      const auto before = snapshot(dir_);
      PipedChild piped({"d", "/dev/stdin", path("file")});
      ASSERT_EQ(feed_pipe(piped.feed(), packed.data(), packed.size() / 2), packed.size() / 2);
      const std::string made = existing ? ".vemto-" : "file";
      ASSERT_TRUE(wait_until([&] { return size_of_first(dir_, made) >= 0; }));
      ::kill(piped.child().pid(), signal);
      const Finished run = piped.child().wait();

      EXPECT_EQ(run.signal, signal);
      EXPECT_EQ(snapshot(dir_), before);
    }
  }
}

// A file-size limit (`ulimit -f`) that the output passes: the write fails
// with EFBIG rather than the process dying of SIGXFSZ, the run says "Write
// Error", and nothing of it is left: no temporary file, no partial packed
// file, the old file as it was.
class FileSizeLimit : public ScratchDir {};

TEST_F(FileSizeLimit, is_a_write_error_and_nothing_is_left) {
  write_file(path("in"), random_bytes(200000, 60));
  fs::create_directory(path("out"));
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing file" : "new file");
    if (existing) write_file(path("out/file"), kOldBytes);
    const auto before = snapshot(path("out"));
    Launch launch;
    launch.args = {"e", path("in"), path("out/file")};
    launch.file_size_limit = 64 << 10;
    const Finished run = vemto::testing::run(launch);

    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_status, 255);
    EXPECT_NE(run.output.find("\nWrite Error\n"), std::string::npos) << run.output;
    EXPECT_EQ(snapshot(path("out")), before);
  }
}

// Many runs that make the same new file at once: each finds it missing, and
// all but the first find it there when they create it exclusively. They go
// on as over an existing file, so every run succeeds and the file ends
// whole.
class ManyRunsOnOneNewName : public ScratchDir {};

TEST_F(ManyRunsOnOneNewName, all_succeed_and_the_file_is_whole) {
  const Bytes plain = generated_text(2000, 61);
  write_file(path("in"), plain);
  const Bytes packed = packed_by_library(plain);
  constexpr int kRounds = 6;
  constexpr int kRuns = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove(path("out"));
    std::vector<std::unique_ptr<Child>> children;
    Launch launch;
    launch.args = {"e", path("in"), path("out")};
    for (int i = 0; i < kRuns; ++i) children.push_back(std::make_unique<Child>(launch));
    for (auto& child : children) {
      const Finished run = child->wait();
      EXPECT_EQ(run.exit_status, 0) << run.output;
      EXPECT_EQ(run.output, pack_console(plain, packed.size()));
    }
    EXPECT_EQ(read_file(path("out")), packed);
    EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
  }
}

// ---------------------------------------------------------------------------
// A good run over an existing file: replaced by a new file that keeps the
// old one's permission bits (never set-user-ID or set-group-ID), owner and
// group.

struct ReplaceCase {
  const char* name;
  mode_t old_mode;
  mode_t expected_mode;
};

class ExistingFileReplaced : public ScratchDir, public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(ExistingFileReplaced, keeps_its_mode_and_owner) {
  const ReplaceCase& c = GetParam();
  const Bytes plain = generated_text(3000, 45);
  write_file(path("in"), plain);
  ::chmod(path("in").c_str(), 0600);
  write_file(path("old"), kOldBytes);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path("old").c_str(), kNobody, kNobody), 0);
  }
  // After the owner, whose change clears the set-user-ID bit.
  ::chmod(path("old").c_str(), c.old_mode);
  ASSERT_EQ(mode_of(path("old")), c.old_mode);

  const RunResult run = run_vemto({"e", path("in"), path("old")});

  ASSERT_EQ(run.exit_status, 0) << run.output;
  const Bytes packed = packed_by_library(plain);
  EXPECT_EQ(run.output, pack_console(plain, packed.size()));
  EXPECT_EQ(read_file(path("old")), packed);
  EXPECT_EQ(mode_of(path("old")), c.expected_mode);
  if (root) {
    EXPECT_EQ(status_of(path("old")).st_uid, kNobody);
    EXPECT_EQ(status_of(path("old")).st_gid, kNobody);
  }
  EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ExistingFileReplaced,
    ::testing::Values(ReplaceCase{"mode_640", 0640, 0640}, ReplaceCase{"mode_664", 0664, 0664},
                      ReplaceCase{"mode_444", 0444, 0444},
                      ReplaceCase{"set_user_id_dropped", 04755, 0755},
                      ReplaceCase{"set_group_id_dropped", 02750, 0750}),
    case_name);

// A symbolic link as the file to write: the file it points to is replaced,
// and the link stays a link. A link that points nowhere yet makes the file.
class SymbolicLinkToWrite : public ScratchDir {};

TEST_F(SymbolicLinkToWrite, replaces_the_file_it_points_to) {
  const Bytes plain = generated_text(3000, 46);
  write_file(path("in"), plain);
  fs::create_directory(path("real"));
  write_file(path("real/file"), kOldBytes);
  ::chmod(path("real/file").c_str(), 0604);
  fs::create_symlink("real/file", path("link"));
  fs::create_symlink("real/new", path("dangling"));

  for (const char* name : {"link", "dangling"}) {
    SCOPED_TRACE(name);
    const RunResult run = run_vemto({"e", path("in"), path(name)});
    ASSERT_EQ(run.exit_status, 0) << run.output;
    EXPECT_TRUE(fs::is_symlink(path(name)));
  }
  EXPECT_EQ(fs::read_symlink(path("link")), "real/file");
  EXPECT_EQ(read_file(path("real/file")), packed_by_library(plain));
  EXPECT_EQ(mode_of(path("real/file")), 0604u);
  EXPECT_EQ(read_file(path("real/new")), packed_by_library(plain));
  EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
  EXPECT_EQ(leftovers(path("real")), std::vector<std::string>{});
}

// A file with two names: both see the new bytes, in the same file.
class HardLinkToWrite : public ScratchDir {};

TEST_F(HardLinkToWrite, every_name_sees_the_new_bytes) {
  const Bytes plain = generated_text(3000, 47);
  write_file(path("in"), plain);
  write_file(path("one"), kOldBytes);
  ::chmod(path("one").c_str(), 04751);
  fs::create_hard_link(path("one"), path("two"));
  const ino_t inode = status_of(path("one")).st_ino;

  const RunResult run = run_vemto({"e", path("in"), path("two")});

  ASSERT_EQ(run.exit_status, 0) << run.output;
  EXPECT_EQ(run.output, pack_console(plain, packed_by_library(plain).size()));
  for (const char* name : {"one", "two"}) {
    EXPECT_EQ(read_file(path(name)), packed_by_library(plain)) << name;
    EXPECT_EQ(status_of(path(name)).st_ino, inode) << name;
  }
  EXPECT_EQ(mode_of(path("one")), 0751u);
  EXPECT_EQ(status_of(path("one")).st_nlink, 2u);
  EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});

  // A shorter result leaves no tail of the longer old bytes.
  write_file(path("in"), bytes_of("x"));
  ASSERT_EQ(run_vemto({"e", path("in"), path("one")}).exit_status, 0);
  EXPECT_EQ(read_file(path("two")), packed_by_library(bytes_of("x")));
}

// A file mounted on another's name (a bind mount, as containers use) cannot
// be renamed over: the new bytes are copied into it, and the mount stays.
class BindMountedFileToWrite : public ScratchDir {};

TEST_F(BindMountedFileToWrite, gets_the_new_bytes_in_place) {
  const Bytes plain = generated_text(3000, 59);
  write_file(path("in"), plain);
  write_file(path("source"), kOldBytes);
  write_file(path("mounted"), bytes_of("hidden under the mount"));
  if (::geteuid() != 0 || ::mount(path("source").c_str(), path("mounted").c_str(), nullptr, MS_BIND,
                                  nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount a file (needs root)";
  }
  const RunResult run = run_vemto({"e", path("in"), path("mounted")});
  const Bytes through_mount = read_file(path("mounted"));
  const bool still_mounted = status_of(path("mounted")).st_ino == status_of(path("source")).st_ino;
  ::umount2(path("mounted").c_str(), MNT_DETACH);

  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_EQ(run.output, pack_console(plain, packed_by_library(plain).size()));
  EXPECT_TRUE(still_mounted);
  EXPECT_EQ(through_mount, packed_by_library(plain));
  EXPECT_EQ(read_file(path("source")), packed_by_library(plain));
  EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
}

// The finished bytes for a file with two names wait in the temporary
// folder: one that is missing or fills up stops the run with its own
// message, before the old bytes are touched.
class HardLinkWithoutTemporaryRoom : public ScratchDir {};

TEST_F(HardLinkWithoutTemporaryRoom, leaves_both_names_as_they_were) {
  SmallDisk small(path("small"));
  const Bytes plain = random_bytes(300000, 58);
  write_file(path("in"), plain);
  write_file(path("one"), kOldBytes);
  fs::create_hard_link(path("one"), path("two"));
  const std::string progress = progress_text(read_counts(step_lengths(plain), plain.size()));

  struct Case {
    const char* name;
    fs::path folder;
    std::string console;
  };
  std::vector<Case> cases = {{"missing", path("missing"), "\nTemporary Folder Write Error\n"}};
  if (small.mounted()) {
    cases.push_back({"full", path("small"), "\nTemporary Folder Write Error\n"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = snapshot(dir_);
    Launch launch;
    launch.args = {"e", path("in"), path("two")};
    launch.env = {{"TMPDIR", c.folder.string()}};
    const Finished run = vemto::testing::run(launch);
    EXPECT_EQ(run.exit_status, 255);
    if (std::string(c.name) == "missing") {
      EXPECT_EQ(run.output, c.console);
    } else {
      // The room runs out part way, after some progress.
      ASSERT_GT(run.output.size(), c.console.size());
      EXPECT_EQ(run.output.substr(run.output.size() - c.console.size()), c.console);
      EXPECT_EQ(progress.substr(0, run.output.size() - c.console.size()),
                run.output.substr(0, run.output.size() - c.console.size()));
    }
    EXPECT_EQ(snapshot(dir_), before);
  }
  if (!small.mounted()) GTEST_SKIP() << "the full folder needs a small tmpfs (root)";
}

// A folder that cannot take a new file, holding a file that may be written:
// the new bytes are copied over the file's. Root may create files anywhere,
// so the run is made as the user nobody, who owns the file but not the
// folder; a file nobody may not write is refused as before.
class FolderThatCannotTakeAFile : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the binary as another user";
    // A build inside a private folder (a package build in a scratch folder
    // of mode 0700, say) cannot be run by another user at all.
    for (const fs::path& reached : {fs::path(VEMTO_BINARY), fs::path(dir_)}) {
      for (fs::path up = reached.parent_path(); !up.empty() && up != up.root_path(); up = up.parent_path()) {
        if ((fs::status(up).permissions() & fs::perms::others_exec) == fs::perms::none) {
          GTEST_SKIP() << up << " is closed to other users, so nobody cannot run " << VEMTO_BINARY;
        }
      }
    }
    fs::permissions(dir_, fs::perms(0755));
    fs::create_directory(path("closed"));
    fs::permissions(path("closed"), fs::perms(0755));
  }
  Finished run_as_nobody(const std::vector<std::string>& args) {
    Launch launch;
    launch.args = args;
    launch.as_nobody = true;
    launch.env = {{"TMPDIR", "/tmp"}};
    return run(launch);
  }
};

TEST_F(FolderThatCannotTakeAFile, gets_the_new_bytes_copied_over_its_file) {
  const Bytes plain = generated_text(3000, 48);
  write_file(path("in"), plain);
  ::chmod(path("in").c_str(), 0644);
  write_file(path("closed/file"), kOldBytes);
  ASSERT_EQ(::chown(path("closed/file").c_str(), kNobody, kNobody), 0);
  const ino_t inode = status_of(path("closed/file")).st_ino;

  const Finished run = run_as_nobody({"e", path("in"), path("closed/file")});

  ASSERT_EQ(run.exit_status, 0) << run.output;
  EXPECT_EQ(run.output, pack_console(plain, packed_by_library(plain).size()));
  EXPECT_EQ(read_file(path("closed/file")), packed_by_library(plain));
  EXPECT_EQ(status_of(path("closed/file")).st_ino, inode);
  EXPECT_EQ(leftovers(path("closed")), std::vector<std::string>{});
}

TEST_F(FolderThatCannotTakeAFile, refuses_a_file_that_may_not_be_written) {
  write_file(path("in"), generated_text(3000, 49));
  ::chmod(path("in").c_str(), 0644);
  write_file(path("closed/file"), kOldBytes);
  ::chmod(path("closed/file").c_str(), 0644);
  const auto before = snapshot(path("closed"));

  const Finished run = run_as_nobody({"e", path("in"), path("closed/file")});

  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.output, "??? " + path("closed/file").string() + "\n");
  EXPECT_EQ(snapshot(path("closed")), before);
}

// A sticky folder that everyone may write (/tmp, say), holding a file that
// another user owns but lets nobody write: the rename over it is not allowed
// there, so the new bytes are copied over its own instead.
TEST_F(FolderThatCannotTakeAFile, sticky_and_open_to_all_gets_the_new_bytes_copied_over_anothers_file) {
  fs::create_directory(path("sticky"));
  fs::permissions(path("sticky"), fs::perms(01777));
  const Bytes plain = generated_text(3000, 62);
  write_file(path("in"), plain);
  ::chmod(path("in").c_str(), 0644);
  write_file(path("sticky/file"), kOldBytes);
  ::chmod(path("sticky/file").c_str(), 0666);
  const ino_t inode = status_of(path("sticky/file")).st_ino;

  const Finished run = run_as_nobody({"e", path("in"), path("sticky/file")});

  ASSERT_EQ(run.exit_status, 0) << run.output;
  EXPECT_EQ(run.output, pack_console(plain, packed_by_library(plain).size()));
  EXPECT_EQ(read_file(path("sticky/file")), packed_by_library(plain));
  EXPECT_EQ(status_of(path("sticky/file")).st_ino, inode);
  EXPECT_EQ(status_of(path("sticky/file")).st_uid, 0u);
  EXPECT_EQ(leftovers(path("sticky")), std::vector<std::string>{});
}

// The same folder on a full disk: the room for the new bytes is reserved
// before the old ones are overwritten, so the file stays whole, and the
// statistics are not printed, as the output was never complete.
TEST_F(FolderThatCannotTakeAFile, on_a_full_disk_keeps_its_bytes_and_prints_no_statistics) {
  SmallDisk disk(path("closed/disk"));
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs";
  fs::permissions(path("closed/disk"), fs::perms(0755));
  const Bytes plain = random_bytes(200000, 50);
  write_file(path("in"), plain);
  ::chmod(path("in").c_str(), 0644);
  write_file(path("closed/disk/file"), kOldBytes);
  ASSERT_EQ(::chown(path("closed/disk/file").c_str(), kNobody, kNobody), 0);
  const auto before = snapshot(path("closed/disk"));

  const Finished run = run_as_nobody({"e", path("in"), path("closed/disk/file")});

  EXPECT_EQ(run.exit_status, 255);
  const std::string progress = progress_text(read_counts(step_lengths(plain), plain.size()));
  EXPECT_EQ(run.output, progress + "\nWrite Error\n");
  EXPECT_EQ(snapshot(path("closed/disk")), before);
}

// ---------------------------------------------------------------------------
// New files: the input's permission bits as the umask lets them, never a
// set-user-ID, set-group-ID or sticky bit.

struct NewModeCase {
  const char* name;
  mode_t input_mode;
  int umask;
  mode_t expected;
};

class NewFileMode : public ScratchDir, public ::testing::WithParamInterface<NewModeCase> {};

TEST_P(NewFileMode, is_the_input_mode_under_the_umask) {
  const NewModeCase& c = GetParam();
  const Bytes plain = generated_text(2000, 51);
  write_file(path("in"), plain);
  ::chmod(path("in").c_str(), c.input_mode);
  for (const char* letter : {"e", "d"}) {
    SCOPED_TRACE(letter);
    const bool packs = std::string(letter) == "e";
    if (!packs) write_file(path("in"), packed_by_library(plain));
    ::chmod(path("in").c_str(), c.input_mode);
    fs::remove(path("out"));
    Launch launch;
    launch.args = {letter, path("in"), path("out")};
    launch.umask = c.umask;
    const Finished run = vemto::testing::run(launch);
    ASSERT_EQ(run.exit_status, 0) << run.output;
    EXPECT_EQ(read_file(path("out")), packs ? packed_by_library(plain) : plain);
    EXPECT_EQ(mode_of(path("out")), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, NewFileMode,
    ::testing::Values(NewModeCase{"private_600", 0600, 022, 0600},
                      NewModeCase{"usual_644", 0644, 022, 0644},
                      NewModeCase{"program_755", 0755, 022, 0755},
                      NewModeCase{"group_664_under_002", 0664, 002, 0664},
                      NewModeCase{"open_666_under_077", 0666, 077, 0600},
                      NewModeCase{"usual_644_under_027", 0644, 027, 0640},
                      NewModeCase{"set_user_id_dropped", 04755, 022, 0755},
                      NewModeCase{"set_group_id_dropped", 02755, 0, 0755},
                      NewModeCase{"sticky_dropped", 01777, 0, 0777}),
    case_name);

// A packing run that fails removes the file it created: no packed file is
// left that could look whole. (An expansion keeps its partial output.)
class NewFileAndAFailingPack : public ScratchDir {};

TEST_F(NewFileAndAFailingPack, leaves_no_packed_file) {
  FedPipe pipe(generated_text(5000, 52));
  Launch launch;
  launch.stdin_fd = pipe.fd();
  launch.args = {"e", "/dev/stdin", path("packed")};
  launch.env = {{"TMPDIR", path("missing").string()}};
  const Finished run = vemto::testing::run(launch);

  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.output, "\nTemporary Folder Write Error\n");
  EXPECT_FALSE(fs::exists(path("packed")));
}

// (Inputs that cannot be measured, a pipe over the limit:
// unknown_size_input_test.cpp.)

// ---------------------------------------------------------------------------
// Standard output as the file to write: the console text goes to standard
// error, or nowhere when that is the same file, and the file holds exactly
// the packed or expanded bytes. Run through the shell, as users run it.

struct ConsoleAwayCase {
  const char* name;
  const char* letter;
  const char* command;  // $V is the binary; in, out and err are in the folder
  bool console_on_errors;
};

class StandardOutputAsTheFileToWrite : public ScratchDir,
                                       public ::testing::WithParamInterface<ConsoleAwayCase> {};

TEST_P(StandardOutputAsTheFileToWrite, keeps_the_console_text_out_of_the_data) {
  const ConsoleAwayCase& c = GetParam();
  const bool packs = std::string(c.letter) == "e";
  const Bytes plain = generated_text(5000, 54);
  const Bytes packed = packed_by_library(plain);
  write_file(path("in"), packs ? plain : packed);
  write_file(path("out"), kOldBytes);

  Launch launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", std::string("cd \"$0\" && ") + c.command, dir_.string()};
  launch.env = {{"V", VEMTO_BINARY}};
  const Finished run = vemto::testing::run(launch);

  EXPECT_EQ(run.exit_status, 0) << run.output << run.errors;
  EXPECT_EQ(read_file(path("out")), packs ? packed : plain);
  const std::string console = packs ? pack_console(plain, packed.size()) : expand_console(plain);
  const Bytes errors = read_file(path("err"));
  EXPECT_EQ(std::string(errors.begin(), errors.end()), c.console_on_errors ? console : "");
}

INSTANTIATE_TEST_SUITE_P(
    Names, StandardOutputAsTheFileToWrite,
    ::testing::Values(
        ConsoleAwayCase{"dev_stdout_into_a_pipe", "e", "\"$V\" e in /dev/stdout 2>err | cat > out", true},
        ConsoleAwayCase{"dev_stdout_redirected", "e", "\"$V\" e in /dev/stdout > out 2>err", true},
        ConsoleAwayCase{"proc_self_fd_1", "e", "\"$V\" e in /proc/self/fd/1 > out 2>err", true},
        ConsoleAwayCase{"same_name_redirected", "e", "\"$V\" e in out > out 2>err", true},
        ConsoleAwayCase{"expanding_into_a_pipe", "d", "\"$V\" d in /dev/stdout 2>err | cat > out", true},
        ConsoleAwayCase{"errors_there_too", "e", ": > err; \"$V\" e in /dev/stdout > out 2>&1", false},
        ConsoleAwayCase{"errors_there_too_into_a_pipe", "d",
                        ": > err; \"$V\" d in /dev/stdout 2>&1 | cat > out", false}),
    case_name);

// The pipeline of the manual page: every stage exits 0, the folder's listing
// comes out whole, and each stage's console text is on its standard error.
class Filter : public ScratchDir {};

TEST_F(Filter, packs_and_expands_a_tar_stream) {
  fs::create_directories(path("tree/sub"));
  write_file(path("tree/a.txt"), generated_text(20000, 55));
  write_file(path("tree/sub/b.bin"), random_bytes(30000, 56));
  Launch launch;
  launch.program = "/bin/bash";
  launch.args = {"-c",
                 "cd \"$0\" && tar cf tree.tar tree && tar tf tree.tar > expected && "
                 "cat tree.tar | \"$V\" e /dev/stdin /dev/stdout 2>e.err | "
                 "\"$V\" d /dev/stdin /dev/stdout 2>d.err | tar tf - > listed; "
                 "echo \"${PIPESTATUS[*]}\"",
                 dir_.string()};
  launch.env = {{"V", VEMTO_BINARY}};
  const Finished run = vemto::testing::run(launch);

  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output, "0 0 0 0\n");
  EXPECT_EQ(read_file(path("listed")), read_file(path("expected")));
  EXPECT_FALSE(read_file(path("listed")).empty());
  const Bytes tar = read_file(path("tree.tar"));
  const Bytes e_errors = read_file(path("e.err"));
  const Bytes d_errors = read_file(path("d.err"));
  EXPECT_EQ(std::string(e_errors.begin(), e_errors.end()),
            pack_console(tar, packed_by_library(tar).size()));
  EXPECT_EQ(std::string(d_errors.begin(), d_errors.end()), expand_console(tar));
}

// ---------------------------------------------------------------------------
// Started with standard descriptors closed: they are opened on /dev/null
// first, so the file to write never takes descriptor 1 and gets no console
// text.

struct ClosedCase {
  const char* name;
  std::vector<int> closed;
};

class ClosedStandardDescriptors : public ScratchDir, public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(ClosedStandardDescriptors, leave_the_file_to_write_clean) {
  // Enough console text to pass the buffer of standard output while the
  // file to write is still open.
  const Bytes plain = generated_text(1 << 20, 57);
  const Bytes packed = packed_by_library(plain);
  write_file(path("in"), plain);
  Launch launch;
  launch.args = {"e", path("in"), path("packed")};
  launch.closed = GetParam().closed;
  const Finished packing = run(launch);
  EXPECT_EQ(packing.exit_status, 0);
  EXPECT_EQ(read_file(path("packed")), packed);

  launch.args = {"d", path("packed"), path("back")};
  const Finished expanding = run(launch);
  EXPECT_EQ(expanding.exit_status, 0);
  EXPECT_EQ(read_file(path("back")), plain);

  const bool output_open = std::find(launch.closed.begin(), launch.closed.end(), 1) == launch.closed.end();
  EXPECT_EQ(packing.output, output_open ? pack_console(plain, packed.size()) : "");
  EXPECT_EQ(packing.errors, "");
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedStandardDescriptors,
                         ::testing::Values(ClosedCase{"input", {0}}, ClosedCase{"output", {1}},
                                           ClosedCase{"input_and_output", {0, 1}},
                                           ClosedCase{"error", {2}},
                                           ClosedCase{"output_and_error", {1, 2}},
                                           ClosedCase{"all_three", {0, 1, 2}}),
                         case_name);

}  // namespace
}  // namespace vemto::testing
