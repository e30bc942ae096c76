// The notification listener: the packets it accepts and what each one does, holding and
// releasing, and, over real sockets, that only the connected manager is heard.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "clientapi/listener.h"
#include "foundation/core/wformat.h"
#include "tests/clientapi/apitest.h"

namespace {

using apitest::Notification;
using apitest::UpdateData;

using apitest::kDeny;
using apitest::kDown;
using apitest::kGrant;
using apitest::kQuery;
using apitest::kTaken;
using apitest::kUpdate;

// Records every call as a line of text and lets a test wait for a number of them.
class Recorder : public doZadCallBack {
 public:
  // Each override turns one call into one line, so a single vector keeps both the order of calls
  // and their texts. An update packet adds two lines, "update" and then for example "12 26", which
  // is why the tests below count events in pairs.
  void ManagerDown() override { Add(L"down"); }
  void Update() override { Add(L"update"); }
  void UpdateSpecific(uint32_t type, wchar_t* text) override { Add(fc::WFormat(L"%u %s", type, text)); }
  void QueryControl(wchar_t* text) override { Add(std::wstring(L"query ") + text); }
  void QueueControl(wchar_t* text) override { Add(std::wstring(L"taken ") + text); }
  void Panic() override { Add(L"panic"); }
  void GrantControl(wchar_t* text) override { Add(std::wstring(L"grant ") + text); }
  void DenyControl(wchar_t* text) override { Add(std::wstring(L"deny ") + text); }

  // Returns a copy made under the lock, so a test can compare it while the listener's thread may
  // still be adding.
  std::vector<std::wstring> Events() {
    std::lock_guard<std::mutex> g(m_);
    return events_;
  }
  // Counts all events since construction, not new ones: after WaitFor(2), the next single event is
  // awaited with WaitFor(3). The predicate also covers events that came before the call. It
  // returns false after 5 seconds, so a lost notification fails the test instead of hanging it.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(5), [&] { return events_.size() >= n; });
  }

 protected:
  virtual void Add(const std::wstring& e) {
    std::lock_guard<std::mutex> g(m_);
    events_.push_back(e);
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::wstring> events_;
};

GInetAddress Loopback(const wchar_t* text = L"127.0.0.1") { return GInetAddress(text, 3234); }

// Hands the packet to Process on the test's own thread, without a socket, so the events can be
// checked as soon as it returns. The sender's port 40000 differs from the 3234 in Loopback, so
// acceptance can't depend on equal ports.
bool Feed(UDPServerClass& listener, const std::string& packet, const wchar_t* from = L"127.0.0.1") {
  return listener.Process(packet.data(), static_cast<int>(packet.size()), GInetAddress(from, 40000));
}

TEST(NotificationListener, AnUpdateCallsUpdateThenUpdateSpecific) {
  Recorder r;
  UDPServerClass listener(nullptr, &r, Loopback());
  EXPECT_TRUE(Feed(listener, Notification(kUpdate, UpdateData(12, "26 0011223344556677"))));
  EXPECT_EQ(r.Events(), (std::vector<std::wstring>{L"update", L"12 26 0011223344556677"}));
}

TEST(NotificationListener, UpdateTextsAreCutAt63Characters) {
  Recorder r;
  UDPServerClass listener(nullptr, &r, Loopback());
  Feed(listener, Notification(kUpdate, UpdateData(2, std::string(100, 'a'))));
  // No terminating zero anywhere in the 236 text bytes.
  Feed(listener, Notification(kUpdate, std::string("\0\0\0\x02", 4) + std::string(236, 'b')));
  // Characters of two bytes count as one.
  Feed(listener, Notification(kUpdate, UpdateData(2, std::string(70, 'x') + "\xC3\xA9")));
  // Three packets give two events each, and the texts stand at the odd indexes 1, 3 and 5. This is
  // an ASSERT because the lines below index into the list.
  ASSERT_EQ(r.Events().size(), 6u);
  EXPECT_EQ(r.Events()[1], L"2 " + std::wstring(63, L'a'));
  EXPECT_EQ(r.Events()[3], L"2 " + std::wstring(63, L'b'));
  EXPECT_EQ(r.Events()[5], L"2 " + std::wstring(63, L'x'));
}

TEST(NotificationListener, EachPacketChangesTheFlagsAndCallsItsCallback) {
  struct Case {
    uint32_t command;
    const char* text;
    const wchar_t* event;  // null: no call
    bool connected;
    bool control;
  };
  const Case cases[] = {
      {kDown, "", L"down", false, false},
      {kTaken, "desk7", L"taken desk7", true, false},
      {kQuery, "desk8", L"query desk8", true, true},
      {kGrant, "desk9", L"grant desk9", true, true},
      {kDeny, "desk9", L"deny desk9", true, false},
      {0x47757303, "", nullptr, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The flags must change in the same way when no callback is set.
    for (bool withCallback : {true, false}) {
      nrApiFlags flags;
      flags.connected = true;
      // Control starts as the opposite of what a grant, a taken or a deny leaves behind, so their
      // change is visible. For the other commands it starts true, which shows whether they leave
      // it alone.
      flags.haveControl = c.command != kGrant;
      Recorder r;
      UDPServerClass listener(&flags, withCallback ? &r : nullptr, Loopback());
      std::string data = c.text;
      data.push_back('\0');
      // The last row's command is accepted as a valid packet although it calls nothing and changes
      // no flag.
      EXPECT_TRUE(Feed(listener, Notification(c.command, data)));
      EXPECT_EQ(flags.connected.load(), c.connected);
      EXPECT_EQ(flags.haveControl.load(), c.command == kGrant ? true : c.control);
      const auto events = r.Events();
      if (withCallback && c.event != nullptr) {
        EXPECT_EQ(events, std::vector<std::wstring>{c.event});
      } else {
        EXPECT_TRUE(events.empty());
      }
    }
  }
}

TEST(NotificationListener, DatagramsThatAreShortForgedOrCorruptAreIgnored) {
  nrApiFlags flags;
  Recorder r;
  UDPServerClass listener(&flags, &r, Loopback());
  // The explicit length 2 keeps the terminating zero as part of the data.
  const std::string grant = Notification(kGrant, std::string("x\0", 2));
  // A whole packet has 256 bytes: one byte less is refused here, one byte more on the next line.
  EXPECT_FALSE(Feed(listener, grant.substr(0, 255)));
  EXPECT_FALSE(Feed(listener, grant + "z"));
  std::string changed = grant;
  changed[20] = 'y';  // after the checksum was computed
  EXPECT_FALSE(Feed(listener, changed));
  EXPECT_FALSE(Feed(listener, grant, L"127.0.0.2"));
  EXPECT_TRUE(r.Events().empty());
  EXPECT_FALSE(flags.haveControl.load());
  // The unaltered packet from the right address goes through, so the refusals above came from the
  // alterations and not from a bad packet.
  EXPECT_TRUE(Feed(listener, grant));
  EXPECT_TRUE(flags.haveControl.load());
}

TEST(NotificationListener, HeldUpdatesWaitForTheLastRelease) {
  Recorder r;
  UDPServerClass listener(nullptr, &r, Loopback());
  listener.Release();  // without a hold: nothing, and the count stays at 0
  EXPECT_FALSE(listener.Held());
  listener.Hold();
  listener.Hold();
  // Two holds are open, so these three packets are queued and nothing is called yet.
  for (uint32_t type = 2; type <= 4; ++type) Feed(listener, Notification(kUpdate, UpdateData(type, "1")));
  EXPECT_TRUE(r.Events().empty());
  listener.Release();
  EXPECT_TRUE(listener.Held());
  EXPECT_TRUE(r.Events().empty());
  listener.Release();
  EXPECT_FALSE(listener.Held());
  // The last release delivers the queue before it returns, in order of arrival and with both calls
  // for each packet.
  EXPECT_EQ(r.Events(), (std::vector<std::wstring>{L"update", L"2 1", L"update", L"3 1", L"update", L"4 1"}));
  // A new packet is delivered at once again.
  Feed(listener, Notification(kUpdate, UpdateData(5, "1")));
  EXPECT_EQ(r.Events().size(), 8u);
}

TEST(NotificationListener, AtMost4096PacketsAreHeldAndTheNewestAreKept) {
  Recorder r;
  UDPServerClass listener(nullptr, &r, Loopback());
  listener.Hold();
  for (uint32_t i = 1; i <= 5000; ++i) Feed(listener, Notification(kUpdate, UpdateData(i, "")));
  listener.Release();
  const auto events = r.Events();
  ASSERT_EQ(events.size(), 2u * 4096u);
  for (uint32_t i = 0; i < 4096; ++i) {
    // Of 5000 packets the oldest 904 are dropped, so the first text is "905 " (5000 - 4096 + 1 +
    // 0) and the last "5000 ". The space stays because the update's text is empty. Index 2 * i + 1
    // skips the "update" line of each pair.
    ASSERT_EQ(events[2 * i + 1], fc::WFormat(L"%u ", 5000 - 4096 + 1 + i));
  }
}

// Takes a hold in its first update and keeps it: the rest of the batch stays queued.
class Holder : public Recorder {
 public:
  // Set after construction, since the listener itself needs the callback first; it must be set
  // before the first update is delivered.
  UDPServerClass* listener = nullptr;
  void UpdateSpecific(uint32_t type, wchar_t* text) override {
    Recorder::UpdateSpecific(type, text);
    // Holds only once. Otherwise each later update would take a new hold, and the second release
    // would deliver just one more packet.
    if (!held_) {
      held_ = true;
      listener->Hold();
    }
  }

 private:
  bool held_ = false;
};

TEST(NotificationListener, ACallbackThatHoldsDuringABatchStopsTheBatchUntilItReleases) {
  Holder h;
  UDPServerClass listener(nullptr, &h, Loopback());
  h.listener = &listener;
  listener.Hold();
  for (uint32_t type = 2; type <= 4; ++type) Feed(listener, Notification(kUpdate, UpdateData(type, "1")));
  listener.Release();
  // The release brings the count to 0 and delivers type 2, whose callback raises it to 1 again, so
  // types 3 and 4 stay queued.
  EXPECT_EQ(h.Events(), (std::vector<std::wstring>{L"update", L"2 1"}));
  EXPECT_TRUE(listener.Held());
  listener.Release();
  // The second release delivers the remaining two packets: 2 + 4 = 6 events.
  EXPECT_EQ(h.Events().size(), 6u);
  EXPECT_EQ(h.Events().back(), L"4 1");
}

// ---- Over sockets ----

TEST(NotificationListenerSockets, OnlyTheConnectedManagerIsHeard) {
  fake::FakeManager manager;
  Recorder r;
  nrManagerApiImp api;
  api.SetCallBack(&r);
  ASSERT_TRUE(api.Connect(manager.Port(), 0, 0, L"127.0.0.1", true));
  const uint16_t port = api.ListenerPort();
  ASSERT_NE(port, 0);
  const std::string down = Notification(kDown, "");
  const std::string update = Notification(kUpdate, UpdateData(9, "41"));
  // The foreign "down" is sent before the genuine update. Had it been heard, "down" would be among
  // the events and the connected flag would be cleared.
  ASSERT_TRUE(apitest::SendDatagram(port, down.data(), down.size(), "127.0.0.2"));
  ASSERT_TRUE(apitest::SendDatagram(port, update.data(), update.size()));
  ASSERT_TRUE(r.WaitFor(2));
  EXPECT_EQ(r.Events(), (std::vector<std::wstring>{L"update", L"9 41"}));
  EXPECT_TRUE(api.IsConnected());

  // The manager going down clears the flag; the command connection stays usable.
  ASSERT_TRUE(apitest::SendDatagram(port, down.data(), down.size()));
  ASSERT_TRUE(r.WaitFor(3));
  // Read as soon as the event is seen, so this relies on the listener clearing the flag before it
  // calls the callback.
  EXPECT_FALSE(api.IsConnected());
  manager.Push({fake::FakeManager::Line(), fake::FakeManager::Send("200 2\r\n")});
  EXPECT_EQ(api.GetJobCount(), 2);

  // Another callback takes over at once.
  Recorder other;
  api.SetCallBack(&other);
  ASSERT_TRUE(apitest::SendDatagram(port, update.data(), update.size()));
  ASSERT_TRUE(other.WaitFor(2));
  // The first recorder still has its 3 events: the second update went to the new callback alone.
  EXPECT_EQ(r.Events().size(), 3u);
}

// Disconnects from inside its own notification.
class Quitter : public Recorder {
 public:
  nrManagerApi* api = nullptr;
  void ManagerDown() override {
    // Runs on the thread that delivers the notification, so Disconnect must not wait for that
    // thread to end. The event is recorded only afterwards, so once WaitFor(1) returns in the
    // test, the disconnect is complete.
    api->Disconnect(true);
    Recorder::ManagerDown();
  }
};

TEST(NotificationListenerSockets, DisconnectFromInsideACallbackEndsTheListenerSafely) {
  fake::FakeManager manager;
  Quitter q;
  // Declared after the callback object, so it is destroyed first and the callback outlives any
  // notification.
  nrManagerApiImp api;
  q.api = &api;
  api.SetCallBack(&q);
  ASSERT_TRUE(api.Connect(manager.Port(), 0, 0, L"127.0.0.1", true));
  const std::string down = Notification(kDown, "");
  ASSERT_TRUE(apitest::SendDatagram(api.ListenerPort(), down.data(), down.size()));
  ASSERT_TRUE(q.WaitFor(1));
  EXPECT_FALSE(api.IsConnected());
  EXPECT_EQ(api.ListenerPort(), 0);
  EXPECT_FALSE(api.UpdatesHeld());
  api.HoldUpdates();  // without a listener: nothing
  EXPECT_FALSE(api.UpdatesHeld());
}

// Asks the interface for its response text (which takes the interface's lock) from
// inside a notification.
class Asker : public Recorder {
 public:
  nrManagerApi* api = nullptr;
  void UpdateSpecific(uint32_t type, wchar_t* text) override {
    // Comes before the recording: the text's event appears only once the callback has obtained the
    // interface's lock and returned from the call.
    api->GetResponseText();
    Recorder::UpdateSpecific(type, text);
  }
};

TEST(NotificationListenerSockets, ACallbackWaitingForTheInterfaceDoesNotBlockAReconnect) {
  fake::FakeManager manager;
  Asker a;
  nrManagerApiImp api;
  a.api = &api;
  api.SetCallBack(&a);
  api.SetReconnectPause(0);
  // A short limit, so that the command left without a reply gives up soon.
  api.SetWaitLimit(300);
  ASSERT_TRUE(api.Connect(manager.Port(), 0, 0, L"127.0.0.1", true));
  const uint16_t port = api.ListenerPort();
  const std::string update = Notification(kUpdate, UpdateData(2, "26"));
  // While the command waits for its reply, a notification arrives whose callback needs
  // the interface; the command then times out and reconnects with the same listener.
  manager.Push({fake::FakeManager::Line(),
                [&](fake::FakeManager&, fake::Conn&) {
                  // Sent while GetJobCount is still waiting, so the callback has to wait for the
                  // interface. If the reconnect in turn waited for the listener's thread, neither
                  // could go on.
                  return apitest::SendDatagram(port, update.data(), update.size());
                },
                fake::FakeManager::Line(), fake::FakeManager::ExpectClosed(), fake::FakeManager::Accept()});
  // No reply ever came, so the count is 0.
  EXPECT_EQ(api.GetJobCount(), 0);
  ASSERT_TRUE(a.WaitFor(2));
  // One login from Connect and one from the reconnect. The unchanged port below shows that the
  // listener was kept.
  ASSERT_TRUE(manager.WaitLogins(2));
  EXPECT_EQ(api.ListenerPort(), port);
  EXPECT_TRUE(api.IsConnected());
}

}  // namespace
