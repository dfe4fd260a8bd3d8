// quorvix-ctx, run in-process: what it writes, and the message and exit code of each fault.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "ctx_json.h"
#include "ctxbin_fixtures.h"

namespace {

std::vector<std::string>& madePaths() {
  static std::vector<std::string> paths;
  return paths;
}

class RemoveMadePaths : public ::testing::Environment {
 public:
  void TearDown() override {
    for (const auto& p : madePaths()) std::remove(p.c_str());
  }
};
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new RemoveMadePaths);

// Per process: several build trees may run these tests at the same time.
std::string tempPath(const std::string& name) {
  madePaths().push_back(::testing::TempDir() + "ctxbin_tool_" + std::to_string(getpid()) + "_" + name);
  return madePaths().back();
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

// dump then build gives the same bytes, for every kind of field, NaN and infinity included.
TEST(CtxbinTool, DumpThenBuildGivesTheSameBytes) {
  std::vector<uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(ctxbin::serialize(ctxbin_fixtures::richBinary(), bytes, error)) << error;
  const std::string binary = tempPath("rich.ctx");
  const std::string json = tempPath("rich.json");
  const std::string rebuilt = tempPath("rich2.ctx");
  writeFile(binary, bytesText(bytes));
  const ToolRun dumped = run({"dump", binary});
  ASSERT_EQ(dumped.code, 0) << dumped.err;
  EXPECT_EQ(dumped.err, "");
  writeFile(json, dumped.out);
  const ToolRun built = run({"build", json, "-o", rebuilt});
  ASSERT_EQ(built.code, 0) << built.err;
  EXPECT_EQ(built.out + built.err, "");
  EXPECT_EQ(readFile(rebuilt), bytesText(bytes));
  // dump -o writes the same text to a file.
  const ToolRun toFile = run({"dump", binary, "-o", json});
  EXPECT_EQ(toFile.code, 0) << toFile.err;
  EXPECT_EQ(readFile(json), dumped.out);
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
  const std::string binary = tempPath("names.ctx");
  const std::string json = tempPath("names.json");
  const std::string rebuilt = tempPath("names2.ctx");
  writeFile(binary, bytesText(bytes));
  const ToolRun dumped = run({"dump", binary});
  ASSERT_EQ(dumped.code, 0) << dumped.err;
  const auto j = nlohmann::ordered_json::parse(dumped.out);
  EXPECT_EQ(j["graphs"][0]["nameHex"], "67fffe");
  EXPECT_FALSE(j["graphs"][0].contains("name"));
  EXPECT_EQ(j["graphs"][0]["inputs"][0]["nameHex"], "696ec3");
  EXPECT_EQ(j["graphs"][0]["outputs"][0]["name"], "\xc3\xa9t\xc3\xa9");
  writeFile(json, dumped.out);
  const ToolRun built = run({"build", json, "-o", rebuilt});
  ASSERT_EQ(built.code, 0) << built.err;
  EXPECT_EQ(readFile(rebuilt), bytesText(bytes));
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
  EXPECT_EQ(toFile.err, "quorvix-ctx: /dev/full: write failed\n");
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

TEST(CtxbinTool, DefaultsOfAMinimalDescription) {
  const std::string json = tempPath("minimal.json");
  const std::string binary = tempPath("minimal.ctx");
  writeFile(json, R"({"graphs": [{"name": "g", "inputs": [{"name": "in", "dimensions": [2, 3]}]}]})");
  ASSERT_EQ(run({"build", json, "-o", binary}).code, 0);
  ctxbin::ContextBinary expected;
  ctxbin::Graph g;
  g.name = "g";
  ctxbin::Tensor in;
  in.name = "in";
  in.dimensions = {2, 3};
  g.inputs = {in};
  expected.graphs = {g};
  std::vector<uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(ctxbin::serialize(expected, bytes, error));
  EXPECT_EQ(readFile(binary), bytesText(bytes));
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
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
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
  };
  for (const Case& c : cases) {
    const ToolRun r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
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
