// The commands that store what they change, against a real manager object: a change that
// cannot be written is refused and leaves the job, the servers, the task names and the
// settings as they were; one name submitted by many clients at once makes one job; a large
// job is stored byte for byte without holding the queue; a deeply nested document is refused.
#include <dirent.h>
#include <linux/tcp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include "datamodel/plugins/pluginmanager.h"
#include "datamodel/records/recordlists.h"
#include "foundation/archive/compress.h"
#include "foundation/system/files.h"
#include "datamodel/config/wirerecords.h"
#include "manager/protocol/worklists.h"
#include "manager/serverlink.h"
#include "renderserver/plugins/pluginmanagerimp.h"
#include "tests/hosts/farmkit.h"
#include "joblimits/joblimits.h"
#include "tests/manager/protocol/protocolfixture.h"

namespace {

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
  farmkit::JobDocumentParts parts;
  parts.description = description;
  parts.user = "bench";
  parts.plugin = "<PlugName>Many</PlugName><PlugVersion>1</PlugVersion>";
  parts.beforeTaskList = "<Arguments>{1} &amp; &lt;x&gt; 'q' \"d\"</Arguments><WorkingFolder></WorkingFolder>";
  return farmkit::JobDocument(name, tasks, parts);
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
  // Tried for as long as the temporary file stands, not once per event: the main loop takes
  // the lock for moments of its own, and on a loaded machine this thread may see an event
  // only late in the write.
  const auto tryWhileWriting = [&](const std::string& name) {
    if (name.compare(0, 7, ".fcnew.") != 0) return;
    const std::string path = folder + "/" + name;
    struct stat st {};
    while (!queueFreeWhileWriting && ::stat(path.c_str(), &st) == 0) {
      if (!manager_->QueueLock().TryLock()) {
        std::this_thread::yield();
        continue;
      }
      queueFreeWhileWriting = ::stat(path.c_str(), &st) == 0;  // still being written
      manager_->QueueLock().Unlock();
    }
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

namespace {

// A job type whose preparation of a job waits until the test lets it go on, so that the test
// can act while a job is being made.
struct HeldPreparations {
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  bool released = false;
};
HeldPreparations* g_held = nullptr;

class HeldPlugin : public nrPlugin {
 public:
  nrCJobManager* JobManagerTakingDocument(nrXml& job, NetworkManager* manager) override {
    {
      std::unique_lock<std::mutex> lock(g_held->mutex);
      ++g_held->entered;
      g_held->changed.notify_all();
      g_held->changed.wait(lock, [] { return g_held->released; });
    }
    return nrPlugin::JobManagerTakingDocument(job, manager);
  }
};

class HeldRegistry : public nrPluginManager {
 public:
  bool Init(nrSystemPath*) override { return true; }
  void SetServerType(int) override {}
  nrPlugin* CreateInstance(FARMCORE_DESCRIPTOR*) override { return new HeldPlugin(); }
  void DestroyInstance(nrPlugin* plugin) override { delete plugin; }
};

nrPluginManager* MakeHeldRegistry() { return new HeldRegistry(); }
// The registry this program installs for itself, put back for the tests that follow.
nrPluginManager* MakeScanningRegistry() { return new nrPlugMgrImp(); }

// The commands with a manager whose every job type holds its preparations.
class CommandsHeldMaking : public CommandsTest {
 protected:
  void SetUp() override {
    g_held = &held_;
    nrSetPluginManagerFactory(&MakeHeldRegistry);
    CommandsTest::SetUp();
  }
  void TearDown() override {
    Release();
    CommandsTest::TearDown();
    nrSetPluginManagerFactory(&MakeScanningRegistry);
    g_held = nullptr;
  }
  bool WaitForAPreparation() {
    std::unique_lock<std::mutex> lock(held_.mutex);
    return held_.changed.wait_for(lock, std::chrono::minutes(2), [this] { return held_.entered > 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(held_.mutex);
    held_.released = true;
    held_.changed.notify_all();
  }
  HeldPreparations held_;
};

}  // namespace

// A job is made without holding up the queue: its job type prepares it from the whole
// document, which takes seconds for a large one, and other clients are answered all the
// while. The test holds the preparation until another client has asked and been answered.
// (Made under the queue lock, the job held every other client's get jobcount for the whole
// making: here the ask would wait for the preparation, which waits for the answer.)
TEST_F(CommandsHeldMaking, ALargeJobIsMadeWithoutHoldingUpOtherClients) {
  auto c = LoggedIn();
  auto other = LoggedIn();
  JobDesc spec;
  spec.name = L"Held";
  spec.tasks = 1000;
  const std::string body = CommandJobBody(spec, "r", spec.tasks);
  ASSERT_EQ(c->Command("new job " + std::to_string(body.size())), "250 Send the job.");
  c->Send(body);
  ASSERT_TRUE(WaitForAPreparation()) << c->ReadLine(0).value_or("no reply");
  // The other client's ask is answered while the job is held mid-way; a queue held by the
  // making would leave it unanswered until the job was let go.
  std::promise<std::string> asked;
  std::future<std::string> count = asked.get_future();
  std::thread asker([&] { asked.set_value(other->Command("get jobcount")); });
  const bool answeredWhileHeld = count.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  Release();
  asker.join();
  EXPECT_TRUE(answeredWhileHeld);
  EXPECT_EQ(count.get(), "200 0");
  const std::optional<std::string> reply = c->ReadLine(120000);
  ASSERT_TRUE(reply.has_value()) << "no reply in two minutes";
  EXPECT_EQ(reply->rfind("201 ", 0), 0u) << *reply;
  EXPECT_EQ(other->Command("get jobcount"), "200 1");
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
