// The protocol's byte formats and text helpers without a connection: the 836-byte
// settings record and the 132-byte task-name record at their offsets, command-line
// tokens, the part of a job log that is sent, and the table of work lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/core/textcodec.h"
#include "manager/protocol/cmdparser.h"
#include "manager/protocol/joblogread.h"
#include "datamodel/config/wirerecords.h"
#include "manager/protocol/worklists.h"
#include "platform/clock/clock.h"
#include "tests/manager/jobfixture.h"

namespace {

uint32_t LE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

tagManagerSettings SampleSettings() {
  tagManagerSettings s{};
  s.RetryFailedServers = 1;
  s.RetryCount = 3;
  s.TimeBetweenRetries = 0x11223344;
  s.DropBoxInterval = 500;
  s.ServerCoolOffTime = 60000;
  s.MaxConcurrentAssignments = 5;
  s.ClientNotifyDelay = 7;
  s.DontBlockTasks = 1;
  s.EnableJobPath = 1;
  wcscpy(s.Win32Path, L"\\\\farm\\jobs");
  wcscpy(s.UnixPath, L"/mnt/jobs");
  s.DefJobHandling = 4;
  s.ArchiveDays = 9;
  s.DeleteDays = 10;
  s.DisableContextSwitch = 1;
  s.UseServerLimit = 1;
  s.ServerLimit = -2;
  s.TaskErrorLimit = 6;
  s.UseTaskErrorLimit = 1;
  s.ManagerMAC = MakeMac(0x42);
  return s;
}

TEST(SettingsRecord, FieldsAtTheirOffsets) {
  uint8_t r[kSettingsRecordSize];
  std::memset(r, 0xEE, sizeof r);
  WriteSettingsRecord(SampleSettings(), L"mail.example", r);
  EXPECT_EQ(LE32(r + 0), 1u);
  EXPECT_EQ(LE32(r + 4), 3u);
  EXPECT_EQ(std::vector<uint8_t>(r + 8, r + 12), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(LE32(r + 12), 500u);
  EXPECT_EQ(LE32(r + 16), 60000u);
  EXPECT_EQ(LE32(r + 20), 5u);
  EXPECT_EQ(LE32(r + 24), 7u);
  EXPECT_EQ(r[28], 1);
  EXPECT_EQ(r[29], 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r + 30)), "\\\\farm\\jobs");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r + 286)), "/mnt/jobs");
  EXPECT_EQ(r[542], 0);
  EXPECT_EQ(r[543], 0);
  EXPECT_EQ(LE32(r + 544), 4u);
  EXPECT_EQ(LE32(r + 548), 9u);
  EXPECT_EQ(LE32(r + 552), 10u);
  EXPECT_EQ(r[556], 1);
  EXPECT_EQ(r[557], 1);
  EXPECT_EQ(LE32(r + 560), 0xFFFFFFFEu);
  EXPECT_EQ(LE32(r + 564), 6u);
  EXPECT_EQ(r[568], 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r + 569)), "mail.example");
  EXPECT_EQ(r[825] | r[826] | r[827], 0);
  EXPECT_EQ(std::vector<uint8_t>(r + 828, r + 836), (std::vector<uint8_t>{0x02, 0, 0, 0, 0, 0x42, 0, 0}));

  tagManagerSettings back{};
  std::wstring mail;
  ReadSettingsRecord(r, back, mail);
  EXPECT_EQ(mail, L"mail.example");
  EXPECT_EQ(std::wstring(back.Win32Path), L"\\\\farm\\jobs");
  EXPECT_EQ(back.ServerLimit, -2);
  EXPECT_EQ(back.TimeBetweenRetries, 0x11223344u);
  EXPECT_EQ(back.ManagerMAC, MakeMac(0x42));
}

TEST(SettingsRecord, TextsAreCutWholeAndReadWithoutTerminator) {
  tagManagerSettings s = SampleSettings();
  // 200 two-byte characters do not fit 255 bytes: 127 whole characters are kept.
  std::wstring longText(200, L'\u00E9');
  wcscpy(s.Win32Path, longText.c_str());
  uint8_t r[kSettingsRecordSize];
  WriteSettingsRecord(s, L"", r);
  EXPECT_EQ(std::strlen(reinterpret_cast<char*>(r + 30)), 254u);
  EXPECT_EQ(r[30 + 254], 0);
  // A peer's field filled to its end without a zero is read to the end of the field only.
  std::memset(r + 286, 'a', 256);
  tagManagerSettings back{};
  std::wstring mail;
  ReadSettingsRecord(r, back, mail);
  EXPECT_EQ(std::wstring(back.Win32Path), std::wstring(127, L'\u00E9'));
  EXPECT_EQ(std::wstring(back.UnixPath), std::wstring(255, L'a'));
  EXPECT_EQ(back.DefJobHandling, 4u);  // the next field is untouched
}

TEST(TaskNameRecord, StateThenZeroTerminatedName) {
  uint8_t r[kTaskNameRecordSize];
  std::memset(r, 0xEE, sizeof r);
  WriteTaskNameRecord(2, L"Frame \u00E9 7", r);
  EXPECT_EQ(LE32(r), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r + 4)), "Frame \xC3\xA9 7");
  EXPECT_EQ(r[4 + 10], 0);
  EXPECT_EQ(r[131], 0);
  uint32_t value = 0;
  std::wstring name;
  ReadTaskNameRecord(r, value, name);
  EXPECT_EQ(value, 2u);
  EXPECT_EQ(name, L"Frame \u00E9 7");
}

TEST(CommandLine, TokensCaseAndReadings) {
  MgrCmdParser p;
  p.Parse(L"SET JobDescr 0X1F  Some Text\there");
  EXPECT_EQ(p.VerbId(), kVerbSet);
  EXPECT_EQ(p.NounId(), kNounJobDescr);
  EXPECT_EQ(p.Arg1(), L"0x1f");
  EXPECT_EQ(p.Arg2(), L"Some");
  std::wstring rest;
  ASSERT_TRUE(p.RestAfterWords(3, rest));
  EXPECT_EQ(rest, L"Some Text\there");
  p.Parse(L"get");
  EXPECT_EQ(p.NounId(), kNounUnknown);
  EXPECT_FALSE(p.RestAfterWords(3, rest));
  p.Parse(L"kill " + std::wstring(2000, L'a'));
  EXPECT_EQ(p.VerbId(), kVerbKill);
  EXPECT_EQ(p.Noun().size(), kMaxTokenLength);
  p.Parse(L"frob x");
  EXPECT_EQ(p.VerbId(), kVerbUnknown);
  EXPECT_EQ(LookupNoun(L"srvwlist"), kNounSrvWList);
  EXPECT_EQ(LookupNoun(L"jobsrverrorlst"), kNounJobSrvErrorLst);

  const struct {
    const wchar_t* text;
    bool yes;
  } yesNo[] = {{L"on", true}, {L"ON", true}, {L"1", true}, {L"Yes", true}, {L"y", true},
               {L"off", false}, {L"no", false}, {L"", false}, {L"0", false}, {L"o", false}};
  for (const auto& t : yesNo) EXPECT_EQ(YesNoValue(t.text), t.yes) << fc::WideToUtf8(t.text);
  EXPECT_EQ(LeadingInt(L"  -12abc"), -12);
  EXPECT_EQ(LeadingInt(L"x1"), 0);
  EXPECT_EQ(LeadingUnsigned(L"-1"), 0xFFFFFFFFu);
}

// A file with the given bytes.
std::wstring WriteFile(TempDir& dir, const std::string& bytes) {
  const std::string path = dir.Path() + "/job.log";
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return fc::Utf8ToWide(path);
}

std::string Utf16(const std::wstring& text) { return fc::WideToUtf16LE(text); }

TEST(JobLogPart, Utf16LogKeepsItsMarkAndUnitBoundaries) {
  TempDir dir;
  const std::string bom = "\xFF\xFE";
  const std::wstring path = WriteFile(dir, bom + Utf16(L"one\r\ntwo\r\nthree\r\n"));
  std::string out;
  ASSERT_TRUE(ReadJobLogPart(path, 0, kJobLogReplyLimit, out));
  EXPECT_EQ(out, bom + Utf16(L"one\r\ntwo\r\nthree\r\n"));
  // Skipped lines are counted in units; the rest still starts with the mark.
  ASSERT_TRUE(ReadJobLogPart(path, 2, kJobLogReplyLimit, out));
  EXPECT_EQ(out, bom + Utf16(L"three\r\n"));
  ASSERT_TRUE(ReadJobLogPart(path, 3, kJobLogReplyLimit, out));
  EXPECT_TRUE(out.empty());
  // Cut to the limit: the mark and an even tail, the mark counted.
  ASSERT_TRUE(ReadJobLogPart(path, 0, 9, out));
  EXPECT_EQ(out, bom + Utf16(L"e\r\n"));
  EXPECT_EQ(out.size(), 8u);
}

TEST(JobLogPart, LongLogIsCutToItsTail) {
  TempDir dir;
  std::string log = "\xFF\xFE";
  while (log.size() < 600000) log += Utf16(L"TS:00000001 TM:00001000 SR:node\r\n");
  log += "\x41";  // a half unit being written
  const std::wstring path = WriteFile(dir, log);
  std::string out;
  ASSERT_TRUE(ReadJobLogPart(path, 0, kJobLogReplyLimit, out));
  ASSERT_EQ(out.size(), kJobLogReplyLimit);
  EXPECT_EQ(out.substr(0, 2), "\xFF\xFE");
  const size_t even = log.size() - 1;
  EXPECT_EQ(out.substr(2), log.substr(even - (kJobLogReplyLimit - 2), kJobLogReplyLimit - 2));
  EXPECT_EQ((even - (kJobLogReplyLimit - 2)) % 2, 0u);
}

TEST(JobLogPart, NarrowLogAndMissingFile) {
  TempDir dir;
  const std::wstring path = WriteFile(dir, std::string(1500, 'x') + "\nend\n");
  std::string out;
  ASSERT_TRUE(ReadJobLogPart(path, 1, kJobLogReplyLimit, out));  // 1023 bytes count as a line
  EXPECT_EQ(out, std::string(477, 'x') + "\nend\n");
  ASSERT_TRUE(ReadJobLogPart(path, 0, 4, out));
  EXPECT_EQ(out, "end\n");
  EXPECT_FALSE(ReadJobLogPart(path + L".none", 0, kJobLogReplyLimit, out));
}

TEST(WorkLists, ClaimedOnceByTokenAndExpire) {
  fc::clock::ManualClock clock;
  fc::clock::ScopedClockSource use(clock);
  WorkListTable table;
  auto list = std::make_unique<nrCJobWList>();
  tag_QstJobWList job;
  job.Handle = 42;
  list->push_back(job);
  const uint32_t jobs = table.PutJobs(std::move(list));
  const uint32_t servers = table.PutServers({ServerWorkRecord{}});
  EXPECT_NE(jobs, 0u);
  EXPECT_NE(jobs, servers);
  EXPECT_FALSE(table.ClaimServers(jobs).has_value());  // a token of the other kind
  auto claimed = table.ClaimJobs(jobs);
  ASSERT_NE(claimed, nullptr);
  ASSERT_EQ(claimed->ListCount(), 1);
  EXPECT_EQ(claimed->getJob(0).Handle, 42u);
  EXPECT_EQ(table.ClaimJobs(jobs), nullptr);  // only once
  clock.AdvanceMs(WorkListTable::kLifetimeMs + 1);
  EXPECT_FALSE(table.ClaimServers(servers).has_value());
  EXPECT_EQ(table.Count(), 0u);
  for (size_t i = 0; i < WorkListTable::kCapacity + 5; ++i) table.PutJobs(std::make_unique<nrCJobWList>());
  EXPECT_EQ(table.Count(), WorkListTable::kCapacity);
}

// A list the gateway gave back is handed over once for the next job list and the one kept
// before is let go; it is kept however long no listing comes (a list made anew costs the
// next listing the first touch of all its memory).
TEST(WorkLists, AGivenBackListIsKeptOnceForTheNextHoweverLongItWaits) {
  fc::clock::ManualClock clock;
  fc::clock::ScopedClockSource use(clock);
  WorkListTable table;
  EXPECT_EQ(table.TakeSpareJobs(), nullptr);
  auto first = std::make_unique<nrCJobWList>();
  auto second = std::make_unique<nrCJobWList>();
  const nrCJobWList* kept = second.get();
  table.GiveBackJobs(std::move(first));
  table.GiveBackJobs(std::move(second));
  JobWorkList spare = table.TakeSpareJobs();
  EXPECT_EQ(spare.get(), kept);
  EXPECT_EQ(table.TakeSpareJobs(), nullptr);  // only once
  table.GiveBackJobs(std::move(spare));
  clock.AdvanceMs(10 * WorkListTable::kLifetimeMs);
  EXPECT_EQ(table.TakeSpareJobs().get(), kept);
}

}  // namespace
