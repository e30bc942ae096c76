// Resource lookups from several threads: the missing-message text is kept per thread.
#include <atomic>
#include <thread>

#include "foundation/system/resmgr.h"
#include "tests/foundation/system/test_util.h"

namespace {

// Checks that a looked-up text stays valid while other threads use the same manager, both for
// unknown ids and for loaded strings. The first pointer is compared only after two other threads
// have made lookups of their own, so a shared buffer would show.
TEST(MissingMessage, KeptPerThread) {
  nrResourceMgr res;
  const wchar_t* here = res.GetString(4711);
  std::wstring there;
  std::thread([&] {
    const wchar_t* mine = res.GetString(815);
    // Copied inside the thread, because its own text storage ends with it.
    there = mine;
  }).join();
  std::thread([&] { res.GetString(816); }).join();
  EXPECT_STREQ(here, L"@#$ missing message: 4711 $#@");
  EXPECT_EQ(there, L"@#$ missing message: 815 $#@");
}

TEST(MissingMessage, ConcurrentReadersOfLoadedStrings) {
  systest::ScratchDir dir;
  systest::WriteBytes(dir / "r.dat", "enum {\n A = 1000, // first\n B, // second\n}\n");
  nrResourceMgr res;
  ASSERT_TRUE(res.Init(fc::Utf8ToWide(dir / "r.dat").c_str(), 0));
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Ids alternate between 1000 and 1001; B takes the number after A.
        if (wcscmp(res.GetString(1000 + (i & 1)), (i & 1) ? L"second" : L"first") != 0) ++wrong;
        std::wstring miss = res.GetString(2000 + t);
        if (miss != L"@#$ missing message: " + std::to_wstring(2000 + t) + L" $#@") ++wrong;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
