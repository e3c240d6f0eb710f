// Built as C++17 by a test, which expects the public header to stop the
// build with one error that names the standard it needs.
#include <vemto/vemto.hpp>

int main() { return 0; }
