// Parsing the job files of the start-up scan ahead of it on worker threads.
#include "manager/jobread.h"

#include <algorithm>
#include <utility>

#include "datamodel/jobs/job.h"
#include "foundation/xml/nrxml.h"
#include "platform/thread/threadname.h"

namespace {

// Fewer files than this are parsed on the scan's thread alone: starting threads would cost
// more than it saves.
constexpr size_t kFilesForWorkers = 16;
constexpr unsigned kMostWorkers = 3;

}  // namespace

unsigned JobFileReader::DefaultWorkers(size_t files) {
  if (files < kFilesForWorkers) return 0;
  const unsigned processors = std::thread::hardware_concurrency();
  return std::min(kMostWorkers, processors > 1 ? processors - 1 : 1u);
}

JobFileReader::JobFileReader(std::vector<std::wstring> files, unsigned workers)
    : files_(std::move(files)), results_(files_.size()) {
  workers = static_cast<unsigned>(std::min<size_t>(workers, files_.size()));
  for (unsigned i = 0; i < workers; ++i) {
    try {
      workers_.emplace_back([this] {
        fcplatform::SetCurrentThreadName("mgr-jobload");
        Work();
      });
    } catch (...) {
      break;  // the scan's thread parses what no worker takes
    }
  }
}

JobFileReader::~JobFileReader() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stop_ = true;
  }
  room_.notify_all();
  for (std::thread& t : workers_) t.join();
  while (CompactNext()) {
  }
}

void JobFileReader::CompactLater(nrXml* document) {
  if (document == nullptr) return;
  std::lock_guard<std::mutex> guard(mutex_);
  toCompact_.push_back(document);
}

bool JobFileReader::CompactNext() {
  nrXml* document = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!HasDocumentToCompact()) return false;
    document = toCompact_[compacted_++];
  }
  document->Compact();
  return true;
}

void JobFileReader::Work() {
  while (!stop_ && (CompactNext() || ParseNext(true))) {
  }
}

bool JobFileReader::ParseNext(bool worker) {
  const size_t index = next_.fetch_add(1);
  if (index >= files_.size()) return false;
  if (worker) {
    // Ahead by kLookAhead files, a worker waits until the scan is within half of that:
    // a thread woken costs more than a file parsed, so it is woken seldom.
    // A waiting worker compacts the documents handed back meanwhile: it is woken for room
    // only, and finds them then.
    std::unique_lock<std::mutex> lock(mutex_);
    if (index >= taken_ + kLookAhead) {
      ++waitingWorkers_;
      for (;;) {
        room_.wait(lock, [&] { return stop_ || index < taken_ + kLookAhead / 2 || HasDocumentToCompact(); });
        if (stop_ || index < taken_ + kLookAhead / 2) break;
        nrXml* document = toCompact_[compacted_++];
        lock.unlock();
        document->Compact();
        lock.lock();
      }
      --waitingWorkers_;
    }
    if (stop_) return false;
  }
  Result result;
  try {
    if (!files_[index].empty()) {
      auto job = std::make_unique<nrCJob>();
      if (job->LoadJob(files_[index].c_str())) result.job = std::move(job);
    }
  } catch (...) {
    result.error = std::current_exception();
  }
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    results_[index].job = std::move(result.job);
    results_[index].error = result.error;
    results_[index].done = true;
    wake = scanWaiting_ && taken_ == index;
  }
  if (wake) ready_.notify_all();
  return true;
}

std::unique_ptr<nrCJob> JobFileReader::Take(size_t index) {
  if (index >= results_.size()) return nullptr;
  bool wakeWorkers = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    taken_ = index;
    wakeWorkers = waitingWorkers_ > 0 && index % (kLookAhead / 4) == 0;
  }
  if (wakeWorkers) room_.notify_all();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (results_[index].done) break;
      if (next_.load() > index) {
        // A worker has it: wait for it rather than parse another file meanwhile. A worker
        // that claimed it while ahead is waiting for room: it has it now.
        if (waitingWorkers_ > 0) room_.notify_all();
        scanWaiting_ = true;
        ready_.wait(lock, [&] { return results_[index].done; });
        scanWaiting_ = false;
        break;
      }
    }
    ParseNext(false);
  }
  std::lock_guard<std::mutex> guard(mutex_);
  Result& result = results_[index];
  if (result.error) std::rethrow_exception(result.error);
  return std::move(result.job);
}
