#include "extract/binary_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/log.h"

namespace quorvix {

namespace {

constexpr int64_t kMaxBinaryLength = 0x7fffffff;  // the largest size a 32-bit block size holds

// The error number of the call that just failed, and its text. Called directly after that call,
// because strerror, fclose and the logger may all overwrite errno; errno is put back last,
// because the log formatter expands "%m" from the current errno and the line is logged next.
struct CallError {
  int number;
  const char* text;
};
CallError lastError() {
  const int number = errno;
  const char* text = std::strerror(number);
  errno = number;
  return {number, text};
}

}  // namespace

BinaryFile ReadBinaryFromFile(const char* filePath) {
  if (filePath == nullptr || filePath[0] == '\0') {
    QLOGE("filePath is empty");
    return {};
  }

  FILE* file = std::fopen(filePath, "rb");
  if (file == nullptr) {
    const CallError e = lastError();
    QLOGE("open file = %s failed!, ERROR %d: %m [%s]", filePath, e.number, e.text);
    return {};
  }

  if (std::fseek(file, 0, SEEK_END) != 0) {
    const CallError e = lastError();
    QLOGE("fseek failed!, ERROR %d: %m [%s]", e.number, e.text);
    std::fclose(file);
    return {};
  }

  const int64_t lengthC = std::ftell(file);
  if (lengthC < 1) {
    // Also an empty file: no call has failed then, and the line shows errno as it stands.
    const CallError e = lastError();
    QLOGE("ftell failed!, ERROR %d: %m [%s]", e.number, e.text);
    std::fclose(file);
    return {};
  }

  // Refused before anything is allocated: the low 32 bits of a longer length would make a
  // smaller block that the single read would then overrun or fill only in part.
  if (lengthC > kMaxBinaryLength) {
    QLOGE("file = %s too large: lengthC = %lld, at most %lld bytes fit", filePath,
          static_cast<long long>(lengthC), static_cast<long long>(kMaxBinaryLength));
    std::fclose(file);
    return {};
  }

  if (std::fseek(file, 0, SEEK_SET) != 0) {
    const CallError e = lastError();
    QLOGE("fseek failed!, ERROR %d: %m [%s]", e.number, e.text);
    std::fclose(file);
    return {};
  }

  RpcBuffer buffer = allocRpcBuffer(static_cast<int32_t>(lengthC));
  if (!buffer) {
    QLOGE("malloc failed!");
    std::fclose(file);
    return {};
  }

  const size_t count = std::fread(buffer.get(), 1, static_cast<size_t>(lengthC), file);
  if (count != static_cast<size_t>(lengthC)) {
    const CallError e = lastError();
    QLOGE("fread failed!, size = %d, lengthC = %d, ERROR %d: %m [%s]", static_cast<int>(count),
          static_cast<int>(lengthC), e.number, e.text);
    buffer.reset();
    std::fclose(file);
    return {};
  }

  QLOGI("lengthC = %lld", static_cast<long long>(lengthC));
  std::fclose(file);
  return {buffer, lengthC};
}

}  // namespace quorvix
