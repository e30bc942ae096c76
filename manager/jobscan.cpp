// Adding jobs to the queue and scanning the job folder (at start) or the archive folder
// (for the archive index).
#include <string>

#include "datamodel/jobs/job.h"
#include "foundation/archive/jobnames.h"
#include "foundation/core/wformat.h"
#include "foundation/logs/nrsyslog.h"
#include "foundation/system/files.h"
#include "manager/fileops.h"
#include "manager/jobmanager.h"
#include "manager/themanager.h"

namespace {

// The job file of a stored or archived job folder: "<name>.xml", or, for folders written
// under another naming, the only "*.xml" file of the folder. Empty when there is none.
std::wstring FindJobFile(const std::wstring& folder, const std::wstring& name, bool allowFallback) {
  const std::wstring named = folder + name + L".xml";
  if (gIsFile(named.c_str())) return named;
  if (!allowFallback) return std::wstring();
  std::wstring found;
  int count = 0;
  g_FindFile find;
  for (bool more = find.FindFirst((folder + L"*.xml").c_str()); more; more = find.FindNext()) {
    if (find.IsDir()) continue;
    found = find.FullFileName();
    ++count;
  }
  return count == 1 ? found : std::wstring();
}

}  // namespace

bool TheNetworkManager::AddJob(TheJobManager* job, bool save) {
  if (job == nullptr || job->Record() == nullptr) return false;
  tag_XmlJob* record = job->Record();
  if (m_MgrSettings.EnableJobPath && m_MgrSettings.Win32Path[0] != L'\0') {
    wchar_t share[kJobTextSize];
    CopyJobTextCut(share, kJobTextSize - 1, m_MgrSettings.Win32Path);
    gAppendSlash(share);
    CopyJobTextCut(record->JobShare, kJobTextSize, share);
  } else if (!m_MgrSettings.EnableJobPath) {
    record->JobShare[0] = L'\0';
  }
  if (save && !job->Save(false)) return false;
  jobs_.AddJob(job);
  LogRes(LOG_INFO, 1072, {job->Name()});
  return true;
}

bool TheNetworkManager::ScanJobFolder(nrCArchJobList* archive, bool lock) {
  if (lock) queueLock_.Lock();
  const std::wstring folder = archive != nullptr ? ArchiveFolder() : JobFolder();
  bool result = true;
  g_FindFile find;
  for (bool more = !folder.empty() && find.FindFirst((folder + L"*").c_str()); more; more = find.FindNext()) {
    if (!find.IsDir() || find.IsDot()) continue;
    const std::wstring entry = find.FileName();
    const uint32_t handle = nrStringToJob(entry.c_str(), true);
    if (handle == 0xFFFFFFFFu) continue;
    if (archive != nullptr ? archive->FindJob(handle) >= 0 : jobs_.HasJob(handle)) continue;
    if (entry.size() <= 9) continue;
    const std::wstring jobFolder = folder + entry + L"/";
    const std::wstring name = entry.substr(9);
    const std::wstring file = FindJobFile(jobFolder, name, archive != nullptr);
    if (!file.empty()) {
      if (archive != nullptr) {
        LogRes(LOG_DEBUGEX, 1472, {name});
        nrCJob job;
        if (job.LoadJob(file.c_str())) {
          const tag_XmlJob* r = job.Job();
          tag_QstArchJobList item{};
          item.Handle = handle;
          CopyJobTextCut(item.UnicodeName, kListTextSize, r->UnicodeName);
          CopyJobTextCut(item.Name, kListTextSize, r->Name);
          CopyJobTextCut(item.User, kListTextSize, r->User);
          CopyJobTextCut(item.Description, kListTextSize, r->Description);
          item.Submission = r->Submitted;
          item.EndJob = r->Ended;
          CopyJobTextCut(item.PlugName, kListTextSize, r->PlugName);
          item.PlugVersion = r->PlugVersion;
          archive->Add(&item, 1);
        } else {
          LogRes(LOG_ERROR, 1074, {file});
        }
      } else {
        LogRes(LOG_DEBUG, 1073, {name});
        TheJobManager* job = jobs_.LoadJob(file.c_str());
        result = job != nullptr && AddJob(job, false);
        if (job == nullptr) {
          LogRes(LOG_ERROR, 1074, {file});
        } else if (!result) {
          delete job;
        }
      }
    } else if (FolderHasEntries(jobFolder)) {
      LogRes(LOG_WARNING, archive != nullptr ? 1469 : 1470, {entry});
    } else if (!RemoveFolder(jobFolder)) {
      if (Log() != nullptr) Log()->LogSysError();
      LogRes(LOG_ERROR, 1471, {jobFolder});
    }
  }
  if (lock) queueLock_.Unlock();
  return result;
}
