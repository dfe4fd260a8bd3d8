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
