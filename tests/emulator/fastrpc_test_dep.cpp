// A library the test skeleton links: its function is named like an invoke entry, so that the
// RPC layer's rule "an entry of the skeleton file itself" has a symbol to refuse that dlsym would
// find through the skeleton.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int dependency_skel_handle_invoke(uint64_t,
                                                                                   uint32_t,
                                                                                   void*) {
  return -4;
}
