/*
 * Checks how errors gather context and keep their structured causes on the way up through Result
 * and Status. The small helpers provide a failure that passes through two layers of context.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "base/result.hpp"

namespace zirk {
namespace {

// Returns the length of the text, not a port number, so "80" gives 2.
Result<int> parse_port(std::string_view text) {
  if (text.empty()) return Error("empty port");
  return static_cast<int>(text.size());
}

Result<int> read_config() {
  return parse_port("").context("reading port").context("loading settings");
}

TEST(ErrorTest, ContextChainsOutermostFirst) {
  auto result = read_config();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain_text(), "loading settings: reading port: empty port");
  EXPECT_EQ(result.error().message(), "empty port");
}

TEST(ErrorTest, ContextLeavesValuesAlone) {
  auto result = parse_port("80").context("reading port");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 2);
}

TEST(ErrorTest, StatusCarriesStructuredCauses) {
  Error error("request failed");
  // Causes set on the innermost error must survive both the move into a Status and the added
  // context.
  error.http_status = 429;
  error.matrix = MatrixCause{.errcode = "M_LIMIT_EXCEEDED", .error = "slow down", .retry_after_ms = 1500};
  Status status = std::move(error);
  status = std::move(status).context("sending message");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().chain_text(), "sending message: request failed");
  EXPECT_EQ(status.error().matrix->retry_after_ms, 1500);
  EXPECT_EQ(status.error().http_status, 429);
}

TEST(ErrorTest, OsErrorKeepsTheCodeAndTheSystemText) {
  auto error = os_error(ENOENT);
  EXPECT_EQ(error.os_errno, ENOENT);
  // Compares with the library's own text because the wording differs between platforms.
  EXPECT_EQ(error.message(), std::error_code(ENOENT, std::generic_category()).message());
}

}  // namespace
}  // namespace zirk
