// SPDX-License-Identifier: MIT
// The library's stream and descriptor entry points: the same packed bytes as
// the memory ones, read from where the input stands, a stream that holds
// more than the packed file reported, and every failure of a stream buffer
// reported as a Status, never thrown.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <ios>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>

#include "support/case_names.hpp"
#include "support/inputs.hpp"
#include "support/test_support.hpp"
#include "vemto/vemto.hpp"

namespace vemto::testing {
namespace {

// As a limit it is out of reach of the byte counts here, so no failure or full buffer occurs.
constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes packed_in_memory(const Bytes& plain) {
  Bytes packed;
  EXPECT_TRUE(pack(plain, packed).ok());
  return packed;
}

// An input buffer over bytes, one byte in its get area at a time, that may
// refuse to seek (like a pipe) and may throw once `fail_at` bytes are read.
class TestInput : public std::streambuf {
 public:
  TestInput(Bytes bytes, bool seekable, std::size_t fail_at = kNever)
      : bytes_(std::move(bytes)), seekable_(seekable), fail_at_(fail_at) {}

 protected:
  // The get area holds one byte at most, and `next_` is the index after it. The failure is checked
  // before the end, so a `fail_at` equal to the size throws where the end would otherwise be
  // reported.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (next_ >= fail_at_) throw std::runtime_error("device gone");
    if (next_ == bytes_.size()) return traits_type::eof();
    current_ = static_cast<char>(bytes_[next_++]);
    setg(&current_, &current_, &current_ + 1);
    return traits_type::to_int_type(current_);
  }

  // Returns -1, the stream library's sign of a failed seek, when seeking is refused or the target
  // is out of range. An unread byte in the get area is already counted in `next_`, so it is taken
  // off: with `next_` at 5 and one byte unread, the position is 4.
  pos_type seekoff(off_type offset, std::ios::seekdir way, std::ios::openmode) override {
    if (!seekable_) return pos_type(off_type(-1));
    const auto here = static_cast<off_type>(next_) - (egptr() - gptr());
    const off_type base = way == std::ios::beg   ? 0
                          : way == std::ios::cur ? here
                                                 : static_cast<off_type>(bytes_.size());
    const off_type target = base + offset;
    if (target < 0 || target > static_cast<off_type>(bytes_.size())) return pos_type(off_type(-1));
    next_ = static_cast<std::size_t>(target);
    // Drops the byte held for the old position, so that the next read goes through underflow() and
    // starts from `next_`.
    setg(nullptr, nullptr, nullptr);
    return pos_type(target);
  }

  // The base class version just fails, so seeking to an absolute position needs this override.
  pos_type seekpos(pos_type position, std::ios::openmode which) override {
    return seekoff(off_type(position), std::ios::beg, which);
  }

 private:
  Bytes bytes_;
  bool seekable_;
  std::size_t fail_at_;
  std::size_t next_ = 0;
  char current_ = 0;
};

// An output buffer that takes at most `room` bytes, and whose sync may fail.
class TestOutput : public std::streambuf {
 public:
  // No put area is set up, so single characters arrive in overflow() and blocks in xsputn(), and
  // `bytes` is current after each call.
  explicit TestOutput(std::size_t room, bool sync_fails = false) : room_(room), sync_fails_(sync_fails) {}
  Bytes bytes;

 protected:
  int_type overflow(int_type c) override {
    // An eof argument carries no character to store; a value other than eof reports success.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (bytes.size() >= room_) return traits_type::eof();
    bytes.push_back(static_cast<std::uint8_t>(c));
    return c;
  }

  std::streamsize xsputn(const char* data, std::streamsize count) override {
    // Takes what fits and returns that count: with room for 2 and four bytes offered, two are kept
    // and 2 is returned. `bytes` does not grow past `room_`, so the subtraction cannot wrap.
    const auto taken = std::min<std::size_t>(static_cast<std::size_t>(count), room_ - bytes.size());
    bytes.insert(bytes.end(), data, data + taken);
    return static_cast<std::streamsize>(taken);
  }

  // A -1 makes flushing the owning stream set badbit, even when every byte was taken.
  int sync() override { return sync_fails_ ? -1 : 0; }

 private:
  std::size_t room_;
  bool sync_fails_;
};

// Empty, one byte, text, and more than one 64 KiB block of mixed bytes.
std::vector<InputCase> samples() {
  // The first 30000 bytes repeat "abcab" and the other 60000 stay random, so one sample holds a
  // part that repeats and a part that does not.
  Bytes mixed = random_bytes(90000, 3);
  for (std::size_t i = 0; i < 30000; ++i) mixed[i] = static_cast<std::uint8_t>("abcab"[i % 5]);
  return {{"empty", {}},
          {"one_byte", {0xFF}},
          {"text", bytes_of("a stream of words, a stream of words, and a stream again")},
          {"several_blocks", mixed}};
}

TEST(StreamApi, streams_pack_to_the_bytes_memory_packing_writes_and_come_back) {
  for (const InputCase& sample : samples()) {
    SCOPED_TRACE(sample.name);
    const Bytes expected = packed_in_memory(sample.plain);

    std::istringstream plain_in(text_of(sample.plain));
    std::ostringstream packed_out;
    const Result packed = pack(plain_in, packed_out);
    ASSERT_TRUE(packed.ok()) << message(packed.status);
    EXPECT_EQ(bytes_of(packed_out.str()), expected);
    EXPECT_EQ(packed.plain_size, sample.plain.size());
    EXPECT_EQ(packed.packed_size, expected.size());

    std::istringstream packed_in(packed_out.str());
    std::ostringstream plain_out;
    const Result expanded = expand(packed_in, plain_out);
    ASSERT_TRUE(expanded.ok()) << message(expanded.status);
    EXPECT_EQ(bytes_of(plain_out.str()), sample.plain);
    EXPECT_EQ(expanded.plain_size, sample.plain.size());
  }
}

TEST(StreamApi, input_that_cannot_seek_is_held_and_packs_the_same) {
  for (const InputCase& sample : samples()) {
    SCOPED_TRACE(sample.name);
    // With seeking refused, the size that the header needs cannot be found ahead of the data, so
    // the input has to be read to its end first.
    TestInput pipe(sample.plain, false);
    std::istream plain_in(&pipe);
    std::ostringstream packed_out;
    const Result result = pack(plain_in, packed_out);
    ASSERT_TRUE(result.ok()) << message(result.status);
    EXPECT_EQ(bytes_of(packed_out.str()), packed_in_memory(sample.plain));
  }
}

TEST(StreamApi, packing_starts_where_the_stream_stands) {
  const Bytes plain = random_bytes(5000, 11);
  // Packing these bytes alone is the reference: the 1234 skipped ones must not show up, whether or
  // not the library can seek.
  const Bytes tail(plain.begin() + 1234, plain.end());
  for (const bool seekable : {true, false}) {
    SCOPED_TRACE(seekable ? "seekable" : "unseekable");
    TestInput buffer(plain, seekable);
    std::istream plain_in(&buffer);
    plain_in.ignore(1234);
    std::ostringstream packed_out;
    ASSERT_TRUE(pack(plain_in, packed_out).ok());
    EXPECT_EQ(bytes_of(packed_out.str()), packed_in_memory(tail));
  }
}

// A descriptor handed over part-way through a file: what lies before its
// position is not part of the input.
struct PositionCase {
  const char* name;
  Bytes file;
  std::size_t position;
};

// ScratchDir is already the test fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second ::testing::Test base.
class DescriptorApi : public ScratchDir, public ::testing::WithParamInterface<PositionCase> {};

TEST_P(DescriptorApi, packing_starts_at_the_descriptors_position) {
  const PositionCase& c = GetParam();
  write_file(path("plain"), c.file);
  const int in_fd = ::open(path("plain").c_str(), O_RDONLY);
  const int out_fd = ::open(path("packed").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(in_fd, 0);
  ASSERT_GE(out_fd, 0);
  // Moves the descriptor's own offset, which is all that tells pack_fd() where the input starts.
  ASSERT_EQ(::lseek(in_fd, static_cast<off_t>(c.position), SEEK_SET), static_cast<off_t>(c.position));
  const Result result = pack_fd(in_fd, out_fd);
  ::close(in_fd);
  ::close(out_fd);
  ASSERT_TRUE(result.ok()) << message(result.status);
  // From the position to the end of the file: 5000 bytes from 777 on leave 4223.
  const Bytes input(c.file.begin() + static_cast<std::ptrdiff_t>(c.position), c.file.end());
  EXPECT_EQ(result.plain_size, input.size());
  EXPECT_EQ(read_file(path("packed")), packed_in_memory(input));
}

Bytes after_a_prefix() {
  // This prefix is 21 bytes long, the position given in the table below, so the two must change
  // together. Behind it stand the same 3000 bytes as in at_the_start.
  Bytes file = bytes_of("not part of the input");
  const Bytes plain = random_bytes(3000, 12);
  file.insert(file.end(), plain.begin(), plain.end());
  return file;
}

INSTANTIATE_TEST_SUITE_P(Positions, DescriptorApi,
                         ::testing::Values(PositionCase{"at_the_start", random_bytes(3000, 12), 0},
                                           PositionCase{"after_a_prefix", after_a_prefix(), 21},
                                           PositionCase{"part_way_through", random_bytes(5000, 12), 777}),
                         case_name);

// Every failing buffer below also has its stream's exception mask set: the
// library must report, not throw.
void arm(std::ios& stream) { stream.exceptions(std::ios::badbit | std::ios::failbit); }

TEST(StreamApi, a_buffer_that_refuses_output_is_a_write_error) {
  const Bytes plain = random_bytes(100000, 5);
  const Bytes packed = packed_in_memory(plain);
  struct Case {
    const char* name;
    std::size_t room;
    bool sync_fails;
  };
  // Room 0 refuses the first byte, 2 ends inside the four-byte header when packing, and 70000 lies
  // past the first 65536 bytes. In sync_fails every byte fits and only the flush goes wrong.
  const Case cases[] = {{"nothing_taken", 0, false},
                        {"header_cut", 2, false},
                        {"cut_after_a_block", 70000, false},
                        {"sync_fails", kNever, true}};
  for (const Case& c : cases) {
    for (const bool packing : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (packing ? " pack" : " expand"));
      std::istringstream in(text_of(packing ? plain : packed));
      TestOutput buffer(c.room, c.sync_fails);
      std::ostream out(&buffer);
      arm(out);
      Result result;
      // With the mask set, a plain setstate(badbit) would throw std::ios_base::failure out of the
      // call. The bit must still be set afterwards, for the caller to see.
      EXPECT_NO_THROW(result = packing ? pack(in, out) : expand(in, out));
      EXPECT_EQ(result.status, Status::write_error);
      EXPECT_TRUE(out.bad());
      EXPECT_LE(buffer.bytes.size(), c.room);
      // The size written is what the buffer took, a short write's part too.
      EXPECT_EQ(packing ? result.packed_size : result.plain_size, buffer.bytes.size());
    }
  }
}

TEST(StreamApi, a_buffer_that_throws_on_input_is_a_read_error) {
  const Bytes plain = random_bytes(100000, 6);
  const Bytes packed = packed_in_memory(plain);
  struct Case {
    const char* name;
    bool packing;
    bool seekable;
    std::size_t fail_at;
  };
  // `fail_at` counts bytes read: 0 fails on the first, 2 inside the header, 70000 past the first
  // 64 KiB. In the last case the whole packed file can be read and just the read after it throws,
  // which the expander meets because it has to look for trailing data.
  const Case cases[] = {{"pack_at_once", true, true, 0},
                        {"pack_after_a_block", true, true, 70000},
                        {"pack_unseekable_while_held", true, false, 70000},
                        {"expand_in_the_header", false, true, 2},
                        {"expand_in_the_bits", false, true, 3000},
                        {"expand_after_a_block", false, true, 70000},
                        {"expand_when_asked_past_its_end", false, true, packed.size()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestInput buffer(c.packing ? plain : packed, c.seekable, c.fail_at);
    std::istream in(&buffer);
    arm(in);
    std::ostringstream out;
    Result result;
    EXPECT_NO_THROW(result = c.packing ? pack(in, out) : expand(in, out));
    EXPECT_EQ(result.status, Status::read_error);
    EXPECT_TRUE(in.bad());
  }
}

TEST(StreamApi, a_stream_already_failed_is_refused_untouched) {
  const Bytes plain = bytes_of("some bytes to pack");
  const std::string packed = text_of(packed_in_memory(plain));
  for (const bool packing : {true, false}) {
    SCOPED_TRACE(packing ? "pack" : "expand");
    std::istringstream failed_in(packing ? text_of(plain) : packed);
    failed_in.setstate(std::ios::failbit);
    std::ostringstream out;
    EXPECT_EQ((packing ? pack(failed_in, out) : expand(failed_in, out)).status, Status::read_error);
    EXPECT_TRUE(out.str().empty());

    std::istringstream in(packing ? text_of(plain) : packed);
    std::ostringstream failed_out;
    failed_out.setstate(std::ios::failbit);
    EXPECT_EQ((packing ? pack(in, failed_out) : expand(in, failed_out)).status, Status::write_error);
    // The good input must still stand at its start, so a failed output is noticed before anything
    // is read.
    EXPECT_EQ(in.tellg(), 0);
  }
}

// The stream must end where the packed data ends.
TEST(StreamApi, a_stream_holding_more_than_the_packed_file_is_trailing_data) {
  const Bytes plain = generated_text(5000, 47);
  const Bytes packed = packed_in_memory(plain);
  // Nothing, a single byte, and more than 64 KiB behind the packed data; the plain bytes must come
  // out complete each time, with only the status differing.
  for (const std::string& extra : {std::string(), std::string("\n"), std::string(70000, 'x')}) {
    std::istringstream in(std::string(packed.begin(), packed.end()) + extra);
    std::ostringstream out;
    const Result result = expand(in, out);
    EXPECT_EQ(result.status, extra.empty() ? Status::ok : Status::trailing_data) << extra.size();
    EXPECT_EQ(bytes_of(out.str()), plain);
  }
}

TEST(StreamApi, faulty_packed_streams_are_reported) {
  const Bytes packed = packed_in_memory(random_bytes(3000, 8));
  struct Case {
    const char* name;
    std::string bytes;
    Status status;
  };
  // Three bytes cannot hold the four-byte header, so this is a read error; half the file has its
  // header, and the missing rest counts as damage.
  const Case cases[] = {{"shorter_than_the_header", text_of(packed).substr(0, 3), Status::read_error},
                        {"cut_short", text_of(packed).substr(0, packed.size() / 2), Status::damaged}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.bytes);
    std::ostringstream out;
    EXPECT_EQ(expand(in, out).status, c.status);
  }
}

}  // namespace
}  // namespace vemto::testing
