// SPDX-License-Identifier: MIT
// A program that uses the C++ API, compiled as C++17 by the test: it must
// stop at one error that names the C++ version needed.
#include <vemto/vemto.hpp>

int main() { return 0; }
