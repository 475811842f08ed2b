// The quoted form of texts inside messages and log entries.
#include <gtest/gtest.h>

#include "json/quote.h"

namespace dravo::json {
namespace {

TEST(JsonQuote, EscapesWhatCannotBeShownOnOneLine) {
  EXPECT_EQ(QuoteText("abc"), "\"abc\"");
  EXPECT_EQ(QuoteText("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(QuoteText("\n\t\x01\x7f"), "\"\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(QuoteText("\xe4\xbb\xb7"), "\"\xe4\xbb\xb7\"");  // valid UTF-8 stays
  EXPECT_EQ(QuoteText("\xff"), "\"\\xff\"");
  EXPECT_EQ(QuoteText(std::string("\a\b\f\v\r\0", 6)), R"("\a\b\f\v\r\x00")");
}

}  // namespace
}  // namespace dravo::json
