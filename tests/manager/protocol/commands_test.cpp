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

// A job's name is echoed in replies (a refused name, a name queued already): whatever breaks
// a line in it (CR, LF, NEL, the Unicode line separator, any other control) arrives as '?',
// so the client's text never begins a reply line of its own; replies without such
// characters leave as they did, byte for byte.
TEST_F(CommandsTest, AClientsLineBreaksNeverBeginAReplyLine) {
  auto c = LoggedIn();
  // The bytes of the one reply line to new job with that name.
  auto answer = [&](const std::wstring& name, size_t expected) {
    JobDesc spec;
    spec.name = name;
    const std::string body = JobBody(spec);
    EXPECT_EQ(c->Command("new job " + std::to_string(body.size())), "250 Send the job.");
    c->Send(body);
    return c->Bytes(expected);
  };
  struct Case {
    const wchar_t* name;
    const char* shown;
  };
  // Names that no job may have: the refusal names the name and the character.
  const Case refused[] = {
      {L"a\r\n201 9999 forged", "a??201 9999 forged"},
      {L"a\n201 9999 forged", "a?201 9999 forged"},
      {L"a\t\x1b[2J", "a??[2J"},
  };
  for (const Case& k : refused) {
    SCOPED_TRACE(k.shown);
    const std::string shown = k.shown;
    const std::string expected = "500 The job " + shown +
                                 " could not be created. The character '?' is not allowed in the job name " + shown +
                                 ".\r\n";
    EXPECT_EQ(answer(k.name, expected.size()), expected);
    // Nothing follows the one reply line: the next reply is the next command's.
    EXPECT_EQ(c->Command("get jobcount"), "200 0");
  }
  // Names a job may have, sent twice: the second is refused with the name.
  const Case queued[] = {
      {L"b\u0085" L"201 9999 forged", "b\xC2\x85" "201 9999 forged"},
      {L"c\u2028" L"201 9999 forged", "c\xE2\x80\xA8" "201 9999 forged"},
      {L"Fine name", "Fine name"},
  };
  int listed = 0;
  for (const Case& k : queued) {
    SCOPED_TRACE(k.shown);
    JobDesc spec;
    spec.name = k.name;
    ASSERT_NE(Submit(*c, spec), 0u);
    ++listed;
    std::string shown = k.shown;
    for (const char* breaking : {"\xC2\x85", "\xE2\x80\xA8"}) {
      const size_t at = shown.find(breaking);
      if (at != std::string::npos) shown.replace(at, std::strlen(breaking), "?");
    }
    const std::string expected = "500 A job named " + shown + " is queued already.\r\n";
    EXPECT_EQ(answer(k.name, expected.size()), expected);
    const std::string count = "200 " + std::to_string(listed) + "\r\n";
    c->Line("get jobcount");
    EXPECT_EQ(c->Bytes(count.size()), count);
  }
}

TEST_F(CommandsTest, SubmittedJobsEnterTheQueue) {
  auto c = LoggedIn();
  UdpReceiver udp;
  c->Register(udp.Port());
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
  c->Register(udp.Port());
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
  // A job that does not exist changes nothing, and the reply says so: a suspension or
  // resumption answered as done would stand nowhere.
  for (const char* line : {"set jobflags 12 4294967295", "set jobstate 12 0", "set jobstate 12 1", "set jobdescr 12 text"}) {
    EXPECT_EQ(c->Command(line), "404 No such job.") << line;
  }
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
  c->Register(udp.Port());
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
  // A job the manager does not have is not answered as deleted (its files, if a start
  // could not load them, stay for the next one).
  EXPECT_EQ(c->Command("del job " + b), "404 No such job.");
}

// A job is answered for once the main loop has listed it: another client finds it by the
// handle at once (it was told "no such job" while the job waited in the change queue), and
// archiving, which works on the list, takes it.
TEST_F(CommandsTest, AJobJustAnsweredForIsFoundByEveryClient) {
  auto c = LoggedIn();
  auto other = LoggedIn();
  ASSERT_EQ(other->Command("new controller yes"), "201 OK");
  const std::string body = JobBody(JobDesc{});
  const std::string reply = c->Upload("new job " + std::to_string(body.size()), body);
  ASSERT_EQ(reply.rfind("201 ", 0), 0u) << reply;
  const std::string handle = reply.substr(4);
  EXPECT_EQ(other->Command("set jobpriority " + handle + " 60"), "200 OK");
  EXPECT_EQ(other->Command("set jobarchive " + handle + " 1"), "200 OK");
  EXPECT_EQ(host_->archived.load(), static_cast<uint32_t>(std::stoul(handle)));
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

}  // namespace
