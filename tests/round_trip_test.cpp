// SPDX-License-Identifier: MIT
// Every input comes back unchanged from packing followed by expansion, both
// through the library in memory and through the binary on files: generated
// inputs around the window's sizes and the byte patterns that stress the
// trees, and real files found on the machine.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <utility>
#include <filesystem>
#include <string>
#include <vector>

#include "support/case_names.hpp"
#include "support/expected_console.hpp"
#include "support/inputs.hpp"
#include "support/machine_files.hpp"
#include "support/test_support.hpp"
#include "vemto/vemto.hpp"

namespace vemto::testing {
namespace {

namespace fs = std::filesystem;

// ------------------------------------------------------------ the library

void expect_round_trip(const Bytes& plain) {
  // The library's half of the check works in memory: pack, inspect the header, expand, compare. A
  // failed ASSERT returns from this helper alone, so it can only be relied on as the last call of
  // a test.
  Bytes packed;
  const Result packing = pack(plain, packed);
  ASSERT_EQ(packing.status, Status::ok) << message(packing.status);
  EXPECT_EQ(packing.plain_size, plain.size());
  EXPECT_EQ(packing.packed_size, packed.size());
  // Must stop here when it fails, since the next check indexes the four header bytes.
  ASSERT_GE(packed.size(), 4u);
  // The header holds the plain size with its lowest byte first: 100000 is 0x186A0, stored as A0 86
  // 01 00. The cast on the top byte keeps the shift by 24 out of the sign bit of an int and makes
  // the whole sum unsigned.
  EXPECT_EQ(packed[0] | packed[1] << 8 | packed[2] << 16 | static_cast<std::uint32_t>(packed[3]) << 24,
            plain.size());
  // An empty input packs to its header alone, with no coded bytes behind it.
  if (plain.empty()) {
    EXPECT_EQ(packed.size(), 4u);
  }

  Bytes back;
  const Result expanding = expand(packed, back);
  ASSERT_EQ(expanding.status, Status::ok) << message(expanding.status);
  EXPECT_EQ(expanding.plain_size, plain.size());
  ASSERT_EQ(back.size(), plain.size());
  // Compared as a bool so that a mismatch prints one line instead of the contents of both buffers.
  EXPECT_TRUE(back == plain) << "the expanded bytes differ from the input";
}

class GeneratedRoundTrip : public ::testing::TestWithParam<NamedInput> {};

TEST_P(GeneratedRoundTrip, input_comes_back_unchanged) { expect_round_trip(GetParam().make()); }

INSTANTIATE_TEST_SUITE_P(Inputs, GeneratedRoundTrip, ::testing::ValuesIn(round_trip_inputs()), case_name);

// Files of the machine, their first 2 MiB.
constexpr std::size_t kLargestFile = 2 << 20;

class RealFileRoundTrip : public ::testing::TestWithParam<MachineFile> {};

TEST_P(RealFileRoundTrip, file_comes_back_unchanged) {
  // An empty path means that the machine lacks this file, which skips the case rather than failing
  // it.
  const fs::path file = GetParam().find();
  if (file.empty()) GTEST_SKIP() << "no such file on this machine";
  Bytes bytes = read_file(file);
  // The guard matters: resize on a shorter file would pad it with zeros up to 2097152 bytes.
  if (bytes.size() > kLargestFile) bytes.resize(kLargestFile);
  expect_round_trip(bytes);
}

INSTANTIATE_TEST_SUITE_P(OnThisMachine, RealFileRoundTrip, ::testing::ValuesIn(machine_files()), case_name);

// ------------------------------------------------------------- the binary

class BinaryRoundTrip : public ScratchDir {
 protected:
  // Hides the function of the same name above, so tests built on this fixture run the binary. The
  // original is only read, and both outputs go to the scratch folder. It is read here and again by
  // the program, so it must not change in between.
  void expect_round_trip(const fs::path& original) {
    const Bytes plain = read_file(original);
    const RunResult packing = run_vemto({"e", original.string(), path("packed")});
    ASSERT_EQ(packing.exit_status, 0) << packing.output;
    const Bytes packed = read_file(path("packed"));
    // Ties the program to the library: equal packed bytes, not merely a file that expands again.
    EXPECT_EQ(packed, packed_by_library(plain));
    EXPECT_EQ(packing.output, pack_console(plain, packed.size()));

    const RunResult expanding = run_vemto({"d", path("packed"), path("back")});
    ASSERT_EQ(expanding.exit_status, 0) << expanding.output;
    EXPECT_EQ(expanding.output, expand_console(plain));
    EXPECT_TRUE(read_file(path("back")) == plain) << original << " did not come back unchanged";
  }
};

class BinaryGeneratedRoundTrip : public BinaryRoundTrip, public ::testing::WithParamInterface<NamedInput> {};

TEST_P(BinaryGeneratedRoundTrip, file_comes_back_unchanged) {
  write_file(path("plain"), GetParam().make());
  expect_round_trip(path("plain"));
}

INSTANTIATE_TEST_SUITE_P(Inputs, BinaryGeneratedRoundTrip, ::testing::ValuesIn(round_trip_inputs()), case_name);

class BinaryRealFileRoundTrip : public BinaryRoundTrip, public ::testing::WithParamInterface<MachineFile> {};

// Unlike the library's test, this one takes the file at its full length.
TEST_P(BinaryRealFileRoundTrip, file_comes_back_unchanged) {
  const fs::path original = GetParam().find();
  if (original.empty()) GTEST_SKIP() << "no such file on this machine";
  expect_round_trip(original);
}

INSTANTIATE_TEST_SUITE_P(Files, BinaryRealFileRoundTrip, ::testing::ValuesIn(machine_files()), case_name);

// The host's allocator given through the C++ options reaches every run:
// the same bytes, every block from it and given back by the end of the call
// (an object's when it goes).
struct CountingAllocator {
  int calls = 0;
  // Bytes handed out and not yet given back.
  long long balance = 0;
  static void* allocate(void* self, std::size_t size) {
    auto& counting = *static_cast<CountingAllocator*>(self);
    ++counting.calls;
    counting.balance += static_cast<long long>(size);
    return std::malloc(size);
  }
  // The size must be the one the block was allocated with, or the balance does not return to zero.
  static void release(void* self, void* block, std::size_t size) {
    static_cast<CountingAllocator*>(self)->balance -= static_cast<long long>(size);
    std::free(block);
  }
  // Carries a pointer to this object, which must therefore stay in place and outlive the run that
  // uses it.
  Allocator allocator() { return {allocate, release, this}; }
};

TEST(HostAllocator, serves_every_cxx_entry_point) {
  const Bytes plain = generated_text(100000, 7);
  Bytes packed;
  // Packed without the counting allocator, as the reference for the runs below.
  ASSERT_TRUE(pack(plain, packed).ok());
  const std::vector<std::pair<const char*, std::function<bool(const Allocator&)>>> runs = {
      {"pack", [&](const Allocator& memory) {
         Bytes out;
         return pack(plain, out, {}, {1, memory}).ok() && out == packed;
       }},
      {"expand", [&](const Allocator& memory) {
         Bytes out;
         return expand(packed, out, {}, {false, memory}).ok() && out == plain;
       }},
      {"Packer", [&](const Allocator& memory) {
         Packer packer(plain.size(), {}, {1, memory});
         Bytes out;
         // The operands run from left to right, so the write comes before the finish, and the
         // bytes are compared only once both have succeeded.
         return packer.write_appending(plain, out).ok() && packer.finish_appending(out).done && out == packed;
       }},
      {"Expander", [&](const Allocator& memory) {
         Expander expander({false, memory});
         Bytes out;
         return expander.write_appending(packed, out).ok() && expander.finish_appending(out).ok() && out == plain;
       }},
  };
  for (const auto& [name, run] : runs) {
    // A fresh counter for each run keeps one run's leak from showing up under another's name.
    CountingAllocator counting;
    EXPECT_TRUE(run(counting.allocator())) << name;
    // Without this check, a run that ignored the given allocator would pass with a balance of
    // zero.
    EXPECT_GT(counting.calls, 0) << name;
    // Read after the lambda has returned, when its Packer or Expander is already destroyed. A
    // block of 4096 bytes never released would leave 4096 here.
    EXPECT_EQ(counting.balance, 0) << name;
  }
}

}  // namespace
}  // namespace vemto::testing
