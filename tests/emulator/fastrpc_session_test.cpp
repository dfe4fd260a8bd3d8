// Sessions: URI parsing, skeleton loading and unloading, calls on stale handles, injections and
// the call log.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "fastrpc_test_util.h"

namespace fastrpc_test {
namespace {

using SessionTest = EmuTest;

// A URI and the exact code that opening it must return; 0 means that a session was opened.
struct UriCase {
  const char* uri;
  int result;
};

TEST_F(SessionTest, OpenParsesTheUriAndRefusesEverythingElse) {
  // The two parameters may come in either order, but each has to be there exactly once, even when
  // a repeat has the same value, and no other is accepted. A wrong domain, including one in
  // capitals, has its own error code, while a missing or empty one makes the URI itself bad. The
  // last rows have a well-formed URI and fail later: at the library, at its entry, or in the
  // skeleton's own open.
  const UriCase cases[] = {
      {"file:///libfastrpc_test_skel.so?fastrpc_test_skel_handle_invoke&_modver=1.0&_dom=cdsp", 0},
      {"file:///libfastrpc_test_skel.so?fastrpc_test_skel_handle_invoke&_dom=cdsp&_modver=1.0", 0},
      {"file:///libfastrpc_test_skel.so?fastrpc_test_skel_handle_invoke&_modver=1.0&_dom=adsp",
       emu::kErrBadDomain},
      {"file:///libfastrpc_test_skel.so?fastrpc_test_skel_handle_invoke&_modver=1.0&_dom=CDSP",
       emu::kErrBadDomain},
      {"file:///libfastrpc_test_skel.so?fastrpc_test_skel_handle_invoke&_modver=1.0", emu::kErrBadUri},
      {"file:///libfastrpc_test_skel.so?fastrpc_test_skel_handle_invoke&_dom=cdsp", emu::kErrBadUri},
      {"file:///libfastrpc_test_skel.so?fastrpc_test_skel_handle_invoke&_modver=1.0&_dom=", emu::kErrBadUri},
      {"file:///libfastrpc_test_skel.so?fastrpc_test_skel_handle_invoke&_modver=2.0&_modver=1.0&_dom=cdsp",
       emu::kErrBadUri},
      {"file:///libfastrpc_test_skel.so?fastrpc_test_skel_handle_invoke&_modver=1.0&_dom=cdsp&_dom=cdsp",
       emu::kErrBadUri},
      {"file:///libfastrpc_test_skel.so?fastrpc_test_skel_handle_invoke&_modver=1.0&_dom=cdsp&x=1",
       emu::kErrBadUri},
      {"file:///libfastrpc_test_skel.so?fastrpc_test_skel_handle_invoke&_modver=1.0&_dom", emu::kErrBadUri},
      {"file:///libfastrpc_test_skel.so?&_modver=1.0&_dom=cdsp", emu::kErrBadUri},
      {"file:///libfastrpc_test_skel.so&_modver=1.0&_dom=cdsp", emu::kErrBadUri},
      {"file:///?fastrpc_test_skel_handle_invoke&_modver=1.0&_dom=cdsp", emu::kErrBadUri},
      {"file:///dir/libfastrpc_test_skel.so?fastrpc_test_skel_handle_invoke&_modver=1.0&_dom=cdsp",
       emu::kErrBadUri},
      {"file://libfastrpc_test_skel.so?fastrpc_test_skel_handle_invoke&_modver=1.0&_dom=cdsp",
       emu::kErrBadUri},
      {"", emu::kErrBadUri},
      {"file:///libabsent_skel.so?fastrpc_test_skel_handle_invoke&_modver=1.0&_dom=cdsp",
       emu::kErrNoSkeleton},
      {"file:///libnot_elf_skel.so?fastrpc_test_skel_handle_invoke&_modver=1.0&_dom=cdsp",
       emu::kErrNoSkeleton},
      {"file:///libfastrpc_test_skel.so?absent_entry&_modver=1.0&_dom=cdsp", emu::kErrNoEntry},
      {"file:///libfastrpc_test_skel.so?fastrpc_test_skel_handle_invoke&_modver=refuse&_dom=cdsp",
       kTestSkelOpenRefused},
  };
  for (const UriCase& c : cases) {
    SCOPED_TRACE(c.uri);
    // A recognisable start value, so that a failed open which writes to the handle is noticed.
    uint64_t h = 0x1234;
    testing::internal::CaptureStderr();
    const int result = remote_handle64_open(c.uri, &h);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result);
    if (result == 0) {
      // The returned handle has to be the only open session, which also shows that no earlier row
      // left one behind.
      EXPECT_EQ(emu::openSessions(), std::vector<uint64_t>{h});
      EXPECT_EQ(remote_handle64_close(h), 0);
    } else {
      EXPECT_EQ(h, 0x1234u) << "a failed open must leave the handle alone";
      EXPECT_TRUE(emu::openSessions().empty());
      // The RPC layer's own refusals are reported; a skeleton's refusal is the skeleton's.
      EXPECT_EQ(err.empty(), result == kTestSkelOpenRefused) << err;
    }
  }
  // Checked once after all rows, because a single open that failed and kept its library loaded
  // would still show here.
  EXPECT_FALSE(skelLoaded()) << "every failed or closed open must have unloaded the skeleton";
}

// A skeleton that is not found, or an entry it lacks, is the integrator's set-up: the line says
// where the emulator looked and what to name.
TEST_F(SessionTest, RefusedOpenSaysWhereItLookedAndWhatToName) {
  // The macro has to be a string literal, since it is joined to the text before it at compile
  // time. The missing first directory shows that the message quotes the whole path, not only the
  // folders that exist.
  setenv(emu::kDspPathEnv, "/nonexistent:" FASTRPC_TEST_DSP_DIR, 1);
  const std::string skel = std::string(FASTRPC_TEST_DSP_DIR) + "/libfastrpc_test_skel.so";
  // Each row pairs a URI with the part of the message that follows the quoted URI. An absent
  // symbol, a name that is no entry name, a symbol that is no function and one from another
  // library each have their own wording.
  const std::pair<std::string, std::string> rows[] = {
      {"file:///libabsent_skel.so?fastrpc_test_skel_handle_invoke&_modver=1.0&_dom=cdsp",
       "libabsent_skel.so is in no directory of the DSP library path (QUORVIX_EMU_DSP_PATH="
       "/nonexistent:" FASTRPC_TEST_DSP_DIR "): put it there, or name its folder in "
       "QUORVIX_EMU_DSP_PATH (colon-separated)"},
      {"file:///libfastrpc_test_skel.so?absent_entry&_modver=1.0&_dom=cdsp",
       skel + " has no symbol absent_entry; name the skeleton's invoke entry, a function "
              "<interface>_skel_handle_invoke defined in the skeleton file"},
      // Names one letter from the entry, and symbols that are named like one and are none.
      {"file:///libfastrpc_test_skel.so?fastrpc_test_skel_handle_invok&_modver=1.0&_dom=cdsp",
       skel + " has no symbol fastrpc_test_skel_handle_invok; name the skeleton's invoke entry, a "
              "function <interface>_skel_handle_invoke defined in the skeleton file"},
      {"file:///libfastrpc_test_skel.so?_skel_handle_invoke&_modver=1.0&_dom=cdsp",
       skel + ": _skel_handle_invoke is not an invoke entry; name the skeleton's invoke entry, a "
              "function <interface>_skel_handle_invoke defined in the skeleton file"},
      {"file:///libfastrpc_test_skel.so?data_skel_handle_invoke&_modver=1.0&_dom=cdsp",
       skel + ": data_skel_handle_invoke is not a function; name the skeleton's invoke entry, a "
              "function <interface>_skel_handle_invoke defined in the skeleton file"},
      {"file:///libfastrpc_test_skel.so?dependency_skel_handle_invoke&_modver=1.0&_dom=cdsp",
       skel + ": dependency_skel_handle_invoke is defined in another library; name the skeleton's "
              "invoke entry, a function <interface>_skel_handle_invoke defined in the skeleton "
              "file"},
  };
  for (const auto& [uri, says] : rows) {
    SCOPED_TRACE(uri);
    uint64_t h = 0;
    testing::internal::CaptureStderr();
    EXPECT_NE(remote_handle64_open(uri.c_str(), &h), 0);
    // The whole line is compared, with its prefix and newline, so a change of wording in the
    // emulator has to be repeated in the rows above.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "libcdsprpc (emulator): open(\"" + uri + "\"): " + says + "\n");
  }
}

TEST_F(SessionTest, NullUriOrHandleIsRefused) {
  uint64_t h = 0;
  // The capture only keeps the expected complaints out of the test's output; the text is dropped
  // and the return codes are what counts.
  testing::internal::CaptureStderr();
  EXPECT_EQ(remote_handle64_open(nullptr, &h), emu::kErrBadArgs);
  EXPECT_EQ(remote_handle64_open(skelUri().c_str(), nullptr), emu::kErrBadArgs);
  testing::internal::GetCapturedStderr();
}

TEST_F(SessionTest, SkeletonIsFoundInEveryDirectoryOfThePath) {
  // The skeleton is only in the second directory, so the search has to go on after the first one
  // fails.
  setenv(emu::kDspPathEnv, "/nonexistent:" FASTRPC_TEST_DSP_DIR, 1);
  Session s;
  EXPECT_EQ(s.openResult(), 0);
}

TEST_F(SessionTest, OpenAndCloseReachTheSkeletonAsMethodsZeroAndOne) {
  SkelProbe probe;
  ASSERT_TRUE(probe.ok());
  const std::string uri = skelUri();
  Session s(uri);
  ASSERT_EQ(s.openResult(), 0);
  TestSkelReport r = probe.report();
  EXPECT_EQ(r.lastUri, uri);
  // The length handed to the skeleton includes the terminating zero byte, hence one more than the
  // string's size.
  EXPECT_EQ(r.lastUriLen, uri.size() + 1);
  ASSERT_EQ(r.openHandles.size(), 1u);
  // This is the handle the skeleton gave out at open. The emulator has to translate the host's
  // handle into it for invoke and close, and both are checked below.
  const uint64_t skelHandle = r.openHandles[0];

  // Data calls carry the skeleton's own handle, not the one the host holds.
  EXPECT_EQ(remote_handle64_invoke(s.handle(), fastrpc::makeScalars(2, 0, 0), nullptr), 0);
  EXPECT_EQ(probe.report().lastHandle, skelHandle);

  EXPECT_EQ(s.close(), 0);
  // The skeleton must see its own handle here too, and only once.
  EXPECT_EQ(probe.report().closedHandles, std::vector<uint64_t>{skelHandle});
}

TEST_F(SessionTest, SkeletonIsUnloadedWhenItsLastSessionCloses) {
  // Both sessions use the same skeleton library. The first close has to leave it loaded for the
  // second session, and only the second close may unload it.
  Session a, b;
  ASSERT_EQ(a.openResult(), 0);
  ASSERT_EQ(b.openResult(), 0);
  EXPECT_NE(a.handle(), b.handle());
  EXPECT_EQ(a.close(), 0);
  EXPECT_TRUE(skelLoaded());
  EXPECT_EQ(b.close(), 0);
  EXPECT_FALSE(skelLoaded());
}

TEST_F(SessionTest, CallsOnUnknownOrClosedHandlesFailWithoutReachingTheSkeleton) {
  SkelProbe probe;
  // Kept outside the inner scope so that the value outlives its session and can be used as a stale
  // handle.
  uint64_t closed = 0;
  {
    Session s;
    ASSERT_EQ(s.openResult(), 0);
    closed = s.handle();
    ASSERT_EQ(s.close(), 0);
  }
  Session live;
  ASSERT_EQ(live.openResult(), 0);
  // Method 2 with no buffers and no handles is a valid call even with a null array, so the rows
  // that use it can fail only because of the session handle.
  const uint32_t echo = fastrpc::makeScalars(2, 0, 0);
  struct Case {
    const char* what;
    int result;
    int expected;
  };
  testing::internal::CaptureStderr();
  // The calls are made while this array is being filled, from top to bottom, so all of them fall
  // between the start and the end of the capture. The loop further down only compares the stored
  // results.
  const Case cases[] = {
      {"invoke on a closed handle", remote_handle64_invoke(closed, echo, nullptr), emu::kErrBadHandle},
      {"invoke on handle 0", remote_handle64_invoke(0, echo, nullptr), emu::kErrBadHandle},
      {"invoke on all ones", remote_handle64_invoke(~0ull, echo, nullptr), emu::kErrBadHandle},
      {"close of a closed handle", remote_handle64_close(closed), emu::kErrBadHandle},
      {"close of an unknown handle", remote_handle64_close(live.handle() + 1), emu::kErrBadHandle},
      {"method 0 through invoke", remote_handle64_invoke(live.handle(), fastrpc::makeScalars(0, 0, 0), nullptr),
       emu::kErrBadMethod},
      {"method 1 through invoke", remote_handle64_invoke(live.handle(), fastrpc::makeScalars(1, 0, 0), nullptr),
       emu::kErrBadMethod},
      {"null array with buffers", remote_handle64_invoke(live.handle(), fastrpc::makeScalars(2, 1, 0), nullptr),
       emu::kErrBadArgs},
      {"null array with a handle", remote_handle64_invoke(live.handle(), fastrpc::makeScalars(2, 0, 0, 1), nullptr),
       emu::kErrBadArgs},
  };
  testing::internal::GetCapturedStderr();
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  // The live session's skeleton was asked nothing: bad handles, reserved methods and a missing
  // array are all refused before it is reached.
  EXPECT_EQ(probe.report().calls, 0);
  // Each row is a misuse of its own, nine in all; size() of the array keeps the number right when
  // a row is added.
  EXPECT_EQ(emu::counters().misuses, std::size(cases));
  EXPECT_EQ(emu::openSessions(), std::vector<uint64_t>{live.handle()});
}

TEST_F(SessionTest, InjectedOpenResultSkipsTheSkeleton) {
  SkelProbe probe;
  // The injected result replaces the whole open: the skeleton sees nothing and the caller's handle
  // keeps its 7.
  emu::injectOpenResult(-17);
  uint64_t h = 7;
  EXPECT_EQ(remote_handle64_open(skelUri().c_str(), &h), -17);
  EXPECT_EQ(h, 7u);
  EXPECT_EQ(probe.report().opens, 0);
  Session s;  // one-shot: the next open is an ordinary one
  EXPECT_EQ(s.openResult(), 0);
  EXPECT_EQ(probe.report().opens, 1);
}

TEST_F(SessionTest, InjectedInvokeResultHitsOnlyItsMethodOnce) {
  SkelProbe probe;
  Session s;
  ASSERT_EQ(s.openResult(), 0);
  // The two buffers start with different bytes, so the output alone tells whether the echo ran.
  uint8_t out[4] = {1, 2, 3, 4};
  uint8_t in[4] = {9, 9, 9, 9};
  RemoteArg args[2];
  args[0].buf = {in, sizeof in};
  args[1].buf = {out, sizeof out};
  const uint32_t echo = fastrpc::makeScalars(2, 1, 1);

  emu::injectInvokeResult(3, 99);  // another method's injection stays pending
  // Injections are kept per method. The next call of method 2 takes this one, and the 99 for
  // method 3 waits through that call and the ordinary echo after it.
  emu::injectInvokeResult(2, 0x4e);
  EXPECT_EQ(remote_handle64_invoke(s.handle(), echo, args), 0x4e);
  EXPECT_EQ(probe.report().calls, 0);
  // With an injected failure nothing is copied back, so the output still holds its first bytes.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{1, 2, 3, 4}));

  EXPECT_EQ(remote_handle64_invoke(s.handle(), echo, args), 0);
  EXPECT_EQ(probe.report().calls, 1);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{9, 9, 9, 9}));
  // Method 3 with one input uses only args[0]. The 99 is still there after two calls of method 2,
  // and the skeleton's count stays at 1 because this call does not reach it either.
  EXPECT_EQ(remote_handle64_invoke(s.handle(), fastrpc::makeScalars(3, 1, 0), args), 99);
  EXPECT_EQ(probe.report().calls, 1);
}

TEST_F(SessionTest, InjectedCloseResultLeavesTheSessionOpen) {
  SkelProbe probe;
  Session s;
  ASSERT_EQ(s.openResult(), 0);
  // An injected close result stands for a close that did nothing: the skeleton is not told and the
  // session stays in the list, so the host can and must close it again.
  emu::injectCloseResult(0x21);
  EXPECT_EQ(remote_handle64_close(s.handle()), 0x21);
  EXPECT_TRUE(probe.report().closedHandles.empty());
  EXPECT_EQ(emu::openSessions(), std::vector<uint64_t>{s.handle()});
  EXPECT_EQ(s.close(), 0);
  // Exactly one close reached the skeleton, the real one; the injected one added none.
  EXPECT_EQ(probe.report().closedHandles.size(), 1u);
}

TEST_F(SessionTest, InjectionOnAnUnknownHandleStaysPending) {
  Session s;
  ASSERT_EQ(s.openResult(), 0);
  // The handle is checked before the injection is taken. The call on the unknown handle fails by
  // itself and leaves the 5 for the next valid call of method 2.
  emu::injectInvokeResult(2, 5);
  testing::internal::CaptureStderr();
  EXPECT_EQ(remote_handle64_invoke(s.handle() + 1, fastrpc::makeScalars(2, 0, 0), nullptr),
            emu::kErrBadHandle);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(remote_handle64_invoke(s.handle(), fastrpc::makeScalars(2, 0, 0), nullptr), 5);
}

TEST_F(SessionTest, ResetCancelsPendingInjections) {
  // Two kinds of injection are set, and after the reset both the open and the allocation have to
  // succeed. If the reset missed one, its check below would fail.
  emu::injectOpenResult(1);
  emu::failRpcmemAllocAt(1);
  emu::reset();
  Session s;
  EXPECT_EQ(s.openResult(), 0);
  Block b(16);
  EXPECT_NE(b.data(), nullptr);
}

using Fields = std::tuple<emu::CallKind, uint64_t, uint32_t, uint32_t, const void*, int64_t, int,
                          int, std::vector<uint64_t>, std::vector<uint8_t>, std::string>;

// Turns records into tuples, which can be compared with == as whole lists. The order has to match
// Fields, and a member added to CallRecord is not compared until it is added in both places.
std::vector<Fields> fields(const std::vector<emu::CallRecord>& log) {
  std::vector<Fields> out;
  for (const emu::CallRecord& r : log) {
    out.emplace_back(r.kind, r.handle, r.scalars, r.method, r.addr, r.size, r.fd, r.result,
                     r.argLengths, r.primaryInput, r.uri);
  }
  return out;
}

TEST_F(SessionTest, CallLogRecordsEveryCallInOrder) {
  const std::string uri = skelUri();
  uint64_t h = 0;
  ASSERT_EQ(remote_handle64_open(uri.c_str(), &h), 0);
  // Allocated and freed by hand, not through Block, so that the free takes a fixed place in the
  // log, before the close.
  void* block = rpcmem_alloc(fastrpc::kHeapIdSystem, fastrpc::kFlagsDefault, 8);
  const int fd = rpcmem_to_fd(block);
  remote_register_buf(block, 8, fd);
  uint8_t primary[3] = {7, 8, 9};
  RemoteArg args[3];
  args[0].buf = {primary, sizeof primary};
  args[1].buf = {block, 8};
  args[2].h = 3;  // the echo returns it
  // One input, one output and one handle, in the order in which args was filled.
  const uint32_t sc = fastrpc::makeScalars(2, 1, 1, 1);
  EXPECT_EQ(remote_handle64_invoke(h, sc, args), 3);
  remote_register_buf(block, 8, -1);
  rpcmem_free(block);
  EXPECT_EQ(remote_handle64_close(h), 0);

  // Starts from a default record, so each entry below sets only what its call is expected to fill
  // in; everything else has to be at its default in the log too.
  auto rec = [](emu::CallKind kind) {
    emu::CallRecord r{};
    r.kind = kind;
    return r;
  };
  // Eight calls were made above but seven records are expected: rpcmem_to_fd leaves none.
  std::vector<emu::CallRecord> want(7);
  want[0] = rec(emu::CallKind::Open);
  // The handle is the one that open returned, so the record is completed with the result of the
  // call, not only with its arguments.
  want[0].handle = h;
  want[0].uri = uri;
  want[1] = rec(emu::CallKind::RpcmemAlloc);
  want[1].addr = block;
  want[1].size = 8;
  want[2] = rec(emu::CallKind::RegisterBuf);
  want[2].addr = block;
  want[2].size = 8;
  want[2].fd = fd;
  want[3] = rec(emu::CallKind::Invoke);
  want[3].handle = h;
  want[3].scalars = sc;
  want[3].method = 2;
  want[3].result = 3;
  // Only the two buffers have lengths here, 3 and 8 bytes; the handle argument adds no entry. The
  // bytes kept are those of the input buffer.
  want[3].argLengths = {3, 8};
  want[3].primaryInput = {7, 8, 9};
  // A removal is logged as the same kind of call as the registration, with the same address and
  // size; only the descriptor, -1, tells them apart.
  want[4] = want[2];
  want[4].fd = -1;
  want[5] = rec(emu::CallKind::RpcmemFree);
  want[5].addr = block;
  want[6] = rec(emu::CallKind::Close);
  want[6].handle = h;
  // Close is recorded with its method number, 1, although the host never passes one.
  want[6].method = 1;

  EXPECT_EQ(fields(emu::callLog()), fields(want));
}

// A long run used to grow the log without end (about 1 GB in a minute of frames): it keeps the
// newest kCallLogCapacity calls, oldest first, and counts what it dropped.
TEST_F(SessionTest, CallLogKeepsTheNewestCallsOnly) {
  Block block(64);
  constexpr size_t kExtra = 10;
  // Each pass makes two calls, a registration and its removal, so the loop makes capacity + 20 of
  // them. The size runs from 1 to 64 and starts over, which keeps it inside the 64-byte block and
  // lets a record be matched to its pass.
  for (size_t i = 0; i < emu::kCallLogCapacity / 2 + kExtra; ++i) {
    remote_register_buf(block.data(), static_cast<int>(1 + i % 64), block.fd());
    remote_register_buf(block.data(), static_cast<int>(1 + i % 64), -1);
  }
  const std::vector<emu::CallRecord> log = emu::callLog();
  ASSERT_EQ(log.size(), emu::kCallLogCapacity);
  // The block's allocation and capacity + 2 x extra registration calls were made: the
  // allocation and the first 2 x extra registration calls are gone.
  EXPECT_EQ(emu::counters().callLogDropped, 1 + 2 * kExtra);
  for (size_t j = 0; j < log.size(); ++j) {
    // Record 0 is registration call 20, from pass 10: size 1 + 10 = 11, and being even it carries
    // the block's descriptor. Record 1 is call 21, the removal from the same pass, with size 11
    // and -1.
    const size_t call = j + 2 * kExtra;  // index among the registration calls
    // An assertion, so that a log shifted by one stops at the first wrong record and does not
    // report every one after it.
    ASSERT_EQ(log[j].kind, emu::CallKind::RegisterBuf) << j;
    EXPECT_EQ(log[j].size, static_cast<int64_t>(1 + (call / 2) % 64)) << j;
    EXPECT_EQ(log[j].fd, call % 2 == 0 ? block.fd() : -1) << j;
  }
}

TEST_F(SessionTest, CallLogCanBeTurnedOffWhileCountersGoOn) {
  // Turned off before the session is opened, so that the open is not recorded either and the log
  // has to be completely empty at the end.
  emu::setCallLogEnabled(false);
  Session s;
  ASSERT_EQ(s.openResult(), 0);
  uint8_t in[5] = {};
  RemoteArg arg;
  arg.buf = {in, sizeof in};
  EXPECT_EQ(remote_handle64_invoke(s.handle(), fastrpc::makeScalars(2, 1, 0), &arg), 0);
  EXPECT_EQ(s.close(), 0);
  EXPECT_TRUE(emu::callLog().empty());
  const emu::Counters c = emu::counters();
  EXPECT_EQ(c.invokes, 1u);
  // The single 5-byte input is counted as copied, which shows that the totals do not depend on the
  // log.
  EXPECT_EQ(c.total.bytesCopied, 5u);
}

TEST_F(SessionTest, SkeletonHooksAreReadFromTheNewestSession) {
  EXPECT_FALSE(emu::skelLastFrame().valid) << "no session: nothing to ask";
  Session s;
  ASSERT_EQ(s.openResult(), 0);
  // An open session is not enough: the frame becomes valid only after the skeleton has received a
  // call.
  EXPECT_FALSE(emu::skelLastFrame().valid) << "the skeleton has received no call yet";
  uint8_t in[2] = {};
  RemoteArg arg;
  arg.buf = {in, sizeof in};
  ASSERT_EQ(remote_handle64_invoke(s.handle(), fastrpc::makeScalars(2, 1, 0), &arg), 0);
  const emu::SkelFrame f = emu::skelLastFrame();
  EXPECT_TRUE(f.valid);
  // The index is 1 after the first call, so it counts from one and the open is not included.
  EXPECT_EQ(f.frameIndex, 1);
  EXPECT_NE(f.inputAddr, nullptr);
  EXPECT_FALSE(emu::skelLastBackendInit().valid) << "the test skeleton exports no such hook";
}

}  // namespace
}  // namespace fastrpc_test
