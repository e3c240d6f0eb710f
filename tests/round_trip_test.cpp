// SPDX-License-Identifier: MIT
// Every input comes back unchanged from packing followed by expansion:
// generated inputs around the window's sizes and the byte patterns that
// stress the trees, and real files found on the machine.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "support/case_names.hpp"
#include "support/inputs.hpp"
#include "support/test_support.hpp"
#include "vemto/vemto.hpp"

namespace vemto::testing {
namespace {

void expect_round_trip(const Bytes& plain) {
  Bytes packed;
  const Result packing = pack(plain, packed);
  ASSERT_EQ(packing.status, Status::ok) << message(packing.status);
  EXPECT_EQ(packing.plain_size, plain.size());
  EXPECT_EQ(packing.packed_size, packed.size());
  ASSERT_GE(packed.size(), 4u);
  EXPECT_EQ(packed[0] | packed[1] << 8 | packed[2] << 16 | static_cast<std::uint32_t>(packed[3]) << 24,
            plain.size());
  if (plain.empty()) {
    EXPECT_EQ(packed.size(), 4u);
  }

  Bytes back;
  const Result expanding = expand(packed, back);
  ASSERT_EQ(expanding.status, Status::ok) << message(expanding.status);
  EXPECT_EQ(expanding.plain_size, plain.size());
  ASSERT_EQ(back.size(), plain.size());
  EXPECT_TRUE(back == plain) << "the expanded bytes differ from the input";
}

// Words and numbers, like a text file.
Bytes text(std::size_t size, std::uint32_t seed) {
  static const char* const words[] = {"the", "window", "packs", "a", "match", "of", "bytes", "and",
                                      "literal", "distance", "tree", "\n", "code", "interval", "to"};
  std::string s;
  std::uint32_t state = seed * 747796405u + 1;
  while (s.size() < size) {
    state = state * 1103515245u + 12345u;
    const std::uint32_t pick = (state >> 16) % 17;
    if (pick < 15) {
      s += words[pick];
    } else {
      s += std::to_string(state % 1000);
    }
    s += ' ';
  }
  s.resize(size);
  return bytes_of(s);
}


Bytes all_byte_values(std::size_t times) {
  Bytes block;
  for (int b = 0; b < 256; ++b) block.push_back(static_cast<std::uint8_t>(b));
  return repeated(block, times);
}

Bytes spaces_then_text(std::size_t spaces) {
  Bytes out(spaces, ' ');
  const Bytes t = text(3000, 5);
  out.insert(out.end(), t.begin(), t.end());
  return out;
}

// Ascending 32-bit counters, least significant byte first.
Bytes counters(std::size_t count) {
  Bytes out;
  for (std::uint32_t i = 0; i < count; ++i) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(i >> (8 * k)));
  }
  return out;
}

struct Generated {
  std::string name;
  std::function<Bytes()> make;
};

std::vector<Generated> generated_inputs() {
  std::vector<Generated> inputs = {
      {"all_256_byte_values", [] { return all_byte_values(1); }},
      {"all_256_byte_values_repeated", [] { return all_byte_values(40); }},
      {"run_of_one_byte", [] { return Bytes(100000, 'a'); }},
      {"run_of_zero_bytes", [] { return Bytes(70000, 0); }},
      {"run_of_spaces", [] { return Bytes(10000, ' '); }},
      {"spaces_4036_then_text", [] { return spaces_then_text(4036); }},
      {"spaces_4096_then_text", [] { return spaces_then_text(4096); }},
      {"spaces_59_then_text", [] { return spaces_then_text(59); }},
      {"spaces_61_then_text", [] { return spaces_then_text(61); }},
      {"block_longer_than_the_window_repeated", [] { return repeated(random_bytes(5000, 1), 3); }},
      {"block_of_4036_repeated", [] { return repeated(random_bytes(4036, 2), 3); }},
      {"block_of_4037_repeated", [] { return repeated(random_bytes(4037, 3), 3); }},
      {"short_block_repeated", [] { return repeated(bytes_of("abcabd"), 5000); }},
      {"two_bytes_alternating", [] { return repeated(Bytes{0x00, 0xFF}, 9000); }},
      {"pseudo_random", [] { return random_bytes(200000, 4); }},
      {"text", [] { return text(150000, 6); }},
      {"counters", [] { return counters(20000); }},
  };
  for (const std::size_t size : {0, 1, 2, 3, 59, 60, 61, 4035, 4036, 4037, 4096, 4097, 8193}) {
    const std::string n = std::to_string(size);
    inputs.push_back({"random_" + n, [size] { return random_bytes(size, static_cast<std::uint32_t>(size)); }});
    inputs.push_back({"text_" + n, [size] { return text(size, static_cast<std::uint32_t>(size)); }});
    inputs.push_back({"zeros_" + n, [size] { return Bytes(size, 0); }});
  }
  return inputs;
}

class GeneratedRoundTrip : public ::testing::TestWithParam<Generated> {};

TEST_P(GeneratedRoundTrip, input_comes_back_unchanged) { expect_round_trip(GetParam().make()); }

INSTANTIATE_TEST_SUITE_P(Inputs, GeneratedRoundTrip, ::testing::ValuesIn(generated_inputs()),
                         case_name);

// ------------------------------------------------------------ real files

constexpr std::size_t kLargestFile = 2 << 20;

// The first `limit` bytes of the first of `paths` that exists, or nothing.
std::optional<Bytes> first_existing(const std::vector<std::filesystem::path>& paths, std::size_t limit) {
  std::error_code error;
  for (const auto& path : paths) {
    if (std::filesystem::is_regular_file(path, error) && std::filesystem::file_size(path, error) > 0) {
      Bytes bytes = read_file(path);
      if (bytes.size() > limit) bytes.resize(limit);
      return bytes;
    }
  }
  return std::nullopt;
}

// The first file under `dir` whose name ends in `suffix` and that is at
// least `min_size` bytes, searching a bounded number of entries.
std::vector<std::filesystem::path> find_file(const std::filesystem::path& dir, const std::string& suffix,
                                             std::uintmax_t min_size) {
  std::error_code error;
  std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied,
                                                   error);
  int seen = 0;
  for (; !error && it != std::filesystem::recursive_directory_iterator() && seen < 20000; it.increment(error), ++seen) {
    const auto& path = it->path();
    const std::string name = path.filename().string();
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
        it->is_regular_file(error) && it->file_size(error) >= min_size) {
      return {path};
    }
  }
  return {};
}

struct RealFile {
  std::string name;
  std::function<std::vector<std::filesystem::path>()> candidates;
};

class RealFileRoundTrip : public ::testing::TestWithParam<RealFile> {};

TEST_P(RealFileRoundTrip, file_comes_back_unchanged) {
  const std::optional<Bytes> bytes = first_existing(GetParam().candidates(), kLargestFile);
  if (!bytes) GTEST_SKIP() << "no such file on this machine";
  expect_round_trip(*bytes);
}

INSTANTIATE_TEST_SUITE_P(
    OnThisMachine, RealFileRoundTrip,
    ::testing::Values(
        RealFile{"license_text",
                 [] {
                   std::vector<std::filesystem::path> paths = {"/usr/share/common-licenses/GPL-3",
                                                               "/usr/share/common-licenses/Apache-2.0"};
                   for (const auto& p : find_file("/usr/share/doc", "copyright", 2000)) paths.push_back(p);
                   return paths;
                 }},
        RealFile{"c_header",
                 [] {
                   std::vector<std::filesystem::path> paths = {"/usr/include/stdio.h", "/usr/include/stdlib.h"};
                   for (const auto& p : find_file("/usr/include", ".h", 5000)) paths.push_back(p);
                   return paths;
                 }},
        RealFile{"executable",
                 [] {
                   return std::vector<std::filesystem::path>{"/usr/bin/bash", "/bin/bash", "/usr/bin/ls", "/bin/sh"};
                 }},
        RealFile{"compressed_data", [] { return find_file("/usr/share/doc", ".gz", 20000); }}),
    case_name);

}  // namespace
}  // namespace vemto::testing
