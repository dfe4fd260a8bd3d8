// The exit report, as a leak checker writes one: what the process still holds of the RPC layer
// when it ends (sessions, rpcmem blocks, registrations), each with what made it. A host that
// gave everything back sees nothing; in strict mode a report that is not empty ends the process
// with a non-zero status, so that an integrator's CI notices.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "fastrpc/emu_state.h"

namespace emu {

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char line[2 * detail::kLineCapacity];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  return line;
}

const char* plural(size_t n, const char* one, const char* many) { return n == 1 ? one : many; }

}  // namespace

ExitReport exitReport() {
  auto& s = detail::state();
  std::lock_guard<std::mutex> lock(s.mu);
  ExitReport r;
  for (const auto& [handle, session] : s.sessions) r.sessions.push_back({handle, session->uri, session->dead});
  for (const auto& [addr, block] : s.blocks) {
    r.blocks.push_back({reinterpret_cast<void*>(addr), block.size, block.fd});
  }
  for (const auto& [addr, region] : s.regions) {
    r.registrations.push_back({reinterpret_cast<void*>(addr), region.size, region.fd});
  }
  // Asked only when there is something to count, so that a run without mistakes does not read
  // the variable here.
  if (s.counters.misuses > 0 && detail::strictMode()) {
    r.mistakes = s.counters.misuses;
    r.firstMistake = s.checker.firstLine.data();
  }
  return r;
}

std::vector<std::string> ExitReport::lines() const {
  std::vector<std::string> out;
  if (!sessions.empty() || !blocks.empty() || !registrations.empty()) leftOverLines(out);
  if (mistakes == 1) {
    out.push_back(firstMistake.empty()
                      ? "at exit: strict mode: 1 mistake of the host was reported; fix it"
                      : format("at exit: strict mode: 1 mistake of the host was reported: %s; fix "
                               "it",
                               firstMistake.c_str()));
  } else if (mistakes > 1) {
    out.push_back(format("at exit: strict mode: %llu mistakes of the host were reported%s%s; fix "
                         "each line above",
                         static_cast<unsigned long long>(mistakes),
                         firstMistake.empty() ? "" : ", the first: ", firstMistake.c_str()));
  }
  return out;
}

void ExitReport::leftOverLines(std::vector<std::string>& out) const {
  out.push_back(format("at exit: %zu %s, %zu rpcmem %s and %zu %s were not given back",
                       sessions.size(), plural(sessions.size(), "session", "sessions"),
                       blocks.size(), plural(blocks.size(), "block", "blocks"),
                       registrations.size(),
                       plural(registrations.size(), "registration", "registrations")));
  for (const SessionInfo& session : sessions) {
    if (session.dead) {
      // The host saw the restart as a failed call and stopped there: its recovery is missing.
      out.push_back(format("at exit: session 0x%llx, opened with \"%s\", died in a DSP restart "
                           "and was never closed: after a call fails with 0x%x, close the "
                           "session (QnnDspAlgoDeinit) and open a new one (QnnDspAlgoInit)",
                           static_cast<unsigned long long>(session.handle), session.uri.c_str(),
                           kErrConnectionLost));
      continue;
    }
    out.push_back(format("at exit: session 0x%llx is still open, opened with \"%s\": close it "
                         "(QnnDspAlgoDeinit) before the process ends",
                         static_cast<unsigned long long>(session.handle), session.uri.c_str()));
  }
  for (const BlockInfo& b : blocks) {
    out.push_back(format("at exit: rpcmem block at %p of %d bytes (descriptor %d) is still "
                         "allocated: rpcmem_free it",
                         b.addr, b.size, b.fd));
  }
  for (const Registration& r : registrations) {
    out.push_back(format("at exit: registration of %p, %d bytes under descriptor %d is still "
                         "live: remove it with remote_register_buf(addr, size, -1)",
                         r.addr, r.size, r.fd));
  }
}

namespace {

// Runs when the process ends normally (exit, or a return from main), or when libcdsprpc.so is
// unloaded. A process that ends with _exit, as a forked test child does, writes nothing.
__attribute__((destructor)) void writeExitReport() {
  try {
    const std::vector<std::string> lines = exitReport().lines();
    if (lines.empty()) return;
    for (const std::string& line : lines) {
      fprintf(stderr, "libcdsprpc (emulator): %s\n", line.c_str());
    }
    if (detail::strictMode()) {
      fprintf(stderr, "libcdsprpc (emulator): strict mode: exit status %d\n", kStrictExitStatus);
      fflush(nullptr);
      _exit(kStrictExitStatus);
    }
  } catch (...) {
  }
}

}  // namespace

}  // namespace emu
