// Counts the calls of the global operator new in the whole program: the library, the emulator's
// libraries and the skeleton alike, since a program's replacement of operator new serves every
// shared library it loads. Link quorvix_test_alloc_counter only into tests that want it.
#pragma once

#include <cstdint>

namespace quorvix::test {
uint64_t newCalls();
}  // namespace quorvix::test
