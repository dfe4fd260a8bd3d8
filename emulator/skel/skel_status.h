// Results of the reference skeleton's methods. The host passes them on unchanged (it logs
// backend_init, deinit and close codes in hexadecimal, open and singleThread codes in decimal),
// so each fault has a value of its own that a log line or a test can tell apart.
#pragma once

#include <cstdint>

namespace skel {

enum Status : int {
  kOk = 0,
  kBadMethod = 0x5b01,         // a method number the interface does not have
  kBadScalars = 0x5b02,        // the scalars word is not the method's
  kShortBlock = 0x5b03,        // the primary-input block is shorter than its layout
  kShortBuffer = 0x5b04,       // a buffer is shorter than the length its block announces
  kBadString = 0x5b05,         // a string argument without its terminator
  kBadHandle = 0x5b06,         // no open session has this handle
  kNotReady = 0x5b07,          // a frame or deinit before backend_init or after deinit
  kAlreadyInitialized = 0x5b08,  // a second backend_init on one session
  kBadBinary = 0x5b09,         // the context binary does not parse or has no graph
  kRecordMismatch = 0x5b0a,    // the graph-info record does not describe the binary's graph 0
  kBadBitWidth = 0x5b0b,       // imgBitWidth outside 1..16 for the reference model
  kFrameMismatch = 0x5b0c,     // the frame does not match the model's input tensor
  kOverlap = 0x5b0d,           // input and output images overlap without being the same buffer
  kNoMemory = 0x5b0e,          // an allocation failed
  kInternal = 0x5b0f,          // any other failure caught at the entry point
};

}  // namespace skel
