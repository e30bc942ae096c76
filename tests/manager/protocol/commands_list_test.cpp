// The job list commands against a real manager object: the bytes of the list records, the
// names and types that set job gave, the order after every change of it, the compressed
// replies of large jobs and long lists, the submissions refused because the list or the
// name would grow past what clients read, and the other lists' replies, empty or not.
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

// The bytes a list record (List, filled by fill from the queue as it stands) prints for
// clients, in UTF-8 with the closing zero byte.
template <typename List, typename Fill>
std::string ListRecordBytes(TheNetworkManager& manager, Fill fill) {
  SimpleLockGuard queue(manager.QueueLock());
  SimpleLockGuard servers(manager.ServerLock());
  List list;
  fill(manager.Jobs(), list);
  EXPECT_TRUE(list.Save());
  CSimpleStream stream;
  EXPECT_TRUE(stream.Init(4096));
  EXPECT_GT(list.WriteBuffer(stream), 0);
  std::string bytes = fc::WideToUtf8(std::wstring(stream.Buffer(), stream.Length()));
  bytes.push_back('\0');
  return bytes;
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
  {
    SimpleLockGuard guard(manager_->QueueLock());
    for (size_t i = 0; i < std::size(cases); ++i) {
      tag_XmlJob* record = manager_->Jobs().FindJob(handles[i])->Record();
      std::wcscpy(record->Name, cases[i].name);
      std::wcscpy(record->PlugName, cases[i].plug);
      record->PlugVersion = 4000000000u + static_cast<uint32_t>(i);
    }
    // A name of the record's full length, too long for the fields kept beside the job, with
    // a character to escape.
    tag_XmlJob* last = manager_->Jobs().FindJob(handles.back())->Record();
    std::wmemset(last->Name, L'n', kJobTextSize - 1);
    last->Name[0] = L'&';
    last->Name[kJobTextSize - 1] = 0;
    // Changed behind the list's back, as set job changes a record: the list is told.
    for (uint32_t h : handles) manager_->Jobs().RecordChanged(manager_->Jobs().FindJob(h));
    manager_->Jobs().FindJob(handles[1])->Job()->SetFlag(JOB_SUSPENDED);
    ASSERT_EQ(manager_->Jobs().Jobs().front()->Handle(), handles.front());
  }
  // Listed first, while the collection is still in submission order.
  const std::optional<std::string> listed = c->Data("get joblist");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, ListRecordBytes<nrCJobList>(*manager_, [](auto& jobs, auto& list) { jobs.FillJobList(list); }));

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
  EXPECT_NE(listed->find("<Name>&amp;" + std::string(kJobTextSize - 2, 'n') + "</Name>\n        <PlugName></PlugName>"),
            std::string::npos);
  EXPECT_EQ(listed->substr(listed->size() - 12), std::string("</JobList>\n\0", 12));

  // The handle list: the same jobs in the same order, printed as its list record prints them.
  const std::optional<std::string> handleList = c->Data("get jobhlist");
  ASSERT_TRUE(handleList.has_value());
  EXPECT_EQ(*handleList,
            ListRecordBytes<nrCJobhList>(*manager_, [](auto& jobs, auto& list) { jobs.FillJobHandleList(list); }));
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
                                                      (L"&" + std::wstring(kJobTextSize - 2, L'n')).c_str())));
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
  QueueJobsOfLongTexts(3300);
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
  // Made at zlib's fastest level, as its stream's head says (0x78 0x01): the list is
  // compressed again at every listing, and level 9 took three times as long.
  EXPECT_EQ(block->substr(8, 2), std::string("\x78\x01", 2));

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
  void RefusedBeyond(size_t bytes, size_t entries);
};

TEST_F(ListLimitTest, ANewJobBeyondTheListThatClientsReadIsRefusedWithTheReason) {
  RefusedBeyond(4096, kListEntriesLimit);
}

// A client's job list record holds a bounded number of entries, whatever their length.
TEST_F(ListLimitTest, ANewJobBeyondTheEntriesThatClientsReadIsRefusedWithTheReason) {
  RefusedBeyond(kListBytesLimit, 3);
}

// What the manager counts against the byte limit for an entry of the printed job list: the
// entry with its handle and type version at ten digits and its state at five, the most they
// print, so that a job's later numbers never make the list longer than was counted.
size_t CountedEntryBytes(const std::string& entry) {
  const auto digits = [&entry](const std::string& tag) {
    const size_t from = entry.find("<" + tag + ">") + tag.size() + 2;
    return entry.find("</" + tag + ">", from) - from;
  };
  return entry.size() - digits("Handle") - digits("State") - digits("PlugVersion") + 10 + 5 + 10;
}

void ListLimitTest::RefusedBeyond(size_t bytes, size_t entries) {
  {
    SimpleLockGuard guard(manager_->QueueLock());
    manager_->Jobs().SetListLimit(bytes, entries);
  }
  auto c = LoggedIn();
  // Names of one length ("Listed 10" to "Listed 99"): every job's entry counts the same.
  const auto name = [](size_t i) { return "Listed " + std::to_string(10 + i); };
  std::vector<uint32_t> taken;
  std::string refusal;
  for (size_t i = 0; i < 90 && refusal.empty(); ++i) {
    JobDesc spec;
    spec.name = fc::Utf8ToWide(name(i).c_str());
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
  const std::optional<std::string> listed = c->Data("get joblist");
  ASSERT_TRUE(listed.has_value());
  const size_t head = listed->find("    <Job>");
  const size_t tail = listed->rfind("</JobList>");
  ASSERT_NE(head, std::string::npos);
  const std::string closing = "    </Job>\n";
  const size_t firstEnd = listed->find(closing, head) + closing.size();
  const size_t perJob = CountedEntryBytes(listed->substr(head, firstEnd - head));

  // The list takes every job that fits either limit, and not one more.
  const size_t fit = std::min(entries, bytes / perJob);
  ASSERT_LT(fit, 90u) << "the loop submits too few jobs to reach the limit";
  EXPECT_EQ(taken.size(), fit);
  // What was taken fits: the list's entries, without its head and tail.
  EXPECT_LE(tail - head, bytes);
  const std::string count = std::to_string(taken.size());
  EXPECT_EQ(refusal, "500 The job " + name(taken.size()) + " could not be created. The queue holds " + count +
                         " jobs, as many as its clients can list: remove jobs before adding more.");
  EXPECT_EQ(c->Command("get jobcount"), "200 " + count);

  EXPECT_EQ(c->Command("new controller yes"), "201 OK");
  EXPECT_EQ(c->Command("del job " + std::to_string(taken.front())), "200 OK");
  manager_->ProcessChanges();
  JobDesc again;
  again.name = L"After removal";
  EXPECT_NE(Submit(*c, again), 0u);
}

// The list record of a data reply, read back whole by its class: the reply line announces
// the document with its closing zero byte.
template <typename List>
void ReadListReply(ScriptClient& c, const std::string& command, List& list) {
  std::string line;
  const std::optional<std::string> data = c.Data(command, &line);
  ASSERT_TRUE(data.has_value()) << line;
  EXPECT_EQ(line, "251 " + std::to_string(data->size()));
  ASSERT_FALSE(data->empty());
  EXPECT_EQ(data->back(), '\0');
  ASSERT_TRUE(list.Parse(data->c_str()));
  ASSERT_TRUE(list.Load());
}

// The lists of adapters, render servers, clients and a job's server errors answer "251 0"
// while they have no entries, and their record once they have.
TEST_F(CommandsTest, ListsAnswerZeroWhileEmptyAndTheirRecordOnceTheyHaveEntries) {
  auto c = LoggedIn();
  auto other = LoggedIn();
  const uint32_t job = Submit(*c, JobDesc{});
  const std::string errors = "get jobsrverrorlst " + std::to_string(job);
  EXPECT_EQ(c->Command("get pluglist"), "251 0");  // the stand-in registry knows no adapter
  EXPECT_EQ(c->Command("get srvlist"), "251 0");
  EXPECT_EQ(c->Command(errors), "251 0");

  TheServerManager& server = AddServer(7);
  AddServer(8);  // no error for the job
  {
    SimpleLockGuard queue(manager_->QueueLock());
    SimpleLockGuard servers(manager_->ServerLock());
    server.SetLastError(job, L"Frame 12 failed");
  }
  nrCServerList servers;
  ReadListReply(*c, "get srvlist", servers);
  ASSERT_EQ(servers.Count(), 2);
  EXPECT_EQ(gMacToText(servers[0].Handle), gMacToText(MakeMac(7)));
  EXPECT_EQ(gMacToText(servers[1].Handle), gMacToText(MakeMac(8)));
  nrCServerErrorList list;
  ReadListReply(*c, errors, list);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(gMacToText(list[0].Handle), gMacToText(MakeMac(7)));
  EXPECT_EQ(std::wstring(list[0].Msg), L"Frame 12 failed");
  nrCClientList clients;  // the session's own client is listed: never empty
  ReadListReply(*other, "get clientlist", clients);
  EXPECT_EQ(clients.Count(), 2);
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

}  // namespace
