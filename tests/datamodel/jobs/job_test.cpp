// Job objects: the job description of every record version against golden files, the
// reading rules, names, lists, copies, and the live job's messages to the manager.
#include "datamodel/jobs/job.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "datamodel/api/managerapi.h"
#include "datamodel/jobs/appinfo.h"
#include "foundation/core/wformat.h"
#include "platform/clock/clock.h"

namespace {

// A and B differ only in their fifth byte (4D and 4E). A's condensed text, 001A2B3C4D5E0000, is
// repeated by hand in the Server element of ReadingRules and in the lines expected by
// SendsEachChangeOnce, so a change here must be made there too.
const tag_GMAC kJobServerA = {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x00, 0x00}};
const tag_GMAC kJobServerB = {{0x00, 0x1A, 0x2B, 0x3C, 0x4E, 0x5E, 0x00, 0x00}};

// Binary mode keeps line ends as they are, which the byte-for-byte comparisons need. A file that
// cannot be opened gives an empty string rather than an error.
std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Without FC_SOURCE_DIR the path starts at the current directory, so the tests then have to run
// from the source root.
std::wstring Fixture(const char* name) {
  const char* root = std::getenv("FC_SOURCE_DIR");
  return (std::filesystem::path(root != nullptr ? root : ".") / "tests/datamodel/jobs/fixtures" / name).wstring();
}

// The printed document, with "\n" line ends.
std::wstring Printed(nrXml& xml) {
  // Buffer() may be null, and a std::wstring must not be built from a null pointer, so that case
  // becomes an empty text.
  CSimpleStream stream;
  xml.WriteBuffer(stream);
  return stream.Buffer() != nullptr ? stream.Buffer() : L"";
}

bool Has(const std::wstring& text, const wchar_t* part) { return text.find(part) != std::wstring::npos; }

// Gives each test a directory of its own process, a fixed time zone and a clock that does not run,
// so that saved times come out the same on every machine.
class JobFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    // The process id keeps test processes that run at the same time out of each other's files.
    dir = std::filesystem::temp_directory_path() / ("jobfiles-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Saves the job and writes it to a file; the file's bytes.
  std::string SaveToFile(nrCJob& job) {
    // Save puts the job's values into the document, and only then is the document written; the
    // file is read after Close, when its bytes are complete. The checks are EXPECT because ASSERT
    // cannot be used in a function that returns a value. The file stays behind as out.xml, so a
    // test can load it again.
    const std::wstring path = (dir / "out.xml").wstring();
    EXPECT_TRUE(job.Save());
    EXPECT_TRUE(job.OpenWrite(path.c_str()));
    EXPECT_TRUE(job.Write());
    EXPECT_TRUE(job.Close());
    return ReadBytes(path);
  }

  // A minimal valid job description with the given JobInfo name and Servers element.
  static std::wstring Document(const wchar_t* name, const wchar_t* servers) {
    // Both arguments go in unescaped, so they must already be valid XML text. The servers text
    // lands directly before the closing Job tag, and JobTasksDecideTheCompleteFlag relies on that
    // tag being last when it swaps it for a task table.
    return fc::WFormat(
        L"<Job><JobInfo><Version>222</Version><JobHandle>9</JobHandle><Name>%s</Name>"
        L"<Description>d</Description><JobPriority>1</JobPriority><User>u</User><Computer>c</Computer>"
        L"<Started></Started><Ended></Ended><NumberTasks>0</NumberTasks><TasksCompleted>0</TasksCompleted>"
        L"</JobInfo><JobFlags><Active>Yes</Active><Complete>No</Complete><NonConcurrent>No</NonConcurrent>"
        L"<NonStoppable>No</NonStoppable><IgnoreJobShare>No</IgnoreJobShare></JobFlags>"
        L"<Plugin><PlugName>CmdJob</PlugName><PlugVersion>300</PlugVersion></Plugin>%s</Job>",
        name, servers);
  }

  // Must stay declared before useClock, which is built from it: members are made in this order and
  // destroyed in reverse. ReadingRules reads the year 2014 from this clock for a job with no
  // submission time.
  fc::clock::ManualClock clock;
  fc::clock::ScopedClockSource useClock{clock};
  std::filesystem::path dir;
};

// Each record version loads its golden file and saves it back byte for byte, job-type data
// and unknown sections included. Under a decimal-comma locale where the machine has one:
// numbers (SrvTaskTime) must still read and write with ".".
TEST_F(JobFiles, GoldenFilesSaveBackUnchanged) {
  // Copied into a string because a later setlocale call may overwrite the text behind the returned
  // pointer.
  const std::string previousLocale = std::setlocale(LC_ALL, nullptr);
  // A null result means the locale was not changed, so the test simply goes on in the current one.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
    std::printf("de_DE.UTF-8 is not installed: checking in the current locale only\n");
  }
  struct Case {
    const char* file;
    std::unique_ptr<nrCJob> job;
  };
  // The class decides which values are read and written, so each file is paired with the class of
  // its own version; a lower class would drop the later values, as EarlierVersionsDropLaterValues
  // shows.
  Case cases[] = {
      {"job222.xml", std::make_unique<nrCJob>()},
      {"job230.xml", std::make_unique<nrCJob2>()},
      {"job300.xml", std::make_unique<nrCJob3>()},
      {"job2010.xml", std::make_unique<nrCJob2010>()},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Comes before the load because it gives the job its task table. Without one the tasks in the
    // document are not read.
    c.job->InitPluginData();
    ASSERT_TRUE(c.job->LoadJob(Fixture(c.file).c_str()));
    EXPECT_EQ(SaveToFile(*c.job), ReadBytes(Fixture(c.file)));
  }
  // The locale belongs to the whole process, so the tests that run after this one would otherwise
  // see it too.
  std::setlocale(LC_ALL, previousLocale.c_str());
}

// A queued job keeps its document compact: packed from the job dictionary to a small part of
// its text, and saved back byte for byte, by the job and by a plain copy of its document.
TEST_F(JobFiles, ACompactJobDocumentIsSmallAndSavesBackUnchanged) {
  struct Case {
    const char* file;
    std::unique_ptr<nrCJob> job;
  };
  Case cases[] = {
      {"job222.xml", std::make_unique<nrCJob>()},
      {"job2010.xml", std::make_unique<nrCJob2010>()},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.file);
    c.job->InitPluginData();
    ASSERT_TRUE(c.job->LoadJob(Fixture(c.file).c_str()));
    ASSERT_TRUE(c.job->Save());
    std::string text;
    // The text is measured before Compact, so the sizes compared below are those of the same
    // document in its two forms.
    ASSERT_TRUE(c.job->GetDocument()->CompactText(text));
    c.job->Compact();
    ASSERT_TRUE(c.job->IsCompact());
    // The packed form must be under a quarter of the text: for 8000 bytes of text, at most 1999.
    EXPECT_LT(c.job->CompactBytes() * 4, text.size());
    // Copied while the job is compact, so the copy has to print the full document from the packed
    // form.
    nrXml copy(*c.job);
    EXPECT_EQ(Printed(copy), Printed(*c.job));
    // Packed again so that the save below starts from the compact form, whatever the printing
    // above did to it.
    c.job->Compact();
    EXPECT_EQ(SaveToFile(*c.job), ReadBytes(Fixture(c.file)));
  }
}

TEST_F(JobFiles, GoldenFilesReadAsWritten) {
  nrCJob job;
  job.InitPluginData();
  ASSERT_TRUE(job.LoadJob(Fixture("job222.xml").c_str()));
  const tag_XmlJob& r = *job.Job();
  EXPECT_EQ(r.Version, 222u);
  EXPECT_EQ(job.Handle(), 0x1234ABCDu);
  // Neither & nor < can stand as such in XML text, so this also checks that escaped characters are
  // decoded on reading.
  EXPECT_STREQ(job.Description(), L"Turntable & lights <final>");
  EXPECT_STREQ(r.JobShare, L"\\\\farm\\jobs");
  // Compared as a whole, so a flag set by mistake fails the test as well as a missing one.
  EXPECT_EQ(r.Flags, JOB_NONCONCURRENT | JOB_ZIPARCHIVE | JOB_LEAVEINQUEUE | JOB_HASDEPENDENCIES);
  EXPECT_EQ(r.ArchiveSize, 123456u);
  EXPECT_EQ(r.Alerts.Flags, NOTIFY_FAILURE | NOTIFY_COMPLETION | NOTIFY_SENDEMAIL);
  EXPECT_STREQ(r.Alerts.EmailTo, L"anna@example.org, lead@example.org");
  ASSERT_EQ(r.ServerEntryCount, 2);
  // Given an address, GetServer looks the entry up by server; given a number, as in InitForms, it
  // takes the position in the list.
  EXPECT_FLOAT_EQ(job.GetServer(kJobServerA)->SrvTaskTime, 1.5f);
  EXPECT_EQ(job.GetServer(kJobServerA)->SrvContextSwitch, 1200u);
  EXPECT_EQ(job.GetFailedServers(), 1);
  EXPECT_EQ(job.GetActiveServers(), 1);
  EXPECT_EQ(r.DependencyCount, 2);
  // The result is a position, not a handle: 77 is the second of the two dependencies.
  EXPECT_EQ(job.FindDependency(77), 1);
  ASSERT_EQ(job.Tasks()->TaskCount(), 3);
  EXPECT_EQ(job.Tasks()->CompletedCount(), 2);
  EXPECT_FALSE(job.Complete());

  nrCJob3 named;
  ASSERT_TRUE(named.LoadJob(Fixture("job300.xml").c_str()));
  EXPECT_STREQ(named.UnicodeName(), L"Grüße");
  // Name() gives the escaped form that the file stores, UnicodeName() the readable one.
  EXPECT_STREQ(named.Name(), L"UTF16_RwByAPwA3wBlAA");
  EXPECT_STREQ(named.AssignedSrvGrp, L"Lighting");
  EXPECT_EQ(named.DeleteDays, 14u);
  EXPECT_TRUE(named.Flags() & JOB_DELETEAFTERDAYS);
}

// The restart counts (the job's, and each server entry's count when the server was last
// handed a block) are written once there is one to keep and read back; a file without them
// reads as a job never restarted.
TEST_F(JobFiles, RestartCountsAreKeptOnceThereAreAny) {
  nrCJob job;
  ASSERT_TRUE(job.LoadJob(Fixture("job222.xml").c_str()));
  EXPECT_EQ(job.Job()->Restarts, 0u);
  ASSERT_NE(job.GetServer(kJobServerA), nullptr);
  EXPECT_EQ(job.GetServer(kJobServerA)->SrvRestarts, 0u);
  job.Job()->Restarts = 3;
  job.GetServer(kJobServerA)->SrvRestarts = 3;
  // Called for the out.xml it leaves, which is loaded below; the returned bytes are not needed.
  SaveToFile(job);
  const std::wstring text = Printed(job);
  EXPECT_TRUE(Has(text, L"<Restarts>3</Restarts>"));
  EXPECT_TRUE(Has(text, L"<SrvRestarts>3</SrvRestarts>"));
  // The first and last occurrence are the same one, so the element is written for a single server.
  EXPECT_EQ(text.find(L"<SrvRestarts>"), text.rfind(L"<SrvRestarts>")) << "the other entry has none to keep";
  // A new object, so the counts can only have come from the file.
  nrCJob read;
  ASSERT_TRUE(read.LoadJob((dir / "out.xml").wstring().c_str()));
  EXPECT_EQ(read.Job()->Restarts, 3u);
  EXPECT_EQ(read.GetServer(kJobServerA)->SrvRestarts, 3u);
  // B's entry was written without the element, and a missing count reads as 0.
  EXPECT_EQ(read.GetServer(kJobServerB)->SrvRestarts, 0u);
}

TEST_F(JobFiles, EarlierVersionsDropLaterValues) {
  // The lowest class loads the newest document: it reads only the values it knows, and Save then
  // removes the later ones from the document.
  nrCJob old;
  ASSERT_TRUE(old.LoadJob(Fixture("job2010.xml").c_str()));
  EXPECT_EQ(old.Job()->Version, 2010u);  // the record keeps the document's version
  ASSERT_TRUE(old.Save());
  const std::wstring text = Printed(old);
  EXPECT_TRUE(Has(text, L"<Version>2010</Version>"));
  for (const wchar_t* later : {L"Version 2016 Data", L"SrvLimitCount", L"AssignedSrvGrp", L"ConduitClientHostUUID"}) {
    EXPECT_FALSE(Has(text, later)) << later;
  }
  EXPECT_TRUE(Has(text, L"<CommandLine>"));  // the job type's data stays

  nrCJob2010 newer;
  // Set beforehand to show that loading clears a value the document lacks instead of leaving the
  // old one.
  newer.SrvLimitCount = 9;
  ASSERT_TRUE(newer.LoadJob(Fixture("job222.xml").c_str()));
  EXPECT_EQ(newer.SrvLimitCount, 0);
  EXPECT_STREQ(newer.GetHostUUID(), L"");
  EXPECT_STREQ(newer.AssignedSrvGrp, L"");

  // The 230 flags come only from the 230 values.
  nrCJob flagsOnly;
  ASSERT_TRUE(flagsOnly.LoadJob(Fixture("job230.xml").c_str()));
  EXPECT_FALSE(flagsOnly.Flags() & JOB_ARCHIVEAFTERDAYS);
  nrCJob2 flags230;
  // The same file as above, read by the class that knows the 230 values, so the difference in
  // flags comes from the class alone.
  ASSERT_TRUE(flags230.LoadJob(Fixture("job230.xml").c_str()));
  EXPECT_TRUE(flags230.Flags() & JOB_ARCHIVEAFTERDAYS);
  EXPECT_TRUE(flags230.Suspended());
}

TEST_F(JobFiles, JobTasksDecideTheCompleteFlag) {
  std::wstring doc = Document(L"n", L"");
  const std::wstring allDone =
      L"<JobTasks><Tasks>&#x0A;00000001 00000002 000007D0 0 00000000 2014/03/05-07:08:09:0010-03 "
      L"001A2B3C4D5E0000&#x0A;</Tasks></JobTasks></Job>";
  // Replaces the six characters of the closing Job tag with the table, which ends in a closing tag
  // of its own.
  doc.replace(doc.rfind(L"</Job>"), 6, allDone);

  // The document says Complete is No, but its only task is done. With a task table the tasks
  // decide, so Load turns the flag on.
  nrCJob withTable;
  withTable.InitPluginData();
  ASSERT_TRUE(withTable.Parse(doc.c_str()));
  ASSERT_TRUE(withTable.Load());
  EXPECT_TRUE(withTable.Complete());

  // A document that says Complete while a task still waits is corrected.
  std::wstring waiting = doc;
  // The lengths must match the text replaced: 23 for the whole Complete element, 17 for two
  // eight-digit fields and the space between them. A wrong length would damage the markup or the
  // task line.
  waiting.replace(waiting.find(L"<Complete>No</Complete>"), 23, L"<Complete>Yes</Complete>");
  waiting.replace(waiting.find(L"00000001 00000002"), 17, L"00000001 00000000");
  nrCJob corrected;
  corrected.InitPluginData();
  ASSERT_TRUE(corrected.Parse(waiting.c_str()));
  ASSERT_TRUE(corrected.Load());
  EXPECT_FALSE(corrected.Complete());

  // Without InitPluginData there is no table to correct the flag, so the document's own No stands.
  nrCJob withoutTable;
  ASSERT_TRUE(withoutTable.Parse(doc.c_str()));
  ASSERT_TRUE(withoutTable.Load());
  EXPECT_FALSE(withoutTable.Complete());

  nrCJobInfo info;
  info.InitPluginData();
  ASSERT_TRUE(info.Parse(doc.c_str()));
  ASSERT_TRUE(info.Load());
  EXPECT_EQ(info.Tasks()->TaskCount(), 0);  // job information reads no task table
  // The document can be dropped after loading because the values were copied into the record; the
  // handle below is still 9.
  EXPECT_TRUE(info.DiscardXml());
  EXPECT_TRUE(info.NoChildren());
  EXPECT_EQ(info.Handle(), 9u);
}

TEST_F(JobFiles, ReadingRules) {
  struct Case {
    const wchar_t* name;
    const wchar_t* servers;
    bool loads;
    // The expected value of the JOB_ALLSERVERS bit alone: either that flag or 0.
    uint32_t allFlag;
    int serverCount;
  };
  const wchar_t* server =
      L"<Server><SrvHandle>001A2B3C4D5E0000</SrvHandle><SrvActive>Yes</SrvActive>"
      L"<SrvTaskTime>0.5</SrvTaskTime><SrvTaskTotal>1</SrvTaskTotal></Server>";
  // The same server stands in the list twice and both entries are kept, so loading does not merge
  // duplicates. The string has to outlive the cases, which hold only a pointer to its text.
  const std::wstring two = std::wstring(L"<Servers All=\"No\">") + server + L"<!--note-->" + server + L"</Servers>";
  const Case cases[] = {
      {L"n", L"", true, 0, 0},
      {L"n", L"<Servers/>", true, JOB_ALLSERVERS, 0},                   // no All: every server
      {L"n", L"<Servers All=\"\"/>", true, JOB_ALLSERVERS, 0},
      {L"n", L"<Servers All=\"No\"/>", true, 0, 0},
      {L"n", two.c_str(), true, 0, 2},                                  // a comment is passed over
      {L"n", L"<Servers><Server><SrvHandle>00</SrvHandle></Server></Servers>", false, 0, 0},
  };
  for (const Case& c : cases) {
    nrCJob job;
    ASSERT_TRUE(job.Parse(Document(c.name, c.servers).c_str()));
    // The last case still parses, but its one server entry, with a two-digit handle and nothing
    // else, makes the whole load fail.
    ASSERT_EQ(job.Load(), c.loads) << c.servers;
    if (!c.loads) continue;
    EXPECT_EQ(job.Flags() & JOB_ALLSERVERS, c.allFlag) << c.servers;
    EXPECT_EQ(job.Servers()->Count(), c.serverCount);
    EXPECT_EQ(job.Job()->ServerEntryCount, c.serverCount);
    EXPECT_EQ(job.Job()->Submitted.year, 2014);  // missing: now
  }

  // Each required part missing in turn.
  const std::wstring good = Document(L"n", L"");
  for (const wchar_t* part : {L"<Name>n</Name>", L"<Active>Yes</Active>", L"<PlugVersion>300</PlugVersion>",
                              L"<Started></Started>", L"<IgnoreJobShare>No</IgnoreJobShare>"}) {
    std::wstring doc = good;
    // The part must match Document's text exactly; if it were not found, erase would throw
    // out_of_range.
    doc.erase(doc.find(part), std::wcslen(part));
    nrCJob job;
    ASSERT_TRUE(job.Parse(doc.c_str()));
    // Taking out a whole element leaves well-formed XML, so Parse succeeds and it is Load that
    // refuses the document.
    EXPECT_FALSE(job.Load()) << part;
  }
}

TEST_F(JobFiles, NamesOnSaveAndLoad) {
  // A name with characters beyond ASCII put into the record directly: escaped at save.
  nrCJob2010 job;
  tag_XmlJob record;
  InitJobRecord(record, JOB_VERSION_2010);
  std::wcscpy(record.Name, L"Grüße");
  std::wcscpy(record.PlugName, L"CmdJob");
  // The cast chooses the Init that takes addresses; a bare nullptr would fit the form that takes
  // server entries just as well. Init also fills the document, which is printed next without a
  // call to Save.
  ASSERT_TRUE(job.Init(record, static_cast<const tag_GMAC*>(nullptr), 0));
  std::wstring text = Printed(job);
  EXPECT_TRUE(Has(text, L"<UnicodeName>UTF16_RwByAPwA3wBlAA</UnicodeName>"));
  EXPECT_TRUE(Has(text, L"<Name>UTF16_RwByAPwA3wBlAA</Name>"));
  EXPECT_STREQ(job.UnicodeName(), L"Grüße");
  ASSERT_TRUE(job.Save());
  EXPECT_FALSE(Has(Printed(job), L"<UnicodeName>"));  // the second save writes Name only

  // Empty texts are written as "*" and stay "*"; a new job gets JobDetails once.
  EXPECT_STREQ(job.Description(), L"*");
  EXPECT_STREQ(job.User(), L"*");
  EXPECT_TRUE(Has(text, L"<!--Task Specific Data-->"));

  // A plain name that begins like an escaped one comes back exactly.
  nrCJob plain;
  // The very text that was decoded to another name above. Save has to mark it in some way, or
  // loading would decode it and give back the wrong name.
  ASSERT_TRUE(plain.SetName(L"UTF16_RwByAPwA3wBlAA"));
  plain.SetPlugin(L"CmdJob", 1);
  ASSERT_TRUE(plain.Save());
  nrCJob back;
  ASSERT_TRUE(back.Parse(Printed(plain).c_str()));
  ASSERT_TRUE(back.Load());
  EXPECT_STREQ(back.UnicodeName(), L"UTF16_RwByAPwA3wBlAA");

  // An old writer's plain name that does not decode is taken as it stands.
  nrCJob old;
  ASSERT_TRUE(old.Parse(Document(L"UTF16_a b", L"").c_str()));
  ASSERT_TRUE(old.Load());
  EXPECT_STREQ(old.UnicodeName(), L"UTF16_a b");

  // Names that cannot fit are refused and leave the name as it was.
  EXPECT_FALSE(plain.SetName(std::wstring(94, L'é').c_str()));
  EXPECT_STREQ(plain.UnicodeName(), L"UTF16_RwByAPwA3wBlAA");
}

TEST_F(JobFiles, SaveFailsWithoutNameOrPlugin) {
  nrCJob noPlugin;
  noPlugin.SetName(L"n");
  EXPECT_FALSE(noPlugin.Save());
  // A refused save leaves no half-built document behind.
  EXPECT_EQ(noPlugin.FindPath(L"/Job"), nullptr);
  nrCJob noName;
  noName.SetPlugin(L"CmdJob", 300);
  EXPECT_FALSE(noName.Save());
  EXPECT_EQ(noName.FindPath(L"/Job"), nullptr);
}

TEST_F(JobFiles, InitForms) {
  tag_XmlJob record;
  InitJobRecord(record, JOB_VERSION_222);
  std::wcscpy(record.Name, L"n");
  std::wcscpy(record.PlugName, L"CmdJob");
  // Set only to be cleared: Init without a task table must not keep a count of tasks that do not
  // exist.
  record.NumberTasks = 4;

  nrCJob byMac;
  const tag_GMAC macs[] = {kJobServerA, kJobServerB};
  // Entries made from bare addresses start out active.
  ASSERT_TRUE(byMac.Init(record, macs, 2));
  ASSERT_EQ(byMac.Servers()->Count(), 2);
  EXPECT_TRUE(byMac.GetServer(1)->SrvActive);
  EXPECT_EQ(byMac.Job()->NumberTasks, 0);  // no task table: the counts are cleared
  EXPECT_NE(byMac.FindPath(L"/Job/JobDetails"), nullptr);

  // Entries with a count of 0 leave the list; the document gets no JobDetails.
  nrCJob byEntries;
  // B is in the list before Init. With a count of 0, Init ignores the entry for A and keeps B, so
  // the one server counted below is B.
  byEntries.AddServer(kJobServerB);
  tagQstJobServer entry{};
  entry.SrvHandle = kJobServerA;
  ASSERT_TRUE(byEntries.Init(record, &entry, 0));
  EXPECT_EQ(byEntries.Servers()->Count(), 1);
  EXPECT_EQ(byEntries.Job()->ServerEntryCount, 1);
  EXPECT_EQ(byEntries.FindPath(L"/Job/JobDetails"), nullptr);
  // A count above 0 replaces the list rather than adding to it: A takes position 0 and B is gone.
  ASSERT_TRUE(byEntries.Init(record, &entry, 1));
  EXPECT_EQ(byEntries.FindServer(kJobServerA), 0);
  EXPECT_EQ(byEntries.FindServer(kJobServerB), -1);
}

// ---- The job object in memory ----

TEST(JobObject, AccessorsAndLists) {
  nrCJob2010 job;
  EXPECT_EQ(job.Job()->Version, 2010u);
  EXPECT_EQ(nrCJob2().Job()->Version, 230u);
  EXPECT_EQ(nrCJob3().Job()->Version, 300u);
  // A job that has not been given a handle prints as -1.
  EXPECT_STREQ(job.HandleStr(), L"-1");
  job.SetHandle(26);
  EXPECT_STREQ(job.HandleStr(), L"26");  // made afresh after a new handle

  job.SetPlugin(L"CmdJob", 300);
  // The plugin name is compared without regard to case, the version exactly.
  EXPECT_TRUE(job.IsPlugin(L"cmdjob", 300));
  EXPECT_FALSE(job.IsPlugin(L"cmdjob", 301));

  // A position outside the list gives null, below 0 as well as past the end: with one server, 1 is
  // already too far.
  EXPECT_EQ(job.GetServer(-1), nullptr);
  job.AddServer(kJobServerA);
  EXPECT_EQ(job.GetServer(1), nullptr);
  EXPECT_NE(job.GetServer(0), nullptr);

  job.AddDependency(3);
  job.AddDependency(4);
  job.DelDependency(3);
  EXPECT_EQ(job.Job()->DependencyCount, 1);
  // Removing 3 closes the gap, so 4 moves from position 1 to 0, and the count in the record
  // follows the list.
  EXPECT_EQ(job.FindDependency(4), 0);

  job.SetEncoding(L"latin-1");
  EXPECT_STREQ(job.Job()->Encoding, L"latin-1");
  job.SetName(L"n");
  ASSERT_TRUE(job.Save());
  // The record keeps the encoding it was given, but the saved document names utf-8 all the same.
  EXPECT_TRUE(Has(Printed(job), L"<Encoding>utf-8</Encoding>"));

  job.InitPluginData();
  EXPECT_NE(dynamic_cast<nrAppInfo2*>(job.AppInfo()), nullptr);
  EXPECT_EQ(job.AppInfo()->AppBusyTimeout(), 3600000000u);
  job.ClosePluginData();
  // The task table goes with the plugin data, so a pointer taken from Tasks() must not be used
  // after this call.
  EXPECT_EQ(job.Tasks(), nullptr);
}

TEST(JobObject, CopiesAreDeepAndOwnNoTaskTable) {
  // Held by pointer so that it can be destroyed before its copies are used at the end.
  auto original = std::make_unique<nrCJob3>();
  original->SetName(L"n");
  original->SetPlugin(L"CmdJob", 300);
  original->AddServer(kJobServerA);
  original->AddDependency(7);
  std::wcscpy(original->AssignedSrvGrp, L"Comp");
  original->InitPluginData();
  ASSERT_TRUE(original->Save());

  nrCJob3 copy(*original);
  copy.AddServer(kJobServerB);
  copy.DelDependency(7);
  EXPECT_EQ(original->Servers()->Count(), 1);
  EXPECT_EQ(original->FindDependency(7), 0);
  EXPECT_STREQ(copy.AssignedSrvGrp, L"Comp");
  // The original has a task table, but a copy starts without one and needs its own InitPluginData.
  EXPECT_EQ(copy.Tasks(), nullptr);
  EXPECT_NE(copy.FindPath(L"/Job/JobInfo"), nullptr);

  nrCJob3 assigned;
  assigned.InitPluginData();
  // Kept to show that assignment neither replaces this table nor shares the original's.
  nrTaskManager* own = assigned.Tasks();
  assigned = *original;
  EXPECT_EQ(assigned.Tasks(), own);  // keeps its own table
  // If a copy shared its list with the original, the counts read below would come from freed
  // memory.
  original.reset();
  EXPECT_EQ(assigned.Servers()->Count(), 1);
  EXPECT_EQ(copy.Servers()->Count(), 2);
}

TEST(JobObject, CollectionFindsFirstNonNullMatch) {
  nrCJobCollection jobs;
  auto make = [](uint32_t handle) {
    auto* job = new nrCJob();
    job->SetHandle(handle);
    return job;
  };
  // The null entry keeps its position, so the first job is found at 1, and a search has to step
  // over the null.
  nrCJob* items[] = {nullptr, make(5), make(6), make(5)};
  jobs.Add(items, 4);
  EXPECT_EQ(jobs.FindJob(5), 1);
  EXPECT_EQ(jobs.FindJob(6), 2);
  EXPECT_EQ(jobs.FindJob(JOB_INVALID_HANDLE), -1);
  jobs.Delete(1, 1);  // deletes that job
  // The entries after the deleted one move down: null, 6, 5 remain, so the second job with handle
  // 5 goes from position 3 to 2.
  EXPECT_EQ(jobs.FindJob(5), 2);
}

TEST(JobObject, DependencyDocument) {
  nrCJobDependency list;
  // 4294967295 is the largest 32-bit value; written or read as a signed number it would not come
  // back.
  const uint32_t handles[] = {3, 4294967295u, 12};
  list.Add(handles, 3);
  ASSERT_TRUE(list.Save());
  EXPECT_EQ(Printed(list),
            L"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<DependJobs>\n"
            L"    <Handle>3</Handle>\n    <Handle>4294967295</Handle>\n    <Handle>12</Handle>\n</DependJobs>\n");

  nrCJobDependency back;
  ASSERT_TRUE(back.Parse(Printed(list).c_str()));
  ASSERT_TRUE(back.Load());
  ASSERT_EQ(back.ListCount(), 3);
  EXPECT_EQ(back[1], 4294967295u);

  nrCJobDependency other;
  ASSERT_TRUE(other.Parse(L"<Other><Handle>1</Handle></Other>"));
  // A document with another root element is no error: it loads as an empty list.
  EXPECT_TRUE(other.Load());
  EXPECT_EQ(other.ListCount(), 0);
  // An empty Handle still counts as an entry, with the value 0, and a leading space is skipped.
  ASSERT_TRUE(other.Parse(L"<DependJobs><Handle></Handle><Handle> 8</Handle></DependJobs>"));
  ASSERT_TRUE(other.Load());
  ASSERT_EQ(other.ListCount(), 2);
  EXPECT_EQ(other[0], 0u);
  EXPECT_EQ(other[1], 8u);

  nrCJobDependency empty;
  ASSERT_TRUE(empty.Save());
  EXPECT_TRUE(Has(Printed(empty), L"<DependJobs />"));
}

// ---- Live jobs ----

// Records the command lines a client would send for each call.
class RecordingApi : public nrManagerApi2010 {
 public:
  bool AddJobDependency(uint32_t h, uint32_t d) override { return Send(fc::WFormat(L"new jobdepend %u %u", h, d)); }
  bool RemoveJobDependency(uint32_t h, uint32_t d) override { return Send(fc::WFormat(L"del jobdepend %u %u", h, d)); }
  bool AddJobServer(uint32_t h, tag_GMAC s) override {
    return Send(fc::WFormat(L"new jobserver %u %s", h, gMacToCondensedText(s).c_str()));
  }
  bool RemoveJobServer(uint32_t h, tag_GMAC s) override {
    return Send(fc::WFormat(L"del jobserver %u %s", h, gMacToCondensedText(s).c_str()));
  }
  bool SetJobFlags(uint32_t h, uint32_t f) override { return Send(fc::WFormat(L"set jobflags %u %u", h, f)); }
  bool SetJobDescription(uint32_t h, const wchar_t* t) override { return Send(fc::WFormat(L"set jobdescr %u %s", h, t)); }
  bool SetJobPriority(uint32_t h, uint32_t p) override { return Send(fc::WFormat(L"set jobpriority %u %u", h, p)); }
  bool SetJobAlerts(uint32_t h, tag_NotifyData* a) override {
    return Send(fc::WFormat(L"set jobalerts %u [%d %u %d %s]", h, a->Enabled, a->Flags, a->NthTask, a->EmailTo));
  }
  bool SetJobServerCount(uint32_t h, uint32_t c) override { return Send(fc::WFormat(L"set jobsrvcount %u %u", h, c)); }
  // Gives a reason only while refusing; the job offers that text as LastApiError().
  const wchar_t* GetResponseText() override { return refuse ? L"No such job." : nullptr; }

  bool Send(const std::wstring& line) {
    // Recorded before the answer is given, so refused calls are listed too.
    lines.push_back(line);
    return !refuse;
  }
  std::vector<std::wstring> lines;
  bool refuse = false;
};

// An interface of the levels before 2010.
class OlderApi : public nrManagerApi {
 public:
  // All of these calls succeed, so when SetServerCount fails on this interface it is because the
  // call belongs to the 2010 level.
  bool AddJobDependency(uint32_t, uint32_t) override { return true; }
  bool RemoveJobDependency(uint32_t, uint32_t) override { return true; }
  bool AddJobServer(uint32_t, tag_GMAC) override { return true; }
  bool RemoveJobServer(uint32_t, tag_GMAC) override { return true; }
  bool SetJobFlags(uint32_t, uint32_t) override { return true; }
  bool SetJobDescription(uint32_t, const wchar_t*) override { return true; }
  bool SetJobPriority(uint32_t, uint32_t) override { return true; }
  bool SetJobAlerts(uint32_t, tag_NotifyData*) override { return true; }
  const wchar_t* GetResponseText() override { return nullptr; }
};

TEST(LiveJob, SendsEachChangeOnce) {
  // Declared before the job, which keeps a pointer to it, so that it is destroyed after the job.
  RecordingApi api;
  nrCJob2010 job;
  job.SetHandle(26);
  job.SetApi(&api);
  EXPECT_EQ(job.GetApi2010(), &api);

  EXPECT_TRUE(job.SetPriority(50));
  EXPECT_TRUE(job.AddServer(kJobServerA));
  EXPECT_TRUE(job.AddServer(kJobServerA));   // listed: nothing sent
  EXPECT_FALSE(job.DelServer(kJobServerB));  // not listed: false, nothing sent
  EXPECT_TRUE(job.DelServer(kJobServerA));
  EXPECT_TRUE(job.AddDependency(7));
  EXPECT_TRUE(job.AddDependency(7));
  // Unlike DelServer, removing a dependency that is not listed returns true; nothing is sent
  // either way.
  EXPECT_TRUE(job.DelDependency(8));
  EXPECT_TRUE(job.DelDependency(7));
  // The whole flag word is sent, not just the change: 136 is 8 for JOB_SUSPENDED plus 128 for
  // JOB_ZIPARCHIVE, and the reset that follows sends the 128 that is left.
  EXPECT_TRUE(job.SetFlag(JOB_SUSPENDED | JOB_ZIPARCHIVE));
  EXPECT_TRUE(job.ResetFlag(JOB_SUSPENDED));
  tag_NotifyData alerts{};
  alerts.Enabled = 1;
  alerts.Flags = NOTIFY_PROGRESS;
  alerts.NthTask = 10;
  std::wcscpy(alerts.EmailTo, L"lead@example.org");
  EXPECT_TRUE(job.SetNotifications(alerts));
  EXPECT_TRUE(job.SetServerCount(3));
  job.SetUser(L"anna");  // not a live setter

  const std::vector<std::wstring> expected = {
      L"set jobpriority 26 50",
      L"new jobserver 26 001A2B3C4D5E0000",
      L"del jobserver 26 001A2B3C4D5E0000",
      L"new jobdepend 26 7",
      L"del jobdepend 26 7",
      L"set jobflags 26 136",
      L"set jobflags 26 128",
      L"set jobalerts 26 [1 2 10 lead@example.org]",
      L"set jobsrvcount 26 3",
  };
  // Comparing the whole list checks the order as well, and that the calls marked as silent sent
  // nothing.
  EXPECT_EQ(api.lines, expected);

  const std::wstring longText(300, L'd');
  api.lines.clear();
  // The job keeps the first 255 characters, while the manager is sent all 300.
  EXPECT_TRUE(job.SetDescription(longText.c_str()));
  EXPECT_EQ(std::wcslen(job.Description()), 255u);
  ASSERT_EQ(api.lines.size(), 1u);
  EXPECT_EQ(api.lines[0], L"set jobdescr 26 " + longText);

  job.SetApi(nullptr);
  EXPECT_TRUE(job.SetPriority(1));
  // Still the one description line: without an interface the change is made locally, reports
  // success and sends nothing.
  EXPECT_EQ(api.lines.size(), 1u);
}

TEST(LiveJob, ReportsTheInterfacesRefusal) {
  RecordingApi api;
  api.refuse = true;
  nrCJob job;
  job.SetHandle(26);
  job.SetApi(&api);
  EXPECT_FALSE(job.SetPriority(80));
  EXPECT_EQ(job.Priority(), 80);  // the local change stays
  EXPECT_STREQ(job.LastApiError(), L"No such job.");
  EXPECT_FALSE(job.AddServer(kJobServerA));
  // As with the priority, the server stays in the local list although the call returned false.
  EXPECT_EQ(job.Servers()->Count(), 1);
  api.refuse = false;
  EXPECT_TRUE(job.SetFlag(JOB_SUSPENDED));
  // A call that succeeds clears the text of the earlier refusal.
  EXPECT_STREQ(job.LastApiError(), L"");

  OlderApi older;
  nrCJob2010 newer;
  newer.SetApi(&older);
  EXPECT_EQ(newer.GetApi2010(), nullptr);
  EXPECT_FALSE(newer.SetServerCount(2));
  // The count is set locally even though there was no interface to send it through.
  EXPECT_EQ(newer.GetServerCount(), 2);
  // Calls that the older level has still go through on a 2010 job.
  EXPECT_TRUE(newer.SetPriority(5));
}

}  // namespace
