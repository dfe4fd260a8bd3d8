// What quorvix-run needs to know about a context binary and the demo it runs without arguments.
#pragma once

#include <cstdint>
#include <string>

#include "image_io.h"

namespace quorvix_run {

// The input size of graph 0's first input tensor, whose dimensions are [1, height, width, 1].
// Reads the host emulator's context-binary format; false (with the reason) for anything else.
bool modelInputSize(const std::string& contextPath, uint32_t& width, uint32_t& height,
                    std::string& error);

// A demo frame: a diagonal gradient with a checkerboard laid over it, so that both smooth areas
// and sharp edges pass through the model. Values stay within bitWidth bits.
Image demoImage(uint32_t width, uint32_t height, uint32_t bitWidth);

}  // namespace quorvix_run
