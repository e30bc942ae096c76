// The commands of the protocol against a real manager object: job submission (plain,
// compressed, with an archive), the upload size rule, reading jobs back, changes with
// their notifications, task names, the settings records, job logs, removal, queue-control
// checks and concurrent submissions.
#include <dirent.h>
#include <linux/tcp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <set>

#include "datamodel/records/recordlists.h"
#include "foundation/archive/compress.h"
#include "foundation/system/files.h"
#include "datamodel/config/wirerecords.h"
#include "manager/protocol/worklists.h"
#include "manager/serverlink.h"
#include "tests/manager/protocol/protocolfixture.h"

namespace {

std::string ReadWholeFile(const std::wstring& path) {
  std::ifstream in(gNativePath(path.c_str()), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using CommandsTest = ProtocolTest;

std::string Compress(const std::string& bytes) {
  g_Comp comp;
  EXPECT_TRUE(comp.Compress(bytes.data(), static_cast<uint32_t>(bytes.size())));
  return std::string(comp.Data(), comp.Length());
}

// The entries of a folder besides "." and "..".
int EntriesOf(const std::wstring& folder) {
  DIR* d = ::opendir(fc::WideToUtf8(folder).c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
  ::closedir(d);
  return n;
}

std::string LE32Bytes(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

TEST_F(CommandsTest, UploadSizesAreRefusedBeforeTheBody) {
  auto c = LoggedIn();
  EXPECT_EQ(c->Command("set clientinfo 0"), "450 Invalid data size.");
  EXPECT_EQ(c->Command("new job 10485760"), "500 Invalid data size.");
  EXPECT_EQ(c->Command("set mgrcfginfo 835"), "500 Invalid data size.");
  EXPECT_EQ(c->Command("set mgrlogcfginfo 23"), "500 Invalid data size.");
  EXPECT_EQ(c->Command("set taskmetadata 0 5"), "500 Invalid data size.");
  // Nothing was read as a body: the session still answers commands.
  EXPECT_EQ(c->Command("get jobcount"), "200 0");
  // A valid size gets the go-ahead before anything is sent.
  EXPECT_EQ(c->Command("new job 20"), "250 Send the job.");
  c->Send(std::string(20, 'x'));
  EXPECT_EQ(c->ReadLine(), "450 The document could not be read.");
  EXPECT_EQ(c->Command("new job 16"), "250 Send the job.");
  c->Send(std::string(16, 'x'));
  EXPECT_EQ(c->ReadLine(), "500 The job document is too short.");
}

TEST_F(CommandsTest, SubmittedJobsEnterTheQueue) {
  auto c = LoggedIn();
  UdpReceiver udp;
  Register(*c, udp.Port());
  JobDesc spec;
  spec.name = L"Plain";
  const uint32_t plain = Submit(*c, spec);
  ASSERT_NE(plain, 0u);
  const auto updates = Updates(udp);
  EXPECT_EQ(updates, (std::vector<std::pair<uint32_t, std::string>>{
                         {2, std::to_string(plain)}, {9, std::to_string(plain)}, {6, ""}}));

  // A compressed body (the head's length bytes come first) is told apart and expanded.
  spec.name = L"Packed";
  std::string body = JobBody(spec);
  body.push_back('\0');
  const std::string block = Compress(body);
  const std::string reply = c->Upload("new job " + std::to_string(block.size()), block);
  ASSERT_EQ(reply.rfind("201 ", 0), 0u) << reply;
  manager_->ProcessChanges();

  spec.name = L"PLAIN";  // names compare without case
  body = JobBody(spec);
  EXPECT_EQ(c->Upload("new job " + std::to_string(body.size()), body), "500 A job named PLAIN is queued already.");
  EXPECT_EQ(c->Command("get jobcount"), "200 2");

  // The job folder holds the job file.
  {
    SimpleLockGuard guard(manager_->QueueLock());
    TheJobManager* job = manager_->Jobs().FindJob(plain);
    ASSERT_NE(job, nullptr);
    EXPECT_TRUE(gIsFile(job->JobFilePath().c_str()));
    EXPECT_NE(job->Folder().find(fc::WFormat(L"%08X Plain/", plain)), std::wstring::npos);
  }

  // Read back: the list as XML with its zero byte, the job, its state.
  const std::optional<std::string> list = c->Data("get joblist");
  ASSERT_TRUE(list.has_value());
  ASSERT_FALSE(list->empty());
  EXPECT_EQ(list->back(), '\0');
  nrCJobList jobs;
  ASSERT_TRUE(jobs.Parse(list->c_str()));
  ASSERT_TRUE(jobs.Load());
  EXPECT_EQ(jobs.Count(), 2);
  EXPECT_GE(jobs.FindJob(plain), 0);
  EXPECT_EQ(c->Command("get jobstate " + std::to_string(plain)), "200 1");
  EXPECT_EQ(c->Command(fc::WideToUtf8(fc::WFormat(L"get jobstate 0x%X", plain))), "200 1");
  EXPECT_EQ(c->Command("get jobsrvcount " + std::to_string(plain)), "200 0");
  const std::optional<std::string> doc = c->Data("get job " + std::to_string(plain));
  ASSERT_TRUE(doc.has_value());
  nrCJob back;
  ASSERT_TRUE(back.Parse(doc->c_str()));
  ASSERT_TRUE(back.Load());
  EXPECT_EQ(std::wstring(back.Name()), L"Plain");
  EXPECT_EQ(back.Handle(), plain);
  {
    // Printed for the client, the queued job's document is back in its compact form.
    SimpleLockGuard guard(manager_->QueueLock());
    EXPECT_TRUE(manager_->Jobs().FindJob(plain)->Job()->IsCompact());
  }
}

// The job list is written straight into the reply: the bytes are those of the list record
// printed through the XML library, escapes included, for every kind of text.
TEST_F(CommandsTest, JobListIsTheListRecordByteForByte) {
  auto c = LoggedIn();
  struct Texts {
    const wchar_t* name;
    const wchar_t* plug;
  };
  const Texts cases[] = {
      {L"Plain", L"CmdJob"},
      {L"Fish & Chips <hot> \"new\" 'x'", L"A>B"},
      {L"Kept &#x41; reference", L"&#x"},  // text, not a character reference
      {L"\u00c9t\u00e9 \u4e2d \U0001D11E", L"tab\there"},
      {L"", L""},
  };
  std::vector<uint32_t> handles;
  for (size_t i = 0; i < std::size(cases); ++i) {
    JobDesc spec;
    spec.name = L"Job" + std::to_wstring(i);
    spec.submitted = MakeTime(2014, 3, 4, 9, static_cast<int>(30 - i));  // listed in reverse order
    handles.push_back(Submit(*c, spec));
  }
  std::string expected;
  {
    SimpleLockGuard guard(manager_->QueueLock());
    for (size_t i = 0; i < std::size(cases); ++i) {
      tag_XmlJob* record = manager_->Jobs().FindJob(handles[i])->Record();
      std::wcscpy(record->Name, cases[i].name);
      std::wcscpy(record->PlugName, cases[i].plug);
      record->PlugVersion = 4000000000u + static_cast<uint32_t>(i);
    }
    // A name of the record's full length.
    tag_XmlJob* last = manager_->Jobs().FindJob(handles.back())->Record();
    std::wmemset(last->Name, L'n', kJobTextSize - 1);
    last->Name[kJobTextSize - 1] = 0;
    // Changed behind the list's back, as set job changes a record: the list is told.
    for (uint32_t h : handles) manager_->Jobs().RecordChanged(manager_->Jobs().FindJob(h));
    manager_->Jobs().FindJob(handles[1])->Job()->SetFlag(JOB_SUSPENDED);
    ASSERT_EQ(manager_->Jobs().Jobs().front()->Handle(), handles.front());
  }
  // Listed first, while the collection is still in submission order.
  const std::optional<std::string> listed = c->Data("get joblist");
  ASSERT_TRUE(listed.has_value());
  {
    SimpleLockGuard queue(manager_->QueueLock());
    SimpleLockGuard servers(manager_->ServerLock());
    nrCJobList list;
    manager_->Jobs().FillJobList(list);
    ASSERT_TRUE(list.Save());
    CSimpleStream stream;
    ASSERT_TRUE(stream.Init(4096));
    ASSERT_GT(list.WriteBuffer(stream), 0);
    expected = fc::WideToUtf8(std::wstring(stream.Buffer(), stream.Length()));
    expected.push_back('\0');
  }
  EXPECT_EQ(*listed, expected);

  // The bytes of one entry, as clients parse them.
  const std::string entry = "    <Job>\n        <Handle>" + std::to_string(handles[1]) +
                            "</Handle>\n        <State>3</State>\n"
                            "        <Name>Fish &amp; Chips &lt;hot&gt; &quot;new&quot; &apos;x&apos;</Name>\n"
                            "        <PlugName>A&gt;B</PlugName>\n        <PlugVersion>4000000001</PlugVersion>\n"
                            "    </Job>\n";
  EXPECT_NE(listed->find(entry), std::string::npos) << *listed;
  EXPECT_EQ(listed->rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<JobList>\n", 0), 0u);
  EXPECT_NE(listed->find("<Name>Kept &amp;#x41; reference</Name>\n        <PlugName>&amp;#x</PlugName>"),
            std::string::npos);
  EXPECT_NE(listed->find("<PlugName>tab&#x09;here</PlugName>"), std::string::npos);
  EXPECT_NE(listed->find("<Name>\xC3\x89t\xC3\xA9 \xE4\xB8\xAD \xF0\x9D\x84\x9E</Name>"), std::string::npos);
  EXPECT_NE(listed->find("<Name>" + std::string(kJobTextSize - 1, 'n') + "</Name>\n        <PlugName></PlugName>"),
            std::string::npos);
  EXPECT_EQ(listed->substr(listed->size() - 12), std::string("</JobList>\n\0", 12));

  // The handle list: the same jobs in the same order, printed as its list record prints them.
  const std::optional<std::string> handleList = c->Data("get jobhlist");
  ASSERT_TRUE(handleList.has_value());
  {
    SimpleLockGuard queue(manager_->QueueLock());
    SimpleLockGuard servers(manager_->ServerLock());
    nrCJobhList list;
    manager_->Jobs().FillJobHandleList(list);
    ASSERT_TRUE(list.Save());
    CSimpleStream stream;
    ASSERT_TRUE(stream.Init(4096));
    ASSERT_GT(list.WriteBuffer(stream), 0);
    expected = fc::WideToUtf8(std::wstring(stream.Buffer(), stream.Length()));
    expected.push_back('\0');
  }
  EXPECT_EQ(*handleList, expected);
  EXPECT_EQ(handleList->rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<JobhList>\n    <Job>\n"
                              "        <Handle>" + std::to_string(handles.back()) + "</Handle>\n        <State>1</State>\n"
                              "    </Job>\n", 0), 0u);
  EXPECT_NE(handleList->find("<Handle>" + std::to_string(handles[1]) + "</Handle>\n        <State>3</State>\n"),
            std::string::npos);
  EXPECT_EQ(handleList->substr(handleList->size() - 13), std::string("</JobhList>\n\0", 13));

  // In list mode, the same entries as lines, in the list's order.
  EXPECT_EQ(c->Command("set data list"), "201 Data mode list.");
  EXPECT_EQ(c->Command("get joblist"), "Handle     State      (Job type) Name");
  EXPECT_EQ(c->ReadLine(), "-------------------------------------");
  EXPECT_EQ(c->ReadLine(), fc::WideToUtf8(fc::WFormat(L"0x%08X Waiting    () %s", handles.back(),
                                                      std::wstring(kJobTextSize - 1, L'n').c_str())));
  EXPECT_EQ(c->ReadLine(), fc::WideToUtf8(fc::WFormat(L"0x%08X Waiting    (tab\there) %s", handles[3], cases[3].name)));
}

// The list keeps each job's name and type beside the job; a job sent again under another
// name and type is listed under the new ones, whether they are short or too long to keep.
TEST_F(CommandsTest, JobListShowsTheNameAndTypeThatSetJobGave) {
  auto c = LoggedIn();
  JobDesc spec;
  spec.name = L"Before";
  const uint32_t h = Submit(*c, spec);
  auto entry = [&]() -> std::string {
    const std::optional<std::string> list = c->Data("get joblist");
    if (!list) return "no list";
    const size_t at = list->find("<Name>");
    const size_t end = list->find("</PlugVersion>", at);
    return at == std::string::npos || end == std::string::npos ? *list : list->substr(at, end - at);
  };
  auto resend = [&](const std::wstring& name, const wchar_t* plug, uint32_t version) {
    const std::optional<std::string> doc = c->Data("get job " + std::to_string(h));
    ASSERT_TRUE(doc.has_value());
    nrCJob job;
    ASSERT_TRUE(job.Parse(doc->c_str()));
    ASSERT_TRUE(job.Load());
    ASSERT_TRUE(job.SetName(name.c_str()));
    ASSERT_TRUE(job.SetPlugin(plug, version));
    ASSERT_TRUE(job.Save());
    CSimpleStream stream;
    ASSERT_TRUE(stream.Init(4096));
    job.WriteBuffer(stream);
    const std::string body = fc::WideToUtf8(std::wstring(stream.Buffer(), stream.Length()));
    ASSERT_EQ(c->Upload("set job " + std::to_string(body.size()) + " 0", body), "201 OK");
  };
  const std::string before = entry();
  EXPECT_EQ(before.rfind("<Name>Before</Name>", 0), 0u) << before;

  resend(L"After", L"Other Tool", 7);
  EXPECT_EQ(entry(), "<Name>After</Name>\n        <PlugName>Other Tool</PlugName>\n        <PlugVersion>7");
  const std::wstring longName(200, L'x');
  resend(longName, L"Long Tool", 8);
  EXPECT_EQ(entry(), "<Name>" + std::string(200, 'x') +
                         "</Name>\n        <PlugName>Long Tool</PlugName>\n        <PlugVersion>8");
  resend(L"Short again", L"T", 9);
  EXPECT_EQ(entry(), "<Name>Short again</Name>\n        <PlugName>T</PlugName>\n        <PlugVersion>9");
}

TEST_F(CommandsTest, JobListFollowsEveryChangeOfQueueOrder) {
  // The listing keeps whether the jobs were in queue order; every change that can move a job
  // must show in the next listing. Lower weight (priority times group weight) first, then the
  // earlier submission.
  auto c = LoggedIn();
  EXPECT_EQ(c->Command("new controller yes"), "201 OK");
  std::map<uint32_t, std::string> names;
  auto submit = [&](const wchar_t* name, int minute, const wchar_t* group = L"") {
    JobDesc spec;
    spec.name = name;
    spec.submitted = MakeTime(2014, 3, 4, 9, minute);
    spec.group = group;
    const uint32_t h = Submit(*c, spec);
    names[h] = fc::WideToUtf8(name);
    return h;
  };
  auto listed = [&] {
    std::string order;
    const std::optional<std::string> text = c->Data("get joblist");
    if (!text) return std::string("no list");
    for (size_t at = text->find("<Handle>"); at != std::string::npos; at = text->find("<Handle>", at + 1)) {
      order += names[static_cast<uint32_t>(std::stoul(text->substr(at + 8)))];
    }
    return order;
  };
  submit(L"A", 5);
  const uint32_t b = submit(L"B", 10);
  const uint32_t cJob = submit(L"C", 20);
  EXPECT_EQ(listed(), "ABC");
  EXPECT_EQ(listed(), "ABC");
  EXPECT_EQ(c->Command("set jobpriority " + std::to_string(cJob) + " 10"), "200 OK");
  EXPECT_EQ(listed(), "CAB");
  {
    SimpleLockGuard guard(manager_->QueueLock());
    TheJobManager* job = manager_->Jobs().FindJob(b);
    job->Record()->Submitted = MakeTime(2014, 3, 4, 8, 0);
    manager_->Jobs().RecordChanged(job);
  }
  EXPECT_EQ(listed(), "CBA");
  submit(L"D", 0, L"Light");  // no such group yet: weight 50, submitted before A
  EXPECT_EQ(listed(), "CBDA");
  const std::string groups =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><GroupList><Group><GroupName>Light</GroupName>"
      "<CanMigrate>No</CanMigrate><SuspendCurrent>No</SuspendCurrent><Weight>0.100000</Weight>"
      "<GroupServers></GroupServers></Group></GroupList>";
  EXPECT_EQ(c->Upload("set srvgroups " + std::to_string(groups.size()), groups), "201 OK");
  EXPECT_EQ(listed(), "DCBA");
}

TEST_F(CommandsTest, LargeJobIsSentCompressed) {
  auto c = LoggedIn();
  JobDesc spec;
  spec.name = L"Big";
  spec.tasks = 400;  // a task table longer than 0x4000 characters
  const uint32_t h = Submit(*c, spec);
  std::string reply;
  const std::optional<std::string> block = c->Data("get job " + std::to_string(h), &reply);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(reply.rfind("252 ", 0), 0u) << reply;
  ASSERT_GE(block->size(), 8u);
  const uint32_t length = static_cast<uint32_t>(static_cast<uint8_t>((*block)[0])) << 24 |
                          static_cast<uint32_t>(static_cast<uint8_t>((*block)[1])) << 16 |
                          static_cast<uint32_t>(static_cast<uint8_t>((*block)[2])) << 8 |
                          static_cast<uint8_t>((*block)[3]);
  g_Comp comp;
  ASSERT_TRUE(comp.Decompress(block->data(), static_cast<uint32_t>(block->size())));
  EXPECT_EQ(comp.Length(), length);
  EXPECT_EQ(comp.Data()[length - 1], '\0');
  EXPECT_GT(length, 0x4000u);
  // Without compression the same job comes as plain data.
  EXPECT_EQ(c->Command("set compress off"), "201 Compression off.");
  const std::optional<std::string> plain = c->Data("get job " + std::to_string(h), &reply);
  ASSERT_TRUE(plain.has_value());
  // The same document (saved afresh, so only its LastUpdated stamp may differ).
  EXPECT_EQ(reply, "251 " + std::to_string(length));
  EXPECT_EQ(plain->substr(0, 200), std::string(comp.Data(), 200));
  EXPECT_EQ(plain->back(), '\0');
}

// A job list longer than a plain data reply may be (which clients refuse) goes as one
// compressed block to a client that asks for it; a client that does not ask, and every
// shorter list, get the plain reply as before.
TEST_F(CommandsTest, AJobListLongerThanAPlainReplyGoesCompressedToClientsThatAskForIt) {
  auto c = LoggedIn();
  // Jobs made in place, without a submission each: names and types of the record's full
  // length, every character escaped, make the list long with a few thousand jobs.
  const std::wstring text(kJobTextSize - 1, L'"');  // 6 bytes each in the list: "&quot;"
  size_t made = 0;
  {
    SimpleLockGuard guard(manager_->QueueLock());
    for (; made < 3300; ++made) {
      JobDesc spec;
      spec.name = L"Long " + std::to_wstring(made);
      std::unique_ptr<nrCJob2010> doc = MakeJobDocument(spec);
      TheJobManager* job = manager_->Jobs().CreateJob(*doc);
      ASSERT_NE(job, nullptr);
      manager_->Jobs().AddJob(job);
      std::wcscpy(job->Record()->Name, text.c_str());
      std::wcscpy(job->Record()->PlugName, text.c_str());
      manager_->Jobs().RecordChanged(job);
    }
  }
  std::string reply;
  const std::optional<std::string> plain = c->Data("get joblist", &reply);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(reply, "251 " + std::to_string(plain->size()));
  ASSERT_GT(plain->size(), 0x9FFFFFu);

  const std::optional<std::string> block = c->Data("get joblist compressed", &reply);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(reply, "252 " + std::to_string(block->size()));
  g_Comp comp;
  ASSERT_TRUE(comp.Decompress(block->data(), static_cast<uint32_t>(block->size())));
  EXPECT_TRUE(std::string(comp.Data(), comp.Length()) == *plain) << "the block holds another list";

  // The handle list of the same jobs is short: plain although asked.
  const std::optional<std::string> handles = c->Data("get jobhlist compressed", &reply);
  ASSERT_TRUE(handles.has_value());
  EXPECT_EQ(reply, "251 " + std::to_string(handles->size()));
  EXPECT_EQ(handles->rfind("<?xml", 0), 0u);

  // Compression off: plain even when asked.
  EXPECT_EQ(c->Command("set compress off"), "201 Compression off.");
  const std::optional<std::string> off = c->Data("get joblist compressed", &reply);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(reply, "251 " + std::to_string(plain->size()));
}

// The manager takes no job that would make the job list longer than clients read, in bytes
// or in entries: the submitter is told why, and once jobs are removed, new ones are taken again.
class ListLimitTest : public ProtocolTest {
 protected:
  void RefusedBeyond(size_t kLimit, size_t entries);
};

TEST_F(ListLimitTest, ANewJobBeyondTheListThatClientsReadIsRefusedWithTheReason) {
  RefusedBeyond(4096, kListEntriesLimit);
}

// A client's job list record holds a bounded number of entries, whatever their length.
TEST_F(ListLimitTest, ANewJobBeyondTheEntriesThatClientsReadIsRefusedWithTheReason) {
  RefusedBeyond(kListBytesLimit, 3);
}

void ListLimitTest::RefusedBeyond(size_t kLimit, size_t entries) {
  {
    SimpleLockGuard guard(manager_->QueueLock());
    manager_->Jobs().SetListLimit(kLimit, entries);
  }
  auto c = LoggedIn();
  std::vector<uint32_t> taken;
  std::string refusal;
  for (int i = 0; i < 100 && refusal.empty(); ++i) {
    JobDesc spec;
    spec.name = L"Listed " + std::to_wstring(i);
    const std::string body = JobBody(spec);
    const std::string reply = c->Upload("new job " + std::to_string(body.size()), body);
    if (reply.rfind("201 ", 0) == 0) {
      manager_->ProcessChanges();
      taken.push_back(static_cast<uint32_t>(std::stoul(reply.substr(4))));
    } else {
      refusal = reply;
    }
  }
  ASSERT_FALSE(taken.empty());
  EXPECT_LE(taken.size(), entries);
  const std::string count = std::to_string(taken.size());
  EXPECT_EQ(refusal, "500 The job Listed " + count + " could not be created. The queue holds " + count +
                         " jobs, as many as its clients can list: remove jobs before adding more.");
  // What was taken fits: the list's entries, without its head and tail.
  const std::optional<std::string> listed = c->Data("get joblist");
  ASSERT_TRUE(listed.has_value());
  const size_t head = listed->find("    <Job>");
  const size_t tail = listed->rfind("</JobList>");
  ASSERT_NE(head, std::string::npos);
  EXPECT_LE(tail - head, kLimit);
  EXPECT_EQ(c->Command("get jobcount"), "200 " + count);

  EXPECT_EQ(c->Command("new controller yes"), "201 OK");
  EXPECT_EQ(c->Command("del job " + std::to_string(taken.front())), "200 OK");
  manager_->ProcessChanges();
  JobDesc again;
  again.name = L"After removal";
  EXPECT_NE(Submit(*c, again), 0u);
}

// A name too long for the job's folder and files is refused with the longest name this
// manager takes, and a name of that length is taken.
TEST_F(CommandsTest, ATooLongJobNameIsRefusedWithTheLongestNameAllowed) {
  auto c = LoggedIn();
  JobDesc spec;
  spec.name = std::wstring(200, L'x');
  std::string body = JobBody(spec);
  const std::string reply = c->Upload("new job " + std::to_string(body.size()), body);
  const std::string prefix = "500 The job " + std::string(200, 'x') + " could not be created. The job name " +
                             std::string(200, 'x') + " is too long: job names may have at most ";
  ASSERT_EQ(reply.rfind(prefix, 0), 0u) << reply;
  const size_t longest = std::stoul(reply.substr(prefix.size()));
  EXPECT_EQ(reply.substr(prefix.size()), std::to_string(longest) + " characters here.");
  ASSERT_GT(longest, 0u);

  spec.name = std::wstring(longest + 1, L'y');
  body = JobBody(spec);
  EXPECT_NE(c->Upload("new job " + std::to_string(body.size()), body).find("is too long"), std::string::npos);
  spec.name = std::wstring(longest, L'y');
  EXPECT_NE(Submit(*c, spec), 0u);
  EXPECT_EQ(c->Command("get jobcount"), "200 1");
}

TEST_F(CommandsTest, JobWithArchiveWaitsForTheFile) {
  auto c = LoggedIn();
  JobDesc spec;
  spec.name = L"Packaged";
  std::unique_ptr<nrCJob2010> doc = MakeJobDocument(spec);
  const std::string archive = "PK\x03\x04 archive bytes of the job";
  doc->Job()->ArchiveSize = static_cast<uint32_t>(archive.size());
  doc->Job()->Flags |= JOB_ZIPARCHIVE;
  ASSERT_TRUE(doc->Save());
  CSimpleStream stream;
  stream.Init(4096);
  doc->WriteBuffer(stream);
  const std::string body = fc::WideToUtf8(std::wstring(stream.Buffer(), stream.Length()));
  EXPECT_EQ(c->Upload("new job " + std::to_string(body.size()), body), "253 Send the archive.");
  // The file transfer: size, the receiver's go, the bytes, the receiver's confirmation.
  c->Send(LE32Bytes(static_cast<uint32_t>(archive.size())));
  EXPECT_EQ(c->Bytes(1), "\x01");
  c->Send(archive);
  EXPECT_EQ(c->Bytes(1), "\x01");
  const std::string reply = c->ReadLine().value_or("");
  ASSERT_EQ(reply.rfind("201 ", 0), 0u) << reply;
  manager_->ProcessChanges();
  SimpleLockGuard guard(manager_->QueueLock());
  TheJobManager* job = manager_->Jobs().FindJob(static_cast<uint32_t>(std::stoul(reply.substr(4))));
  ASSERT_NE(job, nullptr);
  std::ifstream in(fc::WideToUtf8(job->ArchivePath()), std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), archive);
}

TEST_F(CommandsTest, RefusedArchiveLeavesNoJobBehind) {
  auto c = LoggedIn();
  JobDesc spec;
  spec.name = L"Broken";
  std::unique_ptr<nrCJob2010> doc = MakeJobDocument(spec);
  doc->Job()->ArchiveSize = 100;
  ASSERT_TRUE(doc->Save());
  CSimpleStream stream;
  stream.Init(4096);
  doc->WriteBuffer(stream);
  const std::string body = fc::WideToUtf8(std::wstring(stream.Buffer(), stream.Length()));
  EXPECT_EQ(c->Upload("new job " + std::to_string(body.size()), body), "253 Send the archive.");
  c->Send(LE32Bytes(0));  // no file follows
  EXPECT_EQ(c->Bytes(1), std::string(1, '\0'));
  const std::string reply = c->ReadLine().value_or("");
  EXPECT_EQ(reply.rfind("500 The archive transfer failed: ", 0), 0u) << reply;
  manager_->ProcessChanges();
  EXPECT_EQ(c->Command("get jobcount"), "200 0");
  // The job's folder went with it, and its name is free again.
  EXPECT_EQ(EntriesOf(manager_->JobFolder()), 0);
  const std::string again = JobBody(spec);
  EXPECT_EQ(c->Upload("new job " + std::to_string(again.size()), again).rfind("201 ", 0), 0u);
}

TEST_F(CommandsTest, PriorityNeedsControlAndNotifies) {
  auto c = LoggedIn();
  UdpReceiver udp;
  Register(*c, udp.Port());
  JobDesc spec;
  const uint32_t h = Submit(*c, spec);
  Updates(udp);
  const std::string job = std::to_string(h);
  EXPECT_EQ(c->Command("set jobpriority " + job + " 5"), "401 This command needs queue control.");
  EXPECT_EQ(c->Command("new controller yes"), "201 OK");
  EXPECT_EQ(c->Command("set jobpriority " + job), "450 Invalid job handle or missing argument.");
  EXPECT_EQ(c->Command("set jobpriority 99 5"), "404 No such job.");
  EXPECT_EQ(c->Command("set jobpriority " + job + " 5"), "200 OK");
  EXPECT_EQ(Updates(udp), (std::vector<std::pair<uint32_t, std::string>>{{6, ""}, {2, job}, {15, job + " 5"}}));
  SimpleLockGuard guard(manager_->QueueLock());
  EXPECT_EQ(manager_->Jobs().FindJob(h)->Record()->JobPriority, 5);
}

TEST_F(CommandsTest, AJobReadAgainIsNotPackedAgainAndShowsEveryChange) {
  auto c = LoggedIn();
  JobDesc spec;
  const uint32_t h = Submit(*c, spec);
  const std::string job = std::to_string(h);
  // The job's document as get job gives it, its time of the last save (now) left out.
  const auto read = [&]() -> std::string {
    std::string doc = c->Data("get job " + job).value_or("<no job>");
    const size_t at = doc.find("<LastUpdated>");
    const size_t end = doc.find("</LastUpdated>");
    if (at != std::string::npos && end != std::string::npos) doc.erase(at, end - at);
    return doc;
  };
  const std::string first = read();
  ASSERT_NE(first.find("<JobPriority>50</JobPriority>"), std::string::npos) << first;
  // Read again, with its time of saving stamped anew each time: nothing is packed again.
  const uint64_t packings = nrXml::Packings();
  EXPECT_EQ(read(), first);
  ASSERT_TRUE(c->Data("get jobinfo " + job).has_value());
  EXPECT_EQ(read(), first);
  // A change by a command, and one written into the record directly, show in the next read.
  EXPECT_EQ(c->Command("new controller yes"), "201 OK");
  EXPECT_EQ(c->Command("set jobpriority " + job + " 5"), "200 OK");
  std::string expected = first;
  expected.replace(expected.find("<JobPriority>50"), 15, "<JobPriority>5");
  EXPECT_EQ(read(), expected);
  {
    SimpleLockGuard guard(manager_->QueueLock());
    manager_->Jobs().FindJob(h)->Record()->JobPriority = 7;
  }
  expected.replace(expected.find("<JobPriority>5"), 14, "<JobPriority>7");
  EXPECT_EQ(read(), expected);
  EXPECT_EQ(read(), expected);
  EXPECT_EQ(nrXml::Packings(), packings);
  SimpleLockGuard guard(manager_->QueueLock());
  EXPECT_TRUE(manager_->Jobs().FindJob(h)->Job()->IsCompact());
}

TEST_F(CommandsTest, JobAndServerChangesAreCarriedOutBeforeTheReply) {
  auto c = LoggedIn();
  JobDesc spec;
  const uint32_t h = Submit(*c, spec);
  manager_->Changes().Clear();
  const std::string job = std::to_string(h);
  std::wstring file;
  {
    SimpleLockGuard guard(manager_->QueueLock());
    file = manager_->Jobs().FindJob(h)->JobFilePath();
  }
  const auto stored = [&] { return ReadWholeFile(file); };
  EXPECT_EQ(c->Command("set jobstate " + job + " 1"), "200 OK");
  EXPECT_NE(stored().find("<Active>No</Active>"), std::string::npos) << stored();
  EXPECT_EQ(c->Command("set jobstate " + job), "450 Invalid job handle or missing argument.");
  EXPECT_EQ(c->Command("set jobdescr " + job + "  Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x8E\xA5 end"), "200 OK");
  EXPECT_NE(stored().find("<Description>Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x8E\xA5 end</Description>"), std::string::npos)
      << stored();
  EXPECT_EQ(c->Command("set jobflags " + job + " 0"), "200 OK");
  EXPECT_NE(stored().find("<Active>Yes</Active>"), std::string::npos) << stored();
  // A job that does not exist changes nothing; the reply stays as it was.
  EXPECT_EQ(c->Command("set jobflags 12 4294967295"), "200 OK");
  EXPECT_EQ(manager_->Changes().Pop(), nullptr);

  // Server changes go through the main loop, which has carried them out when they are
  // answered; a server that is not known is refused with the reason and changes nothing.
  EXPECT_EQ(c->Command("set srvindex 02000000000700ab"), "404 No such render server.");
  EXPECT_EQ(c->Command("del server 02000000000700AB"), "404 No such render server.");
  EXPECT_EQ(c->Command("del server"), "450 A render server must be named.");
  EXPECT_EQ(manager_->Changes().Pop(), nullptr);

  // A job answered for but not yet in the list (the main loop has not had its turn)
  // takes the change as well.
  spec.name = L"Waiting";
  const std::string body = JobBody(spec);
  const std::string reply = c->Upload("new job " + std::to_string(body.size()), body);
  ASSERT_EQ(reply.rfind("201 ", 0), 0u) << reply;
  const uint32_t waiting = static_cast<uint32_t>(std::stoul(reply.substr(4)));
  EXPECT_EQ(c->Command("set jobdescr " + std::to_string(waiting) + " early"), "200 OK");
  manager_->ProcessChanges();
  SimpleLockGuard guard(manager_->QueueLock());
  TheJobManager* added = manager_->Jobs().FindJob(waiting);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(std::wstring(added->Record()->Description), L"early");
  EXPECT_NE(ReadWholeFile(added->JobFilePath()).find("<Description>early</Description>"), std::string::npos);
}

TEST_F(CommandsTest, RemovalDependenciesAndClones) {
  auto c = LoggedIn();
  UdpReceiver udp;
  Register(*c, udp.Port());
  JobDesc spec;
  spec.name = L"First";
  const uint32_t first = Submit(*c, spec);
  spec.name = L"Second";
  const uint32_t second = Submit(*c, spec);
  Updates(udp);
  const std::string a = std::to_string(first);
  const std::string b = std::to_string(second);
  EXPECT_EQ(c->Command("del job " + a), "401 This command needs queue control.");
  EXPECT_EQ(c->Command("new jobclone " + a), "401 This command needs queue control.");
  EXPECT_EQ(c->Command("new controller yes"), "201 OK");

  EXPECT_EQ(c->Command("new jobdepend " + a + " 12345"), "404 The job it should depend on is not queued.");
  EXPECT_EQ(c->Command("new jobdepend " + a + " " + b), "200 OK");
  // Clients are told the job's handle, which they read back as a job.
  EXPECT_EQ(Updates(udp), (std::vector<std::pair<uint32_t, std::string>>{{10, a}}));
  {
    SimpleLockGuard guard(manager_->QueueLock());
    EXPECT_GE(manager_->Jobs().FindJob(first)->Job()->FindDependency(second), 0);
  }
  EXPECT_EQ(c->Command("del jobdepend " + a + " " + b), "200 OK");
  EXPECT_EQ(Updates(udp), (std::vector<std::pair<uint32_t, std::string>>{{10, a}}));

  EXPECT_EQ(c->Command("new jobclone " + a), "201 777");
  EXPECT_EQ(host_->cloned.load(), static_cast<int32_t>(first));
  host_->cloneResult = -1;
  EXPECT_EQ(c->Command("new jobclone " + a), "500 The job could not be copied.");
  EXPECT_EQ(c->Command("set jobarchive " + a + " 3"), "450 Invalid argument.");
  EXPECT_EQ(c->Command("set jobarchive " + a + " 1"), "200 OK");
  EXPECT_EQ(host_->archived.load(), first);

  EXPECT_EQ(c->Command("del job " + b), "200 OK");
  manager_->ProcessChanges();
  EXPECT_EQ(Updates(udp), (std::vector<std::pair<uint32_t, std::string>>{{8, b}}));
  EXPECT_EQ(c->Command("get jobstate " + b), "404 No such job.");
}

// A job answered for but not yet listed by the main loop is archived once it is listed:
// archiving works on the list, which answered 404 for a job a client had just submitted.
TEST_F(CommandsTest, AJobJustAnsweredForIsArchivedOnceListed) {
  auto c = LoggedIn();
  const std::string body = JobBody(JobDesc{});
  const std::string reply = c->Upload("new job " + std::to_string(body.size()), body);
  ASSERT_EQ(reply.rfind("201 ", 0), 0u) << reply;
  const uint32_t handle = static_cast<uint32_t>(std::stoul(reply.substr(4)));
  {
    SimpleLockGuard guard(manager_->QueueLock());
    ASSERT_EQ(manager_->Jobs().FindJob(handle), nullptr);  // still in the change queue
  }
  ASSERT_EQ(c->Command("new controller yes"), "201 OK");
  EXPECT_EQ(c->Command("set jobarchive " + std::to_string(handle) + " 1"), "200 OK");
  EXPECT_EQ(host_->archived.load(), handle);
  EXPECT_TRUE(host_->archivedWasListed.load());
}

// 'get jobarchiveex' answers from the archive index without a 'get jobarchive' first: a
// job archived when it is done joins the index as it is archived, and the jobs archived
// before this start are found once the index is built from the folder at its first use.
TEST_F(CommandsTest, ArchivedJobsAreKnownWithoutAnArchiveListingFirst) {
  auto c = LoggedIn();
  JobDesc spec;
  spec.flags |= JOB_ARCHIVEWHENDONE;
  spec.name = L"Earlier";
  const uint32_t earlier = Submit(*c, spec);
  spec.name = L"Done";
  const uint32_t done = Submit(*c, spec);
  ASSERT_NE(earlier, 0u);
  ASSERT_NE(done, 0u);
  // The job completes and the retention pass archives it.
  auto archiveWhenDone = [&](uint32_t handle) {
    {
      SimpleLockGuard guard(manager_->QueueLock());
      TheJobManager* job = manager_->Jobs().FindJob(handle);
      ASSERT_NE(job, nullptr);
      job->Job()->SetFlag(JOB_COMPLETE);
      EXPECT_TRUE(manager_->Jobs().Update());
    }
    manager_->ProcessChanges();
  };
  archiveWhenDone(earlier);
  // A manager started again knows no archived job until it builds its index.
  {
    SimpleLockGuard guard(manager_->QueueLock());
    manager_->ArchiveIndex().Reset();
  }
  EXPECT_EQ(c->Command("get jobstate " + std::to_string(earlier)), "404 No such job.");
  EXPECT_EQ(c->Command("get jobarchiveex " + std::to_string(earlier)), "251 1");
  EXPECT_EQ(c->Command("get jobarchiveex " + std::to_string(done)), "251 0");
  archiveWhenDone(done);
  EXPECT_EQ(c->Command("get jobarchiveex " + std::to_string(done)), "251 1");
  EXPECT_EQ(c->Command("get jobarchiveex " + std::to_string(earlier)), "251 1");
}

// The main loop deletes a server only while its link is down: a connected server is
// refused with the reason, not answered with a success that does nothing.
TEST_F(CommandsTest, AConnectedServerIsNotDeleted) {
  auto c = LoggedIn();
  manager_->Changes().Clear();
  TheServerManager& server = AddServer(5);
  const std::string mac = fc::WideToUtf8(gMacToCondensedText(MakeMac(5)));
  // A known server's index is reset, connected or not.
  EXPECT_EQ(c->Command("set srvindex " + mac), "200 OK");
  const struct {
    uint16_t link;
    std::string reply;
  } cases[] = {
      {kLinkUp, "403 Render server " + mac + " is connected: it can be deleted once it is down."},
      {kLinkDown, "200 OK"},
  };
  for (const auto& k : cases) {
    server.Link().SetLinkState(k.link);
    EXPECT_EQ(c->Command("del server " + mac), k.reply);
    SimpleLockGuard guard(manager_->ServerLock());
    EXPECT_EQ(manager_->Servers().FindServer(MakeMac(5)) == nullptr, k.reply == "200 OK");
  }
}

TEST_F(CommandsTest, JobBeingRenderedIsNotReplaced) {
  auto c = LoggedIn();
  JobDesc spec;
  spec.name = L"Busy";
  const uint32_t h = Submit(*c, spec);
  const std::optional<std::string> doc = c->Data("get job " + std::to_string(h));
  ASSERT_TRUE(doc.has_value());
  const std::string body = doc->substr(0, doc->size() - 1);
  auto* server = new TheServerManager(nullptr);
  server->SetHandle(MakeMac(3));
  {
    SimpleLockGuard queue(manager_->QueueLock());
    SimpleLockGuard servers(manager_->ServerLock());
    manager_->Servers().AddServer(server);
    TheJobManager* job = manager_->Jobs().FindJob(h);
    job->AddServerToJob(*server, false, true);
    server->Assignment().SetJob(job);
  }
  EXPECT_EQ(c->Upload("set job " + std::to_string(body.size()) + " 0", body),
            "500 The job is being rendered and cannot be changed.");
  {
    SimpleLockGuard queue(manager_->QueueLock());
    server->Assignment().Reset();
  }
  EXPECT_EQ(c->Upload("set job " + std::to_string(body.size()) + " 0", body), "201 OK");
  const std::string packed = Compress(body + std::string(1, '\0'));
  EXPECT_EQ(c->Upload("set zjob " + std::to_string(packed.size()) + " 0", packed), "201 OK");
  EXPECT_EQ(c->Upload("set zjob 5 0", "xxxxx"), "500 The data could not be decompressed.");
}

TEST_F(CommandsTest, TaskNamesRoundTrip) {
  auto c = LoggedIn();
  JobDesc spec;
  spec.tasks = 3;
  const uint32_t h = Submit(*c, spec);
  const std::string job = std::to_string(h);
  EXPECT_EQ(c->Command("set taskname 264 " + job), "500 Invalid data size.");  // 2 records for 3 tasks
  std::string body;
  const wchar_t* names[] = {L"Intro", L"Sz\u00E9ne 2", L"End"};
  for (int i = 0; i < 3; ++i) {
    uint8_t record[kTaskNameRecordSize];
    WriteTaskNameRecord(static_cast<uint32_t>(i + 1), names[i], record);
    body.append(reinterpret_cast<char*>(record), sizeof record);
  }
  EXPECT_EQ(c->Upload("set taskname " + std::to_string(body.size()) + " " + job, body), "201 OK");
  std::string reply;
  const std::optional<std::string> back = c->Data("get taskname " + job, &reply);
  EXPECT_EQ(reply, "251 396");
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 396u);
  for (int i = 0; i < 3; ++i) {
    uint32_t state = 9;
    std::wstring name;
    ReadTaskNameRecord(reinterpret_cast<const uint8_t*>(back->data()) + i * kTaskNameRecordSize, state, name);
    EXPECT_EQ(state, 0u);  // waiting
    EXPECT_EQ(name, names[i]);
  }
  EXPECT_EQ(c->Command("get taskname 99"), "404 No such job.");
}

TEST_F(CommandsTest, SettingsRecordsRoundTrip) {
  auto c = LoggedIn();
  std::string reply;
  std::optional<std::string> record = c->Data("get mgrcfginfo", &reply);
  EXPECT_EQ(reply, "251 836");
  ASSERT_TRUE(record.has_value());
  ASSERT_EQ(record->size(), 836u);
  EXPECT_EQ(record->substr(828, 8), std::string("\x02\xAB\x00\x00\x00\x01\x00\x00", 8));

  tagManagerSettings s{};
  std::wstring mail;
  ReadSettingsRecord(reinterpret_cast<const uint8_t*>(record->data()), s, mail);
  wcscpy(s.Win32Path, L"//farm/jobs/\u00E9");
  s.DefJobHandling = 2;
  s.ManagerMAC = tag_GMAC{};  // a zero identity is not taken
  uint8_t changed[kSettingsRecordSize];
  WriteSettingsRecord(s, L"smtp.local", changed);
  EXPECT_EQ(c->Upload("set mgrcfginfo 836", std::string(reinterpret_cast<char*>(changed), 836)), "201 OK");
  record = c->Data("get mgrcfginfo");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->substr(30, 16), std::string("//farm/jobs/\xC3\xA9\0\0", 16));
  EXPECT_EQ(static_cast<uint8_t>((*record)[544]), 2);
  EXPECT_EQ(record->substr(569, 11), std::string("smtp.local\0", 11));
  EXPECT_EQ(record->substr(828, 8), std::string("\x02\xAB\x00\x00\x00\x01\x00\x00", 8));
  // The configuration file was written with the change.
  std::ifstream cfg(dir_.Path() + "/Network/quillstone.xml");
  const std::string file((std::istreambuf_iterator<char>(cfg)), std::istreambuf_iterator<char>());
  EXPECT_NE(file.find("//farm/jobs/\xC3\xA9"), std::string::npos);

  const uint8_t log[24] = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x00, 0x10, 0, 0};
  EXPECT_EQ(c->Upload("set mgrlogcfginfo 24", std::string(reinterpret_cast<const char*>(log), 24)), "201 OK");
  record = c->Data("get mgrlogcfginfo", &reply);
  EXPECT_EQ(reply, "251 24");
  EXPECT_EQ(record, std::string(reinterpret_cast<const char*>(log), 24));
}

// The data segments the client's socket has received so far.
uint32_t DataSegmentsIn(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  return info.tcpi_data_segs_in;
}

TEST_F(CommandsTest, ADataReplyLeavesWithItsLineInOneSegment) {
  // A reply line written apart from its data reaches the client as a segment of its own,
  // and a client woken by the line waits again for the data.
  auto c = LoggedIn();
  const std::string job = std::to_string(Submit(*c, JobDesc{}));
  for (const std::string& command : std::vector<std::string>{"get job " + job, "get jobinfo " + job}) {
    SCOPED_TRACE(command);
    for (int i = 0; i < 5; ++i) {
      const uint32_t before = DataSegmentsIn(c->Fd());
      std::string reply;
      ASSERT_TRUE(c->Data(command, &reply).has_value()) << reply;
      EXPECT_EQ(DataSegmentsIn(c->Fd()) - before, 1u);
    }
  }
}

TEST_F(CommandsTest, JobLogStartsWithItsByteOrderMark) {
  auto c = LoggedIn();
  const uint32_t h = Submit(*c, JobDesc{});
  std::wstring path;
  {
    SimpleLockGuard guard(manager_->QueueLock());
    TheJobManager* job = manager_->Jobs().FindJob(h);
    job->JobLog()->Log(LOG_INFO, L"first line \u00E9");
    job->JobLog()->Log(LOG_INFO, L"second line");
    job->JobLog()->FlushForTests();
    path = job->LogPath();
  }
  std::ifstream in(fc::WideToUtf8(path), std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(file.substr(0, 2), "\xFF\xFE");
  const std::string job = std::to_string(h);
  std::string reply;
  std::optional<std::string> log = c->Data("get joblog " + job + " 0", &reply);
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(*log, file);
  // After skipped lines the rest still tells its encoding.
  const size_t firstLine = file.find(std::string("\n\0", 2)) + 2;
  log = c->Data("get joblog " + job + " 1");
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(*log, "\xFF\xFE" + file.substr(firstLine));
  EXPECT_EQ(c->Command("get joblog 4242 0"), "404 No such job.");
}

TEST_F(CommandsTest, ServerGroupsAreReplacedOnlyWhenTheyLoad) {
  auto c = LoggedIn();
  EXPECT_EQ(c->Command("get srvgroups"), "251 0");
  EXPECT_EQ(c->Command("new controller yes"), "201 OK");
  const std::string groups =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><GroupList><Group><GroupName>Fast</GroupName>"
      "<CanMigrate>No</CanMigrate><SuspendCurrent>No</SuspendCurrent><Weight>1.000000</Weight>"
      "<GroupServers><GServer><SHandle>0200000000070000</SHandle><SName>node</SName></GServer>"
      "</GroupServers></Group></GroupList>";
  EXPECT_EQ(c->Upload("set srvgroups " + std::to_string(groups.size()), groups), "201 OK");
  const std::string broken = "<GroupList><Group><GroupName>X</Group>";
  EXPECT_EQ(c->Upload("set srvgroups " + std::to_string(broken.size()), broken),
            "500 The document could not be read.");
  const std::optional<std::string> back = c->Data("get srvgroups");
  ASSERT_TRUE(back.has_value());
  EXPECT_NE(back->find("<GroupName>Fast</GroupName>"), std::string::npos);
  EXPECT_TRUE(gIsFile((dir_.WPath() + L"/Network/glsrvgroups.xml").c_str()));
}

TEST_F(CommandsTest, WorkListsGiveATokenToLocalClients) {
  auto c = LoggedIn();
  JobDesc spec;
  spec.name = L"Later";
  const uint32_t later = Submit(*c, spec);
  spec.name = L"Sooner";
  spec.priority = 10;
  spec.tasks = 7;
  const uint32_t sooner = Submit(*c, spec);
  EXPECT_EQ(c->Command("set jobdescr " + std::to_string(sooner) + " first in line"), "200 OK");
  std::string reply;
  const std::optional<std::string> bytes = c->Data("get jobwlist", &reply);
  EXPECT_EQ(reply, "251 4");
  ASSERT_TRUE(bytes.has_value());
  ASSERT_EQ(bytes->size(), 4u);
  uint32_t token = 0;
  for (int i = 0; i < 4; ++i) token |= static_cast<uint32_t>(static_cast<uint8_t>((*bytes)[i])) << (8 * i);
  auto list = WorkListTable::Instance().ClaimJobs(token);
  ASSERT_NE(list, nullptr);
  // One work record per job, in queue order (the lower priority figure first).
  ASSERT_EQ(list->ListCount(), 2);
  const tag_QstJobWList& first = list->getJob(0);
  EXPECT_EQ(first.Handle, sooner);
  EXPECT_EQ(std::wstring(first.Name), L"Sooner");
  EXPECT_EQ(std::wstring(first.Description), L"first in line");
  EXPECT_EQ(std::wstring(first.PlugName), L"CmdJob");
  EXPECT_EQ(first.Priority, 10);
  EXPECT_EQ(first.NumberTasks, 7);
  EXPECT_EQ(first.TasksCompleted, 0);
  EXPECT_EQ(first.ActiveServers, 0);
  EXPECT_EQ(first.State, 1);  // waiting
  EXPECT_EQ(first.Submitted.year, spec.submitted.year);
  EXPECT_EQ(first.Submitted.minute, spec.submitted.minute);
  EXPECT_EQ(list->getJob(1).Handle, later);
  EXPECT_EQ(list->getJob(1).Priority, 50);
  // One record per server, in the manager's order, each with its render module's description
  // from the server's module file (none without the file).
  const wchar_t* descriptions[] = {L"first module", nullptr, L"third module"};
  for (int i = 0; i < 3; ++i) {
    TheServerManager& server = AddServer(static_cast<uint8_t>(40 + i));
    if (descriptions[i] == nullptr) continue;
    nrCModuleInfoList modules;
    tag_nrModuleInfo m{};
    m.Type = 1;
    std::wcscpy(m.Description, L"not the render module");
    modules.Add(&m, 1);
    m.Type = 2;
    std::wcscpy(m.Description, descriptions[i]);
    modules.Add(&m, 1);
    ASSERT_TRUE(modules.Save());
    ASSERT_TRUE(modules.OpenWrite(host_->ServerInfoFile(server).c_str()) && modules.Write() && modules.Close());
  }
  const std::optional<std::string> serverBytes = c->Data("get srvwlist", &reply);
  ASSERT_TRUE(serverBytes.has_value());
  ASSERT_EQ(serverBytes->size(), 4u);
  token = 0;
  for (int i = 0; i < 4; ++i) token |= static_cast<uint32_t>(static_cast<uint8_t>((*serverBytes)[i])) << (8 * i);
  const std::optional<ServerWorkList> servers = WorkListTable::Instance().ClaimServers(token);
  ASSERT_TRUE(servers.has_value());
  ASSERT_EQ(servers->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*servers)[static_cast<size_t>(i)].Handle, MakeMac(static_cast<uint8_t>(40 + i)));
    EXPECT_EQ((*servers)[static_cast<size_t>(i)].Description, descriptions[i] != nullptr ? descriptions[i] : L"");
  }
}

TEST_F(CommandsTest, ManagerInformationAndListMode) {
  auto c = LoggedIn();
  JobDesc spec;
  spec.name = L"Listed";
  const uint32_t h = Submit(*c, spec);
  const std::optional<std::string> info = c->Data("get mgrinfo");
  ASSERT_TRUE(info.has_value());
  nrCManagerInfo record;
  ASSERT_TRUE(record.Parse(info->c_str()));
  ASSERT_TRUE(record.Load());
  EXPECT_EQ(record.Info.Version, 300u);
  EXPECT_EQ(record.Info.Jobs, 1);
  EXPECT_EQ(record.Info.SysInfo.Mac, manager_->m_MgrSettings.ManagerMAC);
  EXPECT_GE(record.Info.NetStatus.TcpRequests, 3u);

  // In list mode the lists are printed as lines, without a reply code.
  EXPECT_EQ(c->Command("set data list"), "201 Data mode list.");
  EXPECT_EQ(c->Command("get joblist"), "Handle     State      (Job type) Name");
  EXPECT_EQ(c->ReadLine(), "-------------------------------------");
  EXPECT_EQ(c->ReadLine(), fc::WideToUtf8(fc::WFormat(L"0x%08X Waiting    (CmdJob) Listed", h)));
  EXPECT_EQ(c->Command("get jobhlist"), fc::WideToUtf8(fc::WFormat(L"0x%08X Waiting   ", h)));
  EXPECT_EQ(c->Command("get mgrinfo"), "");
  EXPECT_EQ(c->ReadLine(), "Quillstone 3.00 - Manager information");
  EXPECT_EQ(c->ReadLine(), "Version: 300");
  EXPECT_EQ(c->ReadLine(), "Jobs: 1");
  for (int i = 0; i < 13; ++i) EXPECT_TRUE(c->ReadLine().has_value());
  EXPECT_TRUE(c->Silent(100));
}

TEST_F(CommandsTest, ConcurrentSubmissions) {
  constexpr int kClients = 4;
  constexpr int kJobs = 3;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::set<std::string> handles;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      ScriptClient c(port_);
      c.Login();
      for (int j = 0; j < kJobs; ++j) {
        JobDesc spec;
        spec.name = fc::WFormat(L"Job_%d_%d", t, j);
        const std::string body = JobBody(spec);
        const std::string reply = c.Upload("new job " + std::to_string(body.size()), body);
        EXPECT_EQ(reply.rfind("201 ", 0), 0u) << reply;
        std::lock_guard<std::mutex> guard(mutex);
        handles.insert(reply);
      }
      EXPECT_EQ(c.Command("get clientcount").rfind("200 ", 0), 0u);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(handles.size(), static_cast<size_t>(kClients * kJobs));
  manager_->ProcessChanges();
  EXPECT_EQ(manager_->JobCount(), kClients * kJobs);
}

// A file that holds state made impossible to replace or delete, as root too: a folder
// with an entry takes its place (a rename over it and an unlink of it both fail).
// Unblock puts the file back.
class BlockedFile {
 public:
  explicit BlockedFile(const std::string& path) : path_(path) {
    EXPECT_EQ(::rename(path_.c_str(), (path_ + ".kept").c_str()), 0) << path_;
    EXPECT_EQ(::mkdir(path_.c_str(), 0755), 0);
    std::ofstream(path_ + "/entry") << "x";
  }
  ~BlockedFile() { Unblock(); }
  BlockedFile(const BlockedFile&) = delete;
  BlockedFile& operator=(const BlockedFile&) = delete;

  void Unblock() {
    if (done_) return;
    done_ = true;
    ::unlink((path_ + "/entry").c_str());
    ::rmdir(path_.c_str());
    ::rename((path_ + ".kept").c_str(), path_.c_str());
  }

 private:
  std::string path_;
  bool done_ = false;
};

std::string XmlBody(nrXml& doc) {
  CSimpleStream stream;
  stream.Init(4096);
  doc.WriteBuffer(stream);
  return fc::WideToUtf8(std::wstring(stream.Buffer(), stream.Length()));
}

// Every command that changes a job answers success only once the job file is written:
// when it cannot be written the command fails and the job stays as it was (what the
// client reads back, and what the queue holds), and once it can, the same command works.
TEST_F(CommandsTest, AJobChangeThatCannotBeStoredFailsAndLeavesTheJobAsItWas) {
  auto c = LoggedIn();
  JobDesc spec;
  spec.name = L"Kept";
  spec.tasks = 3;
  const uint32_t h = Submit(*c, spec);
  spec.name = L"Other";
  const uint32_t other = Submit(*c, spec);
  ASSERT_EQ(c->Command("new controller yes"), "201 OK");
  AddServer(6);
  const std::string job = std::to_string(h);
  const std::string dep = std::to_string(other);
  const std::string mac = fc::WideToUtf8(gMacToCondensedText(MakeMac(6)));
  std::string jobFile;
  {
    SimpleLockGuard guard(manager_->QueueLock());
    jobFile = fc::WideToUtf8(manager_->Jobs().FindJob(h)->JobFilePath());
  }

  nrCJobDependency depends;
  depends.Add(&other, 1);
  ASSERT_TRUE(depends.Save());
  const std::string dependBody = XmlBody(depends);
  tag_NotifyData alerts{};
  alerts.Enabled = 1;
  alerts.NthTask = 2;
  wcscpy(alerts.EmailTo, L"lead@farm");
  nrCNotifyData alertDoc;
  ASSERT_TRUE(alertDoc.Save(alerts));
  const std::string alertBody = XmlBody(alertDoc);
  std::string newJobBody;
  {
    const std::optional<std::string> doc = c->Data("get job " + job);
    ASSERT_TRUE(doc.has_value());
    nrCJob2010 changed;
    ASSERT_TRUE(changed.Parse(doc->c_str()));
    ASSERT_TRUE(changed.Load());
    ASSERT_TRUE(changed.SetDescription(L"replaced"));
    changed.Job()->NumberTasks = 5;
    ASSERT_TRUE(changed.Save());
    newJobBody = XmlBody(changed);
  }

  const struct {
    std::string command;
    std::string body;  // an upload's body, empty for a plain command
    std::string done;
  } cases[] = {
      {"set jobpriority " + job + " 7", "", "200 OK"},
      {"set jobdescr " + job + " changed", "", "200 OK"},
      {"set jobflags " + job + " 268", "", "200 OK"},  // leave in queue, suspended
      {"set jobflags " + job + " 4", "", "200 OK"},
      {"set jobstate " + job + " 1", "", "200 OK"},
      {"set jobstate " + job + " 0", "", "200 OK"},
      {"set jobsrvcount " + job + " 3", "", "200 OK"},
      {"new jobdepend " + job + " " + dep, "", "200 OK"},
      {"del jobdepend " + job + " " + dep, "", "200 OK"},
      {"set jobdepend " + std::to_string(dependBody.size()) + " " + job, dependBody, "201 OK"},
      {"set jobalerts " + std::to_string(alertBody.size()) + " " + job, alertBody, "201 OK"},
      {"new jobserver " + job + " " + mac, "", "200 OK"},
      {"del jobserver " + job + " " + mac, "", "200 OK"},
      {"set job " + std::to_string(newJobBody.size()) + " 0", newJobBody, "201 OK"},
      {"new jobstate " + job, "", "200 OK"},
      {"del job " + job, "", "200 OK"},
  };
  const auto run = [&](const auto& k) {
    return k.body.empty() ? c->Command(k.command) : c->Upload(k.command, k.body);
  };
  // What the client reads of the job and the queue: its document, the queue's order and the
  // job's state, and its task table.
  const auto seen = [&] {
    std::string out = c->Data("get job " + job).value_or("<no job>");
    // The time of the reading itself.
    const size_t stamp = out.find("<LastUpdated>");
    if (stamp != std::string::npos) out.erase(stamp, out.find("</LastUpdated>", stamp) - stamp);
    out += c->Data("get joblist").value_or("") + c->Command("get jobstate " + job);
    SimpleLockGuard guard(manager_->QueueLock());
    if (TheJobManager* j = manager_->Jobs().FindJob(h); j != nullptr && j->Tasks() != nullptr) {
      out += " tasks " + std::to_string(j->Tasks()->TaskCount());
    }
    return out;
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command);
    const std::string before = seen();
    {
      BlockedFile blocked(jobFile);
      const std::string refused = k.command.rfind("del job ", 0) == 0 ? "500 The job could not be deleted."
                                                                      : "500 The job file could not be written.";
      EXPECT_EQ(run(k), refused);
      EXPECT_EQ(seen(), before);
    }
    EXPECT_EQ(run(k), k.done);
  }
  EXPECT_EQ(c->Command("get jobstate " + job), "404 No such job.");
  EXPECT_FALSE(gIsFile(fc::Utf8ToWide(jobFile).c_str()));
}

// A removal waits for the running main loop: once the wait returns true the job is out of
// the list and its folder off the disk; a removal that cannot be stored returns false and
// leaves the job; a manager that stops releases a waiter that it will never serve.
TEST_F(CommandsTest, AQueuedChangeIsAnsweredOnceTheMainLoopHasStoredIt) {
  auto c = LoggedIn();
  JobDesc spec;
  spec.name = L"Removed";
  const uint32_t removed = Submit(*c, spec);
  spec.name = L"Stays";
  const uint32_t stays = Submit(*c, spec);
  std::string removedFolder;
  std::string staysFile;
  {
    SimpleLockGuard guard(manager_->QueueLock());
    removedFolder = fc::WideToUtf8(manager_->Jobs().FindJob(removed)->Folder());
    staysFile = fc::WideToUtf8(manager_->Jobs().FindJob(stays)->JobFilePath());
  }
  const auto removal = [](uint32_t handle) {
    auto* change = new GChanges();
    change->Kind = kChangeRemoveJob;
    change->JobHandle = static_cast<int32_t>(handle);
    return change;
  };
  manager_->SetStartDelay(0);
  std::future<bool> run = std::async(std::launch::async, [this] { return manager_->StartManager(); });
  ManagerProtocolHost host(*manager_);
  EXPECT_TRUE(host.ApplyQueued(removal(removed)));
  {
    SimpleLockGuard guard(manager_->QueueLock());
    EXPECT_EQ(manager_->Jobs().FindJob(removed), nullptr);
  }
  EXPECT_FALSE(gIsFile(fc::Utf8ToWide(removedFolder).c_str()));
  {
    BlockedFile blocked(staysFile);
    EXPECT_FALSE(host.ApplyQueued(removal(stays)));
  }
  {
    SimpleLockGuard guard(manager_->QueueLock());
    EXPECT_NE(manager_->Jobs().FindJob(stays), nullptr);
  }
  manager_->CloseManager(true);
  run.get();
  EXPECT_FALSE(host.ApplyQueued(removal(stays)));
}

// A render server's schedule and the server groups are written before they are answered
// for; when they cannot be, the manager keeps what it had.
TEST_F(CommandsTest, ServerChangesThatCannotBeStoredAreRefusedAndTheOldOnesKept) {
  auto c = LoggedIn();
  ASSERT_EQ(c->Command("new controller yes"), "201 OK");
  TheServerManager& server = AddServer(7);
  const std::string mac = fc::WideToUtf8(gMacToCondensedText(MakeMac(7)));
  const auto schedule = [&](uint32_t hours) {
    tag_QstSrvSchedule week{};
    for (uint32_t& day : week.Days) day = hours;
    nrCServerSchedule doc;
    EXPECT_TRUE(doc.Save(week));
    const std::string body = XmlBody(doc);
    return c->Upload("set srvschedule " + std::to_string(body.size()) + " " + mac, body);
  };
  const auto hours = [&] {
    SimpleLockGuard guard(manager_->ServerLock());
    tag_QstSrvSchedule week{};
    manager_->Servers().FindServer(MakeMac(7))->GetSchedule(week);
    return week.Days[3];
  };
  ASSERT_EQ(schedule(0x0000FFu), "201 OK");  // the server's file is written
  const std::string serverFile = fc::WideToUtf8(host_->ServerInfoFile(server));
  const std::string recordFile = serverFile.substr(0, serverFile.size() - std::strlen(".minfo")) + ".xml";
  {
    BlockedFile blocked(recordFile);
    EXPECT_EQ(schedule(0x00FF00u), "500 The render server's record could not be written.");
    EXPECT_EQ(hours(), 0x0000FFu);
  }
  EXPECT_EQ(schedule(0x00FF00u), "201 OK");
  EXPECT_EQ(hours(), 0x00FF00u);

  const auto groups = [&](const std::string& name) {
    const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><GroupList><Group><GroupName>" + name +
                             "</GroupName><CanMigrate>No</CanMigrate><SuspendCurrent>No</SuspendCurrent>"
                             "<Weight>1.000000</Weight><GroupServers /></Group></GroupList>";
    return c->Upload("set srvgroups " + std::to_string(body.size()), body);
  };
  ASSERT_EQ(groups("Fast"), "201 OK");
  const std::optional<std::string> before = c->Data("get srvgroups");
  {
    BlockedFile blocked(dir_.Path() + "/Network/glsrvgroups.xml");
    EXPECT_EQ(groups("Slow"), "500 The server groups could not be written.");
    EXPECT_EQ(c->Data("get srvgroups"), before);
  }
  EXPECT_EQ(groups("Slow"), "201 OK");
  EXPECT_NE(c->Data("get srvgroups").value_or("").find("<GroupName>Slow</GroupName>"), std::string::npos);
}

TEST_F(CommandsTest, TaskNamesThatCannotBeStoredAreRefusedAndTheOldOnesKept) {
  auto c = LoggedIn();
  JobDesc spec;
  spec.tasks = 2;
  const uint32_t h = Submit(*c, spec);
  const std::string job = std::to_string(h);
  const auto names = [&](const wchar_t* first, const wchar_t* second) {
    std::string body;
    const wchar_t* given[] = {first, second};
    for (int i = 0; i < 2; ++i) {
      uint8_t record[kTaskNameRecordSize];
      WriteTaskNameRecord(static_cast<uint32_t>(i + 1), given[i], record);
      body.append(reinterpret_cast<char*>(record), sizeof record);
    }
    return c->Upload("set taskname " + std::to_string(body.size()) + " " + job, body);
  };
  ASSERT_EQ(names(L"Intro", L"End"), "201 OK");
  const std::optional<std::string> before = c->Data("get taskname " + job);
  std::string taskFile;
  {
    SimpleLockGuard guard(manager_->QueueLock());
    taskFile = fc::WideToUtf8(manager_->Jobs().FindJob(h)->TaskFilePath());
  }
  {
    BlockedFile blocked(taskFile);
    EXPECT_EQ(names(L"Other", L"Names"), "500 The job's task names could not be written.");
    EXPECT_EQ(c->Data("get taskname " + job), before);
  }
  EXPECT_EQ(names(L"Other", L"Names"), "201 OK");
  EXPECT_NE(c->Data("get taskname " + job), before);
}

// The settings are written before they are answered for; when they cannot be, the manager
// keeps the settings it had.
TEST_F(CommandsTest, SettingsThatCannotBeStoredAreRefusedAndTheOldOnesKept) {
  auto c = LoggedIn();
  const std::optional<std::string> record = c->Data("get mgrcfginfo");
  ASSERT_TRUE(record.has_value());
  const std::optional<std::string> logRecord = c->Data("get mgrlogcfginfo");
  ASSERT_TRUE(logRecord.has_value());
  tagManagerSettings s{};
  std::wstring mail;
  ReadSettingsRecord(reinterpret_cast<const uint8_t*>(record->data()), s, mail);
  wcscpy(s.Win32Path, L"//farm/elsewhere");
  uint8_t changed[kSettingsRecordSize];
  WriteSettingsRecord(s, L"smtp.other", changed);
  const std::string settings(reinterpret_cast<char*>(changed), kSettingsRecordSize);
  const uint8_t log[24] = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x20, 0, 0};
  const std::string logBlock(reinterpret_cast<const char*>(log), 24);
  {
    BlockedFile blocked(dir_.Path() + "/Network/quillstone.xml");
    EXPECT_EQ(c->Upload("set mgrcfginfo 836", settings), "500 The configuration could not be written.");
    EXPECT_EQ(c->Data("get mgrcfginfo"), record);
    EXPECT_EQ(c->Upload("set mgrlogcfginfo 24", logBlock), "500 The configuration could not be written.");
    EXPECT_EQ(c->Data("get mgrlogcfginfo"), logRecord);
  }
  EXPECT_EQ(c->Upload("set mgrcfginfo 836", settings), "201 OK");
  EXPECT_EQ(c->Data("get mgrcfginfo")->substr(30, 16), std::string("//farm/elsewhere", 16));
  EXPECT_EQ(c->Upload("set mgrlogcfginfo 24", logBlock), "201 OK");
  EXPECT_EQ(c->Data("get mgrlogcfginfo"), logBlock);
}

// Clients that submit one name at the same moment: one job is made, every other client is
// told the name is taken, even while the first job still waits for the main loop to list it.
TEST_F(CommandsTest, OneNameSubmittedByManyClientsAtOnceMakesOneJob) {
  constexpr int kClients = 8;
  JobDesc spec;
  spec.name = L"Same";
  const std::string body = JobBody(spec);
  std::vector<std::unique_ptr<ScriptClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(LoggedIn());
  std::vector<std::string> replies(kClients);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      ScriptClient& c = *clients[static_cast<size_t>(i)];
      EXPECT_EQ(c.Command("new job " + std::to_string(body.size())), "250 Send the job.");
      // Every body goes out once all clients have their go-ahead.
      ++ready;
      while (ready.load() < kClients) std::this_thread::yield();
      c.Send(body);
      replies[static_cast<size_t>(i)] = c.ReadLine().value_or("<no reply>");
    });
  }
  for (std::thread& t : threads) t.join();
  int created = 0;
  for (const std::string& reply : replies) {
    if (reply.rfind("201 ", 0) == 0) {
      ++created;
    } else {
      EXPECT_EQ(reply, "500 A job named Same is queued already.");
    }
  }
  EXPECT_EQ(created, 1);
  manager_->ProcessChanges();
  EXPECT_EQ(manager_->JobCount(), 1);
  // The name is the listed job's now.
  EXPECT_EQ(clients[0]->Upload("new job " + std::to_string(body.size()), body),
            "500 A job named Same is queued already.");
}

}  // namespace

namespace {

// A submitter's document of many tasks, as large submissions come: a task list and a
// task table under JobTasks, the table's line ends written as references.
std::string ManyTaskDocument(const std::string& name, const std::string& description, int tasks) {
  std::string list;
  std::string table = "&#x0A;";
  char line[96];
  for (int i = 1; i <= tasks; ++i) {
    list += "<Task><Params>{" + std::to_string(i) + "}</Params></Task>";
    std::snprintf(line, sizeof line, "%08X 00000000 00000000 0 00000000 0000/00/00-00:00:00:0000-00 0000000000000000&#x0A;", i);
    table += line;
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<Job><JobInfo><Version>2010</Version>"
         "<JobHandle>0</JobHandle><Name>" + name + "</Name><Description>" + description +
         "</Description><JobPriority>50</JobPriority><User>bench</User><Computer>localhost</Computer>"
         "<LastUpdated>0000/00/00-00:00:00:0000-00</LastUpdated><Submitted>0000/00/00-00:00:00:0000-00</Submitted>"
         "<Started>0000/00/00-00:00:00:0000-00</Started><Ended>0000/00/00-00:00:00:0000-00</Ended>"
         "<NumberTasks>" + std::to_string(tasks) + "</NumberTasks><TasksCompleted>0</TasksCompleted>"
         "<Encoding>utf-8</Encoding></JobInfo><JobFlags><Active>Yes</Active><Complete>No</Complete>"
         "<NonConcurrent>No</NonConcurrent><NonStoppable>No</NonStoppable><IgnoreJobShare>No</IgnoreJobShare>"
         "<JobHasDependencies>No</JobHasDependencies><ZipArchive>No</ZipArchive><LeaveInQueue>Yes</LeaveInQueue>"
         "<ArchiveWhenDone>No</ArchiveWhenDone><DeleteWhenDone>No</DeleteWhenDone>"
         "<OverrideBlockingTasks>No</OverrideBlockingTasks><EnableBlockingTasks>No</EnableBlockingTasks></JobFlags>"
         "<Archive /><Plugin><PlugName>Many</PlugName><PlugVersion>1</PlugVersion></Plugin>"
         "<Alerts><Enabled>0</Enabled><Failure>No</Failure><Progress>No</Progress><Completion>No</Completion>"
         "<NthTask>0</NthTask><SendEmail>No</SendEmail><IncludeSummary>No</IncludeSummary><EmailFrom></EmailFrom>"
         "<EmailTo></EmailTo><EmailServer></EmailServer></Alerts><Servers All=\"Yes\" />"
         "<JobDetails><cmdData><Arguments>{1} &amp; &lt;x&gt; 'q' \"d\"</Arguments><WorkingFolder></WorkingFolder>"
         "<TaskList>" + list + "</TaskList></cmdData></JobDetails><JobTasks><Tasks>" + table +
         "</Tasks></JobTasks></Job>\n";
}

// The job file with the values that differ from run to run (handle, times) replaced by "*".
std::string Normalised(std::string text) {
  for (const char* tag : {"JobHandle", "LastUpdated", "Submitted"}) {
    const std::string open = std::string("<") + tag + ">";
    const std::string close = std::string("</") + tag + ">";
    const size_t from = text.find(open);
    const size_t to = from == std::string::npos ? from : text.find(close, from);
    if (to != std::string::npos) text.replace(from + open.size(), to - from - open.size(), "*");
  }
  return text;
}

uint64_t Fnv1a64(const std::string& bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

TEST_F(CommandsTest, JobOfManyTasksIsStoredByteForByte) {
  auto c = LoggedIn();
  const struct {
    const char* name;
    const char* description;
    size_t size;
    uint64_t hash;
  } cases[] = {{"Plain", "plain text", 547294, 4620314424168462700ULL},
               {"Wide", "\xC3\x85nde \xE2\x9C\x93 \xF0\x9F\x8E\xAC", 547297, 8583207011437351445ULL}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string body = ManyTaskDocument(k.name, k.description, 3000);
    const std::string reply = c->Upload("new job " + std::to_string(body.size()), body);
    ASSERT_EQ(reply.rfind("201 ", 0), 0u) << reply;
    manager_->ProcessChanges();
    std::wstring path;
    {
      SimpleLockGuard guard(manager_->QueueLock());
      TheJobManager* job = manager_->Jobs().FindJob(static_cast<uint32_t>(std::stoul(reply.substr(4))));
      ASSERT_NE(job, nullptr);
      path = job->JobFilePath();
    }
    const std::string stored = Normalised(ReadWholeFile(path));
    // Printed with indents and CR LF, escapes as the library writes them; the whole file's
    // bytes are those the manager has always stored for this document.
    EXPECT_NE(stored.find(std::string("\r\n        <Description>") + k.description + "</Description>\r\n"),
              std::string::npos);
    EXPECT_NE(stored.find("<Arguments>{1} &amp; &lt;x&gt; &apos;q&apos; &quot;d&quot;</Arguments>\r\n"),
              std::string::npos);
    EXPECT_NE(stored.find("\r\n                <Task>\r\n                    <Params>{3000}</Params>\r\n"),
              std::string::npos);
    EXPECT_NE(stored.find("<Tasks>&#x0A;00000001 00000000 00000000 0 00000000 0000/00/00-00:00:00:0000-00 "
                          "0000000000000000&#x0A;00000002 "),
              std::string::npos);
    EXPECT_EQ(stored.size(), k.size);
    EXPECT_EQ(Fnv1a64(stored), k.hash);
  }
}

// A large job goes to disk without holding up the queue: while its job file is being
// written, the queue lock is free for the main loop and the other clients. (Held through the
// write and the flushes, it stopped all dispatch for a tenth of a second per 40,000 tasks.)
TEST_F(CommandsTest, ALargeJobIsWrittenWithoutHoldingTheQueue) {
  auto c = LoggedIn();
  const std::string body = ManyTaskDocument("Large", "large", 20000);
  std::atomic<bool> answered{false};
  std::string reply;
  std::thread submitter([&] {
    // Given time to answer: under the thread checker a document this size takes seconds.
    reply = c->Command("new job " + std::to_string(body.size()));
    if (reply.rfind("250 ", 0) == 0) {
      c->Send(body);
      reply = c->ReadLine(60000).value_or("<no reply>");
    }
    answered = true;
  });
  const std::string queue = fc::WideToUtf8(manager_->JobFolder());
  // The job's folder appears in the queue folder, then its job file is written in pieces to
  // a temporary file there and renamed. The kernel reports each of those steps (inotify), so
  // the queue lock is tried at each piece written, while the temporary file still stands.
  const int events = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(events, 0);
  ASSERT_GE(::inotify_add_watch(events, queue.c_str(), IN_CREATE), 0);
  int jobWatch = -1;
  std::string folder;
  bool queueFreeWhileWriting = false;
  const auto tryWhileWriting = [&](const std::string& name) {
    if (name.compare(0, 7, ".fcnew.") != 0 || !manager_->QueueLock().TryLock()) return;
    struct stat st {};
    queueFreeWhileWriting = ::stat((folder + "/" + name).c_str(), &st) == 0;  // still being written
    manager_->QueueLock().Unlock();
  };
  while (!answered && !queueFreeWhileWriting) {
    pollfd ready{events, POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) continue;  // a slice, to see the answer once it came
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = ::read(events, buffer, sizeof buffer);
    for (ssize_t at = 0; n > 0 && at < n && !queueFreeWhileWriting;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      const std::string name = e->len > 0 ? e->name : "";
      if (jobWatch < 0 && e->wd != jobWatch && name.size() >= 6 &&
          name.compare(name.size() - 6, 6, " Large") == 0) {
        folder = queue + "/" + name;
        jobWatch = ::inotify_add_watch(events, folder.c_str(), IN_CREATE | IN_MODIFY);
        // What was written before the watch took hold is looked at once.
        if (DIR* dir = ::opendir(folder.c_str())) {
          while (dirent* f = ::readdir(dir)) tryWhileWriting(f->d_name);
          ::closedir(dir);
        }
      } else if (jobWatch >= 0 && e->wd == jobWatch) {
        tryWhileWriting(name);
      }
    }
  }
  ::close(events);
  submitter.join();
  ASSERT_EQ(reply.rfind("201 ", 0), 0u) << reply;
  EXPECT_TRUE(queueFreeWhileWriting);
  // Stored whole: the job enters the queue with every task.
  manager_->ProcessChanges();
  SimpleLockGuard guard(manager_->QueueLock());
  TheJobManager* job = manager_->Jobs().FindJob(static_cast<uint32_t>(std::stoul(reply.substr(4))));
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->Tasks()->TaskCount(), 20000);
}

TEST_F(CommandsTest, ADeeplyNestedJobDocumentIsRefusedAndTheManagerGoesOn) {
  auto c = LoggedIn();
  // A job document whose description holds 100,000 nested elements: read by recursion it
  // took the manager's stack and the manager with it.
  JobDesc spec;
  spec.name = L"Deep";
  std::string body = JobBody(spec);
  std::string nest;
  for (int i = 0; i < 100000; ++i) nest += "<d>";
  for (int i = 0; i < 100000; ++i) nest += "</d>";
  const size_t at = body.find("</Job>");
  ASSERT_NE(at, std::string::npos);
  body.insert(at, nest);
  EXPECT_EQ(c->Upload("new job " + std::to_string(body.size()), body), "450 The document could not be read.");
  // The same session and the queue go on: a plain job is taken.
  EXPECT_EQ(c->Command("get jobcount"), "200 0");
  spec.name = L"Shallow";
  EXPECT_NE(Submit(*c, spec), 0u);
  EXPECT_EQ(c->Command("get jobcount"), "200 1");
}
