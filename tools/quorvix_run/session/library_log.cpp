#include "library_log.h"

#include <android/log.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "problems.h"

namespace quorvix_run {

constexpr const char* kLibraryTag = "quorvixdsp007_ALGO";

// liblog takes a logger of the program's own on a host, and on Android from API level 30 on.
#if !defined(__ANDROID__) || __ANDROID_API__ >= 30
#define QUORVIX_RUN_CAN_SET_LOGGER 1
#endif

// liblog's hook takes no context: the one log in use is found here. The library's calls all
// come from one thread, and so do its records.
struct LogHooks {
  static LibraryLog* active;
  static std::string* capture;  // the version probe's first record

#if defined(QUORVIX_RUN_CAN_SET_LOGGER)
  static std::string recordText(const char* message) {
    std::string text = message != nullptr ? message : "";
    // One record per line: the library's own messages differ in their endings.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  static constexpr char kLoaderTrace[] = ">>>>>>>>>>>>>>>>>> TRK: here is mine";
  static bool atErrorPriority(const struct __android_logger_data* data) {
    return data->priority >= ANDROID_LOG_ERROR && data->tag != nullptr &&
           std::strcmp(data->tag, kLibraryTag) == 0;
  }

  // A failed frame's record names the error code that the DSP side gave. Every record of the
  // library at error priority or above is a failure line, except the System library loader's
  // trace line, which each Init writes at that priority when nothing is wrong.
  static void note(const struct __android_logger_data* data, const char* message) {
    static constexpr char kFrameFailed[] = "qnndsp_singleThread failed, nErr = ";
    if (active == nullptr || message == nullptr) return;
    if (atErrorPriority(data)) {
      ++(std::strstr(message, kLoaderTrace) != nullptr ? active->traceLines_
                                                       : active->failureLines_);
    }
    const char* at = std::strstr(message, kFrameFailed);
    if (at == nullptr) return;
    char* end = nullptr;
    const long code = std::strtol(at + sizeof kFrameFailed - 1, &end, 10);
    if (end != at + sizeof kFrameFailed - 1) active->lastFrameError_ = static_cast<int32_t>(code);
  }

  static char letter(const struct __android_logger_data* data) {
    static constexpr char kLetters[] = "??VDIWEF";
    const int p = data->priority;
    return (p >= 0 && p < 8) ? kLetters[p] : '?';
  }

  static void keep(const struct __android_logger_data* data, const char* message) {
    if (active == nullptr || active->keeper_ == nullptr) return;
    const bool failure = atErrorPriority(data) && message != nullptr &&
                         std::strstr(message, kLoaderTrace) == nullptr;
    active->keeper_->add(letter(data), data->tag, recordText(message), failure);
  }

  // The hooks run inside the library's calls and liblog's, which no exception may cross: out of
  // memory, the record is lost and counted, and the run says so at its end.
  static void toFile(const struct __android_logger_data* data, const char* message) {
    try {
      writeToFile(data, message);
    } catch (const std::bad_alloc&) {
      if (active == nullptr) return;
      if (active->errno_ == 0) active->errno_ = ENOMEM;
      ++active->lost_;
    }
  }

  static void writeToFile(const struct __android_logger_data* data, const char* message) {
    note(data, message);
    keep(data, message);
    if (active == nullptr || !active->file_.isOpen()) return;
    // Flushed record by record: a run that is killed keeps every record written so far in the
    // temporary file, and a device given as the log file receives them as they come.
    errno = 0;
    FILE* f = active->file_.file();
    if (std::fprintf(f, "%c %s: %s\n", letter(data), data->tag != nullptr ? data->tag : "",
                     recordText(message).c_str()) < 0 ||
        std::fflush(f) != 0) {
      if (active->errno_ == 0) active->errno_ = errno != 0 ? errno : EIO;
      ++active->lost_;
      return;
    }
    ++active->records_;
  }

  static void toCapture(const struct __android_logger_data*, const char* message) {
    if (capture != nullptr && capture->empty()) *capture = recordText(message);
  }

  // Where the library's log goes when no file takes it.
  static void toPlatform(const struct __android_logger_data* data, const char* message) {
    note(data, message);
    try {  // as in toFile
      keep(data, message);
    } catch (const std::bad_alloc&) {
      if (active != nullptr && active->keeper_ != nullptr) ++active->keeper_->dropped;
    }
#if defined(__ANDROID__)
    __android_log_logd_logger(data, message);
#else
    __android_log_stderr_logger(data, message);
#endif
  }
#endif
};

LibraryLog* LogHooks::active = nullptr;
std::string* LogHooks::capture = nullptr;

LibraryLog::~LibraryLog() {
  if (LogHooks::active == this) {
#if defined(QUORVIX_RUN_CAN_SET_LOGGER)
    __android_log_set_logger(LogHooks::toPlatform);
#endif
    LogHooks::active = nullptr;
  }
}

bool LibraryLog::start(const OutputFiles& files, std::optional<OutputFiles::Id> logFile) {
  if (logFile.has_value()) {
#if defined(QUORVIX_RUN_CAN_SET_LOGGER)
    std::string error;
    if (!files.stage(*logFile, file_, error)) {
      sayProblem("cannot write the log file %s", error.c_str());
      return false;
    }
    LogHooks::active = this;
    __android_log_set_logger(LogHooks::toFile);
    __android_log_set_minimum_priority(ANDROID_LOG_INFO);
    std::printf("library log: written to %s\n", absolutePath(file_.name()).c_str());
    return true;
#else
    (void)files;
    sayProblem("--log-file needs Android API level 30 or later; read the log with adb logcat -s %s",
               kLibraryTag);
    return false;
#endif
  }
  (void)files;
#if defined(__ANDROID__)
#if defined(QUORVIX_RUN_CAN_SET_LOGGER)
  // Through the tool on its way to the Android log, so that the report keeps the records too.
  if (keeper_ != nullptr) {
    LogHooks::active = this;
    __android_log_set_logger(LogHooks::toPlatform);
  }
#endif
  std::printf("library log: Android log, tag %s (adb logcat -s %s)\n", kLibraryTag, kLibraryTag);
#else
  LogHooks::active = this;
  __android_log_set_logger(LogHooks::toPlatform);
  __android_log_set_minimum_priority(ANDROID_LOG_INFO);
  std::printf("library log: shown on stderr, tag %s\n", kLibraryTag);
#endif
  return true;
}

bool LibraryLog::finish() {
  if (LogHooks::active == this) {
    std::printf("library log: %llu failure line%s at error priority%s\n",
                static_cast<unsigned long long>(failureLines_), failureLines_ == 1 ? "" : "s",
                traceLines_ > 0 ? ", not counting the loader's trace line \"TRK: here is mine\""
                                : "");
  }
  if (!file_.isOpen()) return true;
#if defined(QUORVIX_RUN_CAN_SET_LOGGER)
  __android_log_set_logger(LogHooks::toPlatform);
#endif
  const std::string name = file_.name();
  std::string error;
  if (!file_.commit(error) && errno_ == 0) {
    sayProblem("the log file could not be completed: %s; give a --log-file on a writable disk",
               error.c_str());
    return false;
  }
  if (errno_ != 0) {
    sayProblem("writing the log file %s failed: %s; %llu of %llu records are lost; give a "
               "--log-file on a writable disk",
               name.c_str(), std::strerror(errno_), static_cast<unsigned long long>(lost_),
               static_cast<unsigned long long>(lost_ + records_));
    return false;
  }
  std::printf("library log: %llu records in the log file\n",
              static_cast<unsigned long long>(records_));
  return true;
}

bool LibraryLog::canKeep() {
#if defined(QUORVIX_RUN_CAN_SET_LOGGER)
  return true;
#else
  return false;
#endif
}

std::string LibraryLog::libraryVersion(Library& lib) {
  std::string banner;
#if defined(QUORVIX_RUN_CAN_SET_LOGGER)
  LogHooks::capture = &banner;
  __android_log_set_logger(LogHooks::toCapture);
  (void)lib.init(nullptr, nullptr, 0);
  __android_log_set_logger(LogHooks::toPlatform);
  LogHooks::capture = nullptr;
#else
  (void)lib;
#endif
  return banner.empty() ? "(the library logged no banner)" : banner;
}

}  // namespace quorvix_run
