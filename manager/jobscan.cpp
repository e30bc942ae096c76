// Adding jobs to the queue and scanning the job folder (at start) or the archive folder
// (for the archive index).
#include <cerrno>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "datamodel/jobs/job.h"
#include "foundation/archive/jobnames.h"
#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"
#include "foundation/system/resmgr.h"
#include "foundation/logs/nrsyslog.h"
#include "foundation/system/files.h"
#include "foundation/system/fileops.h"
#include "manager/jobmanager.h"
#include "manager/jobread.h"
#include "manager/themanager.h"

namespace {

// Fills the job queue from the job folder at start, indexes archived jobs, and carries out import,
// restore, archive, delete and clone. Folder names carry the identity: a handle of eight hex
// digits, a separator, then the job's name from position 9. ScanJobFolder lists the folders first,
// then takes each parsed job from a JobFileReader and lists it through LoadFoundJob and AddJob.
// The single-job operations put files in place before AddJob and notify clients only after it, so
// a failed step can still be undone. Until AddJob succeeds, the calling method owns the job
// object.
const wchar_t kKeptAsidePrefix[] = L"Orphaned ";

// The job file of a stored or archived job folder: "<name>.xml", or, for folders written
// under another naming, the only "*.xml" file of the folder. Empty when there is none.
std::wstring FindJobFile(const std::wstring& folder, const std::wstring& name, bool allowFallback) {
  const std::wstring named = folder + name + L".xml";
  if (gIsFile(named.c_str())) return named;
  if (!allowFallback) return std::wstring();
  std::wstring found;
  int count = 0;
  g_FindFile find;
  // Fallback for a folder whose job file is not called after it. Every match is counted, because
  // with two or more there is no telling which is the job: then the result is empty, as with none.
  for (bool more = find.FindFirst((folder + L"*.xml").c_str()); more; more = find.FindNext()) {
    if (find.IsDir()) continue;
    found = find.FullFileName();
    ++count;
  }
  return count == 1 ? found : std::wstring();
}

}  // namespace

// Tries "Orphaned <entry>" first, then "Orphaned 2 <entry>", "Orphaned 3 <entry>" and so on, since
// the rename never replaces an existing folder. The folder's contents are not touched.
void TheNetworkManager::KeepAside(const std::wstring& folder, const std::wstring& entry) {
  // Renamed out of the job folders' naming, so that later starts leave it alone and nothing
  // in it is lost; the handle in its old name may be given to a new job.
  std::wstring aside = kKeptAsidePrefix + entry;
  bool moved = false;
  for (int n = 2; !moved && n < 1000; ++n) {
    moved = gRenameNoReplace((folder + entry).c_str(), (folder + aside).c_str());
    // Only a name already in use is worth another try. Other errors would come back for each new
    // name, so the loop ends and the system error is logged below.
    if (!moved && errno != EEXIST && errno != ENOTEMPTY) break;
    if (!moved) aside = fc::WFormat(L"%s%d %s", kKeptAsidePrefix, n, entry.c_str());
  }
  if (moved) {
    SyncToDisk(folder);
    if (Log() != nullptr) {
      Log()->Log(LOG_ERROR, L"The job folder %s holds no job file: it was kept aside as %s.", entry.c_str(),
                 aside.c_str());
    }
  } else {
    if (Log() != nullptr) Log()->LogSysError();
    LogRes(LOG_ERROR, 1470, {entry});
  }
}

// Three cases: sharing on with a path set copies the path, ending in a slash, into the record;
// sharing off clears the record's share; sharing on with an empty path leaves the record as it
// was.
void TheNetworkManager::ApplyJobShare(TheJobManager& job) {
  tag_XmlJob* record = job.Record();
  if (record == nullptr) return;
  if (m_MgrSettings.EnableJobPath && m_MgrSettings.Win32Path[0] != L'\0') {
    wchar_t share[kJobTextSize];
    // One character less than the buffer holds, so that the slash appended next still fits when
    // the path was cut.
    CopyJobTextCut(share, kJobTextSize - 1, m_MgrSettings.Win32Path);
    gAppendSlash(share);
    CopyJobTextCut(record->JobShare, kJobTextSize, share);
  } else if (!m_MgrSettings.EnableJobPath) {
    record->JobShare[0] = L'\0';
  }
}

bool TheNetworkManager::StoreJob(TheJobManager& job) {
  if (job.Record() == nullptr) return false;
  ApplyJobShare(job);
  return job.Store();
}

// A new job, not in the job list yet: no other thread reaches it, so its files are written
// without the queue lock, which a large job would otherwise hold for the whole write.
bool TheNetworkManager::StorePendingJob(TheJobManager& job) {
  if (job.Record() == nullptr) return false;
  {
    // The lock covers only the reading of the manager's settings; it is released before Store
    // writes the files.
    SimpleLockGuard guard(queueLock_);
    ApplyJobShare(job);
  }
  return job.Store();
}

// Puts the job in the list, which keeps the pointer on success. On false the job was not listed
// and still belongs to the caller, who has to delete it. With save set, storing comes first, so a
// job that could not be written never enters the list.
bool TheNetworkManager::AddJob(TheJobManager* job, bool save) {
  if (job == nullptr || job->Record() == nullptr) return false;
  if (save) {
    if (!StoreJob(*job)) return false;
  } else {
    ApplyJobShare(*job);
  }
  jobs_.AddJob(job);
  LogRes(LOG_INFO, 1072, {job->Name()});
  return true;
}

// Turns a parsed file into a listed job. A null parsed means the file did not load, and is logged
// like a job the list could not build. It is added without saving, as it has just been read from
// its own file. The returned pointer belongs to the list.
TheJobManager* TheNetworkManager::LoadFoundJob(const std::wstring& name, const std::wstring& file,
                                               std::unique_ptr<nrCJob> parsed, bool& result) {
  LogRes(LOG_DEBUG, 1073, {name});
  TheJobManager* job = parsed != nullptr ? jobs_.LoadParsedJob(*parsed) : nullptr;
  const bool added = job != nullptr && AddJob(job, false);
  if (job == nullptr) {
    LogRes(LOG_ERROR, 1074, {file});
  } else if (!added) {
    delete job;
  }
  result = added;
  return added ? job : nullptr;
}

// Loads the whole job only to fill one list entry from it; the document goes when the method
// returns. The handle comes from the folder's name, not from the file.
void TheNetworkManager::IndexArchivedJob(nrCArchJobList& archive, uint32_t handle, const std::wstring& name,
                                         const std::wstring& file) {
  LogRes(LOG_DEBUGEX, 1472, {name});
  nrCJob job;
  if (job.LoadJob(file.c_str())) {
    tag_QstArchJobList item;
    TheJobManager::FillArchiveEntry(item, handle, *job.Job());
    archive.Add(&item, 1);
  } else {
    LogRes(LOG_ERROR, 1074, {file});
  }
}

bool TheNetworkManager::ScanJobFolder(nrCArchJobList* archive, bool lock) {
  // With lock false nothing is locked here: the caller must hold the queue lock already, as the
  // scan changes the job list or the archive index.
  if (lock) queueLock_.Lock();
  const std::wstring folder = archive != nullptr ? ArchiveFolder() : JobFolder();
  bool result = true;
  // The job folders in the order the folder lists them, with their job files.
  struct Found {
    std::wstring entry;
    uint32_t handle;
    std::wstring file;
  };
  std::vector<Found> found;
  g_FindFile find;
  for (bool more = !folder.empty() && find.FindFirst((folder + L"*").c_str()); more; more = find.FindNext()) {
    if (!find.IsDir() || find.IsDot()) continue;
    std::wstring entry = find.FileName();
    const uint32_t handle = nrStringToJob(entry.c_str(), true);
    // "0000002A Flyer" gives handle 0x2A and the name "Flyer". An entry of nine characters or
    // fewer has no name after the handle, so it is passed over like one without a handle.
    if (handle == 0xFFFFFFFFu || entry.size() <= 9) continue;
    // Only an archive scan accepts a job file of another name. In the job folder, such a file
    // counts as no job file, and its folder is kept aside below.
    std::wstring file = FindJobFile(folder + entry + L"/", entry.substr(9), archive != nullptr);
    found.push_back({std::move(entry), handle, std::move(file)});
  }
  // The job files are parsed ahead on worker threads; each job enters the queue here, in
  // folder order, as if each had been parsed in turn.
  std::unique_ptr<JobFileReader> reader;
  if (archive == nullptr) {
    std::vector<std::wstring> files;
    files.reserve(found.size());
    // Folders without a job file go in as empty paths, so that index i means the same folder in
    // found and in the reader.
    for (const Found& f : found) files.push_back(f.file);
    reader = std::make_unique<JobFileReader>(std::move(files), JobFileReader::DefaultWorkers(found.size()));
    jobs_.BeginBatch();
  }
  for (size_t i = 0; i < found.size(); ++i) {
    const Found& f = found[i];
    // A second folder of a handle taken already is left as it is.
    if (archive != nullptr ? archive->FindJob(f.handle) >= 0 : jobs_.HasJob(f.handle)) continue;
    const std::wstring jobFolder = folder + f.entry + L"/";
    const std::wstring name = f.entry.substr(9);
    if (!f.file.empty()) {
      if (archive != nullptr) {
        IndexArchivedJob(*archive, f.handle, name, f.file);
      } else if (TheJobManager* job = LoadFoundJob(name, f.file, reader->Take(i), result)) {
        // Compacted on a reader's thread: this thread leaves the document alone from here on.
        if (job->Job() != nullptr) reader->CompactLater(job->Job());
      }
    } else if (FolderHasEntries(jobFolder)) {
      if (archive != nullptr) {
        LogRes(LOG_WARNING, 1469, {f.entry});
      } else {
        KeepAside(folder, f.entry);
      }
    } else if (!RemoveFolder(jobFolder)) {
      if (Log() != nullptr) Log()->LogSysError();
      LogRes(LOG_ERROR, 1471, {jobFolder});
    }
  }
  // The destructor joins the workers and compacts the documents still waiting. This must happen
  // before the lock is released, since until then the documents of listed jobs may still be
  // changed by the reader.
  reader.reset();
  if (archive == nullptr) jobs_.EndBatch();
  // Only a scan into the manager's own index marks it as scanned; a list supplied by another
  // caller does not.
  if (archive == &archive_) archiveScanned_ = true;
  if (lock) queueLock_.Unlock();
  return result;
}

// ---- Job operations ----

namespace {

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// Keeps the trailing slash, so a file name can be appended directly: "in/Flyer.xml" gives "in/". A
// path without a slash gives an empty folder.
std::wstring FolderOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"/\\");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

std::wstring FileNameOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"/\\");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// A folder that does not replace an existing one: renamed in place (never across file
// systems, where the folder stays where it is).
bool MoveFolderNoReplace(const std::wstring& from, const std::wstring& to) {
  return gRenameNoReplace(from.c_str(), to.c_str());
}

}  // namespace

// Returns the path with the name as spelled on disk, which is what a case-sensitive file system
// needs to open it. The first match in listing order wins; empty when there is none.
std::wstring gFindFileNoCase(const std::wstring& folder, const std::wstring& name) {
  const std::wstring want = Lower(name);
  g_FindFile find;
  for (bool more = find.FindFirst((folder + L"*").c_str()); more; more = find.FindNext()) {
    if (find.IsDir()) continue;
    if (Lower(find.FileName()) == want) return folder + find.FileName();
  }
  return std::wstring();
}

// Takes a job file, and the archive of the same base name beside it, into a new job folder. The
// order is: create the job, move the archive, store and list the job, and only then remove the
// dropped file.
bool TheNetworkManager::ImportJob(const wchar_t* path) {
  const std::wstring file = path != nullptr ? path : L"";
  LogRes(LOG_DEBUG, 1069, {FileNameOf(file)});
  const std::wstring name = FileNameOf(file);
  // The last dot counts, so "a.b.xml" looks for "a.b.zip" and then "a.b.prz". A name without a dot
  // is refused before anything is touched.
  const size_t dot = name.rfind(L'.');
  if (dot == std::wstring::npos) return false;
  const std::wstring folder = FolderOf(file);
  const std::wstring base = name.substr(0, dot);
  std::wstring archive = gFindFileNoCase(folder, base + L".zip");
  if (archive.empty()) archive = gFindFileNoCase(folder, base + L".prz");

  SimpleLockGuard guard(queueLock_);
  TheJobManager* job = jobs_.CreateJobFromFile(file.c_str());
  if (job == nullptr) {
    LogRes(LOG_ERROR, 1070, {name});
    return false;
  }
  // Every failure from here on leaves the drop box as it was and no job folder behind.
  auto discard = [&](bool archiveMoved) {
    // The archive has to be moved back before DiscardFiles, which would otherwise take it along
    // with the job's files.
    if (archiveMoved && !MoveFileNoReplace(job->ArchivePath(), archive)) {
      LogRes(LOG_ERROR, 1071, {job->ArchivePath()});
      return false;  // the archive stays in the job folder rather than being deleted
    }
    job->DiscardFiles();
    delete job;
    return false;
  };
  if (!archive.empty() && !MoveFileNoReplace(archive, job->ArchivePath())) {
    LogRes(LOG_ERROR, 1071, {archive});
    return discard(false);
  }
  // Set before AddJob, so that the flag is part of what is saved.
  if (job->Job() != nullptr && (job->Job()->Flags() & JOB_COMPLETE)) job->Job()->SetFlag(JOB_LEAVEINQUEUE);
  if (!AddJob(job, true)) {
    LogRes(LOG_ERROR, 1379, {job->Name()});
    // At this point a non-empty archive path means that the move above succeeded, so the archive
    // has to go back.
    return discard(!archive.empty());
  }
  RemoveFile(file);
  const std::wstring text = job->HandleText();
  NotifyClients(kUpdateJob, text.c_str());
  NotifyClients(kUpdateJobEnteredQueue, text.c_str());
  return true;
}

std::wstring TheNetworkManager::FindArchiveFolder(uint32_t handle) {
  const std::wstring root = ArchiveFolder();
  const std::wstring prefix = fc::WFormat(L"%08X ", handle);
  g_FindFile find;
  for (bool more = !root.empty() && find.FindFirst((root + L"*").c_str()); more; more = find.FindNext()) {
    if (!find.IsDir() || find.IsDot()) continue;
    const std::wstring entry = find.FileName();
    // The handle's hex digits are compared without regard to case, so "0000002a Flyer" is found
    // for 0x2A too. The result is the bare folder name, without the archive path.
    if (entry.size() > 9 && Lower(entry.substr(0, 9)) == Lower(prefix)) return entry;
  }
  return std::wstring();
}

// Rebuilds the archive index, moves the folder into the job folder and loads the job from there.
// Any failure after the move puts the folder back. It scans without locking, so the caller must
// hold the queue lock.
bool TheNetworkManager::RestoreArchivedJob(uint32_t handle) {
  archive_.Reset();
  if (!ScanJobFolder(&archive_, false)) return false;
  const std::wstring entry = archive_.FindJob(handle) >= 0 ? FindArchiveFolder(handle) : std::wstring();
  if (entry.empty()) {
    LogRes(LOG_ERROR, 1468, {static_cast<int>(handle)});
    return false;
  }
  const std::wstring from = ArchiveFolder() + entry + L"/";
  const std::wstring to = JobFolder() + entry + L"/";
  const std::wstring name = entry.substr(9);
  // Fails when the job folder already has an entry of that name; nothing has been changed on disk
  // by then.
  if (!MoveFolderNoReplace(ArchiveFolder() + entry, JobFolder() + entry)) {
    if (Log() != nullptr) Log()->LogSysError();
    LogRes(LOG_ERROR, 1074, {from});
    return false;
  }
  LogRes(LOG_DEBUG, 1073, {name});
  const std::wstring file = FindJobFile(to, name, true);
  TheJobManager* job = file.empty() ? nullptr : jobs_.LoadJob(file.c_str());
  if (job == nullptr) {
    LogRes(LOG_ERROR, 1074, {file.empty() ? to : file});
    MoveFolderNoReplace(JobFolder() + entry, ArchiveFolder() + entry);
    return false;
  }
  if (job->Job() != nullptr) job->Job()->SetFlag(JOB_LEAVEINQUEUE);
  if (!AddJob(job, true)) {
    delete job;
    MoveFolderNoReplace(JobFolder() + entry, ArchiveFolder() + entry);
    return false;
  }
  // The index entry goes only once the job is listed, so a failed restore leaves it in the index.
  const int index = archive_.FindJob(handle);
  if (index >= 0) archive_.Delete(index, 1);
  const std::wstring text = job->HandleText();
  NotifyClients(kUpdateJob, text.c_str());
  NotifyClients(kUpdateJobEnteredQueue, text.c_str());
  return true;
}

bool TheNetworkManager::ArchiveJob(uint32_t handle) {
  TheJobManager* job = jobs_.FindJob(handle);
  if (job == nullptr) return false;
  // Copied now because the notifications need it after RemoveJob, when the job object is no longer
  // used. Archive comes before RemoveJob, so a job that could not be archived stays in the queue.
  const std::wstring text = job->HandleText();
  if (!job->Archive()) return false;
  jobs_.RemoveJob(handle);
  NotifyClients(kUpdateJob, text.c_str());
  NotifyClients(kUpdateJobLeftQueue, text.c_str());
  return true;
}

bool TheNetworkManager::DeleteArchivedJob(uint32_t handle) {
  // The index is rebuilt from disk first, so the handle is checked against the folders there now.
  // The entry is dropped only after gZapDir succeeded.
  archive_.Reset();
  ScanJobFolder(&archive_, false);
  if (archive_.FindJob(handle) < 0) return false;
  const std::wstring entry = FindArchiveFolder(handle);
  if (entry.empty()) return false;
  const std::wstring folder = ArchiveFolder() + entry + L"/";
  if (!gZapDir(folder.c_str(), nullptr)) return false;
  RemoveFolder(folder);
  archive_.Delete(archive_.FindJob(handle), 1);
  return true;
}

int32_t TheNetworkManager::CloneJob(TheJobManager& source) {
  // The clone is created from the source's file on disk, so the source is saved first to bring its
  // current state into that file.
  source.Save(false);
  TheJobManager* clone = jobs_.CreateJobFromFile(source.JobFilePath().c_str());
  if (clone == nullptr) return -1;
  if (clone->Job() != nullptr) {
    const std::wstring description = FormatRes(1234, {}) + L" " + source.Name();
    clone->Job()->SetDescription(description.c_str());
  }
  // A source without an archive is cloned without one. The archive is copied, not moved, as the
  // source keeps its own; if copying fails, the clone's files and object are both discarded.
  if (gIsFile(source.ArchivePath().c_str()) && !CopyFileReplace(source.ArchivePath(), clone->ArchivePath())) {
    LogRes(LOG_ERROR, 1071, {source.ArchivePath()});
    clone->DiscardFiles();
    delete clone;
    return -1;
  }
  if (!AddJob(clone, true)) {
    clone->DiscardFiles();
    delete clone;
    return -1;
  }
  const std::wstring text = clone->HandleText();
  NotifyClients(kUpdateJob, text.c_str());
  NotifyClients(kUpdateJobEnteredQueue, text.c_str());
  // Callers tell failure by -1, which is the same bit pattern as the handle 0xFFFFFFFF that the
  // folder scan rejects.
  return static_cast<int32_t>(clone->Handle());
}
