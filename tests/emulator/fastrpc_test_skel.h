// A tiny skeleton for the RPC emulator's own tests: it records what each call shows it, so that a
// test can tell mapped buffers from copies and fresh output memory from carried-in contents.
//
//   method 0, 1: open and close (the URI and the closed handles are recorded). An open whose
//                _modver is "refuse" fails with kTestSkelOpenRefused.
//   method 2:    echo. Records every buffer as it is on entry, then copies input buffer i (the
//                last input for outputs beyond the inputs) into output buffer i, as many bytes
//                as both hold, and sets output handle j to
//                kTestSkelOutHandle + j. Returns the value of input handle 0 when there is one,
//                else 0.
//   method 3:    keeps the address of buffer 0.
//   method 4:    reads one byte at the address kept by method 3 and returns it.
//   method 5:    meets a second caller of method 5 (on any session) and returns 0, or 1 when
//                none arrives within 10 s.
//
// It also exports symbols named like invoke entries that are none, for the RPC layer's entry
// rules: _skel_handle_invoke (a function without an interface name) and data_skel_handle_invoke
// (a data object), and it links libfastrpc_test_dep.so, whose dependency_skel_handle_invoke
// dlsym finds through it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int kTestSkelOpenRefused = 55;
constexpr uint64_t kTestSkelOutHandle = 0xc0ffee00;
constexpr const char* kTestSkelFile = "libfastrpc_test_skel.so";
constexpr const char* kTestSkelEntry = "fastrpc_test_skel_handle_invoke";

struct TestSkelBuf {
  const void* pv = nullptr;
  uint64_t len = 0;
  std::vector<uint8_t> bytes;  // the contents on entry
};

struct TestSkelReport {
  int opens = 0;                 // calls of method 0
  int calls = 0;                 // calls of methods 2 to 5
  std::string lastUri;
  uint32_t lastUriLen = 0;       // the length block of the last open
  std::vector<uint64_t> openHandles;    // skeleton handles handed out
  std::vector<uint64_t> closedHandles;  // handles method 1 received
  uint64_t lastHandle = 0;       // the handle of the last data call
  uint32_t lastScalars = 0;
  std::vector<TestSkelBuf> bufs;  // of the last echo
};

// Exported by the test skeleton; tests look it up with dlsym.
extern "C" typedef void (*TestSkelReportFn)(TestSkelReport* out);
