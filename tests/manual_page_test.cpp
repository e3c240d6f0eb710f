// SPDX-License-Identifier: MIT
// The manual page names what the program really prints: every failure
// message the codec can report, and each refusal the binary makes, with the
// status it exits with.
#include <filesystem>
#include <string>

#include "support/test_support.hpp"
#include "vemto/vemto.hpp"

namespace vemto::testing {
namespace {

// Holds the manual page's roff source against the program it describes. One test takes the failure
// texts from the library; the other runs the binary into each refusal and compares its output and
// exit status as well. The page is searched as plain text with its markup, and each search ends
// with a newline, so an entry must reach the end of its line.
std::string manual_page() {
  const Bytes page = read_file(VEMTO_MANUAL_PAGE);
  return std::string(page.begin(), page.end());
}

// The roff source spells an apostrophe as \(aq.
std::string as_roff(const std::string& text) {
  std::string roff;
  for (const char c : text) roff += c == '\'' ? std::string("\\(aq") : std::string(1, c);
  return roff;
}

TEST(ManualPage, names_every_failure_message) {
  const std::string page = manual_page();
  ASSERT_FALSE(page.empty());
  for (const Status status : {Status::read_error, Status::write_error, Status::damaged,
                              Status::input_changed, Status::too_large, Status::trailing_data,
                              Status::out_of_memory, Status::temporary_write_error}) {
    const std::string text(message(status));
    // The macro in front and the newline behind make this match the whole entry, not a longer
    // message that begins with the same words.
    EXPECT_NE(page.find(".B " + text + "\n"), std::string::npos) << text;
  }
}

class ManualPageRefusals : public ScratchDir {};

TEST_F(ManualPageRefusals, names_each_refusal_the_binary_makes) {
  const std::string page = manual_page();
  ASSERT_NE(page.find("status 255"), std::string::npos);

  const RunResult usage = run_vemto({"e", "only-one-name"});
  EXPECT_EQ(usage.exit_status, 255);
  std::size_t start = 0;
  // Takes the usage text line by line, each ended by a newline, and looks for every line in the
  // page in its roff spelling.
  for (std::size_t end; (end = usage.output.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = usage.output.substr(start, end - start);
    EXPECT_NE(page.find(as_roff(line) + "\n"), std::string::npos) << line;
  }

  write_file(path("plain"), bytes_of("plain bytes"));
  std::filesystem::create_directory(path("folder"));
  write_file(path("huge"), {});
  // Resizing gives the empty file a length of 2^32 bytes, the first size that is refused, without
  // this test writing them.
  std::filesystem::resize_file(path("huge"), std::uintmax_t{1} << 32);
  struct Case {
    std::vector<std::string> args;
    std::string line;  // what the binary prints
    std::string entry;  // the page's entry for it
  };
  // The folder in unmakeable is never created, so the output file inside it cannot be opened.
  const std::string plain = path("plain"), missing = path("missing"), folder = path("folder"),
                    huge = path("huge"), unmakeable = path("no-folder") / "out";
  const std::vector<Case> cases = {
      {{"x", plain, path("out")}, "??? x", ".BI \"??? \" letter"},
      {{"e", missing, path("out")}, "??? " + missing, ".BI \"??? \" file1"},
      {{"d", folder, path("out")}, "??? " + folder + " (not a regular file)",
       ".BI \"??? \" file1 \" (not a regular file)\""},
      {{"e", huge, path("out")}, "??? " + huge + " (4 GiB or more)",
       ".BI \"??? \" file1 \" (4 GiB or more)\""},
      {{"e", plain, plain}, "??? " + plain + " (the file to read)",
       ".BI \"??? \" file2 \" (the file to read)\""},
      {{"e", plain, unmakeable}, "??? " + unmakeable, ".BI \"??? \" file2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const RunResult run = run_vemto(c.args);
    EXPECT_EQ(run.exit_status, 255);
    // Compared as a whole, so anything printed besides the one line fails the case.
    EXPECT_EQ(run.output, c.line + "\n");
    EXPECT_NE(page.find(c.entry + "\n"), std::string::npos);
    // A refusal must not leave an output file behind. The cases share one folder, so a file left
    // by one would fail the later ones too.
    EXPECT_FALSE(std::filesystem::exists(path("out")));
  }
}

}  // namespace
}  // namespace vemto::testing
