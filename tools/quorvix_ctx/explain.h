// quorvix-ctx explain: the name and meaning of a result code of the emulated RPC layer, the
// reference skeleton or the emulated System library, so that a log line's "nErr = 23308" can be
// looked up.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

namespace quorvix_ctx {

struct CodeInfo {
  uint64_t code;
  const char* component;  // who returns it
  const char* name;
  const char* meaning;
};

// Every code, grouped by component in the order of the docs' table.
const std::vector<CodeInfo>& resultCodes();

// argv[0] is "explain". Exit codes: 0 every code given is known (or none given: the whole table
// is printed), 1 a code is unknown, 3 a text that is no number.
int explainTool(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace quorvix_ctx
