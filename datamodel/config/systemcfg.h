// nrXmlSystemCfg: the common part of the per-machine configuration file "quillstone.xml",
// which every program of an installation reads.
//
//   SystemConfiguration
//     GeneralCfg  ManagerPort, ServerPort (0 to 65535; the negative form older files hold for
//                 ports above 32767 is read too), MaxBlockSize, NetworkMask (dotted
//                 text), HttpRedirection
//     TimerCfg    AckTimeout, AckRetries, FastTimeout
//     LogCfg      LogError, LogWarning, LogInfo, LogDebug, LogDebugex, LogMaxFileSize
//     AppDetails  one section per program (ManagerSettings, ServerSettings, QueueMonitor, ...)
//
// Loading is tolerant: a missing section leaves its defaults; a missing required value
// makes Load return false, with the values read before it kept and the later sections not
// read. Saving rewrites the three sections in place and keeps every other element of the
// document where it is. SaveConfiguration reads the file again just before writing, so
// the sections other programs wrote since survive; the common sections are those of the
// program that saves last. The file is written atomically, with CR LF line ends.
//
// Hosts that keep a section of their own pass an nrXmlCfgCB to the manager or render-
// server object, which calls it after its own sections were read or written.
//
// The object is not locked; its owner serialises its use.
#pragma once

#include <cstdint>

#include "datamodel/records/xmlloaderror.h"
#include "foundation/core/cstr.h"
#include "foundation/logs/nrsyslog.h"
#include "foundation/xml/nrxml.h"

// GeneralCfg.
struct GeneralSettings {
  uint16_t ManagerPort;  // the manager's TCP and UDP port
  uint16_t ServerPort;   // the render server's TCP port
  uint32_t MaxBlockSize;  // block size of file transfers, bytes
  uint32_t NetworkMask;   // IPv4 mask in host byte order
  wchar_t HttpRedirection[256];  // not empty: the manager's web pages redirect here
};

// TimerCfg.
struct TimeSettings {
  int32_t AckTimeout;   // ms to wait for an acknowledgement
  int32_t AckRetries;   // how often a packet is sent again
  int32_t FastTimeout;  // the shorter wait, ms
};

// The log settings travel in the manager protocol as six 32-bit little-endian values.
constexpr size_t kLogSettingsBlockSize = 24;
void LogSettingsToBlock(const LogSettings& settings, uint8_t block[kLogSettingsBlockSize]);
LogSettings LogSettingsFromBlock(const uint8_t block[kLogSettingsBlockSize]);

// A host's hook for its own section of the configuration file; owned by the host, which
// keeps it alive as long as the object it was given to.
class nrXmlCfgCB {
 public:
  nrXmlCfgCB() = default;
  nrXmlCfgCB(const nrXmlCfgCB&) = default;
  nrXmlCfgCB& operator=(const nrXmlCfgCB&) = default;
  // After the configuration read its own sections: read the host's section.
  virtual bool OnConfigLoad(nrXml& config) = 0;
  // After the configuration wrote its sections, before the file is written: write the
  // host's section (under "/SystemConfiguration/AppDetails").
  virtual bool OnConfigSave(nrXml& config) = 0;

 protected:
  ~nrXmlCfgCB() = default;
};

class nrXmlSystemCfg : public nrXml {
 public:
  // Empty document, empty path, defaults.
  nrXmlSystemCfg();
  // A copy of the source's document, read. Throws nrXmlLoadError when it cannot be read.
  explicit nrXmlSystemCfg(nrXml& source);
  // The file, read. Throws nrXmlLoadError when it cannot be opened, parsed or read.
  explicit nrXmlSystemCfg(const wchar_t* file);
  nrXmlSystemCfg(const nrXmlSystemCfg& other) = default;
  nrXmlSystemCfg& operator=(const nrXmlSystemCfg& other) = default;
  ~nrXmlSystemCfg() override = default;

  // Reads the three sections from the document held (filled before with OpenRead or
  // Parse); false at the first that fails.
  bool Load() override;
  // Writes the three sections into the document; a new document also gets AppDetails.
  bool Save() override;
  // Reads the file again, writes the sections and writes the file.
  virtual bool SaveConfiguration();

  // The configuration file (empty until Initialize or the client facade sets it).
  const wchar_t* ConfigPath() const { return m_CfgPath.Data(); }
  void SetConfigPath(const wchar_t* path) { m_CfgPath = path; }

  GeneralSettings m_GeneralSettings;
  TimeSettings m_TimeSettings;
  LogSettings m_LogSettings;

 protected:
  virtual bool AddAppDetails();
  virtual bool GetGeneralCfg();
  virtual bool GetTimerCfg();
  virtual bool GetLogCfg();
  virtual bool SetGeneralCfg();
  virtual bool SetTimerCfg();
  virtual bool SetLogCfg();
  virtual void SetDefaults();
  virtual void InitGeneral(GeneralSettings* settings);
  virtual void InitTime(TimeSettings* settings);
  virtual void InitLog(LogSettings* settings);

  // Reads the configuration file into the document. A file that is not there is absent; one
  // that is there but cannot be opened or parsed is unreadable, which is logged with its
  // reason: the caller must then neither write nor replace it.
  enum class FileState { kRead, kAbsent, kUnreadable };
  FileState ReadConfigFile(const wchar_t* path);

  QSString::CStr m_CfgPath;

 private:
  // The common part of the reading constructors.
  void ReadOrThrow(const wchar_t* what);
};
