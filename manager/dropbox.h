// The drop box: a thread that looks at the manager's drop-box folder every DropBoxInterval
// and imports the jobs dropped there (a job file "*.xml", optionally with its archive
// "*.zip" or "*.prz" of the same base name; names compared without case).
//
// A file is taken only once it is complete: its size and modification time are the same
// as at the previous pass, so a file still being copied waits for a later pass. At most
// one job is imported per pass. A failed import leaves the files where they are; they are
// tried again on later passes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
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
  // Whether the file was seen with the same size and time at the previous pass.
  bool Complete(const std::wstring& path) const;

  TheNetworkManager* manager_;
  uint32_t intervalMs_ = 500;
  std::atomic<bool> stop_{false};
  gEvent wake_{false};
  std::map<std::wstring, std::pair<int64_t, int64_t>> previous_;  // path: size, mtime (ns)
  std::map<std::wstring, std::pair<int64_t, int64_t>> current_;
};
