// A PSNR change printed so that a gate's verdict can be read off it.
#pragma once

#include <optional>
#include <string>

namespace quorvix_run {

// B's PSNR less A's, signed, in dB: two decimals, or with a bound that the loss (-gain) exceeds,
// as many more as it takes for the printed figure to exceed it too, and two beyond those
// (-0.000114 against 0, not -0.00, which reads as no loss at all).
std::string gainText(double gain, std::optional<double> lossBound = std::nullopt);

}  // namespace quorvix_run
