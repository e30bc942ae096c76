// The uninstall tool's product tree and dialog with a fake engine, a fake tree and a fake
// panel: grouping, the check rules with their dependency walk, the confirmation, the
// engine's event table, cancelling, and events that arrive from another thread.
#include <gtest/gtest.h>

#include <thread>

#include "tests/tools/uninstall/fakes.h"
#include "tools/uninstall/removalkitres.h"
#include "tools/uninstall/uninstalldialog.h"

namespace {

using namespace removalkit;
using sweepcore::UninstallEvent;

// A family with a manager (a sub-product: its documentation) and a server that both use
// the core library, and a second family with one tool.
std::vector<fakes::Product> Family() {
  return {
      {L"QS-MGR", L"Manager", L"QS", L"Render Queue", L"", {L"QS-DOC"}, {L"QS-LIB"}},
      {L"QS-SRV", L"Server", L"QS", L"Render Queue", L"/usr/share/icons/srv.ico,2", {}, {L"QS-LIB"}},
      {L"QS-LIB", L"Core Library", L"QS", L"Render Queue", L"", {}, {}},
      {L"QS-DOC", L"Manager Docs", L"QS", L"Render Queue", L"", {}, {}},
      {L"ZT-ONE", L"Tool", L"ZT", L"Other Tools", L"  ", {}, {}},
  };
}

class RemovalKit : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.products = Family();
    fakes::CurrentEngine() = &engine_;
    EngineMailbox::Instance().TakeAll();
  }
  void TearDown() override { fakes::CurrentEngine() = nullptr; }
  // The dialog started on the current product table.
  std::unique_ptr<CUninstallDialog> Open() {
    auto d = std::make_unique<CUninstallDialog>(panel_, &fakes::Factory);
    d->OnInitDialog();
    return d;
  }
  static UninstallEvent Event(int32_t type, const std::wstring& code, int32_t done, int32_t total) {
    UninstallEvent e;
    e.type = type;
    e.code = code;
    e.name = code.empty() ? L"" : L"name of " + code;
    e.done = done;
    e.total = total;
    return e;
  }
  fakes::Tree& Tree() { return panel_.tree; }

  fakes::Engine engine_;
  fakes::Panel panel_;
};

TEST_F(RemovalKit, ProductsOfOneFamilyShareAGroupNodeAndSubProductsAreChildren) {
  auto dialog = Open();
  EXPECT_EQ(panel_.title, ResString(kStrTitle));
  EXPECT_EQ(panel_.icon, ResIcon(kIconProgram));
  EXPECT_FALSE(panel_.IsEnabled(kIdUninstall));
  ASSERT_EQ(dialog->Tree().TopLevel().size(), 2u);
  const auto& items = Tree().items;
  ASSERT_EQ(items.size(), 7u);
  // In order: group, its products (the manager with its docs), then the second group.
  EXPECT_EQ(items[0].text, L"Render Queue");
  EXPECT_EQ(items[0].parent, 0);
  EXPECT_EQ(items[1].text, L"Manager");
  EXPECT_EQ(items[1].parent, 1);
  EXPECT_EQ(items[2].text, L"Manager Docs");
  EXPECT_EQ(items[2].parent, 2);
  EXPECT_EQ(items[3].text, L"Server");
  EXPECT_EQ(items[4].text, L"Core Library");
  EXPECT_EQ(items[4].parent, 1);
  EXPECT_EQ(items[5].text, L"Other Tools");
  EXPECT_EQ(items[5].parent, 0);
  EXPECT_EQ(items[6].parent, 6);
  EXPECT_TRUE(items[0].expanded && items[5].expanded);
  EXPECT_EQ(Tree().top, 1);
  // A product with an icon location gets the file's icon; a blank location the program's.
  ASSERT_EQ(Tree().files.size(), 1u);
  EXPECT_EQ(Tree().files[0], (std::pair<std::wstring, int>{L"/usr/share/icons/srv.ico", 2}));
  const int programIcon = dialog->Tree().IconImage(kIconProgram);
  EXPECT_EQ(items[6].image, programIcon);
  EXPECT_EQ(items[0].image, programIcon);
  EXPECT_NE(items[3].image, programIcon);
}

TEST_F(RemovalKit, IconLocationsSplitAtTheirLastComma) {
  struct Case {
    std::wstring location, path;
    int index;
  } cases[] = {
      {L"/opt/a,b/tool.ico,3", L"/opt/a,b/tool.ico", 3},
      {L"/opt/tool.png", L"/opt/tool.png", 0},
      {L"/opt/tool.ico,", L"/opt/tool.ico", 0},
      {L"/opt/tool.ico,x", L"/opt/tool.ico", 0},
      {L"/opt/tool.ico, 7", L"/opt/tool.ico", 7},
  };
  for (const Case& c : cases) {
    std::wstring path;
    int index = -5;
    CTreeCtrl::SplitIconLocation(c.location, &path, &index);
    EXPECT_EQ(path, c.path) << c.location;
    EXPECT_EQ(index, c.index) << c.location;
  }
}

TEST_F(RemovalKit, CheckingALibraryThatAnUncheckedProductUsesAsksFirst) {
  auto dialog = Open();
  panel_.answer = ui::kIdCancel;
  Tree().Click(L"Core Library");
  ASSERT_EQ(panel_.questions.size(), 1u);
  const std::wstring& q = panel_.questions[0];
  EXPECT_EQ(q.find(std::wstring(ResString(kStrConfirmTitle)) + L"|"), 0u);
  EXPECT_NE(q.find(L"1. Manager\n2. Server\n"), std::wstring::npos) << q;
  EXPECT_NE(q.find(L"use Core Library"), std::wstring::npos) << q;
  EXPECT_FALSE(Tree().Checked(L"Core Library"));
  EXPECT_FALSE(panel_.IsEnabled(kIdUninstall));

  // With the manager checked, only the server is listed, as line 1; OK checks the library.
  panel_.answer = ui::kIdOk;
  Tree().Click(L"Manager");
  Tree().Click(L"Core Library");
  ASSERT_EQ(panel_.questions.size(), 2u);
  EXPECT_NE(panel_.questions[1].find(L"1. Server\n"), std::wstring::npos);
  EXPECT_EQ(panel_.questions[1].find(L"Manager\n"), std::wstring::npos);
  EXPECT_TRUE(Tree().Checked(L"Core Library"));
  EXPECT_TRUE(panel_.IsEnabled(kIdUninstall));
}

TEST_F(RemovalKit, ALibraryGoesWithItsLastUserAndComesBackWhenItIsUnchecked) {
  auto dialog = Open();
  // The server still uses the library: checking the manager leaves it.
  Tree().Click(L"Manager");
  EXPECT_TRUE(Tree().Checked(L"Manager"));
  EXPECT_TRUE(Tree().Checked(L"Manager Docs"));
  EXPECT_FALSE(Tree().Checked(L"Core Library"));
  // The last user checked: the library goes too, without a question.
  Tree().Click(L"Server");
  EXPECT_TRUE(Tree().Checked(L"Core Library"));
  EXPECT_TRUE(panel_.questions.empty());
  // Unchecking a user unchecks the library again.
  Tree().Click(L"Server");
  EXPECT_FALSE(Tree().Checked(L"Core Library"));
  EXPECT_TRUE(Tree().Checked(L"Manager"));
}

TEST_F(RemovalKit, UncheckingAProductClearsEveryCheckedAncestor) {
  auto dialog = Open();
  Tree().Click(L"Render Queue");  // a group: every product below it
  for (const wchar_t* name : {L"Render Queue", L"Manager", L"Manager Docs", L"Server", L"Core Library"}) {
    EXPECT_TRUE(Tree().Checked(name)) << name;
  }
  Tree().Click(L"Manager Docs");
  EXPECT_FALSE(Tree().Checked(L"Manager Docs"));
  EXPECT_FALSE(Tree().Checked(L"Manager"));
  EXPECT_FALSE(Tree().Checked(L"Render Queue"));
  EXPECT_TRUE(Tree().Checked(L"Server"));
  EXPECT_TRUE(panel_.IsEnabled(kIdUninstall));
}

TEST_F(RemovalKit, ProductsThatDependOnEachOtherEndTheWalk) {
  engine_.products = {
      {L"A", L"Alpha", L"G", L"Group", L"", {}, {L"B"}},
      {L"B", L"Beta", L"G", L"Group", L"", {}, {L"C"}},
      {L"C", L"Gamma", L"G", L"Group", L"", {}, {L"A"}},
  };
  auto dialog = Open();
  panel_.answer = ui::kIdOk;
  Tree().Click(L"Alpha");
  EXPECT_TRUE(Tree().Checked(L"Alpha"));
  Tree().Click(L"Alpha");
  for (const wchar_t* name : {L"Alpha", L"Beta", L"Gamma"}) EXPECT_FALSE(Tree().Checked(name)) << name;
  // Two products that use each other: setting one sets the other once the first is set.
  engine_.products = {{L"A", L"Alpha", L"G", L"Group", L"", {}, {L"B"}}, {L"B", L"Beta", L"G", L"Group", L"", {}, {L"A"}}};
  panel_.tree = fakes::Tree();
  auto second = Open();
  Tree().Click(L"Alpha");
  EXPECT_TRUE(Tree().Checked(L"Alpha"));
  EXPECT_TRUE(Tree().Checked(L"Beta"));
  Tree().Click(L"Beta");
  EXPECT_FALSE(Tree().Checked(L"Alpha"));
  EXPECT_FALSE(Tree().Checked(L"Beta"));
}

TEST_F(RemovalKit, ARunFollowsTheEnginesEventsToTheEnd) {
  auto dialog = Open();
  Tree().Click(L"Tool");
  Tree().Click(L"Server");  // the unchecked manager still uses the library
  Tree().Click(L"Manager Docs");
  panel_.Enable(kIdCancelButton, true);
  dialog->OnCommand(kIdUninstall);
  EXPECT_TRUE(dialog->Busy());
  ASSERT_EQ(engine_.runs.size(), 1u);
  EXPECT_EQ(engine_.runs[0], (std::vector<std::wstring>{L"QS-DOC", L"QS-SRV", L"ZT-ONE"}));
  EXPECT_EQ(engine_.callback, &CUninstallDialog::OnEngineEvent);

  // While busy, clicks on the tree do nothing.
  Tree().Click(L"Manager");
  EXPECT_FALSE(Tree().Checked(L"Manager"));

  std::vector<UninstallEvent> events{Event(1, L"", 0, 3)};
  const wchar_t* codes[] = {L"QS-DOC", L"QS-SRV", L"ZT-ONE"};
  for (int i = 0; i < 3; ++i) {
    events.push_back(Event(4, codes[i], i, 3));
    events.push_back(Event(6, codes[i], i + 1, 3));
  }
  events.push_back(Event(2, L"", 3, 3));
  for (size_t i = 0; i < events.size(); ++i) {
    dialog->HandleEvent(events[i]);
    if (i == 0) {
      EXPECT_EQ(panel_.Text(kIdStatus1), ResString(kStrStarting));
      EXPECT_EQ(panel_.Text(kIdStatus2), L"0 of 3 products handled");
      EXPECT_EQ(panel_.Text(kIdCancelButton), ResString(kStrStop));
      EXPECT_TRUE(panel_.IsShown(kIdProgress));
      EXPECT_FALSE(panel_.IsEnabled(kIdUninstall));
    }
    if (i == 1) {
      EXPECT_EQ(panel_.Text(kIdStatus1), L"Removing name of QS-DOC...");
      EXPECT_EQ(panel_.timers.count(kAnimationTimer), 1u);
      EXPECT_EQ(Tree().Named(L"Manager Docs").image, dialog->Tree().IconImage(kIconRemoving));
    }
  }
  EXPECT_EQ(panel_.progress[kIdProgress], (std::vector<int>{1, 33, 66, 100, 100}));
  EXPECT_EQ(panel_.Text(kIdStatus1), L" ");
  EXPECT_EQ(panel_.Text(kIdStatus2), L"3 of 3 products handled");
  EXPECT_EQ(panel_.Text(kIdCancelButton), ResString(kStrClose));
  EXPECT_TRUE(panel_.timers.empty());
  EXPECT_FALSE(dialog->Busy());
  EXPECT_FALSE(panel_.IsEnabled(kIdUninstall));
  EXPECT_EQ(Tree().Named(L"Server").image, dialog->Tree().IconImage(kIconRemoved));
  EXPECT_FALSE(Tree().Checked(L"Tool"));

  // A removed product cannot be checked again; the others can.
  Tree().Click(L"Server");
  EXPECT_FALSE(Tree().Checked(L"Server"));
  EXPECT_FALSE(panel_.IsEnabled(kIdUninstall));
  Tree().Click(L"Manager");
  EXPECT_TRUE(Tree().Checked(L"Manager"));
  EXPECT_FALSE(Tree().Checked(L"Manager Docs"));    // removed: stays unchecked
  EXPECT_TRUE(Tree().Checked(L"Core Library"));     // the removed server no longer counts as a user
  EXPECT_TRUE(panel_.questions.empty());
}

TEST_F(RemovalKit, ProductsThatUseALibraryAreRemovedBeforeIt) {
  // The provider lists the library first (code order), its users after it, and a tool that
  // uses the server: a run stopped after any product never leaves a user without what it uses.
  engine_.products = {
      {L"A-LIB", L"Shared Core Library", L"QS", L"Render Queue", L"", {}, {}},
      {L"B-MGR", L"Manager", L"QS", L"Render Queue", L"", {}, {L"A-LIB"}},
      {L"C-SRV", L"Render Server", L"QS", L"Render Queue", L"", {}, {L"A-LIB"}},
      {L"D-TOOL", L"Server Tool", L"QS", L"Render Queue", L"", {}, {L"C-SRV", L"A-LIB"}},
      {L"E-ONE", L"Tool", L"ZT", L"Other Tools", L"", {}, {}},
  };
  auto dialog = Open();
  Tree().Click(L"Render Queue");
  Tree().Click(L"Tool");
  dialog->OnCommand(kIdUninstall);
  ASSERT_EQ(engine_.runs.size(), 1u);
  EXPECT_EQ(engine_.runs[0], (std::vector<std::wstring>{L"B-MGR", L"D-TOOL", L"C-SRV", L"A-LIB", L"E-ONE"}));

  // Products that use each other keep their tree order.
  const std::vector<std::wstring> cycle{L"X", L"Y"};
  engine_.products = {{L"X", L"Ex", L"G", L"Group", L"", {}, {L"Y"}}, {L"Y", L"Why", L"G", L"Group", L"", {}, {L"X"}}};
  EXPECT_EQ(dialog->Tree().DependantsFirst(cycle), cycle);
}

TEST_F(RemovalKit, TheBeingRemovedIconBlinksAtTheTimersPace) {
  auto dialog = Open();
  Tree().Click(L"Tool");
  dialog->OnUninstall();
  dialog->HandleEvent(Event(1, L"", 0, 1));
  dialog->HandleEvent(Event(4, L"ZT-ONE", 0, 1));
  const int own = dialog->Tree().FindNodeByCode(L"ZT-ONE")->image;
  const int removing = dialog->Tree().IconImage(kIconRemoving);
  EXPECT_EQ(Tree().Named(L"Tool").image, removing);
  dialog->OnTimer(kAnimationTimer);
  EXPECT_EQ(Tree().Named(L"Tool").image, own);
  dialog->OnTimer(kAnimationTimer);
  EXPECT_EQ(Tree().Named(L"Tool").image, removing);
  // Not removed: its own mark, unchecked, and it may be chosen again.
  dialog->HandleEvent(Event(5, L"ZT-ONE", 1, 1));
  dialog->HandleEvent(Event(3, L"", 1, 1));
  EXPECT_EQ(Tree().Named(L"Tool").image, dialog->Tree().IconImage(kIconNotRemoved));
  EXPECT_EQ(panel_.Text(kIdStatus1), ResString(kStrFailed));
  EXPECT_EQ(panel_.Progress(kIdProgress), 100);
  dialog->OnTimer(kAnimationTimer);
  EXPECT_EQ(Tree().Named(L"Tool").image, dialog->Tree().IconImage(kIconNotRemoved));
  Tree().Click(L"Tool");
  EXPECT_TRUE(Tree().Checked(L"Tool"));
  EXPECT_TRUE(panel_.IsEnabled(kIdUninstall));
}

TEST_F(RemovalKit, ACountOfZeroShowsAFullBar) {
  EXPECT_EQ(ProgressPercent(0, 0), 100);
  EXPECT_EQ(ProgressPercent(3, -1), 100);
  EXPECT_EQ(ProgressPercent(2, 3), 66);
  EXPECT_EQ(ProgressPercent(7, 3), 100);
  EXPECT_EQ(ProgressPercent(2147483647, 2147483647), 100);
  auto dialog = Open();
  dialog->HandleEvent(Event(1, L"", 0, 0));
  dialog->HandleEvent(Event(6, L"nothing", 0, 0));
  EXPECT_EQ(panel_.Progress(kIdProgress), 100);
}

TEST_F(RemovalKit, CancelDuringARunWaitsForTheEngineAndNothingCheckedDoesNothing) {
  auto dialog = Open();
  // Idle with nothing checked: Uninstall starts nothing.
  dialog->OnUninstall();
  EXPECT_FALSE(dialog->Busy());
  EXPECT_TRUE(engine_.runs.empty());

  Tree().Click(L"Tool");
  dialog->OnUninstall();
  dialog->HandleEvent(Event(1, L"", 0, 1));
  dialog->OnCancel();  // the close box does the same
  EXPECT_EQ(engine_.cancels, 1);
  EXPECT_EQ(panel_.ended, -1);
  EXPECT_FALSE(panel_.IsEnabled(kIdCancelButton));
  dialog->HandleEvent(Event(3, L"", 0, 1));
  EXPECT_TRUE(panel_.IsEnabled(kIdCancelButton));
  EXPECT_EQ(panel_.Text(kIdCancelButton), ResString(kStrClose));
  EXPECT_TRUE(Tree().Checked(L"Tool"));
  EXPECT_TRUE(panel_.IsEnabled(kIdUninstall));

  // A run that finishes although a cancel was asked for enables Cancel too.
  dialog->OnUninstall();
  dialog->OnCancel();
  EXPECT_FALSE(panel_.IsEnabled(kIdCancelButton));
  dialog->HandleEvent(Event(2, L"", 1, 1));
  EXPECT_TRUE(panel_.IsEnabled(kIdCancelButton));

  // Idle: Cancel ends the dialog with 2.
  dialog->OnCommand(kIdCancelButton);
  EXPECT_EQ(panel_.ended, 2);
}

TEST_F(RemovalKit, EngineEventsFromAnotherThreadWaitForTheUserInterfaceThread) {
  auto dialog = Open();
  Tree().Click(L"Tool");
  dialog->OnUninstall();
  std::atomic<int> notified{0};
  EngineMailbox::Instance().SetNotifier([&] { ++notified; });
  std::thread engine([] {
    CUninstallDialog::OnEngineEvent(Event(1, L"", 0, 1));
    CUninstallDialog::OnEngineEvent(Event(4, L"ZT-ONE", 0, 1));
    CUninstallDialog::OnEngineEvent(Event(6, L"ZT-ONE", 1, 1));
    CUninstallDialog::OnEngineEvent(Event(2, L"", 1, 1));
  });
  engine.join();
  EXPECT_EQ(notified.load(), 4);
  // Nothing was touched until the user-interface thread drains the events.
  EXPECT_TRUE(panel_.progress[kIdProgress].empty());
  EXPECT_TRUE(dialog->Busy());
  dialog->DrainEvents();
  EXPECT_EQ(panel_.progress[kIdProgress], (std::vector<int>{1, 100, 100}));
  EXPECT_FALSE(dialog->Busy());
  EXPECT_EQ(Tree().Named(L"Tool").image, dialog->Tree().IconImage(kIconRemoved));
}

}  // namespace
