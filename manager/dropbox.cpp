// The drop-box thread and the import of a dropped archive.
#include "manager/dropbox.h"


#include <algorithm>
#include <cwctype>
#include <vector>

#include "foundation/logs/nrsyslog.h"
#include "foundation/system/files.h"
#include "foundation/system/fileops.h"
#include "manager/themanager.h"

namespace {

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

PeekDropBox::~PeekDropBox() { Stop(); }

void PeekDropBox::Stop() {
  stop_ = true;
  wake_.set();
  Join();
}

void PeekDropBox::Run() {
  nrSysLog* log = manager_->Log();
  if (log != nullptr) log->LogRes(LOG_DEBUGEX, 1065);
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
  const auto now = current_.find(path);
  const auto before = previous_.find(path);
  return now != current_.end() && before != previous_.end() && now->second == before->second;
}

bool PeekDropBox::Pass() {
  if (manager_->SystemPath() == nullptr || manager_->SystemPath()->DropBox() == nullptr) return false;
  std::wstring folder = manager_->SystemPath()->DropBox();
  if (folder.empty()) return false;
  if (folder.back() != L'/' && folder.back() != L'\\') folder += L'/';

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
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return false;
  const std::wstring folder = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
  const std::wstring base = path.substr(folder.size(), dot - folder.size());
  const std::wstring jobFile = gFindFileNoCase(folder, base + L".xml");
  if (!jobFile.empty() && (!complete || complete(jobFile))) return ImportJob(jobFile.c_str());
  LogRes(LOG_DEBUG, 1068, {path});
  return false;
}
