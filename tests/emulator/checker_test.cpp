// The emulator as an integration checker: each mistake an imaging host can make against the
// library draws its own stderr line, the call's result is the documented one, the process lives
// on, and what is left over shows in the exit report. Every row runs twice: as a warning, and in
// strict mode (QUORVIX_EMU_STRICT=1), where the warning fails the call as well.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fastrpc_test_util.h"
#include "init_support.h"

namespace {

using quorvix::test::ContextFile;
using quorvix::test::LogCapture;

// The frame is 4 * 3 pixels of 2 bytes, so kFrameBytes is 24. The expected lines below spell out
// that 24 and the tensor shape as literals, so a change here means changing those patterns too.
constexpr int kWidth = 4, kHeight = 3;    // the small model's frame: [1, 3, 4, 1]
constexpr int kFrameBytes = 2 * kWidth * kHeight;

// One rpcmem block of the host's, freed at the end of the row unless the row freed it.
struct HostBlock {
  // The descriptor is looked up from the block just allocated, so the allocation has to come
  // first. Neither result is checked here.
  explicit HostBlock(int bytes) : size(bytes) {
    addr = rpcmem_alloc(fastrpc::kHeapIdSystem, fastrpc::kFlagsDefault, bytes);
    fd = rpcmem_to_fd(addr);
  }
  // The null test is for a row that has called release(). Freeing the same block twice is itself a
  // mistake the checker reports, so it must not happen in this destructor.
  ~HostBlock() {
    if (addr != nullptr) rpcmem_free(addr);
  }
  // Not copyable: two copies would hold one address and each would free it.
  HostBlock(const HostBlock&) = delete;
  HostBlock& operator=(const HostBlock&) = delete;
  // Clears addr but leaves fd and size as they were. The null addr does two jobs: it keeps the
  // destructor from freeing again, and it tells the table test that this host can no longer send a
  // correct frame.
  void release() {
    rpcmem_free(addr);
    addr = nullptr;
  }
  void* addr;
  int fd;
  int size;
};

// Builds the record from zeroed storage, so that a field not set here is zero and not stack
// garbage.
QnnDspBuffer buffer(void* addr, int fd, int size) {
  QnnDspBuffer b{};
  b.addr = addr;
  b.fd = fd;
  b.size = size;
  return b;
}

// Below the lowest address a process may map (vm.mmap_min_addr): mapped by nothing, and never
// the address of a released block.
void* unmappedPage() { return reinterpret_cast<void*>(uintptr_t{0x1000}); }

// Turns literal text into a regular expression that matches just that text: in the replacement,
// `$&` is the matched character and the backslash before it stays literal. "skel.so?x" becomes
// "skel\.so\?x". The expression is compiled once, on the first call.
std::string escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// A ready instance of the small model, shared memory for its frames, and what a row does to it.
class Host {
 public:
  // The members are built before this body runs, so both blocks and the model file exist when Init
  // gets the path. A failed Init is not reported here: the code is kept in initResult and the test
  // asserts on it.
  Host() : model_(quorvix::test::smallModel(2, 1), "checker") {
    const QnnDspInitParam init = quorvix::test::initParamFor(model_.path.c_str());
    initResult = QnnDspAlgoInit(&instance, &init, sizeof init);
  }
  // The body runs before the members are destroyed, so the instance ends while its blocks and
  // model file still exist. The null test covers an Init that left no instance.
  ~Host() {
    if (instance != nullptr) QnnDspAlgoDeinit(&instance);
  }
  // Not copyable: a copy would end the same instance a second time.
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Fills in a request that is right in its dimensions, its bit width of 10 and its runModel of 1,
  // and takes addresses, descriptors and sizes as given.
  QnnDspProcessParam frame(void* inAddr, int inFd, int inSize, void* outAddr, int outFd,
                           int outSize) const {
    QnnDspProcessParam p{};
    p.inWidth = kWidth;
    p.inHeight = kHeight;
    p.imgBitWidth = 10;
    p.runModel = 1;
    p.inputBuffer = buffer(inAddr, inFd, inSize);
    p.outputBuffer = buffer(outAddr, outFd, outSize);
    return p;
  }
  // A correct frame but for what `change` does to it.
  int process(const std::function<void(QnnDspProcessParam&)>& change = {}) {
    // The record is a fresh local on each call and `change` edits it last, so a row's mistake ends
    // with that call and a later process() with no argument sends the correct frame again. An
    // empty function is skipped, since calling one would throw.
    QnnDspProcessParam p = frame(in.addr, in.fd, in.size, out.addr, out.fd, out.size);
    if (change) change(p);
    return QnnDspAlgoProcess(instance, &p, sizeof p);
  }

  // Public, so the test can stop before a row acts on a host whose Init failed.
  int initResult;
  QnnDspHandle* instance = nullptr;
  // Two separate blocks of 24 bytes, so the frame as it stands neither overlaps nor runs past a
  // block, and a row has just its own mistake to add.
  HostBlock in{kFrameBytes};
  HostBlock out{kFrameBytes};

 private:
  // Declared last, so it is built after the two blocks and destroyed before them, in both cases
  // with no instance running.
  ContextFile model_;
};

// What a row expects: the checker's lines (regular expressions, one per line, in order), the
// call's result without and with strict mode, and the exit report's lines when the row leaves
// something behind (the row then gives it back itself).
struct Mistake {
  const char* name;
  std::function<int(Host&, std::function<void()>& cleanup)> act;
  std::vector<std::string> lines;
  int result;
  int strictResult;
  std::vector<std::string> exitReport = {};
  // The mistakes strict mode counts at exit; 0: one per line of the RPC layer. A row whose
  // registrations were refused counts one more for the invoke refused over them, which the
  // registration's line already explains and which draws no line of its own.
  uint64_t strictMistakes = 0;
};

// Written as regular expressions, hence the escaped parentheses. They are initialised with this
// file's globals, while the tables that use them are built on first call, inside a running test.
const std::string kRpc = "libcdsprpc \\(emulator\\): ";
const std::string kSkel = "libquorvix_skel \\(emulator\\): ";
const std::string kSys = "libQnnSystem \\(emulator\\): ";
// Matches an address printed in hexadecimal. A null pointer is printed as (nil) and does not
// match, so the row that frees null spells that out instead.
const std::string kAddr = "0x[0-9a-f]+";

// Splits the captured text at newlines and keeps the lines that carry the emulator's mark, so
// other output on stderr does not upset the line counts. A last line with no newline is still
// taken: `end` becomes the size of the text, `start` moves past it and the loop stops. Empty text
// gives no lines.
std::vector<std::string> checkerLines(const std::string& err) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(start, end - start);
    if (line.find(" (emulator): ") != std::string::npos) out.push_back(line);
    start = end + 1;
  }
  return out;
}

std::string rpcOpenUri(const char* entry) {
  return std::string("file:///libquorvix_skel.so?") + entry + "&_modver=1.0&_dom=cdsp";
}

// Returns the result of the open. A session that did open is closed at once, so a probe leaves
// nothing for the exit report.
int openWith(const char* entry) {
  uint64_t h = 0;
  const int r = remote_handle64_open(rpcOpenUri(entry).c_str(), &h);
  if (r == 0) remote_handle64_close(h);
  return r;
}

const std::vector<Mistake>& mistakes() {
  static const std::vector<Mistake> rows = {
      {"frame buffers from the heap, descriptor -1",
       [](Host& h, std::function<void()>&) {
         static std::vector<uint16_t> in(kWidth * kHeight), out(kWidth * kHeight);
         return h.process([&](QnnDspProcessParam& p) {
           p.inputBuffer = buffer(in.data(), -1, kFrameBytes);
           p.outputBuffer = buffer(out.data(), -1, kFrameBytes);
         });
       },
       {"remote_register_buf\\(" + kAddr + ", 24, -1\\): nothing is registered there to remove; "
        "descriptor -1 only removes a registration, so a buffer passed with it is not shared "
        "memory and each call copies its 24 bytes instead of mapping them: allocate it with "
        "rpcmem_alloc and pass rpcmem_to_fd$",
        "remote_register_buf\\(" + kAddr + ", 24, -1\\): nothing is registered there to remove"},
       0, -1, {}, 3},
      {"frame buffers from the heap, descriptor of /dev/null",
       [](Host& h, std::function<void()>&) {
         static std::vector<uint16_t> in(kWidth * kHeight), out(kWidth * kHeight);
         const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
         const int r = h.process([&](QnnDspProcessParam& p) {
           p.inputBuffer = buffer(in.data(), devNull, kFrameBytes);
           p.outputBuffer = buffer(out.data(), devNull, kFrameBytes);
         });
         close(devNull);
         return r;
       },
       {"remote_register_buf\\(" + kAddr + ", 24, [0-9]+\\): descriptor [0-9]+ is not an rpcmem block "
        "and the range is no shared mapping of it: not registered, so the buffer is not shared "
        "memory and each call copies its 24 bytes instead of mapping them; allocate it with "
        "rpcmem_alloc and pass rpcmem_to_fd$",
        "remote_register_buf\\(" + kAddr + ", 24, [0-9]+\\): descriptor [0-9]+ is not an rpcmem block"},
       0, -1, {}, 3},
      // Regression: a descriptor below -1 drew a "bad argument" line, the frame ran copied and
      // returned 0 in strict mode too, and the removals that end the frame drew two more lines
      // about descriptor -1, which this host never passed.
      {"frame buffers from the heap, descriptors -2 and -7",
       [](Host& h, std::function<void()>&) {
         static std::vector<uint16_t> in(kWidth * kHeight), out(kWidth * kHeight);
         return h.process([&](QnnDspProcessParam& p) {
           p.inputBuffer = buffer(in.data(), -2, kFrameBytes);
           p.outputBuffer = buffer(out.data(), -7, kFrameBytes);
         });
       },
       {"remote_register_buf\\(" + kAddr + ", 24, -2\\): -2 is not an open descriptor: not "
        "registered, so each call copies the buffer's 24 bytes instead of mapping them; pass "
        "rpcmem_to_fd of the buffer's rpcmem block$",
        "remote_register_buf\\(" + kAddr + ", 24, -7\\): -7 is not an open descriptor"},
       0, -1, {}, 3},
      {"frame buffers in their blocks under a closed descriptor",
       [](Host& h, std::function<void()>&) {
         const int closed = open("/dev/null", O_RDONLY | O_CLOEXEC);
         close(closed);
         return h.process([&](QnnDspProcessParam& p) {
           p.inputBuffer.fd = closed;
           p.outputBuffer.fd = closed;
         });
       },
       {"remote_register_buf\\(" + kAddr + ", 24, [0-9]+\\): [0-9]+ is not an open descriptor: "
        "not registered",
        "remote_register_buf\\(" + kAddr + ", 24, [0-9]+\\): [0-9]+ is not an open descriptor"},
       0, -1, {}, 3},
      {"heap input under the descriptor of a block it does not lie in",
       [](Host& h, std::function<void()>&) {
         static std::vector<uint16_t> in(kWidth * kHeight);
         return h.process([&](QnnDspProcessParam& p) { p.inputBuffer.addr = in.data(); });
       },
       {"remote_register_buf\\(" + kAddr + ", 24, [0-9]+\\): the address is not in the rpcmem block of "
        "descriptor [0-9]+: not registered, so the buffer is not shared memory and each call "
        "copies its 24 bytes instead of mapping them; pass the block's own address$"},
       0, -1, {}, 2},
      {"input and output descriptors swapped",
       [](Host& h, std::function<void()>&) {
         return h.process([&](QnnDspProcessParam& p) {
           // The record is packed: its fields are copied, not bound to references.
           const int32_t inFd = p.inputBuffer.fd;
           p.inputBuffer.fd = p.outputBuffer.fd;
           p.outputBuffer.fd = inFd;
         });
       },
       {"remote_register_buf\\(" + kAddr + ", 24, [0-9]+\\): the address lies in the rpcmem block at " + kAddr + " "
        "\\(24 bytes\\) of descriptor [0-9]+, not in a block of descriptor [0-9]+: not "
        "registered; pass the descriptor of the buffer's own block \\(rpcmem_to_fd\\(addr\\)\\); "
        "are the input and output descriptors swapped\\?$",
        "remote_register_buf\\(" + kAddr + ", 24, [0-9]+\\): the address lies in the rpcmem block"},
       0, -1, {}, 3},
      {"frame of another size than the model's",
       [](Host& h, std::function<void()>&) {
         return h.process([](QnnDspProcessParam& p) {
           p.inWidth = 2;
           p.inHeight = 2;
         });
       },
       {"singleThread: the frame is 2 x 2 \\(inWidth x inHeight\\) with element counts 4 and 4; "
        "the model's input tensor \\[1, 3, 4, 1\\] takes 4 x 3, 12 elements \\(0x5b0c\\)$"},
       -1, -1},
      {"imgBitWidth 0",
       [](Host& h, std::function<void()>&) {
         return h.process([](QnnDspProcessParam& p) { p.imgBitWidth = 0; });
       },
       {"singleThread: imgBitWidth 0 is outside 1..16; pass the bits per pixel of the frame "
        "\\(runModel 1 runs the model\\) \\(0x5b0b\\)$"},
       -1, -1},
      {"input and output overlap in one block",
       [](Host& h, std::function<void()>&) {
         HostBlock both(2 * kFrameBytes);
         char* base = static_cast<char*>(both.addr);
         return h.process([&](QnnDspProcessParam& p) {
           p.inputBuffer = buffer(base, both.fd, kFrameBytes);
           p.outputBuffer = buffer(base + 2, both.fd, kFrameBytes);
         });
       },
       {"singleThread: input \\[" + kAddr + ", 24 bytes\\) and output \\[" + kAddr + ", 24 bytes\\) overlap "
        "without being the same buffer; pass separate buffers, or the same one twice "
        "\\(0x5b0d\\)$"},
       -1, -1},
      {"output size field larger than its block, the frame still inside it",
       [](Host& h, std::function<void()>&) {
         return h.process([](QnnDspProcessParam& p) { p.outputBuffer.size = 4096; });
       },
       {"remote_register_buf\\(" + kAddr + ", 4096, [0-9]+\\): the range runs 4072 bytes past the end of "
        "its rpcmem block at " + kAddr + " \\(24 bytes\\): not registered, and a call that reads past the "
        "block is refused; pass the block's real size or allocate a larger block$"},
       0, -1, {}, 2},
      {"output block smaller than the frame",
       [](Host& h, std::function<void()>&) {
         HostBlock small(8);
         return h.process([&](QnnDspProcessParam& p) {
           p.outputBuffer = buffer(small.addr, small.fd, kFrameBytes);
         });
       },
       {"remote_register_buf\\(" + kAddr + ", 24, [0-9]+\\): the range runs 16 bytes past the end of its "
        "rpcmem block at " + kAddr + " \\(8 bytes\\)"},
       -1, -1, {}, 2},
      {"input block released before the frame",
       [](Host& h, std::function<void()>&) {
         const QnnDspBuffer stale = buffer(h.in.addr, h.in.fd, h.in.size);
         h.in.release();
         return h.process([&](QnnDspProcessParam& p) { p.inputBuffer = stale; });
       },
       {"remote_register_buf\\(" + kAddr + ", 24, [0-9-]+\\): the address lies in the rpcmem block at "
        "" + kAddr + " \\(24 bytes\\) that rpcmem_free released: not registered, and a call that uses it "
        "is refused; free a block only after the last call that uses it$"},
       -1, -1, {}, 2},
      {"input at an address nothing is mapped at",
       [](Host& h, std::function<void()>&) {
         void* gone = unmappedPage();
         return h.process([&](QnnDspProcessParam& p) { p.inputBuffer = buffer(gone, -1, kFrameBytes); });
       },
       {"remote_register_buf\\(" + kAddr + ", 24, -1\\): nothing is registered there to remove",
        "invoke\\(method 3\\): argument 1 \\[" + kAddr + ", 24 bytes\\) is not mapped memory: refused "
        "before anything reads it; pass a buffer the process owns, allocated with rpcmem_alloc$"},
       -1, -1},
      // Regression: msync finds such pages mapped, and the copy faulted inside the RPC layer.
      {"input in a guard page (PROT_NONE)",
       [](Host& h, std::function<void()>& cleanup) {
         void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         cleanup = [page] { munmap(page, 4096); };
         return h.process([&](QnnDspProcessParam& p) { p.inputBuffer = buffer(page, -1, kFrameBytes); });
       },
       {"remote_register_buf\\(" + kAddr + ", 24, -1\\): nothing is registered there to remove",
        "invoke\\(method 3\\): argument 1 \\[" + kAddr + ", 24 bytes\\) is mapped without read "
        "access \\(a guard page or read-only memory\\), so the call cannot copy it: refused before "
        "anything reads it; pass a buffer the process can read, allocated with rpcmem_alloc$"},
       -1, -1},
      {"output in read-only memory",
       [](Host& h, std::function<void()>& cleanup) {
         void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         cleanup = [page] { munmap(page, 4096); };
         return h.process([&](QnnDspProcessParam& p) { p.outputBuffer = buffer(page, -1, kFrameBytes); });
       },
       {"remote_register_buf\\(" + kAddr + ", 24, -1\\): nothing is registered there to remove",
        "invoke\\(method 3\\): argument 2 \\[" + kAddr + ", 24 bytes\\) is mapped without write "
        "access \\(a guard page or read-only memory\\), so the call cannot copy back into it: "
        "refused before anything is written to it; pass a buffer the process can write, allocated "
        "with rpcmem_alloc$"},
       -1, -1},
      {"a second Init on a slot that holds an instance",
       [](Host& h, std::function<void()>& cleanup) {
         QnnDspHandle* first = h.instance;  // overwritten below, never ended by the host
         cleanup = [first]() mutable { QnnDspAlgoDeinit(&first); };
         ContextFile again(quorvix::test::smallModel(1, 0), "checker_again");
         const QnnDspInitParam init = quorvix::test::initParamFor(again.path.c_str());
         return QnnDspAlgoInit(&h.instance, &init, sizeof init);
       },
       {},
       0, 0,
       {"at exit: 1 session, 0 rpcmem blocks and 0 registrations were not given back$",
        "at exit: session 0x[0-9a-f]+ is still open, opened with \"file:///libquorvix_skel.so\\?"
        "quorvix_skel_handle_invoke&_modver=1.0&_dom=cdsp\": close it \\(QnnDspAlgoDeinit\\) "
        "before the process ends$"}},
      {"a block and a registration the host never gives back",
       [](Host& h, std::function<void()>& cleanup) {
         void* kept = rpcmem_alloc(fastrpc::kHeapIdSystem, fastrpc::kFlagsDefault, 100);
         void* registered = h.in.addr;
         remote_register_buf(registered, kFrameBytes, h.in.fd);
         cleanup = [kept, registered] {
           remote_register_buf(registered, kFrameBytes, -1);
           rpcmem_free(kept);
         };
         return 0;
       },
       {},
       0, 0,
       {"at exit: 0 sessions, 1 rpcmem block and 1 registration were not given back$",
        "at exit: rpcmem block at " + kAddr + " of 100 bytes \\(descriptor [0-9]+\\) is still allocated: "
        "rpcmem_free it$",
        "at exit: registration of " + kAddr + ", 24 bytes under descriptor [0-9]+ is still live: remove it "
        "with remote_register_buf\\(addr, size, -1\\)$"}},
      // Guards against an exit report that looks only at sessions and blocks.
      {"a registration alone that the host never removes",
       [](Host& h, std::function<void()>& cleanup) {
         void* registered = h.in.addr;
         remote_register_buf(registered, kFrameBytes, h.in.fd);
         cleanup = [registered] { remote_register_buf(registered, kFrameBytes, -1); };
         return 0;
       },
       {},
       0, 0,
       {"at exit: 0 sessions, 0 rpcmem blocks and 1 registration were not given back$",
        "at exit: registration of " + kAddr + ", 24 bytes under descriptor [0-9]+ is still live: remove it "
        "with remote_register_buf\\(addr, size, -1\\)$"}},
      {"a model file that is not a context binary",
       [](Host&, std::function<void()>&) {
         const std::string path = ::testing::TempDir() + "/not_a_model." + std::to_string(getpid());
         FILE* f = fopen(path.c_str(), "wb");
         fputs("P5 640 480 65535\n", f);
         fclose(f);
         QnnDspInitParam init = quorvix::test::initParamFor(path.c_str());
         QnnDspHandle* slot = nullptr;
         const int r = QnnDspAlgoInit(&slot, &init, sizeof init);
         std::remove(path.c_str());
         return r;
       },
       {"systemContextGetBinaryInfo: the binary of 17 bytes does not parse: offset 0: magic: not "
        "a context binary of this emulator; build one with quorvix-ctx build \\(error 5003\\)$"},
       -1, -1},
      {"two calls at once on one session",
       [](Host&, std::function<void()>&) {
         // The test skeleton's method 5 returns once a second caller of it has arrived: the two
         // calls are inside the session together.
         // Whichever arrives second sees the other inside; in strict mode it is refused, and
         // meets the first through another session instead.
         fastrpc_test::Session a, b;
         auto meet = [&] {
           const int r = remote_handle64_invoke(a.handle(), fastrpc::makeScalars(5, 0, 0), nullptr);
           if (r == emu::kErrBusySession) {
             remote_handle64_invoke(b.handle(), fastrpc::makeScalars(5, 0, 0), nullptr);
           }
           return r;
         };
         int first = -1;
         std::thread t([&] { first = meet(); });
         const int second = meet();
         t.join();
         return first != 0 ? first : second;
       },
       {"invoke\\(handle 0x[0-9a-f]+, method 5\\): method 5 of another call is still running on "
        "this session: a session takes one call at a time; give each thread its own instance, "
        "or hold a lock around the calls$"},
       0, emu::kErrBusySession},
  };
  return rows;
}

// The parameter is the mode: false runs a test with warnings, true with strict mode on.
class Checker : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The reference skeleton beside libcdsprpc.so, and the RPC tests' skeleton for the row of
    // two calls at once.
    setenv(emu::kDspPathEnv, CHECKER_TEST_DSP_PATH, 1);
    // Set for each test before its body runs. The death tests fork from this process, so their
    // children inherit the mode from here.
    if (GetParam()) {
      setenv(emu::kStrictEnv, "1", 1);
    } else {
      unsetenv(emu::kStrictEnv);  // also when the suite runs under strict mode
    }
  }
  void TearDown() override {
    // The variable belongs to the whole process, so it is taken away again and does not reach
    // tests of other fixtures.
    unsetenv(emu::kStrictEnv);
    emu::reset();  // the mistakes of a test are made on purpose
  }

  LogCapture log_;  // the library's own log stays out of stderr
};

TEST_P(Checker, EachMistakeIsNamedAndAnsweredWithoutAFault) {
  const bool strict = GetParam();
  for (const Mistake& m : mistakes()) {
    SCOPED_TRACE(m.name);
    emu::reset();
    std::function<void()> cleanup;
    int result = 0;
    std::string err;
    {
      Host host;
      ASSERT_EQ(host.initResult, 0);
      testing::internal::CaptureStderr();
      result = m.act(host, cleanup);
      err = testing::internal::GetCapturedStderr();
      // The instance is usable after every row: a frame of the correct host draws no line.
      if (host.instance != nullptr && host.in.addr != nullptr) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(host.process(), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      }
    }
    EXPECT_EQ(result, strict ? m.strictResult : m.result);
    const std::vector<std::string> lines = checkerLines(err);
    ASSERT_EQ(lines.size(), m.lines.size()) << err;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(std::regex_search(lines[i], std::regex(m.lines[i]))) << lines[i];
      EXPECT_TRUE(std::regex_search(lines[i], std::regex("^(" + kRpc + "|" + kSkel + "|" + kSys + ")")))
          << lines[i];
    }
    // In strict mode every line of the RPC layer counts as a mistake at exit, after whatever the
    // row left over; the skeleton's and the System library's lines answer with a failed call.
    // The count is the lines', not the emulator's own counter read back.
    uint64_t rpcLines = 0;
    for (const std::string& line : lines) rpcLines += line.rfind("libcdsprpc", 0) == 0 ? 1 : 0;
    const bool rpcLine = rpcLines != 0;
    std::vector<std::string> expectedReport = m.exitReport;
    if (strict && rpcLine) {
      const uint64_t n = m.strictMistakes != 0 ? m.strictMistakes : rpcLines;
      const std::string first = escaped(lines[0].substr(lines[0].find(": ") + 2));
      expectedReport.push_back(n == 1 ? "at exit: strict mode: 1 mistake of the host was "
                                        "reported: " + first + "; fix it$"
                                      : "at exit: strict mode: " + std::to_string(n) +
                                            " mistakes of the host were reported, the first: " +
                                            first + "; fix each line above$");
    }
    const emu::ExitReport exit = emu::exitReport();
    EXPECT_EQ(exit.mistakes, !strict || !rpcLine ? 0u : m.strictMistakes != 0 ? m.strictMistakes : rpcLines);
    const std::vector<std::string> report = exit.lines();
    ASSERT_EQ(report.size(), expectedReport.size());
    for (size_t i = 0; i < report.size(); ++i) {
      EXPECT_TRUE(std::regex_search(report[i], std::regex("^" + expectedReport[i]))) << report[i];
    }
    if (cleanup) cleanup();
    emu::reset();  // the row's mistakes were made on purpose
    EXPECT_TRUE(emu::exitReport().empty());
  }
}

// The answer is kErrNoEntry in both modes: with no entry to call there is no session to hand out,
// warning or not.
TEST_P(Checker, AnEntrySymbolOutsideTheSkeletonsInvokeEntriesIsRefused) {
  // Each of these used to be resolved across every loaded library and called as the skeleton:
  // abort and exit end the host, puts and memset crash it, the skeleton's report export
  // "opened" with 0.
  for (const char* entry : {"abort", "exit", "puts", "memset", "quorvix_skel_emu_last_frame",
                            "quorvix_skel_emu_interface_version"}) {
    SCOPED_TRACE(entry);
    emu::reset();
    testing::internal::CaptureStderr();
    EXPECT_EQ(openWith(entry), emu::kErrNoEntry);
    const std::vector<std::string> lines = checkerLines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 1u);
    // The three alternatives are the possible reasons for a refusal, since the names differ in
    // where they are defined and what they are. The test does not fix which reason goes with which
    // name.
    EXPECT_TRUE(std::regex_search(
        lines[0], std::regex(kRpc + "open\\(\"" + escaped(rpcOpenUri(entry)) +
                             "\"\\): .*libquorvix_skel.so: " + entry + " is (not an invoke entry|"
                             "defined in another library|not a function); name the skeleton's "
                             "invoke entry, a function <interface>_skel_handle_invoke defined in "
                             "the skeleton file$")))
        << lines[0];
  }
  // The counterpart to the refusals: the real entry still opens through the same URI, so the check
  // does not simply turn everything away. openWith closes it again, which the next line confirms.
  EXPECT_EQ(openWith("quorvix_skel_handle_invoke"), 0);
  EXPECT_TRUE(emu::openSessions().empty());
}

// Calls the RPC functions directly, with no Init or Process in between, so the exact error codes
// can be seen. They are the same in both modes, because these calls are refused whether or not
// strict mode is on.
TEST_P(Checker, BuffersNoCopyCouldReadAreRefusedAtTheRpcLayer) {
  emu::reset();
  fastrpc_test::Session session;
  ASSERT_EQ(session.openResult(), 0);
  // Declared after the session, so it is freed before the session closes and after the last call
  // that uses it.
  HostBlock block(64);
  struct Case {
    const char* name;
    RemoteBuf buf;
    int result;
    std::string line;
  };
  // The second case starts 60 bytes into a block of 64 and asks for 8, so it ends at 68: 4 bytes
  // too far, and 68 is the block size the line asks for.
  const Case cases[] = {
      {"an address nothing is mapped at", {unmappedPage(), 16}, emu::kErrUnmappedBuffer,
       "invoke\\(method 2\\): argument 0 \\[" + kAddr + ", 16 bytes\\) is not mapped memory"},
      {"past the end of an rpcmem block", {static_cast<char*>(block.addr) + 60, 8},
       emu::kErrBufferOverrun,
       "invoke\\(method 2\\): argument 0 \\[" + kAddr + ", 8 bytes\\) runs 4 bytes past the end "
       "of its rpcmem block at " + kAddr + " \\(64 bytes\\): refused before the skeleton runs; "
       "pass a length that fits the block, or allocate the block with at least 68 bytes$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteArg arg;
    arg.buf = c.buf;
    testing::internal::CaptureStderr();
    // The scalars stand for method 2 with one input buffer and no output buffer, so `arg` is
    // argument 0 in the expected line.
    EXPECT_EQ(remote_handle64_invoke(session.handle(), fastrpc::makeScalars(2, 1, 0), &arg), c.result);
    const std::vector<std::string> lines = checkerLines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(kRpc + c.line))) << lines[0];
  }
  // A registration whose range wraps past the top of the address space is refused.
  testing::internal::CaptureStderr();
  // The start is 0xffffffffffffff9b on a 64-bit host, and adding 4096 passes the top and comes out
  // as a small number. A plain "end below limit" comparison would accept that. The descriptor is a
  // valid one, so the range is the only thing wrong.
  remote_register_buf(reinterpret_cast<void*>(UINTPTR_MAX - 100), 4096, block.fd);
  const std::vector<std::string> lines = checkerLines(testing::internal::GetCapturedStderr());
  // A refused range must not stay behind in the table of registrations either.
  EXPECT_TRUE(emu::registrations().empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_search(
      lines[0], std::regex(kRpc + "remote_register_buf\\(0xffffffffffffff9b, 4096, [0-9]+\\): the range "
                           "wraps past the top of the address space")))
      << lines[0];
}

// The exit report at the end of a process: silent when everything was given back, one line per
// thing left otherwise, and in strict mode a non-zero exit status.
void leaveASessionAndExit() {
  emu::reset();  // a host of its own: the parent's tests are not its mistakes
  setenv(emu::kDspPathEnv, CHECKER_TEST_DSP_PATH, 1);
  uint64_t h = 0;
  // _exit skips the exit handlers, so no report is written, and status 9 is none that the tests
  // expect: a failed setup cannot pass for a result.
  if (remote_handle64_open(rpcOpenUri("quorvix_skel_handle_invoke").c_str(), &h) != 0) _exit(9);
  // The address is dropped on purpose: this is the one block, of 4000 bytes, that the report has
  // to list.
  rpcmem_alloc(fastrpc::kHeapIdSystem, fastrpc::kFlagsDefault, 4000);
  // exit and not _exit, so that the handlers run and the report gets written.
  exit(0);
}

void giveEverythingBackAndExit() {
  emu::reset();
  setenv(emu::kDspPathEnv, CHECKER_TEST_DSP_PATH, 1);
  uint64_t h = 0;
  if (remote_handle64_open(rpcOpenUri("quorvix_skel_handle_invoke").c_str(), &h) != 0) _exit(9);
  remote_handle64_close(h);
  // Allocates and frees the same size that the other function leaves behind, so the two runs
  // differ in what is given back.
  rpcmem_free(rpcmem_alloc(fastrpc::kHeapIdSystem, fastrpc::kFlagsDefault, 4000));
  // Printed before exit, so a report line would come after it and break the match on the whole
  // output.
  fputs("clean exit\n", stderr);
  exit(0);
}

using CheckerExit = Checker;

TEST_P(CheckerExit, ReportAtProcessEnd) {
  // One pattern for the whole text on stderr, in order: the totals, then the session, then the
  // block. These lines do carry the library prefix, unlike those taken from the report object.
  const std::string report =
      "libcdsprpc \\(emulator\\): at exit: 1 session, 1 rpcmem block and 0 registrations were not "
      "given back\n"
      "libcdsprpc \\(emulator\\): at exit: session 0x[0-9a-f]+ is still open, opened with "
      "\"file:///libquorvix_skel.so\\?quorvix_skel_handle_invoke&_modver=1.0&_dom=cdsp\": close "
      "it \\(QnnDspAlgoDeinit\\) before the process ends\n"
      "libcdsprpc \\(emulator\\): at exit: rpcmem block at 0x[0-9a-f]+ of 4000 bytes \\(descriptor "
      "[0-9]+\\) is still allocated: rpcmem_free it\n";
  if (GetParam()) {
    // Leftovers alone are enough for a failing status in strict mode. No mistake was reported
    // while the process ran, so there is no line counting mistakes, just the status line after the
    // report.
    EXPECT_EXIT(leaveASessionAndExit(), testing::ExitedWithCode(emu::kStrictExitStatus),
                report + "libcdsprpc \\(emulator\\): strict mode: exit status 86\n$");
  } else {
    EXPECT_EXIT(leaveASessionAndExit(), testing::ExitedWithCode(0), report + "$");
  }
  // Nothing but the program's own line: the report is silent.
  EXPECT_EXIT(giveEverythingBackAndExit(), testing::ExitedWithCode(0), "^clean exit\n$");
  // A value strict mode does not take is said, not taken for "on" or dropped in silence.
  EXPECT_EXIT(
      {
        setenv(emu::kStrictEnv, "true", 1);
        leaveASessionAndExit();
      },
      testing::ExitedWithCode(0),
      report + "libcdsprpc \\(emulator\\): QUORVIX_EMU_STRICT=\"true\": strict mode takes 1 "
               "\\(on\\) or 0 \\(off\\), so it stays off; set QUORVIX_EMU_STRICT=1\n$");
}

// One mistake of the host's, and nothing else: the process gives back all it took. Each one's
// line is written in both modes, and in strict mode the run ends with status 86 after the line,
// the report's count of it and the status line, so that no mistake passes a CI on its own.
struct LoneMistake {
  const char* name;
  // Runs in a child process of its own, which then calls exit(0). Whatever it takes it must give
  // back, or a leftover line would be added and the match on the whole output would fail.
  std::function<void()> act;
  // Used twice in strict mode: for the line as it is drawn and for the report that quotes it. The
  // test adds "[^\n]*" after it, so it may stop early but must not end in $.
  std::string line;  // a regular expression for the line, without the prefix
};

uint8_t gHeap[64];  // memory that is no rpcmem block

const std::vector<LoneMistake>& loneMistakes() {
  // A piece of a regular expression, with the ? escaped, cut off just before the version so that a
  // row can append the one it asks for.
  const std::string uri = "file:///libquorvix_skel.so\\?quorvix_skel_handle_invoke&_modver=";
  static const std::vector<LoneMistake> rows = {
      {"a heap buffer registered with descriptor -2, then removed",
       [] {
         remote_register_buf(gHeap, 24, -2);
         // Must stay silent although nothing was registered: the refusal has already been
         // reported, and a second line would make the count 2.
         remote_register_buf(gHeap, 24, -1);
       },
       "remote_register_buf\\(" + kAddr + ", 24, -2\\): -2 is not an open descriptor: not "
       "registered, so each call copies the buffer's 24 bytes instead of mapping them; pass "
       "rpcmem_to_fd of the buffer's rpcmem block"},
      {"a heap buffer registered with a closed descriptor, then removed",
       [] {
         const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
         close(fd);
         remote_register_buf(gHeap, 24, fd);
         remote_register_buf(gHeap, 24, -1);
       },
       "remote_register_buf\\(" + kAddr + ", 24, [0-9]+\\): [0-9]+ is not an open descriptor: not "
       "registered"},
      {"a heap buffer registered with the descriptor of /dev/null, then removed",
       [] {
         const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
         remote_register_buf(gHeap, 24, fd);
         remote_register_buf(gHeap, 24, -1);
         // Closed after the removal, so the number is a valid descriptor throughout both calls.
         close(fd);
       },
       "remote_register_buf\\(" + kAddr + ", 24, [0-9]+\\): descriptor [0-9]+ is not an rpcmem "
       "block and the range is no shared mapping of it: not registered"},
      {"a heap buffer passed with descriptor -1, then removed",
       [] {
         remote_register_buf(gHeap, 24, -1);
         // The same call as the one above, which stands for a frame that registers with -1 and
         // then removes with -1. The pair has to count as one mistake with one line.
         remote_register_buf(gHeap, 24, -1);
       },
       "remote_register_buf\\(" + kAddr + ", 24, -1\\): nothing is registered there to remove; "
       "descriptor -1 only removes a registration"},
      {"a block freed twice",
       [] {
         void* block = rpcmem_alloc(fastrpc::kHeapIdSystem, fastrpc::kFlagsDefault, 64);
         rpcmem_free(block);
         // The line still gives the size of 64 bytes, so the block must be remembered after its
         // release, and told apart from an address that never was a block.
         rpcmem_free(block);
       },
       "rpcmem_free\\(" + kAddr + "\\): the block of 64 bytes was released already; free each "
       "block once"},
      {"rpcmem_free of an address that is no block",
       [] { rpcmem_free(reinterpret_cast<void*>(uintptr_t{0x1234})); },
       "rpcmem_free\\(0x1234\\): not an rpcmem block; free only what rpcmem_alloc returned"},
      {"rpcmem_free of null",
       [] { rpcmem_free(nullptr); },
       "rpcmem_free\\(\\(nil\\)\\): not an rpcmem block; free only what rpcmem_alloc returned"},
      {"rpcmem_alloc of another heap",
       [] { rpcmem_alloc(13, fastrpc::kFlagsDefault, 64); },
       "rpcmem_alloc\\(heapid 13, flags 1, size 64\\): heap id 13 is not served: the emulator "
       "serves the system heap, heap id 25, only; null is returned"},
      {"rpcmem_alloc of no bytes",
       [] { rpcmem_alloc(fastrpc::kHeapIdSystem, fastrpc::kFlagsDefault, 0); },
       "rpcmem_alloc\\(heapid 25, flags 1, size 0\\): size 0 is below 1: ask for the bytes the "
       "buffer holds; null is returned"},
      {"rpcmem_to_fd of heap memory",
       [] { rpcmem_to_fd(gHeap); },
       "rpcmem_to_fd\\(" + kAddr + "\\): not an rpcmem block, so it has no descriptor \\(-1 is "
       "returned\\)"},
      {"an open of a malformed URI",
       [] {
         uint64_t h = 0;
         remote_handle64_open("file:///libquorvix_skel.so", &h);
       },
       "open\\(\"file:///libquorvix_skel.so\"\\): malformed URI"},
      {"an open of another interface version",
       [] {
         uint64_t h = 0;
         // The entry and the library are right and only the version differs: the skeleton has 1.0,
         // the URI asks for 2.0.
         remote_handle64_open(
             "file:///libquorvix_skel.so?quorvix_skel_handle_invoke&_modver=2.0&_dom=cdsp", &h);
       },
       "open\\(\"" + uri + "2.0&_dom=cdsp\"\\): [^ ]*/libquorvix_skel.so implements interface "
       "version 1.0, the URI asks for _modver=2.0; build the host and the skeleton from the same "
       "interface version"},
      {"an open of a skeleton outside the DSP library path",
       [] {
         uint64_t h = 0;
         remote_handle64_open("file:///libnone_skel.so?none_skel_handle_invoke&_modver=1.0&_dom=cdsp",
                              &h);
       },
       "open\\(\"[^\"]*\"\\): libnone_skel.so is in no directory of the DSP library path"},
      {"a close of a handle never opened",
       [] { remote_handle64_close(0x1234); },
       "close\\(handle 0x1234\\): no open session"},
      {"an invoke on a handle never opened",
       [] { remote_handle64_invoke(0x1234, fastrpc::makeScalars(2, 0, 0), nullptr); },
       "invoke\\(handle 0x1234, scalars 0x02000000\\): no open session"},
      {"a call that reads past its block",
       [] {
         // Closed by its destructor at the end of the action, before exit is called, so the report
         // finds no open session.
         fastrpc_test::Session session;
         void* block = rpcmem_alloc(fastrpc::kHeapIdSystem, fastrpc::kFlagsDefault, 64);
         RemoteArg arg;
         arg.buf = {static_cast<char*>(block) + 60, 8};
         remote_handle64_invoke(session.handle(), fastrpc::makeScalars(2, 1, 0), &arg);
         // Freed even though the call was refused. Otherwise the report would gain lines for a
         // leftover block.
         rpcmem_free(block);
       },
       "invoke\\(method 2\\): argument 0 \\[" + kAddr + ", 8 bytes\\) runs 4 bytes past the end "
       "of its rpcmem block"},
      {"a block freed under the call that maps it",
       [] {
         fastrpc_test::Session session;
         void* block = rpcmem_alloc(fastrpc::kHeapIdSystem, fastrpc::kFlagsDefault, 64);
         // Places the free inside the running call, which the calling thread could not do itself
         // while it waits in the invoke. This is the block's only free: another one after the call
         // would be a second mistake.
         emu::duringCall(emu::CallKind::Invoke, 1, 2, [block] { rpcmem_free(block); });
         RemoteArg arg;
         arg.buf = {block, 64};
         remote_handle64_invoke(session.handle(), fastrpc::makeScalars(2, 1, 0), &arg);
       },
       "rpcmem_free\\(" + kAddr + "\\): the block of 64 bytes is argument 0 of a call still "
       "running \\(method 2 on handle 0x[0-9a-f]+\\): released now, and kept mapped until that "
       "call returns; free a block only after the last call that uses it"},
      {"a restart period that is not a count",
       [] {
         // Set in the child process, so neither the parent nor the other rows see the value. It is
         // set before reset() and before the first session opens.
         setenv(emu::kRestartEveryEnv, "ten", 1);
         emu::reset();
         fastrpc_test::Session session;
         RemoteArg arg;
         arg.buf = {gHeap, 8};
         // The buffer is ordinary memory that was never registered, passed straight to the call.
         // The row expects a single line, so copying such a buffer is not a mistake in itself.
         remote_handle64_invoke(session.handle(), fastrpc::makeScalars(3, 1, 0), &arg);
       },
       "QUORVIX_EMU_RESTART_EVERY=\"ten\": not a positive frame count \\(decimal digits only\\); no "
       "restarts are made"},
  };
  return rows;
}

TEST_P(CheckerExit, EachMistakeAloneEndsAStrictRunWith86) {
  const bool strict = GetParam();
  for (const LoneMistake& m : loneMistakes()) {
    SCOPED_TRACE(m.name);
    // The end of the message is left open up to the newline, so a row may spell out just the part
    // it cares about.
    const std::string line = kRpc + m.line + "[^\n]*\n";
    if (strict) {
      // The pattern is anchored at both ends and covers exactly three lines: the mistake, the
      // report that counts and quotes it, and the exit status. A second mistake or a leftover
      // would add text and fail the match.
      EXPECT_EXIT(
          {
            emu::reset();  // a host of its own: the parent's rows are not its mistakes
            m.act();
            exit(0);
          },
          testing::ExitedWithCode(emu::kStrictExitStatus),
          "^" + line + kRpc + "at exit: strict mode: 1 mistake of the host was reported: " +
              m.line + "[^\n]*; fix it\n" + kRpc + "strict mode: exit status 86\n$");
    } else {
      // In warning mode the same mistake gives its line and nothing more: no report, and status 0.
      EXPECT_EXIT(
          {
            emu::reset();
            m.act();
            exit(0);
          },
          testing::ExitedWithCode(0), "^" + line + "$");
    }
  }
}

// Runs the tests of the suite once per mode and names the runs Warning and Strict in place of 0
// and 1.
INSTANTIATE_TEST_SUITE_P(Modes, Checker, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "Strict" : "Warning";
                         });
// CheckerExit is the same class under another name, but gtest keeps it as a suite of its own, so
// it needs its own instantiation for its tests to run.
INSTANTIATE_TEST_SUITE_P(Modes, CheckerExit, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "Strict" : "Warning";
                         });

}  // namespace
