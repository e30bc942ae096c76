// Job operations of the manager and the drop box: import of dropped jobs once their files
// are complete, failed imports leaving nothing behind, archive, restore and delete of an
// archived job (a non-ASCII name included), clone, and the change requests applied by
// the main loop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "foundation/core/textcodec.h"
#include "foundation/system/files.h"
#include "foundation/system/syspath.h"
#include "manager/dropbox.h"
#include "foundation/system/fileops.h"
#include "manager/serverlink.h"
#include "manager/themanager.h"
#include "tests/manager/jobfixture.h"
#include "tests/manager/managerroot.h"
#include "tests/manager/udpprobe.h"
#include "tests/testports.h"

namespace {

constexpr int kWaitMs = 5000;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class JobOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoadResourceStrings();
    ManagerRootSettings root(FreePort());
    root.managerSettings = "<DropBoxInterval>500</DropBoxInterval>";
    UseManagerRoot(dir_.Path(), root);
    ASSERT_TRUE(m_.Init(dir_.WPath().c_str(), nullptr, nullptr));
    dropBox_ = fc::WideToUtf8(m_.SystemPath()->DropBox());
    if (!dropBox_.empty() && dropBox_.back() != '/') dropBox_ += '/';
    ::mkdir(dropBox_.c_str(), 0755);
  }
  void TearDown() override {
    ClearManagerRoot();
  }

  static uint16_t FreePort() { return testports::FreePort(); }

  // A job file of the name in the drop box.
  void DropJob(const std::string& base, const std::wstring& name) {
    JobDesc desc;
    desc.name = name;
    desc.tasks = 2;
    std::unique_ptr<nrCJob2010> doc = MakeJobDocument(desc);
    ASSERT_TRUE(doc->Save());
    ASSERT_TRUE(doc->OpenWrite(fc::Utf8ToWide(dropBox_ + base + ".xml").c_str()));
    ASSERT_TRUE(doc->Write());
    ASSERT_TRUE(doc->Close());
  }

  int JobFolderEntries() {
    int n = 0;
    g_FindFile find;
    for (bool more = find.FindFirst((m_.JobFolder() + L"*").c_str()); more; more = find.FindNext()) {
      if (find.IsDir() && !find.IsDot()) ++n;
    }
    return n;
  }

  TheJobManager* AddJob(const std::wstring& name) {
    JobDesc desc;
    desc.name = name;
    std::unique_ptr<nrCJob2010> doc = MakeJobDocument(desc);
    TheJobManager* job = m_.Jobs().CreateJob(*doc);
    EXPECT_NE(job, nullptr);
    if (job == nullptr) return nullptr;
    EXPECT_TRUE(m_.AddJob(job, true));
    return job;
  }

  TempDir dir_;
  UdpReceiver client_;
  TheNetworkManager m_;
  std::string dropBox_;
};

// Files that were there before the folder was watched (as a copy over a network file system
// goes unnoticed) count as complete once two passes found them unchanged; a file that its writer
// still holds open and writes waits until it is closed.
TEST_F(JobOpsTest, TheDropBoxTakesACompleteJobWithItsZipArchive) {
  DropJob("Scene", L"Scene");
  std::ofstream(dropBox_ + "Scene.ZIP", std::ios::binary) << "ZIPDATA";
  std::ofstream(dropBox_ + "Scene.prz", std::ios::binary) << "PRZDATA";
  PeekDropBox box(&m_);
  EXPECT_FALSE(box.Pass());  // first sight: nothing is known to be complete yet
  EXPECT_EQ(m_.JobCount(), 0);
  // Another job file is being written by a writer that holds it open.
  DropJob("Growing", L"Growing");
  std::ofstream growing(dropBox_ + "Growing.xml", std::ios::app);
  growing << "\n<!-- more -->" << std::flush;
  EXPECT_TRUE(box.Pass());
  ASSERT_EQ(m_.JobCount(), 1);
  TheJobManager* job = m_.Jobs().Jobs()[0];
  EXPECT_STREQ(job->Name(), L"Scene");
  EXPECT_EQ(ReadAll(fc::WideToUtf8(job->ArchivePath())), "ZIPDATA");
  EXPECT_FALSE(gIsFile(fc::Utf8ToWide(dropBox_ + "Scene.xml").c_str()));
  EXPECT_FALSE(gIsFile(fc::Utf8ToWide(dropBox_ + "Scene.ZIP").c_str()));
  EXPECT_TRUE(gIsFile(fc::Utf8ToWide(dropBox_ + "Scene.prz").c_str()));
  // Still growing at the next pass: not taken; closed by its writer: taken at the pass after.
  growing << "\n<!-- still more -->" << std::flush;
  EXPECT_FALSE(box.Pass());
  EXPECT_EQ(m_.JobCount(), 1);
  growing.close();
  EXPECT_TRUE(box.Pass());
  EXPECT_EQ(m_.JobCount(), 2);
  EXPECT_FALSE(gIsFile(fc::Utf8ToWide(dropBox_ + "Growing.xml").c_str()));
}

// A job that its writer on this machine has closed in the watched folder is taken at the first
// pass that sees it, one job a pass: two dropped at once take two passes. A file written again
// after its close waits again.
TEST_F(JobOpsTest, TheDropBoxTakesAClosedJobAtTheFirstPassThatSeesIt) {
  PeekDropBox box(&m_);
  EXPECT_FALSE(box.Pass());  // the folder is watched from here on
  DropJob("First", L"First");
  DropJob("Second", L"Second");
  EXPECT_TRUE(box.Pass());
  EXPECT_EQ(m_.JobCount(), 1);
  EXPECT_TRUE(box.Pass());
  EXPECT_EQ(m_.JobCount(), 2);

  DropJob("Third", L"Third");
  std::ofstream again(dropBox_ + "Third.xml", std::ios::app);
  again << "\n<!-- more -->" << std::flush;
  EXPECT_FALSE(box.Pass());
  EXPECT_EQ(m_.JobCount(), 2);
  again.close();
  EXPECT_TRUE(box.Pass());
  EXPECT_EQ(m_.JobCount(), 3);
}

TEST_F(JobOpsTest, AFailedImportLeavesTheFilesAndNoJobFolder) {
  std::ofstream(dropBox_ + "Broken.xml") << "<Job><unclosed>";
  std::ofstream(dropBox_ + "Broken.zip", std::ios::binary) << "DATA";
  std::ofstream(dropBox_ + "Lonely.prz", std::ios::binary) << "DATA";  // no job file
  const int before = JobFolderEntries();
  PeekDropBox box(&m_);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(box.Pass());
  EXPECT_EQ(m_.JobCount(), 0);
  EXPECT_EQ(JobFolderEntries(), before);
  EXPECT_TRUE(gIsFile(fc::Utf8ToWide(dropBox_ + "Broken.xml").c_str()));
  EXPECT_TRUE(gIsFile(fc::Utf8ToWide(dropBox_ + "Broken.zip").c_str()));
  EXPECT_TRUE(gIsFile(fc::Utf8ToWide(dropBox_ + "Lonely.prz").c_str()));
}

TEST_F(JobOpsTest, ArchiveRestoreAndDeleteRoundTripWithANonAsciiName) {
  SimpleLockGuard guard(m_.QueueLock());
  const std::wstring name = L"Szene \u00dcber \u65e5\u672c";
  TheJobManager* job = AddJob(name);
  ASSERT_NE(job, nullptr);
  const uint32_t handle = job->Handle();
  std::ofstream(fc::WideToUtf8(job->ArchivePath()), std::ios::binary) << "ARCHIVE";

  ASSERT_TRUE(m_.ArchiveJob(handle));
  EXPECT_EQ(m_.Jobs().FindJob(handle), nullptr);
  const std::wstring folder = m_.FindArchiveFolder(handle);
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.substr(9), name);

  ASSERT_TRUE(m_.RestoreArchivedJob(handle));
  TheJobManager* back = m_.Jobs().FindJob(handle);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::wstring(back->Name()), name);
  EXPECT_TRUE(back->Job()->Flags() & JOB_LEAVEINQUEUE);
  EXPECT_EQ(ReadAll(fc::WideToUtf8(back->ArchivePath())), "ARCHIVE");
  EXPECT_TRUE(m_.FindArchiveFolder(handle).empty());

  ASSERT_TRUE(m_.ArchiveJob(handle));
  ASSERT_TRUE(m_.DeleteArchivedJob(handle));
  EXPECT_TRUE(m_.FindArchiveFolder(handle).empty());
  EXPECT_LT(m_.ArchiveIndex().FindJob(handle), 0);
  EXPECT_FALSE(m_.RestoreArchivedJob(handle));
  EXPECT_FALSE(m_.DeleteArchivedJob(handle));
}

// A job archived right after it completed is archived as it is now: the archive shows
// when it ended (its job file was written before the files moved).
TEST_F(JobOpsTest, AJobArchivedAfterItCompletedShowsItsEnd) {
  SimpleLockGuard guard(m_.QueueLock());
  TheJobManager* job = AddJob(L"Finished");
  ASSERT_NE(job, nullptr);
  const uint32_t handle = job->Handle();
  nrTaskManager* tasks = job->Tasks();
  for (int i = 0; i < tasks->TaskCount(); ++i) (*tasks)[i].State = TASK_COMPLETE;
  ASSERT_TRUE(job->CheckComplete());
  const tag_GTIME ended = job->Record()->Ended;
  ASSERT_NE(ended.year, 0);

  ASSERT_TRUE(m_.ArchiveJob(handle));
  m_.ArchiveIndex().Reset();
  ASSERT_TRUE(m_.ScanJobFolder(&m_.ArchiveIndex(), false));
  const int at = m_.ArchiveIndex().FindJob(handle);
  ASSERT_GE(at, 0);
  const tag_GTIME shown = m_.ArchiveIndex()[at].EndJob;
  EXPECT_EQ(shown.year, ended.year);
  EXPECT_EQ(shown.day, ended.day);
  EXPECT_EQ(shown.hour, ended.hour);
  EXPECT_EQ(shown.second, ended.second);
}

TEST_F(JobOpsTest, ACloneCopiesTheArchiveAndNamesItsSource) {
  SimpleLockGuard guard(m_.QueueLock());
  TheJobManager* job = AddJob(L"Original");
  ASSERT_NE(job, nullptr);
  std::ofstream(fc::WideToUtf8(job->ArchivePath()), std::ios::binary) << "ARCHIVE";
  const int32_t handle = m_.CloneJob(*job);
  ASSERT_GE(handle, 0);
  TheJobManager* clone = m_.Jobs().FindJob(static_cast<uint32_t>(handle));
  ASSERT_NE(clone, nullptr);
  EXPECT_NE(clone, job);
  EXPECT_EQ(ReadAll(fc::WideToUtf8(clone->ArchivePath())), "ARCHIVE");
  EXPECT_EQ(std::wstring(clone->Record()->Description), FormatRes(1234, {}) + L" Original");
}

TEST_F(JobOpsTest, ChangeRequestsAreAppliedInOrder) {
  TheJobManager* job = nullptr;
  {
    SimpleLockGuard guard(m_.QueueLock());
    job = AddJob(L"Changing");
    ASSERT_NE(job, nullptr);
  }
  const int32_t handle = static_cast<int32_t>(job->Handle());
  auto* description = new GChanges();
  description->Kind = kChangeJobDescription;
  description->JobHandle = handle;
  const char16_t text[] = u"New words";
  std::memcpy(description->Data, text, sizeof text);
  m_.Changes().Push(description);
  auto* flags = new GChanges();
  flags->Kind = kChangeJobFlags;
  flags->JobHandle = handle;
  const uint32_t newFlags = JOB_ALLSERVERS | JOB_LEAVEINQUEUE;
  std::memcpy(flags->Data, &newFlags, sizeof newFlags);
  m_.Changes().Push(flags);
  auto* suspend = new GChanges();
  suspend->Kind = kChangeJobState;
  suspend->JobHandle = handle;
  suspend->Data[0] = 1;
  m_.Changes().Push(suspend);
  auto* unknown = new GChanges();
  unknown->Kind = 99;
  m_.Changes().Push(unknown);

  EXPECT_TRUE(m_.ProcessChanges());
  EXPECT_EQ(m_.Changes().Count(), 0);
  SimpleLockGuard guard(m_.QueueLock());
  EXPECT_STREQ(job->Record()->Description, L"New words");
  EXPECT_EQ(job->Record()->Flags, newFlags | JOB_SUSPENDED);
  EXPECT_FALSE(m_.Jobs().HasAssignableJob());
  EXPECT_FALSE(m_.ProcessChanges());
}

TEST_F(JobOpsTest, OnlyADownServerIsDeleted) {
  auto add = [this](uint8_t id, uint16_t link) {
    auto* s = new TheServerManager(m_.PluginManager());
    s->SetHandle(MakeMac(id));
    s->Link().SetLinkState(link);
    EXPECT_TRUE(m_.Servers().Insert(s));
    EXPECT_TRUE(s->SaveServerFile());
    return s->ServerFile();
  };
  const std::wstring downFile = add(1, kLinkDown);
  const std::wstring upFile = add(2, kLinkUp);
  for (uint8_t id : {1, 2}) {
    auto* del = new GChanges();
    del->Kind = kChangeDeleteServer;
    del->Server = MakeMac(id);
    m_.Changes().Push(del);
  }
  auto* index = new GChanges();
  index->Kind = kChangeServerIndex;
  index->Server = MakeMac(2);
  m_.Servers().FindServer(MakeMac(2))->Server()->PerfIndex = 3.0f;
  m_.Changes().Push(index);
  EXPECT_TRUE(m_.ProcessChanges());
  EXPECT_EQ(m_.ServerCount(), 1);
  EXPECT_EQ(m_.Servers().FindServer(MakeMac(1)), nullptr);
  EXPECT_FALSE(gIsFile(downFile.c_str()));
  ASSERT_NE(m_.Servers().FindServer(MakeMac(2)), nullptr);
  EXPECT_TRUE(gIsFile(upFile.c_str()));
  EXPECT_EQ(m_.Servers().FindServer(MakeMac(2))->Server()->PerfIndex, 0.0f);
  EXPECT_EQ(m_.Servers().Order().size(), 1u);
}

TEST_F(JobOpsTest, TheDropBoxThreadQueuesADroppedJobAndTellsTheClients) {
  tagClients entry;
  entry.Address = GInetAddress(L"127.0.0.1", client_.Port());
  entry.Info.Version = 300;
  entry.Info.UdpPort = client_.Port();
  m_.Clients().AddClient(entry);
  m_.SetStartDelay(0);
  std::future<bool> run = std::async(std::launch::async, [this] { return m_.StartManager(); });
  DropJob("Dropped", L"Dropped");
  std::ofstream(dropBox_ + "Dropped.zip", std::ios::binary) << "ZIPDATA";
  bool entered = false;
  while (!entered) {
    auto p = client_.Receive(kWaitMs);
    if (!p) break;
    entered = p->size() >= 20 && ReadLE32(*p, 0) == 0x47757311u && (*p)[19] == 9;
  }
  EXPECT_TRUE(entered);
  EXPECT_EQ(m_.JobCount(), 1);
  m_.CloseManager(true);
  EXPECT_FALSE(run.get());
}

}  // namespace
