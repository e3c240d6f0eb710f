// SPDX-License-Identifier: MIT
// Readable values in test listings and failure messages. A case of a table
// prints as its name, so that the listings (and the CTest names made from
// them) show "three_spaces" rather than the bytes of a struct; that printer
// lives in the unnamed namespace, where the test files keep their case
// tables, so that argument-dependent lookup finds it.
#pragma once

#include <ostream>

#include "vemto/vemto.hpp"

namespace vemto {

// Statuses print as their console text, e.g. "Read Error".
inline void PrintTo(Status status, std::ostream* os) { *os << message(status); }

}  // namespace vemto

namespace vemto::testing {
namespace {

template <class Case>
  requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

}  // namespace
}  // namespace vemto::testing
