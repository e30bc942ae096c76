// Panel dialogs and check-box trees on Qt's offscreen platform: controls by id, commands
// from buttons and the close box, the modal run's code, timers, and the tree's items,
// checks and images (from XPM lines and from image files by index).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/ui/panel.h"
#include "tests/platform/ui/offscreenapp.h"

namespace {

// The program's one Qt application (its sources share it).
using ui_test::TheApp;

const char* const kDot[] = {"2 2 2 1", ". c None", "x c #FF0000", "x.", ".x"};

TEST(UiPanel, ControlsCommandsTimersAndTheModalRunsCode) {
  TheApp();
  ui::PanelDialog d;
  d.AddTree(1);
  d.AddTextLine(10);
  d.AddProgress(11);
  d.AddButton(20, L"Go");
  d.AddButton(ui::kIdCancel, L"Cancel");
  d.SetTitle(L"Panel");
  d.SetText(10, L"status");
  d.SetText(20, L"Start");
  EXPECT_EQ(d.Text(10), L"status");
  EXPECT_EQ(d.Text(20), L"Start");
  d.SetProgress(11, 33);
  EXPECT_EQ(d.Progress(11), 33);
  d.Show(11, false);
  EXPECT_FALSE(d.IsShown(11));

  std::vector<int> commands;
  int ticks = 0;
  d.OnCommand([&](int id) {
    commands.push_back(id);
    if (id == 20) d.StartTimer(3, 5);
  });
  d.OnTimer([&](int id) {
    if (id == 3 && ++ticks == 2) {
      d.StopTimer(3);
      d.Press(ui::kIdCancel);  // the close box: a command, the dialog stays
      d.End(7);
    }
  });
  d.OnShown([&] {
    d.Enable(20, false);
    d.Press(20);  // disabled: nothing
    EXPECT_FALSE(d.IsEnabled(20));
    d.Enable(20, true);
    d.Press(20);
  });
  EXPECT_EQ(d.RunModal(), 7);
  EXPECT_EQ(commands, (std::vector<int>{20, ui::kIdCancel}));
  EXPECT_EQ(ticks, 2);
}

TEST(UiPanel, TreeItemsChecksAndImages) {
  TheApp();
  ui::PanelDialog d;
  d.AddTree(1);
  ui::CheckTree& tree = d.Tree(1);
  int clicks = 0;
  tree.OnCheckClick([&](int) { ++clicks; });
  const int dot = tree.AddImageXpm(kDot);
  EXPECT_EQ(dot, 0);
  const int top = tree.AddItem(0, L"Group", dot);
  const int child = tree.AddItem(top, L"Product", -1);
  EXPECT_NE(top, child);
  EXPECT_EQ(tree.ItemText(child), L"Product");
  EXPECT_EQ(tree.Image(top), dot);
  EXPECT_EQ(tree.Image(child), -1);
  tree.SetChecked(child, true);
  EXPECT_TRUE(tree.IsChecked(child));
  EXPECT_FALSE(tree.IsChecked(top));
  tree.SetChecked(child, false);
  EXPECT_FALSE(tree.IsChecked(child));
  EXPECT_EQ(clicks, 0);  // the program's own changes are no clicks

  // An image file: index 0 is its image, a further index of a one-image file is none.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("panel_test_" + std::to_string(::getpid()) + ".xpm");
  {
    std::ofstream out(file);
    out << "/* XPM */\nstatic char* dot[] = {\"2 2 2 1\", \". c None\", \"x c #00FF00\", \"x.\", \".x\"};\n";
  }
  EXPECT_EQ(tree.AddImageFile(file.wstring(), 0), 1);
  EXPECT_EQ(tree.AddImageFile(file.wstring(), 3), -1);
  EXPECT_EQ(tree.AddImageFile(L"/nonexistent/icon.png", 0), -1);
  std::filesystem::remove(file);
  tree.SetImage(child, 1);
  EXPECT_EQ(tree.Image(child), 1);
}

}  // namespace
