// quorvix-ctx explain: each way a code is written in a log line finds its row, anything else is
// refused, and the docs' table holds every row the tool knows.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "explain.h"

namespace {

struct Explained {
  int status;
  std::string out, err;
};

// Puts the program name in front as argv[0], so an empty list still gives an argument count of 1.
Explained explain(std::vector<const char*> args) {
  args.insert(args.begin(), "explain");
  std::ostringstream out, err;
  const int status = quorvix_ctx::explainTool(static_cast<int>(args.size()), args.data(), out, err);
  return {status, out.str(), err.str()};
}

// Rows print the code in decimal and hex: 5 * 4096 + 11 * 256 + 12 = 23308.
constexpr const char* kFrameMismatch =
    "23308 = 0x5b0c: kFrameMismatch, reference skeleton (libquorvix_skel.so): the frame's "
    "inWidth x inHeight or element counts are not the model's input tensor [1, H, W, 1]\n";

TEST(Explain, FindsACodeAsTheLogWritesIt) {
  struct Case {
    const char* text;
    int status;
    std::string out;
    bool errEmpty;
  };
  const Case cases[] = {
      {"23308", 0, kFrameMismatch, true},   // nErr = %d
      {"0x5b0c", 0, kFrameMismatch, true},  // ERROR 0x%x
      // Hexadecimal needs its 0x, as the help says: "1e3" is no thousand and no 0x1e3.
      {"5b0c", 3, "", false},
      {"1e3", 3, "", false},
      {"0X5B0C", 0, kFrameMismatch, true},
      {"5003", 0,
       "5003 = 0x138b: malformed binary, emulated System library (libQnnSystem.so): the binary "
       "does not parse as a context binary of the emulator (its stderr line names the offset and "
       "field)\n",
       true},
      {"99", 1, "", false},
      {"-1", 3, "", false},
      {"0x", 3, "", false},
      {"12 ", 3, "", false},
      {"0x10000000000000000", 3, "", false},
  };
  for (const Case& c : cases) {
    const Explained r = explain({c.text});
    EXPECT_EQ(r.status, c.status) << c.text;
    EXPECT_EQ(r.out, c.out) << c.text;
    EXPECT_EQ(r.err.empty(), c.errEmpty) << c.text << ": " << r.err;
  }
}

TEST(Explain, EveryCodeIsOneRowOfTheTableAndOfTheDocs) {
  // If the file cannot be opened, docs stays empty and every row lookup below fails.
  std::ifstream in(std::string(QUORVIX_SOURCE_DIR) + "/docs/integration.md");
  std::stringstream docs;
  docs << in.rdbuf();
  std::set<uint64_t> seen;
  const Explained all = explain({});
  EXPECT_EQ(all.status, 0);
  size_t lines = 0;
  // Counting newlines as rows requires each row to print as exactly one line.
  for (char ch : all.out) lines += ch == '\n';
  EXPECT_EQ(lines, quorvix_ctx::resultCodes().size());
  for (const quorvix_ctx::CodeInfo& c : quorvix_ctx::resultCodes()) {
    EXPECT_TRUE(seen.insert(c.code).second) << c.code << " has two rows";
    char hex[32];
    snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(c.code));
    // Names starting with k are expected in backticks in the docs, others as plain text.
    const std::string name = c.name[0] == 'k' ? std::string("`") + c.name + "`" : c.name;
    // The closing bar ends the name's cell, so a longer name cannot match; later columns are not
    // checked.
    const std::string row = "| " + std::to_string(c.code) + " | " + hex + " | " + name + " |";
    EXPECT_NE(docs.str().find(row), std::string::npos) << "docs/integration.md lacks " << row;
  }
}

}  // namespace
