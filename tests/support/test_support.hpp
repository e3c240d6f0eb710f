// SPDX-License-Identifier: MIT
// Helpers shared by the tests: byte strings, files in a scratch folder, and
// the vemto binary run as a subprocess.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vemto::testing {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& text);
Bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const Bytes& bytes);

// Deterministic pseudo-random bytes.
Bytes random_bytes(std::size_t size, std::uint32_t seed);

struct RunResult {
  int exit_status = -1;  // 0..255, or -1 when the process did not exit normally
  std::string output;    // everything it wrote to standard output
  std::string errors;    // everything it wrote to standard error
};

// Runs the built vemto binary with `args`, standard input closed; a run that
// has not ended after two minutes is killed.
RunResult run_vemto(const std::vector<std::string>& args);

// The same for any program, with `environment` ("NAME=value") added to the
// test's own.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& environment = {});

// The share of their full work that the heavy randomised tests do: `full`
// scaled by VEMTO_TEST_SCALE percent (the build's setting, which the
// sanitizer presets lower, or the variable of that name in the environment,
// which wins), and never less than `least`. The same kinds of operation run
// at every scale; only their number changes.
std::size_t scaled(std::size_t full, std::size_t least = 1);

// A fixture with a fresh scratch folder, removed afterwards.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }

  std::filesystem::path dir_;
};

}  // namespace vemto::testing
