// The JSON form of a context binary, as quorvix-ctx reads and writes it. The schema is the
// in-memory form of emulator/ctxbin/ctxbin.h field for field (emulator/README.md shows it), so
// dump followed by build gives the same bytes back.
#pragma once

#include <iosfwd>
#include <string>

#include <nlohmann/json.hpp>

#include "ctxbin.h"

namespace quorvix_ctx {

// Reads a description. On failure returns false and names the JSON path at fault, "$.graphs[0]...".
bool fromJson(const nlohmann::ordered_json& description, ctxbin::ContextBinary& out, std::string& error);
// Writes every field, so that nothing depends on the reader's defaults.
nlohmann::ordered_json toJson(const ctxbin::ContextBinary& binary);

// The whole tool, with its streams passed in so that tests can run it in-process.
// Exit codes: 0 done; 1 malformed description or binary; 2 a file that cannot be read or written;
// other values are the command-line parser's usage errors.
int runTool(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace quorvix_ctx
