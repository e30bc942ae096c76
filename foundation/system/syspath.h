// Installation paths: where every program of the system finds its folders.
//
// nrSystemPath is the interface, nrSPathImp its only implementation (nrCreateSystemPath /
// nrDestroySystemPath). The answers come, in this order of precedence, from the NW_*
// environment variables, the path configuration file "farmcore.conf", the product's key
// in the registry stand-in (platform/registry) and folders derived from the installation
// folder. Init also loads the library's resource strings.
//
// Folders handed out are absolute or as configured, use "/" and end with "/". Folders are
// created one level at a time when they are prepared (a missing parent fails).
//
// The NW_* variables are read when the library is loaded (nrReadPathEnvironment; a
// program that links the parts directly reads them at first use instead); NW_ROOT_PATH
// is read again by Init when it was not set then.
//
// Lifetime of the resource manager: the first nrSystemPath object of the process creates
// it, every further one counts, and the last one destroyed deletes it (under one
// process-wide lock). When the object that created it goes first, the manager goes on
// without a path object (code page 1252, no application folders).
//
// Thread safety: an object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/core/glist.h"
#include "foundation/system/dozad.h"

// Kinds of program given to Init and Install.
constexpr int kPathKindManager = 0;
constexpr int kPathKindServer = 1;
constexpr int kPathKindClient = 2;

class nrSystemPath : public doZad {
 public:
  nrSystemPath();
  ~nrSystemPath() override;
  nrSystemPath(const nrSystemPath&) = delete;
  nrSystemPath& operator=(const nrSystemPath&) = delete;

  // Creates the installation's folders for a program of that kind from the folder part
  // of path, registers the data path and writes the configuration file.
  virtual bool Install(const wchar_t* path, int kind) = 0;
  // Deletes the product key (not when it still has subkeys).
  virtual bool UnInstall() = 0;
  // Sets the object up for a program of that kind (0 manager, 1 server, 2 client).
  virtual bool Init(int kind, int instance) = 0;
  virtual bool AddAppPath(const wchar_t* folder) = 0;
  virtual bool AddPlugPath(const wchar_t* folder) = 0;
  virtual const wchar_t* RootDir() = 0;
  virtual const wchar_t* NetDir() = 0;
  virtual const wchar_t* Regdir() = 0;
  virtual const wchar_t* JobDir() = 0;
  virtual const wchar_t* ServerWork() = 0;
  virtual const wchar_t* DropBox() = 0;
  virtual const wchar_t* TempDir() = 0;
  // A new file "<temp folder>$$$_<tag>_<5 hex digits>.tmp", created empty, exclusively
  // and owner-only; the text stays valid until the next call. Empty text on failure.
  virtual const wchar_t* TempFile(const wchar_t* tag) = 0;
  // Deletes the library's own temporary files from the temporary folder: names of
  // TempFile ("$$$_*.tmp") and gTempFile ("__farmcore_temp_*.tmp"). Other files stay.
  virtual bool CleanTempDir() = 0;
  virtual const wchar_t* LanAlias() = 0;
  // Windows language id of a code: ENG 1033, CHS 2052, FRA 1036, JPN 1041, KOR 1042,
  // DEU 1031, anything else 1033 (codes compared exactly).
  virtual uint32_t LanCode(const wchar_t* code) = 0;
  // Code page of the object's language: CHS 936, JPN 932, KOR 949, else 1252.
  virtual uint32_t LanCodePage() = 0;
  virtual const wchar_t* PlugPath(int index) = 0;
  virtual const wchar_t* AppPath(int index) = 0;
  // The first application folder holding a file of the given file's name and extension.
  virtual const wchar_t* FindApp(const wchar_t* file) = 0;
};

// One plug-in or application folder: flag 1 for folders from the registry, 0 for folders
// from the configuration file or added by the program, kPathFromPlugins for a plug-in folder
// searched as an application folder too (not written back as one).
inline constexpr int16_t kPathFromPlugins = 2;
struct tag_NRSYSPATH {
  int16_t flag;
  wchar_t folder[256];
};

class nrSPathImp : public nrSystemPath {
 public:
  nrSPathImp();
  ~nrSPathImp() override;

  bool Install(const wchar_t* path, int kind) override;
  bool UnInstall() override;
  bool Init(int kind, int instance) override;
  bool AddAppPath(const wchar_t* folder) override;
  bool AddPlugPath(const wchar_t* folder) override;
  const wchar_t* RootDir() override { return root_; }
  const wchar_t* NetDir() override { return net_; }
  const wchar_t* Regdir() override { return servers_; }
  const wchar_t* JobDir() override { return jobs_; }
  const wchar_t* ServerWork() override { return work_; }
  const wchar_t* DropBox() override { return dropBox_; }
  const wchar_t* TempDir() override { return temp_; }
  const wchar_t* TempFile(const wchar_t* tag) override;
  bool CleanTempDir() override;
  const wchar_t* LanAlias() override { return lanCode_; }
  uint32_t LanCode(const wchar_t* code) override;
  uint32_t LanCodePage() override;
  const wchar_t* PlugPath(int index) override;
  const wchar_t* AppPath(int index) override;
  const wchar_t* FindApp(const wchar_t* file) override;

  const wchar_t* ArchiveDir() { return archive_; }
  const wchar_t* UpdateDir() { return updates_; }
  // Read and write the configuration file; on failure why (when given) says what went wrong.
  bool ReadConfig(std::wstring* why = nullptr);
  bool WriteConfig(std::wstring* why = nullptr);
  // Stores the language (its name, "German") chosen in a program's Language menu for its
  // next start: the path configuration is read, its language changed and the file written
  // back whole, so that it keeps its other entries (plug-in and application folders). A file
  // that exists but cannot be read (not a path configuration, or another installation's) is
  // left as it is; a missing one is written afresh with the folders of a program of that
  // kind. cfgFile receives the file's path; on failure why says what went wrong (logged too).
  static bool StoreLanguage(int kind, const wchar_t* name, std::wstring* cfgFile, std::wstring* why);
  // Path of the configuration file, or null.
  const wchar_t* CfgFile();
  // NW_ROOT_CONFIG is set or the product key exists in the machine's registry.
  bool IsRegistered();
  bool AddAppPathMemory(const wchar_t* folder);
  bool AddPlugPathMemory(const wchar_t* folder);
  // Loads the resource strings when the manager has none yet.
  bool InitResource();
  // "ENG" "English", "CHS" "Chinese", "FRA" "French", "JPN" "Japanese", "KOR" "Korean",
  // "DEU" "German", anything else "English"; QueryLanguageAlias is the reverse ("ENG" for
  // any other name).
  static const wchar_t* QueryLanguage(const wchar_t* code);
  static const wchar_t* QueryLanguageAlias(const wchar_t* name);
  // Each copies the folder and appends "/" when missing.
  void SetRootDir(const wchar_t* folder);
  void SetNetDir(const wchar_t* folder);
  void SetRegDir(const wchar_t* folder);
  void SetJobDir(const wchar_t* folder);
  void SetServerWork(const wchar_t* folder);
  void SetDropBox(const wchar_t* folder);
  void SetArchiveDir(const wchar_t* folder);
  void SetUpdateDir(const wchar_t* folder);
  // Sets both the language code field and the language value to save to name.
  void SetLanguage(const wchar_t* name);
  // The registry's installation folder (InstallDir under the product key); false when
  // the key or the value is missing.
  bool QueryInstallDir(wchar_t* out);
  // Adds the plug-in folders of every version's "Plugins" key.
  void ScanRegistry();
  int Kind() const { return kind_; }

  // The product key path relative to the registry root, and relative to the maker key.
  static const wchar_t* ProductKey();
  static const wchar_t* ProductSubKey();

 private:
  bool PrepareFolder(wchar_t* folder);
  bool AddPath(gList<tag_NRSYSPATH, 0>& list, const wchar_t* folder, int16_t flag, bool create);
  void ScanPluginKey(bool machine, const wchar_t* keyPath);
  bool ReadUserLocalData();

  wchar_t root_[256] = {};
  wchar_t net_[256] = {};
  wchar_t work_[256] = {};
  wchar_t servers_[256] = {};
  wchar_t jobs_[256] = {};
  wchar_t dropBox_[256] = {};
  wchar_t temp_[256] = {};
  wchar_t cfgFile_[256] = {};
  wchar_t archive_[256] = {};
  wchar_t updates_[256] = {};
  gList<tag_NRSYSPATH, 0> plugPaths_;
  gList<tag_NRSYSPATH, 0> appPaths_;
  wchar_t tempFile_[256] = {};
  int kind_ = kPathKindClient;
  wchar_t installDir_[256] = {};
  wchar_t lanCode_[256] = {};
  wchar_t lanValue_[256] = {};
};

nrSystemPath* nrCreateSystemPath();
void nrDestroySystemPath(nrSystemPath* path);
// For installers: add a folder to the application (plug-in) folders of the installation,
// installing with the folder as root when nothing is installed yet.
bool nrAddApplicationPath(const wchar_t* folder);
bool nrAddPluginPath(const wchar_t* folder);
bool nrUninstall();

// Reads the NW_* variables again (the library does this when it is loaded; tests call it
// after changing them).
void nrReadPathEnvironment();
