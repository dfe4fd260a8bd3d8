/*
 * Prints a PSNR change with enough decimals to show on which side of a bound it lies.
 */
#include "loss_text.h"

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstdlib>

namespace quorvix_run {

std::string gainText(double gain, std::optional<double> lossBound) {
  if (std::isinf(gain)) return gain > 0 ? "+inf" : "-inf";
  const auto fixed = [gain](int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%+.*f", decimals, gain);
    return std::string(text);
  };
  int decimals = 2;
  if (lossBound && -gain > *lossBound) {
    // A double has 17 significant digits; past them more decimals show nothing new.
    constexpr int kMostDecimals = 17;
    // The printed text is read back and tested: a loss of 0.5004 against 0.5 passes at four
    // decimals, then gets six.
    while (decimals < kMostDecimals && -std::strtod(fixed(decimals).c_str(), nullptr) <= *lossBound) {
      ++decimals;
    }
    if (decimals > 2) decimals = std::min(decimals + 2, kMostDecimals);
  }
  return fixed(decimals);
}

}  // namespace quorvix_run
