// The notification bridge: ids, the held-record limit, and producers on several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "monitor/callbackbridge.h"

namespace {

using namespace monitor;

TEST(CallbackBridge, IdsLimitAndTaking) {
  std::vector<std::pair<int, uint32_t>> posted;
  // The hook receives each message with its record id. The lists below are checked in call order,
  // so posted[0] is the UpdateSpecific call.
  doZadCallBackImp bridge([&](int m, uint32_t id) { posted.emplace_back(m, id); });
  wchar_t text[] = L"42";
  bridge.UpdateSpecific(7, text);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], std::make_pair(static_cast<int>(kMsgUpdateSpecific), 1001u));
  tag_MgrMessages r;
  ASSERT_TRUE(bridge.TakeMessage(1001, &r));
  EXPECT_EQ(r.type, 7u);
  EXPECT_EQ(r.text, L"42");
  // Taking a record removes it, so the same id answers only once.
  EXPECT_FALSE(bridge.TakeMessage(1001, &r));

  // These two messages carry no record, so they post id 0 instead of using up an id.
  bridge.ManagerDown();
  bridge.Panic();
  EXPECT_EQ(posted[1], std::make_pair(static_cast<int>(kMsgManagerDown), 0u));
  EXPECT_EQ(posted[2], std::make_pair(static_cast<int>(kMsgPanic), 0u));
  bridge.GrantControl(text);
  EXPECT_EQ(posted[3].first, kMsgGrantControl);

  // 513 records held: the next store drops the oldest first.
  doZadCallBackImp full(nullptr);
  for (int i = 0; i < 513; ++i) full.StoreMessage(tag_MgrMessages{});
  EXPECT_EQ(full.HeldCount(), 513u);
  // The 513 records took ids 1001 to 1513. This store gets 1514 and pushes out 1001, so the count
  // stays at 513.
  const uint32_t id = full.StoreMessage(tag_MgrMessages{});
  EXPECT_EQ(id, 1514u);
  EXPECT_EQ(full.HeldCount(), 513u);
  // A null target is accepted: the record is removed without being copied out.
  EXPECT_FALSE(full.TakeMessage(1001, nullptr));
  EXPECT_TRUE(full.TakeMessage(1002, nullptr));

  tag_MgrMessages longText;
  longText.text = std::wstring(600, L'x');
  // A text of 600 characters is stored cut to its first 511.
  const uint32_t cut = full.StoreMessage(longText);
  ASSERT_TRUE(full.TakeMessage(cut, &r));
  EXPECT_EQ(r.text.size(), 511u);
}

// A bridge whose counter can be set back, as after it went round.
struct RewoundBridge : doZadCallBackImp {
  RewoundBridge() : doZadCallBackImp(nullptr) {}
  // The counter holds the last id given, so after Rewind(1000) the first id tried is 1001.
  void Rewind(uint32_t to) { counter_ = to; }
};

TEST(CallbackBridge, IdsSkipRecordsStillHeld) {
  RewoundBridge bridge;
  for (int i = 0; i < 3; ++i) bridge.StoreMessage(tag_MgrMessages{});  // 1001..1003 held
  bridge.TakeMessage(1002, nullptr);
  bridge.Rewind(1000);
  // 1001 is still held and is passed over, 1002 was freed by the take. The next store passes over
  // 1003 and gets 1004.
  EXPECT_EQ(bridge.StoreMessage(tag_MgrMessages{}), 1002u);
  EXPECT_EQ(bridge.StoreMessage(tag_MgrMessages{}), 1004u);
  EXPECT_EQ(bridge.HeldCount(), 4u);
}

TEST(CallbackBridge, FourProducersLoseNothingWhileUnderTheLimit) {
  std::mutex lock;
  std::vector<uint32_t> ids;
  std::unique_ptr<doZadCallBackImp> bridge;
  bridge = std::make_unique<doZadCallBackImp>([&](int, uint32_t id) {
    std::lock_guard<std::mutex> g(lock);
    ids.push_back(id);
  });
  std::atomic<bool> producing{true};
  std::atomic<int> taken{0};
  std::set<std::wstring> texts;
  // The consumer takes each posted id as the frame would.
  std::thread consumer([&] {
    size_t next = 0;
    while (true) {
      uint32_t id = 0;
      {
        std::lock_guard<std::mutex> g(lock);
        if (next < ids.size()) id = ids[next++];
      }
      if (id == 0) {
        // The flag must be read before the list is checked again. It turns false only after the
        // producers are joined, so a list found used up after that stays so. In the other order an
        // id posted between the two checks could be missed.
        if (!producing.load() && [&] {
              std::lock_guard<std::mutex> g(lock);
              return next == ids.size();
            }()) {
          break;
        }
        std::this_thread::yield();
        continue;
      }
      tag_MgrMessages r;
      if (bridge->TakeMessage(id, &r)) {
        ++taken;
        texts.insert(r.text);
      }
    }
  });
  std::vector<std::thread> producers;
  constexpr int kPerThread = 10000;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Keep under the limit: wait while many records are held.
        while (bridge->HeldCount() > 400) std::this_thread::yield();
        // All four producers may pass the check at 400 records, so at most 404 are held, well
        // below 513. The text, such as 2:17, is unique, so the set's size shows a lost or doubled
        // record.
        std::wstring text = std::to_wstring(t) + L":" + std::to_wstring(i);
        bridge->UpdateSpecific(1, text.data());
      }
    });
  }
  for (auto& p : producers) p.join();
  producing = false;
  consumer.join();
  EXPECT_EQ(taken.load(), 4 * kPerThread);
  EXPECT_EQ(texts.size(), static_cast<size_t>(4 * kPerThread));
  EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(bridge->HeldCount(), 0u);
}

}  // namespace
