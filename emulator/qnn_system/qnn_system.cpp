// The emulated QNN System library: publishes interface providers and describes context binaries
// of the emulator's format (emulator/ctxbin) in the System API's records. Whatever it is handed,
// it answers with an error code rather than a crash: the binary is untrusted bytes, a context may
// be stale or made up, and any pointer argument may be null.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <atomic>

#include <dlfcn.h>

#include "common/decimal.h"
#include "common/once_per_line.h"
#include "common/step_report.h"
#include "ctxbin.h"
#include "emu_system_control.h"
#include "platform/qnn_system.h"

namespace {

using qnnsys::BinaryInfoRecord;
using qnnsys::GraphInfoRecord;
using qnnsys::ProviderRecord;
using qnnsys::SystemContext;
using qnnsys::TensorRecord;

// The records handed out by one successful GetBinaryInfo. They point into `parsed`, which is
// never changed or moved after they are built (the whole object lives behind a unique_ptr).
struct Described {
  ctxbin::ContextBinary parsed;
  BinaryInfoRecord info;
  std::vector<GraphInfoRecord> graphs;
  std::vector<std::vector<TensorRecord>> tensors;
};

struct Context {
  // Every description stays valid until the context is freed, also after a later call.
  std::vector<std::unique_ptr<Described>> described;
};

struct ProviderList {
  std::vector<ProviderRecord> records;
  // What getProviders hands out: the records, then one more that the count leaves out, a
  // compatible-looking provider whose functions refuse, so that a caller reading past the count
  // takes a provider that says so instead of reading whatever lies there.
  std::vector<const ProviderRecord*> pointers;
  ProviderRecord pastTheCount;
};

struct State {
  std::mutex mutex;
  std::set<Context*> live;
  // Provider lists by the text that asked for them. Kept for the life of the library, since the
  // caller may read a list after another call with a different environment.
  std::map<std::string, std::unique_ptr<ProviderList>> providerLists;
  std::atomic<uint32_t> create{0}, getBinaryInfo{0}, free{0};
  std::atomic<int32_t> lastProvider{-1};
};

// Contexts made and not yet freed, for the unload's note. Outside State, which is destroyed at
// unload in an order this library does not choose.
std::atomic<uint32_t> gLiveContexts{0};

// Lives as long as the library is loaded: a test that unloads and reloads it starts afresh.
State& state() {
  static State s;
  return s;
}

enum class Op { Providers, Create, GetInfo, Free };

// Names a refusal on stderr, "libQnnSystem (emulator): ...", and returns its code: the library
// under test logs only the number. Injected failures are a test's doing and say nothing. A line
// equal to the previous one is not written again.
uint64_t refuse(uint64_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));
uint64_t refuse(uint64_t code, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  emu::writeUnlessRepeated<640>(format, ap, [code](const char* line) {
    std::fprintf(stderr, "libQnnSystem (emulator): %s (error %llu)\n", line,
                 static_cast<unsigned long long>(code));
  });
  va_end(ap);
  return code;
}

// A decimal number of digits only that fits `limit`, in at most 20 characters (leading zeros
// count); false otherwise.
bool parseDecimal(const std::string& text, uint64_t limit, uint64_t& out) {
  return text.size() <= 20 && emu::parseDecimal(text, limit, out);
}

uint64_t badEnvironment(const char* name, const char* text, const char* why) {
  return refuse(emusys::kErrBadEnvironment, "%s=\"%s\": %s", name, text, why);
}

// The code QUORVIX_EMU_SYS_FAIL sets for `op`, 0 when it sets none. A text that does not parse
// fails every call with kErrBadEnvironment, so a typo cannot pass for success.
uint64_t injected(Op op) {
  const char* env = std::getenv(emusys::kFailEnv);
  if (env == nullptr || *env == '\0') return 0;
  static const char* const names[] = {"providers", "create", "getinfo", "free"};
  std::string text(env);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    const size_t colon = item.find(':');
    const std::string name = item.substr(0, colon);
    uint64_t code = emusys::kErrInjected;
    // "throw": the call throws through its C entry, as code of a System library built with C++
    // exceptions might.
    const bool throws = colon != std::string::npos && item.compare(colon + 1, 6, "throw") == 0 &&
                        item.size() == colon + 6;
    if (colon != std::string::npos && !throws &&
        (!parseDecimal(item.substr(colon + 1), UINT64_MAX, code) || code == 0)) {
      return badEnvironment(emusys::kFailEnv, env,
                            "a code must be a decimal number from 1 to 2^64 - 1, digits only, "
                            "or throw");
    }
    bool known = false;
    for (int i = 0; i < 4; ++i) {
      if (name == names[i]) {
        known = true;
        if (i != static_cast<int>(op)) continue;
        if (throws) throw std::runtime_error(std::string(emusys::kFailEnv) + " says " + item);
        return code;
      }
    }
    if (!known) {
      return badEnvironment(emusys::kFailEnv, env,
                            "each item is providers, create, getinfo or free, with an optional "
                            ":code");
    }
    start = end + 1;
  }
  return 0;
}

bool liveContext(State& s, SystemContext context) {
  return s.live.count(static_cast<Context*>(context)) != 0;
}

uint64_t contextCreate(int provider, SystemContext* slot) {
  State& s = state();
  s.create++;
  s.lastProvider = provider;
  if (const uint64_t code = injected(Op::Create)) return code;
  if (slot == nullptr) {
    return refuse(emusys::kErrNullArgument, "systemContextCreate: the context slot is null");
  }
  Context* context = new (std::nothrow) Context;
  if (context == nullptr) {
    return refuse(emusys::kErrNoMemory, "systemContextCreate: an allocation failed");
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  s.live.insert(context);
  ++gLiveContexts;
  *slot = context;
  return 0;
}

TensorRecord tensorRecord(ctxbin::Tensor& t) {
  TensorRecord r;
  std::memset(&r, 0, sizeof r);
  r.version = t.version;
  r.id = t.id;
  r.name = &t.name[0];
  r.type = t.type;
  r.dataFormat = t.dataFormat;
  r.dataType = t.dataType;
  r.quantizeDefinition = t.quantizeDefinition;
  r.quantizationEncoding = t.quantizationEncoding;
  if (t.quantizationEncoding == qnnsys::kEncodingScaleOffset) {
    r.quant.scaleOffset.scale = t.scale;
    r.quant.scaleOffset.offset = t.offset;
  } else if (t.quantizationEncoding == qnnsys::kEncodingAxisScaleOffset) {
    r.quant.axisScaleOffset.axis = t.axis;
    r.quant.axisScaleOffset.numScaleOffsets = static_cast<uint32_t>(t.scaleOffsets.size());
    r.quant.axisScaleOffset.scaleOffsets = t.scaleOffsets.empty() ? nullptr : t.scaleOffsets.data();
  }
  r.rank = static_cast<uint32_t>(t.dimensions.size());
  r.dimensions = t.dimensions.empty() ? nullptr : t.dimensions.data();
  r.memType = t.memType;
  return r;
}

const TensorRecord* tensorArray(Described& d, std::vector<ctxbin::Tensor>& tensors) {
  if (tensors.empty()) return nullptr;
  d.tensors.emplace_back();
  std::vector<TensorRecord>& records = d.tensors.back();
  for (ctxbin::Tensor& t : tensors) records.push_back(tensorRecord(t));
  return records.data();
}

void describe(Described& d) {
  std::memset(&d.info, 0, sizeof d.info);
  d.info.version = d.parsed.binaryInfoVersion;
  d.info.numGraphs = static_cast<uint32_t>(d.parsed.graphs.size());
  d.tensors.reserve(2 * d.parsed.graphs.size());
  for (ctxbin::Graph& g : d.parsed.graphs) {
    GraphInfoRecord r;
    std::memset(&r, 0, sizeof r);
    r.version = g.version;
    r.graphName = g.hasName ? g.name.c_str() : nullptr;
    r.numInputs = static_cast<uint32_t>(g.inputs.size());
    r.inputs = tensorArray(d, g.inputs);
    r.numOutputs = static_cast<uint32_t>(g.outputs.size());
    r.outputs = tensorArray(d, g.outputs);
    d.graphs.push_back(r);
  }
  d.info.graphs = d.graphs.empty() ? nullptr : d.graphs.data();
}

uint64_t contextGetBinaryInfo(int provider, SystemContext context, const void* binary,
                              uint64_t binarySize, const BinaryInfoRecord** binaryInfo,
                              uint64_t* binaryInfoSize) {
  State& s = state();
  s.getBinaryInfo++;
  s.lastProvider = provider;
  if (const uint64_t code = injected(Op::GetInfo)) return code;
  if (context == nullptr || binary == nullptr || binaryInfo == nullptr || binaryInfoSize == nullptr) {
    return refuse(emusys::kErrNullArgument,
                  "systemContextGetBinaryInfo: a null argument (context %p, binary %p, "
                  "binaryInfo %p, binaryInfoSize %p)",
                  context, binary, static_cast<const void*>(binaryInfo),
                  static_cast<void*>(binaryInfoSize));
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!liveContext(s, context)) {
    return refuse(emusys::kErrBadContext,
                  "systemContextGetBinaryInfo: context %p was not made by systemContextCreate "
                  "or is freed already",
                  context);
  }
  try {
    auto d = std::make_unique<Described>();
    std::string error;
    if (!ctxbin::parse(static_cast<const uint8_t*>(binary), static_cast<size_t>(binarySize), d->parsed,
                       error)) {
      return refuse(emusys::kErrMalformedBinary,
                    "systemContextGetBinaryInfo: the binary of %llu bytes does not parse: %s; "
                    "build one with quorvix-ctx build",
                    static_cast<unsigned long long>(binarySize), error.c_str());
    }
    // The payload view points into the caller's buffer, which may go long before the context:
    // no record describes it, so it is dropped rather than kept dangling.
    d->parsed.payload = {};
    describe(*d);
    static_cast<Context*>(context)->described.push_back(std::move(d));
  } catch (const std::bad_alloc&) {
    return refuse(emusys::kErrNoMemory, "systemContextGetBinaryInfo: an allocation failed");
  }
  *binaryInfo = &static_cast<Context*>(context)->described.back()->info;
  *binaryInfoSize = sizeof(BinaryInfoRecord);
  return 0;
}

uint64_t contextFree(int provider, SystemContext context) {
  State& s = state();
  s.free++;
  s.lastProvider = provider;
  const uint64_t code = injected(Op::Free);
  if (context == nullptr) {
    return code != 0 ? code
                     : refuse(emusys::kErrNullArgument, "systemContextFree: the context is null");
  }
  Context* owned = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (liveContext(s, context)) {
      owned = static_cast<Context*>(context);
      s.live.erase(owned);
      --gLiveContexts;
    }
  }
  if (owned == nullptr) {
    return code != 0 ? code
                     : refuse(emusys::kErrBadContext,
                              "systemContextFree: context %p was not made by systemContextCreate "
                              "or is freed already",
                              context);
  }
  // An injected failure still releases the context, so that a test of the library's reaction
  // does not leak what the library handed over.
  delete owned;
  return code;
}

// One set of entry points per provider index, so that tests can tell which provider's functions
// the library took (lastProvider).
template <int N>
struct Entries {
  static uint64_t create(SystemContext* slot) {
    emu::ReportedStep step("systemContextCreate");
    return step.result(contextCreate(N, slot));
  }
  static uint64_t getBinaryInfo(SystemContext c, const void* b, uint64_t n, const BinaryInfoRecord** i,
                                uint64_t* is) {
    emu::ReportedStep step("systemContextGetBinaryInfo");
    return step.result(contextGetBinaryInfo(N, c, b, n, i, is));
  }
  static uint64_t free(SystemContext c) {
    emu::ReportedStep step("systemContextFree");
    return step.result(contextFree(N, c));
  }
  static uint64_t wrongCreate(SystemContext*) { return wrong(); }
  static uint64_t wrongGetBinaryInfo(SystemContext, const void*, uint64_t, const BinaryInfoRecord**,
                                     uint64_t*) {
    return wrong();
  }
  static uint64_t wrongFree(SystemContext) { return wrong(); }
  static uint64_t wrong() {
    state().lastProvider = N;
    return refuse(emusys::kErrWrongProvider,
                  "a function of provider %d ran, whose System API version is not 1.x with x at "
                  "least 1; take a compatible provider",
                  N);
  }
};

uint64_t pastTheCount() {
  return refuse(emusys::kErrWrongProvider,
                "a function of the provider record past the end of the list ran; read only as "
                "many providers as the count gives");
}
uint64_t pastTheCountCreate(SystemContext*) { return pastTheCount(); }
uint64_t pastTheCountGetBinaryInfo(SystemContext, const void*, uint64_t, const BinaryInfoRecord**,
                                   uint64_t*) {
  return pastTheCount();
}
uint64_t pastTheCountFree(SystemContext) { return pastTheCount(); }

extern "C" uint64_t entryTwo() {
  return refuse(emusys::kErrNotSupported, "function-table entry 2 is not supported");
}

template <int N>
qnnsys::SystemFunctions functionsFor(bool compatible) {
  qnnsys::SystemFunctions f;
  if (compatible) {
    f.systemContextCreate = &Entries<N>::create;
    f.systemContextGetBinaryInfo = &Entries<N>::getBinaryInfo;
    f.systemContextFree = &Entries<N>::free;
  } else {
    f.systemContextCreate = &Entries<N>::wrongCreate;
    f.systemContextGetBinaryInfo = &Entries<N>::wrongGetBinaryInfo;
    f.systemContextFree = &Entries<N>::wrongFree;
  }
  f.entry2 = reinterpret_cast<void*>(&entryTwo);
  return f;
}

qnnsys::SystemFunctions functionsAt(int index, bool compatible) {
  switch (index) {
    case 0: return functionsFor<0>(compatible);
    case 1: return functionsFor<1>(compatible);
    case 2: return functionsFor<2>(compatible);
    case 3: return functionsFor<3>(compatible);
    case 4: return functionsFor<4>(compatible);
    case 5: return functionsFor<5>(compatible);
    case 6: return functionsFor<6>(compatible);
    default: return functionsFor<7>(compatible);
  }
}
static_assert(emusys::kMaxProviders == 8, "functionsAt covers every provider index");

// "major.minor,..." into provider records; the reason when the text does not parse, else null.
// Each part is digits only (no sign, no blank) and fits 32 bits.
const char* providerRecords(const std::string& text, std::vector<ProviderRecord>& records) {
  if (text.empty()) return nullptr;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    const size_t dot = item.find('.');
    uint64_t major = 0, minor = 0;
    if (dot == std::string::npos || !parseDecimal(item.substr(0, dot), UINT32_MAX, major) ||
        !parseDecimal(item.substr(dot + 1), UINT32_MAX, minor)) {
      return "each version is major.minor, two decimal numbers of digits only that fit 32 bits";
    }
    if (records.size() == static_cast<size_t>(emusys::kMaxProviders)) {
      return "more than 8 providers";
    }
    ProviderRecord r;
    // The fields the library must not read hold a pattern, so a reader that used them would
    // see nonsense rather than zeros.
    std::memset(&r, 0xa5, sizeof r);
    r.apiMajor = static_cast<uint32_t>(major);
    r.apiMinor = static_cast<uint32_t>(minor);
    r.functions = functionsAt(static_cast<int>(records.size()), major == 1 && minor >= 1);
    records.push_back(r);
    start = end + 1;
  }
  return nullptr;
}

// The library under test unloads this library at a fixed point of each of its teardowns, before
// or after closing the session; the note puts the unload into the FastRPC emulator's call log,
// in order with the close. Without libcdsprpc.so in the process's global scope nothing is noted.
// Contexts that were never freed are the caller's leak: the note and a line say how many.
__attribute__((destructor)) void noteUnload() {
  using NoteFn = void (*)(const char*);
  const uint32_t leaked = gLiveContexts.load();
  char text[96] = "libQnnSystem.so unloaded";
  if (leaked != 0) {
    std::snprintf(text, sizeof text, "libQnnSystem.so unloaded with %u context%s never freed",
                  leaked, leaked == 1 ? "" : "s");
    std::fprintf(stderr,
                 "libQnnSystem (emulator): unloaded with %u context%s that systemContextFree "
                 "never freed; free each context before the library is closed\n",
                 leaked, leaked == 1 ? "" : "s");
  }
  // emu::kNoteSymbol of fastrpc/emu_control.h; spelled out so that this source builds alone too.
  if (auto note = reinterpret_cast<NoteFn>(dlsym(RTLD_DEFAULT, "quorvix_emu_note"))) note(text);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) uint64_t QnnSystemInterface_getProviders(
    const ProviderRecord*** providerList, uint32_t* numProviders) {
  if (const uint64_t code = injected(Op::Providers)) return code;
  if (providerList == nullptr || numProviders == nullptr) {
    return refuse(emusys::kErrNullArgument,
                  "QnnSystemInterface_getProviders: a null argument (providerList %p, "
                  "numProviders %p)",
                  static_cast<void*>(providerList), static_cast<void*>(numProviders));
  }
  const char* env = std::getenv(emusys::kProvidersEnv);
  if (env != nullptr && std::strcmp(env, "null") == 0) {
    *providerList = nullptr;
    *numProviders = 1;
    return 0;
  }
  const std::string key =
      env != nullptr ? std::string(env)
                     : std::to_string(emusys::kDefaultMajor) + "." + std::to_string(emusys::kDefaultMinor);
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  try {
    auto found = s.providerLists.find(key);
    if (found == s.providerLists.end()) {
      auto list = std::make_unique<ProviderList>();
      if (const char* why = providerRecords(key, list->records)) {
        return badEnvironment(emusys::kProvidersEnv, key.c_str(), why);
      }
      for (const ProviderRecord& r : list->records) list->pointers.push_back(&r);
      std::memset(&list->pastTheCount, 0xa5, sizeof list->pastTheCount);
      list->pastTheCount.apiMajor = emusys::kDefaultMajor;
      list->pastTheCount.apiMinor = emusys::kDefaultMinor;
      list->pastTheCount.functions.systemContextCreate = &pastTheCountCreate;
      list->pastTheCount.functions.systemContextGetBinaryInfo = &pastTheCountGetBinaryInfo;
      list->pastTheCount.functions.systemContextFree = &pastTheCountFree;
      list->pastTheCount.functions.entry2 = reinterpret_cast<void*>(&entryTwo);
      list->pointers.push_back(&list->pastTheCount);
      found = s.providerLists.emplace(key, std::move(list)).first;
    }
    // An empty list is still a list: a valid pointer with a count of 0.
    ProviderList& list = *found->second;
    *providerList = list.pointers.data();
    *numProviders = static_cast<uint32_t>(list.records.size());
  } catch (const std::bad_alloc&) {
    return refuse(emusys::kErrNoMemory, "QnnSystemInterface_getProviders: an allocation failed");
  }
  return 0;
}

__attribute__((visibility("default"))) QuorvixEmuSysCounts quorvix_emu_sys_call_counts(void) {
  State& s = state();
  QuorvixEmuSysCounts c;
  c.create = s.create;
  c.getBinaryInfo = s.getBinaryInfo;
  c.free = s.free;
  c.lastProvider = s.lastProvider;
  std::lock_guard<std::mutex> lock(s.mutex);
  c.liveContexts = static_cast<uint32_t>(s.live.size());
  return c;
}

__attribute__((visibility("default"))) void quorvix_emu_sys_reset_counts(void) {
  State& s = state();
  s.create = 0;
  s.getBinaryInfo = 0;
  s.free = 0;
  s.lastProvider = -1;
}

}  // extern "C"
