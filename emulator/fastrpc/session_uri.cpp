/*
 * Cuts a session URI apart from front to back by shrinking one view of it, and writes the caller's
 * struct only after every check has passed, so a refused URI leaves it untouched.
 */
#include "fastrpc/session_uri.h"

namespace emu::detail {

bool parseSessionUri(std::string_view uri, SessionUri* out) {
  constexpr std::string_view kScheme = "file:///";
  if (uri.substr(0, kScheme.size()) != kScheme) return false;
  uri.remove_prefix(kScheme.size());

  size_t query = uri.find('?');
  if (query == std::string_view::npos) return false;
  std::string_view file = uri.substr(0, query);
  if (file.empty() || file.find('/') != std::string_view::npos) return false;
  uri.remove_prefix(query + 1);

  size_t amp = uri.find('&');
  std::string_view entry = uri.substr(0, amp);
  // Without the '=' test, "?_modver=1&_dom=x" would pass "_modver=1" off as the entry symbol.
  if (entry.empty() || entry.find('=') != std::string_view::npos) return false;

  SessionUri parsed;
  parsed.skelFile = file;
  parsed.entry = entry;
  bool haveModver = false;
  bool haveDomain = false;
  while (amp != std::string_view::npos) {
    // `amp` is an offset into the current view, so cut before searching again. A trailing '&'
    // leaves an empty parameter, refused below for lacking '='.
    uri.remove_prefix(amp + 1);
    amp = uri.find('&');
    std::string_view param = uri.substr(0, amp);
    size_t eq = param.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = param.substr(0, eq);
    std::string_view value = param.substr(eq + 1);
    if (value.empty()) return false;
    // A repeated key fails its flag test and falls through to the refusal.
    if (key == "_modver" && !haveModver) {
      parsed.modver = value;
      haveModver = true;
    } else if (key == "_dom" && !haveDomain) {
      parsed.domain = value;
      haveDomain = true;
    } else {
      return false;
    }
  }
  if (!haveModver || !haveDomain) return false;
  *out = std::move(parsed);
  return true;
}

}  // namespace emu::detail
