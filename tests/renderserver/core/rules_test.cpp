// The render server's small rules: the job answer's bytes, adapter run limits, the process
// lines of adapter output, task runs of a block and the job names the work folder accepts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "renderserver/core/adapterjobserver.h"
#include "renderserver/core/jobresponse.h"
#include "renderserver/core/theserver.h"

namespace {

// Calls the rule functions directly with fixed inputs, so no server, socket or clock is needed and
// each test stands alone. The job answer is checked as raw bytes, with this helper turning the
// header into lowercase hex, two digits a byte, and is then read back into a struct. Rules with
// many edge inputs are tables walked by one loop, which streams the input into the failure message
// so that the failing row can be told apart.
std::string Hex(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

TEST(JobResponse, BytesAreFlagsZeroAndTheUtf8Reason) {
  tag_NEWJOBRESPONSE answer;
  answer.Flags = JOBRESPONSE_REFUSED | JOBRESPONSE_REJECTED;
  answer.SetReason(L"Adapter rejected job J\u00e9: nope");
  uint8_t bytes[kJobResponseBytes];
  // The 0xAA fill makes any byte the writer leaves untouched show up in the checks of the header
  // and of the zero tail; a zeroed buffer would hide it.
  std::memset(bytes, 0xAA, sizeof bytes);
  gWriteJobResponse(answer, bytes);
  EXPECT_EQ(Hex(bytes, 8), "8100000000000000");
  const std::string reason = "Adapter rejected job J\xc3\xa9: nope";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes + 8), reason.size()), reason);
  for (size_t i = 8 + reason.size(); i < kJobResponseBytes; ++i) ASSERT_EQ(bytes[i], 0) << i;

  tag_NEWJOBRESPONSE back;
  gReadJobResponse(bytes, back);
  EXPECT_EQ(back.Flags, 0x81);
  EXPECT_STREQ(back.Reason, answer.Reason);
}

TEST(JobResponse, ALongReasonIsCutAtACharacterBoundaryAndStaysTerminated) {
  tag_NEWJOBRESPONSE answer;
  answer.Flags = JOBRESPONSE_SEND_ARCHIVE;
  answer.SetReason(std::wstring(200, L'\u00e9').c_str());  // 400 bytes in UTF-8
  uint8_t bytes[kJobResponseBytes];
  gWriteJobResponse(answer, bytes);
  EXPECT_EQ(Hex(bytes, 8), "0200000000000000");
  const size_t length = strnlen(reinterpret_cast<char*>(bytes + 8), 256);
  EXPECT_EQ(length, 254u);  // 127 whole characters; the 128th would not leave room for the zero
  EXPECT_EQ(bytes[8 + 254], 0);
}

// The expected limit is the timeout less 10000 ms, but at least 1000: 11000 gives exactly 1000 and
// 11001 gives 1001, while 5000 is lifted to 1000. The last two rows lie above the signed 32-bit
// range, so the arithmetic has to stay unsigned.
TEST(AdapterRunLimit, StaysBelowTheServerTimerWithoutWrappingOrVanishing) {
  struct Case {
    uint32_t timeout, fallback, limit;
  } cases[] = {
      {1200000, 1200000, 1190000},
      {0, 1200000, 1190000},           // 0 stands for the default
      {5000, 30000, 1000},             // below 10000: no wrap to 49 days
      {11000, 30000, 1000},
      {11001, 30000, 1001},
      {3600000000u, 3600000000u, 3599990000u},
      {0xFFFFFFFFu, 30000, 0xFFFFFFFFu - 10000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gAdapterRunLimit(c.timeout, c.fallback), c.limit) << c.timeout;
  }
}

// One blank or none may stand before processId=, and the digits must end at white space or at the
// end of the text, so "12x" gives nothing. A number beyond 32 bits is dropped, not truncated. The
// last row differs from the accepted "8 and more" in its length of 162 characters, which is enough
// to have the line ignored.
TEST(ProcessStartedLines, EveryWellFormedLineNamesAProcess) {
  struct Case {
    std::wstring output;
    std::vector<uint32_t> ids;
  } cases[] = {
      {L"[ServerMessage]ProcessStarted processId=123\n", {123}},
      {L"x\n[ServerMessage]ProcessStarted processId=5\r\nTasksubmit adapter: hi\n"
       L"[ServerMessage]ProcessStarted processId=6\n",
       {5, 6}},
      {L"[ServerMessage]ProcessStartedprocessId=7", {7}},
      {L"[ServerMessage]ProcessStarted processId=8 and more", {8}},
      {L"[ServerMessage]ProcessStarted  processId=9\n", {}},  // two blanks
      {L"[ServerMessage]ProcessStarted processId=12x\n", {}},
      {L"[ServerMessage]ProcessStarted processId=\n", {}},
      {L"[ServerMessage]ProcessStarted processId=99999999999\n", {}},
      {L"[ServerMessage]Progress 50\n", {}},
      {std::wstring(L"[ServerMessage]ProcessStarted processId=4 ") + std::wstring(120, L'x'), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseProcessStarted(c.output.c_str()), c.ids) << c.output;
  EXPECT_TRUE(ParseProcessStarted(nullptr).empty());
}

TEST(TaskRuns, ConsecutiveNumbersFormOneRun) {
  // Copies the list into hTask without a bounds check, so a new case must fit the block's array.
  auto runs = [](std::vector<uint32_t> tasks) {
    tagTASKBLOCK block{};
    block.count = static_cast<int32_t>(tasks.size());
    for (size_t i = 0; i < tasks.size(); ++i) block.hTask[i] = tasks[i];
    return gTaskRuns(block);
  };
  using Runs = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(runs({5, 6, 7, 9}), (Runs{{5, 3}, {9, 1}}));
  EXPECT_EQ(runs({3}), (Runs{{3, 1}}));
  // Runs follow the block's order and nothing is sorted: 9 and 10 stay apart because 8 stands
  // between them.
  EXPECT_EQ(runs({9, 8, 10}), (Runs{{9, 1}, {8, 1}, {10, 1}}));
  EXPECT_EQ(runs({}), Runs{});
  tagTASKBLOCK wild{};
  wild.count = 500;  // never read past the block
  // Equal neighbours do not join a run, so the number of runs equals the number of entries read:
  // 59, not the claimed 500.
  for (uint32_t& t : wild.hTask) t = 1;
  EXPECT_EQ(gTaskRuns(wild).size(), 59u);
}

// "." and ".." are refused as whole names, not for their dots, which is why "..." and
// "UTF16_AAB.CC" pass.
TEST(JobNames, OnlyPlainNamesBecomeWorkFolderFiles) {
  struct Case {
    const wchar_t* name;
    bool safe;
  } cases[] = {
      {L"Final comp", true}, {L"UTF16_AAB.CC", true}, {L"", false},      {L".", false},
      {L"..", false},        {L"../x", false},        {L"a/b", false},   {L"a\\b", false},
      {L"c:x", false},       {L"a*b", false},         {L"a?b", false},   {L"a\"b", false},
      {L"a<b", false},       {L"a>b", false},         {L"a|b", false},   {L"a\nb", false},
      {L"a\x7f", false},     {L"...", true},          {nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(gIsSafeJobName(c.name), c.safe) << (c.name ? c.name : L"(null)");
}

}  // namespace
