/*
 * Answers the RPC calls through one exported entry, which dispatches on the method number packed
 * in the scalars and records the call in a single report. The report, the handle counter and the
 * meeting state are process-wide, so sessions share them and mu guards their updates. A refused
 * open still leaves its URI in the report, and a later echo replaces the buffers of the one
 * before. The last-frame hook is answered from that same report.
 */
#include "fastrpc_test_skel.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "fastrpc/emu_control.h"
#include "platform/skel_entry.h"

namespace {

std::mutex mu;
std::condition_variable met;
int waiting = 0;
uint64_t generation = 0;
TestSkelReport report;
uint64_t nextHandle = 1000;
const volatile uint8_t* kept = nullptr;

int open(RemoteArg* args) {
  std::lock_guard<std::mutex> lock(mu);
  ++report.opens;
  memcpy(&report.lastUriLen, args[0].buf.pv, sizeof report.lastUriLen);
  // The buffer's length includes a closing byte, which is dropped here, so nLen must be at least
  // 1.
  report.lastUri.assign(static_cast<const char*>(args[1].buf.pv), args[1].buf.nLen - 1);
  if (report.lastUri.find("_modver=refuse") != std::string::npos) return kTestSkelOpenRefused;
  args[2].h64 = nextHandle++;
  report.openHandles.push_back(args[2].h64);
  return 0;
}

int echo(uint32_t sc, RemoteArg* args) {
  const uint32_t nIn = fastrpc::scalarsInBufs(sc);
  const uint32_t nOut = fastrpc::scalarsOutBufs(sc);
  const uint32_t nBufs = nIn + nOut;
  {
    // The buffers are recorded before any output is written, otherwise an output's entry would
    // show the echoed bytes instead of what the caller's memory held.
    std::lock_guard<std::mutex> lock(mu);
    report.bufs.clear();
    for (uint32_t i = 0; i < nBufs; ++i) {
      const auto* p = static_cast<const uint8_t*>(args[i].buf.pv);
      report.bufs.push_back({p, args[i].buf.nLen, std::vector<uint8_t>(p, p + args[i].buf.nLen)});
    }
  }
  // Without inputs nothing is copied, which also keeps nIn - 1 from wrapping. With 1 input and 2
  // outputs, both outputs receive input 0.
  for (uint32_t i = 0; i < nOut && nIn > 0; ++i) {
    const RemoteBuf& in = args[i < nIn ? i : nIn - 1].buf;
    RemoteBuf& out = args[nIn + i].buf;
    const size_t n = in.nLen < out.nLen ? in.nLen : out.nLen;
    if (n > 0) memcpy(out.pv, in.pv, n);
  }
  // Arguments lie as input buffers, output buffers, input handles, output handles: with 2, 1 and 1
  // of the first three, output handle 0 is args[4].
  const uint32_t firstOutHandle = nBufs + fastrpc::scalarsInHandles(sc);
  for (uint32_t j = 0; j < fastrpc::scalarsOutHandles(sc); ++j) {
    args[firstOutHandle + j].h64 = kTestSkelOutHandle + j;
  }
  return fastrpc::scalarsInHandles(sc) > 0 ? static_cast<int>(args[nBufs].h) : 0;
}

int meet() {
  std::unique_lock<std::mutex> lock(mu);
  // The waiter watches generation, not waiting: the second caller has already set waiting back to
  // 0 for the next pair, and a changed generation also tells a real meeting from a spurious
  // wakeup.
  const uint64_t mine = generation;
  if (++waiting == 2) {
    waiting = 0;
    ++generation;
    met.notify_all();
    return 0;
  }
  if (met.wait_for(lock, std::chrono::seconds(10), [&] { return generation != mine; })) return 0;
  // A caller that gives up withdraws, or the next lone caller would count as the second and return
  // 0.
  --waiting;
  return 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fastrpc_test_skel_handle_invoke(
    uint64_t handle, uint32_t sc, RemoteArg* args) {
  const uint32_t method = fastrpc::scalarsMethod(sc);
  if (method == 0) return open(args);
  {
    // This scope ends before the switch because echo, method 3 and meet lock mu themselves, and a
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(mu);
    if (method == 1) {
      report.closedHandles.push_back(args[0].h64);
      return 0;
    }
    ++report.calls;
    report.lastHandle = handle;
    report.lastScalars = sc;
  }
  switch (method) {
    case 2:
      return echo(sc, args);
    case 3: {
      std::lock_guard<std::mutex> lock(mu);
      kept = static_cast<const volatile uint8_t*>(args[0].buf.pv);
      return 0;
    }
    case 4:
      return kept != nullptr ? *kept : -1;
    case 5:
      return meet();
    default:
      return -2;
  }
}

// Symbols that look like invoke entries and are none, for the RPC layer's entry rules: a function
// named by the suffix alone (no interface), and a data object. The skeleton also links a library
// with a function named like an entry (fastrpc_test_dep.cpp); the pointer keeps that link.
extern "C" int noInterfaceEntry(uint64_t, uint32_t, RemoteArg*) __asm__("_skel_handle_invoke");
extern "C" __attribute__((visibility("default"))) int noInterfaceEntry(uint64_t, uint32_t,
                                                                       RemoteArg*) {
  return -3;
}
extern "C" {
__attribute__((visibility("default"))) int data_skel_handle_invoke = 0;
}
extern "C" int dependency_skel_handle_invoke(uint64_t, uint32_t, void*);
__attribute__((used)) int (*const keepDependency)(uint64_t, uint32_t, void*) =
    &dependency_skel_handle_invoke;

extern "C" __attribute__((visibility("default"))) void fastrpc_test_skel_report(
    TestSkelReport* out) {
  std::lock_guard<std::mutex> lock(mu);
  *out = report;
}

// The emulator's frame hook, so that its lookup can be tested; the backend-init hook is left
// out on purpose, to show that a missing hook reads as "nothing received".
extern "C" __attribute__((visibility("default"))) bool quorvix_skel_emu_last_frame(
    emu::SkelFrame* out) {
  std::lock_guard<std::mutex> lock(mu);
  // Only an echo fills bufs, so there is no frame until one with a buffer has run.
  if (report.bufs.empty()) return false;
  *out = emu::SkelFrame{};
  out->valid = true;
  out->frameIndex = report.calls;
  out->inputAddr = report.bufs[0].pv;
  return true;
}
