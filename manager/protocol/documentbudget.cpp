// The budget of inflated documents (see documentbudget.h).
#include "manager/protocol/documentbudget.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "foundation/core/byteblocks.h"
#include "platform/clock/clock.h"
#include "platform/memory/freememory.h"

namespace {

using Counters = unsigned char __attribute__((vector_size(16)));

// A byte counter of a Counters gains at most one a block: after this many blocks the
// counters are added up and start again, before one can wrap.
constexpr size_t kBlocksPerFlush = 255;

uint64_t Sum(Counters counters) {
  uint64_t sum = 0;
  for (int i = 0; i < 16; ++i) sum += counters[i];
  return sum;
}

}  // namespace

void DocumentCounts::Add(const char* piece, size_t n) {
  // Sixteen bytes at a time (every document is counted before it is parsed): a comparison
  // makes each byte that matches 0xFF (minus one), which is taken from a counter per byte
  // position; the rest one by one.
  const char* const end = piece + n;
  while (static_cast<size_t>(end - piece) >= fc::kByteBlockSize) {
    Counters lt = {}, eq = {}, high = {};
    const size_t blocks = std::min(static_cast<size_t>(end - piece) / fc::kByteBlockSize, kBlocksPerFlush);
    for (size_t b = 0; b < blocks; ++b, piece += fc::kByteBlockSize) {
      const fc::ByteBlock v = fc::LoadByteBlock(piece);
      lt -= reinterpret_cast<Counters>(v == '<');
      eq -= reinterpret_cast<Counters>(v == '=');
      high -= reinterpret_cast<Counters>(v < 0);
    }
    lessThans += Sum(lt);
    equals += Sum(eq);
    notAscii += Sum(high);
  }
  for (; piece < end; ++piece) {
    lessThans += *piece == '<';
    equals += *piece == '=';
    notAscii += static_cast<unsigned char>(*piece) >= 0x80;
  }
}

uint64_t DocumentCost(uint64_t inflated, const DocumentCounts& counts) {
  return inflated * kDocumentBytesCost + counts.notAscii * kDocumentWideByteCost +
         (counts.lessThans + 1) * kDocumentNodeCost + counts.equals * kDocumentAttributeCost;
}

DocumentBudget& DocumentBudget::Shared() {
  static DocumentBudget budget;
  return budget;
}

bool DocumentBudget::Take(uint64_t bytes, uint32_t waitMs, const std::function<bool()>& giveUp) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (bytes > capacity_) return false;
  const uint64_t until = fc::clock::MonotonicMs() + waitMs;
  ++waiting_;
  for (uint64_t now = fc::clock::MonotonicMs(); inUse_ + bytes > capacity_; now = fc::clock::MonotonicMs()) {
    if (now >= until || bytes > capacity_ || (giveUp && giveUp())) {
      --waiting_;
      return false;
    }
    const uint64_t slice = std::min<uint64_t>(fc::clock::RealWaitSliceMs(until - now), kGiveUpAskMs);
    freed_.wait_for(lock, std::chrono::milliseconds(slice));
  }
  --waiting_;
  inUse_ += bytes;
  if (inUse_ > peak_) peak_ = inUse_;
  return true;
}

void DocumentBudget::Give(uint64_t bytes) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    inUse_ = bytes < inUse_ ? inUse_ - bytes : 0;
  }
  freed_.notify_all();
}

uint64_t DocumentBudget::Capacity() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return capacity_;
}

uint64_t DocumentBudget::InUse() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return inUse_;
}

uint64_t DocumentBudget::Peak() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return peak_;
}

int DocumentBudget::Waiting() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return waiting_;
}

void DocumentBudget::SetCapacity(uint64_t capacity) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    capacity_ = capacity;
    peak_ = inUse_;
  }
  freed_.notify_all();
}

// A document of this cost and more has its freed memory given back, once the free memory
// the process holds is more than kReturnHeldAboveBytes, or an eighth of the budget when that
// is less: below, what one client's thread freed is what its next document takes again, and
// giving it back cost a compressed job of 10,000 tasks twice its CPU time. What is held so is
// memory on top of the budget: a small budget holds less of it, or freed documents left in
// the arenas of several clients' threads took the process well past the budget.
constexpr uint64_t kReturnFreedAboveBytes = 16ull * 1024 * 1024;
constexpr uint64_t kReturnHeldAboveBytes = 64ull * 1024 * 1024;

bool DocumentHold::Take(DocumentBudget& budget, uint64_t bytes, uint32_t waitMs, const std::function<bool()>& giveUp) {
  Release();
  if (!budget.Take(bytes, waitMs, giveUp)) return false;
  budget_ = &budget;
  bytes_ = bytes;
  return true;
}

bool DocumentHold::TakeMoreNow(uint64_t bytes) {
  if (budget_ == nullptr || !budget_->Take(bytes, 0)) return false;
  bytes_ += bytes;
  return true;
}

void DocumentHold::Release() {
  if (budget_ != nullptr) {
    budget_->Give(bytes_);
    // The document is freed by now (a hold outlives what it was taken for): its memory goes
    // back to the system, or the next document, read on another session's thread, would
    // add to the process's memory what this one left in its thread's arena. That is done on
    // a thread of its own: the session answers its client's next command meanwhile.
    if (bytes_ >= kReturnFreedAboveBytes) {
      fcplatform::ReturnFreeMemoryLater(std::min(kReturnHeldAboveBytes, budget_->Capacity() / 8));
    }
  }
  budget_ = nullptr;
  bytes_ = 0;
}
