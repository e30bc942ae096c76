// The common part of the configuration file: reading, writing and defaults of the
// general, timer and log settings, and the re-read-before-write save of the file.
#include "datamodel/config/systemcfg.h"

#include <arpa/inet.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/core/globallog.h"
#include "foundation/core/wformat.h"
#include "foundation/system/files.h"
#include "transport/bytes.h"
#include "transport/inetaddress.h"

namespace {

const wchar_t* const kGeneralPath = L"/SystemConfiguration/GeneralCfg";
const wchar_t* const kTimerPath = L"/SystemConfiguration/TimerCfg";
const wchar_t* const kLogPath = L"/SystemConfiguration/LogCfg";

// A port number of the general settings. Files written before ports were kept unsigned
// hold a port above 32767 as its negative 16-bit form ("-24302" for 41234): that form is
// read as the port it stands for. Anything else outside 0..65535 is refused.
bool GetPortValue(nrXml& xml, TiXmlNode* node, const wchar_t* name, uint16_t* out) {
  int value = 0;
  if (!xml.GetValue(node, name, &value)) return false;
  if (value < -32768 || value > 65535) {
    nrSysLogBase::GlobalLog(LOG_ERROR, L"The configuration's %s %d is not a port number.", name, value);
    return false;
  }
  *out = static_cast<uint16_t>(value < 0 ? value + 65536 : value);
  return true;
}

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
    throw nrXmlLoadError(FC_ERR_XML, fc::WFormat(L"The configuration in %s is incomplete.", what));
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
  return GetGeneralCfg() && GetTimerCfg() && GetLogCfg();
}

bool nrXmlSystemCfg::GetGeneralCfg() {
  GeneralSettings& g = m_GeneralSettings;
  InitGeneral(&g);
  TiXmlNode* node = FindPath(kGeneralPath);
  if (node == nullptr) return true;
  if (!GetPortValue(*this, node, L"ManagerPort", &g.ManagerPort)) return false;
  if (!GetPortValue(*this, node, L"ServerPort", &g.ServerPort)) return false;
  if (!GetValue(node, L"MaxBlockSize", &g.MaxBlockSize)) return false;
  CStrParse mask;
  if (!GetValue(node, L"NetworkMask", mask)) return false;
  g.NetworkMask = ntohl(gStringToIPv4(mask.Data()));
  GetValue(node, L"HttpRedirection", g.HttpRedirection);
  return true;
}

bool nrXmlSystemCfg::GetTimerCfg() {
  TimeSettings& t = m_TimeSettings;
  InitTime(&t);
  TiXmlNode* node = FindPath(kTimerPath);
  if (node == nullptr) return true;
  int v = 0;
  if (!GetValue(node, L"AckTimeout", &v)) return false;
  t.AckTimeout = v;
  if (!GetValue(node, L"AckRetries", &v)) return false;
  t.AckRetries = v;
  if (!GetValue(node, L"FastTimeout", &v)) return false;
  t.FastTimeout = v;
  return true;
}

bool nrXmlSystemCfg::GetLogCfg() {
  LogSettings& l = m_LogSettings;
  InitLog(&l);
  TiXmlNode* node = FindPath(kLogPath);
  if (node == nullptr) return true;
  int32_t* flags[] = {&l.LogError, &l.LogWarning, &l.LogInfo, &l.LogDebug, &l.LogDebugex};
  const wchar_t* names[] = {L"LogError", L"LogWarning", L"LogInfo", L"LogDebug", L"LogDebugex"};
  for (int i = 0; i < 5; ++i) {
    int v = 0;
    if (!GetValue(node, names[i], &v)) return false;
    *flags[i] = v;
  }
  // Without a size the log is never rotated.
  if (!GetValue(node, L"LogMaxFileSize", &l.LogMaxFileSize)) l.LogMaxFileSize = 0;
  return true;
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

bool nrXmlSystemCfg::SaveConfiguration() {
  const wchar_t* path = m_CfgPath.Data();
  // Take in what other programs wrote since; when the file cannot be read the document
  // keeps what it held.
  nrXml held(*this);
  const bool read = OpenRead(path);
  Close();
  if (!read) {
    Copy(held);
    if (gIsFile(path)) {
      // The file is there but is not a document: keep it aside rather than lose it.
      const std::wstring aside = std::wstring(path) + L".bak";
      std::error_code ec;
      std::filesystem::copy_file(gNativePath(path), gNativePath(aside.c_str()),
                                 std::filesystem::copy_options::overwrite_existing, ec);
      nrSysLogBase::GlobalLog(LOG_WARNING, L"The configuration file %s could not be read; %s. It is written anew.",
                              path, ec ? L"it could not be kept aside" : (L"it is kept as " + aside).c_str());
    }
  }
  if (!Save()) return false;
  if (!OpenWrite(path)) return false;
  const bool wrote = Write();
  const bool closed = Close();
  return wrote && closed;
}
