// Reads a cached context binary whole into one block of shared memory.
#pragma once

#include <cstdint>

#include "extract/rpc_buffer.h"

namespace quorvix {

// The file's bytes exactly as stored, and the file's length. On any failure the buffer is empty
// and lengthC is 0.
struct BinaryFile {
  RpcBuffer buffer;
  int64_t lengthC = 0;
};

// Files of 2^31 bytes or more are refused: the block size and the length handed to the DSP are
// 32-bit values.
BinaryFile ReadBinaryFromFile(const char* filePath);

}  // namespace quorvix
