#include "loss_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace quorvix_run {
namespace {

// A loss beyond the bound shows as beyond it; one within it, or no bound, keeps two decimals.
TEST(LossText, ALossBeyondTheBoundIsPrintedInDigitsThatExceedIt) {
  const struct {
    double gain;
    std::optional<double> bound;
    const char* text;
  } rows[] = {
      {-0.000114, 0.0, "-0.000114"},  // would read -0.00, no loss at all
      {-0.5000114, 0.5, "-0.5000114"},
      {-0.000114, std::nullopt, "-0.00"},
      {-0.000114, 0.001, "-0.00"},  // kept: the rounded figure tells no lie
      {-1.234, 0.5, "-1.23"},       // exceeded, and shown so in two decimals
      {0.25, 0.0, "+0.25"},
      {-std::numeric_limits<double>::infinity(), 0.0, "-inf"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(gainText(row.gain, row.bound), row.text) << row.gain;
  }
}

}  // namespace
}  // namespace quorvix_run
