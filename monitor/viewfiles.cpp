// View files written and read, and the recent-views list kept in RecentViews.
#include "monitor/viewfiles.h"

#include "foundation/core/globallog.h"

namespace monitor {

namespace {

// The entries of the list in order (empty ones included).
std::vector<std::wstring> Entries(const std::wstring& list) {
  // A trailing ";" adds no empty entry, because start then equals the size and the loop ends:
  // "a;;b;" gives "a", "" and "b".
  std::vector<std::wstring> out;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(L';', start);
    // A last entry without its ";" still counts, as can remain after RecentViewsWith has cut the
    // list in the middle of a path.
    if (end == std::wstring::npos) end = list.size();
    out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::wstring RecentViewsWith(const std::wstring& list, const std::wstring& path) {
  // An older occurrence of path stays in the list here; BuildRecentViews drops such repeats later.
  std::wstring out = path + L";" + list;
  if (out.size() > kRecentViewsMax) out.resize(kRecentViewsMax);
  return out;
}

bool RemoveRecentView(std::wstring& list, const std::wstring& path) {
  const size_t at = list.find(path + L";");
  if (at == std::wstring::npos) return false;
  list.erase(at, path.size() + 1);
  return true;
}

// Rebuilds the list while it collects the items, so menu positions and RecentViewEntry indices
// agree afterwards. For example "a;b;a;;c" yields the items a, b and c, and list becomes "a;b;c;".
std::vector<std::wstring> BuildRecentViews(std::wstring& list) {
  std::vector<std::wstring> items;
  std::wstring kept;
  for (const std::wstring& entry : Entries(list)) {
    // Stopping here also drops the remaining entries from the stored list, since only kept
    // survives.
    if (items.size() == 5) break;
    if (entry.empty() || kept.find(entry + L";") != std::wstring::npos) continue;
    items.push_back(entry);
    kept += entry + L";";
  }
  list = kept;
  return items;
}

std::wstring RecentViewEntry(const std::wstring& list, int index) {
  // The index counts empty and repeated entries too, so it matches the menu only on a list that
  // BuildRecentViews has rewritten.
  const std::vector<std::wstring> entries = Entries(list);
  if (index < 0 || static_cast<size_t>(index) >= entries.size()) return {};
  return entries[static_cast<size_t>(index)];
}

std::wstring RecentViewFolder(const std::wstring& list, const std::wstring& fallback) {
  const size_t at = list.find(L';');
  // A list without ";" or with an empty first entry gives the fallback.
  return at != std::wstring::npos && at >= 1 ? list.substr(0, at) : fallback;
}

bool SaveViewFile(const std::wstring& path, MonitorSettings& settings, const CGSerialList& serials,
                  std::wstring& error) {
  // The new recent list goes into a copy, so that the file can be written with it while the
  // caller's settings stay untouched if any later step fails.
  MonitorSettings saved = settings;
  saved.RecentViews = RecentViewsWith(settings.RecentViews, path);
  nrXml document;
  if (!document.OpenWrite(path.c_str())) {
    error = L"The view file " + path + L" cannot be created.";
    return false;
  }
  document.createBasic();
  TiXmlNode* root = document.ResetPath(kViewRootPath);
  // The chain stops at the first failure, so Write is not reached without a root or after the
  // window settings failed.
  bool ok = root != nullptr && SaveWindowSettings(document, root, saved, serials) && document.Write();
  // Close puts the written file in place; without a write the old file stays.
  if (!document.Close()) ok = false;
  if (!ok) {
    error = L"The view could not be written to " + path + L".";
    nrSysLogBase::GlobalLog(LOG_ERROR, L"Saving the view to %s failed.", path.c_str());
    return false;
  }
  settings.RecentViews = saved.RecentViews;
  return true;
}

bool LoadViewFile(const std::wstring& path, MonitorSettings& settings,
                  const std::function<void(nrXml&, TiXmlNode*)>& loadColumns) {
  // Taken before the load, so that the list put back at the end is the user's own, whatever the
  // view file brings into settings.
  const std::wstring previous = settings.RecentViews;
  nrXml document;
  TiXmlNode* root = nullptr;
  if (document.OpenRead(path.c_str())) root = document.FindPath(kViewRootPath);
  document.Close();
  // One test covers both failures: root stays null when the file cannot be opened and when it has
  // no view root.
  if (root == nullptr) {
    RemoveRecentView(settings.RecentViews, path);
    return false;
  }
  LoadWindowSettings(document, root, settings);
  if (loadColumns) loadColumns(document, root);
  settings.RecentViews = RecentViewsWith(previous, path);
  return true;
}

}  // namespace monitor
