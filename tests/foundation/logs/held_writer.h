// Test helper: the process's log writer thread held still. A log of the helper's own has a
// callback that blocks the writer until Release (at the latest when the helper ends), so the
// lines other logs queue meanwhile stay pending.
#pragma once

#include "foundation/core/sync.h"
#include "foundation/logs/nrsyslog.h"

class HeldLogWriter {
 public:
  HeldLogWriter() {
    log_.AddCallBack(&blocker_);
    log_.Log(LOG_INFO, L"hold the writer");
  }
  ~HeldLogWriter() {
    Release();
    log_.RemoveCallBack(&blocker_);
  }
  HeldLogWriter(const HeldLogWriter&) = delete;
  HeldLogWriter& operator=(const HeldLogWriter&) = delete;

  // True once the writer is in the callback (false when it did not get there within ms).
  bool Held(uint32_t ms = 10000) const { return blocker_.entered.timedWait(ms); }
  void Release() { blocker_.release.set(); }

 private:
  class Blocker : public nrSysLogCB {
   public:
    void Log(uint32_t, const wchar_t*) override {
      entered.set();
      release.wait();
    }
    void LogComplete() override {}
    gEvent entered, release;
  } blocker_;
  nrSysLog log_;
};
