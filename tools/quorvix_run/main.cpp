// quorvix-run: drives libquorvix_cdsp.so the way a camera pipeline does. It loads the library,
// feeds a frame or a sequence of frames through a pool of shared-memory buffers, runs Init, the
// frames and Deinit, writes the outputs, compares them with a reference and reports every call's
// result and the latency distribution. Without arguments it runs the demo: the demo model on a
// noisy test chart, with the model's gain in dB and a picture to look at.
//
// main() readies the process's standard streams and signals, reads the command line (cli/) and
// calls run() (run.cpp), which reads as the run's stages.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include "command_line.h"
#include "options.h"
#include "run.h"

int main(int argc, char** argv) {
  // A standard stream the caller closed (>&-) keeps its number: the first file opened would
  // otherwise take it, and the report lines would be written into the trace or the log file.
  // Read-only, so that what is printed there fails as it did on the closed stream.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int null = open("/dev/null", O_RDONLY);
      if (null >= 0 && null != fd) {
        dup2(null, fd);
        close(null);
      }
    }
  }
  // Line-buffered, so that the results interleave in order with the library's log on stderr.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  quorvix_run::Options o;
  if (const std::optional<int> parsed = quorvix_run::parseCommandLine(argc, argv, o)) {
    return *parsed;
  }
  // A reader that closes standard output stops the printing only: the frames, the outputs, Deinit
  // and the reports still run, and the status says what happened.
  signal(SIGPIPE, SIG_IGN);
  // A file-size limit (ulimit -f) fails the write that passes it with EFBIG, which the run
  // reports and recovers from, rather than killing the process with its temporaries in place.
  signal(SIGXFSZ, SIG_IGN);
  try {
    return quorvix_run::run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvix-run: %s\n", e.what());
    return quorvix_run::kExitFailure;
  }
}
