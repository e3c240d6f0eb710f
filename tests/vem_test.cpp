// SPDX-License-Identifier: MIT
// vem, unvem and vemcat as their users meet them: the built program started
// by each of its names on real files, in pipelines, on a terminal and under
// faults and signals, with the exit status, the messages and every file
// left behind checked.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process_support.hpp"
#include "support/test_support.hpp"
#include "vemto/vemto.hpp"

namespace vemto::testing {
namespace {

namespace fs = std::filesystem;

// The folder of the built binary, where the other names it goes by are looked up as well: a test
// asks for "unvem" and gets the path beside vem. The manual page links are found from here too.
const fs::path kProgramFolder = fs::path(VEM_BINARY).parent_path();

std::string program(const std::string& name) { return (kProgramFolder / name).string(); }

// EXPECT and not ASSERT, as a function that returns a value cannot use ASSERT. The library's own
// packing is what the program's output files are compared with, byte for byte.
Bytes packed_of(const Bytes& plain) {
  Bytes packed;
  EXPECT_TRUE(pack(plain, packed).ok());
  return packed;
}

// Takes the first part by value, so the caller's bytes stay as they are while the second part is
// appended to the copy.
Bytes joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The same 400 lines on each run, 11292 bytes in all. The number in the text goes 0, 7, 1, 8, 2
// and so on and starts again after 13 lines, so there is much for the packer to match.
Bytes text_bytes() {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i * 7 % 13) + " of the notes to pack\n";
  return bytes_of(text);
}

// The contents a case's files start with or must end with.
struct Contents {
  // The members are built in the order they are declared, and later ones read earlier ones: packed
  // needs plain, and glued, cut and trailing need packed. Moving a member above one it reads would
  // use bytes that are not there yet.
  Bytes plain = text_bytes();
  Bytes packed = packed_of(plain);
  Bytes old = bytes_of("old bytes that must survive\n");
  Bytes glued_plain = joined(plain, plain);
  Bytes glued = joined(packed, packed);
  // The last 3 bytes are missing but the header at the front is whole, so listing still works on
  // this file while expanding reports damage.
  Bytes cut = Bytes(packed.begin(), packed.end() - 3);
  Bytes trailing = joined(packed, bytes_of("junk"));
  // A whole packed file and then the first 40 bytes of another. This needs packed to be longer
  // than 40 bytes, or the second part would be no cut one.
  Bytes glued_then_cut = joined(packed, Bytes(packed.begin(), packed.begin() + 40));
  Bytes packed_old = packed_of(old);
};

// Built on first use and kept to the end of the run, so references and pointers into it stay
// valid. The parameter tables below call it too, which is before any test body runs.
const Contents& contents() {
  static const Contents c;
  return c;
}

// Turns a kind written in a table into its bytes. The map holds pointers into contents(), not
// copies. A misspelt kind makes at() throw and so fails the test; "dir" is no kind here, so
// callers must deal with it first.
const Bytes& named(const std::string& kind) {
  const Contents& c = contents();
  static const std::map<std::string, const Bytes*> kinds = {
      {"plain", &c.plain}, {"packed", &c.packed}, {"old", &c.old}, {"glued_plain", &c.glued_plain},
      {"glued", &c.glued}, {"cut", &c.cut}, {"trailing", &c.trailing}, {"glued_then_cut", &c.glued_then_cut},
      {"packed_old", &c.packed_old}};
  return *kinds.at(kind);
}

// Launches `name` (vem, unvem, vemcat) in `dir` with `args`.
Finished run_in(const fs::path& dir, const std::string& name, std::vector<std::string> args, int stdin_fd = -1) {
  // The shell changes folder first, so that the arguments and the expected messages can use short
  // names such as "a.vem". Its exec then puts the program in the shell's place, and the exit
  // status or signal seen is the program's own. Arguments stand in single quotes, so none may
  // contain one.
  Launch launch;
  launch.program = "/bin/sh";
  std::string command = "cd '" + dir.string() + "' && exec '" + program(name) + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  launch.args = {"-c", command};
  launch.stdin_fd = stdin_fd;
  return run(launch);
}

// A scratch folder whose files are written and checked by kind. names() tells which entries are
// left and file() what one of them holds; a test that must leave nothing extra needs both.
class VemFiles : public ScratchDir {
 protected:
  void put(const std::string& name, const std::string& kind) { write_file(path(name), named(kind)); }
  std::optional<Bytes> file(const std::string& name) {
    // Looks at the name itself and not at what a link points to, so a dangling link still counts
    // as left behind. The empty optional means no such file, which differs from a file with no
    // bytes.
    if (!fs::exists(fs::symlink_status(path(name)))) return std::nullopt;
    return read_file(path(name));
  }
  // Every file left in the scratch folder, by name.
  std::vector<std::string> names() {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      found.push_back(fs::relative(entry.path(), dir_).string());
    }
    // Folders are walked in no set order. Sorted, the list can be compared directly with the keys
    // of a std::map<std::string, ...>, which come in the same order.
    std::sort(found.begin(), found.end());
    return found;
  }
};

// ---------------------------------------------------------------------------
// One table: a command on files of given kinds, and what it must leave.
struct FileCase {
  // Also the name of the test, so it must be unique and made of letters, digits and underscores.
  std::string name;
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> before;  // file -> kind ("dir" makes a folder)
  // In the table below, 0 means all was done, 2 that a file was passed over (output exists, wrong
  // suffix, a folder), and 1 an error, be it in the options, a missing file or damaged data.
  int status;
  std::string message;                       // standard error, exactly ("" = nothing)
  std::map<std::string, std::string> after;  // every file left -> its kind ("dir": a folder)
  std::string output = "";                   // standard output's kind, "" = nothing
};

class FileCases : public VemFiles, public ::testing::WithParamInterface<FileCase> {};

// Makes the files of the case, runs the command in the scratch folder and compares status, both
// output streams and the complete set of entries left. An extra file, such as a forgotten
// temporary one, fails the case as surely as a missing one.
TEST_P(FileCases, leave_the_files_statuses_and_messages_documented) {
  const FileCase& c = GetParam();
  for (const auto& [name, kind] : c.before) {
    if (kind == "dir") {
      fs::create_directories(path(name));
    } else {
      // For "d/x" this makes the folder d first; for a plain "a" the parent is the scratch folder,
      // which is there already, and nothing happens.
      fs::create_directories(path(name).parent_path());
      put(name, kind);
    }
  }
  const Finished done = run_in(dir_, c.program, c.args);
  EXPECT_EQ(done.exit_status, c.status);
  EXPECT_EQ(done.errors, c.message);
  EXPECT_EQ(bytes_of(done.output), c.output.empty() ? Bytes{} : named(c.output));
  std::vector<std::string> expected_names;
  for (const auto& [name, kind] : c.after) expected_names.push_back(name);
  // The names include folders, so a case with "d/x" must list "d" as "dir" as well. The keys of
  // the map are already sorted, as names() is.
  EXPECT_EQ(names(), expected_names);
  for (const auto& [name, kind] : c.after) {
    if (kind == "dir") {
      EXPECT_TRUE(fs::is_directory(path(name))) << name;
    } else {
      // A file that is gone gives an empty optional, which never equals the bytes: the check fails
      // with the name instead of stopping on a read error.
      EXPECT_EQ(file(name), named(kind)) << name;
    }
  }
}

// Used by the file cases, the -t cases and the manual page test, so a change of wording in the
// program must be made here and in the page together.
const std::string kGluedMessage =
    "more bytes follow a complete packed file, or the file is damaged; the output may not be right";

// Each row reads as files before, status, message, files after. For example, unvem -f on a cut
// a.vem beside an old a ends with status 1 and "Damaged Packed File", and a still holds the old
// bytes: the old file may only give way to a complete result. Where several files are named, one
// that is missing sets the status to 1 but the others are still packed.
INSTANTIATE_TEST_SUITE_P(
    Vem, FileCases,
    ::testing::Values(
        FileCase{"vem_packs_beside_and_keeps", "vem", {"a"}, {{"a", "plain"}}, 0, "",
                 {{"a", "plain"}, {"a.vem", "packed"}}},
        FileCase{"vem_keep_is_the_default", "vem", {"-k", "a"}, {{"a", "plain"}}, 0, "",
                 {{"a", "plain"}, {"a.vem", "packed"}}},
        FileCase{"vem_rm_removes_the_input_once_done", "vem", {"--rm", "a"}, {{"a", "plain"}}, 0, "",
                 {{"a.vem", "packed"}}},
        FileCase{"vem_refuses_an_existing_output", "vem", {"--rm", "a"}, {{"a", "plain"}, {"a.vem", "old"}}, 2,
                 "vem: a.vem: already exists; not overwritten\n", {{"a", "plain"}, {"a.vem", "old"}}},
        FileCase{"vem_f_replaces_it", "vem", {"-f", "a"}, {{"a", "plain"}, {"a.vem", "old"}}, 0, "",
                 {{"a", "plain"}, {"a.vem", "packed"}}},
        FileCase{"vem_leaves_a_packed_name_alone", "vem", {"a.vem"}, {{"a.vem", "old"}}, 2,
                 "vem: a.vem: already has the .vem suffix -- unchanged\n", {{"a.vem", "old"}}},
        FileCase{"vem_names_a_missing_file_and_goes_on", "vem", {"a", "nosuch", "b"}, {{"a", "plain"}, {"b", "old"}},
                 1, "vem: nosuch: No such file or directory\n",
                 {{"a", "plain"}, {"a.vem", "packed"}, {"b", "old"}, {"b.vem", "packed_old"}}},
        FileCase{"vem_suffix_chooses_the_name", "vem", {"-S", ".p", "a"}, {{"a", "plain"}}, 0, "",
                 {{"a", "plain"}, {"a.p", "packed"}}},
        FileCase{"vem_o_names_the_output", "vem", {"-o", "out", "a"}, {{"a", "plain"}}, 0, "",
                 {{"a", "plain"}, {"out", "packed"}}},
        FileCase{"vem_o_takes_one_input", "vem", {"-o", "out", "a", "a"}, {{"a", "plain"}}, 1,
                 "vem: -o takes one input file\nTry 'vem --help' for more information.\n", {{"a", "plain"}}},
        FileCase{"vem_o_takes_no_folder_to_go_through", "vem", {"-r", "-o", "out", "d"}, {{"d/x", "plain"}}, 1,
                 "vem: -o takes one input file\nTry 'vem --help' for more information.\n",
                 {{"d", "dir"}, {"d/x", "plain"}}},
        FileCase{"vem_ignores_a_folder", "vem", {"d"}, {{"d/x", "plain"}}, 2, "vem: d: is a folder -- ignored\n",
                 {{"d", "dir"}, {"d/x", "plain"}}},
        FileCase{"vem_r_goes_through_it", "vem", {"-r", "d"}, {{"d/x", "plain"}, {"d/y.vem", "old"}}, 0, "",
                 {{"d", "dir"}, {"d/x", "plain"}, {"d/x.vem", "packed"}, {"d/y.vem", "old"}}},
        FileCase{"vem_c_writes_standard_output", "vem", {"-c", "a"}, {{"a", "plain"}}, 0, "", {{"a", "plain"}},
                 "packed"},
        FileCase{"unvem_expands_beside_and_keeps", "unvem", {"a.vem"}, {{"a.vem", "packed"}}, 0, "",
                 {{"a", "plain"}, {"a.vem", "packed"}}},
        FileCase{"vem_d_is_unvem", "vem", {"-d", "--rm", "a.vem"}, {{"a.vem", "packed"}}, 0, "", {{"a", "plain"}}},
        FileCase{"unvem_refuses_a_name_without_the_suffix", "unvem", {"a"}, {{"a", "packed"}}, 2,
                 "unvem: a: does not end in .vem -- ignored\n", {{"a", "packed"}}},
        FileCase{"unvem_expands_glued_files_in_order", "unvem", {"ab.vem"}, {{"ab.vem", "glued"}}, 0, "",
                 {{"ab", "glued_plain"}, {"ab.vem", "glued"}}},
        FileCase{"unvem_removes_its_output_of_a_cut_file", "unvem", {"--rm", "a.vem"}, {{"a.vem", "cut"}}, 1,
                 "unvem: a.vem: Damaged Packed File\n", {{"a.vem", "cut"}}},
        FileCase{"unvem_f_leaves_the_old_file_after_a_cut_one", "unvem", {"-f", "a.vem"},
                 {{"a.vem", "cut"}, {"a", "old"}}, 1, "unvem: a.vem: Damaged Packed File\n",
                 {{"a", "old"}, {"a.vem", "cut"}}},
        FileCase{"unvem_trailing_bytes_are_not_called_whole", "unvem", {"a.vem"}, {{"a.vem", "trailing"}}, 1,
                 "unvem: a.vem: " + kGluedMessage + "\n", {{"a.vem", "trailing"}}},
        FileCase{"unvem_a_cut_second_file_is_trailing_data", "unvem", {"a.vem"}, {{"a.vem", "glued_then_cut"}}, 1,
                 "unvem: a.vem: " + kGluedMessage + "\n", {{"a.vem", "glued_then_cut"}}},
        FileCase{"vemcat_expands_to_standard_output", "vemcat", {"ab.vem"}, {{"ab.vem", "glued"}}, 0, "",
                 {{"ab.vem", "glued"}}, "glued_plain"},
        FileCase{"vem_dc_is_vemcat", "vem", {"-dc", "a.vem"}, {{"a.vem", "packed"}}, 0, "", {{"a.vem", "packed"}},
                 "plain"},
        FileCase{"an_unknown_option_is_a_usage_error", "vem", {"-x", "a"}, {{"a", "plain"}}, 1,
                 "vem: invalid option -- 'x'\nTry 'vem --help' for more information.\n", {{"a", "plain"}}},
        FileCase{"a_bad_thread_count_is_a_usage_error", "vem", {"-T", "many", "a"}, {{"a", "plain"}}, 1,
                 "vem: -T takes a number of threads from 0 to 32\nTry 'vem --help' for more information.\n",
                 {{"a", "plain"}}},
        FileCase{"double_dash_ends_the_options", "vem", {"--", "-a"}, {{"-a", "plain"}}, 0, "",
                 {{"-a", "plain"}, {"-a.vem", "packed"}}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// -t and -l on good, glued, cut, damaged and short files.
struct CheckCase {
  std::string name;
  std::vector<std::string> args;
  // Holds the bytes themselves and not a kind, since some rows use bytes made just for them, such
  // as a flipped byte or a file of 2 bytes.
  Bytes file;
  int status;
  std::string output;
  std::string errors;
};

class CheckCases : public VemFiles, public ::testing::WithParamInterface<CheckCase> {};

// Each case works on the one file f.vem. After the run it must still be the only entry, which
// shows that neither testing nor listing leaves an expanded or temporary file.
TEST_P(CheckCases, report_without_writing_a_file) {
  const CheckCase& c = GetParam();
  write_file(path("f.vem"), c.file);
  const Finished done = run_in(dir_, "vem", c.args);
  EXPECT_EQ(done.exit_status, c.status);
  EXPECT_EQ(done.output, c.output);
  EXPECT_EQ(done.errors, c.errors);
  EXPECT_EQ(names(), std::vector<std::string>{"f.vem"});
}

Bytes flipped_inside(Bytes packed) {
  // XOR with a value other than zero is sure to change the byte, and the middle lies well past the
  // 4-byte header. The argument is a copy, so the shared contents are not damaged; it must not be
  // empty.
  packed[packed.size() / 2] ^= 0x5A;
  return packed;
}

// Builds the whole text -l should print for f.vem: the heading, then sizes in columns of 12, the
// ratio in 7, and the name without its suffix. The ratio comes as text because an empty file has
// none: sizes 4 and 0 are listed with "-".
std::string list_line(std::uint64_t packed, std::uint64_t plain, const std::string& ratio) {
  char line[128];
  std::snprintf(line, sizeof line, "%12llu %12llu %7s  f\n", static_cast<unsigned long long>(packed),
                static_cast<unsigned long long>(plain), ratio.c_str());
  return std::string("      packed        plain   ratio  name\n") + line;
}

// Packed size over plain size to three places, so 50 packed bytes of 200 give "0.250". The plain
// size must not be 0; the row for the empty file passes "-" instead of calling this.
std::string ratio_of(std::size_t packed, std::size_t plain) {
  char text[16];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(packed) / static_cast<double>(plain));
  return text;
}

// The same bytes can be judged differently by the two options. The cut file fails -t with status
// 1, yet -l lists it with status 0, its packed size 3 bytes smaller and the plain size unchanged.
// A file of 2 bytes fails both, each with its own message.
INSTANTIATE_TEST_SUITE_P(
    Vem, CheckCases,
    ::testing::Values(
        CheckCase{"t_good", {"-t", "f.vem"}, contents().packed, 0, "", ""},
        CheckCase{"t_good_verbose", {"-tv", "f.vem"}, contents().packed, 0, "", "vem: f.vem: OK\n"},
        CheckCase{"t_glued", {"-t", "f.vem"}, contents().glued, 0, "", ""},
        CheckCase{"t_cut", {"-t", "f.vem"}, contents().cut, 1, "", "vem: f.vem: Damaged Packed File\n"},
        CheckCase{"t_damaged", {"-t", "f.vem"}, flipped_inside(contents().packed), 1, "",
                  "vem: f.vem: Damaged Packed File\n"},
        CheckCase{"t_trailing", {"-t", "f.vem"}, contents().trailing, 1, "", "vem: f.vem: " + kGluedMessage + "\n"},
        CheckCase{"t_shorter_than_a_header", {"-t", "f.vem"}, Bytes{1, 2}, 1, "", "vem: f.vem: Read Error\n"},
        CheckCase{"l_good", {"-l", "f.vem"}, contents().packed, 0,
                  list_line(contents().packed.size(), contents().plain.size(),
                            ratio_of(contents().packed.size(), contents().plain.size())),
                  ""},
        // The header alone is read: a cut file lists what its header says.
        CheckCase{"l_cut", {"-l", "f.vem"}, contents().cut, 0,
                  list_line(contents().cut.size(), contents().plain.size(),
                            ratio_of(contents().cut.size(), contents().plain.size())),
                  ""},
        CheckCase{"l_empty_packed_file", {"-l", "f.vem"}, Bytes{0, 0, 0, 0}, 0, list_line(4, 0, "-"), ""},
        CheckCase{"l_shorter_than_a_header", {"-l", "f.vem"}, Bytes{1, 2}, 1, "",
                  "vem: f.vem: too short for a packed file\n"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The packed bytes are vemto e's, whatever the input and the threads.
class VemGolden : public VemFiles {};

// For each input, vemto e writes the reference once and vem must match it with each thread count
// tried. Expanding the result afterwards guards against both programs agreeing on wrong bytes.
TEST_F(VemGolden, vem_writes_the_bytes_of_vemto_e_for_every_input_and_thread_count) {
  // The last input is large enough to be packed on several threads.
  const std::vector<Bytes> inputs = {{}, {'x'}, text_bytes(), random_bytes(300 << 10, 7)};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    write_file(path("in"), inputs[i]);
    ASSERT_EQ(run_program(VEMTO_BINARY, {"e", path("in").string(), path("ref").string()}).exit_status, 0);
    // Inputs from 256 KiB up are packed with 1 and with 4 threads, smaller ones with 1 only. Of
    // the four inputs just the last, of 300 KiB, reaches that size.
    const bool threaded = inputs[i].size() >= (256 << 10);
    for (const char* threads : threaded ? std::vector<const char*>{"1", "4"} : std::vector<const char*>{"1"}) {
      // The output in.vem is still there from the round before, so without -f the second run would
      // be refused.
      const Finished done = run_in(dir_, "vem", {"-f", "-T", threads, "in"});
      EXPECT_EQ(done.exit_status, 0) << done.errors;
      EXPECT_EQ(read_file(path("in.vem")), read_file(path("ref"))) << "input " << i << ", threads " << threads;
    }
    const Finished back = run_in(dir_, "vemcat", {"in.vem"});
    EXPECT_EQ(bytes_of(back.output), inputs[i]) << "input " << i;
  }
}

// ---------------------------------------------------------------------------
// Standard input and output: filters and pipelines.
class VemPipelines : public VemFiles {};

TEST_F(VemPipelines, filter_mode_packs_and_expands_as_files_do) {
  put("a", "plain");
  // First a plain filter from file to file, then unvem, vem and vemcat in one pipeline, some with
  // "-" and some with no name at all. The shell gives the status of the last command only, so a
  // failure further up shows in standard error or in the bytes of back.
  const RunResult done = run_program("/bin/sh", {"-c", "cd '" + dir_.string() + "' && '" + program("vem") +
                                                          "' < a > p && '" + program("unvem") + "' < p | '" +
                                                          program("vem") + "' -c - | '" + program("vemcat") +
                                                          "' - > back"});
  EXPECT_EQ(done.exit_status, 0) << done.errors;
  EXPECT_EQ(read_file(path("p")), contents().packed);
  EXPECT_EQ(read_file(path("back")), contents().plain);
}

TEST_F(VemPipelines, a_short_or_damaged_packed_input_from_a_pipe_is_named_by_the_codecs_reason) {
  struct Piped {
    std::string bytes, program, message;
  };
  // Built from a pair of iterators, so zero bytes inside the packed data do not end the string
  // early.
  const std::string cut(contents().cut.begin(), contents().cut.end());
  for (const Piped& p : {Piped{"ab", "unvem", "unvem: (stdin): Read Error\n"},
                         Piped{"ab", "vemcat", "vemcat: (stdin): Read Error\n"},
                         Piped{cut, "vemcat", "vemcat: (stdin): Damaged Packed File\n"}}) {
    write_file(path("in"), bytes_of(p.bytes));
    // Going through cat gives the program a pipe and not a file it could measure. The program is
    // the last command of the pipeline, so the status is its own.
    const RunResult done = run_program(
        "/bin/sh", {"-c", "cat '" + path("in").string() + "' | '" + program(p.program) + "' > /dev/null"});
    EXPECT_EQ(done.exit_status, 1) << p.message;
    EXPECT_EQ(done.errors, p.message);
  }
}

// Packed files simply written one after the other form one valid stream, which is why -c may take
// several inputs while -o takes one.
TEST_F(VemPipelines, several_files_to_standard_output_glue_and_expand_back_in_order) {
  put("a", "plain");
  put("b", "old");
  const RunResult done = run_program("/bin/sh", {"-c", "cd '" + dir_.string() + "' && '" + program("vem") +
                                                          "' -c a b | '" + program("vemcat") + "'"});
  EXPECT_EQ(done.exit_status, 0) << done.errors;
  EXPECT_EQ(bytes_of(done.output), joined(contents().plain, contents().old));
}

TEST_F(VemPipelines, a_reader_that_goes_ends_vemcat_by_its_signal_quietly) {
  // 4 MiB of output is far more than a pipe holds, so vemcat is still writing when head leaves
  // after 10 bytes and the next write raises SIGPIPE.
  write_file(path("big"), packed_of(Bytes(4 << 20, 'z')));
  const RunResult done = run_program(
      "/bin/bash", {"-c", "'" + program("vemcat") + "' '" + path("big").string() + "' | head -c 10 >/dev/null;"
                          " echo ${PIPESTATUS[0]}"});
  EXPECT_EQ(done.output, std::to_string(128 + SIGPIPE) + "\n");
  EXPECT_EQ(done.errors, "");
}

// ---------------------------------------------------------------------------
// Permission bits, owner and times pass to the output.
class VemMetadata : public VemFiles {};

TEST_F(VemMetadata, the_output_gets_the_inputs_mode_times_and_owner_but_never_set_id_bits) {
  struct Mode {
    mode_t in;
    mode_t out;
  };
  // The last pair carries the point of the test: 06755 has both set-ID bits, and the output must
  // come out as 0755.
  for (const Mode mode : {Mode{0640, 0640}, Mode{0604, 0604}, Mode{06755, 0755}}) {
    // Both files go first, since writing into one left from the last round would keep its old mode
    // and owner, and vem would refuse the existing a.vem.
    fs::remove(path("a.vem"));
    fs::remove(path("a"));
    put("a", "plain");
    ASSERT_EQ(::chmod(path("a").c_str(), mode.in), 0);
    // The first entry is the time of last access, the second that of the last change. They differ,
    // so a swap of the two would be seen.
    const struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path("a").c_str(), times, 0), 0);
    const bool root = ::geteuid() == 0;
    // Only root may give a file away, so for other users the owner is neither changed nor checked.
    if (root) {
      ASSERT_EQ(::chown(path("a").c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(::chmod(path("a").c_str(), mode.in), 0);  // chown cleared the set-ID bits
    for (const auto& [command, name] : {std::pair{"vem", "a.vem"}, std::pair{"unvem", "a"}}) {
      // The plain file is moved aside so that unvem can create it anew. It takes mode and times
      // from a.vem, so they have to survive packing and expanding in a row.
      if (std::string(command) == "unvem") fs::rename(path("a"), path("original"));
      const Finished done = run_in(dir_, command, {command == std::string("vem") ? "a" : "a.vem"});
      ASSERT_EQ(done.exit_status, 0) << done.errors;
      struct stat info {};
      ASSERT_EQ(::stat(path(name).c_str(), &info), 0);
      // The mask keeps the set-ID and sticky bits beside the nine permission bits; with 0777 a
      // set-ID bit left on the output would go unseen.
      EXPECT_EQ(info.st_mode & 07777, mode.out) << name;
      EXPECT_EQ(info.st_mtim.tv_sec, times[1].tv_sec) << name;
      EXPECT_EQ(info.st_mtim.tv_nsec, times[1].tv_nsec) << name;
      EXPECT_EQ(info.st_atim.tv_sec, times[0].tv_sec) << name;
      if (root) {
        EXPECT_EQ(info.st_uid, kNobody) << name;
      }
    }
    fs::remove(path("original"));
  }
}

// ---------------------------------------------------------------------------
// On a terminal: the refusals, the question, and the progress line.
class VemTerminal : public VemFiles {
 protected:
  void SetUp() override {
    VemFiles::SetUp();
    // The test keeps the master end and hands the slave end to the programs it starts. Its own
    // copy of the slave stays open as well, so the terminal lives on between runs and can be read
    // after a program has ended.
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
  }
  void TearDown() override {
    ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    VemFiles::TearDown();
  }
  // Everything the program wrote on the terminal so far.
  std::string screen() {
    std::string text;
    char chunk[4096];
    for (;;) {
      pollfd ready{master_, POLLIN, 0};
      // As the slave end stays open, no end of file ever comes and a plain read would block. 200
      // ms of silence counts as the end instead. What has been read is gone, so the next call
      // returns only newer text.
      if (::poll(&ready, 1, 200) <= 0) break;
      const ssize_t got = ::read(master_, chunk, sizeof chunk);
      if (got <= 0) break;
      text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
  }
  // Starts the program directly, with the chosen streams on the terminal. Streams left off it are
  // not terminals, which is what the refusals and the progress line depend on.
  Finished start(const std::string& name, std::vector<std::string> args, bool in, bool out, bool err) {
    Launch launch;
    launch.program = program(name);
    launch.args = std::move(args);
    if (in) launch.stdin_fd = slave_;
    if (out) launch.stdout_fd = slave_;
    if (err) launch.stderr_fd = slave_;
    const fs::path here = fs::current_path();
    // The child inherits this folder, so short names work without a shell. It belongs to the whole
    // test process and is put back once the run is over.
    fs::current_path(dir_);
    Finished done = run(launch);
    fs::current_path(here);
    return done;
  }
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(VemTerminal, packed_data_is_not_written_to_or_read_from_a_terminal_unless_forced) {
  put("a", "plain");
  put("a.vem", "packed");
  struct Refusal {
    std::string program;
    std::vector<std::string> args;
    bool in, out;
    std::string message;
  };
  // Standard error stays off the terminal in each row, so the message can be compared exactly and
  // the screen must remain empty.
  for (const Refusal& r : {Refusal{"vem", {"-c", "a"}, false, true,
                                   "vem: (stdout): will not write packed data to a terminal (use -f to force)\n"},
                           Refusal{"vem", {}, false, true,
                                   "vem: (stdout): will not write packed data to a terminal (use -f to force)\n"},
                           Refusal{"unvem", {}, true, false,
                                   "unvem: (stdin): will not read packed data from a terminal (use -f to force)\n"},
                           Refusal{"vemcat", {"-"}, true, false,
                                   "vemcat: (stdin): will not read packed data from a terminal (use -f to force)\n"}}) {
    const Finished done = start(r.program, r.args, r.in, r.out, false);
    EXPECT_EQ(done.exit_status, 1) << r.message;
    EXPECT_EQ(done.errors, r.message);
  }
  EXPECT_EQ(screen(), "");  // nothing reached the terminal
  const Finished forced = start("vem", {"-cf", "a"}, false, true, false);
  EXPECT_EQ(forced.exit_status, 0);
  // Only that something arrived is checked: a terminal may change bytes on the way, such as a line
  // feed into two characters, so the packed data cannot be compared here.
  EXPECT_FALSE(screen().empty());
}

TEST_F(VemTerminal, an_existing_output_is_replaced_only_when_the_user_says_yes) {
  struct Answer {
    std::string typed;
    int status;
    std::string kind;
  };
  // An empty line counts as no. Both refusals end with status 2 and the old file, the same as when
  // nobody can be asked.
  for (const Answer& a : {Answer{"n\n", 2, "old"}, Answer{"\n", 2, "old"}, Answer{"y\n", 0, "packed"}}) {
    put("a", "plain");
    put("a.vem", "old");
    // The answer is typed before the program starts; the terminal holds the line until it is read.
    // It is also echoed, which is why the question is searched for in the screen text and not
    // compared with all of it.
    ASSERT_EQ(::write(master_, a.typed.data(), a.typed.size()), static_cast<ssize_t>(a.typed.size()));
    const Finished done = start("vem", {"a"}, true, false, true);
    EXPECT_EQ(done.exit_status, a.status) << a.typed;
    const std::string shown = screen();
    EXPECT_NE(shown.find("vem: a.vem already exists; overwrite (y/n) ? "), std::string::npos) << shown;
    const std::size_t asked = shown.find("overwrite (y/n)");
    // Looks for a second question from just behind the start of the first; finding none shows that
    // one answer was enough.
    EXPECT_EQ(shown.find("overwrite (y/n)", asked + 1), std::string::npos) << "asked once: " << shown;
    EXPECT_EQ(file("a.vem"), named(a.kind)) << a.typed;
  }
}

TEST_F(VemTerminal, progress_is_a_readable_line_at_most_ten_times_a_second_cleared_at_the_end) {
  // Packed bytes that arrive over about 0.6 s: the expansion follows them.
  const Bytes packed = packed_of(random_bytes(1 << 20, 3));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Launch launch;
  launch.program = program("unvem");
  launch.args = {"-o", path("out").string(), "-"};
  launch.stdin_fd = fds[0];
  launch.stderr_fd = slave_;
  const auto begun = std::chrono::steady_clock::now();
  Child child(launch);
  ::close(fds[0]);
  // Rounded up so that there are at most 20 pieces: 1000000 bytes would go as 19 pieces of 50001
  // and one of 49981. With 30 ms after each, that makes the 0.6 s.
  const std::size_t piece = packed.size() / 20 + 1;
  for (std::size_t at = 0; at < packed.size(); at += piece) {
    feed_pipe(fds[1], packed.data() + at, std::min(piece, packed.size() - at));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ::close(fds[1]);
  const Finished done = child.wait();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  ASSERT_EQ(done.exit_status, 0);
  EXPECT_EQ(read_file(path("out")), random_bytes(1 << 20, 3));
  const std::string shown = screen();
  std::size_t lines = 0;
  // Each drawing of the line starts with a carriage return and the name, so counting that text
  // counts the updates.
  for (std::size_t at = shown.find("\r(stdin): "); at != std::string::npos; at = shown.find("\r(stdin): ", at + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 2u) << shown;
  // The time is taken from before the start to after the end, so it is never too short. The 1
  // allows for the first drawing: a run of 0.7 s may show at most 8.
  EXPECT_LE(static_cast<double>(lines), seconds * 10 + 1) << shown;
  EXPECT_NE(shown.find("% "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" / 1.0 MiB"), std::string::npos) << shown;
  EXPECT_NE(shown.find("/s"), std::string::npos) << shown;
  EXPECT_NE(shown.find(" left"), std::string::npos) << shown;
  // A carriage return and the terminal's sequence for erasing to the end of the line; nothing may
  // follow them, or the user's prompt would share the line with leftovers.
  EXPECT_TRUE(shown.ends_with("\r\033[K")) << "the line is cleared: " << shown;

  // -q, or standard error not a terminal: no progress at all.
  write_file(path("big"), random_bytes(1 << 20, 4));
  EXPECT_EQ(start("vem", {"-q", "big"}, false, false, true).exit_status, 0);
  EXPECT_EQ(screen(), "");
  // The run above made this file, and the next one would refuse to overwrite it.
  fs::remove(path("big.vem"));
  const Finished piped = start("vem", {"big"}, false, false, false);
  EXPECT_EQ(piped.exit_status, 0);
  EXPECT_EQ(piped.errors, "");
}

// ---------------------------------------------------------------------------
// Failures and signals remove this run's own output and nothing else.
class VemFaults : public VemFiles {};

// Like run_in, but with the shim loaded, which needs a dynamically linked program. The fault reads
// as call, number and kind: "write:1:ENOSPC" fails the first write to a file. The exec starts a
// fresh process image, so the shim counts the program's calls from zero.
Finished run_dynamic(const fs::path& dir, std::vector<std::string> args, const std::string& fault) {
  Launch launch;
  launch.program = "/bin/sh";
  std::string command = "cd '" + dir.string() + "' && exec '" VEM_DYNAMIC_BINARY "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  launch.args = {"-c", command};
  // (The sanitizers' runtime would rather be loaded first.)
  launch.env = {{"LD_PRELOAD", VEMTO_FAULT_SHIM}, {"VEMTO_FAULT", fault}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
  return run(launch);
}

TEST_F(VemFaults, a_failed_read_write_or_close_leaves_no_output_and_an_old_one_as_it_was) {
  struct FaultCase {
    std::vector<std::string> args;
    std::string input, input_kind, fault, message;
    std::optional<std::string> old;  // an existing output
  };
  // A failed read is reported under the name of the input, a failed write or close under that of
  // the output. The close case matters because an error can appear only there, after each write
  // has seemed to succeed.
  for (const FaultCase& c :
       {FaultCase{{"a"}, "a", "plain", "write:1:ENOSPC", "vem: a.vem: No space left on device\n", std::nullopt},
        FaultCase{{"-f", "a"}, "a", "plain", "write:1:EIO", "vem: a.vem: Input/output error\n", "old"},
        FaultCase{{"a"}, "a", "plain", "read:1:EIO", "vem: a: Input/output error\n", std::nullopt},
        FaultCase{{"a"}, "a", "plain", "close:1:EIO", "vem: a.vem: Input/output error\n", std::nullopt},
        FaultCase{{"-d", "a.vem"}, "a.vem", "packed", "read:1:EIO", "vem: a.vem: Input/output error\n",
                  std::nullopt},
        FaultCase{{"-df", "a.vem"}, "a.vem", "packed", "write:1:ENOSPC", "vem: a: No space left on device\n",
                  "old"}}) {
    // All cases share one scratch folder, so it is emptied first; the count of names at the end
    // would otherwise include files of the case before.
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    put(c.input, c.input_kind);
    const std::string output = c.input == "a" ? "a.vem" : "a";
    if (c.old) put(output, *c.old);
    const Finished done = run_dynamic(dir_, c.args, c.fault);
    EXPECT_EQ(done.exit_status, 1) << c.fault;
    EXPECT_EQ(done.errors, c.message) << c.fault;
    EXPECT_EQ(file(c.input), named(c.input_kind)) << c.fault;
    EXPECT_EQ(file(output), c.old ? std::optional<Bytes>(named(*c.old)) : std::nullopt) << c.fault;
    // The input alone, or the input and the old output. A temporary file under any name would
    // raise the count.
    EXPECT_EQ(names().size(), c.old ? 2u : 1u) << "no temporary file is left: " << c.fault;
  }
}

TEST_F(VemFaults, a_full_device_is_named_with_its_reason) {
  put("a", "plain");
  // Linux's /dev/full answers each write with "no space left", so this needs no shim. It exists
  // already, yet it is written to without -f, unlike a regular file.
  const Finished done = run_in(dir_, "vem", {"-o", "/dev/full", "a"});
  EXPECT_EQ(done.exit_status, 1);
  EXPECT_EQ(done.errors, "vem: /dev/full: No space left on device\n");
}

TEST_F(VemFaults, a_stopping_signal_removes_only_this_runs_output) {
  for (const bool existing : {false, true}) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
      if (existing) put("out.vem", "old");
      // Standard input held open: the run waits in the middle, its output made.
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      Launch launch;
      launch.program = program("vem");
      launch.args = {"-f", "-o", (dir_ / "out.vem").string(), "-"};
      launch.stdin_fd = fds[0];
      Child vem(launch);
      ::close(fds[0]);
      // Only the first 1000 bytes are sent and the writing end stays open, so the program cannot
      // reach the end of its input and finish before the signal comes.
      feed_pipe(fds[1], contents().plain.data(), 1000);
      // Until the output (or its temporary file beside it) exists.
      for (int i = 0; i < 500 && names().size() < (existing ? 2u : 1u); ++i) {
        // Looks every 10 ms for up to 5 s. A signal sent before the output exists would prove
        // nothing about its removal. With an old out.vem there must be two names, as the new bytes
        // go to a temporary file beside it.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_EQ(names().size(), existing ? 2u : 1u);
      ::kill(vem.pid(), signal);
      const Finished done = vem.wait();
      ::close(fds[1]);
      // The program must end by the signal itself and not by an ordinary exit, so that a calling
      // shell can tell it was stopped.
      EXPECT_EQ(done.signal, signal);
      EXPECT_EQ(file("out.vem"), existing ? std::optional<Bytes>(contents().old) : std::nullopt);
      EXPECT_EQ(names().size(), existing ? 1u : 0u);
    }
  }
}

// ---------------------------------------------------------------------------
// The manual page says what the program does: every option of its usage
// text, the messages the tests above pin, and each page names the other.
std::string page_of(const std::string& path) {
  const Bytes page = read_file(path);
  return std::string(page.begin(), page.end());
}

TEST(VemManualPage, names_every_option_and_message_and_the_other_page) {
  const std::string page = page_of(VEM_MANUAL_PAGE);
  const Finished help = run_in(fs::temp_directory_path(), "vem", {"--help"});
  ASSERT_EQ(help.exit_status, 0);
  std::size_t options = 0;
  // Walks through each "--" in the help text and takes the letters, digits and hyphens after it as
  // the option's name. Bare dashes give an empty name and are passed over.
  for (std::size_t at = help.output.find("--"); at != std::string::npos; at = help.output.find("--", at + 2)) {
    std::size_t end = at + 2;
    while (end < help.output.size() && (std::isalnum(static_cast<unsigned char>(help.output[end])) ||
                                        help.output[end] == '-')) {
      ++end;
    }
    const std::string name = help.output.substr(at + 2, end - at - 2);
    if (name.empty()) continue;
    ++options;
    std::string roff;
    // Manual page source writes a hyphen as a backslash and a hyphen, so an option "--a-b" is
    // looked for as "\-\-a\-b".
    for (const char c : name) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(page.find("\\-\\-" + roff), std::string::npos) << name;
  }
  // Keeps the loop from passing with nothing checked, should the help text be empty or change its
  // form. Mentions are counted, so an option named twice counts twice.
  EXPECT_GE(options, 15u);
  for (const std::string& text : std::vector<std::string>{"already exists; not overwritten", kGluedMessage}) {
    // The search is for unbroken text, so each message has to stand on a single line of the page's
    // source.
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  EXPECT_NE(page.find(".SH SEE ALSO\n.BR vemto (1)"), std::string::npos);
  EXPECT_NE(page_of(VEMTO_MANUAL_PAGE).find(".SH SEE ALSO\n.BR vem (1)"), std::string::npos);
  // unvem(1) and vemcat(1) are this page.
  for (const char* name : {"unvem", "vemcat"}) {
    // The link must hold the bare name "vem.1", so that it still works when the pages are moved to
    // another folder together.
    EXPECT_EQ(fs::read_symlink(kProgramFolder / "src" / "vem" / (std::string(name) + ".1")), "vem.1") << name;
  }
}

}  // namespace
}  // namespace vemto::testing
