// Describing adapters and the adapter job type.
#include "renderserver/plugins/adapter.h"

#include <cwchar>
#include <new>
#include <vector>

#include "foundation/core/globallog.h"
#include "foundation/core/wformat.h"
#include "foundation/launcher/launcher.h"
#include "foundation/system/files.h"
#include "foundation/system/resmgr.h"
#include "foundation/xml/nrxml.h"
#include "renderserver/plugins/adapterenv.h"

namespace {

// The exit code -1 as it reads in the unsigned 32-bit value that ExitCode yields here.
constexpr uint32_t kExitMinusOne = 0xFFFFFFFFu;

// Here size counts characters, including the terminator, and must be at least 1, since size - 1 is
// computed unsigned. Longer text is cut: with size 4, "Adapter" becomes "Ada". Characters after
// the terminator keep what the field held before.
void CopyCut(wchar_t* field, size_t size, const std::wstring& text) {
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::wmemcpy(field, text.data(), n);
  field[n] = L'\0';
}

std::wstring Trimmed(const std::wstring& text) {
  // Text made only of these four characters has no first position, and substr would throw on npos,
  // hence the early return of an empty string.
  const size_t first = text.find_first_not_of(L" \t\r\n");
  if (first == std::wstring::npos) return std::wstring();
  const size_t last = text.find_last_not_of(L" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

uint32_t gAdapterDetailLevel() {
  // Without a log no level is enabled: the console fall-back shows these lines only when
  // asked to echo debug lines, never as errors.
  const int level = nrSysLogBase::GlobalLevel();
  return level > 0 ? static_cast<uint32_t>(level) : LOG_DEBUG;
}

void gLogAdapterLines(uint32_t level, const wchar_t* text) {
  if (text == nullptr) return;
  std::wstring line;
  for (const wchar_t* p = text;; ++p) {
    // The terminator shares the newline branch, so a last line without a newline is logged too.
    // "a\r\n\nb" gives the two lines "a" and "b"; the empty one is dropped.
    if (*p == L'\n' || *p == L'\0') {
      if (!line.empty() && line.back() == L'\r') line.pop_back();
      // The line goes in as an argument and not as the format, because adapter output may hold
      // percent signs.
      if (!line.empty()) nrSysLogBase::GlobalLog(level, L"%s", line.c_str());
      line.clear();
      if (*p == L'\0') break;
    } else {
      line += *p;
    }
  }
}

// Callers must go by the return value and not by whether *failure is empty: a run that passes on
// its expected code still puts its standard-error text there. With expected 3, exit code 3 and the
// text "warn" give true and "warn", while exit code 4 gives false and the same text. A null
// failure is allowed and just drops the text.
bool CheckAdapterExitCode(Launcher& run, uint32_t expected, std::wstring* failure) {
  const uint32_t code = run.ExitCode();
  const std::wstring error = run.ErrorText().Data();
  if (code != 0 && code != kExitMinusOne && code != expected) {
    nrSysLogBase::GlobalLog(gAdapterDetailLevel(), L"Adapter returned unexpected code %d for %s", static_cast<int>(code),
                            run.CommandText().Data());
    if (failure != nullptr) {
      if (!error.empty()) {
        *failure = error;
      } else {
        // The resource text stands in when the adapter wrote nothing to standard error; without a
        // resource manager the report is an empty string.
        nrResourceMgr* res = nrResManager();
        *failure = res != nullptr ? res->GetString(1020) : L"";
      }
    }
    return false;
  }
  // This test does not look at expected, so only an expected code other than 0 and -1 lets a run
  // write to standard error and still pass.
  if ((code == 0 || code == kExitMinusOne) && !error.empty()) {
    if (failure != nullptr) *failure = error;
    return false;
  }
  if (failure != nullptr) *failure = error;
  return true;
}

bool QueryAdapterInfo(const std::wstring& path, AdapterRecord& out) {
  // The limit also protects the name buffer below: gSplitPath is told no size, and a name taken
  // from a path of at most 255 characters fits into 256 with its terminator.
  if (path.size() >= 256) {
    nrSysLogBase::GlobalLog(LOG_ERROR, L"Adapter is rejected: path too long: %s", path.c_str());
    return false;
  }
  Launcher run(true, true);
  const std::wstring level = nrSysLogBase::GlobalLevelName();
  // The array holds bare pointers into path and level, so both strings must outlive the run. The
  // null entry marks the end of the arguments.
  const wchar_t* argv[] = {path.c_str(), L"-o", L"GetInfo", L"-l", level.c_str(), nullptr};
  run.Execute(argv, true, gAdapterLimits().GetInfo);
  gLogAdapterLines(LOG_DEBUGEX, run.CommandText().Data());

  // From here on a refusal only clears this flag, so that each one, after its own detail line,
  // ends in the single error line near the end.
  bool compatible = true;
  std::wstring failure;
  if (!CheckAdapterExitCode(run, 0, &failure)) {
    nrSysLogBase::GlobalLog(LOG_DEBUG, L"Adapter %s failed providing 'GetInfo' id: %s", path.c_str(), failure.c_str());
    compatible = false;
  }

  wchar_t name[256] = {};
  gSplitPath(path.c_str(), nullptr, name, nullptr);
  // The file name serves as name and description until the reply provides better ones. An adapter
  // that exits with -1 keeps these defaults, as does a reply whose elements are absent or empty.
  FARMCORE_DESCRIPTOR d;
  d.SetName(name);
  d.SetDescription(name);
  // In nrPlugMgrImp::CreateInstance, version -1 matches whatever version is requested.
  d.Version = -1;

  // Exit code -1 has passed the check above but promises no description, so its output is not
  // parsed.
  if (compatible && run.ExitCode() == 0) {
    const std::wstring output = run.OutputText().Data();
    gLogAdapterLines(gAdapterDetailLevel(), output.c_str());
    const size_t begin = output.find(L"<AdapterInfo>");
    // The end tag is searched only after the start tag. A missing start tag makes end npos as
    // well, so one test covers both cases, and other output around the block does no harm.
    const size_t end = begin == std::wstring::npos ? std::wstring::npos : output.find(L"</AdapterInfo>", begin);
    if (end == std::wstring::npos) {
      nrSysLogBase::GlobalLog(LOG_DEBUG, L"Adapter %s provided invalid 'GetInfo' response", path.c_str());
      compatible = false;
    } else {
      // The length takes in the 14 characters of the end tag: with begin 5 and end 40 it is 40 +
      // 14 - 5 = 49.
      const std::wstring block = output.substr(begin, end + std::wcslen(L"</AdapterInfo>") - begin);
      nrSysLogBase::GlobalLog(LOG_DEBUG, L"%s id xml: %.200s", path.c_str(), block.c_str());
      nrXml xml;
      TiXmlNode* info = xml.Parse(block.c_str()) ? xml.FindElement(L"AdapterInfo", nullptr) : nullptr;
      if (info == nullptr) {
        nrSysLogBase::GlobalLog(LOG_DEBUG, L"Adapter %s provided invalid 'GetInfo' id", path.c_str());
        compatible = false;
      } else {
        CStrParse value;
        if (xml.GetValue(info, L"Name", value) && value.Length() > 0) d.SetName(Trimmed(value.Data()).c_str());
        uint32_t version = 0;
        // The value is read unsigned but stored signed, so 4294967295 becomes -1 and means any
        // version.
        if (xml.GetValue(info, L"Version", &version)) d.Version = static_cast<int32_t>(version);
        if (xml.GetValue(info, L"Description", value) && value.Length() > 0) {
          d.SetDescription(Trimmed(value.Data()).c_str());
        }
        QSString::CStr extra;
        TiXmlNode* priv = xml.FindElement(info, L"Private");
        if (priv != nullptr && xml.WriteBranchContent(extra, priv)) d.Extra = extra;
      }
    }
  }
  if (!compatible) {
    nrSysLogBase::GlobalLog(LOG_ERROR, L"Incompatible Adapter: %s", path.c_str());
    return false;
  }
  // The caller's record is written only on success; a refused adapter leaves it untouched.
  out.Descriptor = d;
  out.Path = path;
  return true;
}

// ---- AdapterAppInfo ----

AdapterAppInfo::AdapterAppInfo(const wchar_t* executable)
    : executable_(std::wstring(executable != nullptr ? executable : L"").substr(0, tagFARMCORE_APPINFO::kTextSize - 1)) {}

AdapterAppInfo::~AdapterAppInfo() = default;

void AdapterAppInfo::GetAppInfo(gList<tagFARMCORE_APPINFO, 0>& lines) {
  tagFARMCORE_APPINFO info{};
  CopyCut(info.Section, tagFARMCORE_APPINFO::kTextSize, L"Quillstone Adapter");
  CopyCut(info.Label, tagFARMCORE_APPINFO::kTextSize, L"Executable name");
  CopyCut(info.Value, tagFARMCORE_APPINFO::kTextSize, executable_);
  lines.Add(&info, 1);
}

// The three time-outs come from the limits of the process, so adapter jobs share the same values
// and none can be set per adapter.
uint32_t AdapterAppInfo::AppUpTimeout() { return gAdapterLimits().Launch; }
uint32_t AdapterAppInfo::AppDownTimeout() { return gAdapterLimits().Shutdown; }
uint32_t AdapterAppInfo::AppBusyTimeout() { return gAdapterLimits().Task; }

// ---- AdapterJob ----

AdapterJob::~AdapterJob() = default;

void AdapterJob::InitPluginData() {
  // The method runs twice while a job loads, so an existing table is kept; a new one would lose
  // the tasks read in between.
  if (m_tasks == nullptr) m_tasks = new nrTaskManager();
  // The job owns this object. Pointers to it obtained before this call are invalid afterwards.
  delete m_appInfo;
  m_appInfo = new AdapterAppInfo(m_job.PlugName);
}

// ---- AdapterPlugin ----

nrCSrvPlug* AdapterPlugin::CreateServerPlugHandler() { return new (std::nothrow) nrCSrvPlug(); }

AdapterJob* AdapterPlugin::LoadAdapterJob(nrXml& document) { return LoadAdapterJob(document, false); }

AdapterJob* AdapterPlugin::LoadAdapterJob(nrXml& document, bool take) {
  auto* job = take ? new (std::nothrow) AdapterJob() : new (std::nothrow) AdapterJob(document);
  if (job == nullptr) return nullptr;
  // The document is taken before Load runs, and no later step gives it back, so a caller that
  // passes take must not count on its content even when null is returned.
  if (take) job->TakeDocument(document);
  // This first call makes sure that the task table and the application information exist while
  // Load runs.
  job->InitPluginData();
  if (!job->Load()) {
    nrSysLogBase::GlobalLog(LOG_ERROR, L"Unable to load job.");
    delete job;
    return nullptr;
  }
  job->InitPluginData();  // the application information now knows the plug-in's name
  return job;
}

nrCJobManager* AdapterPlugin::JobManager(nrXml& document, NetworkManager* manager) {
  return MakeJobManager(LoadAdapterJob(document, false), manager);
}

nrCJobManager* AdapterPlugin::JobManagerTakingDocument(nrXml& document, NetworkManager* manager) {
  return MakeJobManager(LoadAdapterJob(document, true), manager);
}

nrCJobManager* AdapterPlugin::MakeJobManager(AdapterJob* job, NetworkManager* manager) {
  if (job == nullptr) return nullptr;
  auto* part = new (std::nothrow) nrCJobManager(manager, job);
  // With no manager to hand the job to, it must be deleted here or it would leak.
  if (part == nullptr) delete job;
  return part;
}

nrCJob* AdapterPlugin::GeneralJob() {
  auto* job = new (std::nothrow) AdapterJob();
  if (job == nullptr) return nullptr;
  // The plug-in is set before InitPluginData, which reads the plug-in name from the job. No
  // document is loaded, so one call is enough here.
  job->SetPlugin(path_.c_str(), 300);
  job->InitPluginData();
  return job;
}
