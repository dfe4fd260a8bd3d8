// The step observer that a timeline takes the RPC layer's steps from: each call reports itself
// once, when it ends, on its own thread, with the skeleton's run inside the invoke that made it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fastrpc/emu_restart.h"
#include "fastrpc/emu_steps.h"
#include "fastrpc_test_util.h"

namespace fastrpc_test {
namespace {

constexpr uint32_t kEcho = fastrpc::makeScalars(2, 1, 1);

struct Seen {
  std::string name;
  uint64_t start, end;
  uint32_t method;
  int64_t bytes;
  int32_t result;
  bool instant;
};

void collect(void* context, const QuorvixEmuStep* step) {
  static_cast<std::vector<Seen>*>(context)->push_back({step->name, step->start_ns, step->end_ns,
                                                       step->method, step->bytes, step->result,
                                                       step->instant != 0});
}

TEST_F(EmuTest, EveryCallReportsItsStepOnceWithTheSkeletonsRunInside) {
  std::vector<Seen> seen;
  quorvix_emu_set_step_observer(collect, &seen);
  {
    Block block(64);
    Session session;
    ASSERT_EQ(session.openResult(), 0);
    remote_register_buf(block.data(), 32, block.fd());
    RemoteArg args[2];
    args[0].buf = {block.data(), 16};
    args[1].buf = {block.data() + 16, 16};
    EXPECT_EQ(remote_handle64_invoke(session.handle(), kEcho, args), 0);
    remote_register_buf(block.data(), 32, -1);
    EXPECT_EQ(quorvix_emu_restart_dsp(), 1);
    EXPECT_EQ(remote_handle64_invoke(session.handle(), kEcho, args), emu::kErrConnectionLost);
  }
  quorvix_emu_set_step_observer(nullptr, nullptr);
  Block unseen(8);  // nothing is reported once the observer is cleared

  // By the end of each step: a skeleton's run ends before the call that holds it.
  std::vector<std::string> names;
  for (const Seen& s : seen) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"rpcmem_alloc", "skeleton", "open", "register",
                                              "skeleton", "invoke", "deregister", "DSP restart",
                                              "invoke", "close", "rpcmem_free"}));
  ASSERT_EQ(seen.size(), names.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_LE(seen[i].start, seen[i].end) << seen[i].name;
    if (i > 0 && seen[i].name != "skeleton" && seen[i - 1].name != "skeleton") {
      EXPECT_LE(seen[i - 1].end, seen[i].start) << seen[i].name << " overlaps the step before";
    }
  }
  const Seen &skel = seen[4], &invoke = seen[5];
  EXPECT_LE(invoke.start, skel.start);
  EXPECT_LE(skel.end, invoke.end);
  EXPECT_EQ(skel.method, 2u);
  EXPECT_EQ(invoke.method, 2u);
  EXPECT_EQ(invoke.result, 0);
  EXPECT_EQ(seen[0].bytes, 64);
  EXPECT_EQ(seen[3].bytes, 32);
  EXPECT_EQ(seen[6].bytes, 32);
  EXPECT_TRUE(seen[7].instant);
  EXPECT_EQ(seen[7].start, seen[7].end);
  EXPECT_EQ(seen[8].result, emu::kErrConnectionLost);
  EXPECT_EQ(seen[9].method, 1u);
}

}  // namespace
}  // namespace fastrpc_test
