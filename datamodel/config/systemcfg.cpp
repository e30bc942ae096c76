// The common part of the configuration file: reading, writing and defaults of the
// general, timer and log settings, and the re-read-before-write save of the file.
#include "datamodel/config/systemcfg.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cwchar>

#include <string>

#include "foundation/core/globallog.h"
#include "foundation/core/textcodec.h"
#include "foundation/core/timetext.h"
#include "foundation/core/wformat.h"
#include "foundation/system/files.h"
#include "transport/bytes.h"
#include "transport/inetaddress.h"

namespace {

const wchar_t* const kGeneralPath = L"/SystemConfiguration/GeneralCfg";
const wchar_t* const kTimerPath = L"/SystemConfiguration/TimerCfg";
const wchar_t* const kLogPath = L"/SystemConfiguration/LogCfg";

// Reads the values of one section. A value that is missing leaves the default in place; a
// value that is present but not what its field holds is refused: it is named in the log,
// the field keeps its default and the section counts as failed. Every value is looked at,
// so one start names every refused value at once.
class SectionReader {
 public:
  SectionReader(nrXml& xml, TiXmlNode* node, const wchar_t* section)
      : xml_(xml), node_(node), section_(section) {}

  bool ok() const { return ok_; }

  // A whole number from lo to hi.
  template <typename T>
  void Number(const wchar_t* name, T* out, long long lo, long long hi) {
    std::wstring text;
    if (!Text(name, &text)) return;
    long long value = 0;
    if (!Whole(text, &value) || value < lo || value > hi) {
      Refuse(name, text, fc::WFormat(L"a whole number from %lld to %lld", lo, hi));
      return;
    }
    *out = static_cast<T>(value);
  }

  // A port number. Files written before ports were kept unsigned hold a port above 32767
  // as its negative 16-bit form ("-24302" for 41234): that form is read as the port it
  // stands for.
  void Port(const wchar_t* name, uint16_t* out) {
    std::wstring text;
    if (!Text(name, &text)) return;
    long long n = 0;
    if (!Whole(text, &n) || n < -32768 || n > 65535) {
      Refuse(name, text, L"a port number");
      return;
    }
    *out = static_cast<uint16_t>(n < 0 ? n + 65536 : n);
  }

  // A dotted IPv4 address (a mask), kept in host byte order.
  void Mask(const wchar_t* name, uint32_t* out) {
    std::wstring text;
    if (!Text(name, &text)) return;
    in_addr address{};
    if (inet_pton(AF_INET, fc::WideToUtf8(text).c_str(), &address) != 1) {
      Refuse(name, text, L"a dotted IPv4 mask such as 255.255.255.0");
      return;
    }
    *out = ntohl(address.s_addr);
  }

 private:
  bool Text(const wchar_t* name, std::wstring* text) {
    CStrParse value;
    if (!xml_.GetValue(node_, name, value)) return false;
    *text = value.IsNull() ? L"" : value.Data();
    const size_t first = text->find_first_not_of(L" \t\r\n");
    const size_t last = text->find_last_not_of(L" \t\r\n");
    *text = first == std::wstring::npos ? L"" : text->substr(first, last - first + 1);
    return true;
  }

  static bool Whole(const std::wstring& text, long long* value) {
    if (text.empty()) return false;
    wchar_t* end = nullptr;
    errno = 0;
    *value = std::wcstoll(text.c_str(), &end, 10);
    return errno == 0 && end != nullptr && *end == L'\0';
  }

  void Refuse(const wchar_t* name, const std::wstring& text, const std::wstring& wanted) {
    nrSysLogBase::GlobalLog(LOG_ERROR, L"The configuration value %s/%s \"%s\" is refused: it must be %s.", section_,
                            name, text.c_str(), wanted.c_str());
    ok_ = false;
  }

  nrXml& xml_;
  TiXmlNode* node_;
  const wchar_t* section_;
  bool ok_ = true;
};

}  // namespace

using fcbytes::GetLE32;
using fcbytes::PutLE32;

void LogSettingsToBlock(const LogSettings& s, uint8_t block[kLogSettingsBlockSize]) {
  PutLE32(block + 0, static_cast<uint32_t>(s.LogError));
  PutLE32(block + 4, static_cast<uint32_t>(s.LogWarning));
  PutLE32(block + 8, static_cast<uint32_t>(s.LogInfo));
  PutLE32(block + 12, static_cast<uint32_t>(s.LogDebug));
  PutLE32(block + 16, static_cast<uint32_t>(s.LogDebugex));
  PutLE32(block + 20, s.LogMaxFileSize);
}

LogSettings LogSettingsFromBlock(const uint8_t block[kLogSettingsBlockSize]) {
  LogSettings s{};
  s.LogError = static_cast<int32_t>(GetLE32(block + 0));
  s.LogWarning = static_cast<int32_t>(GetLE32(block + 4));
  s.LogInfo = static_cast<int32_t>(GetLE32(block + 8));
  s.LogDebug = static_cast<int32_t>(GetLE32(block + 12));
  s.LogDebugex = static_cast<int32_t>(GetLE32(block + 16));
  s.LogMaxFileSize = GetLE32(block + 20);
  return s;
}

// ---- Construction ----

nrXmlSystemCfg::nrXmlSystemCfg() { nrXmlSystemCfg::SetDefaults(); }

nrXmlSystemCfg::nrXmlSystemCfg(nrXml& source) : nrXml(source) {
  nrXmlSystemCfg::SetDefaults();
  ReadOrThrow(L"the configuration document");
}

nrXmlSystemCfg::nrXmlSystemCfg(const wchar_t* file) {
  nrXmlSystemCfg::SetDefaults();
  const bool read = file != nullptr && OpenRead(file);
  Close();
  if (!read) {
    throw nrXmlLoadError(FC_ERR_XML, fc::WFormat(L"The configuration file %s could not be read.", file ? file : L""));
  }
  ReadOrThrow(file);
}

void nrXmlSystemCfg::ReadOrThrow(const wchar_t* what) {
  if (!nrXmlSystemCfg::Load()) {
    throw nrXmlLoadError(FC_ERR_XML, fc::WFormat(L"The configuration in %s holds a value that is refused.", what));
  }
}

// ---- Defaults ----

void nrXmlSystemCfg::SetDefaults() {
  m_GeneralSettings = GeneralSettings();
  m_TimeSettings = TimeSettings();
  m_LogSettings = LogSettings();
  InitGeneral(&m_GeneralSettings);
  InitTime(&m_TimeSettings);
  InitLog(&m_LogSettings);
}

void nrXmlSystemCfg::InitGeneral(GeneralSettings* s) {
  *s = GeneralSettings();
  s->ManagerPort = 3234;
  s->ServerPort = 3233;
  s->MaxBlockSize = 128000;
  s->NetworkMask = 0xFFFFFF00u;
  // No redirection: the manager serves its own pages.
  s->HttpRedirection[0] = L'\0';
}

void nrXmlSystemCfg::InitTime(TimeSettings* s) {
  s->AckTimeout = 20000;
  s->AckRetries = 6;
  s->FastTimeout = 4000;
}

void nrXmlSystemCfg::InitLog(LogSettings* s) {
  s->LogError = 1;
  s->LogWarning = 1;
  s->LogInfo = 1;
  s->LogDebug = 0;
  s->LogDebugex = 0;
  s->LogMaxFileSize = 0xA00000u;
}

// ---- Reading ----

bool nrXmlSystemCfg::Load() {
  nrXml::Load();
  // Every section is read, so that one start names every refused value.
  const bool general = GetGeneralCfg();
  const bool timer = GetTimerCfg();
  const bool log = GetLogCfg();
  return general && timer && log;
}

bool nrXmlSystemCfg::GetGeneralCfg() {
  GeneralSettings& g = m_GeneralSettings;
  InitGeneral(&g);
  TiXmlNode* node = FindPath(kGeneralPath);
  if (node == nullptr) return true;
  SectionReader read(*this, node, L"GeneralCfg");
  read.Port(L"ManagerPort", &g.ManagerPort);
  read.Port(L"ServerPort", &g.ServerPort);
  // The transfers take the block size as a signed 32-bit count.
  read.Number(L"MaxBlockSize", &g.MaxBlockSize, 1, INT32_MAX);
  read.Mask(L"NetworkMask", &g.NetworkMask);
  GetValue(node, L"HttpRedirection", g.HttpRedirection);
  return read.ok();
}

bool nrXmlSystemCfg::GetTimerCfg() {
  TimeSettings& t = m_TimeSettings;
  InitTime(&t);
  TiXmlNode* node = FindPath(kTimerPath);
  if (node == nullptr) return true;
  SectionReader read(*this, node, L"TimerCfg");
  read.Number(L"AckTimeout", &t.AckTimeout, INT32_MIN, INT32_MAX);
  read.Number(L"AckRetries", &t.AckRetries, INT32_MIN, INT32_MAX);
  read.Number(L"FastTimeout", &t.FastTimeout, INT32_MIN, INT32_MAX);
  return read.ok();
}

bool nrXmlSystemCfg::GetLogCfg() {
  LogSettings& l = m_LogSettings;
  InitLog(&l);
  TiXmlNode* node = FindPath(kLogPath);
  if (node == nullptr) return true;
  SectionReader read(*this, node, L"LogCfg");
  read.Number(L"LogError", &l.LogError, INT32_MIN, INT32_MAX);
  read.Number(L"LogWarning", &l.LogWarning, INT32_MIN, INT32_MAX);
  read.Number(L"LogInfo", &l.LogInfo, INT32_MIN, INT32_MAX);
  read.Number(L"LogDebug", &l.LogDebug, INT32_MIN, INT32_MAX);
  read.Number(L"LogDebugex", &l.LogDebugex, INT32_MIN, INT32_MAX);
  // A LogCfg without a size never rotates the log.
  l.LogMaxFileSize = 0;
  read.Number(L"LogMaxFileSize", &l.LogMaxFileSize, 0, UINT32_MAX);
  return read.ok();
}

// ---- Writing ----

bool nrXmlSystemCfg::Save() {
  nrXml::Save();
  bool fresh = false;
  if (NoChildren()) {
    CreateBasic();
    fresh = true;
  }
  if (!SetGeneralCfg() || !SetTimerCfg() || !SetLogCfg()) return false;
  return fresh ? AddAppDetails() : true;
}

bool nrXmlSystemCfg::AddAppDetails() { return AddItem(L"/SystemConfiguration", L"AppDetails") != nullptr; }

bool nrXmlSystemCfg::SetGeneralCfg() {
  const GeneralSettings& g = m_GeneralSettings;
  TiXmlNode* node = ResetPath(kGeneralPath);
  return node != nullptr && AddValue(node, L"ManagerPort", g.ManagerPort) &&
         AddValue(node, L"ServerPort", g.ServerPort) &&
         AddValue(node, L"MaxBlockSize", g.MaxBlockSize) &&
         AddValue(node, L"NetworkMask", gIPv4ToString(htonl(g.NetworkMask))) &&
         AddValue(node, L"HttpRedirection", g.HttpRedirection);
}

bool nrXmlSystemCfg::SetTimerCfg() {
  const TimeSettings& t = m_TimeSettings;
  TiXmlNode* node = ResetPath(kTimerPath);
  return node != nullptr && AddValue(node, L"AckTimeout", static_cast<int>(t.AckTimeout)) &&
         AddValue(node, L"AckRetries", static_cast<int>(t.AckRetries)) &&
         AddValue(node, L"FastTimeout", static_cast<int>(t.FastTimeout));
}

bool nrXmlSystemCfg::SetLogCfg() {
  const LogSettings& l = m_LogSettings;
  TiXmlNode* node = ResetPath(kLogPath);
  return node != nullptr && AddValue(node, L"LogError", static_cast<int>(l.LogError)) &&
         AddValue(node, L"LogWarning", static_cast<int>(l.LogWarning)) &&
         AddValue(node, L"LogInfo", static_cast<int>(l.LogInfo)) &&
         AddValue(node, L"LogDebug", static_cast<int>(l.LogDebug)) &&
         AddValue(node, L"LogDebugex", static_cast<int>(l.LogDebugex)) &&
         AddValue(node, L"LogMaxFileSize", l.LogMaxFileSize);
}

nrXmlSystemCfg::FileState nrXmlSystemCfg::ReadConfigFile(const wchar_t* path) {
  const std::string native = gNativePath(path);
  struct stat st {};
  if (::lstat(native.c_str(), &st) != 0 && errno == ENOENT) return FileState::kAbsent;
  // Find the reason first: the XML layer tells a file it could not open from one that is
  // not a document only by its log line.
  std::wstring reason;
  if (::stat(native.c_str(), &st) != 0) {
    reason = gSysErrorText(errno);
  } else if (!S_ISREG(st.st_mode)) {
    reason = L"it is not a file";
  } else {
    const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      reason = gSysErrorText(errno);
    } else {
      ::close(fd);
    }
  }
  if (reason.empty()) {
    const bool read = OpenRead(path);
    Close();
    if (read) return FileState::kRead;
    reason = L"it is not a well-formed XML document";
  }
  nrSysLogBase::GlobalLog(LOG_ERROR,
                          L"The configuration file %s could not be read: %s. It is left as it is and nothing is "
                          L"written there; make it readable to this program's account (or remove it to start "
                          L"with the defaults).",
                          path, reason.c_str());
  return FileState::kUnreadable;
}

bool nrXmlSystemCfg::SaveConfiguration() {
  const wchar_t* path = m_CfgPath.Data();
  // Take in what other programs wrote since. A file that is there but cannot be read is
  // never written over: what it holds would be lost.
  nrXml held(*this);
  const FileState state = ReadConfigFile(path);
  if (state == FileState::kUnreadable) {
    Copy(held);
    return false;
  }
  if (state == FileState::kAbsent) Copy(held);
  if (!Save()) return false;
  if (!OpenWrite(path)) return false;
  const bool wrote = Write();
  const bool closed = Close();
  return wrote && closed;
}
