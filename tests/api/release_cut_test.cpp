// A thread ended at the start of a release: the System library's unload at the end of a
// successful Init, the session's close in Deinit and in an Init teardown, a block's free. This
// program's dlclose, remote_handle64_close and rpcmem_free stand in front of the platform's and,
// on the watched thread, end it at the start of the n-th call, before the release: by a
// cancellation (pending, and acted on at the first cancellation point from there) or by
// pthread_exit. A cancellation must not cut a release short: the library makes its releases not
// cancellable, so the resource goes back all the same. A pthread_exit at the very start of a
// platform call is beyond what the library can know: that one resource stays behind (see
// docs/integration.md), the rest must go back. Each case runs in a process of its own under
// strict mode (child_process.h).
#include <android/log.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <string>

#include "child_process.h"
#include "init_support.h"
#include "platform/fastrpc.h"

namespace {

enum class Ending { kCancel, kExit };
void* const kExitValue = reinterpret_cast<void*>(0x28);

struct Cut {
  const char* function = "";  // the call whose start ends the thread
  int at = 0;                 // its n-th call on the watched thread
  Ending ending = Ending::kCancel;
  int seen = 0;
  int failAllocAt = 0;  // rpcmem_alloc's n-th call on the watched thread fails; 0: none
  int allocs = 0;
};
Cut gCut;
thread_local bool tWatched = false;

void cutIfDue(const char* function) {
  if (!tWatched || std::strcmp(function, gCut.function) != 0 || ++gCut.seen != gCut.at) return;
  if (gCut.ending == Ending::kExit) pthread_exit(kExitValue);
  pthread_cancel(pthread_self());
  pthread_testcancel();
}

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// dlclose's stand-in is in release_cut_dlclose.c.
extern "C" void releaseCutIfDue(const char* function) { cutIfDue(function); }
extern "C" int remote_handle64_close(uint64_t handle) {
  static const auto real = next<int (*)(uint64_t)>("remote_handle64_close");
  cutIfDue("remote_handle64_close");
  return real(handle);
}
extern "C" void rpcmem_free(void* block) {
  static const auto real = next<void (*)(void*)>("rpcmem_free");
  cutIfDue("rpcmem_free");
  real(block);
}
extern "C" void* rpcmem_alloc(int heapid, uint32_t flags, int size) {
  static const auto real = next<void* (*)(int, uint32_t, int)>("rpcmem_alloc");
  if (tWatched && gCut.failAllocAt != 0 && ++gCut.allocs == gCut.failAllocAt) return nullptr;
  return real(heapid, flags, size);
}

namespace quorvix::test {
namespace {

void discardLog(const struct __android_logger_data*, const char*) {}

struct Case {
  const char* what;
  bool deinit;          // the watched call: Deinit of a ready instance, else an Init
  const char* function;
  int at;
  int failAllocAt;
  Ending ending;
  // A pthread_exit at the start of this release loses its resource: the System library stays
  // loaded, or a block stays live.
  bool systemLibraryLost;
  int blocksLost;
};

struct Watched {
  const Case* c;
  QnnDspHandle** slot;
  const QnnDspInitParam* init;
};

int releaseCutCase(const Case& c, const QnnDspInitParam& init) {
  QnnDspHandle* slot = nullptr;
  if (c.deinit) CHILD_CHECK(QnnDspAlgoInit(&slot, &init, sizeof init) == 0, "Init");
  gCut = Cut{};
  gCut.function = c.function;
  gCut.at = c.at;
  gCut.ending = c.ending;
  gCut.failAllocAt = c.failAllocAt;
  Watched w{&c, &slot, &init};
  pthread_t thread;
  CHILD_CHECK(pthread_create(
                  &thread, nullptr,
                  [](void* arg) -> void* {
                    auto* watched = static_cast<Watched*>(arg);
                    tWatched = true;
                    if (watched->c->deinit) {
                      (void)QnnDspAlgoDeinit(watched->slot);
                    } else {
                      (void)QnnDspAlgoInit(watched->slot, watched->init, sizeof *watched->init);
                    }
                    tWatched = false;
                    return nullptr;
                  },
                  &w) == 0,
              "the watched thread starts");
  void* exitValue = nullptr;
  pthread_join(thread, &exitValue);
  CHILD_CHECK(gCut.seen >= c.at, "the release was reached");
  // A cancellation is acted on after the release, wherever the next cancellation point is; a
  // call that has none left returns with it pending.
  if (c.ending == Ending::kExit) CHILD_CHECK(exitValue == kExitValue, "the thread exited");
  // The host's own cleanup: a Deinit cut short is finished by another on the slot.
  if (c.deinit && slot != nullptr) CHILD_CHECK(QnnDspAlgoDeinit(&slot) == 0, "a second Deinit");
  if (!c.deinit && slot != nullptr) {
    CHILD_CHECK(exitValue == nullptr, "a cut Init leaves the caller's slot null");
    CHILD_CHECK(QnnDspAlgoDeinit(&slot) == 0, "Deinit of the instance");
  }
  CHILD_CHECK(emu::openSessions().empty(), "no session is left");
  const bool lost = c.ending == Ending::kExit;
  CHILD_CHECK(systemLibraryLoaded() == (lost && c.systemLibraryLost),
              "the System library is unloaded unless its own unload was lost");
  const std::vector<emu::BlockInfo> live = emu::liveBlocks();
  CHILD_CHECK(static_cast<int>(live.size()) == (lost ? c.blocksLost : 0),
              "no block is left but one whose own free was lost");
  for (const emu::BlockInfo& b : live) rpcmem_free(b.addr);  // judged above
  // The lost library's handle is the loader's to keep; the exit report does not count it.
  return 0;
}

// Guards against releases that count as done from their start while a cancellation can still
// cut them short there, and against an unload the compiler takes to throw nothing (the unwind
// out of it found the Init's state unstored and crashed).
TEST(ReleaseCut, ACancellationNeverCutsAReleaseShort) {
  __android_log_set_logger(discardLog);
  ContextFile ctx{smallModel(2, 1), "release_cut"};
  const QnnDspInitParam init = initParamFor(ctx.path.c_str());
  const Case cases[] = {
      {"the unload at the end of a successful Init", false, "dlclose", 1, 0, Ending::kCancel,
       true, 0},
      {"the unload at the end of a successful Init", false, "dlclose", 1, 0, Ending::kExit, true,
       0},
      {"the close in Deinit", true, "remote_handle64_close", 1, 0, Ending::kCancel, false, 0},
      {"the close of teardown 3 (no flat-record buffer)", false, "remote_handle64_close", 1, 1,
       Ending::kCancel, false, 0},
      {"the first free of a successful Init", false, "rpcmem_free", 1, 0, Ending::kCancel,
       false, 1},
      {"the first free of a successful Init", false, "rpcmem_free", 1, 0, Ending::kExit, false,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", " +
                 (c.ending == Ending::kExit ? "pthread_exit" : "cancellation"));
    const ChildOutcome outcome = runInChild([&] { return releaseCutCase(c, init); });
    EXPECT_TRUE(outcome.clean()) << outcome.describe();
    EXPECT_EQ(outcome.stderrText.find("libcdsprpc (emulator)"), std::string::npos)
        << outcome.stderrText;
  }
}

}  // namespace
}  // namespace quorvix::test
