// JobFileReader: parses the job files of the job folder scan at start on a few worker
// threads, and hands each parsed job to the scan in the order the files were given; it
// compacts the documents of the jobs made from them (nrXml::Compact) on the same threads.
//
// Parsing a job file (reading it, building its document and its record) needs nothing of the
// manager, so it runs ahead of the scan on threads named "mgr-jobload"; everything that
// touches the queue, the plug-ins, the logs and the job folders stays on the scan's thread
// and in folder order. The scan's thread parses too whenever the file it waits for has not
// been taken by a worker, so the reader gets on without any worker (few files, or a thread
// that could not start).
//
// The workers parse at most kLookAhead files beyond the one the scan takes: a parsed job
// waiting to be taken holds its whole record, and memory touched once costs its page faults
// for good. Threads are woken only when they can go on (a worker that got ahead, when the
// scan is halfway back; the scan, by the worker that finishes the file it waits for).
//
// Compacting a document (printing it and freeing its nodes) costs about as much as reading
// the job into the queue, so the scan hands it back (CompactLater) instead of doing it: a
// worker takes it before its next file, or while it waits for room; the destructor does what
// is left, on the scan's thread.
//
// Threads: 0 to 3 "mgr-jobload" workers, from the constructor until the destructor joins
// them (a destructor that runs before every file was taken stops them after the file or
// document each one is working on). They take no manager lock; the reader's own mutex
// guards the results and the documents handed back. A document handed back belongs to the
// reader until its destructor returns: the scan leaves it alone (the queue lock, held by the
// scan throughout, keeps everyone else away).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class nrCJob;
class nrXml;

class JobFileReader {
 public:
  // Starts parsing the files (an empty path is skipped: its result is null). workers is
  // the most worker threads to start; fewer are started for few files.
  JobFileReader(std::vector<std::wstring> files, unsigned workers);
  ~JobFileReader();
  JobFileReader(const JobFileReader&) = delete;
  JobFileReader& operator=(const JobFileReader&) = delete;

  // The parsed job of file index, waiting for it when needed; null when the file did not
  // load (or its path was empty). Rethrows what parsing it threw. Each index once.
  std::unique_ptr<nrCJob> Take(size_t index);

  // Has the document compacted on a worker, at the latest in the destructor. The caller
  // does not touch it until then.
  void CompactLater(nrXml* document);

  // The workers a reader of that many files starts at most on this machine: none for a
  // few files, else one fewer than the processors, at most 3.
  static unsigned DefaultWorkers(size_t files);

  static constexpr size_t kLookAhead = 32;

 private:
  struct Result {
    bool done = false;
    std::unique_ptr<nrCJob> job;
    std::exception_ptr error;
  };
  // Claims the next file not yet claimed and parses it (a worker first waits until it is
  // within the look-ahead); false when none is left or the reader stops.
  bool ParseNext(bool worker);
  // Compacts the next document handed back; false when there is none.
  bool CompactNext();
  bool HasDocumentToCompact() const { return compacted_ < toCompact_.size(); }
  void Work();

  std::vector<std::wstring> files_;
  std::vector<Result> results_;  // guarded by mutex_ (each slot written once)
  std::vector<nrXml*> toCompact_;  // guarded by mutex_: handed back, in order
  size_t compacted_ = 0;           // guarded by mutex_: how many of toCompact_ were taken
  std::atomic<size_t> next_{0};
  // Guarded by mutex_: the index the scan takes or waits for, whether it waits, and how many
  // workers wait for room.
  size_t taken_ = 0;
  bool scanWaiting_ = false;
  int waitingWorkers_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable ready_;  // a result is done
  std::condition_variable room_;   // the scan moved on, or the reader stops
  std::vector<std::thread> workers_;
};
