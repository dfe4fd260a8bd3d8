// A thread ended at the end of every emulated step of an Init, a frame and a Deinit, by
// pthread_cancel and by pthread_exit, each case in a process of its own under strict mode
// (child_process.h). The emulator's step observer does the cutting: it runs on the calling
// thread at the end of each step (an RPC call, a skeleton's run, a System library call).
// Every case must end the thread (the unwind passes out of the library), never the process, and
// leave what each sequence promises: after an Init, nothing of the instance; after a frame, no
// registration; after a Deinit, a record that a second Deinit finishes.
#include <android/log.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <string>
#include <vector>

#include "child_process.h"
#include "fastrpc/emu_steps.h"
#include "init_support.h"

namespace quorvix::test {
namespace {

enum class Ending { kCancel, kExit };
void* const kExitValue = reinterpret_cast<void*>(0x28);

// The cut: the `at`-th step (1 = the first) seen on the watched thread ends that thread.
struct Cut {
  int at = 0;  // 0: count only
  Ending ending = Ending::kCancel;
  int seen = 0;
  std::vector<std::string>* names = nullptr;  // when counting: the steps' names
  char cutName[32] = "";  // the step that ended the thread (its text may be unloaded since)
  int64_t cutBytes = 0;
  bool backendInitReached = false;  // a step of backend_init (method 2) had ended by the cut
  // The cancellation was not acted on at the cut: the step was inside one of the library's
  // releases, which are not cancellable. It is acted on at the next cancellation point, or the
  // call returns with it pending when none is left.
  bool deferred = false;
  bool returned = false;  // the watched call returned
};
Cut gCut;
thread_local bool tWatched = false;

void cuttingObserver(void*, const QuorvixEmuStep* step) {
  if (!tWatched || step->instant != 0) return;
  ++gCut.seen;
  if (gCut.names != nullptr) gCut.names->push_back(step->name);
  if (gCut.at != 0 && gCut.seen > gCut.at) return;  // steps of the unwind's own teardown
  if (step->method == 2 && std::string(step->name) != "rpcmem_free") {
    gCut.backendInitReached = true;
  }
  if (gCut.seen != gCut.at) return;
  std::snprintf(gCut.cutName, sizeof gCut.cutName, "%s", step->name);
  gCut.cutBytes = step->bytes;
  if (gCut.ending == Ending::kExit) pthread_exit(kExitValue);
  pthread_cancel(pthread_self());
  pthread_testcancel();
  gCut.deferred = true;
}

void discardLog(const struct __android_logger_data*, const char*) {}

struct Sequence {
  const char* name;
  // Before the watched call, on the main thread: whatever the call needs.
  void (*prepare)(QnnDspHandle*& slot, FrameBuffers& frame, const QnnDspInitParam& init);
  // The watched call.
  void (*call)(QnnDspHandle*& slot, FrameBuffers& frame, const QnnDspInitParam& init);
  // After the cut thread has ended: what must hold, and the host's own cleanup. 0: all held.
  int (*finish)(QnnDspHandle*& slot, FrameBuffers& frame);
};

void initReady(QnnDspHandle*& slot, FrameBuffers&, const QnnDspInitParam& init) {
  (void)QnnDspAlgoInit(&slot, &init, sizeof init);
}
void nothing(QnnDspHandle*&, FrameBuffers&, const QnnDspInitParam&) {}
void process(QnnDspHandle*& slot, FrameBuffers& frame, const QnnDspInitParam&) {
  const QnnDspProcessParam p = frame.param(1, 4, 3);
  (void)QnnDspAlgoProcess(slot, &p, sizeof p);
}
void deinit(QnnDspHandle*& slot, FrameBuffers&, const QnnDspInitParam&) {
  (void)QnnDspAlgoDeinit(&slot);
}

int nothingOfTheInstanceLeft(QnnDspHandle*& slot, FrameBuffers&) {
  // An Init that returned with the cancellation pending is whole: the host ends it.
  if (gCut.returned && slot != nullptr) {
    CHILD_CHECK(QnnDspAlgoDeinit(&slot) == 0, "Deinit of an Init that returned");
  }
  CHILD_CHECK(slot == nullptr, "a cut Init leaves the caller's slot null");
  // Given back in the order of the teardown of the step cut: from backend_init on teardown 4's
  // (the System library unloads before the session closes), before it teardown 3's.
  const std::vector<std::string> calls = callSummary(emu::callLog());
  size_t close = calls.size();
  size_t unload = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] == "close") close = i;
    if (calls[i] == "unload system") unload = i;
  }
  // A deferred cancellation is acted on at a later step than the one cut.
  if (!gCut.deferred && close != calls.size() && unload != calls.size()) {
    CHILD_CHECK((unload < close) == gCut.backendInitReached,
                "the order of teardown 4 from backend_init on, of teardown 3 before it");
  }
  CHILD_CHECK(emu::openSessions().empty(), "a cut Init leaves no session");
  CHILD_CHECK(emu::counters().liveBlocks == 2, "a cut Init leaves no shared memory of its own");
  CHILD_CHECK(!systemLibraryLoaded(), "a cut Init leaves the System library unloaded");
  return 0;
}
int noRegistrationLeft(QnnDspHandle*& slot, FrameBuffers&) {
  CHILD_CHECK(emu::registrations().empty(), "a cut frame leaves no registration");
  CHILD_CHECK(QnnDspAlgoDeinit(&slot) == 0, "the instance ends after a cut frame");
  return 0;
}
int secondDeinitFinishes(QnnDspHandle*& slot, FrameBuffers&) {
  // As docs/integration.md tells a host: a Deinit cut short is finished by another on the slot.
  if (slot != nullptr) CHILD_CHECK(QnnDspAlgoDeinit(&slot) == 0, "a second Deinit finishes");
  CHILD_CHECK(slot == nullptr, "the slot is null after the second Deinit");
  CHILD_CHECK(emu::openSessions().empty(), "no session is left");
  return 0;
}

const Sequence kSequences[] = {
    {"Init", nothing, initReady, nothingOfTheInstanceLeft},
    {"frame", initReady, process, noRegistrationLeft},
    {"Deinit", initReady, deinit, secondDeinitFinishes},
};

struct Watched {
  const Sequence* sequence;
  QnnDspHandle** slot;
  FrameBuffers* frame;
  const QnnDspInitParam* init;
  bool returned = false;
};

// Runs the sequence's call on a watched thread of its own; the thread's exit value.
void* runWatched(Watched& w) {
  pthread_t thread;
  if (pthread_create(
          &thread, nullptr,
          [](void* arg) -> void* {
            auto* watched = static_cast<Watched*>(arg);
            tWatched = true;
            watched->sequence->call(*watched->slot, *watched->frame, *watched->init);
            tWatched = false;
            watched->returned = true;
            return nullptr;
          },
          &w) != 0) {
    return nullptr;
  }
  void* exitValue = nullptr;
  pthread_join(thread, &exitValue);
  return exitValue;
}

// One case in the child: the thread ends at step `at`, and the sequence's promises hold.
int cutCase(const Sequence& sequence, const QnnDspInitParam& init, int at, Ending ending) {
  FrameBuffers frame(12);
  QnnDspHandle* slot = nullptr;
  sequence.prepare(slot, frame, init);
  gCut = Cut{};
  gCut.at = at;
  gCut.ending = ending;
  quorvix_emu_set_step_observer(cuttingObserver, nullptr);
  Watched w{&sequence, &slot, &frame, &init};
  void* const exitValue = runWatched(w);
  quorvix_emu_set_step_observer(nullptr, nullptr);
  gCut.returned = w.returned;
  CHILD_CHECK(!w.returned || gCut.deferred,
              "the call did not return: the unwind passed out of the library");
  CHILD_CHECK(exitValue == (w.returned              ? nullptr
                            : ending == Ending::kExit ? kExitValue
                                                      : PTHREAD_CANCELED),
              "the thread ended as it was ended");
  // A thread ended inside rpcmem_alloc never receives the block the call made: that one is the
  // platform's to lose, not the library's, and is given back here so that the exit report
  // judges the rest.
  if (std::string(gCut.cutName) == "rpcmem_alloc") {
    int inFlight = 0;
    for (const emu::BlockInfo& b : emu::liveBlocks()) {
      if (b.addr != frame.in && b.addr != frame.out && b.size == gCut.cutBytes) {
        rpcmem_free(b.addr);
        ++inFlight;
      }
    }
    CHILD_CHECK(inFlight == 1, "one block in flight when rpcmem_alloc was cut");
  }
  if (sequence.finish(slot, frame) != 0) return 1;
  return 0;
}

class CutSweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Library lines would only fill the children's stderr, which is checked to be empty.
    __android_log_set_logger(discardLog);
  }
  ContextFile ctx{smallModel(2, 1), "cut_sweep"};
  QnnDspInitParam init = initParamFor(ctx.path.c_str());
};

TEST_F(CutSweep, EveryStepOfInitAFrameAndDeinit) {
  int cases = 0;
  for (const Sequence& sequence : kSequences) {
    SCOPED_TRACE(sequence.name);
    // The steps of the sequence, counted in this process without a cut.
    std::vector<std::string> names;
    {
      FrameBuffers frame(12);
      QnnDspHandle* slot = nullptr;
      sequence.prepare(slot, frame, init);
      gCut = Cut{};
      gCut.names = &names;
      quorvix_emu_set_step_observer(cuttingObserver, nullptr);
      Watched w{&sequence, &slot, &frame, &init};
      (void)runWatched(w);
      quorvix_emu_set_step_observer(nullptr, nullptr);
      gCut.names = nullptr;
      ASSERT_TRUE(w.returned);
      if (slot != nullptr) {
        ASSERT_EQ(QnnDspAlgoDeinit(&slot), 0);
      }
    }
    expectNothingHeld();
    ASSERT_GT(names.size(), 0u);
    for (int at = 1; at <= static_cast<int>(names.size()); ++at) {
      for (const Ending ending : {Ending::kCancel, Ending::kExit}) {
        SCOPED_TRACE("step " + std::to_string(at) + " (" + names[at - 1] + "), " +
                     (ending == Ending::kExit ? "pthread_exit" : "pthread_cancel"));
        const ChildOutcome outcome =
            runInChild([&] { return cutCase(sequence, init, at, ending); });
        EXPECT_TRUE(outcome.clean()) << outcome.describe();
        // The RPC layer's and the System library's lines say what was left or misused; the
        // skeleton's own (a second remote deinit refused) are no mistake of the host.
        EXPECT_EQ(outcome.stderrText.find("libcdsprpc (emulator)"), std::string::npos);
        EXPECT_EQ(outcome.stderrText.find("libQnnSystem (emulator)"), std::string::npos);
        ++cases;
      }
    }
  }
  std::printf("cut sweep: %d cases\n", cases);
}

}  // namespace
}  // namespace quorvix::test
