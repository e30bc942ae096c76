// Log files: nrSysLog (one levelled, rotating log file with callbacks), nrLogMessage (one
// entry and its file line) and the process's one writer thread.
//
// Callers only queue (Flush excepted): Log, LogRes and nrSysLog::GlobalLog append an entry in
// memory and wake the writer thread, which hands each entry to the log's callbacks (every
// level), echoes it on the standard output when ZT_MSG_ECHO_TO_SHELL asks for it, and appends
// the entries whose level is in the mask to the file, once per log and pass. A file that grows
// past the maximum size is rotated at the next pass: ".1" is the newest old file, ".9" the
// oldest kept.
//
// File line: "YYYY/MM/DD hh:mm:ss TAG text" (TAG is ERR, WRN, INF, PRG or DBG), each line
// ended by CR LF. The encoding is a property of the log: UTF-16LE starting with FF FE, or
// UTF-8 ("narrow"). Open(file, callback) chooses UTF-16LE for the manager's and the render
// server's logs ("quillstone.log", "quillstoneServer.log") and narrow for any other name;
// a job log, which the manager and its clients read as UTF-16LE, is opened with the
// encoding given explicitly.
//
// The first nrSysLog a process constructs becomes its global log and starts the writer
// thread; destroying it writes what is still pending (its final "Log Complete." included),
// stops the thread and hands GlobalLog back to its fall-backs until another log is made.
//
// Locks: a log's write lock is held from taking its pending entries until they are in its
// file (by the writer thread or by Flush), so a Flush waits only for a write of its own log
// under way, never for the writer's work on other logs; its entries lock guards its pending
// entries; its callback lock is held while callbacks run (so RemoveCallBack returning means
// the callback is no longer called), and its file lock while its file is written or read.
// Order: the writer's pass lock, then the write lock, then the others. Callbacks run on the
// writer thread; a callback may log again but must not wait for another thread that logs.
//
// A log is in the writer's queue at most once: queuing an entry wakes the writer only when
// the log was not waiting for it already, so a burst of entries costs one wake-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <initializer_list>
#include <string>
#include <vector>

#include "foundation/core/cstr.h"
#include "foundation/core/glist.h"
#include "foundation/core/globallog.h"
#include "foundation/core/sync.h"
#include "foundation/core/timetext.h"
#include "foundation/core/wformat.h"

struct stat;

// The log settings of the configuration file (element LogCfg): five level flags and the
// rotation size. Stored and sent as six 32-bit values in this order.
struct LogSettings {
  int32_t LogError;
  int32_t LogWarning;
  int32_t LogInfo;
  int32_t LogDebug;
  int32_t LogDebugex;
  uint32_t LogMaxFileSize;  // bytes; 0 never rotates
};
static_assert(sizeof(LogSettings) == 24, "LogSettings is six 32-bit values");

enum class nrLogEncoding {
  Narrow,   // UTF-8
  Utf16LE,  // UTF-16 little-endian, the file starting with FF FE
};

// A run of entries whose texts are made only when they are written (on the writer thread or
// in a Flush): count texts, the i-th appended to out by text(i, out). What text reads must
// not change once the run is queued (a copy taken for it).
struct nrLogLineSource {
  size_t count = 0;
  std::function<void(size_t, std::wstring&)> text;
};

// One entry: level, local time and text; or a run of entries of one level and time whose
// texts a line source makes.
class nrLogMessage {
 public:
  nrLogMessage();  // level 8, time zero, empty text
  nrLogMessage(int level, const wchar_t* text);  // the time is now
  nrLogMessage(int level, std::wstring&& text, const tag_GTIME& time);
  nrLogMessage(int level, std::shared_ptr<const nrLogLineSource> source, const tag_GTIME& time);
  // Reads a file line. A line that does not match the format is logged as an error in the
  // global log and kept whole as the text of a debug-level entry.
  explicit nrLogMessage(const wchar_t* fileLine);

  int getLevel() const { return level_; }
  tag_GTIME getTime() const { return time_; }
  const wchar_t* getMessage() const { return text_.c_str(); }
  const wchar_t* getLevelString() const;
  // "YYYY/MM/DD hh:mm:ss".
  std::wstring getTimeString() const;
  // The whole file line (without its line end).
  std::wstring toFileEntry() const;
  // The run's source, or null for a single entry.
  const nrLogLineSource* source() const { return source_.get(); }

 private:
  int level_;
  tag_GTIME time_;
  std::wstring text_;
  std::shared_ptr<const nrLogLineSource> source_;
};

// The callbacks of one log, in registration order; not owned.
class nrCBCollection : public gList<nrSysLogCB*, 0> {};

class nrSysLog : public nrSysLogBase {
 public:
  // Mask 1 (errors), maximum size 0xA00000, path "/nrlog.log", no callbacks. Becomes the
  // global log when the process has none.
  nrSysLog();
  ~nrSysLog() override;

  // Adds the callback (null is ignored) and sets the path, choosing the encoding by name.
  virtual void Open(const wchar_t* file, nrSysLogCB* callback);
  // The same with the encoding given.
  void Open(const wchar_t* file, nrSysLogCB* callback, nrLogEncoding encoding);
  virtual void AddCallBack(nrSysLogCB* callback);     // once per call; null ignored
  virtual void RemoveCallBack(nrSysLogCB* callback);  // every occurrence; null ignored
  // Null: every level (progress included). Otherwise the flags' levels (never progress)
  // and the maximum size.
  virtual void SetConfig(const LogSettings* settings);
  // Resource string id as the format, checked against the arguments given.
  template <class... Args>
  void LogRes(int level, int id, const Args&... args) {
    const fc::FmtArg list[] = {fc::FmtArg(args)..., fc::FmtArg(0)};
    LogResArgs(level, id, list, sizeof...(Args));
  }
  virtual void LogResArgs(int level, int id, const fc::FmtArg* args, size_t count);
  // Formats printf-style (cut at 1023 characters) and queues the entry.
  virtual void Log(int level, const wchar_t* format, ...);
  virtual void Reserved(int) {}
  // Queues the text of the last system error at level 1.
  virtual void LogSysError();
  // LogComplete on every callback.
  virtual void NotifyComplete();
  // Deletes the file when it exists, with every entry queued before the call (they are
  // written to it first, for the callbacks) and the lines a failed write kept: the next
  // line begins a new file.
  virtual void DeleteFile();
  virtual const wchar_t* FileName();
  virtual void SetMaxSize(int bytes);
  virtual int GetMaxSize();

  // Whether an entry of that level would reach anyone: the file (the level is in the
  // mask), a callback (they take every level) or the echo on the standard output. A caller
  // may skip formatting an entry that would not.
  bool Wants(int level) const;

  void SetEncoding(nrLogEncoding encoding);
  nrLogEncoding Encoding() const { return encoding_.load(); }
  uint32_t Mask() const { return mask_.load(); }

  // Appends the file's entries, then copies of the entries still pending (oldest first).
  void GetMessages(std::deque<nrLogMessage>& out);

  // Queues one entry (an empty or null text becomes "#??#"); the caller never waits.
  void Queue(int level, const wchar_t* text);
  // Queues the texts as entries of one level and one time stamp, in order (the texts are
  // moved from; each is kept as Queue keeps it): a long run of lines at one lock.
  void QueueLines(int level, std::vector<std::wstring>& texts);
  // Queues a run of entries of one level and time stamp whose texts are made when they are
  // written: a long block (a job's task status) costs its caller no text at all.
  void QueueLineSource(int level, std::shared_ptr<const nrLogLineSource> source);
  // Writes what is pending now, on the calling thread, after the writer's pass under way.
  // True when the file holds every entry queued before the call (for a record that must be
  // in its file before it is acknowledged); false when a write failed. Callbacks run on the
  // calling thread.
  bool Flush();
  // With keep set, the lines a failed write could not put in the file are kept and written
  // first by the next write (a job log: completions that are not acknowledged until they
  // are stored); without it (the default) they are dropped and the failure logged.
  void SetKeepUnwritten(bool keep) { keepUnwritten_.store(keep); }

  // For tests: ZT_MSG_ECHO_TO_SHELL is read again at the next use.
  static void ReloadEchoSettingForTests();
  // For tests: waits for a pass of the writer under way and writes what is still pending
  // on the calling thread, so the file shows every entry queued so far.
  void FlushForTests();

 protected:
  void QueueGlobalEntry(uint32_t level, const wchar_t* text) override;
  uint32_t LevelMask() const override { return mask_.load(); }

 private:
  friend class nrLogThread;

  // Writes the pending entries (the writer's step for one log). Takes the write lock.
  // False when a write failed (lines kept for the next write, or dropped).
  bool WritePending();
  // Adds the log to the writer's queue unless it waits there already.
  void WakeWriter();
  // Takes callbackLevels_ again from the callbacks. Callback lock held.
  void CountCallbacks();
  void Rotate();
  // Appends lines already in the file's encoding to the file, rotating it first when it
  // is past its maximum size; false (and logged once until a write succeeds again) when
  // they are not all in it. Write lock held.
  bool WriteToFile(const std::string& encoded);
  // The append itself; found is what stat said of the file before (null when it was
  // missing or is started afresh). A failed append leaves no part of its lines in the file,
  // and an append to a file whose last line is unfinished (a write cut off before this log
  // knew the file) starts on a new line: a torn line never joins the next one.
  bool AppendLines(const std::wstring& path, const std::string& encoded, const struct stat* found, bool fresh);

  SimpleLock writeLock_;
  SimpleLock entriesLock_;
  SimpleLock callbackLock_;
  SimpleLock fileLock_;
  std::atomic<bool> closing_{false};
  // Guarded by entriesLock_. A vector, which holds no memory while empty: every job has a
  // log, and most of them are idle.
  std::vector<nrLogMessage> pending_;
  nrCBCollection callbacks_;           // guarded by callbackLock_
  std::atomic<uint32_t> callbackLevels_{0};  // the levels any callback takes, read without the lock
  std::atomic<uint32_t> mask_{1};
  std::atomic<int> maxSize_{0xA00000};
  std::wstring path_;                  // guarded by fileLock_
  // The file as this log's last write left it (a UTF-16 log's beginning with FF FE, every
  // line ended): the next write checks the file for its mark and its last line end only
  // when what is under its name is not that file any more (another file, size or
  // modification time). Guarded by fileLock_.
  struct MarkedFile {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNs = 0;
  };
  MarkedFile marked_;
  bool writeFailed_ = false;           // the last write failed (logged); guarded by fileLock_
  // Lines, in the file's encoding, that a failed write could not put in the file and that
  // the next write puts first (keepUnwritten_ only). Guarded by writeLock_.
  std::string unwritten_;
  std::atomic<bool> keepUnwritten_{false};
  bool dropped_ = false;  // lines dropped since the last Flush; guarded by writeLock_
  bool queued_ = false;                // in the writer's queue; guarded by the queue lock
  std::atomic<nrLogEncoding> encoding_{nrLogEncoding::Narrow};
  int rotations_ = 10;
  bool global_ = false;
};
