// The plug-in interfaces the data model relies on: descriptors copy whole and keep their
// texts within their fields; the stand-in manager knows no plug-ins; the default handler
// accepts everything.
#include <gtest/gtest.h>

#include <string>

#include "datamodel/plugins/pluginmanager.h"

namespace {

TEST(PluginDescriptor, CopiesEveryFieldAndCutsLongTexts) {
  FARMCORE_DESCRIPTOR d;
  d.Version = -1;
  d.SetName(std::wstring(300, L'n').c_str());
  d.SetDescription(L"Command-line jobs");
  d.Module = 2;
  d.Object = 5;
  d.Extra = L"<private/>";
  EXPECT_EQ(std::wstring(d.Name), std::wstring(255, L'n'));

  FARMCORE_DESCRIPTOR copy = d;
  d.Extra = L"changed";
  EXPECT_EQ(copy.Version, -1);
  EXPECT_STREQ(copy.Description, L"Command-line jobs");
  EXPECT_EQ(copy.Module, 2u);
  EXPECT_EQ(copy.Object, 5u);
  EXPECT_EQ(copy.Extra, L"<private/>");  // its own string
}

TEST(PluginManager, TheStandInKnowsNoPlugins) {
  nrPluginManager* pm = nrCreatePluginManager();
  ASSERT_NE(pm, nullptr);
  EXPECT_TRUE(pm->Init(nullptr));
  pm->SetServerType(2);
  FARMCORE_DESCRIPTOR d;
  d.SetName(L"Command");
  EXPECT_EQ(pm->CreateInstance(&d), nullptr);
  pm->DestroyInstance(nullptr);
  nrDestroyPluginManager(pm);
  nrDestroyPluginManager(nullptr);

  nrPlugin plugin;
  EXPECT_EQ(plugin.CreateServerPlugHandler(), nullptr);
  nrCSrvPlug handler;
  EXPECT_TRUE(handler.CanAssign(nullptr));
}

}  // namespace
