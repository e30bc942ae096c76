// Info records: the documents as the protocol carries them, their round trips, and what a
// partial document leaves in the record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "datamodel/records/inforecords.h"
#include "tests/datamodel/records/record_test_util.h"

namespace {

// Each record is filled with known values, saved into its document and printed, and the printed
// text is then parsed into a second object and loaded back for comparison. Client and manager info
// carry their record in the member Info, while the schedule and the alerts take the caller's
// record in Save and Load. Parse has to come before Load, which moves the element values into the
// record and returns false when a required one is missing. The sample system info and its printed
// text below state the same values twice, so a change to one needs the same change to the other.
tag_GSYSINFO SampleSysInfo() {
  tag_GSYSINFO s{};
  s.TotalMemory = 1073741824u;
  s.TotalMemoryF = 1073741824.0f;
  s.NumCpus = 8;
  std::wcscpy(s.Platform, L"Linux 6.1");
  std::wcscpy(s.User, L"ana");
  std::wcscpy(s.ComputerName, L"render01");
  s.Mac = tag_GMAC{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x00, 0x00}};
  s.WorkDiskSpace = 5120;
  std::wcscpy(s.IPAddress, L"10.0.0.7");
  return s;
}

// The eight leading blanks fit a SystemInfo one level below the root. The spelling WorkDiskSPace
// differs from the field name and is part of the expected text. The eight Mac bytes print as
// sixteen hex digits, the two trailing zero bytes included, and the float prints without rounding
// because 1073741824 is a power of two.
const wchar_t* kSampleSysInfoText =
    L"        <TotalMemory>1073741824</TotalMemory>\n"
    L"        <TotalMemoryF>1073741824.000000</TotalMemoryF>\n"
    L"        <NumCpus>8</NumCpus>\n"
    L"        <Platform>Linux 6.1</Platform>\n"
    L"        <User>ana</User>\n"
    L"        <ComputerName>render01</ComputerName>\n"
    L"        <Mac>001A2B3C4D5E0000</Mac>\n"
    L"        <WorkDiskSPace>5120</WorkDiskSPace>\n"
    L"        <IPAddress>10.0.0.7</IPAddress>\n";

// Compares field by field, with the texts up to their terminator, so bytes behind a terminator do
// not count. The EXPECT checks let one run report several differing fields.
void ExpectSameSysInfo(const tag_GSYSINFO& a, const tag_GSYSINFO& b) {
  EXPECT_EQ(a.TotalMemory, b.TotalMemory);
  EXPECT_EQ(a.TotalMemoryF, b.TotalMemoryF);
  EXPECT_EQ(a.NumCpus, b.NumCpus);
  EXPECT_STREQ(a.Platform, b.Platform);
  EXPECT_STREQ(a.User, b.User);
  EXPECT_STREQ(a.ComputerName, b.ComputerName);
  EXPECT_EQ(a.Mac, b.Mac);
  EXPECT_EQ(a.WorkDiskSpace, b.WorkDiskSpace);
  EXPECT_STREQ(a.IPAddress, b.IPAddress);
}

TEST(ClientInfo, DocumentKeepsItsElementNamesAndRoundTrips) {
  nrCClientInfo info;
  EXPECT_EQ(info.Info.Version, 300u);
  info.Info.UdpPort = 29999;
  info.Info.Controler = 1;
  info.Info.SysInfo = SampleSysInfo();
  ASSERT_TRUE(info.Save());
  // The whole text is compared, which fixes the element order and the indentation as well as the
  // names.
  const std::wstring expected = std::wstring(kDecl) +
                                L"<ClientInfo>\n"
                                L"    <Version>300</Version>\n"
                                L"    <UdpPort>29999</UdpPort>\n"
                                L"    <Controler>1</Controler>\n"
                                L"    <SystemInfo>\n" +
                                kSampleSysInfoText +
                                L"    </SystemInfo>\n"
                                L"</ClientInfo>\n";
  EXPECT_EQ(Printed(info), expected);

  nrCClientInfo back;
  // A new object already starts at version 300, so without this reset the version check below
  // would pass even if Load never read the element.
  back.Info.Version = 0;
  ASSERT_TRUE(back.Parse(expected.c_str()));
  ASSERT_TRUE(back.Load());
  EXPECT_EQ(back.Info.Version, 300u);
  EXPECT_EQ(back.Info.UdpPort, 29999);
  EXPECT_EQ(back.Info.Controler, 1);
  ExpectSameSysInfo(back.Info.SysInfo, SampleSysInfo());
}

// Controler is required and its absence makes Load fail, whereas the children of SystemInfo are
// optional and read as zero or empty text.
TEST(ClientInfo, MissingControlerFailsAndEmptySystemInfoReadsZero) {
  nrCClientInfo info;
  ASSERT_TRUE(info.Parse(L"<ClientInfo><Version>300</Version><UdpPort>7</UdpPort><SystemInfo/></ClientInfo>"));
  EXPECT_FALSE(info.Load());
  EXPECT_EQ(info.Info.UdpPort, 7);  // read before the missing element

  nrCClientInfo empty;
  // Filled beforehand so that the zeros expected below can come from nothing but Load overwriting
  // the old values.
  empty.Info.SysInfo = SampleSysInfo();
  ASSERT_TRUE(empty.Parse(
      L"<ClientInfo><Version>1</Version><UdpPort>2</UdpPort><Controler>0</Controler><SystemInfo/></ClientInfo>"));
  ASSERT_TRUE(empty.Load());
  ExpectSameSysInfo(empty.Info.SysInfo, tag_GSYSINFO{});
}

TEST(ManagerInfo, RoundTripsAndKeepsWhatWasReadBeforeAMissingSection) {
  tag_QstManagerInfo record{};
  record.Version = 300;
  record.Servers = 4;
  record.Jobs = -1;
  record.SysInfo = SampleSysInfo();
  // The time prints in another order than its members stand: the third value, 4, goes to the end
  // as "-04", the 29 before it follows the month, and the milliseconds are padded to four digits,
  // 0999.
  record.NetStatus = {1, 2, 3, 4, tag_GTIME{2024, 2, 4, 29, 23, 59, 58, 999}};
  nrCManagerInfo info(&record);
  ASSERT_TRUE(info.Save());
  const std::wstring text = Printed(info);
  // The search text spans two elements to show that SystemInfo directly follows Jobs; the next one
  // runs to the closing root tag, so NetworkStatus must come last.
  EXPECT_NE(text.find(L"<Jobs>-1</Jobs>\n    <SystemInfo>"), std::wstring::npos) << text;
  EXPECT_NE(text.find(L"    <NetworkStatus>\n"
                      L"        <DroppedPackets>1</DroppedPackets>\n"
                      L"        <BadPackets>2</BadPackets>\n"
                      L"        <TcpRequests>3</TcpRequests>\n"
                      L"        <UdpRequests>4</UdpRequests>\n"
                      L"        <BootTime>2024/02/29-23:59:58:0999-04</BootTime>\n"
                      L"    </NetworkStatus>\n"
                      L"</QstManagerInfo>\n"),
            std::wstring::npos)
      << text;

  nrCManagerInfo back;
  ASSERT_TRUE(back.Parse(text.c_str()));
  ASSERT_TRUE(back.Load());
  EXPECT_EQ(back.Info.Servers, 4);
  EXPECT_EQ(back.Info.Jobs, -1);
  ExpectSameSysInfo(back.Info.SysInfo, record.SysInfo);
  EXPECT_EQ(back.Info.NetStatus.UdpRequests, 4u);
  EXPECT_EQ(back.Info.NetStatus.BootTime.millisecond, 999);

  // NetworkStatus is missing here, so Load returns false, yet the values ahead of it, Jobs 5 and
  // NumCpus 3, are already in the record.
  nrCManagerInfo partial;
  ASSERT_TRUE(partial.Parse(L"<QstManagerInfo><Version>300</Version><Servers>2</Servers><Jobs>5</Jobs>"
                            L"<SystemInfo><NumCpus>3</NumCpus></SystemInfo></QstManagerInfo>"));
  EXPECT_FALSE(partial.Load());
  EXPECT_EQ(partial.Info.Jobs, 5);
  EXPECT_EQ(partial.Info.SysInfo.NumCpus, 3u);
}

TEST(ServerSchedule, DocumentAndRoundTrip) {
  // The days run from Sunday to Saturday. The all-hours value prints as 16777215, which is 2^24 -
  // 1, and the -8 shows that a priority keeps its sign.
  tag_QstSrvSchedule s{{1, 2, 3, 4, 5, 6, kScheduleAllHours}, 7, -8};
  nrCServerSchedule doc;
  ASSERT_TRUE(doc.Save(s));
  const std::wstring expected = std::wstring(kDecl) +
                                L"<ServerSchedule>\n"
                                L"    <Schedule>\n"
                                L"        <Sun>1</Sun>\n"
                                L"        <Mon>2</Mon>\n"
                                L"        <Tue>3</Tue>\n"
                                L"        <Wed>4</Wed>\n"
                                L"        <Thu>5</Thu>\n"
                                L"        <Fri>6</Fri>\n"
                                L"        <Sat>16777215</Sat>\n"
                                L"    </Schedule>\n"
                                L"    <Priority>\n"
                                L"        <AttPriority>7</AttPriority>\n"
                                L"        <UnaPriority>-8</UnaPriority>\n"
                                L"    </Priority>\n"
                                L"</ServerSchedule>\n";
  EXPECT_EQ(Printed(doc), expected);
  tag_QstSrvSchedule back{};
  nrCServerSchedule reader;
  ASSERT_TRUE(reader.Parse(expected.c_str()));
  ASSERT_TRUE(reader.Load(back));
  EXPECT_EQ(0, std::memcmp(&back, &s, sizeof s));
}

TEST(ServerSchedule, PartialDocuments) {
  const wchar_t* days = L"<Sun>1</Sun><Mon>2</Mon><Tue>3</Tue><Wed>4</Wed><Thu>5</Thu><Fri>6</Fri><Sat>7</Sat>";
  struct Case {
    std::wstring body;
    bool ok;
    // Wednesday is 4 when the week was read in full, and stays at the preset 99 when Load stopped
    // at the missing day.
    uint32_t expectedWed;
    int32_t att;
    int32_t una;
  } cases[] = {
      // Without Priority the record's priorities stay.
      {std::wstring(L"<ServerSchedule><Schedule>") + days + L"</Schedule></ServerSchedule>", true, 4, 11, 12},
      // A missing priority reads 0.
      {std::wstring(L"<ServerSchedule><Schedule>") + days +
           L"</Schedule><Priority><AttPriority>9</AttPriority></Priority></ServerSchedule>",
       true, 4, 9, 0},
      // A missing day fails after storing the days before it.
      {L"<ServerSchedule><Schedule><Sun>1</Sun><Mon>2</Mon><Tue>3</Tue><Thu>5</Thu></Schedule></ServerSchedule>",
       false, 99, 11, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The presets 99, 11 and 12 occur in none of the documents, so a value that Load left alone
    // can be told from one it stored.
    tag_QstSrvSchedule s{{99, 99, 99, 99, 99, 99, 99}, 11, 12};
    nrCServerSchedule doc;
    ASSERT_TRUE(doc.Parse(c.body.c_str()));
    EXPECT_EQ(doc.Load(s), c.ok);
    // Tuesday stands before the missing day, so it is stored in the failing case too.
    EXPECT_EQ(s.Days[2], 3u);
    EXPECT_EQ(s.Days[3], c.expectedWed);
    EXPECT_EQ(s.AttPriority, c.att);
    EXPECT_EQ(s.UnaPriority, c.una);
  }
}

TEST(Alerts, DocumentAndRoundTrip) {
  tag_NotifyData a{};
  a.Enabled = 1;
  // The flags share one field in the record but print as separate Yes/No elements, with NthTask
  // between Completion and SendEmail. The two flags not set here must print as No rather than be
  // left out.
  a.Flags = NOTIFY_FAILURE | NOTIFY_COMPLETION | NOTIFY_INCLUDESUMMARY;
  a.NthTask = 10;
  std::wcscpy(a.EmailFrom, L"farm@example.org");
  std::wcscpy(a.EmailTo, L"ana@example.org, bo@example.org");
  std::wcscpy(a.EmailServer, L"mail.example.org");
  nrCNotifyData doc;
  ASSERT_TRUE(doc.Save(a));
  const std::wstring expected = std::wstring(kDecl) +
                                L"<Alerts>\n"
                                L"    <Enabled>1</Enabled>\n"
                                L"    <Failure>Yes</Failure>\n"
                                L"    <Progress>No</Progress>\n"
                                L"    <Completion>Yes</Completion>\n"
                                L"    <NthTask>10</NthTask>\n"
                                L"    <SendEmail>No</SendEmail>\n"
                                L"    <IncludeSummary>Yes</IncludeSummary>\n"
                                L"    <EmailFrom>farm@example.org</EmailFrom>\n"
                                L"    <EmailTo>ana@example.org, bo@example.org</EmailTo>\n"
                                L"    <EmailServer>mail.example.org</EmailServer>\n"
                                L"</Alerts>\n";
  EXPECT_EQ(Printed(doc), expected);
  tag_NotifyData back{};
  nrCNotifyData reader;
  ASSERT_TRUE(reader.Parse(expected.c_str()));
  ASSERT_TRUE(reader.Load(back));
  // The comparison covers the bytes behind the text terminators as well, which is why both records
  // start zeroed.
  EXPECT_EQ(0, std::memcmp(&back, &a, sizeof a));
}

TEST(Alerts, PartialDocuments) {
  const std::wstring full =
      L"<Enabled>1</Enabled><Failure>Yes</Failure><Progress>Yes</Progress><Completion>No</Completion>"
      L"<NthTask>5</NthTask><SendEmail>Yes</SendEmail><IncludeSummary>Yes</IncludeSummary>"
      L"<EmailFrom>f</EmailFrom><EmailTo>t</EmailTo><EmailServer>s</EmailServer>";
  // Cuts one element out of the full body, from its opening tag through its closing tag. The 3
  // counts the characters "</" and ">" around the name: for Enabled the closing tag is 7 + 3 = 10
  // long. The name must occur in the full body.
  auto without = [&](const std::wstring& element) {
    std::wstring body = full;
    const size_t start = body.find(L"<" + element + L">");
    const size_t end = body.find(L"</" + element + L">") + element.size() + 3;
    body.erase(start, end - start);
    return L"<Alerts>" + body + L"</Alerts>";
  };
  struct Case {
    std::wstring body;
    bool ok;
    int32_t enabled;
    // Bits are set in document order until a required element is missing. Without NthTask, Failure
    // and Progress give 0x1 | 0x2, and SendEmail's 0x8 is never reached although the text says
    // Yes.
    uint32_t flags;
    int32_t nth;
  } cases[] = {
      {L"<Alerts>" + full + L"</Alerts>", true, 1, 0x1 | 0x2 | 0x8 | 0x10, 5},
      {without(L"Enabled"), true, 0, 0, 0},  // alerts off, everything zero
      {without(L"IncludeSummary"), true, 1, 0x1 | 0x2 | 0x8, 5},
      {without(L"NthTask"), false, 1, 0x1 | 0x2, 0},
      {without(L"Completion"), false, 1, 0x1 | 0x2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    tag_NotifyData a{};
    // No row expects 77 back: once the root is found, Load clears the record, so an NthTask that
    // was not reached reads 0 instead of its old value.
    a.NthTask = 77;
    nrCNotifyData doc;
    ASSERT_TRUE(doc.Parse(c.body.c_str()));
    EXPECT_EQ(doc.Load(a), c.ok);
    EXPECT_EQ(a.Enabled, c.enabled);
    EXPECT_EQ(a.Flags, c.flags);
    EXPECT_EQ(a.NthTask, c.nth);
  }

  // Without the root the record is not touched.
  tag_NotifyData kept{};
  kept.NthTask = 77;
  nrCNotifyData doc;
  // The child is a valid Enabled element, so the refusal rests on the root's name alone.
  ASSERT_TRUE(doc.Parse(L"<Alarm><Enabled>1</Enabled></Alarm>"));
  EXPECT_FALSE(doc.Load(kept));
  EXPECT_EQ(kept.NthTask, 77);
}

// An overlong text is no error: Load succeeds and keeps as many leading characters as fit ahead of
// the terminator.
TEST(InfoRecords, TextsLongerThanTheirFieldsAreCut) {
  const std::wstring ip(100, L'9');
  const std::wstring platform(400, L'p');
  const std::wstring to(300, L't');
  nrCClientInfo client;
  ASSERT_TRUE(client.Parse((L"<ClientInfo><Version>300</Version><UdpPort>1</UdpPort><Controler>0</Controler>"
                            L"<SystemInfo><Platform>" + platform + L"</Platform><IPAddress>" + ip +
                            L"</IPAddress></SystemInfo></ClientInfo>").c_str()));
  ASSERT_TRUE(client.Load());
  // Of the 100 characters 31 remain, with the terminator as the 32nd; Platform likewise keeps 255
  // of its 400.
  EXPECT_EQ(std::wstring(client.Info.SysInfo.IPAddress), ip.substr(0, 31));
  EXPECT_EQ(std::wstring(client.Info.SysInfo.Platform), platform.substr(0, 255));

  tag_NotifyData a{};
  nrCNotifyData alerts;
  // IncludeSummary is left out on purpose or not without effect on the result, since Load accepts
  // alerts that lack it.
  ASSERT_TRUE(alerts.Parse((L"<Alerts><Enabled>1</Enabled><Failure>No</Failure><Progress>No</Progress>"
                            L"<Completion>No</Completion><NthTask>0</NthTask><SendEmail>No</SendEmail>"
                            L"<EmailFrom>f</EmailFrom><EmailTo>" + to + L"</EmailTo><EmailServer>s</EmailServer></Alerts>").c_str()));
  ASSERT_TRUE(alerts.Load(a));
  EXPECT_EQ(std::wstring(a.EmailTo), to.substr(0, 127));
  // EmailServer follows the overlong EmailTo in the document, so this shows that the cut does not
  // disturb the element read next.
  EXPECT_STREQ(a.EmailServer, L"s");
}

}  // namespace
