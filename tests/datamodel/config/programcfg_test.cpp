// The manager's and the render server's start-up against a temporary installation
// (NW_ROOT_PATH): the configuration file they create or keep, their logs, their own
// sections, the jobs folder setting and the job list.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "datamodel/config/programcfg.h"
#include "foundation/core/globallog.h"
#include "foundation/core/textcodec.h"
#include "tests/datamodel/servers/scratch.h"

namespace {

// Receives the entries of the program's log.
class LogLines : public nrSysLogCB {
 public:
  // Each method that touches lines_ takes lock_ first, so entries may arrive from another thread
  // while a test is looking at them.
  void Log(uint32_t level, const wchar_t* text) override {
    std::lock_guard<std::mutex> hold(lock_);
    // The text is copied into a std::wstring, so the entry does not depend on the logger's buffer
    // after the call.
    lines_.push_back({level, text});
  }
  void LogComplete() override {}
  // Returns a copy in order of arrival, so the caller can go through it without holding the lock.
  std::vector<std::wstring> Errors() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::wstring> errors;
    for (const auto& l : lines_) {
      if (l.first == LOG_ERROR) errors.push_back(l.second);
    }
    return errors;
  }
  // The level must match exactly, while part may stand anywhere in the text: the right words
  // logged at another level do not count.
  bool Has(uint32_t level, const std::wstring& part) {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& l : lines_) {
      if (l.first == level && l.second.find(part) != std::wstring::npos) return true;
    }
    return false;
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<uint32_t, std::wstring>> lines_;
};

// A temporary installation: NW_ROOT_PATH at a scratch folder, the registry stand-in inside
// it, the resource strings of the source tree and a fixed MAC.
class Installation : public ::testing::Test {
 protected:
  Installation()
      : root_("NW_ROOT_PATH", dir_.Path()),
        res_("NW_RES_PATH", SourceFile("resources")),
        machine_("FC_REGISTRY_MACHINE_ROOT", dir_.File("registry-machine")),
        user_("FC_REGISTRY_USER_ROOT", dir_.File("registry-user")),
        mac_("FC_HOST_MAC", "001A2B3C4D5E0000") {
    // This stands in the body because the members above must have set the variables first. A test
    // that changes NW_ROOT_PATH later has to call it again.
    nrReadPathEnvironment();
  }
  ~Installation() override { nrReadPathEnvironment(); }

  // With an empty name this is the Network folder itself, which is how WriteConfig creates it.
  std::string Net(const std::string& name) const { return dir_.File("Network/" + name); }
  std::wstring WideNet(const std::string& name) const { return fc::Utf8ToWide(Net(name)); }
  std::wstring Program() const { return fc::Utf8ToWide(dir_.Path() + "/"); }
  // Puts a document in place before a program starts. The folder is created here since the scratch
  // folder is empty at first, and the loops below call this once per case to replace the previous
  // document.
  void WriteConfig(const std::string& body) {
    std::filesystem::create_directories(Net(""));
    WriteFileBytes(Net("quillstone.xml"), "<SystemConfiguration>" + body + "</SystemConfiguration>");
  }
  // Reads the entries back from the log itself, not from the callback, so a test sees just what
  // the log's mask let through. The flush comes first so that entries still on their way are
  // included.
  static std::vector<nrLogMessage> FileEntries(nrSysLog* log) {
    log->FlushForTests();
    std::deque<nrLogMessage> all;
    log->GetMessages(all);
    return std::vector<nrLogMessage>(all.begin(), all.end());
  }
  static bool FileHas(nrSysLog* log, int level, const std::wstring& part) {
    for (const nrLogMessage& m : FileEntries(log)) {
      if (m.getLevel() == level && std::wstring(m.getMessage()).find(part) != std::wstring::npos) return true;
    }
    return false;
  }

  // Whether the manager (program 0) or the render server (1) starts, every line of its start
  // going to lines.
  bool StartsWithLogIn(int program, LogLines& lines) {
    // The callback is installed as the default logger before the configuration object exists, and
    // Initialize gets no callback of its own. A start that fails early can therefore still be
    // heard in lines.
    QS_SetDefaultLoggerCB(&lines);
    bool started = true;
    if (program == 0) {
      nrXmlManagerCfg cfg;
      started = cfg.Initialize(Program().c_str(), nullptr);
    } else {
      nrXmlServerCfg cfg;
      started = cfg.Initialize(Program().c_str(), nullptr);
    }
    // The configuration object has ended with its block, so what it logged up to its destructor
    // went to lines. The reset must come before the return because lines belongs to the caller.
    QS_ResetDefaultLoggerForTests();
    return started;
  }

  // Must stay declared before the ScopedEnv members: members are built in declaration order, and
  // their initialisers take paths from dir_. Destruction runs the other way, so the folder
  // outlives them.
  DataScratch dir_;

 private:
  ScopedEnv root_;
  ScopedEnv res_;
  ScopedEnv machine_;
  ScopedEnv user_;
  ScopedEnv mac_;
};

// Compared byte for byte, so a changed default, order, indent or line end in the written file
// needs a change here as well.
const std::string kManagerGolden = "tests/datamodel/config/fixtures/quillstone_manager.xml";

TEST_F(Installation, ManagerFirstStartWritesEveryDefault) {
  LogLines lines;
  nrXmlManagerCfg cfg;
  ASSERT_TRUE(cfg.Initialize(Program().c_str(), &lines));
  EXPECT_EQ(std::wstring(cfg.ConfigPath()), WideNet("quillstone.xml"));
  const std::string golden = ReadFileBytes(SourceFile(kManagerGolden));
  // Without this check a fixture that read as empty would equal a configuration file that read as
  // empty, and the comparison would prove nothing.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(ReadFileBytes(Net("quillstone.xml")), golden);

  // The log file is UTF-16 and holds what its mask lets through; the callback gets all.
  cfg.Log()->FlushForTests();
  // FF FE is the byte order mark of little-endian UTF-16.
  EXPECT_EQ(ReadFileBytes(Net("quillstone.log")).substr(0, 2), "\xFF\xFE");
  EXPECT_TRUE(FileHas(cfg.Log(), LOG_INFO, L"Manager log started."));
  EXPECT_FALSE(FileHas(cfg.Log(), LOG_DEBUG, L"Debug messages are logged."));
  EXPECT_TRUE(lines.Has(LOG_DEBUG, L"Debug messages are logged."));
  EXPECT_TRUE(lines.Has(LOG_DEBUGEX, L"Extended debug messages are logged."));
  EXPECT_NE(cfg.PluginManager(), nullptr);
}

TEST_F(Installation, ManagerStartKeepsTheCommonSectionsOfAnotherProgram) {
  // ManagerPort and MaxBlockSize differ from their defaults (3234 and 128000), and both debug
  // flags are 1 where the default is 0. Had the start fallen back on defaults, the checks below
  // would show it. The ServerSettings section belongs to the render server and has to survive the
  // manager's save.
  WriteConfig(
      "<GeneralCfg><ManagerPort>4000</ManagerPort><ServerPort>3233</ServerPort><MaxBlockSize>64000</MaxBlockSize>"
      "<NetworkMask>255.255.0.0</NetworkMask></GeneralCfg>"
      "<LogCfg><LogError>1</LogError><LogWarning>1</LogWarning><LogInfo>1</LogInfo><LogDebug>1</LogDebug>"
      "<LogDebugex>1</LogDebugex><LogMaxFileSize>0</LogMaxFileSize></LogCfg>"
      "<AppDetails><ServerSettings><ManagerName>farm</ManagerName><AutoSearch>0</AutoSearch></ServerSettings>"
      "</AppDetails>");
  nrXmlManagerCfg cfg;
  ASSERT_TRUE(cfg.Initialize(Program().c_str(), nullptr));
  EXPECT_EQ(cfg.m_GeneralSettings.ManagerPort, 4000);
  // A fresh object reads the file again, so these checks look at what the start left on disk and
  // not at the manager's memory.
  nrXmlSystemCfg file(WideNet("quillstone.xml").c_str());
  EXPECT_EQ(file.m_GeneralSettings.ManagerPort, 4000);
  EXPECT_EQ(file.m_GeneralSettings.MaxBlockSize, 64000u);
  EXPECT_NE(file.FindPath(L"/SystemConfiguration/AppDetails/ServerSettings"), nullptr);
  // The document had no ManagerSettings, so finding it shows that the start added its own section
  // beside ServerSettings.
  EXPECT_NE(file.FindPath(L"/SystemConfiguration/AppDetails/ManagerSettings"), nullptr);
  // The file's log settings are in force: debug messages reach the file.
  EXPECT_TRUE(FileHas(cfg.Log(), LOG_DEBUG, L"Debug messages are logged."));
  // (Both debug levels are written with the tag DBG and read back as level 8.)
  EXPECT_TRUE(FileHas(cfg.Log(), LOG_DEBUG, L"Extended debug messages are logged."));
}

TEST_F(Installation, ManagerSettingsAreCorrectedOnReading) {
  // The mail server is static and shared by all nrXmlManagerCfg objects, not held in one of them.
  // It is set to a known value first because the first case names none and must leave this one in
  // force.
  nrXmlManagerCfg::SetDefaultMailServer(L"before.example.org");
  // In the first case 0 assignments become 1 and a job handling of 5 becomes 3. The second keeps
  // -2 and 4 as they are. The third names neither number, so both take their default of 4, and its
  // mail server of 300 characters is cut to 255.
  struct Case {
    std::string values;
    int32_t assignments;
    uint32_t handling;
    std::wstring mail;
  } cases[] = {
      {"<MaxConcurrentAssignments>0</MaxConcurrentAssignments><DefJobHandling>5</DefJobHandling>", 1, 3,
       L"before.example.org"},
      {"<MaxConcurrentAssignments>-2</MaxConcurrentAssignments><DefJobHandling>4</DefJobHandling>"
       "<DefaultMailServer>smtp.example.org</DefaultMailServer>",
       -2, 4, L"smtp.example.org"},
      {"<DefaultMailServer>" + std::string(300, 'm') + "</DefaultMailServer>", 4, 4, std::wstring(255, L'm')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    WriteConfig("<AppDetails><ManagerSettings>" + c.values + "</ManagerSettings></AppDetails>");
    nrXmlManagerCfg cfg;
    // The start succeeds in each case: these values are corrected quietly, unlike a wrong value in
    // GeneralCfg, which stops the start.
    ASSERT_TRUE(cfg.Initialize(Program().c_str(), nullptr));
    EXPECT_EQ(cfg.m_MgrSettings.MaxConcurrentAssignments, c.assignments);
    EXPECT_EQ(cfg.m_MgrSettings.DefJobHandling, c.handling);
    EXPECT_EQ(nrXmlManagerCfg::GetDefaultMailServer(), c.mail);
    EXPECT_EQ(cfg.m_MgrSettings.RetryCount, 3);  // absent values keep their defaults
  }
}

TEST_F(Installation, JobsFolderMovesOnlyToAnExistingAbsoluteFolder) {
  // Lies beside the Network folder, so a jobs folder found here cannot be mistaken for the default
  // Network/Jobs/.
  const std::string jobs = dir_.File("elsewhere");
  std::filesystem::create_directories(jobs);
  // The first two cases differ just in the closing slash and must give the same folder with one
  // slash at its end. The third is absolute but was not created, and the fourth is relative.
  struct Case {
    std::string path;
    bool moves;
  } cases[] = {
      {jobs, true},
      {jobs + "/", true},
      {dir_.File("missing"), false},
      {"relative/jobs", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // EnableJobPath is Yes in all four cases, so the path alone decides whether the folder moves.
    WriteConfig("<AppDetails><ManagerSettings><EnableJobPath>Yes</EnableJobPath><Win32Path>" + c.path +
                "</Win32Path></ManagerSettings></AppDetails>");
    nrXmlManagerCfg cfg;
    // A jobs folder that is turned down does not stop the start; the manager goes on with the
    // default folder.
    ASSERT_TRUE(cfg.Initialize(Program().c_str(), nullptr));
    const std::wstring jobDir = cfg.SystemPath()->JobDir();
    if (c.moves) {
      EXPECT_EQ(jobDir, fc::Utf8ToWide(jobs + "/"));
      // A move is announced as a warning that names the new folder, so the log tells where the
      // jobs went.
      EXPECT_TRUE(FileHas(cfg.Log(), LOG_WARNING, fc::Utf8ToWide(jobs + "/")));
    } else {
      EXPECT_EQ(jobDir, WideNet("Jobs/"));
      // Two entries are expected here: an error for the folder that was named, and an information
      // line with the folder used in its place.
      EXPECT_TRUE(FileHas(cfg.Log(), LOG_ERROR, L"does not exist"));
      EXPECT_TRUE(FileHas(cfg.Log(), LOG_INFO, L"Jobs are kept in " + WideNet("Jobs/")));
    }
  }
}

TEST_F(Installation, ServerFirstStartWritesItsDefaultsAndSaysSo) {
  {
    // The inner block ends the first server object before the file is examined and a second object
    // starts on the same file.
    LogLines lines;
    nrXmlServerCfg cfg;
    ASSERT_TRUE(cfg.Initialize(Program().c_str(), &lines));
    cfg.Log()->FlushForTests();
    // There was no ServerSettings section, so the server writes one and warns. The second start
    // below finds that section and must not repeat the warning.
    EXPECT_TRUE(lines.Has(LOG_WARNING, L"the defaults were written"));
    ASSERT_NE(cfg.Server(), nullptr);
    EXPECT_EQ(cfg.Server()->Version, 300u);
  }
  const std::string text = ReadFileBytes(Net("quillstone.xml"));
  // The lines are searched as one piece, so their order, indent and CR LF ends are checked along
  // with the values. The ServerMAC is the one the fixture put into FC_HOST_MAC.
  EXPECT_NE(text.find("        <ServerSettings>\r\n"
                      "            <ManagerName>localhost</ManagerName>\r\n"
                      "            <AutoSearch>0</AutoSearch>\r\n"
                      "            <ServerName>localhost</ServerName>\r\n"
                      "            <ServerMAC>001A2B3C4D5E0000</ServerMAC>\r\n"),
            std::string::npos)
      << text;
  // The server logs to a file of its own, apart from the manager's quillstone.log in the same
  // folder.
  EXPECT_TRUE(std::filesystem::exists(Net("quillstoneServer.log")));

  LogLines lines;
  nrXmlServerCfg again;
  ASSERT_TRUE(again.Initialize(Program().c_str(), &lines));
  again.Log()->FlushForTests();
  EXPECT_FALSE(lines.Has(LOG_WARNING, L"the defaults were written"));
  EXPECT_STREQ(again.m_SrvSettings.ManagerName, L"localhost");
}

TEST_F(Installation, ServerSettingsOnReading) {
  // What makes a section complete is a ManagerName that is not empty. Without one the defaults are
  // written with a warning, even if AutoSearch is present. A missing AutoSearch or ServerName does
  // not count: the server's name becomes localhost. A manager name of 200 characters is cut to
  // 123.
  struct Case {
    std::string section;
    bool complete;
    std::wstring manager;
    std::wstring server;
  } cases[] = {
      {"<ManagerName>farm</ManagerName><AutoSearch>1</AutoSearch><ServerName></ServerName>", true, L"farm",
       L"localhost"},
      {"<ManagerName>" + std::string(200, 'n') + "</ManagerName><AutoSearch>0</AutoSearch>", true,
       std::wstring(123, L'n'), L"localhost"},
      {"<ManagerName></ManagerName><AutoSearch>0</AutoSearch>", false, L"localhost", L"localhost"},
      {"<ManagerName>farm</ManagerName>", true, L"farm", L"localhost"},  // AutoSearch takes its default
      {"<AutoSearch>0</AutoSearch>", false, L"localhost", L"localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    WriteConfig("<AppDetails><ServerSettings>" + c.section + "</ServerSettings></AppDetails>");
    LogLines lines;
    nrXmlServerCfg cfg;
    ASSERT_TRUE(cfg.Initialize(Program().c_str(), &lines));
    cfg.Log()->FlushForTests();
    // The warning must appear exactly when the section is incomplete, so this one line checks both
    // its presence and its absence.
    EXPECT_EQ(lines.Has(LOG_WARNING, L"the defaults were written"), !c.complete);
    EXPECT_EQ(std::wstring(cfg.m_SrvSettings.ServerName), c.server);
    if (c.complete) {
      EXPECT_EQ(std::wstring(cfg.m_SrvSettings.ManagerName), c.manager);
    }
  }

  // No file is read here. The port starts at its default of 3233, and type 2 leaves it at 3231,
  // two below.
  nrXmlServerCfg numbered;
  numbered.SetServerType(2);
  EXPECT_EQ(numbered.m_GeneralSettings.ServerPort, 3231);
}

// The two-machine farm's file: a GeneralCfg with the two ports only and a ServerSettings
// with the manager's address. Both programs start on it, the server reports to that
// address, and the values the file does not name are written with their defaults.
TEST_F(Installation, BothProgramsStartOnAFileThatNamesOnlyWhatDiffers) {
  WriteConfig(
      "<GeneralCfg><ManagerPort>4100</ManagerPort><ServerPort>4101</ServerPort></GeneralCfg>"
      "<AppDetails><ServerSettings><ManagerName>192.0.2.10</ManagerName><AutoSearch>0</AutoSearch></ServerSettings>"
      "</AppDetails>");
  {
    // The server starts first and its object ends with this block, so the manager below starts on
    // the file as the server left it.
    LogLines lines;
    nrXmlServerCfg server;
    ASSERT_TRUE(server.Initialize(Program().c_str(), &lines));
    server.Log()->FlushForTests();
    // Although GeneralCfg is only partly filled, the ManagerName is there, so the server does not
    // replace the section with its defaults.
    EXPECT_FALSE(lines.Has(LOG_WARNING, L"the defaults were written"));
    EXPECT_STREQ(server.m_SrvSettings.ManagerName, L"192.0.2.10");
    EXPECT_EQ(server.m_GeneralSettings.ServerPort, 4101);
    EXPECT_EQ(server.m_GeneralSettings.MaxBlockSize, 128000u);
  }
  nrXmlManagerCfg manager;
  ASSERT_TRUE(manager.Initialize(Program().c_str(), nullptr));
  EXPECT_EQ(manager.m_GeneralSettings.ManagerPort, 4100);
  const std::string text = ReadFileBytes(Net("quillstone.xml"));
  EXPECT_NE(text.find("<ManagerName>192.0.2.10</ManagerName>"), std::string::npos) << text;
  // The file named no MaxBlockSize at first, so finding it here shows that the default was written
  // out, while the named address and port kept their values.
  EXPECT_NE(text.find("<MaxBlockSize>128000</MaxBlockSize>"), std::string::npos) << text;
  EXPECT_NE(text.find("<ManagerPort>4100</ManagerPort>"), std::string::npos) << text;
}

// A value that is present but wrong, or a file that cannot be read: neither program starts,
// the log says why, and the file is left exactly as it was.
TEST_F(Installation, NeitherProgramStartsOnAFileItCannotTakeAndTheFileStaysAsItWas) {
  // The cases hold functions instead of file contents because the state has to be made anew for
  // each program, and one case makes a folder. The field said is a part of the expected error
  // line.
  struct Case {
    const char* what;
    std::function<void()> make;
    std::wstring said;
    int firstProgram = 0;  // 1: the render server's section, which the manager does not read
  } cases[] = {
      {"a block size of letters",
       [&] {
         // The ManagerName is usable, so the render server has no complaint about its own section
         // and the block size alone must stop it.
         WriteConfig("<GeneralCfg><MaxBlockSize>large</MaxBlockSize></GeneralCfg><AppDetails><ServerSettings>"
                     "<ManagerName>farm</ManagerName></ServerSettings></AppDetails>");
       },
       L"GeneralCfg/MaxBlockSize \"large\" is refused"},
      {"an AutoSearch that is no number",
       [&] { WriteConfig("<AppDetails><ServerSettings><AutoSearch>off</AutoSearch></ServerSettings></AppDetails>"); },
       L"ServerSettings/AutoSearch \"off\" is refused", 1},
      {"a document cut short",
       [&] {
         // Written directly because WriteConfig would add the closing tag that this document must
         // lack.
         std::filesystem::create_directories(Net(""));
         WriteFileBytes(Net("quillstone.xml"), "<SystemConfiguration><GeneralCfg>");
       },
       L"could not be read: it is not a well-formed XML document"},
      {"a folder in its place",
       [&] {
         // Creates a folder under the configuration file's name. The file inside it later shows
         // that the folder was neither emptied nor replaced.
         std::filesystem::create_directories(Net("quillstone.xml"));
         WriteFileBytes(Net("quillstone.xml/inside"), "kept");
       },
       L"could not be read: it is not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting at firstProgram leaves the manager out where the wrong value lies in a section it
    // does not read; otherwise both programs run.
    for (int program = c.firstProgram; program < 2; ++program) {
      SCOPED_TRACE(program == 0 ? "manager" : "render server");
      // The round before may have left a file or a folder at this path, and remove_all takes away
      // either, or nothing if the path is free.
      std::filesystem::remove_all(Net("quillstone.xml"));
      c.make();
      const bool folder = std::filesystem::is_directory(Net("quillstone.xml"));
      // For the folder case the bytes come from the file inside it, since a folder has no content
      // of its own to compare.
      const std::string before = ReadFileBytes(folder ? Net("quillstone.xml/inside") : Net("quillstone.xml"));
      LogLines lines;
      const bool started = StartsWithLogIn(program, lines);
      EXPECT_FALSE(started);
      EXPECT_TRUE(lines.Has(LOG_ERROR, c.said));
      EXPECT_EQ(std::filesystem::is_directory(Net("quillstone.xml")), folder);
      EXPECT_EQ(ReadFileBytes(folder ? Net("quillstone.xml/inside") : Net("quillstone.xml")), before);
      // A leftover copy beside the file would be a trace of an attempt to replace it, so that is
      // ruled out too.
      EXPECT_FALSE(std::filesystem::exists(Net("quillstone.xml.bak")));
    }
  }
}

// A root that NW_ROOT_PATH names but the program cannot use (missing, a file, or a network
// folder that is a file) stops the start with one line: the folder, the reason, NW_ROOT_PATH,
// the account that runs the program and the commands that make the folder its own.
TEST_F(Installation, AnUnusableRootIsOneLineThatSaysWhatToDo) {
  // The effective user is the one whose rights count when files are opened. getpwuid returns null
  // for a user without an entry, and its result may be overwritten by a later call, so the name is
  // copied at once.
  const passwd* self = ::getpwuid(::geteuid());
  ASSERT_NE(self, nullptr);
  const std::string account = self->pw_name;
  WriteFileBytes(dir_.File("plainfile"), "a file, not a folder");
  // Here the root is a proper folder, but the name Network inside it is taken by a file, so the
  // failure comes one level further down.
  std::filesystem::create_directories(dir_.File("networkfile"));
  WriteFileBytes(dir_.File("networkfile/Network"), "a file, not a folder");
  // The reasons are the system's own texts for ENOENT and ENOTDIR.
  const struct {
    std::string root;
    std::string reason;
  } cases[] = {{dir_.File("missing/root"), "No such file or directory"},
               {dir_.File("plainfile"), "Not a directory"},
               {dir_.File("networkfile"), "Not a directory"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    // Hides the fixture's root for one round. The paths have to be read again after it is set, or
    // the program would go on with the previous root.
    ScopedEnv root("NW_ROOT_PATH", c.root);
    nrReadPathEnvironment();
    for (int program = 0; program < 2; ++program) {
      SCOPED_TRACE(program == 0 ? "manager" : "render server");
      LogLines lines;
      // The program folder passed in is still the scratch folder, yet the message must name
      // c.root: the variable decides.
      const bool started = StartsWithLogIn(program, lines);
      EXPECT_FALSE(started);
      const std::vector<std::wstring> errors = lines.Errors();
      // Exactly one error is allowed, so a follow-up message from a later step of the start counts
      // as a failure.
      ASSERT_EQ(errors.size(), 1u) << fc::WideToUtf8(errors.empty() ? L"" : errors.back());
      const std::string line = fc::WideToUtf8(errors[0]);
      const std::string network = c.root + "/Network";
      // The spaces and punctuation in the parts matter: they pin the end of the folder, account
      // and reason. In the chown command the colon with nothing after it also hands the group
      // over, to the account's login group.
      for (const std::string& part : {"The folder " + network + " ", std::string("NW_ROOT_PATH"), ": " + c.reason + ".",
                                      "account " + account + " ", "mkdir -p " + network,
                                      "chown -R " + account + ": " + network}) {
        EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << line;
      }
    }
    // The start must report a missing root and not create it, nor its parent.
    EXPECT_FALSE(std::filesystem::exists(dir_.File("missing")));
  }
  // The last round's variable has ended, so this puts the fixture's root back in force instead of
  // the last unusable one.
  nrReadPathEnvironment();
}

TEST_F(Installation, JobListEntries) {
  nrXmlManagerCfg cfg;
  // Entry 8 has no JobName and is passed over, so two of the three are loaded and index 1 holds
  // handle 9. Entry 9 has no JobStatus and is still taken, so the name is what counts.
  ASSERT_TRUE(cfg.Parse(L"<SystemConfiguration><AppDetails><JobList>"
                        L"<JobEntry><JobHandle>7</JobHandle><JobName>a</JobName><JobStatus>3</JobStatus></JobEntry>"
                        L"<JobEntry><JobHandle>8</JobHandle></JobEntry>"
                        L"<JobEntry><JobHandle>9</JobHandle><JobName>c</JobName></JobEntry>"
                        L"</JobList></AppDetails></SystemConfiguration>"));
  nrCJobQueue list;
  EXPECT_EQ(cfg.LoadJobList(list), 2);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list[1].Handle, 9u);
  EXPECT_EQ(list[0].Status, 0);  // the status is not read back

  nrCJobQueue empty;
  // Saving an empty queue succeeds without clearing the stored jobs, which is why the next load
  // still returns 2.
  ASSERT_TRUE(cfg.SaveJobList(empty));  // leaves the section as it is
  EXPECT_EQ(cfg.LoadJobList(list), 2);

  // Nothing was parsed into this object, so SaveJobList has no document to put its section in and
  // must build one.
  nrXmlManagerCfg fresh;
  nrCJobQueue one;
  one.Append(12, 2, L"shot");
  ASSERT_TRUE(fresh.SaveJobList(one));
  nrCJobQueue back;
  EXPECT_EQ(fresh.LoadJobList(back), 1);
  EXPECT_EQ(back[0].Name, L"shot");
  EXPECT_NE(fresh.FindPath(L"/SystemConfiguration/GeneralCfg"), nullptr);  // the document was built first
}

TEST(DefaultMailServer, IsSharedSafelyBetweenThreads) {
  // The lengths differ widely (13, 18 and 255 characters), so a mixture of two names equals none
  // of them. 255 is the most a mail server name keeps, so the longest still comes back whole.
  const std::wstring names[] = {L"a.example.org", L"second.example.org", std::wstring(255, L'x')};
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and lives until the joins below. Starting at (t + i) % 3 keeps neighbouring
    // threads on different names: thread 0 begins with names[0], thread 1 with names[1].
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        nrXmlManagerCfg::SetDefaultMailServer(names[(t + i) % 3].c_str());
        const std::wstring seen = nrXmlManagerCfg::GetDefaultMailServer();
        // Another thread may have set its own name in between, so any of the three is right. The
        // result is collected in an atomic flag and judged after the joins.
        if (seen != names[0] && seen != names[1] && seen != names[2]) torn = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(torn.load());
}

TEST(ServerComment, ReadsThePrettyHostName) {
  DataScratch dir;
  // The reader has to pass over the first key, undo the escaped quotes inside the value and decode
  // UTF-8: C3 A9 becomes U+00E9. In this literal the escape \xA9 ends at the t only because t is
  // no hexadecimal digit.
  WriteFileBytes(dir.File("machine-info"), "CHASSIS=server\nPRETTY_HOSTNAME=\"Render \\\"A\\\" \xC3\xA9tage 2\"\n");
  EXPECT_EQ(gServerComment(dir.File("machine-info").c_str()), L"Render \"A\" \u00e9tage 2");
  // A missing file is no error and gives an empty comment.
  EXPECT_EQ(gServerComment(dir.File("none").c_str()), L"");
}

}  // namespace
