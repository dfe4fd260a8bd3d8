#include "extract/binary_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "platform/unwind_calls.h"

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

// The open file, closed when the reader returns. fclose is a cancellation point (its close): a
// cancellation pending there must unwind out of the reader, not end the process in a noexcept
// destructor, hence noexcept(false). On an unwind it runs only for a cancellation already acted
// on, and none can start a second time.
class OpenFile {
 public:
  explicit OpenFile(FILE* file) : file_(file) {}
  ~OpenFile() noexcept(false) {
    if (file_ != nullptr) (void)std::fclose(file_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  FILE* get() const { return file_; }
  bool operator==(std::nullptr_t) const { return file_ == nullptr; }

 private:
  FILE* const file_;
};

}  // namespace

BinaryFile ReadBinaryFromFile(const char* filePath) {
  if (filePath == nullptr || filePath[0] == '\0') {
    QLOGE("filePath is empty");
    return {};
  }

  // Closed when the reader returns, after that return's line: the block (declared below, so
  // released first) goes back before the file is closed.
  const OpenFile file(std::fopen(filePath, "rb"));
  if (file == nullptr) {
    const CallError e = lastError();
    QLOGE("open file = %s failed!, ERROR %d: %m [%s]", filePath, e.number, e.text);
    return {};
  }

  // fseek is a cancellation point, which the compiler does not know of: see mayUnwind.
  if (mayUnwind(std::fseek)(file.get(), 0, SEEK_END) != 0) {
    const CallError e = lastError();
    QLOGE("fseek failed!, ERROR %d: %m [%s]", e.number, e.text);
    return {};
  }

  const int64_t lengthC = std::ftell(file.get());
  if (lengthC < 1) {
    // Also an empty file: no call has failed then, and the line shows errno as it stands.
    const CallError e = lastError();
    QLOGE("ftell failed!, ERROR %d: %m [%s]", e.number, e.text);
    return {};
  }

  // Refused before anything is allocated: the low 32 bits of a longer length would make a
  // smaller block that the single read would then overrun or fill only in part.
  if (lengthC > kMaxBinaryLength) {
    // A directory opens and seeks like a file on glibc, and its end lies at the largest offset
    // there is; "too large" would send the reader looking for a huge file.
    struct stat st {};
    if (fstat(fileno(file.get()), &st) == 0 && !S_ISREG(st.st_mode)) {
      QLOGE("file = %s is %s, not a regular file: give the path of the context binary itself",
            filePath, S_ISDIR(st.st_mode) ? "a directory" : "a special file");
      return {};
    }
    QLOGE("file = %s too large: lengthC = %lld, at most %lld bytes fit", filePath,
          static_cast<long long>(lengthC), static_cast<long long>(kMaxBinaryLength));
    return {};
  }

  if (mayUnwind(std::fseek)(file.get(), 0, SEEK_SET) != 0) {
    const CallError e = lastError();
    QLOGE("fseek failed!, ERROR %d: %m [%s]", e.number, e.text);
    return {};
  }

  RpcBuffer buffer = allocRpcBuffer(static_cast<int32_t>(lengthC));
  if (!buffer) {
    QLOGE("malloc failed!");
    return {};
  }

  const size_t count = std::fread(buffer.get(), 1, static_cast<size_t>(lengthC), file.get());
  if (count != static_cast<size_t>(lengthC)) {
    const CallError e = lastError();
    QLOGE("fread failed!, size = %d, lengthC = %d, ERROR %d: %m [%s]", static_cast<int>(count),
          static_cast<int>(lengthC), e.number, e.text);
    releaseRpcBuffer(buffer);
    return {};
  }

  QLOGI("lengthC = %lld", static_cast<long long>(lengthC));
  return {buffer, lengthC};
}

}  // namespace quorvix
