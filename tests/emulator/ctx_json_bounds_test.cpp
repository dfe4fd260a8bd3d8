// quorvix-ctx's reading of numbers and names at their bounds, run in-process: an unsigned field
// at 2^32 - 1 and one past it, and names whose bytes are UTF-8 only up to the surrogates.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ctx_json.h"

namespace {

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

std::string scratch(const std::string& name) {
  return ::testing::TempDir() + "ctx_json_bounds_" + std::to_string(getpid()) + "_" + name;
}

// Builds the description `json` into a binary and dumps it back: the dump, or "" with the
// build's message in `error`.
nlohmann::json buildAndDump(const std::string& json, std::string& error) {
  const std::string description = scratch("d.json"), binary = scratch("d.ctx");
  std::ofstream(description) << json;
  const ToolRun built = run({"build", description, "-o", binary});
  unlink(description.c_str());
  if (built.code != 0) {
    error = built.err;
    return nullptr;
  }
  const ToolRun dumped = run({"dump", binary});
  unlink(binary.c_str());
  EXPECT_EQ(dumped.code, 0) << dumped.err;
  return nlohmann::json::parse(dumped.out, nullptr, false);
}

// 2^32 - 1 is the largest unsigned 32-bit field and comes back as it went in; 2^32 is refused by
// its JSON path. Guards against the bound taken as exclusive.
TEST(CtxJsonBounds, AnUnsignedFieldTakesUpTo4294967295) {
  for (const uint64_t id : {uint64_t{4294967295}, uint64_t{4294967296}}) {
    SCOPED_TRACE(id);
    std::string error;
    const nlohmann::json dumped = buildAndDump(
        R"({"graphs": [{"name": "g", "inputs": [{"name": "in", "id": )" + std::to_string(id) +
            R"(, "dimensions": [2, 3]}]}]})",
        error);
    if (id <= 4294967295u) {
      ASSERT_TRUE(dumped.is_object()) << error;
      EXPECT_EQ(dumped["graphs"][0]["inputs"][0]["id"], id);
    } else {
      EXPECT_TRUE(dumped.is_null());
      EXPECT_EQ(error, "quorvix-ctx: " + scratch("d.json") +
                           ": $.graphs[0].inputs[0].id: must be an unsigned 32-bit integer\n");
    }
  }
}

// A tensor's name of three-byte sequences is a string unless it encodes a surrogate (U+D800 to
// U+DFFF, which UTF-8 never carries), which is dumped as hexadecimal. Guards against U+DFFF, the
// last surrogate, taken as text: the dump's JSON would hold bytes no reader accepts.
TEST(CtxJsonBounds, ANameHoldingASurrogateIsDumpedAsHex) {
  struct Row {
    const char* hex;
    bool text;
  };
  const Row rows[] = {
      {"ed9fbf", true},    // U+D7FF, the last before the surrogates
      {"eda080", false},   // U+D800
      {"edbfbf", false},   // U+DFFF
      {"ee8080", true},    // U+E000, the first after them
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hex);
    std::string error;
    const nlohmann::json dumped = buildAndDump(
        R"({"graphs": [{"name": "g", "inputs": [{"nameHex": ")" + std::string(row.hex) +
            R"(", "dimensions": [2, 3]}]}]})",
        error);
    ASSERT_TRUE(dumped.is_object()) << error << " (or the dump is no JSON)";
    const nlohmann::json& tensor = dumped["graphs"][0]["inputs"][0];
    EXPECT_EQ(tensor.contains("name"), row.text) << tensor.dump();
    EXPECT_EQ(tensor.contains("nameHex"), !row.text) << tensor.dump();
    if (!row.text) {
      EXPECT_EQ(tensor["nameHex"], row.hex);
    }
  }
}

}  // namespace
