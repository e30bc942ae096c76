// DocumentBudget: the memory that the documents the text port reads (new job, set job and
// set zjob, set taskmetadata, and every other uploaded document, compressed or plain) may
// take in the manager, over all sessions together.
//
// A compressed body is small on the wire and large in memory: 62 KB can inflate to 60 MiB
// of job document, and its parsed form costs several times that again (every element,
// text and attribute is an object of its own). Without a bound across sessions, a dozen
// such bodies sent at once took the manager past 3 GB. So a session reads the inflated
// document only once it holds its cost (DocumentCost) in this budget, and holds it until
// the command is answered:
//   - a document that inflates to more than kMaxInflatedBody bytes, or that costs more than
//     the whole budget, is refused at once (it never fits);
//   - otherwise the session waits for the cost to be free, at most the wait given (the
//     upload's own time-out), in which the other sessions' documents are read and answered;
//     past it the command is refused with a reason the client can show ("try again").
// The cost is known before anything large is allocated: the block is inflated once without
// keeping its data (g_Comp::Scan) to count what the parse will make of it, and once more for
// the parse itself.
//
// A plain upload is at most kMaxUploadSize bytes, but its parsed form costs as much as the
// same document inflated (10 MiB of empty elements parse to more than 600 MB): once it is
// received, its cost is held in the same budget before it is parsed, with the same refusal
// and the same wait.
//
// Thread-safe: sessions take and give back from their own threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "joblimits/joblimits.h"

// The largest document a compressed upload may inflate to: that of the largest job
// (joblimits.h), worked out from the bytes each task takes in it: its line of the task table,
// and a command job's entry in the job's details with its row.
inline constexpr uint32_t kMaxInflatedBody = static_cast<uint32_t>(joblimits::kMaxJobDocumentBytes);
static_assert(joblimits::kMaxJobDocumentBytes <= UINT32_MAX, "an upload announces its inflated size in 32 bits");

// What a document's cost is worked out from: the number of '<', of '=' and of bytes that are
// not ASCII in its text, counted piece by piece.
struct DocumentCounts {
  uint64_t lessThans = 0;
  uint64_t equals = 0;
  uint64_t notAscii = 0;
  void Add(const char* piece, size_t n);
};

// The memory a document's reading may take at most, given its inflated length and its
// counts: the inflated text (kept while it is parsed) and what the parse, the load, the job
// made from it and its stored file copy of it (kDocumentBytesCost per byte), and per node and
// attribute the parsed document's objects, twice (the parsed document and the job made from
// it): every element, comment and declaration begins with a '<', a text lies before a '<' (or
// ends the document), and every attribute has its '='. The counts include '<' and '=' inside
// texts, so the estimate errs on the safe side only. A byte that is not ASCII costs more
// again (kDocumentWideByteCost): such a document is parsed from its wide form (four bytes a
// character) and its UTF-8 form made from that, and a byte of a document in the sender's code
// page is a character of two UTF-8 bytes in every copy after the parse. Measured as the
// manager's peak resident memory while it takes a job (see the inflate tests): a plain ASCII
// long text took 5 bytes a byte, a long text of two-byte UTF-8 characters 8.5, one in the
// code page 17.5, and a document of parameters about two thirds of its cost.
inline constexpr uint64_t kDocumentBytesCost = 8;
inline constexpr uint64_t kDocumentWideByteCost = 12;
inline constexpr uint64_t kDocumentNodeCost = 2 * 128;
inline constexpr uint64_t kDocumentAttributeCost = 2 * 96;
uint64_t DocumentCost(uint64_t inflated, const DocumentCounts& counts);

// The budget of the manager process: room for two documents of the largest job at once (one
// costs about 344 MiB: its bytes, and per task the four elements of its command data entry).
inline constexpr uint64_t kDocumentBudgetBytes = 768ull * 1024 * 1024;
inline constexpr uint64_t kMaxJobDocumentCost =
    joblimits::kMaxJobDocumentBytes * kDocumentBytesCost + uint64_t{joblimits::kMaxJobTasks} * 4 * kDocumentNodeCost;
static_assert(2 * kMaxJobDocumentCost <= kDocumentBudgetBytes, "the budget takes two of the largest jobs at once");

class DocumentBudget {
 public:
  explicit DocumentBudget(uint64_t capacity = kDocumentBudgetBytes) : capacity_(capacity) {}
  DocumentBudget(const DocumentBudget&) = delete;
  DocumentBudget& operator=(const DocumentBudget&) = delete;

  // The manager process's budget, which every session shares.
  static DocumentBudget& Shared();

  // Takes bytes of the budget: at once when they are free, else once other sessions gave
  // back enough, waiting at most waitMs (on the process's monotonic clock). False, with
  // nothing taken, when they did not become free in time, or when giveUp (asked at least
  // every kGiveUpAskMs while waiting) says the taker has gone (its connection closed); at
  // once when they are more than the capacity.
  bool Take(uint64_t bytes, uint32_t waitMs, const std::function<bool()>& giveUp = nullptr);
  static constexpr uint32_t kGiveUpAskMs = 100;
  void Give(uint64_t bytes);

  uint64_t Capacity() const;
  // For tests and measurements: what is taken now, the most ever taken at once (since
  // the last SetCapacity), and how many takers wait now.
  uint64_t InUse() const;
  uint64_t Peak() const;
  int Waiting() const;
  // Changes the capacity (tests); what is taken stays taken, the peak starts anew.
  void SetCapacity(uint64_t capacity);

 private:
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  uint64_t capacity_;       // guarded by mutex_
  uint64_t inUse_ = 0;      // guarded by mutex_
  uint64_t peak_ = 0;       // guarded by mutex_
  int waiting_ = 0;         // guarded by mutex_
};

// Bytes of a budget held until destruction (or Release). A hold is made before the document
// it is for and outlives it: once it is given back the document's memory is free, and a
// large one's is given back to the system (fcplatform::ReturnFreeMemoryLater).
class DocumentHold {
 public:
  DocumentHold() = default;
  ~DocumentHold() { Release(); }
  DocumentHold(const DocumentHold&) = delete;
  DocumentHold& operator=(const DocumentHold&) = delete;

  // Takes bytes of the budget as DocumentBudget::Take does, after giving back what the hold
  // had; true when they are held.
  bool Take(DocumentBudget& budget, uint64_t bytes, uint32_t waitMs, const std::function<bool()>& giveUp = nullptr);
  // Takes bytes more of the budget the hold holds from, only when they are free at once;
  // true when they are held too (false, and nothing more held, without a hold).
  bool TakeMoreNow(uint64_t bytes);
  void Release();

 private:
  DocumentBudget* budget_ = nullptr;
  uint64_t bytes_ = 0;
};
