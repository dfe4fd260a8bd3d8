// Shared pieces of the initialization tests: a small context binary on disk, the expected log
// records, a readable form of the emulator's call log and the checks that nothing is left held.
#pragma once

#include <android/log.h>
#include <dlfcn.h>
#include <unistd.h>
#include <errno.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "ctxbin.h"
#include "fastrpc/emu_control.h"
#include "log_capture.h"
#include "platform/fastrpc.h"
#include "quorvix_cdsp.h"

namespace quorvix::test {

inline constexpr const char* kUri =
    "file:///libquorvix_skel.so?quorvix_skel_handle_invoke&_modver=1.0&_dom=cdsp";
inline constexpr const char* kSystemLibraryPath = QUORVIX_SYSTEM_LIB_PATH;
inline constexpr const char* kBackendPath = "/vendor/lib64/libQnnBackendUnderTest.so";

// A 4 x 3 model whose output is easy to compute by hand: out = min(gain * in + bias, 2^16 - 1).
inline ctxbin::ContextBinary smallModel(int32_t gain, int32_t bias) {
  ctxbin::Tensor in;
  in.id = 1;
  in.name = "in";
  in.type = 0;
  in.dataType = 0x0216;
  in.dimensions = {1, 3, 4, 1};
  ctxbin::Tensor out = in;
  out.id = 2;
  out.name = "out";
  out.type = 1;
  ctxbin::Graph g;
  g.name = "small";
  g.inputs = {in};
  g.outputs = {out};
  ctxbin::ContextBinary binary;
  binary.graphs = {g};
  binary.model.kernel[4] = gain;
  binary.model.bias = bias;
  return binary;
}

// A context binary written to a file of its own for the duration of a test.
struct ContextFile {
  std::string path;
  std::vector<uint8_t> bytes;
  ctxbin::ContextBinary binary;

  ContextFile(const ctxbin::ContextBinary& b, const std::string& name) : binary(b) {
    std::string error;
    EXPECT_TRUE(ctxbin::serialize(binary, bytes, error)) << error;
    path = ::testing::TempDir() + "/" + name + "." + std::to_string(getpid()) + ".ctx";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ~ContextFile() { std::remove(path.c_str()); }
  ContextFile(const ContextFile&) = delete;
  ContextFile& operator=(const ContextFile&) = delete;
};

inline QnnDspInitParam initParamFor(const char* cachedBinaryPath) {
  QnnDspInitParam p{};
  p.backendLibPath = kBackendPath;
  p.cachedBinaryPath = cachedBinaryPath;
  p.stride = 4;
  p.sliceHeight = 3;
  p.perfMode = 2;
  p.testPower = 0xA7;
  // Bytes the library must not read; a reader of them would see a pattern, not zeros.
  std::memset(p.reserved, 0x5C, sizeof p.reserved);
  p.reserved0 = 0x0123456789abcdefULL;
  return p;
}

inline std::string pointerText(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// The records as compared: line numbers masked, and the banner's build time and date replaced
// by placeholders once they have been checked for their form.
inline std::vector<LogRecord> comparableRecords(std::vector<LogRecord> records) {
  static const std::regex kBanner(
      "Quorvix Vodare Qnn2\\.17 V1\\.4\\.x cdsp, Compiled at "
      "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] [0-9]{4}\n");
  records = maskLineNumbers(std::move(records));
  for (LogRecord& r : records) {
    if (std::regex_match(r.text, kBanner)) {
      r.text = "Quorvix Vodare Qnn2.17 V1.4.x cdsp, Compiled at <time> <date>\n";
    }
  }
  return records;
}
inline std::vector<LogRecord> comparableLog(const LogCapture& capture) {
  return comparableRecords(capture.records());
}

inline LogRecord bannerRecord() {
  return {ANDROID_LOG_WARN, kLibraryTag,
          "Quorvix Vodare Qnn2.17 V1.4.x cdsp, Compiled at <time> <date>\n"};
}
inline LogRecord errorRecord(const std::string& function, const std::string& text) {
  return {ANDROID_LOG_ERROR, kLibraryTag, "[" + function + ".L] " + text};
}
inline LogRecord infoRecord(const std::string& function, const std::string& text) {
  return {ANDROID_LOG_INFO, kLibraryTag, "[" + function + ".L] " + text};
}
// rpcmem_init and rpcmem_deinit write under the process's name.
inline LogRecord rpcmemRecord(const std::string& text) {
  return {ANDROID_LOG_DEBUG, program_invocation_short_name, text};
}

// Every Init that passes the argument test starts like this, up to the loader's trace line.
inline std::vector<LogRecord> initOpening(const std::string& loggedPath) {
  return {bannerRecord(),
          infoRecord("QnnDspAlgoInit", std::string("Quorvix_4K_uri = ") + kUri + " \n"),
          infoRecord("QnnDspAlgoInit", "Quorvix_4K_cachedBinaryPath: " + loggedPath + " \n"),
          errorRecord("getModelSysCommon", ">>>>>>>>>>>>>>>>>> TRK: here is mine")};
}

inline std::vector<LogRecord> joined(std::vector<LogRecord> a, const std::vector<LogRecord>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::string hexText(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(v));
  return buf;
}

// The emulator's ordered call log in a form a test can spell out: blocks are named a1, a2, ...
// in the order of their allocation, so that a free says which block it gave back.
inline std::vector<std::string> callSummary(const std::vector<emu::CallRecord>& log) {
  std::map<const void*, int> blockIds;
  int nextId = 1;
  std::vector<std::string> out;
  for (const emu::CallRecord& r : log) {
    const std::string result = r.result == 0 ? "" : " -> " + hexText(r.result);
    switch (r.kind) {
      case emu::CallKind::Open:
        out.push_back("open" + std::string(r.uri == kUri ? "" : " uri=" + r.uri) + result);
        break;
      case emu::CallKind::Invoke:
        out.push_back("invoke " + std::to_string(r.method) + result);
        break;
      case emu::CallKind::Close:
        out.push_back("close" + result);
        break;
      case emu::CallKind::RpcmemAlloc: {
        const int id = nextId++;
        if (r.addr != nullptr) blockIds[r.addr] = id;
        out.push_back("alloc a" + std::to_string(id) + " " + std::to_string(r.size) +
                      (r.addr == nullptr ? " -> null" : ""));
        break;
      }
      case emu::CallKind::RpcmemFree: {
        auto it = blockIds.find(r.addr);
        out.push_back(it == blockIds.end() ? "free ?" : "free a" + std::to_string(it->second));
        break;
      }
      case emu::CallKind::RegisterBuf:
        out.push_back(r.fd == -1 ? "deregister" : "register");
        break;
      case emu::CallKind::Note:
        // The emulated System library notes its own unload ("libQnnSystem.so unloaded").
        out.push_back(r.note == "libQnnSystem.so unloaded" ? "unload system" : "note " + r.note);
        break;
    }
  }
  return out;
}

// A table's expected calls with the "L" that ends an entry ("alloc a2 L") made `length`, the
// fixture's binary's: rows are written before the fixture's bytes are known.
inline std::vector<std::string> withBinaryLength(std::vector<std::string> calls, size_t length) {
  for (std::string& c : calls) {
    if (c.size() > 2 && c.compare(c.size() - 2, 2, " L") == 0) c.replace(c.size() - 1, 1, std::to_string(length));
  }
  return calls;
}

inline bool systemLibraryLoaded() {
  void* h = dlopen(kSystemLibraryPath, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);  // undo the reference RTLD_NOLOAD just took
  return true;
}

// What a failed Init, or a finished instance, must leave: no shared memory, no registration, no
// session, no System library.
inline void expectNothingHeld() {
  EXPECT_EQ(emu::counters().liveBlocks, 0u);
  EXPECT_TRUE(emu::registrations().empty());
  EXPECT_TRUE(emu::openSessions().empty());
  EXPECT_FALSE(systemLibraryLoaded());
}

// A frame buffer pair in shared memory, as a camera pipeline hands it over.
struct FrameBuffers {
  int pixels;
  uint16_t* in;
  uint16_t* out;

  explicit FrameBuffers(int count) : pixels(count) {
    in = static_cast<uint16_t*>(rpcmem_alloc(fastrpc::kHeapIdSystem, fastrpc::kFlagsDefault, 2 * count));
    out = static_cast<uint16_t*>(rpcmem_alloc(fastrpc::kHeapIdSystem, fastrpc::kFlagsDefault, 2 * count));
  }
  ~FrameBuffers() {
    rpcmem_free(in);
    rpcmem_free(out);
  }
  FrameBuffers(const FrameBuffers&) = delete;
  FrameBuffers& operator=(const FrameBuffers&) = delete;

  QnnDspProcessParam param(int32_t frameIndex, int32_t width, int32_t height) const {
    QnnDspProcessParam p{};
    p.frameIndex = frameIndex;
    p.inWidth = width;
    p.inHeight = height;
    p.stride = width;
    p.sliceHeight = height;
    p.imgBitWidth = 16;
    p.inputBuffer = QnnDspBuffer{in, rpcmem_to_fd(in), 2 * pixels, 0};
    p.outputBuffer = QnnDspBuffer{out, rpcmem_to_fd(out), 2 * pixels, 0};
    p.runModel = 1;
    return p;
  }
};

}  // namespace quorvix::test
