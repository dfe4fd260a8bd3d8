// Reading a report page in the report tests: a plot's text, a page of given calls to add to, and
// the groups of every match of a pattern.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "report.h"

namespace quorvix_run {

// The text of the plot `id`, from its <svg> to its </svg>.
inline std::string plot(const std::string& page, const std::string& id) {
  const size_t from = page.find("data-plot=\"" + id + "\"");
  if (from == std::string::npos) return "";
  return page.substr(from, page.find("</svg>", from) - from);
}

// A page of `calls` and `recoveries` (which outlive it) and an empty summary, for a test to add to.
inline RunReport reportOf(const std::vector<FrameCall>& calls,
                          const std::vector<Recovery>& recoveries) {
  RunReport r;
  r.calls = &calls;
  r.recoveries = &recoveries;
  r.summary = nlohmann::ordered_json::object();
  return r;
}

// Every match of `re` in `text`, each as its groups.
inline std::vector<std::vector<std::string>> matches(const std::string& text,
                                                     const std::string& re) {
  std::vector<std::vector<std::string>> out;
  const std::regex r(re);
  for (std::sregex_iterator i(text.begin(), text.end(), r), end; i != end; ++i) {
    std::vector<std::string> groups;
    for (size_t g = 1; g < i->size(); ++g) groups.push_back((*i)[g]);
    out.push_back(groups);
  }
  return out;
}

}  // namespace quorvix_run
