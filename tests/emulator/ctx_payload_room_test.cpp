// quorvix-ctx with a payload file over the room a binary the library loads leaves: refused by its
// size before a byte of it is read. This program's operator new refuses any block of 64 MiB or
// more, so that reading the (sparse, 2 GiB) file first fails the test instead of passing slowly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "ctx_json.h"

namespace {
constexpr size_t kLargestBlock = size_t{64} << 20;
}  // namespace

// Out of line, as replaced allocation functions are everywhere else: gcc at -Os inlines them into
// the deletes it can see and then takes a std::free of this new's block for a mismatch.
__attribute__((noinline)) void* operator new(size_t size) {
  if (size >= kLargestBlock) throw std::bad_alloc();
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

struct ToolRun {
  int code;
  std::string err;
};

ToolRun run(std::vector<std::string> args) {
  args.insert(args.begin(), "quorvix-ctx");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  const int code = quorvix_ctx::runTool(static_cast<int>(argv.size()), argv.data(), out, err);
  return {code, err.str()};
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(CtxPayloadRoom, AFileOverTheRoomIsRefusedByItsSizeUnread) {
  std::string folder = ::testing::TempDir() + "ctx_payload_room_XXXXXX";
  ASSERT_NE(mkdtemp(folder.data()), nullptr) << std::strerror(errno);
  const std::string json = folder + "/paid.json";
  const std::string binary = folder + "/paid.ctx";
  // The binary without a payload, for its size: a payload adds its 8-byte size field and bytes.
  writeFile(json, R"({"graphs": [{"name": "g"}]})");
  ASSERT_EQ(run({"build", json, "-o", binary}).code, 0);
  const uint64_t room = 0x7fffffffu - readFile(binary).size() - 8;

  const std::string payload = folder + "/weights.bin";
  writeFile(payload, "");
  ASSERT_EQ(truncate(payload.c_str(), static_cast<off_t>(room + 1)), 0) << std::strerror(errno);
  writeFile(json, R"({"graphs": [{"name": "g"}], "payload": {"file": ")" + payload + R"("}})");
  writeFile(binary, "untouched");
  const ToolRun r = run({"build", json, "-o", binary});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "quorvix-ctx: " + json + ": $.payload.file: " + payload + "'s " +
                       std::to_string(room + 1) +
                       " bytes make a binary of 2147483648 bytes; the library loads at most "
                       "2147483647\n");
  EXPECT_EQ(readFile(binary), "untouched");
  unlink(payload.c_str());
  unlink(binary.c_str());
  unlink(json.c_str());
  rmdir(folder.c_str());
}

}  // namespace
