// SPDX-License-Identifier: MIT
// Real files of this machine, of several kinds, for the round trips: the
// first of a few usual names that exists, else one found by a bounded walk
// of a folder. A kind the machine lacks is found as an empty path.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vemto::testing {

// The first of `candidates` that is a regular file, not empty.
inline std::filesystem::path first_file(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& candidate : candidates) {
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error) && std::filesystem::file_size(candidate, error) > 0) {
      return candidate;
    }
  }
  return {};
}

// The first in name order of the files under `dir` (up to 50 of them, among
// its first 20000 entries) whose name ends in `suffix` and that hold at least
// `min_size` bytes.
inline std::filesystem::path found_file(const std::filesystem::path& dir, const std::string& suffix,
                                        std::uintmax_t min_size) {
  namespace fs = std::filesystem;
  std::error_code error;
  std::vector<fs::path> found;
  int seen = 0;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator() && seen < 20000 && found.size() < 50;
       it.increment(error), ++seen) {
    const std::string name = it->path().filename().string();
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
        it->is_regular_file(error) && it->file_size(error) >= min_size) {
      found.push_back(it->path());
    }
  }
  std::sort(found.begin(), found.end());
  return found.empty() ? fs::path() : found.front();
}

struct MachineFile {
  const char* name;
  std::filesystem::path (*find)();
};

inline std::vector<MachineFile> machine_files() {
  return {
      {"text",
       [] {
         const auto path = first_file({"/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/GPL-2",
                                       "/usr/share/common-licenses/Apache-2.0", "/etc/services"});
         return path.empty() ? found_file("/usr/share/doc", "copyright", 2000) : path;
       }},
      {"c_header",
       [] {
         const auto path = first_file({"/usr/include/stdio.h", "/usr/include/stdlib.h", "/usr/include/unistd.h"});
         return path.empty() ? found_file("/usr/include", ".h", 5000) : path;
       }},
      {"executable", [] { return first_file({"/usr/bin/bash", "/bin/bash", "/usr/bin/ls", "/bin/sh"}); }},
      {"compressed_data", [] { return found_file("/usr/share/doc", ".gz", 20000); }},
  };
}

}  // namespace vemto::testing
