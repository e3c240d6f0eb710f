// SPDX-License-Identifier: MIT
// Readable values in test listings and failure messages. A case of a table
// prints as its name, so that the listings (and the CTest names made from
// them) show "three_spaces" rather than the bytes of a struct. Argument-
// dependent lookup finds a printer only in the case type's own namespace, so
// there is one beside the shared case types of support/, in this namespace,
// and one in the unnamed namespace, where the test files keep their own.
#pragma once

#include <ostream>
#include <string>

#include "vemto/vemto.hpp"

namespace vemto {

// Statuses print as their console text, e.g. "Read Error".
inline void PrintTo(Status status, std::ostream* os) { *os << message(status); }

}  // namespace vemto

namespace vemto::testing {

// Names each instance of a table-driven suite after its case's `name`:
// INSTANTIATE_TEST_SUITE_P(Suite, Test, ValuesIn(kCases), case_name).
inline constexpr auto case_name = [](const auto& info) { return std::string(info.param.name); };

template <class Case>
  requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

namespace {

template <class Case>
  requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

}  // namespace
}  // namespace vemto::testing
