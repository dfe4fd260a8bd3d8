// The JSON form of a context binary, as quorvix-ctx reads and writes it. The schema is the
// in-memory form of emulator/ctxbin/ctxbin.h field for field (emulator/README.md shows it), so
// dump followed by build gives the same bytes back.
#pragma once

#include <iosfwd>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ctxbin.h"

namespace quorvix_ctx {

// A reader that stopped reading (`quorvix-ctx dump x | head`) is not a fault to report: with
// SIGPIPE ignored the write fails with EPIPE, and the tool ends quietly with the status a shell
// shows for a writer that SIGPIPE stopped.
constexpr int kExitClosedPipe = 141;
// Whether `fd` is a pipe or socket whose reader has closed it. Asked after a failed write, as the
// stream's errno may be long gone by then.
bool readerGone(int fd);

// What a description says of the payload, `"payload": {"size": N, "file": "w.bin",
// "fnv1a64": "<16 hex digits>"}`: the bytes of `file` (relative to the description's folder), or
// else N bytes of the pattern (byte i is i mod 251); `size` and `fnv1a64`, when given, must match
// the bytes. build turns it into bytes, since a file that cannot be read is a fault of its own.
struct PayloadDescription {
  bool present = false;
  std::string file;  // empty: the pattern
  bool hasSize = false;
  uint32_t size = 0;
  bool hasChecksum = false;
  uint64_t fnv1a64 = 0;
};

// N bytes of the payload pattern.
std::vector<uint8_t> payloadPattern(size_t size);

// Reads a description. On failure returns false and names the JSON path at fault, "$.graphs[0]...".
// The payload is described in `payload`; `out.payload` is left empty.
bool fromJson(const nlohmann::ordered_json& description, ctxbin::ContextBinary& out,
              PayloadDescription& payload, std::string& error);
// Writes every field, so that nothing depends on the reader's defaults. A payload is written as
// its size and checksum, which build of the pattern reproduces and build of other bytes refuses.
nlohmann::ordered_json toJson(const ctxbin::ContextBinary& binary);

// The whole tool (build, dump and explain), with its streams passed in so that tests can run it
// in-process. Exit codes: 0 done; 1 malformed description or binary; 2 a file that cannot be read
// or written; kExitClosedPipe when standard output's reader has gone; other values are the
// command-line parser's usage errors (explain's own are in explain.h).
int runTool(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace quorvix_ctx
