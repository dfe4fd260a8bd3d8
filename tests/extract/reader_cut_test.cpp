// The reader on a thread ended inside a seek: fseek is a cancellation point, and this program's
// fseek, standing in front of the C library's, ends the calling thread at the n-th call from
// arming, by pthread_exit or by a cancellation acted on there. The unwind passes out of the
// reader, the file is closed and no shared memory is held. Each case runs in a process of its
// own, so that an abort shows as the signal that ended it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "child_process.h"
#include "extract/binary_reader.h"
#include "fastrpc/emu_control.h"

namespace {
int gCutSeekAt = 0;
bool gCutByExit = true;
int gSeekCalls = 0;
void* const kExitValue = reinterpret_cast<void*>(0x28);
}  // namespace

extern "C" int fseek(FILE* stream, long offset, int whence) {
  using SeekFn = int (*)(FILE*, long, int);
  static const auto real = reinterpret_cast<SeekFn>(dlsym(RTLD_NEXT, "fseek"));
  if (gCutSeekAt > 0 && ++gSeekCalls == gCutSeekAt) {
    gCutSeekAt = 0;
    if (gCutByExit) pthread_exit(kExitValue);
    pthread_cancel(pthread_self());
    pthread_testcancel();
  }
  return real(stream, offset, whence);
}

namespace quorvix::test {
namespace {

void* readOnThread(void* path) {
  (void)ReadBinaryFromFile(static_cast<const char*>(path));
  return nullptr;
}

// Guards against a seek inside code the compiler takes to throw nothing: the unwind out of it
// ends the process in std::terminate.
TEST(ReaderCut, ThreadEndedInEitherSeekUnwindsOutOfTheReader) {
  const std::string path = ::testing::TempDir() + "reader_cut.bin";
  std::ofstream(path, std::ios::binary) << "sixteen bytes..";
  for (const int at : {1, 2}) {
    for (const bool byExit : {true, false}) {
      SCOPED_TRACE(std::string(byExit ? "pthread_exit" : "cancel") + " in fseek " +
                   std::to_string(at));
      const ChildOutcome outcome = runInChild([&] {
        gCutSeekAt = at;
        gCutByExit = byExit;
        pthread_t thread;
        CHILD_CHECK(pthread_create(&thread, nullptr, readOnThread,
                                   const_cast<char*>(path.c_str())) == 0,
                    "the reading thread starts");
        void* exitValue = nullptr;
        pthread_join(thread, &exitValue);
        CHILD_CHECK(exitValue == (byExit ? kExitValue : PTHREAD_CANCELED),
                    "the thread ended in the seek");
        CHILD_CHECK(emu::counters().liveBlocks == 0, "no shared memory is held");
        return 0;
      });
      EXPECT_TRUE(outcome.clean()) << outcome.describe();
    }
  }
}

}  // namespace
}  // namespace quorvix::test
