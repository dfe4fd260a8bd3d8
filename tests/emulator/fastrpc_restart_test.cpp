// DSP restarts: what a restart kills and what it leaves, calls that were running when it came,
// restarts inside a chosen call and after every K-th frame, and the interface version check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fastrpc/emu_restart.h"
#include "fastrpc_test_util.h"

namespace fastrpc_test {
namespace {

constexpr uint32_t kEcho = fastrpc::makeScalars(2, 1, 1);
constexpr uint32_t kFrame = fastrpc::makeScalars(3, 1, 0);  // method 3 counts as a frame call

class RestartTest : public EmuTest {
 protected:
  void TearDown() override {
    unsetenv(emu::kRestartEveryEnv);
    EmuTest::TearDown();
  }
};

int echo(uint64_t h, uint8_t* in, uint8_t* out, uint64_t len) {
  RemoteArg args[2];
  args[0].buf = {in, len};
  args[1].buf = {out, len};
  return remote_handle64_invoke(h, kEcho, args);
}

TEST_F(RestartTest, KillsEverySessionAndLeavesMemoryAlone) {
  Block block(64);
  ASSERT_NE(block.data(), nullptr);
  SharedView region(block.fd(), 32);
  remote_register_buf(region.data(), 32, block.fd());  // inside no block: a registration of its own
  uint64_t a = 0, b = 0;
  ASSERT_EQ(remote_handle64_open(skelUri().c_str(), &a), 0);
  ASSERT_EQ(remote_handle64_open(skelUri().c_str(), &b), 0);
  const auto blocks = emu::liveBlocks();
  const auto regs = emu::registrations();

  EXPECT_EQ(quorvix_emu_restart_dsp(), 2);
  EXPECT_EQ(emu::deadSessions(), (std::vector<uint64_t>{a, b}));
  EXPECT_EQ(emu::openSessions(), (std::vector<uint64_t>{a, b})) << "dead until closed";
  EXPECT_FALSE(skelLoaded()) << "the old DSP's skeleton must be gone, not kept by dead sessions";
  EXPECT_EQ(emu::counters().restarts, 1u);
  EXPECT_EQ(emu::liveBlocks().size(), blocks.size());
  EXPECT_EQ(emu::registrations().size(), regs.size());
  EXPECT_NE(fcntl(block.fd(), F_GETFD), -1);
  block.data()[0] = 0x3c;  // still mapped

  uint8_t in[4] = {1, 2, 3, 4}, out[4] = {9, 9, 9, 9};
  EXPECT_EQ(echo(a, in, out, 4), emu::kErrConnectionLost);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{9, 9, 9, 9}));

  // A session of the new DSP works beside the dead ones, on a freshly loaded skeleton.
  Session fresh;
  ASSERT_EQ(fresh.openResult(), 0);
  SkelProbe probe;
  EXPECT_EQ(probe.report().opens, 1) << "the skeleton kept state across the restart";
  EXPECT_EQ(echo(fresh.handle(), in, out, 4), 0);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(emu::deadSessions(), (std::vector<uint64_t>{a, b}));

  // A dead session closes without reaching the skeleton, and its handle is then unknown.
  EXPECT_EQ(remote_handle64_close(a), 0);
  EXPECT_EQ(remote_handle64_close(b), 0);
  EXPECT_TRUE(probe.report().closedHandles.empty());
  EXPECT_EQ(emu::openSessions(), std::vector<uint64_t>{fresh.handle()});
  EXPECT_EQ(emu::counters().misuses, 0u) << "a call on a dead session is no misuse";
  testing::internal::CaptureStderr();
  EXPECT_EQ(remote_handle64_close(a), emu::kErrBadHandle);
  testing::internal::GetCapturedStderr();

  EXPECT_EQ(quorvix_emu_restart_dsp(), 1) << "only the live session dies at the second restart";
  EXPECT_EQ(fresh.close(), 0);
  remote_register_buf(region.data(), 32, -1);
}

TEST_F(RestartTest, ExitReportNamesDeadSessionsThatWereNeverClosed) {
  Session dead;
  ASSERT_EQ(dead.openResult(), 0);
  ASSERT_EQ(quorvix_emu_restart_dsp(), 1);
  Session live;
  ASSERT_EQ(live.openResult(), 0);
  char handles[2][32];
  snprintf(handles[0], sizeof handles[0], "0x%llx", static_cast<unsigned long long>(dead.handle()));
  snprintf(handles[1], sizeof handles[1], "0x%llx", static_cast<unsigned long long>(live.handle()));
  const std::string uri = skelUri();
  EXPECT_EQ(emu::exitReport().lines(),
            (std::vector<std::string>{
                "at exit: 2 sessions, 0 rpcmem blocks and 0 registrations were not given back",
                std::string("at exit: session ") + handles[0] + ", opened with \"" + uri +
                    "\", died in a DSP restart and was never closed: after a call fails with "
                    "0x7e10, close the session (QnnDspAlgoDeinit) and open a new one "
                    "(QnnDspAlgoInit)",
                std::string("at exit: session ") + handles[1] + " is still open, opened with \"" +
                    uri + "\": close it (QnnDspAlgoDeinit) before the process ends"}));
}

TEST_F(RestartTest, CallRunningOnAnotherThreadGetsConnectionLost) {
  SkelProbe probe;
  Session old;
  ASSERT_EQ(old.openResult(), 0);
  // Method 5 waits in the skeleton until a second caller arrives: the restart comes meanwhile,
  // and the caller that releases it is a session of the new DSP.
  std::atomic<int> running{-1};
  std::thread t([&] {
    running = remote_handle64_invoke(old.handle(), fastrpc::makeScalars(5, 0, 0), nullptr);
  });
  while (probe.report().calls == 0) std::this_thread::yield();
  EXPECT_EQ(quorvix_emu_restart_dsp(), 1);
  Session fresh;
  ASSERT_EQ(fresh.openResult(), 0);
  EXPECT_EQ(remote_handle64_invoke(fresh.handle(), fastrpc::makeScalars(5, 0, 0), nullptr), 0);
  t.join();
  EXPECT_EQ(running.load(), emu::kErrConnectionLost);
  EXPECT_EQ(old.close(), 0);
}

TEST_F(RestartTest, RestartDuringAChosenCall) {
  uint8_t in[4] = {5, 6, 7, 8};
  struct Row {
    const char* name;
    emu::CallKind kind;
    uint32_t method;
  };
  const Row rows[] = {
      {"open", emu::CallKind::Open, 0},
      {"invoke", emu::CallKind::Invoke, 2},
      {"close", emu::CallKind::Close, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    emu::reset();
    Session bystander;  // every session dies, not only the one whose call was cut short
    ASSERT_EQ(bystander.openResult(), 0);
    uint64_t h = 0;
    // The second call of the kind is the one: the first goes through untouched.
    emu::restartDuringCall(row.kind, 2, row.method);
    if (row.kind == emu::CallKind::Open) {
      ASSERT_EQ(remote_handle64_open(skelUri().c_str(), &h), 0);
      uint64_t untouched = 0x77;
      EXPECT_EQ(remote_handle64_open(skelUri().c_str(), &untouched), emu::kErrConnectionLost);
      EXPECT_EQ(untouched, 0x77u);
      EXPECT_EQ(emu::openSessions(), (std::vector<uint64_t>{bystander.handle(), h}));
    } else if (row.kind == emu::CallKind::Invoke) {
      ASSERT_EQ(remote_handle64_open(skelUri().c_str(), &h), 0);
      uint8_t out[4] = {};
      EXPECT_EQ(echo(h, in, out, 4), 0);
      std::memset(out, 0xee, sizeof out);
      EXPECT_EQ(echo(h, in, out, 4), emu::kErrConnectionLost);
      EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>(4, 0xee))
          << "a copied output of a call cut short must not be copied back";
      EXPECT_EQ(echo(h, in, out, 4), emu::kErrConnectionLost) << "the session stays dead";
    } else {
      uint64_t first = 0;
      ASSERT_EQ(remote_handle64_open(skelUri().c_str(), &first), 0);
      ASSERT_EQ(remote_handle64_open(skelUri().c_str(), &h), 0);
      EXPECT_EQ(remote_handle64_close(first), 0);
      EXPECT_EQ(remote_handle64_close(h), emu::kErrConnectionLost);
      EXPECT_EQ(emu::openSessions(), std::vector<uint64_t>{bystander.handle()})
          << "a close cut short still releases its session";
      h = 0;
    }
    EXPECT_EQ(emu::counters().restarts, 1u);
    EXPECT_EQ(emu::deadSessions().front(), bystander.handle());
    if (h != 0) {
      EXPECT_EQ(remote_handle64_close(h), 0);
    }
    EXPECT_EQ(bystander.close(), 0);
    EXPECT_FALSE(skelLoaded());
    EXPECT_EQ(emu::counters().misuses, 0u);
  }
}

TEST_F(RestartTest, EnvironmentRestartsAfterEveryKthFrameCall) {
  setenv(emu::kRestartEveryEnv, "3", 1);
  emu::reset();  // the variable is read at start-up and at every reset
  uint8_t frame[8] = {};
  RemoteArg arg;
  arg.buf = {frame, sizeof frame};
  uint64_t h = 0;
  ASSERT_EQ(remote_handle64_open(skelUri().c_str(), &h), 0);
  uint8_t out[1];
  for (int i = 0; i < 5; ++i) EXPECT_EQ(echo(h, frame, out, 1), 0) << "only frame calls count";
  std::vector<int> results;
  for (int i = 0; i < 9; ++i) {
    const int r = remote_handle64_invoke(h, kFrame, &arg);
    results.push_back(r);
    if (r == emu::kErrConnectionLost) {
      EXPECT_EQ(remote_handle64_close(h), 0);
      ASSERT_EQ(remote_handle64_open(skelUri().c_str(), &h), 0);
    }
  }
  const int L = emu::kErrConnectionLost;
  EXPECT_EQ(results, (std::vector<int>{0, 0, 0, L, 0, 0, 0, L, 0}));
  EXPECT_EQ(emu::counters().restarts, 2u);
  EXPECT_EQ(remote_handle64_close(h), 0);
}

// Regression: strtoull took "-3" as a period of 2^64 - 3, " 3" as 3 and an overflow as its
// largest value, all without a word; each is now said once and makes no restart.
TEST_F(RestartTest, EnvironmentValueThatIsNotAPositiveCountIsSaidOnceAndRestartsNothing) {
  for (const char* value : {"three", "0", "-3", " 3", "3 ", "+3", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    setenv(emu::kRestartEveryEnv, value, 1);
    emu::reset();
    uint8_t frame[8] = {};
    RemoteArg arg;
    arg.buf = {frame, sizeof frame};
    uint64_t h = 0;
    ASSERT_EQ(remote_handle64_open(skelUri().c_str(), &h), 0);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(remote_handle64_invoke(h, kFrame, &arg), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string("libcdsprpc (emulator): QUORVIX_EMU_RESTART_EVERY=\"") + value +
                       "\": not a positive frame count (decimal digits only); no restarts are "
                       "made\n");
    EXPECT_EQ(emu::counters().restarts, 0u);
    EXPECT_EQ(remote_handle64_close(h), 0);
  }
}

// The reference skeleton declares the version it implements; the test skeleton declares none
// and takes any _modver (SessionTest covers that).
TEST_F(RestartTest, OpenOfAnotherInterfaceVersionIsRefused) {
  setenv(emu::kDspPathEnv, QUORVIX_REFERENCE_SKEL_DIR, 1);
  struct Row {
    const char* modver;
    int result;
  };
  // Versions near the skeleton's 1.0 on either side are other versions.
  const Row rows[] = {{"1.0", 0},
                      {"2.0", emu::kErrVersionMismatch},
                      {"1.00", emu::kErrVersionMismatch},
                      {"1", emu::kErrVersionMismatch},
                      {"1.", emu::kErrVersionMismatch}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.modver);
    const std::string uri = std::string("file:///libquorvix_skel.so?quorvix_skel_handle_invoke&_modver=") +
                            row.modver + "&_dom=cdsp";
    uint64_t h = 0x42;
    testing::internal::CaptureStderr();
    const int result = remote_handle64_open(uri.c_str(), &h);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, row.result);
    if (result == 0) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(remote_handle64_close(h), 0);
      continue;
    }
    EXPECT_EQ(h, 0x42u);
    EXPECT_EQ(err, "libcdsprpc (emulator): open(\"" + uri + "\"): " QUORVIX_REFERENCE_SKEL_DIR
                   "/libquorvix_skel.so implements interface version 1.0, the URI asks for "
                   "_modver=" + row.modver +
                   "; build the host and the skeleton from the same interface version\n");
  }
  EXPECT_TRUE(emu::openSessions().empty());
}

}  // namespace
}  // namespace fastrpc_test
