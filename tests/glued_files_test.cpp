// SPDX-License-Identifier: MIT
// Packed files glued one after another, expanded with ExpandOptions::glued:
// the plain bytes of every whole file in order, and anything after a whole
// file that is not itself one is trailing data, through every entry point.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "vemto.h"
#include "vemto/vemto.hpp"

namespace vemto::testing {
namespace {

Bytes packed_of(const Bytes& plain) {
  Bytes packed;
  EXPECT_TRUE(pack(plain, packed).ok());
  return packed;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kText = bytes_of("to be, or not to be, that is the question; to be, or not to be\n");
const Bytes kLong = random_bytes(70000, 5) + Bytes(50000, ' ');
const Bytes kEmpty;

struct GluedCase {
  std::string name;
  Bytes input;
  Status status;
  Bytes plain;  // all of it, for a good run; the plain bytes of the whole files at least, for trailing data
  std::size_t whole = 0;  // the packed bytes of the whole files (0: all of the input)
};

std::vector<GluedCase> glued_cases() {
  const Bytes text = packed_of(kText);
  const Bytes longer = packed_of(kLong);
  const Bytes empty = packed_of(kEmpty);
  return {
      {"two_files", text + longer, Status::ok, kText + kLong},
      {"three_files", longer + text + longer, Status::ok, kLong + kText + kLong},
      {"an_empty_file_first", empty + text, Status::ok, kText},
      {"an_empty_file_last", text + empty, Status::ok, kText},
      {"empty_files_only", empty + empty, Status::ok, kEmpty},
      {"one_byte_after", text + Bytes{7}, Status::trailing_data, kText, text.size()},
      {"three_bytes_after", text + Bytes{1, 2, 3}, Status::trailing_data, kText, text.size()},
      {"a_cut_file_after", text + Bytes(longer.begin(), longer.end() - 5), Status::trailing_data, kText, text.size()},
      {"junk_after", longer + bytes_of("junk that is no packed file at all"), Status::trailing_data, kLong,
       longer.size()},
      {"an_empty_file_then_one_byte", empty + Bytes{9}, Status::trailing_data, kEmpty, empty.size()},
  };
}

class Glued : public ::testing::TestWithParam<GluedCase> {
 protected:
  void check(const Result& result, const Bytes& out) const {
    const GluedCase& c = GetParam();
    EXPECT_EQ(result.status, c.status);
    ASSERT_GE(out.size(), c.plain.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.plain.size())), c.plain);
    if (c.status == Status::ok) {
      EXPECT_EQ(out.size(), c.plain.size());
    }
    EXPECT_EQ(result.plain_size, out.size());
  }
};

TEST_P(Glued, expand_fd_from_a_file) {
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  ASSERT_TRUE(in && out);
  const Bytes& input = GetParam().input;
  ASSERT_EQ(std::fwrite(input.data(), 1, input.size(), in), input.size());
  std::fflush(in);
  ::lseek(fileno(in), 0, SEEK_SET);
  std::vector<std::uint64_t> done;
  const auto record = [](void* context, std::uint64_t count, std::uint64_t total) noexcept {
    static_cast<std::vector<std::uint64_t>*>(context)->push_back(count);
    EXPECT_LE(count, total);
  };
  const Result result = expand_fd(fileno(in), fileno(out), {record, &done}, ExpandOptions{true});
  Bytes written(static_cast<std::size_t>(::lseek(fileno(out), 0, SEEK_END)));
  ASSERT_EQ(::pread(fileno(out), written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
  check(result, written);
  // Progress counts on across the files.
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
  std::fclose(in);
  std::fclose(out);
}

TEST_P(Glued, an_expander_fed_byte_by_byte) {
  Expander expander(ExpandOptions{true});
  Bytes out;
  Flow flow;
  for (const std::uint8_t byte : GetParam().input) {
    flow = expander.write_appending({&byte, 1}, out);
    if (flow.done) break;
  }
  if (!flow.done) flow = expander.finish_appending(out);
  EXPECT_TRUE(flow.done);
  check(expander.result(), out);
  // Where the whole files end: what follows them starts there.
  EXPECT_EQ(expander.packed_file_size(), GetParam().whole != 0 ? GetParam().whole : GetParam().input.size());
}

TEST_P(Glued, the_c_interface) {
  vemto_expander* expander = vemto_expander_new_glued(nullptr, nullptr);
  ASSERT_NE(expander, nullptr);
  const Bytes& input = GetParam().input;
  Bytes out(3 * kLong.size());  // room for all a damaged second file might give
  std::size_t at_in = 0, at_out = 0;
  vemto_status status = VEMTO_OK;
  while (status == VEMTO_OK && at_in < input.size()) {
    std::size_t consumed = 0, produced = 0;
    status = vemto_expander_feed(expander, input.data() + at_in, std::min<std::size_t>(777, input.size() - at_in),
                                 &consumed, out.data() + at_out, out.size() - at_out, &produced);
    at_in += consumed;
    at_out += produced;
  }
  if (status == VEMTO_OK) {
    std::size_t produced = 0;
    status = vemto_expander_finish(expander, out.data() + at_out, out.size() - at_out, &produced);
    at_out += produced;
  }
  vemto_expander_free(expander);
  out.resize(at_out);
  EXPECT_EQ(status, GetParam().status == Status::ok ? VEMTO_OK : VEMTO_TRAILING_DATA);
  ASSERT_GE(out.size(), GetParam().plain.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(GetParam().plain.size())), GetParam().plain);
}

INSTANTIATE_TEST_SUITE_P(Inputs, Glued, ::testing::ValuesIn(glued_cases()),
                         [](const auto& info) { return info.param.name; });

// Without the option, bytes after the first file are trailing data, as
// before: the second file is not expanded.
TEST(NotGlued, a_second_file_is_trailing_data_after_the_first_ones_bytes) {
  const Bytes input = packed_of(kText) + packed_of(kText);
  Bytes out;
  const Result result = expand(input, out);
  EXPECT_EQ(result.status, Status::trailing_data);
  EXPECT_EQ(out, kText);
}

}  // namespace
}  // namespace vemto::testing
