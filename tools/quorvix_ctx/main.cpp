// quorvix-ctx: build a context binary of the platform emulator from JSON, dump one back, or
// explain a result code.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "ctx_json.h"

int main(int argc, char** argv) {
  // A file-size limit (ulimit -f) makes a write fail with EFBIG, which the writer reports and
  // cleans up after, instead of SIGXFSZ ending the process with its temporary left behind.
  signal(SIGXFSZ, SIG_IGN);
  try {
    const int code = quorvix_ctx::runTool(argc, argv, std::cout, std::cerr);
    // What a subcommand printed must reach its reader: a full disk is a failed run, as a file
    // that cannot be written is. A reader that closed the pipe wanted no more.
    errno = 0;
    std::cout.flush();
    if (code == 0 && !std::cout) {
      if (quorvix_ctx::readerGone(STDOUT_FILENO)) return quorvix_ctx::kExitClosedPipe;
      std::cerr << "quorvix-ctx: cannot write to standard output"
                << (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()) << "\n";
      return 2;
    }
    return code;
  } catch (const std::exception& e) {
    std::cerr << "quorvix-ctx: " << e.what() << "\n";
    return 1;
  }
}
