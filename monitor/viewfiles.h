// View files and the recent-views list: a view file is an XML document with the root
// "QueueMonitorView" holding the window keys of the settings and the column layouts of the
// registered column choosers; RecentViews lists full paths, each followed by ";", the most
// recent first.
//
// Saving writes the whole document to a temporary file that replaces the chosen one only
// when it was written whole; RecentViews names the file only after that succeeded, and a
// failure comes back as a message for the user. Loading a file that is missing or has no
// view root removes it from RecentViews and changes nothing else.
//
// User-interface thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "foundation/xml/nrxml.h"
#include "monitor/monitorsettings.h"

namespace monitor {

constexpr const wchar_t* kViewRootPath = L"/QueueMonitorView";
// The recent list is formatted in a buffer of 512 characters: longer lists are cut there.
constexpr size_t kRecentViewsMax = 511;

// path ";" list, cut to kRecentViewsMax characters.
std::wstring RecentViewsWith(const std::wstring& list, const std::wstring& path);
// Removes the first occurrence of path ";"; false when there is none.
bool RemoveRecentView(std::wstring& list, const std::wstring& path);
// The menu's entries: the first five distinct non-empty entries; list becomes exactly them.
std::vector<std::wstring> BuildRecentViews(std::wstring& list);
// Entry number index (from 0); empty when there is none.
std::wstring RecentViewEntry(const std::wstring& list, int index);
// The initial folder of the file dialogs: the most recent file, or fallback.
std::wstring RecentViewFolder(const std::wstring& list, const std::wstring& fallback);

// Writes the view of settings (RecentViews as it will be after the save) and the serials to
// path. True: settings.RecentViews names path first. False: settings unchanged, error holds
// the message.
bool SaveViewFile(const std::wstring& path, MonitorSettings& settings, const CGSerialList& serials,
                  std::wstring& error);

// Reads the window keys of the view file into settings and hands the document and its root
// to loadColumns (may be empty). False when the file cannot be read or has no view root:
// the path leaves RecentViews. True: RecentViews names path first, followed by the list as
// it was before the load.
bool LoadViewFile(const std::wstring& path, MonitorSettings& settings,
                  const std::function<void(nrXml&, TiXmlNode*)>& loadColumns);

}  // namespace monitor
