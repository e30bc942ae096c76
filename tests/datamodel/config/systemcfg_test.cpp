// The common part of "quillstone.xml": layout and defaults, partial sections, the ports
// (unsigned, with the negative form of older files read), the log-settings block, and saving beside other programs' sections.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "datamodel/config/systemcfg.h"
#include "tests/datamodel/records/record_test_util.h"
#include "tests/datamodel/servers/scratch.h"

namespace {

const wchar_t* kCommonSections =
    L"<SystemConfiguration>\n"
    L"    <GeneralCfg>\n"
    L"        <ManagerPort>3234</ManagerPort>\n"
    L"        <ServerPort>3233</ServerPort>\n"
    L"        <MaxBlockSize>128000</MaxBlockSize>\n"
    L"        <NetworkMask>255.255.255.0</NetworkMask>\n"
    L"        <HttpRedirection></HttpRedirection>\n"
    L"    </GeneralCfg>\n"
    L"    <TimerCfg>\n"
    L"        <AckTimeout>20000</AckTimeout>\n"
    L"        <AckRetries>6</AckRetries>\n"
    L"        <FastTimeout>4000</FastTimeout>\n"
    L"    </TimerCfg>\n"
    L"    <LogCfg>\n"
    L"        <LogError>1</LogError>\n"
    L"        <LogWarning>1</LogWarning>\n"
    L"        <LogInfo>1</LogInfo>\n"
    L"        <LogDebug>0</LogDebug>\n"
    L"        <LogDebugex>0</LogDebugex>\n"
    L"        <LogMaxFileSize>10485760</LogMaxFileSize>\n"
    L"    </LogCfg>\n";

TEST(SystemConfig, AnEmptyDocumentLoadsTheDefaultsAndSavesTheLayout) {
  nrXmlSystemCfg cfg;
  ASSERT_TRUE(cfg.Load());
  EXPECT_EQ(cfg.m_GeneralSettings.ManagerPort, 3234);
  EXPECT_EQ(cfg.m_GeneralSettings.NetworkMask, 0xFFFFFF00u);
  EXPECT_EQ(cfg.m_LogSettings.LogMaxFileSize, 10485760u);
  ASSERT_TRUE(cfg.Save());
  EXPECT_EQ(Printed(cfg), std::wstring(kDecl) + kCommonSections + L"    <AppDetails />\n</SystemConfiguration>\n");
}

TEST(SystemConfig, PartialSections) {
  struct Case {
    const char* what;
    std::wstring body;
    bool ok;
    uint16_t managerPort;
    uint16_t serverPort;
    int32_t ackRetries;
    uint32_t maxLogSize;
    uint32_t mask;
  } cases[] = {
      {"GeneralCfg without ServerPort", L"<GeneralCfg><ManagerPort>4000</ManagerPort></GeneralCfg>", false, 4000, 3233,
       6, 10485760, 0xFFFFFF00u},
      {"ports above 32767 as they are",
       L"<GeneralCfg><ManagerPort>41234</ManagerPort><ServerPort>65535</ServerPort><MaxBlockSize>1</MaxBlockSize>"
       L"<NetworkMask>255.255.0.0</NetworkMask></GeneralCfg>",
       true, 41234, 65535, 6, 10485760, 0xFFFF0000u},
      {"the negative form an older file holds for a port above 32767",
       L"<GeneralCfg><ManagerPort>-24302</ManagerPort><ServerPort>-25536</ServerPort><MaxBlockSize>1</MaxBlockSize>"
       L"<NetworkMask>255.255.0.0</NetworkMask></GeneralCfg>",
       true, 41234, 40000, 6, 10485760, 0xFFFF0000u},
      {"a number that is no port",
       L"<GeneralCfg><ManagerPort>70000</ManagerPort><ServerPort>3233</ServerPort><MaxBlockSize>1</MaxBlockSize>"
       L"<NetworkMask>255.255.0.0</NetworkMask></GeneralCfg>",
       false, 3234, 3233, 6, 10485760, 0xFFFFFF00u},
      {"a mask made of letters",
       L"<GeneralCfg><ManagerPort>1</ManagerPort><ServerPort>2</ServerPort><MaxBlockSize>1</MaxBlockSize>"
       L"<NetworkMask>abc</NetworkMask></GeneralCfg>",
       true, 1, 2, 6, 10485760, 0xFFFFFFFFu},
      {"TimerCfg without AckRetries stops before LogCfg",
       L"<TimerCfg><AckTimeout>1</AckTimeout><AckRetries>9</AckRetries></TimerCfg>"
       L"<LogCfg><LogError>1</LogError></LogCfg>",
       false, 3234, 3233, 9, 10485760, 0xFFFFFF00u},
      {"LogCfg without LogMaxFileSize never rotates",
       L"<LogCfg><LogError>1</LogError><LogWarning>1</LogWarning><LogInfo>1</LogInfo><LogDebug>1</LogDebug>"
       L"<LogDebugex>0</LogDebugex></LogCfg>",
       true, 3234, 3233, 6, 0, 0xFFFFFF00u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nrXmlSystemCfg cfg;
    ASSERT_TRUE(cfg.Parse((L"<SystemConfiguration>" + c.body + L"</SystemConfiguration>").c_str()));
    EXPECT_EQ(cfg.Load(), c.ok);
    EXPECT_EQ(cfg.m_GeneralSettings.ManagerPort, c.managerPort);
    EXPECT_EQ(cfg.m_GeneralSettings.ServerPort, c.serverPort);
    EXPECT_EQ(cfg.m_TimeSettings.AckRetries, c.ackRetries);
    EXPECT_EQ(cfg.m_LogSettings.LogMaxFileSize, c.maxLogSize);
    EXPECT_EQ(cfg.m_GeneralSettings.NetworkMask, c.mask);
  }
}

TEST(SystemConfig, WritesPortsAsUnsignedNumbersAndMasksAsDottedText) {
  nrXmlSystemCfg cfg;
  cfg.m_GeneralSettings.ManagerPort = 40000;
  cfg.m_GeneralSettings.ServerPort = 65535;
  cfg.m_GeneralSettings.NetworkMask = 0xFFFFFFFFu;
  std::wcscpy(cfg.m_GeneralSettings.HttpRedirection, L"http://intranet/farm");
  ASSERT_TRUE(cfg.Save());
  const std::wstring text = Printed(cfg);
  EXPECT_NE(text.find(L"<ManagerPort>40000</ManagerPort>"), std::wstring::npos) << text;
  EXPECT_NE(text.find(L"<ServerPort>65535</ServerPort>"), std::wstring::npos) << text;
  EXPECT_NE(text.find(L"<NetworkMask>255.255.255.255</NetworkMask>"), std::wstring::npos);

  nrXmlSystemCfg back;
  ASSERT_TRUE(back.Parse(text.c_str()));
  ASSERT_TRUE(back.Load());
  EXPECT_EQ(back.m_GeneralSettings.ManagerPort, 40000);
  EXPECT_EQ(back.m_GeneralSettings.ServerPort, 65535);
  EXPECT_STREQ(back.m_GeneralSettings.HttpRedirection, L"http://intranet/farm");

  // An empty redirection switches it off.
  const size_t at = text.find(L"http://intranet/farm");
  std::wstring off = text;
  off.erase(at, std::wcslen(L"http://intranet/farm"));
  nrXmlSystemCfg cleared;
  std::wcscpy(cleared.m_GeneralSettings.HttpRedirection, L"x");
  ASSERT_TRUE(cleared.Parse(off.c_str()));
  ASSERT_TRUE(cleared.Load());
  EXPECT_STREQ(cleared.m_GeneralSettings.HttpRedirection, L"");
}

TEST(SystemConfig, LogSettingsBlockIsSixLittleEndianValues) {
  nrXmlSystemCfg cfg;
  uint8_t block[kLogSettingsBlockSize];
  LogSettingsToBlock(cfg.m_LogSettings, block);
  const uint8_t expected[24] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0xA0, 0x00};
  EXPECT_EQ(0, std::memcmp(block, expected, sizeof expected));
  const uint8_t other[24] = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x78, 0x56, 0x34, 0x12};
  const LogSettings s = LogSettingsFromBlock(other);
  EXPECT_EQ(s.LogError, 0);
  EXPECT_EQ(s.LogDebug, 1);
  EXPECT_EQ(s.LogDebugex, -1);
  EXPECT_EQ(s.LogMaxFileSize, 0x12345678u);
}

TEST(SystemConfig, SavingKeepsOtherSectionsInPlace) {
  nrXmlSystemCfg cfg;
  ASSERT_TRUE(cfg.Parse(L"<SystemConfiguration><AppDetails><QueueMonitor><Columns>5</Columns></QueueMonitor>"
                        L"</AppDetails><TimerCfg><AckTimeout>1</AckTimeout><AckRetries>2</AckRetries>"
                        L"<FastTimeout>3</FastTimeout></TimerCfg></SystemConfiguration>"));
  ASSERT_TRUE(cfg.Load());
  EXPECT_EQ(cfg.m_TimeSettings.FastTimeout, 3);
  ASSERT_TRUE(cfg.Save());
  const std::wstring text = Printed(cfg);
  const size_t details = text.find(L"<AppDetails>");
  const size_t timer = text.find(L"<TimerCfg>");
  const size_t general = text.find(L"<GeneralCfg>");
  EXPECT_LT(details, timer);  // the file's order stays; missing sections are appended
  EXPECT_LT(timer, general);
  EXPECT_NE(text.find(L"<QueueMonitor>\n            <Columns>5</Columns>"), std::wstring::npos);
  EXPECT_EQ(text.find(L"<AppDetails />"), std::wstring::npos);
}

TEST(SystemConfigFile, SaveConfigurationTakesInWhatOthersWroteSince) {
  DataScratch dir;
  const std::wstring file = dir.WideFile("quillstone.xml");
  nrXmlSystemCfg ours;
  ours.SetConfigPath(file.c_str());
  ASSERT_TRUE(ours.SaveConfiguration());  // a new file

  {  // another program adds its section meanwhile
    nrXmlSystemCfg monitor(file.c_str());
    TiXmlNode* section = monitor.ResetPath(L"/SystemConfiguration/AppDetails/QueueMonitor");
    ASSERT_NE(section, nullptr);
    monitor.AddValue(section, L"Columns", 7);
    ASSERT_TRUE(monitor.OpenWrite(file.c_str()));
    ASSERT_TRUE(monitor.Write());
    ASSERT_TRUE(monitor.Close());
  }
  ours.m_TimeSettings.AckRetries = 9;
  ASSERT_TRUE(ours.SaveConfiguration());
  nrXmlSystemCfg check(file.c_str());
  EXPECT_EQ(check.m_TimeSettings.AckRetries, 9);
  int columns = 0;
  EXPECT_TRUE(check.GetValue(check.FindPath(L"/SystemConfiguration/AppDetails/QueueMonitor"), L"Columns", &columns));
  EXPECT_EQ(columns, 7);
  const std::string bytes = ReadFileBytes(dir.File("quillstone.xml"));
  EXPECT_NE(bytes.find("<AckRetries>9</AckRetries>\r\n"), std::string::npos);  // CR LF line ends
}

TEST(SystemConfigFile, AnUnreadableFileIsKeptAsideAndWrittenAnew) {
  DataScratch dir;
  WriteFileBytes(dir.File("quillstone.xml"), "<SystemConfiguration><GeneralCfg>");
  nrXmlSystemCfg cfg;
  cfg.SetConfigPath(dir.WideFile("quillstone.xml").c_str());
  ASSERT_TRUE(cfg.SaveConfiguration());
  EXPECT_EQ(ReadFileBytes(dir.File("quillstone.xml.bak")), "<SystemConfiguration><GeneralCfg>");
  EXPECT_NO_THROW(nrXmlSystemCfg(dir.WideFile("quillstone.xml").c_str()));
}

TEST(SystemConfigFile, ReadingConstructorsThrowAValue) {
  DataScratch dir;
  WriteFileBytes(dir.File("partial.xml"),
                 "<SystemConfiguration><GeneralCfg><ManagerPort>1</ManagerPort></GeneralCfg></SystemConfiguration>");
  for (const char* name : {"missing.xml", "partial.xml"}) {
    SCOPED_TRACE(name);
    try {
      nrXmlSystemCfg cfg(dir.WideFile(name).c_str());
      ADD_FAILURE() << "no exception";
    } catch (const nrXmlLoadError& e) {
      EXPECT_EQ(e.GetError(), FC_ERR_XML);
    }
  }
}

}  // namespace
