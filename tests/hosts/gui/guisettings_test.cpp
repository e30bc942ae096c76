// The GUI settings node: defaults, reading with its clamps and placement rule, and the
// keys written in their order.
#include <gtest/gtest.h>

#include <string>

#include "foundation/core/textcodec.h"
#include "foundation/xml/nrxml.h"
#include "hosts/gui/guisettings.h"

namespace {

using gui::GuiSettings;
using gui::Program;

// Wraps a settings node in the document structure that the GUI settings are read from and written
// to. The program given to GuiSettings selects the node, MgrGUISettings or SrvGUISettings, as well
// as the defaults and the lower limit of the list size. The tests construct the settings first and
// then read over them, so whatever the document lacks keeps its earlier value; the last test
// writes a node and reads it back.
nrXml Document(const std::string& node) {
  nrXml xml;
  const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<SystemConfiguration><AppDetails>" + node +
                           "</AppDetails></SystemConfiguration>";
  // EXPECT is needed here because gtest's ASSERT macros return without a value and so cannot stand
  // in a function that returns one.
  EXPECT_TRUE(xml.Parse(text.c_str()));
  return xml;
}

TEST(GuiSettings, DefaultsOfEachProgram) {
  GuiSettings manager(Program::Manager, 1280, 800);
  EXPECT_EQ(manager.LogScrSize, 2176);
  // The 800 by 600 window is centred on the screen: (1280 - 800) / 2 = 240 and (800 - 600) / 2 =
  // 100. On the 640 by 480 screen below the results would be negative, and 0 is used.
  EXPECT_EQ(manager.WindowX, 240);
  EXPECT_EQ(manager.WindowY, 100);
  EXPECT_EQ(manager.WindowW, 800);
  EXPECT_EQ(manager.WindowH, 600);
  GuiSettings small(Program::Manager, 640, 480);
  EXPECT_EQ(small.WindowX, 0);
  EXPECT_EQ(small.WindowY, 0);
  GuiSettings server(Program::Server, 1280, 800);
  EXPECT_EQ(server.LogScrSize, 2048);
  EXPECT_EQ(server.WindowW, 0);
  for (const GuiSettings* s : {&manager, &server}) {
    // With flags of 0 or 1, a sum of 3 means that all three levels are on, and the sum of 0 below
    // that both debug levels are off.
    EXPECT_EQ(s->LogErrorScr + s->LogWarningScr + s->LogInfoScr, 3);
    EXPECT_EQ(s->LogDebugScr + s->LogDebugexScr, 0);
    EXPECT_EQ(s->FontSize, 2);
    EXPECT_EQ(s->FirstTime, 1);
    EXPECT_EQ(s->ConfirmExit, 1);
    EXPECT_FALSE(s->TimeStamp.load());
  }
}

// Sizes outside the range are moved to its nearest end and the reading still succeeds: the
// manager's range is 256 to 10240, the server's 128 to 10240.
TEST(GuiSettings, ListSizeIsClampedPerProgram) {
  struct Case {
    Program program;
    const char* stored;
    int expected;
  } cases[] = {
      {Program::Manager, "100", 256},   {Program::Manager, "300", 300},  {Program::Manager, "99999", 10240},
      {Program::Server, "100", 128},    {Program::Server, "-5", 128},    {Program::Server, "10240", 10240},
  };
  for (const Case& c : cases) {
    const std::string node = std::string(c.program == Program::Manager ? "MgrGUISettings" : "SrvGUISettings");
    nrXml xml = Document("<" + node + "><LogScrSize>" + c.stored + "</LogScrSize></" + node + ">");
    GuiSettings s(c.program, 1280, 800);
    EXPECT_TRUE(gui::ReadGuiSettings(xml, s));
    EXPECT_EQ(s.LogScrSize, c.expected) << c.stored;
  }
}

TEST(GuiSettings, MissingNodeOrKeysKeepValues) {
  nrXml none = Document("<Other/>");
  GuiSettings a(Program::Manager, 1280, 800);
  // Differs from the default of 2, so a reading that reset the settings would be noticed.
  a.FontSize = 3;
  EXPECT_TRUE(gui::ReadGuiSettings(none, a));
  EXPECT_EQ(a.FontSize, 3);
  EXPECT_EQ(a.LogScrSize, 2176);

  nrXml some = Document(
      "<MgrGUISettings><FontSize>7</FontSize><TimeStamp>Yes</TimeStamp><ConfirmExit>0</ConfirmExit></MgrGUISettings>");
  GuiSettings b(Program::Manager, 1280, 800);
  EXPECT_TRUE(gui::ReadGuiSettings(some, b));
  EXPECT_EQ(b.FontSize, 7);  // kept as stored; the window ignores it
  EXPECT_TRUE(b.TimeStamp.load());
  EXPECT_FALSE(b.DateStamp.load());
  EXPECT_EQ(b.ConfirmExit, 0);
  EXPECT_EQ(b.WindowW, 800);
}

TEST(GuiSettings, ServerReadsPlacementOnlyWhileItIsZero) {
  const std::string node =
      "<SrvGUISettings><WindowX>11</WindowX><WindowY>12</WindowY><WindowW>13</WindowW><WindowH>14</WindowH>"
      "</SrvGUISettings>";
  nrXml xml = Document(node);
  GuiSettings server(Program::Server, 0, 0);
  // The placement values are judged one by one: this width is not zero and stays, while X, Y and
  // the height are still 0 and are taken from the node.
  server.WindowW = 500;  // set by a switch before a later reading
  EXPECT_TRUE(gui::ReadGuiSettings(xml, server));
  EXPECT_EQ(server.WindowX, 11);
  EXPECT_EQ(server.WindowW, 500);
  EXPECT_EQ(server.WindowH, 14);

  nrXml mgr = Document("<MgrGUISettings><WindowW>13</WindowW></MgrGUISettings>");
  // The manager starts with a width of 800 and still takes the stored 13, so the rule holds for
  // the server only.
  GuiSettings manager(Program::Manager, 1280, 800);
  EXPECT_TRUE(gui::ReadGuiSettings(mgr, manager));
  EXPECT_EQ(manager.WindowW, 13);
}

TEST(GuiSettings, WritesEveryKeyInOrderReplacingTheNode) {
  nrXml xml = Document("<SrvGUISettings><Stale>1</Stale></SrvGUISettings>");
  GuiSettings s(Program::Server, 0, 0);
  s.DateStamp = true;
  s.FontSize = 4;
  ASSERT_TRUE(gui::WriteGuiSettings(xml, s));
  TiXmlNode* node = xml.FindPath(L"/SystemConfiguration/AppDetails/SrvGUISettings");
  ASSERT_NE(node, nullptr);
  QSString::CStr content;
  ASSERT_TRUE(xml.WriteBranchContent(content, node));
  std::string text = fc::WideToUtf8(content.Data());
  std::string compact;
  // Dropping blanks and line breaks keeps the comparison independent of indentation; none of the
  // expected values contains any. Since the whole content is compared, a leftover Stale key would
  // fail it.
  for (char ch : text) {
    if (ch != ' ' && ch != '\n' && ch != '\r') compact += ch;
  }
  EXPECT_EQ(compact,
            "<LogErrorScr>1</LogErrorScr><LogWarningScr>1</LogWarningScr><LogInfoScr>1</LogInfoScr>"
            "<LogDebugScr>0</LogDebugScr><LogDebugexScr>0</LogDebugexScr><LogScrSize>2048</LogScrSize>"
            "<WindowX>0</WindowX><WindowY>0</WindowY><WindowW>0</WindowW><WindowH>0</WindowH>"
            "<FontSize>4</FontSize><AutoScroll>1</AutoScroll><FirstTime>1</FirstTime>"
            "<TimeStamp>No</TimeStamp><DateStamp>Yes</DateStamp><ConfirmExit>1</ConfirmExit>");
  // What was written reads back.
  GuiSettings again(Program::Server, 0, 0);
  EXPECT_TRUE(gui::ReadGuiSettings(xml, again));
  EXPECT_TRUE(again.DateStamp.load());
  EXPECT_EQ(again.FontSize, 4);
}

}  // namespace
