// The library's one way to log: Android's log library, under the library's tag.
#pragma once

#include <android/log.h>

namespace quorvix {

constexpr const char* kLogTag = "quorvixdsp007_ALGO";

// Hands priority, tag, format and arguments unchanged to __android_log_vprint.
void logPrint(int priority, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace quorvix

// Every message but the banner starts with "[function.line] ". The format given here is the
// remainder of the message; the prefix is joined at compile time so that the whole text is one
// printf format, as the log formatter sees it.
#define QLOG(priority, fmt, ...) \
  ::quorvix::logPrint((priority), ::quorvix::kLogTag, "[%s.%-4d] " fmt, __func__, __LINE__, \
                      ##__VA_ARGS__)
// For messages written on behalf of a routine whose name differs from the C++ function's.
#define QLOG_AS(name, priority, fmt, ...) \
  ::quorvix::logPrint((priority), ::quorvix::kLogTag, "[%s.%-4d] " fmt, (name), __LINE__, \
                      ##__VA_ARGS__)
#define QLOGE(fmt, ...) QLOG(ANDROID_LOG_ERROR, fmt, ##__VA_ARGS__)
#define QLOGI(fmt, ...) QLOG(ANDROID_LOG_INFO, fmt, ##__VA_ARGS__)
