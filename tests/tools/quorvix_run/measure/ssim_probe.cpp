// Prints quorvix-run's SSIM of image pairs, one line each, for the independent implementation to
// check: ssim_probe BITS A B [A B ...]. "none" where the frame is smaller than the window. The
// first line names the instruction sets of the copy that measured them (ssimInstructionSet).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "image_io.h"
#include "ssim.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc % 2 != 0) {
    std::fprintf(stderr, "usage: ssim_probe BITS A B [A B ...]\n");
    return 2;
  }
  const int bits = std::atoi(argv[1]);
  std::printf("%s\n", quorvix_run::ssimInstructionSet());
  for (int i = 2; i + 1 < argc; i += 2) {
    quorvix_run::Image a, b;
    std::string error;
    if (!quorvix_run::readImage(argv[i], 0, 0, a, error) ||
        !quorvix_run::readImage(argv[i + 1], 0, 0, b, error)) {
      std::fprintf(stderr, "ssim_probe: %s\n", error.c_str());
      return 1;
    }
    const std::optional<double> s = quorvix_run::ssim(a, b, bits);
    if (s) {
      std::printf("%.17g\n", *s);
    } else {
      std::printf("none\n");
    }
  }
  return 0;
}
