// The drop box: a thread that looks at the manager's drop-box folder every DropBoxInterval
// and imports the jobs dropped there (a job file "*.xml", optionally with its archive
// "*.zip" or "*.prz" of the same base name; names compared without case).
//
// A file is taken only once it is complete: its writer on this machine has closed it (or moved
// it in) and it has not changed since, as the folder's change notices (inotify) tell; or, for a
// writer the notices do not see (a copy over a network file system), its size and modification
// time are the same as at the previous pass, so a file still being copied waits for a later
// pass. At most one job is imported per pass. A failed import leaves the files where they are;
// they are tried again on later passes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "foundation/core/sync.h"

class TheNetworkManager;

class PeekDropBox : public SimpleThread {
 public:
  explicit PeekDropBox(TheNetworkManager* manager);
  ~PeekDropBox() override;

  // The pause between passes, taken from the settings before the thread starts: the
  // settings may be rewritten by a client session while the thread runs.
  void SetInterval(uint32_t ms) { intervalMs_ = ms; }
  void Run() override;
  // Ends the thread (within one wait) and waits for it.
  void Stop();
  // One pass over the folder; true when a job was imported.
  bool Pass();

 private:
  // Whether the file was closed by its writer (or moved in) since its last change, or was seen
  // with the same size and time at the previous pass.
  bool Complete(const std::wstring& path) const;
  // Watches the drop-box folder for closed and changed files, once it is known; reads the
  // notices that arrived since the last call.
  void ReadNotices(const std::wstring& folder);
  // The drop-box folder, ending with "/"; empty when the manager has none.
  std::wstring Folder() const;

  TheNetworkManager* manager_;
  uint32_t intervalMs_ = 500;
  std::atomic<bool> stop_{false};
  gEvent wake_{false};
  std::map<std::wstring, std::pair<int64_t, int64_t>> previous_;  // path: size, mtime (ns)
  std::map<std::wstring, std::pair<int64_t, int64_t>> current_;
  int notices_ = -1;               // the inotify descriptor, or -1
  std::wstring watched_;           // the folder it watches
  std::set<std::wstring> closed_;  // paths closed after writing (or moved in), unchanged since
};
