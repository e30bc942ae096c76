// The application object's start-up, settings, language texts, plug-in list and server
// groups.
#include "monitor/monitorapp.h"

#include <algorithm>

#include "datamodel/jobs/job.h"
#include "datamodel/jobs/appinfo.h"
#include "datamodel/plugins/pluginmanager.h"
#include "foundation/core/globallog.h"
#include "foundation/core/wformat.h"
#include "foundation/system/files.h"

namespace monitor {

namespace {

constexpr const wchar_t* kTextsPattern = L"monitor_%s.res";
constexpr int kStrLanguageNoTexts = 62439;

}  // namespace

CQueueMonitorApp::CQueueMonitorApp(int screenWidth, int screenHeight)
    : screenWidth_(screenWidth), screenHeight_(screenHeight) {
  SetMonitorDefaults();
}

void CQueueMonitorApp::SetDefaults() {
  nrXmlSystemCfg::SetDefaults();
  SetMonitorDefaults();
}

bool CQueueMonitorApp::Load() {
  if (!nrXmlSystemCfg::Load()) return false;
  return LoadMonitorSettings(*this, settings, screenWidth_, screenHeight_);
}

bool CQueueMonitorApp::Save() {
  if (!nrXmlSystemCfg::Save()) return false;
  return SaveMonitorSettings(*this, settings, serials_);
}

void CQueueMonitorApp::RemoveSerial(CGSerial* serial) {
  auto it = std::find(serials_.begin(), serials_.end(), serial);
  if (it != serials_.end()) serials_.erase(it);
}

bool CQueueMonitorApp::Initialize(doZadCallBack* callback) {
  if (!ConfigurationReadable()) return false;
  if (!nrCClient23::Initialize(callback)) return false;
  if (!ReadConfiguration()) return false;
  const std::wstring groups = std::wstring(m_SystemPath->NetDir()) + L"lcsrvgroups.xml";
  if (gIsFile(groups.c_str()) && !localGroups.Load(groups.c_str())) localGroups.Reset();
  BuildPluginList();
  return true;
}

// Whether the configuration file can be read or is not there yet (a failure is logged with
// the file's name and the reason). Asked through paths of the monitor's own kind before the
// facade exists; when they cannot be had, the facade's start reports that.
bool CQueueMonitorApp::ConfigurationReadable() {
  nrSystemPath* paths = nrCreateSystemPath();
  if (paths == nullptr) return true;
  bool readable = true;
  if (paths->Init(kPathKindClient, 0) && paths->NetDir() != nullptr) {
    const std::wstring file = std::wstring(paths->NetDir()) + L"quillstone.xml";
    readable = ReadConfigFile(file.c_str()) != FileState::kUnreadable;
  }
  nrDestroySystemPath(paths);
  return readable;
}

bool CQueueMonitorApp::ReadConfiguration() {
  const wchar_t* file = m_DataFile.Data();
  if (OpenRead(file)) {
    if (FindPath(kMonitorSettingsPath) != nullptr) {
      const bool loaded = Load();
      Close();
      return loaded;
    }
    nrXmlSystemCfg::Load();
    Close();
  }
  // The file is written with the monitor's defaults added (or created); the sections of
  // other programs stay as they are.
  return SaveConfiguration();
}

bool CQueueMonitorApp::SaveServerGroups() {
  const std::wstring file = std::wstring(m_SystemPath->NetDir()) + L"lcsrvgroups.xml";
  return localGroups.Save(file.c_str());
}

bool CQueueMonitorApp::LoadLanguageLibrary() {
  languageNote_.clear();
  if (!texts_.Load(m_SystemPath, kTextsPattern)) return false;
  const std::wstring& missing = texts_.FellBackFrom();
  if (!missing.empty()) {
    const wchar_t* name = nrSPathImp::QueryLanguage(missing.c_str());
    nrSysLogBase::GlobalLog(LOG_WARNING, L"The texts of the language %s (%s) are not installed; the monitor shows English.",
                            name, missing.c_str());
    languageNote_ = fc::WFormatChecked(texts_.Get(kStrLanguageNoTexts).c_str(), {name});
  }
  // The fonts follow the texts shown.
  const std::wstring lan = missing.empty() ? HostTexts::LanguageOf(m_SystemPath) : L"ENG";
  fontHeight_ = (lan == L"JPN" || lan == L"CHS" || lan == L"KOR") ? 12 : 14;
  return true;
}

bool CQueueMonitorApp::HasTexts(const std::wstring& code) const {
  return HostTexts::Available(m_SystemPath, code, kTextsPattern);
}

void CQueueMonitorApp::BuildPluginList() {
  plugins.clear();
  if (m_PluginManager == nullptr) return;
  FARMCORE_DESCRIPTOR d;
  for (int index = m_PluginManager->Enum(0, &d); index >= 0; index = m_PluginManager->Enum(index, &d)) {
    nrPlugin* plugin = m_PluginManager->CreateInstance(&d);
    if (plugin == nullptr) continue;
    tagPLUGLIST entry;
    entry.version = d.Version;
    entry.name = d.Name;
    entry.description = d.Description;
    if (nrCJob* job = plugin->GeneralJob()) {
      const tag_XmlJob* record = job->Job();
      if (record != nullptr && record->Version >= 300) {
        auto* info = dynamic_cast<nrAppInfo3*>(job->AppInfo());
        if (info != nullptr) entry.submit = (info->GuiFlags() & 4u) != 0;
      }
      plugin->DestroyGeneralJob(job);
    }
    m_PluginManager->DestroyInstance(plugin);
    plugins.push_back(std::move(entry));
  }
}

}  // namespace monitor
