// CGJobLogCache: the monitor's copies of job logs in the temporary folder, and the error
// list cut out of a log text.
//
// Each entry names a job and the file that holds the log text fetched so far. The first
// showing of a job's errors fetches the whole log (GetJobLog) and saves it; later showings
// load the file and ask the manager only for the newer lines (UpdateJobLog). A file that
// can no longer be loaded drops its entry and the whole log is fetched again.
//
// File names: "<temp folder><job name>_<handle as 8 hex digits>.log". The job name comes
// from whoever submitted the job, so it is made harmless first: path separators, ':',
// control characters and leading dots become '_', and the name is cut so the whole path
// stays within 255 characters. Files are written and deleted only when their path lies
// directly inside the temporary folder.
//
// Error blocks in the log text: a line prefix of 20 characters (date, blank, time, blank),
// "ERR TS:", the task number as eight digits, " SR:", the server name, "ER:" and the
// error text, which ends at the line end or, for a multi-line text, 20 characters before
// a later "ERR END". A text longer than 256 characters ends the list.
//
// User-interface thread only; no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datamodel/api/managerapi.h"
#include "monitor/frameviews.h"

namespace monitor {

// One error row of the errors tab.
struct LogError {
  int32_t task = 0;
  std::wstring server;  // at most 255 characters
  std::wstring text;    // at most 256 characters
  std::wstring date;    // the date and/or time cell, at most 63 characters
};

// An error text as one line for a cell: the line ends that close it go, each line end within
// it (CR LF or LF) becomes a blank.
std::wstring OneLine(std::wstring text);

// The error blocks of a log text in order (each text one line).
std::vector<LogError> ParseLogErrors(const std::wstring& log, bool showDate, bool showTime);

// The cache file of a job, or empty when the temporary folder leaves no room for one.
std::wstring LogCacheFileName(const std::wstring& tempDir, const std::wstring& jobName, uint32_t handle);

class CGJobLogCache : public JobLogCache {
 public:
  struct Entry {
    uint32_t job = 0;
    std::wstring file;
  };

  // tempDir: the temporary folder (a trailing separator is added when missing).
  explicit CGJobLogCache(std::wstring tempDir);
  // The files still named go with the cache (the end of the program).
  ~CGJobLogCache() override { RemoveAll(); }
  CGJobLogCache(const CGJobLogCache&) = delete;
  CGJobLogCache& operator=(const CGJobLogCache&) = delete;

  int FindJob(uint32_t handle) const;
  // Deletes the entry's file (when it exists inside the temporary folder) and the entry.
  void RemoveAt(int index);
  void RemoveJob(uint32_t handle) override { RemoveAt(FindJob(handle)); }
  // Every entry and its file (a full reload; the end of the program).
  void RemoveAll() override;
  int Count() const { return static_cast<int>(entries_.size()); }
  const Entry& At(int index) const { return entries_[index]; }

  // The job's log text as far as it is known; empty when nothing could be had.
  std::wstring LogText(nrManagerApi& api, uint32_t handle, const std::wstring& jobName);

 private:
  bool InsideTemp(const std::wstring& path) const;

  std::wstring tempDir_;
  std::vector<Entry> entries_;
};

}  // namespace monitor
