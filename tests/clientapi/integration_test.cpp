// The client interface and its monitor cache against the real manager core on loopback:
// one client changes a job, a second client's cache follows through notifications.
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "clientapi/managerapiimp.h"
#include "clientapi/monitor.h"
#include "foundation/core/wformat.h"
#include "tests/manager/protocol/protocolfixture.h"

namespace {

// The watching program: records every update the cache passes on, in order.
class Program : public doZadCallBack {
 public:
  void UpdateSpecific(uint32_t type, wchar_t* text) override { Add(fc::WFormat(L"%u %s", type, text)); }
  // The connection's events: "down", "control lost to <name>".
  void ManagerDown() override { Add(L"down"); }
  void QueueControl(wchar_t* text) override { Add(fc::WFormat(L"control lost to %s", text)); }
  void Add(const std::wstring& text) {
    std::lock_guard<std::mutex> g(m_);
    updates_.push_back(fc::WideToUtf8(text));
    cv_.notify_all();
  }
  // Waits until done() holds, checked again after each update; false after 5 s. done()
  // runs without this object's lock (it reads the cache, which calls in here locked).
  bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      size_t seen = 0;
      {
        std::lock_guard<std::mutex> g(m_);
        seen = updates_.size();
      }
      if (done()) return true;
      std::unique_lock<std::mutex> g(m_);
      if (!cv_.wait_until(g, deadline, [&] { return updates_.size() != seen; })) {
        g.unlock();
        return done();
      }
    }
  }
  std::vector<std::string> Updates() {
    std::lock_guard<std::mutex> g(m_);
    return updates_;
  }
  size_t Count(const std::string& update) {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<size_t>(std::count(updates_.begin(), updates_.end(), update));
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> updates_;
};

class ClientAgainstManager : public ProtocolTest {
 protected:
  void SetUp() override {
    ProtocolTest::SetUp();
    if (HasFatalFailure()) return;
    submitter_ = nrCreateManagerApi2010();
    watcher_ = nrCreateManagerApi2010();
    ASSERT_NE(submitter_, nullptr);
    ASSERT_NE(watcher_, nullptr);
    cache_ = std::make_unique<nrCMonitorImp>(watcher_, nullptr, &program_);
    watcher_->SetCallBack(cache_.get());
  }
  void TearDown() override {
    if (submitter_ != nullptr) submitter_->Disconnect(false);
    if (watcher_ != nullptr) watcher_->Disconnect(false);
    cache_.reset();
    nrDestroyManagerApi2010(submitter_);
    nrDestroyManagerApi2010(watcher_);
    ProtocolTest::TearDown();
  }

  nrManagerApiImp& Watcher() { return *dynamic_cast<nrManagerApiImp*>(watcher_); }

  // The cached record of the job; a zeroed record when the cache has none.
  tag_XmlJob Cached(uint32_t handle) {
    tag_XmlJob record{};
    cache_->GetJobRecordByHandle(handle, &record);
    return record;
  }

  nrManagerApi2010* submitter_ = nullptr;
  nrManagerApi2010* watcher_ = nullptr;
  Program program_;
  std::unique_ptr<nrCMonitorImp> cache_;
};

TEST_F(ClientAgainstManager, JobChangesReachTheManagerAndASecondClientsCache) {
  ASSERT_TRUE(watcher_->Connect(port_, 0, 0, L"127.0.0.1", true));
  ASSERT_TRUE(cache_->Refresh());
  EXPECT_EQ(cache_->GetJobCount(), 0);
  ASSERT_TRUE(submitter_->Connect(port_, 0, 0, L"127.0.0.1", false));
  ASSERT_TRUE(submitter_->RequestQueueControl(true));
  ASSERT_TRUE(submitter_->HasQueueControl());

  // Submit a job with an archive of 3000 bytes (all byte values).
  std::string archive;
  for (int i = 0; i < 3000; ++i) archive.push_back(static_cast<char>(i * 7));
  const std::string archivePath = dir_.Path() + "/scene.zip";
  std::ofstream(archivePath, std::ios::binary) << archive;
  JobDesc spec;
  spec.name = L"Nightly frames";
  spec.priority = 50;
  std::unique_ptr<nrCJob2010> doc = MakeJobDocument(spec);
  const int submitted = submitter_->SubmitJob(*doc, fc::Utf8ToWide(archivePath).c_str());
  ASSERT_GE(submitted, 0) << fc::WideToUtf8(submitter_->GetResponseText());
  const auto h = static_cast<uint32_t>(submitted);
  const std::string job = std::to_string(h);
  manager_->ProcessChanges();
  {
    SimpleLockGuard guard(manager_->QueueLock());
    TheJobManager* queued = manager_->Jobs().FindJob(h);
    ASSERT_NE(queued, nullptr);
    std::ifstream in(fc::WideToUtf8(queued->ArchivePath()), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), archive);
  }
  ASSERT_TRUE(program_.WaitUntil([&] { return cache_->FindJob(h) >= 0; }));
  EXPECT_EQ(cache_->GetJobCount(), 1);
  QSString::CStr name;
  ASSERT_TRUE(cache_->GetJobNameByHandle(h, name));
  EXPECT_EQ(name, L"Nightly frames");

  // Read back by the submitter.
  nrCJob2010 back;
  ASSERT_TRUE(submitter_->GetJob(h, back)) << fc::WideToUtf8(submitter_->GetResponseText());
  EXPECT_EQ(back.Handle(), h);
  EXPECT_EQ(back.UnicodeName(), std::wstring(L"Nightly frames"));
  EXPECT_EQ(back.Job()->ArchiveSize, 2u);  // kilobytes

  // Priority.
  ASSERT_TRUE(submitter_->SetJobPriority(h, 5));
  ASSERT_TRUE(program_.WaitUntil([&] { return Cached(h).JobPriority == 5; }));
  {
    SimpleLockGuard guard(manager_->QueueLock());
    EXPECT_EQ(manager_->Jobs().FindJob(h)->Record()->JobPriority, 5);
  }

  // Suspend (applied by the manager's main loop).
  ASSERT_TRUE(submitter_->SetJobState(h, true));
  manager_->ProcessChanges();
  ASSERT_TRUE(program_.WaitUntil([&] { return cache_->GetJobStateByHandle(h) == 3; }));
  EXPECT_TRUE(Cached(h).Flags & JOB_SUSPENDED);

  // The full object holds the updates until it is released: a priority change made
  // meanwhile reaches the cache once, after the release.
  const std::string change = "15 " + job + " 9";
  nrXml* object = cache_->GetJobObjectByHandle(h);
  ASSERT_NE(object, nullptr);
  auto* full = dynamic_cast<nrCJob*>(object);
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->UnicodeName(), std::wstring(L"Nightly frames"));
  EXPECT_TRUE(watcher_->UpdatesHeld());
  const size_t before = program_.Updates().size();
  ASSERT_TRUE(submitter_->SetJobPriority(h, 9));
  ASSERT_TRUE(Watcher().WaitForNotifications(static_cast<uint32_t>(before + 3), 5000));
  EXPECT_EQ(program_.Updates().size(), before);
  EXPECT_EQ(Cached(h).JobPriority, 5);
  cache_->ReleaseUpdates();
  EXPECT_FALSE(watcher_->UpdatesHeld());
  ASSERT_TRUE(program_.WaitUntil([&] { return Cached(h).JobPriority == 9; }));
  ASSERT_TRUE(program_.WaitUntil([&] { return program_.Updates().size() >= before + 3; }));
  std::vector<std::string> released = program_.Updates();
  released.erase(released.begin(), released.begin() + static_cast<long>(before));
  EXPECT_EQ(released, (std::vector<std::string>{"6 ", "2 " + job, change}));

  // Delete.
  ASSERT_TRUE(submitter_->DeleteJob(h));
  manager_->ProcessChanges();
  ASSERT_TRUE(program_.WaitUntil([&] { return cache_->GetJobCount() == 0; }));
  {
    SimpleLockGuard guard(manager_->QueueLock());
    EXPECT_EQ(manager_->Jobs().FindJob(h), nullptr);
  }
  EXPECT_EQ(submitter_->GetJobCount(), 0);
  // The held change was delivered exactly once.
  EXPECT_EQ(program_.Count(change), 1u);
}

// A submitted job keeps its name as given, without leading and trailing blanks: the
// manager and a reading client see that text as the Unicode name and its single escape
// as the ASCII-safe name. Runs under the "C" locale, as a service does under systemd,
// so no conversion on the way may depend on the process locale.
TEST_F(ClientAgainstManager, SubmittedJobNamesArriveExactlyUnderTheCLocale) {
  struct CLocale {
    std::string saved = std::setlocale(LC_ALL, nullptr);
    CLocale() { std::setlocale(LC_ALL, "C"); }
    ~CLocale() { std::setlocale(LC_ALL, saved.c_str()); }
  } cLocale;
  ASSERT_TRUE(submitter_->Connect(port_, 0, 0, L"127.0.0.1", false));
  ASSERT_TRUE(submitter_->RequestQueueControl(true));
  const struct {
    std::wstring given;
    std::wstring name;  // as stored and read back
    std::wstring safe;  // the ASCII-safe form
  } cases[] = {
      {L"Nightly frames", L"Nightly frames", L"Nightly frames"},
      {L"  Nightly frames 2\t ", L"Nightly frames 2", L"Nightly frames 2"},
      {L"Nacht \u00FCber M\u00FCnchen", L"Nacht \u00FCber M\u00FCnchen", L""},
      {L" \u591C\u306E\u6771\u4EAC ", L"\u591C\u306E\u6771\u4EAC", L""},
      {L"UTF16_plain", L"UTF16_plain", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fc::WideToUtf8(c.given));
    const std::wstring safe = c.safe.empty() ? EscapeJobName(c.name.c_str()) : c.safe;
    JobDesc spec;
    spec.name = c.given;
    std::unique_ptr<nrCJob2010> doc = MakeJobDocument(spec);
    const int submitted = submitter_->SubmitJob(*doc, nullptr);
    ASSERT_GE(submitted, 0) << fc::WideToUtf8(submitter_->GetResponseText());
    const auto h = static_cast<uint32_t>(submitted);
    EXPECT_EQ(doc->UnicodeName(), c.name);
    EXPECT_EQ(doc->Name(), safe);
    manager_->ProcessChanges();
    {
      SimpleLockGuard guard(manager_->QueueLock());
      TheJobManager* queued = manager_->Jobs().FindJob(h);
      ASSERT_NE(queued, nullptr);
      EXPECT_EQ(queued->Name(), c.name);
      EXPECT_EQ(std::wstring(queued->Record()->Name), safe);
    }
    nrCJob2010 back;
    ASSERT_TRUE(submitter_->GetJob(h, back)) << fc::WideToUtf8(submitter_->GetResponseText());
    EXPECT_EQ(back.UnicodeName(), c.name);
    EXPECT_EQ(back.Name(), safe);
  }
}

// A submitted job is answered for once the manager's main loop has listed it (here the
// session takes the loop's turn), so that every client finds it by the handle it was given:
// the submitter reads it back, and a suspension and a deletion it makes then are applied in
// order.
TEST_F(ClientAgainstManager, JobsAnsweredForAreListedAndCanBeReadAndChanged) {
  ASSERT_TRUE(submitter_->Connect(port_, 0, 0, L"127.0.0.1", false));
  ASSERT_TRUE(submitter_->RequestQueueControl(true));
  const auto submit = [&](const std::wstring& name) -> uint32_t {
    JobDesc spec;
    spec.name = name;
    std::unique_ptr<nrCJob2010> doc = MakeJobDocument(spec);
    const int submitted = submitter_->SubmitJob(*doc, nullptr);
    EXPECT_GE(submitted, 0) << fc::WideToUtf8(submitter_->GetResponseText());
    return static_cast<uint32_t>(submitted);
  };
  const uint32_t kept = submit(L"Pending frames \u00FC");
  const uint32_t dropped = submit(L"Pending and deleted");
  {
    SimpleLockGuard guard(manager_->QueueLock());
    ASSERT_TRUE(manager_->Jobs().HasJob(kept));
    ASSERT_TRUE(manager_->Jobs().HasJob(dropped));
  }

  for (uint32_t h : {kept, dropped}) {
    nrCJob2010 back;
    ASSERT_TRUE(submitter_->GetJob(h, back)) << fc::WideToUtf8(submitter_->GetResponseText());
    EXPECT_EQ(back.Handle(), h);
    short state = -1;
    ASSERT_TRUE(submitter_->GetJobState(h, &state)) << fc::WideToUtf8(submitter_->GetResponseText());
    EXPECT_EQ(state, 1);  // waiting
    QSString::CStr summary;
    EXPECT_TRUE(submitter_->GetJobSummary(summary, h)) << fc::WideToUtf8(submitter_->GetResponseText());
  }
  nrCJob2010 back;
  ASSERT_TRUE(submitter_->GetJob(kept, back));
  EXPECT_EQ(back.UnicodeName(), std::wstring(L"Pending frames \u00FC"));
  // A handle the manager never answered for is still unknown.
  EXPECT_FALSE(submitter_->GetJob(kept + dropped + 1000, back));

  // Changes made while the jobs wait: the document replaced (as the gateway writes a job
  // back), then suspended; the other deleted.
  ASSERT_TRUE(back.SetDescription(L"Changed while waiting"));
  ASSERT_TRUE(back.Save());
  ASSERT_TRUE(submitter_->UpdateJob(back, false)) << fc::WideToUtf8(submitter_->GetResponseText());
  ASSERT_TRUE(submitter_->SetJobState(kept, true)) << fc::WideToUtf8(submitter_->GetResponseText());
  short state = -1;
  ASSERT_TRUE(submitter_->GetJobState(kept, &state));
  EXPECT_EQ(state, 3);  // suspended
  ASSERT_TRUE(submitter_->DeleteJob(dropped)) << fc::WideToUtf8(submitter_->GetResponseText());

  // The deletion is answered once the main loop's turn (the session takes it here) has
  // carried it out: the adds first, then the deletion; nothing is left queued.
  EXPECT_FALSE(manager_->ProcessChanges());
  {
    SimpleLockGuard guard(manager_->QueueLock());
    TheJobManager* listed = manager_->Jobs().FindJob(kept);
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(std::wstring(listed->Name()), L"Pending frames \u00FC");
    EXPECT_TRUE(listed->Record()->Flags & JOB_SUSPENDED);
    EXPECT_EQ(std::wstring(listed->Job()->Description()), L"Changed while waiting");
    EXPECT_FALSE(manager_->Jobs().HasJob(dropped));
  }
  ASSERT_TRUE(submitter_->GetJobState(kept, &state));
  EXPECT_EQ(state, 3);
  EXPECT_FALSE(submitter_->GetJob(dropped, back));
  EXPECT_EQ(submitter_->GetJobCount(), 1);
}

// A watching client (notifications on, queue control held) whose connection the manager
// closes, and then a restart of the manager: each time the interface logs in again by
// itself, registers its notification port again and tells the program what changed,
// in order (the manager down, never control taken; then type 3, "reload the job list"), and
// the cache shows the queue again, a job submitted afterwards included.
TEST_F(ClientAgainstManager, AWatchingClientLogsInAgainByItselfAndTellsTheProgram) {
  Watcher().SetKeepPeriod(50);
  ASSERT_TRUE(watcher_->Connect(port_, 0, 0, L"127.0.0.1", true));
  ASSERT_TRUE(cache_->Refresh());
  ASSERT_TRUE(watcher_->RequestQueueControl(false));
  ASSERT_TRUE(watcher_->HasQueueControl());
  const uint16_t listenerPort = Watcher().ListenerPort();
  ASSERT_NE(listenerPort, 0);
  ASSERT_TRUE(submitter_->Connect(port_, 0, 0, L"127.0.0.1", false));
  auto registered = [&] {
    nrCClientList list;
    if (!submitter_->GetClientList(list)) return false;
    for (int i = 0; i < list.ListCount(); ++i) {
      if (list[i].UdpPort == listenerPort) return true;
    }
    return false;
  };
  ASSERT_TRUE(registered());

  struct Case {
    const char* what;
    bool managerDown;
    std::vector<std::string> told;
  };
  const Case cases[] = {
      // Closed without a word: "connection lost" (type 0xFFF0) comes before "down".
      {"the manager closes the connection", false, {"65520 ", "down", "3 "}},
      {"the manager restarts", true, {"down", "3 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = program_.Updates().size();
    if (c.managerDown) manager_->SendToClients(kCmdManagerDown);
    CloseSessions();
    ASSERT_TRUE(program_.WaitUntil([&] { return program_.Updates().size() >= before + c.told.size(); }))
        << ::testing::PrintToString(program_.Updates());
    const std::vector<std::string> updates = program_.Updates();
    EXPECT_EQ(std::vector<std::string>(updates.begin() + static_cast<long>(before), updates.end()), c.told);
    EXPECT_TRUE(watcher_->IsConnected());
    EXPECT_FALSE(watcher_->HasQueueControl());
    // The submitter's next command logs it in again too; the watcher's port is registered.
    EXPECT_TRUE(registered());
  }

  // A job submitted now reaches the cache through the notifications.
  ASSERT_TRUE(submitter_->RequestQueueControl(true));
  JobDesc spec;
  spec.name = L"After the restart";
  std::unique_ptr<nrCJob2010> doc = MakeJobDocument(spec);
  const int submitted = submitter_->SubmitJob(*doc, nullptr);
  ASSERT_GE(submitted, 0) << fc::WideToUtf8(submitter_->GetResponseText());
  manager_->ProcessChanges();
  EXPECT_TRUE(program_.WaitUntil([&] { return cache_->GetJobCount() == 1; }));
}

}  // namespace
