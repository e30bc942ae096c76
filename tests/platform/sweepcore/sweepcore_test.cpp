// The uninstall engine over a catalogue and install roots in a temporary folder: the
// catalogue format, the fence around each install root, and removal runs with their
// events, failures and cancelling.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "platform/sweepcore/catalogue.h"
#include "platform/sweepcore/sweepcore.h"

namespace {

namespace fs = std::filesystem;
using namespace sweepcore;

// The parent folders come first because an ofstream does not create them and would write nothing
// without saying so. Binary mode keeps the line ends of catalogue text as given. The stream is a
// temporary, so the file is closed and complete when the function returns.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Events of a run, collected from the engine's thread.
struct Recorder {
  // Guards events, which the engine's thread appends to while the test's thread waits and reads.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<UninstallEvent> events;
  // Callback is static and is handed no object, so it finds the recorder through this one
  // instance. The instance outlives a test, and its events stay until somebody clears them.
  static Recorder& Instance() {
    static Recorder r;
    return r;
  }
  static void Callback(UninstallEvent e) {
    Recorder& r = Instance();
    std::lock_guard<std::mutex> l(r.lock);
    r.events.push_back(std::move(e));
    r.changed.notify_all();
  }
  // Waits until the run has ended (event 2 or 3); the events.
  std::vector<UninstallEvent> WaitForEnd() {
    // The wait looks at the last event only, as nothing follows the end of a run. After 20 seconds
    // it gives up and returns what has come so far, so a run that hangs shows up as a wrong event
    // list and not as a test that never ends. The result is a copy made under the lock.
    std::unique_lock<std::mutex> l(lock);
    changed.wait_for(l, std::chrono::seconds(20), [&] {
      return !events.empty() && (events.back().type == kEventFinished || events.back().type == kEventFailed);
    });
    return events;
  }
  // Looks through all events so far, so one that came before the call counts even if others have
  // followed it. False means that none came within 20 seconds.
  bool WaitFor(int32_t type) {
    std::unique_lock<std::mutex> l(lock);
    return changed.wait_for(l, std::chrono::seconds(20), [&] {
      for (const auto& e : events) {
        if (e.type == type) return true;
      }
      return false;
    });
  }
};

// One word per event, the type and, if there is one, the product code: a start without a code and
// then event 4 for A give "1 4:A ". Each word ends in a space, so the expected strings do too. The
// codes are narrowed character by character, which suits ASCII codes only.
std::string Types(const std::vector<UninstallEvent>& events) {
  std::string s;
  for (const auto& e : events) s += std::to_string(e.type) + (e.code.empty() ? "" : ":") + std::string(e.code.begin(), e.code.end()) + " ";
  return s;
}

class Sweepcore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run side by side out of each
    // other's folders.
    dir_ = fs::temp_directory_path() / ("sweepcore-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    catalogue_ = dir_ / "catalogue";
    fs::create_directories(catalogue_);
    ::setenv("SWEEPCORE_ROOT", catalogue_.c_str(), 1);
    ::unsetenv("SWEEPCORE_DELAY_MS");
    ::unsetenv("SWEEPCORE_FAIL");
    {
      // An end event left from an earlier test would make WaitForEnd return at once with the old
      // list.
      std::lock_guard<std::mutex> l(Recorder::Instance().lock);
      Recorder::Instance().events.clear();
    }
    // Something outside every install root that must survive.
    Write(dir_ / "outside" / "precious", "keep");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A product with its files: root <dir>/inst/<code>, files a/one and two.
  void Product(const std::string& code, const std::string& extra = "") {
    Write(dir_ / "inst" / code / "a" / "one", "1");
    Write(dir_ / "inst" / code / "two", "2");
    // The root is relative to the catalogue folder: ../inst/A in A.product means inst/A under
    // dir_. The lines end in CR LF here and in LF in other tests, so both forms are read. As extra
    // comes last, a test can add further path= lines to a product that is otherwise good.
    Write(catalogue_ / (code + ".product"), "code=" + code + "\r\nname=Product " + code +
                                                "\r\ngroup=G\r\ngroupname=Group\r\nroot=../inst/" + code +
                                                "\r\npath=a\r\npath=two\r\n" + extra);
  }
  static IProductUninstaller& Uninstaller() {
    // The factory hands out the same object each time, so this registers the callback again on one
    // shared uninstaller, and a test can call it as often as it likes.
    auto* u = dynamic_cast<IProductUninstaller*>(CUninstallFactory::CreateObjectByInterface("IProductUninstaller"));
    u->RegisterCallback(&Recorder::Callback);
    return *u;
  }
  static IProductDataProvider& Provider() {
    return *dynamic_cast<IProductDataProvider*>(CUninstallFactory::CreateObjectByInterface("IProductDataProvider"));
  }
  bool Outside() const { return fs::exists(dir_ / "outside" / "precious"); }

  fs::path dir_, catalogue_;
};

TEST_F(Sweepcore, TheFactoryHandsOutOneObjectPerInterface) {
  EXPECT_EQ(CUninstallFactory::CreateObjectByInterface("IProductUninstaller"),
            CUninstallFactory::CreateObjectByInterface("IProductUninstaller"));
  EXPECT_NE(dynamic_cast<IProductDataProvider*>(CUninstallFactory::CreateObjectByInterface("IProductDataProvider")),
            nullptr);
  EXPECT_EQ(CUninstallFactory::CreateObjectByInterface("IUnknownThing"), nullptr);
  EXPECT_EQ(CUninstallFactory::CreateObjectByInterface(nullptr), nullptr);
}

TEST_F(Sweepcore, TheProviderReadsProductsSubProductsAndDependenciesFromTheCatalogue) {
  // QS-GONE and QS-NOTHERE have no file of their own, so the lists below leave them out without
  // failing. The name holds a UTF-8 character of two bytes that must arrive as one wide character.
  Write(catalogue_ / "mgr.product",
        "# the manager\ncode=QS-MGR\nname=Manager \xc3\xa9\ngroup=QS\ngroupname=Queue\nicon=/x/y.ico,2\n"
        "sub=QS-DOC\nsub=QS-GONE\ndepends=QS-LIB\ndepends=QS-NOTHERE\n");
  Write(catalogue_ / "doc.product", "code=QS-DOC\nname=Docs\ngroup=QS\n");
  Write(catalogue_ / "lib.product", "code=QS-LIB\nname=Library\ngroup=QS\n");
  Write(catalogue_ / "srv.product", "code=QS-SRV\nname=Server\ngroup=QS\ndepends=QS-LIB\n");
  Write(catalogue_ / "nocode.product", "name=Nameless\n");
  // It has a code but not the .product ending, so it must not be listed.
  Write(catalogue_ / "readme.txt", "code=NOT-A-PRODUCT\n");

  ProductList products;
  Provider().GetProducts(products);
  ASSERT_EQ(products.size(), 3u);  // the docs are a sub-product; files without a code are skipped
  EXPECT_EQ(products[0]->productCode, L"QS-LIB");
  EXPECT_EQ(products[1]->productCode, L"QS-MGR");
  EXPECT_EQ(products[1]->productName, L"Manager \u00e9");
  EXPECT_EQ(products[1]->groupKey, L"QS");
  EXPECT_EQ(products[1]->groupName, L"Queue");
  EXPECT_EQ(products[1]->iconLocation, L"/x/y.ico,2");
  EXPECT_TRUE(products[1]->hasSubProducts);
  EXPECT_FALSE(products[0]->hasSubProducts);

  ProductList subs, users, uses;
  Provider().GetSubProducts(L"QS-MGR", subs);
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0]->productCode, L"QS-DOC");
  // Dependents are found by reading the depends= lines backwards: the manager and the server both
  // name the library.
  Provider().GetDependents(L"QS-LIB", users);
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0]->productCode, L"QS-MGR");
  EXPECT_EQ(users[1]->productCode, L"QS-SRV");
  Provider().GetDependencies(L"QS-MGR", uses);
  ASSERT_EQ(uses.size(), 1u);
  EXPECT_EQ(uses[0]->productCode, L"QS-LIB");
}

TEST_F(Sweepcore, OnlyPathsStrictlyInsideTheInstallRootAreRemoved) {
  const fs::path root = dir_ / "inst" / "P";
  fs::create_directories(root / "sub");
  // By its text, a path through this link lies inside the root, although it leads out of it.
  fs::create_directory_symlink(dir_ / "outside", root / "escape");
  // A path is judged by where it leads. "../P/sub" leaves the root and comes back, so it passes;
  // "sub/.." ends at the root itself, which is not strictly inside. "sub/../sub/file" passes
  // although no such file exists.
  struct Case {
    const char* path;
    bool accepted;
  } cases[] = {
      {"sub", true},
      {"sub/../sub/file", true},
      {"escape", true},  // the link itself, never what it points to
      {"../P/sub", true},
      {"../../outside/precious", false},
      {"escape/precious", false},  // through a link that leaves the root
      {".", false},
      {"sub/..", false},
      {"", true},  // an empty path= line is not listed at all
  };
  for (const Case& c : cases) {
    CatalogueEntry e;
    e.root = root;
    // The empty case leaves the list empty, and an entry with nothing to remove is accepted.
    if (*c.path != '\0') e.paths.emplace_back(c.path);
    std::vector<fs::path> paths;
    std::string why;
    EXPECT_EQ(ResolveRemovalPaths(e, &paths, &why), c.accepted) << c.path << ": " << why;
  }
  CatalogueEntry absolute;
  absolute.root = root;
  // An absolute path is not refused for being absolute: this one leads outside, while root/sub
  // below is taken.
  absolute.paths = {dir_ / "outside" / "precious"};
  std::vector<fs::path> paths;
  std::string why;
  EXPECT_FALSE(ResolveRemovalPaths(absolute, &paths, &why));
  absolute.paths = {root / "sub"};
  EXPECT_TRUE(ResolveRemovalPaths(absolute, &paths, &why));
  // Roots that cannot fence anything.
  for (const fs::path& badRoot : {fs::path("/"), fs::path(), dir_ / "missing", dir_ / "outside" / "precious"}) {
    CatalogueEntry e;
    e.root = badRoot;
    // A plain name that a good root would accept, so the refusal can only come from the root.
    e.paths = {"x"};
    EXPECT_FALSE(ResolveRemovalPaths(e, &paths, &why)) << badRoot;
  }

  // Removing the link leaves its target.
  CatalogueEntry link;
  link.root = root;
  link.paths = {"escape"};
  link.file = catalogue_ / "link.product";
  Write(link.file, "code=L\n");
  ASSERT_TRUE(RemoveProduct(link, &why)) << why;
  // exists follows links, so a link whose target had been deleted would also give false. Together
  // with the next check it shows that the link itself went.
  EXPECT_FALSE(fs::exists(root / "escape"));
  EXPECT_TRUE(Outside());
  EXPECT_FALSE(fs::exists(link.file));
  EXPECT_TRUE(fs::exists(root / "sub"));  // a root that is not empty stays
}

TEST_F(Sweepcore, ARunRemovesEachProductInsideItsRootAndItsCatalogueFile) {
  Product("A");
  Product("B");
  Product("C");
  // True means only that the run has started. The files are removed on the engine's thread, so the
  // checks on disk must come after WaitForEnd.
  ASSERT_TRUE(Uninstaller().Uninstall({L"A", L"C"}));
  const auto events = Recorder::Instance().WaitForEnd();
  // Each product gives a 4 before its removal and a 6 after it, in the order asked for, between
  // the start 1 and the end 2. The done count goes from 0 to 1 after A and to 2 after C.
  EXPECT_EQ(Types(events), "1 4:A 6:A 4:C 6:C 2 ");
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].total, 2);
  EXPECT_EQ(events[0].done, 0);
  EXPECT_EQ(events[1].name, L"Product A");
  EXPECT_EQ(events[2].done, 1);
  EXPECT_EQ(events[4].done, 2);
  EXPECT_EQ(events[5].done, 2);
  EXPECT_FALSE(fs::exists(dir_ / "inst" / "A"));
  EXPECT_FALSE(fs::exists(dir_ / "inst" / "C"));
  EXPECT_TRUE(fs::exists(dir_ / "inst" / "B" / "a" / "one"));
  EXPECT_FALSE(fs::exists(catalogue_ / "A.product"));
  EXPECT_TRUE(fs::exists(catalogue_ / "B.product"));
  EXPECT_TRUE(Outside());
}

TEST_F(Sweepcore, AProductWithFilesOutsideItsRootIsRefusedWholeAndTheRunEndsFailed) {
  // The bad path is the last of three, so a removal that checked each path just before deleting it
  // would already have taken a and two.
  Product("BAD", "path=../../outside/precious\n");
  Product("GOOD");
  ASSERT_TRUE(Uninstaller().Uninstall({L"BAD", L"GOOD", L"UNKNOWN"}));
  const auto events = Recorder::Instance().WaitForEnd();
  // A failed product, event 5, does not stop the run: GOOD is still removed. A code without a
  // catalogue entry gets its 4 and 5 as well, and one failure is enough to end the run with 3.
  EXPECT_EQ(Types(events), "1 4:BAD 5:BAD 4:GOOD 6:GOOD 4:UNKNOWN 5:UNKNOWN 3 ");
  EXPECT_TRUE(Outside());
  // Nothing of the refused product was deleted, not even the paths inside its root.
  EXPECT_TRUE(fs::exists(dir_ / "inst" / "BAD" / "a" / "one"));
  EXPECT_TRUE(fs::exists(dir_ / "inst" / "BAD" / "two"));
  EXPECT_TRUE(fs::exists(catalogue_ / "BAD.product"));
  EXPECT_FALSE(fs::exists(dir_ / "inst" / "GOOD"));
}

TEST_F(Sweepcore, ForcedFailureAndCancelBeforeTheNextProduct) {
  Product("A");
  Product("B");
  ::setenv("SWEEPCORE_FAIL", "A", 1);
  ASSERT_TRUE(Uninstaller().Uninstall({L"A"}));
  EXPECT_EQ(Types(Recorder::Instance().WaitForEnd()), "1 4:A 5:A 3 ");
  // The forced failure deletes nothing, so the second run still has A to remove.
  EXPECT_TRUE(fs::exists(dir_ / "inst" / "A" / "two"));
  ::unsetenv("SWEEPCORE_FAIL");

  {
    // Without this the next WaitForEnd would see the end of the first run.
    std::lock_guard<std::mutex> l(Recorder::Instance().lock);
    Recorder::Instance().events.clear();
  }
  ::setenv("SWEEPCORE_DELAY_MS", "60000", 1);  // the run waits after event 4 until cancelled
  ASSERT_TRUE(Uninstaller().Uninstall({L"A", L"B"}));
  // Once event 4 for A is in, the run is surely under way, so the second Uninstall and the Cancel
  // both fall inside it.
  ASSERT_TRUE(Recorder::Instance().WaitFor(kEventRemoving));
  EXPECT_FALSE(Uninstaller().Uninstall({L"B"}));  // one run at a time
  Uninstaller().Cancel();
  // Cancelling cuts the delay short, which is longer than WaitForEnd would wait. A, already begun,
  // is finished; B never gets its 4, and the run ends with 3 although no product failed.
  EXPECT_EQ(Types(Recorder::Instance().WaitForEnd()), "1 4:A 6:A 3 ");
  EXPECT_FALSE(fs::exists(dir_ / "inst" / "A"));
  EXPECT_TRUE(fs::exists(dir_ / "inst" / "B" / "two"));
  EXPECT_TRUE(fs::exists(catalogue_ / "B.product"));
}

}  // namespace
