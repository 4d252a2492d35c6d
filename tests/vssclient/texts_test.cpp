/*
 * Checks how snapshot-service result codes become text. GetHResultName gives the name of a known
 * code and the system message for any other. The two VssCodeTranslator tables and TranslateVssCode
 * handle codes that no table holds. vssErrorText builds a sentence from an operation kind, a code
 * and an operation name. Expected strings are either literal or built from
 * platform::systemMessage, so the checks hold whatever message text the host gives.
 */
#include <gtest/gtest.h>

#include "platform/error.h"
#include "winutil/vssclient/vss_codes.h"
#include "winutil/wide_text.h"

namespace {

// Kind 2 of vssErrorText yields this sentence followed by two spaces, whatever code is passed.
const std::string timeoutSentence =
    "Volume Shadow Copy timed out while executing 'VssClient::DoSnapshotSet'.  This happens most often if one "
    "or more writers takes longer than expected to synchronize its data.  This problem is intermittent, and "
    "can sometimes be resolved by increasing the amount of time the Tolvex Backup Agent waits for completion.  "
    "Set the -t command line option in the service startup parameters to change this value.  Run kestrad.exe "
    "-h for more information.";

TEST(ResultCodeNames, KnownCodesAndTheSystemTextForTheRest) {
  struct Case {
    std::uint32_t code;
    std::wstring name;
  } cases[] = {
      {0x80042301, L"VSS_E_BAD_STATE"},
      {0x0004230B, L"VSS_S_ASYNC_CANCELLED"},
      {0x8004231F, L"VSS_E_INSUFFICIENT_STORAGE"},
      {0x0, L"S_OK"},
      {0x1, L"S_FALSE"},
      {0x8000FFFF, L"E_UNEXPECTED"},
      {0x8007000E, L"E_OUTOFMEMORY"},
  };
  // The code is streamed in hex into the failure message, so a mismatch names its case.
  for (const auto& c : cases) EXPECT_EQ(GetHResultName(c.code), c.name) << std::hex << c.code;

  // Not in any table: the system's text (with its line end), else a placeholder.
  const std::string denied = platform::systemMessage(0x80070005);
  // Requires the host to have text for this code, so the system-text branch is the one exercised;
  // the next code may go either way.
  ASSERT_FALSE(denied.empty());
  EXPECT_EQ(GetHResultName(0x80070005), winutil::widen(denied));
  const std::string gap = platform::systemMessage(0x80042305);
  // Whether the host has a message for this code varies, so the expected value follows the same
  // rule: the placeholder only when the system text is empty.
  EXPECT_EQ(GetHResultName(0x80042305), gap.empty() ? L"<Unknown error code>" : winutil::widen(gap));
}

TEST(ResultCodeNames, UnknownCodesInTheTranslators) {
  // A code absent from a table comes back as lowercase hex with a line end; the descriptions table
  // adds a fixed note after a colon.
  EXPECT_EQ(VssCodeTranslator::names().translate(0x8004231C), L"0x8004231c\n");
  EXPECT_EQ(VssCodeTranslator::descriptions().translate(0x8004231C),
            L"0x8004231c: Unable to display error message.\n");
  // TranslateVssCode falls back to the hex code plus the system message and a line end, while a
  // code it knows gives its description with no line end.
  EXPECT_EQ(TranslateVssCode(0x80070005),
            L"0x80070005: " + winutil::widen(platform::systemMessage(0x80070005)) + L"\n");
  EXPECT_EQ(TranslateVssCode(0x80042319),
            L"The writer is not responding.  It is possible that reducing the system load can resolve the problem.");
}

TEST(VssErrorText, SentenceCodeAndDescription) {
  struct Case {
    std::uint32_t kind, code;
    std::string text;
  } cases[] = {
      {0, 0x00042309,
       "An error occured while executing VSS operation 'op'.  VSS_S_ASYNC_PENDING - An asynchronous operation is "
       "pending."},
      {1, 0x80070005, "An error occurred during the asynchronous execution of VSS operation 'op'.  0x80070005"},
      {0, 0x8000FFFF, "An error occured while executing VSS operation 'op'.  0x8000ffff"},
      {7, 0x80042306,
       "An error occured while executing VSS operation 'op'.  VSS_E_PROVIDER_VETO - A provider error occured.  "
       "The provider logged the error in the Application Event Log."},
  };
  for (const auto& c : cases) EXPECT_EQ(winutil::vssErrorText(c.kind, c.code, "op"), c.text);
}

TEST(VssErrorText, TimeOutCarriesNoCode) {
  // Zero, named and unnamed codes alike leave the kind 2 text unchanged.
  for (std::uint32_t code : {0x0u, 0x00042309u, 0x80042313u, 0x12345678u})
    EXPECT_EQ(winutil::vssErrorText(2, code, "VssClient::DoSnapshotSet"), timeoutSentence + "  ");
}

}  // namespace
