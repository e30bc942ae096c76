// The engine objects: the product-data provider over a fresh catalogue read per call, and
// the uninstaller with its removal thread. Both are process-lifetime singletons.
//
// Test hooks read at each run: SWEEPCORE_DELAY_MS paces the events (a wait after each
// event 4, cut short by Cancel); SWEEPCORE_FAIL=<code> makes that product fail (event 5)
// without touching it.
#include <pthread.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "foundation/core/textcodec.h"
#include "platform/sweepcore/catalogue.h"
#include "platform/sweepcore/sweepcore.h"

namespace sweepcore {

namespace {

std::unique_ptr<ProductRecord> Copy(const ProductRecord& r) { return std::make_unique<ProductRecord>(r); }

// Keeps no state: each call reads the catalogue folder into a local snapshot and appends copies of
// the matching records, since the entry pointers die with the snapshot when the call returns. A
// list passed in non-empty keeps its entries.
class Provider : public IProductDataProvider {
 public:
  void GetProducts(ProductList& list) override {
    const Catalogue c = Read();
    for (const CatalogueEntry* e : c.TopLevel()) list.push_back(Copy(e->record));
  }
  void GetSubProducts(const std::wstring& code, ProductList& list) override {
    const Catalogue c = Read();
    const CatalogueEntry* e = c.Find(code);
    if (e == nullptr) return;
    // Codes with no installed product are passed over, and so is a product naming itself.
    for (const std::wstring& sub : e->subs) {
      const CatalogueEntry* s = c.Find(sub);
      if (s != nullptr && sub != code) list.push_back(Copy(s->record));
    }
  }
  void GetDependents(const std::wstring& code, ProductList& list) override {
    const Catalogue c = Read();
    for (const CatalogueEntry* e : c.Dependents(code)) list.push_back(Copy(e->record));
  }
  void GetDependencies(const std::wstring& code, ProductList& list) override {
    const Catalogue c = Read();
    const CatalogueEntry* e = c.Find(code);
    if (e == nullptr) return;
    for (const std::wstring& dep : e->depends) {
      const CatalogueEntry* d = c.Find(dep);
      if (d != nullptr) list.push_back(Copy(d->record));
    }
  }

 private:
  static Catalogue Read() {
    Catalogue c;
    c.Load(Catalogue::Folder());
    return c;
  }
};

// Runs one removal at a time on thread_. startLock_ is held while starting and joining, lock_ only
// around cancel_, so Cancel gets through while another caller waits in join. The removal code
// takes lock_ but not startLock_, so joining it under startLock_ does not deadlock.
class Uninstaller : public IProductUninstaller {
 public:
  // Cancels first, so that a pace wait ends at once and no further product is begun. Destroying a
  // std::thread that is still joinable would terminate the process.
  ~Uninstaller() override {
    Cancel();
    std::lock_guard<std::mutex> start(startLock_);
    if (thread_.joinable()) thread_.join();
  }

  void RegisterCallback(UninstallCallback callback) override { callback_.store(callback); }

  bool Uninstall(std::vector<std::wstring> codes) override {
    std::lock_guard<std::mutex> start(startLock_);
    if (running_.load()) {
      std::cerr << "sweepcore: a removal is already running; the new request is refused\n";
      return false;
    }
    // The previous thread may still be inside its last callback, and assigning over a joinable
    // std::thread would terminate the process. cancel_ is cleared after the join, so a Cancel
    // meant for the old run does not stop the new one.
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard<std::mutex> l(lock_);
      cancel_ = false;
    }
    // Set before the thread starts: set afterwards, it could overwrite the false of a run that had
    // already ended, and later requests would be refused for good.
    running_.store(true);
    thread_ = std::thread([this, list = std::move(codes)] {
      pthread_setname_np(pthread_self(), "sweepcore");
      const UninstallEvent last = Run(list);
      // Idle before the last event, so that a caller told of the end may start again.
      running_.store(false);
      Emit(last);
    });
    return true;
  }

  void Cancel() override {
    std::lock_guard<std::mutex> l(lock_);
    cancel_ = true;
    wake_.notify_all();
  }

 private:
  static UninstallEvent Event(int32_t type, const std::wstring& code, const std::wstring& name, int32_t total,
                              int32_t done) {
    UninstallEvent e;
    e.type = type;
    e.code = code;
    e.name = name;
    e.total = total;
    e.done = done;
    return e;
  }
  void Emit(UninstallEvent e) {
    // Read once, so that the null test and the call use the same pointer even when
    // RegisterCallback changes it meanwhile.
    UninstallCallback cb = callback_.load();
    if (cb != nullptr) cb(std::move(e));
  }
  bool Cancelled() {
    std::lock_guard<std::mutex> l(lock_);
    return cancel_;
  }
  void Pace(int ms) {
    if (ms <= 0) return;
    std::unique_lock<std::mutex> l(lock_);
    // Gives up lock_ while waiting, so Cancel can set the flag; the predicate skips the wait when
    // it is already set and ignores spurious wake-ups.
    wake_.wait_for(l, std::chrono::milliseconds(ms), [this] { return cancel_; });
  }

  // Removes the products with their events; the last event (2 or 3), not yet sent.
  UninstallEvent Run(const std::vector<std::wstring>& codes) {
    const char* delayText = std::getenv("SWEEPCORE_DELAY_MS");
    // Text that does not start with a number gives 0, no pause; 90000 is cut to 60000.
    const int delay = delayText != nullptr ? std::clamp(std::atoi(delayText), 0, 60000) : 0;
    const char* failText = std::getenv("SWEEPCORE_FAIL");
    const std::wstring failCode = failText != nullptr ? fc::Utf8ToWide(failText) : std::wstring();
    Catalogue catalogue;
    catalogue.Load(Catalogue::Folder());

    const int32_t total = static_cast<int32_t>(codes.size());
    int32_t done = 0;
    bool failed = false;
    Emit(Event(kEventStarted, L"", L"", total, done));
    for (const std::wstring& code : codes) {
      // Looked at only between products: with two codes and a Cancel during the first one's pause,
      // the first is still attempted, then the run ends with event 3, total 2 and done 1.
      if (Cancelled()) {
        failed = true;
        std::cerr << "sweepcore: removal cancelled\n";
        break;
      }
      const CatalogueEntry* entry = catalogue.Find(code);
      const std::wstring name = entry != nullptr ? entry->record.productName : code;
      Emit(Event(kEventRemoving, code, name, total, done));
      Pace(delay);
      std::string why;
      bool removed = false;
      if (entry == nullptr) {
        why = "not installed";
      } else if (!failCode.empty() && code == failCode) {
        why = "failure forced by SWEEPCORE_FAIL";
      } else {
        removed = RemoveProduct(*entry, &why);
      }
      // Counts failures too: of three products, the first has done 0 in its event 4 and done 1 in
      // its event 5 or 6.
      ++done;
      if (removed) {
        std::cerr << "sweepcore: removed " << fc::WideToUtf8(code) << "\n";
      } else {
        failed = true;
        std::cerr << "sweepcore: " << fc::WideToUtf8(code) << " not removed: " << why << "\n";
      }
      Emit(Event(removed ? kEventRemoved : kEventNotRemoved, code, name, total, done));
    }
    return Event(failed ? kEventFailed : kEventFinished, L"", L"", total, done);
  }

  std::atomic<UninstallCallback> callback_{nullptr};
  std::atomic<bool> running_{false};
  std::mutex startLock_;  // Uninstall and the destructor: starting and joining the thread
  std::mutex lock_;       // guards cancel_
  std::condition_variable wake_;
  bool cancel_ = false;   // guarded by lock_
  std::thread thread_;    // guarded by startLock_
};

}  // namespace

IEngineObject* CUninstallFactory::CreateObjectByInterface(const char* name) {
  // Both are built on the first call, whatever the name, and destroyed at exit in reverse order,
  // the uninstaller first.
  static Provider provider;
  static Uninstaller uninstaller;
  if (name == nullptr) return nullptr;
  if (std::strcmp(name, "IProductDataProvider") == 0) return &provider;
  if (std::strcmp(name, "IProductUninstaller") == 0) return &uninstaller;
  return nullptr;
}

}  // namespace sweepcore
