// quorvix-ctx, run in-process: what it writes, and the message and exit code of each fault.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "as_another_user.h"
#include "ctx_json.h"
#include "ctxbin_fixtures.h"

namespace {

// The files of this process, in a folder made new on first use and removed with them at the
// end: several build trees may run these tests at the same time, and a name made of the process
// number alone may be one that a run killed before its clean-up left behind (a FIFO there
// refuses the test's mkfifo).
std::string& scratchFolder() {
  static std::string folder;
  return folder;
}

class RemoveScratchFolder : public ::testing::Environment {
 public:
  void TearDown() override {
    if (!scratchFolder().empty()) std::filesystem::remove_all(scratchFolder());
  }
};
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new RemoveScratchFolder);

std::string tempPath(const std::string& name) {
  std::string& folder = scratchFolder();
  if (folder.empty()) {
    std::string pattern = ::testing::TempDir() + "ctxbin_tool_XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) folder = pattern;
    EXPECT_FALSE(folder.empty()) << "no folder of its own in " << ::testing::TempDir() << ": "
                                 << std::strerror(errno);
  }
  return folder + "/" + name;
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ToolRun {
  int code;
  std::string out;
  std::string err;
};

ToolRun run(std::vector<std::string> args) {
  args.insert(args.begin(), "quorvix-ctx");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  const int code = quorvix_ctx::runTool(static_cast<int>(argv.size()), argv.data(), out, err);
  return {code, out.str(), err.str()};
}

std::string bytesText(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Dumps the binary `bytes` (written as `name`.ctx), builds the dump back, and checks that the
// build gives `bytes` again, with nothing said on the way: the dump's text ("" when it failed).
std::string dumpAndBuildBack(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string binary = tempPath(name + ".ctx");
  const std::string json = tempPath(name + ".json");
  const std::string rebuilt = tempPath(name + "2.ctx");
  writeFile(binary, bytesText(bytes));
  const ToolRun dumped = run({"dump", binary});
  EXPECT_EQ(dumped.code, 0) << dumped.err;
  EXPECT_EQ(dumped.err, "");
  if (dumped.code != 0) return "";
  writeFile(json, dumped.out);
  const ToolRun built = run({"build", json, "-o", rebuilt});
  EXPECT_EQ(built.code, 0) << built.err;
  EXPECT_EQ(built.out + built.err, "");
  EXPECT_EQ(readFile(rebuilt), bytesText(bytes));
  return dumped.out;
}

// dump then build gives the same bytes, for every kind of field, NaN and infinity included.
TEST(CtxbinTool, DumpThenBuildGivesTheSameBytes) {
  std::vector<uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(ctxbin::serialize(ctxbin_fixtures::richBinary(), bytes, error)) << error;
  const std::string dumped = dumpAndBuildBack("rich", bytes);
  ASSERT_FALSE(dumped.empty());
  // dump -o writes the same text to a file.
  const std::string json = tempPath("rich.json");
  const ToolRun toFile = run({"dump", tempPath("rich.ctx"), "-o", json});
  EXPECT_EQ(toFile.code, 0) << toFile.err;
  EXPECT_EQ(readFile(json), dumped);
}

// Names are bytes, not text: a name that is not UTF-8 comes out as "nameHex", which build reads
// back to the same bytes. Guards against dump failing with the JSON library's "invalid UTF-8 byte".
TEST(CtxbinTool, NamesThatAreNotUtf8SurviveDumpAndBuild) {
  ctxbin::ContextBinary b = ctxbin_fixtures::smallBinary();
  b.graphs[0].name = "g\xff\xfe";             // bytes that never start a UTF-8 sequence
  b.graphs[0].inputs[0].name = "in\xc3";       // a sequence cut short
  b.graphs[0].outputs[0].name = "\xc3\xa9t\xc3\xa9";  // valid UTF-8 stays a plain string
  std::vector<uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(ctxbin::serialize(b, bytes, error)) << error;
  const std::string dumped = dumpAndBuildBack("names", bytes);
  ASSERT_FALSE(dumped.empty());
  const auto j = nlohmann::ordered_json::parse(dumped);
  EXPECT_EQ(j["graphs"][0]["nameHex"], "67fffe");
  EXPECT_FALSE(j["graphs"][0].contains("name"));
  EXPECT_EQ(j["graphs"][0]["inputs"][0]["nameHex"], "696ec3");
  EXPECT_EQ(j["graphs"][0]["outputs"][0]["name"], "\xc3\xa9t\xc3\xa9");
}

// Guards against a dump whose output is lost (a full disk, a closed pipe) ending with 0.
TEST(CtxbinTool, DumpToAFullDeviceFails) {
  const std::string small = tempPath("full.ctx");
  writeFile(small, bytesText(ctxbin_fixtures::smallBytes()));
  std::ofstream full("/dev/full");
  ASSERT_TRUE(full.is_open());
  std::ostringstream err;
  const char* argv[] = {"quorvix-ctx", "dump", small.c_str()};
  EXPECT_EQ(quorvix_ctx::runTool(3, argv, full, err), 2);
  EXPECT_EQ(err.str(), "quorvix-ctx: cannot write the description to standard output: No space left on device\n");
  const ToolRun toFile = run({"dump", small, "-o", "/dev/full"});
  EXPECT_EQ(toFile.code, 2);
  EXPECT_EQ(toFile.err, "quorvix-ctx: /dev/full: write failed: No space left on device\n");
}

std::string binaryWithPayload(const std::vector<uint8_t>& payload) {
  ctxbin::ContextBinary b = ctxbin_fixtures::smallBinary();
  b.payload = {payload.data(), payload.size(), 0};
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_TRUE(ctxbin::serialize(b, bytes, error)) << error;
  return bytesText(bytes);
}

std::string hex(uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

// A payload comes from the pattern (byte i is i mod 251) or from a file; dump gives its size and
// checksum, which build turns back into the pattern's bytes and refuses for any other bytes.
TEST(CtxbinTool, PayloadFromThePatternOrAFile) {
  std::vector<uint8_t> pattern(1000);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i % 251);
  const std::string small = tempPath("payload_base.ctx");
  writeFile(small, bytesText(ctxbin_fixtures::smallBytes()));
  const ToolRun base = run({"dump", small});
  ASSERT_EQ(base.code, 0) << base.err;
  nlohmann::ordered_json description = nlohmann::ordered_json::parse(base.out);

  const std::string json = tempPath("payload.json");
  const std::string built = tempPath("payload.ctx");
  description["payload"] = {{"size", 1000}};
  writeFile(json, description.dump());
  ASSERT_EQ(run({"build", json, "-o", built}).code, 0);
  EXPECT_EQ(readFile(built), binaryWithPayload(pattern));

  const ToolRun dumped = run({"dump", built});
  ASSERT_EQ(dumped.code, 0) << dumped.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(dumped.out)["payload"].dump(),
            R"({"size":1000,"fnv1a64":")" + hex(ctxbin::fnv1a64(pattern.data(), pattern.size())) + R"("})");
  writeFile(json, dumped.out);
  const std::string rebuilt = tempPath("payload2.ctx");
  ASSERT_EQ(run({"build", json, "-o", rebuilt}).code, 0);
  EXPECT_EQ(readFile(rebuilt), binaryWithPayload(pattern));

  // A file named relative to the description's folder, with its size and checksum confirmed.
  const std::vector<uint8_t> weights = {0xde, 0xad, 0xbe, 0xef, 0x00};
  const std::string weightsPath = tempPath("weights.bin");
  writeFile(weightsPath, bytesText(weights));
  const std::string weightsName = weightsPath.substr(weightsPath.rfind('/') + 1);
  const std::string weightsSum = hex(ctxbin::fnv1a64(weights.data(), weights.size()));
  description["payload"] = {{"file", weightsName}, {"size", 5}, {"fnv1a64", weightsSum}};
  writeFile(json, description.dump());
  const std::string fromFile = tempPath("payload3.ctx");
  ASSERT_EQ(run({"build", json, "-o", fromFile}).code, 0);
  EXPECT_EQ(readFile(fromFile), binaryWithPayload(weights));

  const std::string emptyPath = tempPath("empty_weights.bin");
  writeFile(emptyPath, "");
  const std::string emptyName = emptyPath.substr(emptyPath.rfind('/') + 1);
  // The base binary plus the payload's 8-byte size field leave this much of 2^31 - 1 bytes.
  const uint64_t roomForPayload = 0x7fffffffu - ctxbin_fixtures::smallBytes().size() - 8;
  struct Case {
    nlohmann::ordered_json payload;
    int code;
    std::string message;
  };
  const Case cases[] = {
      // The dump of a binary whose payload is not the pattern cannot be built back silently.
      {{{"size", 5}, {"fnv1a64", weightsSum}}, 1,
       json + ": $.payload.fnv1a64: the bytes give " + hex(ctxbin::fnv1a64(pattern.data(), 5)) + ", not " +
           weightsSum + " (the pattern's; other bytes need a file)"},
      {{{"file", weightsName}, {"size", 4}}, 1,
       json + ": $.payload.size: 4 bytes, but " + weightsPath + " holds 5"},
      {{{"file", "no_such_weights.bin"}}, 2,
       weightsPath.substr(0, weightsPath.rfind('/') + 1) + "no_such_weights.bin: cannot open: No such file or directory"},
      {5, 1, json + ": $.payload: must be an object"},
      {nlohmann::ordered_json::object(), 1, json + ": $.payload: needs a size or a file"},
      {{{"size", 4}, {"fnv1a64", "ABCDEF0123456789"}}, 1,
       json + ": $.payload.fnv1a64: must be 16 lowercase hexadecimal digits"},
      {{{"bytes", 4}}, 1, json + ": $.payload.bytes: unknown field"},
      // A folder where the payload file should be: named, and the exit code of an unreadable file.
      {{{"file", "."}}, 2, weightsPath.substr(0, weightsPath.rfind('/') + 1) + ".: is a folder; give a file"},
      {{{"file", "/dev/zero"}}, 2, "/dev/zero: is a character device, not a regular file; give a file"},
      // An empty payload would be written silently as a binary of the format without one.
      {{{"size", 0}}, 1,
       json + ": $.payload.size: 0, but a payload has at least one byte; leave out payload for a binary without one"},
      {{{"file", emptyName}}, 1,
       json + ": $.payload.file: " + emptyPath +
           " is empty, but a payload has at least one byte; leave out payload for a binary without one"},
      // One byte more than the largest binary the library loads, refused before it is made.
      {{{"size", roomForPayload + 1}}, 1,
       json + ": $.payload.size: " + std::to_string(roomForPayload + 1) +
           " bytes make a binary of 2147483648 bytes; the library loads at most 2147483647"},
  };
  for (const Case& c : cases) {
    description["payload"] = c.payload;
    writeFile(json, description.dump());
    writeFile(built, "untouched");
    const ToolRun r = run({"build", json, "-o", built});
    EXPECT_EQ(r.code, c.code) << c.payload.dump();
    EXPECT_EQ(r.err, "quorvix-ctx: " + c.message + "\n");
    EXPECT_EQ(readFile(built), "untouched") << c.payload.dump();
  }
}

// What a description leaves out is filled in as the format's defaults, laid out here by hand:
// the identity kernel, tensor id 0, enumerations undefined (0x7fffffff) and an undefined encoding
// with neither scale nor pairs. Guards against defaults taken from the structs being serialised,
// which a wrong default in both would pass.
TEST(CtxbinTool, DefaultsOfAMinimalDescription) {
  const std::string json = tempPath("minimal.json");
  const std::string binary = tempPath("minimal.ctx");
  writeFile(json, R"({"graphs": [{"name": "g", "inputs": [{"name": "in", "dimensions": [2, 3]}]}]})");
  ASSERT_EQ(run({"build", json, "-o", binary}).code, 0);
  constexpr uint32_t kUndefined = 0x7fffffff;
  ctxbin_fixtures::Bytes b;
  b.s("QVXC").w(1).w(1).w(1);                       // magic, format 1, binary-info version 1, 1 graph
  b.w(0).w(0).w(0).w(0).w(1).w(0).w(0).w(0).w(0);   // the identity kernel
  b.w(0).w(0);                                      // bias, shift
  b.w(1).w(1).w(1).s("g");                          // graph version 1, named "g"
  b.w(1);                                           // one input
  b.w(1).w(0).w(2).s("in");                         // tensor version 1, id 0, "in"
  b.w(kUndefined).w(0).w(kUndefined).w(kUndefined); // type, data format, data type, definition
  b.w(kUndefined);                                  // encoding: undefined, nothing follows
  b.w(2).w(2).w(3).w(kUndefined);                   // rank 2, 2 x 3, memory type
  b.w(0);                                           // no output
  EXPECT_EQ(readFile(binary), bytesText(b.v));
}

// The model's busy work goes from the description into the binary and back out of dump: absent
// or 0 it leaves the binary in format version 1 with no word for it, and dump says 0; given, the
// binary is of version 3 with the word after the shift. build of the dump gives the same bytes.
TEST(CtxbinTool, ExtraMicrosecondsFromTheDescriptionIntoTheBinaryAndBack) {
  struct Case {
    const char* model;  // the description's "model", "" for none
    uint32_t formatVersion;
    uint32_t extraMicroseconds;
  };
  const Case cases[] = {
      {"", 1, 0},
      {R"("model": {"extraMicroseconds": 0},)", 1, 0},
      {R"("model": {"extraMicroseconds": 20000},)", 3, 20000},
      {R"("model": {"extraMicroseconds": 1000000},)", 3, 1000000},
  };
  const std::string json = tempPath("extra.json");
  const std::string binary = tempPath("extra.ctx");
  for (const Case& c : cases) {
    writeFile(json, std::string("{") + c.model +
                        R"("graphs": [{"name": "g", "inputs": [{"name": "in", "dimensions": [1, 2, 3, 1]}]}]})");
    const ToolRun built = run({"build", json, "-o", binary});
    ASSERT_EQ(built.code, 0) << c.model << built.err;
    const std::string bytes = readFile(binary);
    ctxbin::ContextBinary parsed;
    std::string error;
    ASSERT_TRUE(ctxbin::parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), parsed, error))
        << error;
    EXPECT_EQ(static_cast<uint8_t>(bytes[4]), c.formatVersion) << c.model;
    EXPECT_EQ(parsed.model.extraMicroseconds, c.extraMicroseconds) << c.model;
    const std::string dumped =
        dumpAndBuildBack("extra_back", std::vector<uint8_t>(bytes.begin(), bytes.end()));
    ASSERT_FALSE(dumped.empty()) << c.model;
    EXPECT_EQ(nlohmann::json::parse(dumped)["model"]["extraMicroseconds"], c.extraMicroseconds) << c.model;
  }
  // A binary laid out before the word existed dumps as 0 and builds back to its own bytes.
  const std::string old = dumpAndBuildBack("old", ctxbin_fixtures::smallBytes());
  ASSERT_FALSE(old.empty());
  EXPECT_EQ(nlohmann::json::parse(old)["model"]["extraMicroseconds"], 0);
}

TEST(CtxbinTool, MalformedDescriptionsNameTheJsonPath) {
  struct Case {
    const char* json;
    const char* message;  // after "quorvix-ctx: <file>: "
  };
  const Case cases[] = {
      {R"([])", "$: must be an object"},
      {R"({})", "$.graphs: missing"},
      {R"({"graphs": {}})", "$.graphs: must be an array"},
      {R"({"graph": []})", "$.graph: unknown field"},
      {R"({"binaryInfoVersion": -1, "graphs": []})", "$.binaryInfoVersion: must be an unsigned 32-bit integer"},
      {R"({"binaryInfoVersion": 1.5, "graphs": []})", "$.binaryInfoVersion: must be an integer"},
      {R"({"model": {"kernel": [1, 2]}, "graphs": []})", "$.model.kernel: must be an array of 9 integers"},
      {R"({"model": {"kernel": [0, 0, 0, 0, "1", 0, 0, 0, 0]}, "graphs": []})",
       "$.model.kernel[4]: must be an integer"},
      {R"({"model": {"shift": 32}, "graphs": []})", "$.model.shift: must be 0 to 31"},
      {R"({"model": {"bias": 2147483648}, "graphs": []})", "$.model.bias: must be a signed 32-bit integer"},
      // The lower bound too: -2^31 is the least, one less is refused, not wrapped to 2^31 - 1.
      {R"({"model": {"bias": -2147483649}, "graphs": []})", "$.model.bias: must be a signed 32-bit integer"},
      {R"({"graphs": [{"inputs": [{"name": "i", "quantizationEncoding": 0, "offset": -2147483649}]}]})",
       "$.graphs[0].inputs[0].offset: must be a signed 32-bit integer"},
      {R"({"graphs": [{"name": 5}]})", "$.graphs[0].name: must be a string"},
      {R"({"graphs": [{"inputs": [{}]}]})", "$.graphs[0].inputs[0].name: missing (every tensor has a name)"},
      {R"({"graphs": [{"outputs": [{"name": "o", "dimension": [1]}]}]})",
       "$.graphs[0].outputs[0].dimension: unknown field"},
      {R"({"graphs": [{"inputs": [{"name": "i", "dimensions": [1, -1]}]}]})",
       "$.graphs[0].inputs[0].dimensions[1]: must be an unsigned 32-bit integer"},
      {R"({"graphs": [{"inputs": [{"name": "i", "quantizationEncoding": 1, "scale": 0.5}]}]})",
       "$.graphs[0].inputs[0].scale: used only with quantizationEncoding 0"},
      {R"({"graphs": [{"inputs": [{"name": "i", "quantizationEncoding": 0, "axis": 1}]}]})",
       "$.graphs[0].inputs[0].axis: used only with quantizationEncoding 1"},
      {R"({"graphs": [{"inputs": [{"name": "i", "quantizationEncoding": 0, "scale": 1, "scaleBits": 0}]}]})",
       "$.graphs[0].inputs[0].scaleBits: given together with scale"},
      {R"({"graphs": [{"inputs": [{"name": "i", "quantizationEncoding": 0, "scale": 1e39}]}]})",
       "$.graphs[0].inputs[0].scale: out of single-precision range"},
      {R"({"graphs": [{"inputs": [{"name": "i", "quantizationEncoding": 1, "scaleOffsets": [{"scale": 1, "offset": "2"}]}]}]})",
       "$.graphs[0].inputs[0].scaleOffsets[0].offset: must be an integer"},
      // Bounds are the writer's; its field names come out as JSON paths as well.
      {R"({"graphs": [{"inputs": [{"name": "i", "dimensions": [1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]}]}]})",
       "$.graphs[0].inputs[0].dimensions: rank 17 exceeds the limit of 16"},
      {R"({"graphs": [{"name": "a\u0000b"}]})", "$.graphs[0].name: contains a NUL byte"},
      {R"({"graphs": [{"name": "a", "nameHex": "61"}]})", "$.graphs[0].nameHex: given together with name"},
      {R"({"graphs": [{"inputs": [{"nameHex": "6"}]}]})",
       "$.graphs[0].inputs[0].nameHex: must be an even number of lowercase hexadecimal digits"},
      {R"({"graphs": [{"inputs": [{"nameHex": 61}]}]})", "$.graphs[0].inputs[0].nameHex: must be a string"},
      // A null is a value of the wrong type like any other (only a graph's name may be null): it
      // was read past the end of the object and reported under "nameHex", a field never given.
      {R"({"graphs": [{"inputs": [{"name": null}]}]})", "$.graphs[0].inputs[0].name: must be a string"},
      {R"({"graphs": [{"outputs": [{"name": null, "nameHex": "61"}]}]})",
       "$.graphs[0].outputs[0].nameHex: given together with name"},
      {R"({"graphs": [{"name": null, "nameHex": "61"}]})", "$.graphs[0].nameHex: given together with name"},
      {R"({"graphs": [null]})", "$.graphs[0]: must be an object"},
      {R"({"model": null, "graphs": []})", "$.model: must be an object"},
      {R"({"graphs": [{"version": true}]})", "$.graphs[0].version: must be an integer"},
      {R"({"graphs": [{"inputs": [{"name": "i", "quantizationEncoding": 1, "scaleOffsets": {}}]}]})",
       "$.graphs[0].inputs[0].scaleOffsets: must be an array"},
      {R"({"graphs": [], "payload": {"size": "4"}})", "$.payload.size: must be an integer"},
      {R"({"graphs": [], "payload": {"file": null}})", "$.payload.file: must be a string"},
      {R"({"model": {"extraMicroseconds": 1000001}, "graphs": []})",
       "$.model.extraMicroseconds: 1000001 is outside 0 to 1000000: the busy work added to each "
       "frame is at most one second; give a whole number of microseconds from 0 (none) to 1000000"},
      {R"({"model": {"extraMicroseconds": -1}, "graphs": []})",
       "$.model.extraMicroseconds: -1 is outside 0 to 1000000: the busy work added to each "
       "frame is at most one second; give a whole number of microseconds from 0 (none) to 1000000"},
      {R"({"model": {"extraMicroseconds": 4294967296}, "graphs": []})",
       "$.model.extraMicroseconds: 4294967296 is outside 0 to 1000000: the busy work added to each "
       "frame is at most one second; give a whole number of microseconds from 0 (none) to 1000000"},
      {R"({"model": {"extraMicroseconds": 2.5}, "graphs": []})", "$.model.extraMicroseconds: must be an integer"},
      {R"({"model": {"extraMicroseconds": "20000"}, "graphs": []})", "$.model.extraMicroseconds: must be an integer"},
      {R"({"model": {"extraMicroSeconds": 20000}, "graphs": []})", "$.model.extraMicroSeconds: unknown field"},
  };
  const std::string json = tempPath("bad.json");
  const std::string binary = tempPath("bad.ctx");
  for (const Case& c : cases) {
    writeFile(json, c.json);
    writeFile(binary, "untouched");
    const ToolRun r = run({"build", json, "-o", binary});
    EXPECT_EQ(r.code, 1) << c.json;
    EXPECT_EQ(r.err, "quorvix-ctx: " + json + ": " + c.message + "\n") << c.json;
    EXPECT_EQ(readFile(binary), "untouched") << c.json;
  }
}

TEST(CtxbinTool, FilesThatCannotBeReadOrParsed) {
  const std::string truncated = tempPath("truncated.ctx");
  const std::vector<uint8_t> small = ctxbin_fixtures::smallBytes();
  writeFile(truncated, bytesText(std::vector<uint8_t>(small.begin(), small.begin() + 62)));
  const std::string notJson = tempPath("not.json");
  writeFile(notJson, "{\"graphs\": [");
  const std::string missing = tempPath("missing");
  // A folder where a file is expected: the path is named and the exit code is that of a file
  // that cannot be read. Guards against "basic_filebuf::underflow error" with no path and 1.
  std::string folder = ::testing::TempDir();
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // What is not a regular file is refused by name before it is read: a FIFO blocked the tool
  // forever, /dev/zero read until std::bad_alloc. A regular file is bounded by its size first:
  // a sparse file one byte past the largest binary the library loads takes no disk.
  const std::string fifo = tempPath("ctx.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::string huge = tempPath("huge.ctx");
  writeFile(huge, "");
  ASSERT_EQ(truncate(huge.c_str(), 0x80000000), 0) << std::strerror(errno);
  // An output that is the file read is refused before it is written: the description, the
  // payload file and the binary dumped would be lost. Guards against `build m.json -o m.json`
  // replacing the description with its binary.
  const std::string binary = tempPath("small.ctx");
  writeFile(binary, bytesText(small));
  const std::string payloadFile = tempPath("payload.bin");
  writeFile(payloadFile, "weights");
  const std::string description = tempPath("paid.json");
  const std::string descriptionText = R"({"graphs": [{"name": "g"}], "payload": {"file": ")" + payloadFile + R"("}})";
  writeFile(description, descriptionText);
  const std::string descriptionLink = tempPath("paid_link.json");
  ASSERT_EQ(symlink(description.c_str(), descriptionLink.c_str()), 0);
  const std::string fifoRefused = "quorvix-ctx: " + fifo + ": is a FIFO, not a regular file; give a file\n";
  const std::string zeroRefused = "quorvix-ctx: /dev/zero: is a character device, not a regular file; give a file\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"dump", fifo}, 2, fifoRefused},
      {{"build", fifo, "-o", tempPath("out.ctx")}, 2, fifoRefused},
      {{"dump", "/dev/zero"}, 2, zeroRefused},
      {{"build", "/dev/zero", "-o", tempPath("out.ctx")}, 2, zeroRefused},
      {{"dump", huge}, 2,
       "quorvix-ctx: " + huge +
           ": 2147483648 bytes; quorvix-ctx reads at most 2147483647, the size of the largest context binary "
           "the library loads\n"},
      // A regular file whose size says 0 but that reads bytes, as one being written does when
      // its size was taken before its last writes. Guards against a read that stops at the size.
      {{"dump", "/proc/self/status"}, 2,
       "quorvix-ctx: /proc/self/status: grew while it was read; give it once it is written\n"},
      {{"dump", truncated}, 1,
       "quorvix-ctx: " + truncated + ": offset 12: graphs count: 1 elements need at least 16 bytes, 2 left\n"},
      {{"dump", notJson}, 1, "quorvix-ctx: " + notJson + ": offset 0: magic: not a context binary of this emulator\n"},
      {{"dump", missing}, 2, "quorvix-ctx: " + missing + ": cannot open: No such file or directory\n"},
      {{"dump", folder}, 2, "quorvix-ctx: " + folder + ": is a folder; give a file\n"},
      {{"build", folder, "-o", tempPath("out.ctx")}, 2, "quorvix-ctx: " + folder + ": is a folder; give a file\n"},
      {{"build", missing, "-o", tempPath("out.ctx")}, 2,
       "quorvix-ctx: " + missing + ": cannot open: No such file or directory\n"},
      {{"build", notJson, "-o", tempPath("out.ctx")}, 1,
       "quorvix-ctx: " + notJson +
           ": not JSON: [json.exception.parse_error.101] parse error at line 1, column 13: syntax error while "
           "parsing value - unexpected end of input; expected '[', '{', or a literal\n"},
      {{"build", description, "-o", descriptionLink}, 2,
       "quorvix-ctx: " + descriptionLink + ": is the description it is built from; give -o another name\n"},
      {{"build", description, "-o", payloadFile}, 2,
       "quorvix-ctx: " + payloadFile + ": is the payload file ($.payload.file) it is built from; give -o "
       "another name\n"},
      {{"dump", binary, "-o", binary}, 2,
       "quorvix-ctx: " + binary + ": is the binary being dumped; give -o another name\n"},
  };
  for (const Case& c : cases) {
    const ToolRun r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(readFile(description), descriptionText);
  EXPECT_EQ(readFile(payloadFile), "weights");
  EXPECT_TRUE(readFile(binary) == bytesText(small));
}

// A file is written beside its final name and renamed when whole: a write that fails leaves the
// earlier file as it was and no temporary. Guards against an output truncated before its
// replacement was ready.
TEST(CtxbinTool, OutputsAppearWholeOrNotAtAll) {
  char folderTemplate[] = "/tmp/ctxbin_tool_out_XXXXXX";
  ASSERT_NE(mkdtemp(folderTemplate), nullptr);
  const std::string folder = folderTemplate;
  const std::string json = folder + "/d.json";
  const std::string out = folder + "/out.ctx";
  const auto entries = [&] {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    while (const dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto modeOf = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  writeFile(json, R"({"graphs": [{"name": "g"}], "payload": {"size": 4096}})");

  // A new file gets the permissions of any new file, not the temporary's private ones.
  ASSERT_EQ(run({"build", json, "-o", out}).code, 0);
  const std::string whole = readFile(out);
  ASSERT_GT(whole.size(), 4096u);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(modeOf(out), 0666 & ~mask);

  // The write fails part way (a file size limit stands in for a full disk).
  writeFile(out, "keep");
  ASSERT_EQ(chmod(out.c_str(), 0640), 0);
  rlimit previous{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
  const auto previousHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = previous;
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const ToolRun failed = run({"build", json, "-o", out});
  setrlimit(RLIMIT_FSIZE, &previous);
  signal(SIGXFSZ, previousHandler);
  EXPECT_EQ(failed.code, 2);
  EXPECT_EQ(failed.err, "quorvix-ctx: " + out + ": write failed: File too large\n");
  EXPECT_EQ(readFile(out), "keep");
  EXPECT_EQ(entries(), (std::vector<std::string>{"d.json", "out.ctx"}));

  // A name near the longest a folder takes gets its temporary beside it all the same.
  const std::string longest = folder + "/" + std::string(NAME_MAX - 4, 'c') + ".ctx";
  const ToolRun longName = run({"build", json, "-o", longest});
  EXPECT_EQ(longName.code, 0) << longName.err;
  EXPECT_EQ(readFile(longest), whole);
  std::remove(longest.c_str());

  // Replaced whole, keeping the permissions the file had.
  ASSERT_EQ(run({"build", json, "-o", out}).code, 0);
  EXPECT_EQ(readFile(out), whole);
  EXPECT_EQ(modeOf(out), 0640u);

  // Through a symbolic link the file it names is replaced; the link stays.
  const std::string link = folder + "/link.json";
  const std::string description = folder + "/linked.json";
  writeFile(description, "old");
  ASSERT_EQ(symlink("linked.json", link.c_str()), 0);
  ASSERT_EQ(run({"dump", out, "-o", link}).code, 0);
  const ToolRun dumped = run({"dump", out});
  EXPECT_EQ(readFile(description), dumped.out);
  char target[64] = {};
  EXPECT_EQ(readlink(link.c_str(), target, sizeof target - 1), 11);
  EXPECT_EQ(entries(), (std::vector<std::string>{"d.json", "link.json", "linked.json", "out.ctx"}));
  // So is a link to a file not there yet. Guards against the link replaced by the file.
  const std::string dangling = folder + "/dangling.json";
  ASSERT_EQ(symlink("new.json", dangling.c_str()), 0);
  ASSERT_EQ(run({"dump", out, "-o", dangling}).code, 0);
  EXPECT_EQ(readFile(folder + "/new.json"), dumped.out);
  EXPECT_EQ(readlink(dangling.c_str(), target, sizeof target - 1), 8);
  std::remove(dangling.c_str());
  std::remove((folder + "/new.json").c_str());

  // A file kept read-only is refused, as writing into it would be, although the folder would
  // let the rename replace it. Root writes through any permission: the run is a child's that
  // drops to nobody. Guards against a write-protected binary silently replaced.
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  ASSERT_EQ(chmod(json.c_str(), 0644), 0);
  writeFile(out, "keep");
  ASSERT_EQ(chmod(out.c_str(), 0444), 0);
  const std::optional<std::string> said = quorvix_test::asAnotherUser([&] {
    const ToolRun protectedRun = run({"build", json, "-o", out});
    return std::to_string(protectedRun.code) + " " + protectedRun.err;
  });
  const std::string kept = readFile(out);
  for (const auto& name : entries()) std::remove((folder + "/" + name).c_str());
  rmdir(folder.c_str());
  if (!said.has_value()) {
    GTEST_SKIP() << "the write-protected file is not tried: this process cannot run as another user "
                    "(no setuid right)";
  }
  EXPECT_EQ(*said, "2 quorvix-ctx: " + out + ": cannot write: Permission denied; make the file "
                   "writable or give another name\n");
  EXPECT_TRUE(kept == "keep") << "the write-protected file was replaced";
}

// Every subcommand is listed, explain with the others: it is where the docs send a reader with a
// result code.
TEST(CtxbinTool, HelpListsEverySubcommand) {
  const ToolRun r = run({"--help"});
  EXPECT_EQ(r.code, 0);
  std::istringstream lines(r.out.substr(r.out.find("Subcommands:") + 1));
  std::vector<std::string> listed;
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line) && !line.empty()) listed.push_back(line.substr(0, line.find(' ', 2)));
  EXPECT_EQ(listed, (std::vector<std::string>{"  build", "  dump", "  explain"}));
  // And explain is run by the same entry as the others.
  EXPECT_EQ(run({"explain", "-1"}).code, 3);
}

TEST(CtxbinTool, UsageErrorsFail) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"build", tempPath("x.json")}, {"dump"}, {"convert", "x"}};
  for (const auto& args : cases) {
    const ToolRun r = run(args);
    EXPECT_NE(r.code, 0) << args.size();
    EXPECT_NE(r.err, "") << args.size();
  }
}

}  // namespace
