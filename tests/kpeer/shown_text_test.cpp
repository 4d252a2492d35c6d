// Text from outside kpeer in a line of output: what could end, split or
// redraw a line, and the escape character, as %HH; the rest as it is.
#include "peer/cli/shown_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(KpeerShownText, EscapesWhatCouldBreakALineAndNothingElse) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"docs\\README.md", "docs\\README.md"},
      {"new\nline", "new%0Aline"},
      {"cr\rtab\t", "cr%0Dtab%09"},
      {std::string("nul\0", 4), "nul%00"},
      {"\x1b[2Jesc\x7f", "%1B[2Jesc%7F"},
      {"100%", "100%25"},
      {"%0A", "%250A"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8 letters stay
      {"nel\xc2\x85 csi\xc2\x9b", "nel%C2%85 csi%C2%9B"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls%E2%80%A8ps%E2%80%A9"},
      {"cut\xc2", "cut\xc2"},  // a sequence cut short is no line break
      {"\xe2\x80", "\xe2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(kpeer::shownText(c.text), c.shown) << c.shown;
}

}  // namespace
