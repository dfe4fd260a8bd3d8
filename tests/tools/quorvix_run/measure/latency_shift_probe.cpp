// Prints quorvix-run's comparison of frame-call times, for scipy and numpy to check: reads pairs of
// lines from standard input, the subject's ticks then the baseline's, and prints for each pair
// "baselineMedian subjectMedian shift low high mannWhitneyP".
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "latency_shift.h"

namespace {

std::vector<int64_t> ticksOfLine(const std::string& line) {
  std::istringstream in(line);
  std::vector<int64_t> ticks;
  int64_t t = 0;
  while (in >> t) ticks.push_back(t);
  if (!in.eof()) throw std::invalid_argument("not a list of integer ticks: " + line);
  return ticks;
}

}  // namespace

int main() {
  std::string subjectLine, baselineLine;
  try {
    while (std::getline(std::cin, subjectLine) && std::getline(std::cin, baselineLine)) {
      const quorvix_run::LatencyShift s =
          quorvix_run::compareLatencies(ticksOfLine(subjectLine), ticksOfLine(baselineLine));
      std::printf("%.17g %.17g %.17g %.17g %.17g %.17g\n", s.baselineMedian, s.subjectMedian,
                  s.shift, s.low, s.high, s.mannWhitneyP);
    }
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "latency_shift_probe: %s\n", e.what());
    return 1;
  }
  return 0;
}
