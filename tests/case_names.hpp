// Prints a case of a table by its name, so that test listings (and the
// CTest names made from them) show "three_spaces" rather than the bytes of
// a struct. It lives in the unnamed namespace, where the test files keep
// their case tables, so that argument-dependent lookup finds it.
#pragma once

#include <ostream>

namespace vemto::testing {
namespace {

template <class Case>
  requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

}  // namespace
}  // namespace vemto::testing
