// The emulated System library as the library under test sees it: loaded with dlopen, its records
// read at their byte offsets, its failures steered through the environment.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <stdexcept>
#include <vector>

#include "ctxbin_fixtures.h"
#include "emu_system_control.h"
#include "platform/qnn_system.h"

namespace {

using qnnsys::ProviderRecord;
using qnnsys::SystemContext;

// Sets a variable for one scope, or removes it when value is null. The destructor unsets the
// variable and does not bring back an earlier value, so two guards for the same name must not be
// nested. Only the name's pointer is kept, so the name must outlive the guard.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

// Reads through memcpy at a byte offset, so the check depends on the binary layout alone and not
// on the declared struct fields, and needs neither alignment nor a matching type at that place.
uint32_t u32At(const void* record, size_t offset) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(record) + offset, sizeof v);
  return v;
}

const void* ptrAt(const void* record, size_t offset) {
  const void* p;
  std::memcpy(&p, static_cast<const uint8_t*>(record) + offset, sizeof p);
  return p;
}

// Loads the library anew for each test, looks up its exports by name and zeroes its call counters,
// so that tests can compare exact counts. Function tables and records taken from the library are
// usable only until TearDown closes it.
class QnnSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables steer the library, so values inherited from the shell or left by another test
    // would change the results of tests that expect the defaults.
    unsetenv(emusys::kProvidersEnv);
    unsetenv(emusys::kFailEnv);
    lib_ = dlopen(QUORVIX_EMU_SYSTEM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    getProviders_ = reinterpret_cast<qnnsys::GetProvidersFn>(dlsym(lib_, qnnsys::kGetProvidersSymbol));
    counts_ = reinterpret_cast<QuorvixEmuSysCallCountsFn>(dlsym(lib_, emusys::kCallCountsSymbol));
    auto reset = reinterpret_cast<QuorvixEmuSysResetCountsFn>(dlsym(lib_, emusys::kResetCountsSymbol));
    ASSERT_NE(getProviders_, nullptr);
    ASSERT_NE(counts_, nullptr);
    ASSERT_NE(reset, nullptr);
    // Closing a library need not unload it when something else holds it, so the counters are
    // zeroed explicitly instead of relying on a fresh load.
    reset();
  }
  void TearDown() override {
    if (lib_ != nullptr) dlclose(lib_);
  }

  // Returns an empty vector for a failure code, for a null list and for a list of length 0 alike.
  // A test that must tell a failure from the others passes code, which receives the raw result.
  std::vector<const ProviderRecord*> providers(uint64_t* code = nullptr) {
    const ProviderRecord** list = nullptr;
    uint32_t n = 0;
    const uint64_t result = getProviders_(&list, &n);
    if (code != nullptr) *code = result;
    if (result != 0 || list == nullptr) return {};
    return std::vector<const ProviderRecord*>(list, list + n);
  }

  // Returns the function table of the single default provider by value. It queries the providers
  // again on each call, so it must run while neither environment variable is set to something that
  // changes the list or makes the query fail.
  qnnsys::SystemFunctions functions() {
    auto list = providers();
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? qnnsys::SystemFunctions{} : list[0]->functions;
  }

  void* lib_ = nullptr;
  qnnsys::GetProvidersFn getProviders_ = nullptr;
  QuorvixEmuSysCallCountsFn counts_ = nullptr;
};

// A null from dlsym shows that these names cannot be reached from outside. The second library
// loads normally and lacks just the provider symbol, so a loader meets that failure at the lookup
// and not at dlopen.
TEST_F(QnnSystemTest, ExportsOnlyTheProviderFunctionAndTheCounters) {
  EXPECT_EQ(dlsym(lib_, "contextCreate"), nullptr);
  EXPECT_EQ(dlsym(lib_, "entryTwo"), nullptr);
  void* without = dlopen(QUORVIX_EMU_SYSTEM_NO_PROVIDERS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(without, nullptr) << dlerror();
  EXPECT_EQ(dlsym(without, qnnsys::kGetProvidersSymbol), nullptr);
  dlclose(without);
}

TEST_F(QnnSystemTest, DefaultProviderRecordAtItsOffsets) {
  auto list = providers();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(u32At(list[0], 16), emusys::kDefaultMajor);
  EXPECT_EQ(u32At(list[0], 20), emusys::kDefaultMinor);
  // Four 8-byte function pointers follow one another from byte 32, so entry 2 lies at 32 + 2 * 8 =
  // 48.
  for (size_t offset : {32, 40, 48, 56}) EXPECT_NE(ptrAt(list[0], offset), nullptr) << offset;
  // Entry 2 is never called by the library; it answers, should anything call it.
  auto entry2 = reinterpret_cast<uint64_t (*)()>(const_cast<void*>(ptrAt(list[0], 48)));
  EXPECT_EQ(entry2(), emusys::kErrNotSupported);
}

TEST_F(QnnSystemTest, ProviderListsFromTheEnvironment) {
  struct Case {
    const char* env;
    uint64_t code;
    std::vector<std::pair<uint32_t, uint32_t>> versions;
  };
  // Any malformed entry makes the whole list fail: "1.1," is refused for its empty last entry
  // although the first is good, and so is a list of nine. The number limits are exact, as
  // 4294967295 fits a uint32_t and 4294967296 is one too many.
  const Case cases[] = {
      {"2.0,1.0,1.3,1.1", 0, {{2, 0}, {1, 0}, {1, 3}, {1, 1}}},
      {"", 0, {}},
      {"1.2", 0, {{1, 2}}},
      {"1.x", emusys::kErrBadEnvironment, {}},
      {"1.1,", emusys::kErrBadEnvironment, {}},
      {"1.1,1.1,1.1,1.1,1.1,1.1,1.1,1.1,1.1", emusys::kErrBadEnvironment, {}},
      // Regressions: sscanf's %u took a sign, leading blanks and wrapped overlong numbers.
      {"1.-3", emusys::kErrBadEnvironment, {}},
      {" 1.3", emusys::kErrBadEnvironment, {}},
      {"1.99999999999999999999", emusys::kErrBadEnvironment, {}},
      {"+1.3", emusys::kErrBadEnvironment, {}},
      {"1.3 ", emusys::kErrBadEnvironment, {}},
      {"4294967296.1", emusys::kErrBadEnvironment, {}},
      {"4294967295.1", 0, {{4294967295u, 1}}},
  };
  for (const Case& c : cases) {
    // The guard lives for one pass, so the variable is read afresh by the provider call of each
    // case.
    ScopedEnv env(emusys::kProvidersEnv, c.env);
    const ProviderRecord** list = nullptr;
    // The count starts at a value no case expects, so the empty list passes only if the library
    // really writes 0.
    uint32_t n = 99;
    testing::internal::CaptureStderr();
    EXPECT_EQ(getProviders_(&list, &n), c.code) << c.env;
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.code != 0) {
      // The line names the variable and the text as it was given.
      EXPECT_NE(err.find(std::string("libQnnSystem (emulator): ") + emusys::kProvidersEnv + "=\"" +
                         c.env + "\""),
                std::string::npos)
          << err;
      continue;
    }
    // A list that parses must print nothing, and even the empty one must come with a non-null list
    // pointer, which keeps it distinct from the "null" setting below.
    EXPECT_EQ(err, "") << c.env;
    ASSERT_NE(list, nullptr) << c.env;
    ASSERT_EQ(n, c.versions.size()) << c.env;
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(u32At(list[i], 16), c.versions[i].first) << c.env << " #" << i;
      EXPECT_EQ(u32At(list[i], 20), c.versions[i].second) << c.env << " #" << i;
    }
  }
  // This setting reports success and a count of 1 together with a null list, the combination that
  // a caller checking only the code and the count would dereference.
  ScopedEnv null(emusys::kProvidersEnv, "null");
  static const ProviderRecord* notNull[1] = {nullptr};
  const ProviderRecord** list = notNull;  // must be overwritten with null
  uint32_t n = 0;
  EXPECT_EQ(getProviders_(&list, &n), 0u);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(n, 1u);
}

// Compatible providers (major 1, minor at least 1) work, each under its own index; the others
// fail, so a loader that took one would see its first call fail.
TEST_F(QnnSystemTest, OnlyCompatibleProvidersWork) {
  ScopedEnv env(emusys::kProvidersEnv, "2.0,1.0,1.3,1.1");
  auto list = providers();
  ASSERT_EQ(list.size(), 4u);
  // In list order: 2.0 has the wrong major and 1.0 too low a minor, while 1.3 and 1.1 both
  // qualify.
  const uint64_t expected[] = {emusys::kErrWrongProvider, emusys::kErrWrongProvider, 0, 0};
  for (int i = 0; i < 4; ++i) {
    SystemContext context = nullptr;
    EXPECT_EQ(list[i]->functions.systemContextCreate(&context), expected[i]) << i;
    // The index is recorded for refused calls too, so a test can see which provider a loader
    // picked even when its create failed.
    EXPECT_EQ(counts_().lastProvider, i);
    if (expected[i] == 0) {
      EXPECT_EQ(list[i]->functions.systemContextFree(context), 0u) << i;
    }
  }
  EXPECT_EQ(counts_().liveContexts, 0u);
}

// Walks from the info record to the graph and on to its tensors by byte offsets alone, then
// compares whole tensor records. A field that moved or a gap that is not zero fails here even if
// the structs still compile.
TEST_F(QnnSystemTest, DescribesTheBinaryInTheRecordLayouts) {
  const qnnsys::SystemFunctions f = functions();
  const std::vector<uint8_t> bytes = ctxbin_fixtures::smallBytes();
  SystemContext context = nullptr;
  ASSERT_EQ(f.systemContextCreate(&context), 0u);
  const qnnsys::BinaryInfoRecord* info = nullptr;
  uint64_t infoSize = 0;
  ASSERT_EQ(f.systemContextGetBinaryInfo(context, bytes.data(), bytes.size(), &info, &infoSize), 0u);
  ASSERT_NE(info, nullptr);
  // The graph pointer at byte 128 is the last field, and its 8 bytes bring the record to 136.
  EXPECT_EQ(infoSize, 136u);
  EXPECT_EQ(u32At(info, 0), 1u);
  EXPECT_EQ(u32At(info, 120), 1u);
  const void* graph = ptrAt(info, 128);
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(u32At(graph, 0), 1u);
  EXPECT_STREQ(static_cast<const char*>(ptrAt(graph, 8)), "g");
  // A graph record holds its input count at 16 with the pointer at 24, and its output count at 32
  // with the pointer at 40.
  EXPECT_EQ(u32At(graph, 16), 1u);
  EXPECT_EQ(u32At(graph, 32), 1u);
  const void* in = ptrAt(graph, 24);
  const void* out = ptrAt(graph, 40);
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);

  // Whole 120-byte tensor records: the pointer fields are taken from the record and checked
  // for what they point at; every other byte, gaps included, is compared.
  auto record = [](const void* actual, std::vector<uint32_t> words) {
    std::vector<uint8_t> image(120, 0);
    std::memcpy(image.data(), words.data(), words.size() * 4);
    for (size_t offset : {16, 56, 88, 104}) std::memcpy(&image[offset], static_cast<const uint8_t*>(actual) + offset, 8);
    return image;
  };
  auto bytesOf = [](const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + 120);
  };
  using ctxbin_fixtures::bits;
  // version, gap, id, gap, name(2 words), type, format, data type, gap, definition, encoding,
  // quantization (8 words), rank, gap, dimensions (2 words), memory type, gap, client buffer (2), size, gap
  EXPECT_EQ(bytesOf(in), record(in, {1, 0, 1, 0, 0, 0, 0, 0, 22, 0, 1, 0, bits(0.5f), static_cast<uint32_t>(-3),
                                     0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // With encoding 1 the quantization area, from byte 48, holds a pair count of 1 at byte 52 and
  // the pair pointer at 56, where the input has its scale at 48 and its offset at 52. The 7 is
  // word 24, the memory type at byte 96.
  EXPECT_EQ(bytesOf(out), record(out, {1, 0, 2, 0, 0, 0, 1, 0, 22, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       7, 0, 0, 0, 0, 0}));
  EXPECT_STREQ(static_cast<const char*>(ptrAt(in, 16)), "in");
  const uint32_t* dims = static_cast<const uint32_t*>(ptrAt(in, 88));
  ASSERT_NE(dims, nullptr);
  EXPECT_EQ(std::vector<uint32_t>(dims, dims + 2), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(ptrAt(in, 56), nullptr);   // no pairs for encoding 0
  EXPECT_EQ(ptrAt(in, 104), nullptr);  // no client buffer
  EXPECT_STREQ(static_cast<const char*>(ptrAt(out, 16)), "out");
  EXPECT_EQ(ptrAt(out, 88), nullptr);  // rank 0
  const qnnsys::ScaleOffset* pairs = static_cast<const qnnsys::ScaleOffset*>(ptrAt(out, 56));
  ASSERT_NE(pairs, nullptr);
  // Comparing bit patterns demands the exact float, with no rounding tolerance.
  EXPECT_EQ(bits(pairs[0].scale), bits(0.25f));
  EXPECT_EQ(pairs[0].offset, 1);
  EXPECT_EQ(f.systemContextFree(context), 0u);
}

TEST_F(QnnSystemTest, NamelessAndEmptyGraphsGiveNullPointers) {
  ctxbin::ContextBinary b = ctxbin_fixtures::richBinary();
  // The fixture brings two graphs, the second without a name, so this one becomes the third and
  // the count below is 3.
  b.graphs.push_back(ctxbin::Graph{});  // a named graph without tensors
  b.graphs.back().name = "bare";
  std::vector<uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(ctxbin::serialize(b, bytes, error)) << error;
  const qnnsys::SystemFunctions f = functions();
  SystemContext context = nullptr;
  ASSERT_EQ(f.systemContextCreate(&context), 0u);
  const qnnsys::BinaryInfoRecord* info = nullptr;
  uint64_t infoSize = 0;
  ASSERT_EQ(f.systemContextGetBinaryInfo(context, bytes.data(), bytes.size(), &info, &infoSize), 0u);
  EXPECT_EQ(u32At(info, 0), 2u);
  ASSERT_EQ(u32At(info, 120), 3u);
  const uint8_t* graphs = static_cast<const uint8_t*>(ptrAt(info, 128));
  // Graph records are 48 bytes apart, so graph 1 starts at 48 and graph 2 at 96. An absent name or
  // an empty tensor list must be a null pointer, not a pointer to an empty string or array.
  EXPECT_EQ(u32At(graphs + 48, 0), 2u);
  EXPECT_EQ(ptrAt(graphs + 48, 8), nullptr);  // no name
  EXPECT_EQ(u32At(graphs + 48, 16), 1u);
  EXPECT_EQ(u32At(graphs + 48, 32), 0u);
  EXPECT_EQ(ptrAt(graphs + 48, 40), nullptr);
  EXPECT_STREQ(static_cast<const char*>(ptrAt(graphs + 96, 8)), "bare");
  EXPECT_EQ(ptrAt(graphs + 96, 24), nullptr);
  EXPECT_EQ(ptrAt(graphs + 96, 40), nullptr);
  // The encoding-2 output of graph 0 carries nothing in its quantization area.
  const uint8_t* out1 = static_cast<const uint8_t*>(ptrAt(graphs, 40)) + 120;
  EXPECT_EQ(u32At(out1, 44), 2u);
  // These 32 bytes are the whole quantization area, from 48 up to the rank at 80. They must be
  // zero, so that no stale scale or pointer is read under an encoding that has none.
  EXPECT_EQ(std::vector<uint8_t>(out1 + 48, out1 + 80), std::vector<uint8_t>(32, 0));
  EXPECT_EQ(f.systemContextFree(context), 0u);
}

TEST_F(QnnSystemTest, RecordsStayValidUntilTheContextIsFreed) {
  const qnnsys::SystemFunctions f = functions();
  const std::vector<uint8_t> small = ctxbin_fixtures::smallBytes();
  std::vector<uint8_t> rich;
  std::string error;
  ASSERT_TRUE(ctxbin::serialize(ctxbin_fixtures::richBinary(), rich, error));
  SystemContext context = nullptr;
  ASSERT_EQ(f.systemContextCreate(&context), 0u);
  const qnnsys::BinaryInfoRecord* first = nullptr;
  const qnnsys::BinaryInfoRecord* second = nullptr;
  uint64_t size = 0;
  std::vector<uint8_t> copy = small;  // the caller may drop its bytes once the call returns
  ASSERT_EQ(f.systemContextGetBinaryInfo(context, copy.data(), copy.size(), &first, &size), 0u);
  // Overwriting the bytes, rather than freeing them, makes any record that still points into the
  // caller's buffer show up as a wrong name in the comparison below.
  std::fill(copy.begin(), copy.end(), 0);
  // The second call uses the same context on purpose: its records must be added beside the first
  // ones, since both are read afterwards.
  ASSERT_EQ(f.systemContextGetBinaryInfo(context, rich.data(), rich.size(), &second, &size), 0u);
  EXPECT_STREQ(static_cast<const char*>(ptrAt(ptrAt(first, 128), 8)), "g");
  EXPECT_STREQ(static_cast<const char*>(ptrAt(ptrAt(second, 128), 8)), "a_graph_name_longer_than_fifteen");
  EXPECT_EQ(f.systemContextFree(context), 0u);
}

TEST_F(QnnSystemTest, BadArgumentsAndContextsGiveCodes) {
  const qnnsys::SystemFunctions f = functions();
  const std::vector<uint8_t> bytes = ctxbin_fixtures::smallBytes();
  SystemContext context = nullptr;
  ASSERT_EQ(f.systemContextCreate(&context), 0u);
  // This context is created and freed up front to give a stale handle. No create succeeds between
  // its free and its last use, so the handle cannot come to name a new context.
  SystemContext freed = nullptr;
  ASSERT_EQ(f.systemContextCreate(&freed), 0u);
  ASSERT_EQ(f.systemContextFree(freed), 0u);
  int notAContext = 0;
  const qnnsys::BinaryInfoRecord* info = nullptr;
  uint64_t size = 0;
  struct Case {
    const char* what;
    uint64_t result;
    uint64_t expected;
  };
  // The calls run here, in the order written, while the array is being built; the loop below only
  // compares their results. That order matters for the counts at the end.
  const Case cases[] = {
      {"create without a slot", f.systemContextCreate(nullptr), emusys::kErrNullArgument},
      {"null context", f.systemContextGetBinaryInfo(nullptr, bytes.data(), bytes.size(), &info, &size),
       emusys::kErrNullArgument},
      {"null binary", f.systemContextGetBinaryInfo(context, nullptr, bytes.size(), &info, &size),
       emusys::kErrNullArgument},
      {"null info", f.systemContextGetBinaryInfo(context, bytes.data(), bytes.size(), nullptr, &size),
       emusys::kErrNullArgument},
      {"null size", f.systemContextGetBinaryInfo(context, bytes.data(), bytes.size(), &info, nullptr),
       emusys::kErrNullArgument},
      {"empty binary", f.systemContextGetBinaryInfo(context, bytes.data(), 0, &info, &size),
       emusys::kErrMalformedBinary},
      {"made-up context", f.systemContextGetBinaryInfo(&notAContext, bytes.data(), bytes.size(), &info, &size),
       emusys::kErrBadContext},
      {"freed context", f.systemContextGetBinaryInfo(freed, bytes.data(), bytes.size(), &info, &size),
       emusys::kErrBadContext},
      {"free twice", f.systemContextFree(freed), emusys::kErrBadContext},
      {"free a made-up context", f.systemContextFree(&notAContext), emusys::kErrBadContext},
      {"free null", f.systemContextFree(nullptr), emusys::kErrNullArgument},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  // The cases share info and size, so these two checks show that no refused call left a record or
  // a length behind.
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(f.systemContextFree(context), 0u);
  const QuorvixEmuSysCounts counts = counts_();
  // Refused calls count as well: two good creates and one without a slot make 3, the seven
  // getBinaryInfo cases make 7, and the early free, three refused frees and the last one make 5.
  EXPECT_EQ(counts.create, 3u);
  EXPECT_EQ(counts.getBinaryInfo, 7u);
  EXPECT_EQ(counts.free, 5u);
  EXPECT_EQ(counts.liveContexts, 0u);
}

// Each truncation and each flipped byte of a small binary is refused with the malformed code or,
// for a flip the format accepts, described; nothing else.
TEST_F(QnnSystemTest, HostileBinariesGiveTheMalformedCode) {
  const qnnsys::SystemFunctions f = functions();
  const std::vector<uint8_t> bytes = ctxbin_fixtures::smallBytes();
  SystemContext context = nullptr;
  ASSERT_EQ(f.systemContextCreate(&context), 0u);
  // Every proper prefix is tried, from 0 bytes to one byte short of the whole, and one context
  // serves them all, so a refusal must leave it usable.
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
    cut.reserve(n + 1);  // a heap block of exactly n bytes, so a read past it is caught by ASan
    const qnnsys::BinaryInfoRecord* info = nullptr;
    uint64_t size = 0;
    // At n = 0 the pointer comes from the full binary and is not null, so the code asked for is
    // the malformed one and not the one for a null argument.
    EXPECT_EQ(f.systemContextGetBinaryInfo(context, n == 0 ? bytes.data() : cut.data(), n, &info, &size),
              emusys::kErrMalformedBinary)
        << n;
    EXPECT_EQ(info, nullptr) << n;
  }
  // The refusal names the offset and the field, as the reader reports them.
  testing::internal::CaptureStderr();
  const qnnsys::BinaryInfoRecord* notRead = nullptr;
  uint64_t notReadSize = 0;
  EXPECT_EQ(f.systemContextGetBinaryInfo(context, "QVXD", 4, &notRead, &notReadSize),
            emusys::kErrMalformedBinary);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "libQnnSystem (emulator): systemContextGetBinaryInfo: the binary of 4 bytes does not "
            "parse: offset 0: magic: not a context binary of this emulator; build one with "
            "quorvix-ctx build (error 5003)\n");
  for (size_t at = 0; at < bytes.size(); ++at) {
    std::vector<uint8_t> flipped = bytes;
    // The XOR inverts all eight bits, so the byte is sure to change: 0x01 becomes 0xfe.
    flipped[at] ^= 0xff;
    const qnnsys::BinaryInfoRecord* info = nullptr;
    uint64_t size = 0;
    const uint64_t code = f.systemContextGetBinaryInfo(context, flipped.data(), flipped.size(), &info, &size);
    EXPECT_TRUE(code == 0 || code == emusys::kErrMalformedBinary) << at << ": " << code;
    // A record must come exactly with success, so a caller may rely on either the code or the
    // pointer.
    EXPECT_EQ(code == 0, info != nullptr) << at;
  }
  EXPECT_EQ(f.systemContextFree(context), 0u);
}

// Each entry of the variable names a call, with an optional code after a colon. The variable is
// read when a call is made, not at load, so the guards can switch failures on and off between
// calls on one loaded library.
TEST_F(QnnSystemTest, InjectedFailures) {
  const std::vector<uint8_t> bytes = ctxbin_fixtures::smallBytes();
  {
    ScopedEnv fail(emusys::kFailEnv, "providers:3");
    uint64_t code = 0;
    EXPECT_TRUE(providers(&code).empty());
    EXPECT_EQ(code, 3u);
  }
  // The table is fetched after the scope above has ended, as the injected provider failure would
  // leave it empty.
  const qnnsys::SystemFunctions f = functions();
  SystemContext context = nullptr;
  {
    ScopedEnv fail(emusys::kFailEnv, "create:7");
    EXPECT_EQ(f.systemContextCreate(&context), 7u);
    EXPECT_EQ(context, nullptr);
  }
  ASSERT_EQ(f.systemContextCreate(&context), 0u);
  const qnnsys::BinaryInfoRecord* info = nullptr;
  uint64_t size = 0;
  {
    // Two entries act at once: free gives its own code 9, while getinfo has no code and falls back
    // to kErrInjected.
    ScopedEnv fail(emusys::kFailEnv, "free:9,getinfo");
    EXPECT_EQ(f.systemContextGetBinaryInfo(context, bytes.data(), bytes.size(), &info, &size),
              emusys::kErrInjected);
    EXPECT_EQ(info, nullptr);
    // A failed free still releases the context: the library's reaction is what is under test.
    EXPECT_EQ(f.systemContextFree(context), 9u);
    // The count is 0 although free returned 9, so a caller must not free the context again after
    // such a failure.
    EXPECT_EQ(counts_().liveContexts, 0u);
  }
  {
    ScopedEnv fail(emusys::kFailEnv, "create:x");
    SystemContext other = nullptr;
    EXPECT_EQ(f.systemContextCreate(&other), emusys::kErrBadEnvironment);
  }
  {
    // The unknown call name makes create fail although the entry does not mention create: the
    // whole text must be valid before a call goes on.
    ScopedEnv fail(emusys::kFailEnv, "destroy:4");
    SystemContext other = nullptr;
    EXPECT_EQ(f.systemContextCreate(&other), emusys::kErrBadEnvironment);
  }
  {
    // The call throws through its C entry, as code built with exceptions might.
    ScopedEnv fail(emusys::kFailEnv, "getinfo,create:throw");
    SystemContext other = nullptr;
    EXPECT_THROW(f.systemContextCreate(&other), std::exception);
    EXPECT_EQ(other, nullptr);
  }
  // strtoull took a sign and leading blanks: "-7" became 2^64 - 7. A code of 0 is success, not
  // a failure, and a word near "throw" is no request to throw.
  for (const char* text : {"create:-7", "create: 7", "create:+7", "create:18446744073709551616",
                           "create:0", "create:throws", "create:thro"}) {
    // Each text breaks one rule of the code's form. 18446744073709551616 is 2^64, one more than a
    // uint64_t holds, and "create: 7" differs from a valid entry by a single blank.
    ScopedEnv fail(emusys::kFailEnv, text);
    SystemContext other = nullptr;
    EXPECT_EQ(f.systemContextCreate(&other), emusys::kErrBadEnvironment) << text;
  }
  const QuorvixEmuSysCounts counts = counts_();
  // Injected failures, refused settings and the throw are all counted: the creates are 7, the good
  // one, x, destroy, the throw and the seven texts of the loop, so 5 + 7 = 12.
  EXPECT_EQ(counts.create, 12u);
  EXPECT_EQ(counts.getBinaryInfo, 1u);
  EXPECT_EQ(counts.free, 1u);
}

}  // namespace
