// The common part of "quillstone.xml": layout and defaults, partial sections, the ports
// (unsigned, with the negative form of older files read), the log-settings block, and saving beside other programs' sections.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "datamodel/config/systemcfg.h"
#include "foundation/core/globallog.h"
#include "foundation/core/textcodec.h"
#include "tests/datamodel/records/record_test_util.h"
#include "tests/datamodel/servers/scratch.h"

namespace {

// The expected print of the defaults as far as LogCfg. AppDetails and the closing tag are left to
// the test, which appends them. Line ends are LF here because this is compared with printed text;
// the saved file has CR LF.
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
  // Without any document Load still succeeds, since a missing section just means defaults.
  ASSERT_TRUE(cfg.Load());
  EXPECT_EQ(cfg.m_GeneralSettings.ManagerPort, 3234);
  EXPECT_EQ(cfg.m_GeneralSettings.NetworkMask, 0xFFFFFF00u);
  EXPECT_EQ(cfg.m_LogSettings.LogMaxFileSize, 10485760u);
  ASSERT_TRUE(cfg.Save());
  EXPECT_EQ(Printed(cfg), std::wstring(kDecl) + kCommonSections + L"    <AppDetails />\n</SystemConfiguration>\n");
}

// Receives what the configuration logs while it reads.
class LoggedLines : public nrSysLogCB {
 public:
  // Registers its own address as the default logger, so the object must neither move nor be
  // copied: a copy's destructor would reset the logger while the first object still counts on it.
  // The tests declare it before the configuration, so that it outlives what it listens to.
  LoggedLines() { QS_SetDefaultLoggerCB(this); }
  ~LoggedLines() override { QS_ResetDefaultLoggerForTests(); }
  LoggedLines(const LoggedLines&) = delete;
  LoggedLines& operator=(const LoggedLines&) = delete;
  void Log(uint32_t level, const wchar_t* text) override {
    if (level == LOG_ERROR) errors.emplace_back(text);
  }
  void LogComplete() override {}
  std::vector<std::wstring> errors;
};

TEST(SystemConfig, MissingValuesTakeTheirDefaultsAndWrongOnesAreRefusedByName) {
  // A wrong value does not end the reading: Load goes on, names each wrong value in the log and
  // returns false at the end. The refused values keep a usable setting and the good ones beside
  // them are taken, as with ServerPort 3300 next to ManagerPort 70000.
  struct Case {
    const char* what;
    std::wstring body;
    std::vector<std::wstring> refused;  // the values named in the log, in order
    // A negative port is read as its 16-bit pattern, which means adding 65536: -24302 gives 41234
    // and -25536 gives 40000, with blanks around the number allowed. 70000 fits neither form and
    // leaves 3234.
    uint16_t managerPort;
    uint16_t serverPort;
    uint32_t blockSize;
    // Only plain decimal numbers are taken, so "0x5" and the empty text are refused and leave the
    // default of 6.
    int32_t ackRetries;
    // The default of 10485760 holds only when there is no LogCfg at all. Once the section exists,
    // a missing or refused LogMaxFileSize gives 0, which means the log never rotates.
    uint32_t maxLogSize;
    uint32_t mask;
  } cases[] = {
      {"a GeneralCfg with only the two ports",
       L"<GeneralCfg><ManagerPort>4000</ManagerPort><ServerPort>4001</ServerPort></GeneralCfg>", {}, 4000, 4001,
       128000, 6, 10485760, 0xFFFFFF00u},
      {"a GeneralCfg without ServerPort", L"<GeneralCfg><ManagerPort>4000</ManagerPort></GeneralCfg>", {}, 4000,
       3233, 128000, 6, 10485760, 0xFFFFFF00u},
      {"ports above 32767 as they are",
       L"<GeneralCfg><ManagerPort>41234</ManagerPort><ServerPort>65535</ServerPort><MaxBlockSize>1</MaxBlockSize>"
       L"<NetworkMask>255.255.0.0</NetworkMask></GeneralCfg>",
       {}, 41234, 65535, 1, 6, 10485760, 0xFFFF0000u},
      {"the negative form an older file holds for a port above 32767",
       L"<GeneralCfg><ManagerPort>-24302</ManagerPort><ServerPort> -25536 </ServerPort></GeneralCfg>", {}, 41234,
       40000, 128000, 6, 10485760, 0xFFFFFF00u},
      {"a number that is no port, a block size of letters and of 0, a mask of letters: each named",
       L"<GeneralCfg><ManagerPort>70000</ManagerPort><ServerPort>3300</ServerPort><MaxBlockSize>big</MaxBlockSize>"
       L"<NetworkMask>abc</NetworkMask></GeneralCfg><TimerCfg><AckRetries>0x5</AckRetries></TimerCfg>"
       L"<LogCfg><LogMaxFileSize>-1</LogMaxFileSize></LogCfg>",
       {L"GeneralCfg/ManagerPort \"70000\"", L"GeneralCfg/MaxBlockSize \"big\"", L"GeneralCfg/NetworkMask \"abc\"",
        L"TimerCfg/AckRetries \"0x5\"", L"LogCfg/LogMaxFileSize \"-1\""},
       3234, 3300, 128000, 6, 0, 0xFFFFFF00u},
      {"a block size the transfers cannot take",
       L"<GeneralCfg><MaxBlockSize>0</MaxBlockSize></GeneralCfg><LogCfg></LogCfg>",
       {L"GeneralCfg/MaxBlockSize \"0\""}, 3234, 3233, 128000, 6, 0, 0xFFFFFF00u},
      {"an empty value is no number", L"<TimerCfg><AckRetries></AckRetries></TimerCfg>",
       {L"TimerCfg/AckRetries \"\""}, 3234, 3233, 128000, 6, 10485760, 0xFFFFFF00u},
      {"a TimerCfg without FastTimeout and a LogCfg with one flag",
       L"<TimerCfg><AckTimeout>1</AckTimeout><AckRetries>9</AckRetries></TimerCfg>"
       L"<LogCfg><LogError>1</LogError></LogCfg>",
       {}, 3234, 3233, 128000, 9, 0, 0xFFFFFF00u},
      {"a LogCfg without LogMaxFileSize never rotates",
       L"<LogCfg><LogError>1</LogError><LogWarning>1</LogWarning><LogInfo>1</LogInfo><LogDebug>1</LogDebug>"
       L"<LogDebugex>0</LogDebugex></LogCfg>",
       {}, 3234, 3233, 128000, 6, 0, 0xFFFFFF00u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoggedLines log;
    nrXmlSystemCfg cfg;
    // Parsing succeeds in each case because the documents are well formed; wrong values are found
    // by Load.
    ASSERT_TRUE(cfg.Parse((L"<SystemConfiguration>" + c.body + L"</SystemConfiguration>").c_str()));
    EXPECT_EQ(cfg.Load(), c.refused.empty());
    EXPECT_EQ(cfg.m_GeneralSettings.ManagerPort, c.managerPort);
    EXPECT_EQ(cfg.m_GeneralSettings.ServerPort, c.serverPort);
    EXPECT_EQ(cfg.m_GeneralSettings.MaxBlockSize, c.blockSize);
    EXPECT_EQ(cfg.m_TimeSettings.AckRetries, c.ackRetries);
    // The AckRetries of 9 marks the one case whose TimerCfg also sets AckTimeout, to 1. This saves
    // a column in the table, so a new case that uses 9 needs the same timeout.
    EXPECT_EQ(cfg.m_TimeSettings.AckTimeout, c.ackRetries == 9 ? 1 : 20000);
    EXPECT_EQ(cfg.m_TimeSettings.FastTimeout, 4000);
    EXPECT_EQ(cfg.m_LogSettings.LogMaxFileSize, c.maxLogSize);
    EXPECT_EQ(cfg.m_GeneralSettings.NetworkMask, c.mask);
    // Must stop the test on a mismatch, because the loop below uses the same index for both lists.
    ASSERT_EQ(log.errors.size(), c.refused.size());
    for (size_t i = 0; i < c.refused.size(); ++i) {
      EXPECT_NE(log.errors[i].find(L"The configuration value " + c.refused[i] + L" is refused"), std::wstring::npos)
          << fc::WideToUtf8(log.errors[i]);
    }
  }
}

TEST(SystemConfig, ARefusedValueSaysWhatItMustBe) {
  LoggedLines log;
  nrXmlSystemCfg cfg;
  ASSERT_TRUE(cfg.Parse(L"<SystemConfiguration><GeneralCfg><MaxBlockSize>big</MaxBlockSize></GeneralCfg>"
                        L"</SystemConfiguration>"));
  EXPECT_FALSE(cfg.Load());
  ASSERT_EQ(log.errors.size(), 1u);
  // The whole sentence is compared here, while the table above looks only at its beginning. The
  // upper limit is the largest signed 32-bit number, and 0 lies below the lower one.
  EXPECT_EQ(log.errors[0],
            L"The configuration value GeneralCfg/MaxBlockSize \"big\" is refused: it must be a whole number from 1 to "
            L"2147483647.");
}

TEST(SystemConfig, WritesPortsAsUnsignedNumbersAndMasksAsDottedText) {
  nrXmlSystemCfg cfg;
  // Both ports lie above 32767, where a signed 16-bit value would turn negative: 40000 would be
  // written as -25536.
  cfg.m_GeneralSettings.ManagerPort = 40000;
  cfg.m_GeneralSettings.ServerPort = 65535;
  cfg.m_GeneralSettings.NetworkMask = 0xFFFFFFFFu;
  std::wcscpy(cfg.m_GeneralSettings.HttpRedirection, L"http://intranet/farm");
  ASSERT_TRUE(cfg.Save());
  const std::wstring text = Printed(cfg);
  EXPECT_NE(text.find(L"<ManagerPort>40000</ManagerPort>"), std::wstring::npos) << text;
  EXPECT_NE(text.find(L"<ServerPort>65535</ServerPort>"), std::wstring::npos) << text;
  EXPECT_NE(text.find(L"<NetworkMask>255.255.255.255</NetworkMask>"), std::wstring::npos);

  // A second object reads the printed text, so writing and reading are checked against each other.
  nrXmlSystemCfg back;
  ASSERT_TRUE(back.Parse(text.c_str()));
  ASSERT_TRUE(back.Load());
  EXPECT_EQ(back.m_GeneralSettings.ManagerPort, 40000);
  EXPECT_EQ(back.m_GeneralSettings.ServerPort, 65535);
  EXPECT_STREQ(back.m_GeneralSettings.HttpRedirection, L"http://intranet/farm");

  // An empty redirection switches it off.
  const size_t at = text.find(L"http://intranet/farm");
  // Erasing the address leaves the element in place with empty text, which is not the same as a
  // missing element.
  std::wstring off = text;
  off.erase(at, std::wcslen(L"http://intranet/farm"));
  nrXmlSystemCfg cleared;
  // The setting is filled beforehand because it is empty by default; otherwise the last check
  // would pass even if Load ignored the empty element.
  std::wcscpy(cleared.m_GeneralSettings.HttpRedirection, L"x");
  ASSERT_TRUE(cleared.Parse(off.c_str()));
  ASSERT_TRUE(cleared.Load());
  EXPECT_STREQ(cleared.m_GeneralSettings.HttpRedirection, L"");
}

TEST(SystemConfig, LogSettingsBlockIsSixLittleEndianValues) {
  nrXmlSystemCfg cfg;
  uint8_t block[kLogSettingsBlockSize];
  LogSettingsToBlock(cfg.m_LogSettings, block);
  // The flags come first in the order error, warning, information, debug, extended debug, four
  // bytes each. The last four bytes are the size: 00 00 A0 00, lowest byte first, is 0x00A00000,
  // or 10485760.
  const uint8_t expected[24] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0xA0, 0x00};
  EXPECT_EQ(0, std::memcmp(block, expected, sizeof expected));
  // FF FF FF FF must come back as -1, so the flags are signed and not reduced to 0 or 1. The bytes
  // 78 56 34 12 show the order in the size: 0x12345678.
  const uint8_t other[24] = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x78, 0x56, 0x34, 0x12};
  const LogSettings s = LogSettingsFromBlock(other);
  EXPECT_EQ(s.LogError, 0);
  EXPECT_EQ(s.LogDebug, 1);
  EXPECT_EQ(s.LogDebugex, -1);
  EXPECT_EQ(s.LogMaxFileSize, 0x12345678u);
}

TEST(SystemConfig, SavingKeepsOtherSectionsInPlace) {
  nrXmlSystemCfg cfg;
  // AppDetails stands before TimerCfg here, the reverse of the default layout, and GeneralCfg and
  // LogCfg are missing. The save has to fill the gaps without sorting the file or touching
  // QueueMonitor, a section this class does not know.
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
  // The default layout has an empty AppDetails; it must not be added when the document already
  // holds one.
  EXPECT_EQ(text.find(L"<AppDetails />"), std::wstring::npos);
}

TEST(SystemConfigFile, SaveConfigurationTakesInWhatOthersWroteSince) {
  DataScratch dir;
  const std::wstring file = dir.WideFile("quillstone.xml");
  nrXmlSystemCfg ours;
  // Sets the path without reading, so it works for a file that does not exist yet. The constructor
  // that takes a path reads at once and throws on failure.
  ours.SetConfigPath(file.c_str());
  ASSERT_TRUE(ours.SaveConfiguration());  // a new file

  {  // another program adds its section meanwhile
    nrXmlSystemCfg monitor(file.c_str());
    TiXmlNode* section = monitor.ResetPath(L"/SystemConfiguration/AppDetails/QueueMonitor");
    ASSERT_NE(section, nullptr);
    monitor.AddValue(section, L"Columns", 7);
    ASSERT_TRUE(monitor.OpenWrite(file.c_str()));
    ASSERT_TRUE(monitor.Write());
    // The other program's write has to be finished on disk before ours saves again, or there would
    // be nothing to take in.
    ASSERT_TRUE(monitor.Close());
  }
  // The document in ours dates from before QueueMonitor was added. Saving must therefore read the
  // file again and put only its own settings into it; writing the old document would drop the
  // Columns value.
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

// A configuration that is there but cannot be read is never written over: saving fails,
// says why, and the file (or whatever stands at its place) stays as it was.
TEST(SystemConfigFile, AFileThatCannotBeReadIsNeitherWrittenNorReplaced) {
  DataScratch dir;
  const std::string file = dir.File("quillstone.xml");
  // Each case makes its own state at the same path, and reason is a part of the message expected
  // for it.
  struct Case {
    const char* what;
    std::function<void()> make;
    const wchar_t* reason;
  } cases[] = {
      {"a document cut short", [&] { WriteFileBytes(file, "<SystemConfiguration><GeneralCfg>"); },
       L"not a well-formed XML document"},
      {"a folder in its place",
       [&] {
         std::filesystem::create_directory(file);
         WriteFileBytes(file + "/inside", "kept");
       },
       L"not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears whatever the case before left at the path, be it a file or a folder.
    std::filesystem::remove_all(file);
    c.make();
    const std::string before = std::filesystem::is_directory(file) ? ReadFileBytes(file + "/inside") : ReadFileBytes(file);
    LoggedLines log;
    nrXmlSystemCfg cfg;
    cfg.SetConfigPath(dir.WideFile("quillstone.xml").c_str());
    EXPECT_FALSE(cfg.SaveConfiguration());
    EXPECT_EQ(std::filesystem::is_directory(file) ? ReadFileBytes(file + "/inside") : ReadFileBytes(file), before);
    EXPECT_FALSE(std::filesystem::exists(file + ".bak"));
    // back() on an empty vector is undefined, so the test has to stop here if nothing was logged.
    ASSERT_FALSE(log.errors.empty());
    // The last error is examined, because a more general message about the reading may come before
    // it.
    EXPECT_NE(log.errors.back().find(L"could not be read: "), std::wstring::npos);
    EXPECT_NE(log.errors.back().find(c.reason), std::wstring::npos) << fc::WideToUtf8(log.errors.back());
  }
}

// The case met in the field: root's file, mode 0600, and the program running under its
// own account. The saving runs in a child that takes an unprivileged user and group.
TEST(SystemConfigFile, AnotherAccountsPrivateFileIsLeftAsItIs) {
  DataScratch dir;
  const std::string file = dir.File("quillstone.xml");
  const std::string content = "<SystemConfiguration><GeneralCfg><ManagerPort>4000</ManagerPort></GeneralCfg>"
                              "</SystemConfiguration>";
  // Only root can make the child take another user, so the test is skipped for any other account.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to hand the file to another account";
  }
  WriteFileBytes(file, content);
  // The file belongs to root, which wrote it, and 0600 shuts out all other accounts.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);  // the folder stays writable: only the file is closed
  // Giving up root cannot be taken back within a process, so a child does it and the test itself
  // stays root.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to change first: after setuid the process no longer has the right to change
    // it. _exit ends the child at once, without the test framework's exit handlers or a second
    // flush of buffers copied from the parent. The child returns 0 when the save was refused, as
    // it should be.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    nrXmlSystemCfg cfg;
    cfg.SetConfigPath(dir.WideFile("quillstone.xml").c_str());
    ::_exit(cfg.SaveConfiguration() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // False if a signal ended the child, in which case there is no exit status to judge.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the save went through; 3: the child could not change its account";
  // Still root, the parent can read the private file and compare it.
  EXPECT_EQ(ReadFileBytes(file), content);
}

TEST(SystemConfigFile, ReadingConstructorsThrowAValue) {
  DataScratch dir;
  WriteFileBytes(dir.File("refused.xml"),
                 "<SystemConfiguration><GeneralCfg><ManagerPort>one</ManagerPort></GeneralCfg></SystemConfiguration>");
  // One file does not exist and the other is well formed with a port that is no number. Both end
  // in the same error code, so a caller cannot tell them apart by it.
  for (const char* name : {"missing.xml", "refused.xml"}) {
    SCOPED_TRACE(name);
    try {
      // The constructor reads the file itself and has no return value to report with, so a failure
      // must throw; the next line is reached only if it did not.
      nrXmlSystemCfg cfg(dir.WideFile(name).c_str());
      ADD_FAILURE() << "no exception";
    } catch (const nrXmlLoadError& e) {
      EXPECT_EQ(e.GetError(), FC_ERR_XML);
    }
  }
}

}  // namespace
