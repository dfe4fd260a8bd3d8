/*
 * Writes a run's calls as CSV rows to a staged file that is opened, with its header, on first use.
 * Both add() forms and stage() go through start(), so they share one file and one kept error.
 * commit() comes last, once stage() has returned true.
 */
#include "timings_csv.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "write_failure.h"

namespace quorvix_run {

bool TimingsCsv::start() {
  if (file_.isOpen()) return true;
  // Without this test the next row would begin a new file that lacks the earlier rows.
  if (!error_.empty()) return false;
  if (!files_.stage(id_, file_, error_)) return false;
  if (std::fprintf(file_.file(), withInstance_ ? "index,microseconds,result,instance\n"
                                               : "index,microseconds,result\n") < 0) {
    error_ = quorvix_files::writeFailure(file_.name(), errno);
    file_.abandon();
    return false;
  }
  return true;
}

void TimingsCsv::add(const FrameCall& c) {
  if (!start()) return;
  if (std::fprintf(file_.file(), "%llu,%.1f,%d\n", static_cast<unsigned long long>(c.frame),
                   c.microseconds, c.result) < 0) {
    error_ = quorvix_files::writeFailure(file_.name(), errno);
    file_.abandon();
  }
}

void TimingsCsv::add(const FrameCall& c, Instance instance) {
  if (!start()) return;
  // Integer arithmetic keeps the ticks exact to one decimal: 1234 ticks print as 123.4.
  if (std::fprintf(file_.file(), "%llu,%lld.%lld,%d,%s\n", static_cast<unsigned long long>(c.frame),
                   static_cast<long long>(c.ticks / 10), static_cast<long long>(c.ticks % 10),
                   c.result, instance == Instance::Baseline ? "baseline" : "subject") < 0) {
    error_ = quorvix_files::writeFailure(file_.name(), errno);
    file_.abandon();
  }
}

bool TimingsCsv::stage(const std::string& trailer, std::string& error) {
  // If no call was recorded, the file is created here and holds just the header and trailer.
  if (!start()) {
    error = error_;
    return false;
  }
  if (!trailer.empty() && std::fputs(trailer.c_str(), file_.file()) == EOF) {
    error = quorvix_files::writeFailure(file_.name(), errno);
    file_.abandon();
    return false;
  }
  return file_.finishWriting(error);
}

bool TimingsCsv::commit(std::string& error) { return file_.commit(error); }

}  // namespace quorvix_run
