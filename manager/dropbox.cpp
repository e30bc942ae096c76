// The drop-box thread and the import of a dropped archive.
#include "manager/dropbox.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cwctype>
#include <vector>

#include "foundation/core/textcodec.h"
#include "foundation/logs/nrsyslog.h"
#include "foundation/system/files.h"
#include "foundation/system/fileops.h"
#include "manager/themanager.h"

namespace {

// Bounds how late Run notices that the pass interval has elapsed; a stop does not wait for it,
// because Stop sets the event.
constexpr uint32_t kWaitSliceMs = 333;

bool EndsWithNoCase(const std::wstring& text, const wchar_t* suffix) {
  const std::wstring s = suffix;
  if (text.size() < s.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::towlower(text[text.size() - s.size() + i]) != std::towlower(s[i])) return false;
  }
  return true;
}

}  // namespace

PeekDropBox::PeekDropBox(TheNetworkManager* manager) : manager_(manager) { SetThreadName("mgr-dropbox"); }

PeekDropBox::~PeekDropBox() {
  // The thread reads from notices_, so it must have ended before the descriptor is closed.
  Stop();
  if (notices_ >= 0) ::close(notices_);
}

void PeekDropBox::Stop() {
  // Set before the event, because Run tests stop_ as soon as it wakes.
  stop_ = true;
  wake_.set();
  Join();
}

void PeekDropBox::Run() {
  nrSysLog* log = manager_->Log();
  if (log != nullptr) log->LogRes(LOG_DEBUGEX, 1065);
  // Watched from the start: a job closed in the folder before the first pass is taken by it.
  const std::wstring folder = Folder();
  if (!folder.empty()) ReadNotices(folder);
  Timer timer(intervalMs_);
  timer.StartTimer();
  while (!stop_) {
    wake_.timedWait(kWaitSliceMs);
    if (stop_) break;
    if (!timer.IsTimeout()) continue;
    Pass();
    timer.StartTimer();
  }
  if (log != nullptr) log->LogRes(LOG_DEBUGEX, 1066);
}

bool PeekDropBox::Complete(const std::wstring& path) const {
  // A file must be in the current listing, and then either a close or move-in notice vouches for
  // it or its size and time match the previous pass. Without notices, a file seen with 100, 250
  // and 250 bytes is complete at the third pass, if its time also held still between the last two.
  const auto now = current_.find(path);
  if (now == current_.end()) return false;
  if (closed_.count(path) != 0) return true;
  const auto before = previous_.find(path);
  return before != previous_.end() && now->second == before->second;
}

void PeekDropBox::ReadNotices(const std::wstring& folder) {
  // This branch only opens the watch; notices are read from the next call on. Paths in closed_
  // belong to the old folder and are dropped with it. After a failure notices_ stays -1, so the
  // next pass tries again.
  if (notices_ < 0 || watched_ != folder) {
    if (notices_ >= 0) ::close(notices_);
    closed_.clear();
    watched_ = folder;
    notices_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Without notices every file waits for the two passes.
    if (notices_ >= 0 &&
        ::inotify_add_watch(notices_, fc::WideToUtf8(folder).c_str(),
                            IN_CLOSE_WRITE | IN_MOVED_TO | IN_MODIFY | IN_DELETE | IN_MOVED_FROM) < 0) {
      ::close(notices_);
      notices_ = -1;
    }
    return;
  }
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(notices_, buffer, sizeof buffer);
    // The descriptor is non-blocking, so the read fails once the queue is drained, and that ends
    // the loop.
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Records vary in length: len counts the name after the header, padding included. Moving on
      // before the mask is tested keeps the continue statements below from reading the same record
      // again.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        // Notices were lost: whatever was closed must now prove itself over two passes.
        closed_.clear();
        continue;
      }
      if (event->len == 0) continue;
      const std::wstring path = folder + fc::Utf8ToWide(event->name);
      if ((event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0) {
        closed_.insert(path);
      } else {
        closed_.erase(path);  // written again, deleted or moved away
      }
    }
  }
}

std::wstring PeekDropBox::Folder() const {
  if (manager_->SystemPath() == nullptr || manager_->SystemPath()->DropBox() == nullptr) return {};
  std::wstring folder = manager_->SystemPath()->DropBox();
  // Both ReadNotices and Pass build paths as folder plus name, so the separator is needed for the
  // paths and for their keys to match.
  if (!folder.empty() && folder.back() != L'/' && folder.back() != L'\\') folder += L'/';
  return folder;
}

bool PeekDropBox::Pass() {
  const std::wstring folder = Folder();
  if (folder.empty()) return false;
  ReadNotices(folder);
  // The last listing becomes the one that Complete compares against. The clear is needed because a
  // moved-from map has no guaranteed content.
  previous_ = std::move(current_);
  current_.clear();
  std::vector<std::wstring> files;
  for (const std::wstring& name : ListFiles(folder)) {
    const std::wstring path = folder + name;
    int64_t size = 0;
    int64_t modified = 0;
    if (!gFileStamp(path.c_str(), &size, &modified)) continue;
    current_[path] = {size, modified};
    files.push_back(path);
  }
  auto complete = [this](const std::wstring& path) { return Complete(path); };
  // The order is .zip, then .prz, then plain .xml. The first successful import ends the pass, so a
  // pass takes in at most one job; a file that fails does not hold up those after it.
  for (const wchar_t* ext : {L".zip", L".prz"}) {
    for (const std::wstring& path : files) {
      if (stop_) return false;
      if (EndsWithNoCase(path, ext) && Complete(path) && manager_->ImportDropBoxFile(path.c_str(), complete)) {
        return true;
      }
    }
  }
  for (const std::wstring& path : files) {
    if (stop_) return false;
    if (EndsWithNoCase(path, L".xml") && Complete(path) && manager_->ImportJob(path.c_str())) return true;
  }
  return false;
}

bool TheNetworkManager::ImportDropBoxFile(const wchar_t* archive,
                                          const std::function<bool(const std::wstring&)>& complete) {
  const std::wstring path = archive != nullptr ? archive : L"";
  LogRes(LOG_DEBUG, 1067, {path});
  const size_t slash = path.find_last_of(L"/\\");
  const size_t dot = path.rfind(L'.');
  // A dot before the last slash belongs to a folder name: in "/in.d/job" the dot is at 3 and the
  // slash at 5, so there is no extension to replace.
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return false;
  const std::wstring folder = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
  // For "/drop/job1.zip" the folder is "/drop/" (6 characters) and the dot is at 10, so base is
  // the 4 characters "job1" and the job file sought is "job1.xml".
  const std::wstring base = path.substr(folder.size(), dot - folder.size());
  const std::wstring jobFile = gFindFileNoCase(folder, base + L".xml");
  // The job file must pass the completeness check on its own, as it may still be being written
  // when the archive is done. An empty callback skips the check.
  if (!jobFile.empty() && (!complete || complete(jobFile))) return ImportJob(jobFile.c_str());
  LogRes(LOG_DEBUG, 1068, {path});
  return false;
}
