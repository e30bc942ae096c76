// GLoadMonitor: network throughput over a measuring period, from the process-wide byte
// counters (gTotalSent, gTotalRecv).
//
// For each direction the monitor keeps the counter value at the last reset (the baseline)
// and when the period started, on the monotonic clock (so changes of the time of day never
// disturb a measurement). A rate is the bytes moved since the baseline, times 1000, divided
// by the milliseconds since the start; counters that wrapped past 2^32 still give the right
// difference.
//
// Unit: every rate is in bytes per second, as the names say. Dividing the byte count by
// the milliseconds and then once more by 1000 would give a figure a million times smaller
// (5 000 000 bytes in one second would read 5); the monitor multiplies by 1000 instead, so
// that a rate reads as what it is called.
//
// Thread safety: a monitor is used by one thread at a time; the counters are atomic.
#pragma once

#include <cstdint>

class GLoadMonitor {
 public:
  // ResetSent(), ResetReceived(), Start().
  GLoadMonitor();
  virtual ~GLoadMonitor() = default;
  GLoadMonitor(const GLoadMonitor&) = default;
  GLoadMonitor& operator=(const GLoadMonitor&) = default;

  virtual void StartOut();  // the sending period starts now
  virtual void StartIn();   // the receiving period starts now
  virtual void Start();     // both
  // The baselines: the counter values taken at the last reset.
  virtual uint32_t Sent();
  virtual uint32_t Received();
  virtual void ResetSent();      // baseline = current counter, then StartOut()
  virtual void ResetReceived();  // baseline = current counter, then StartIn()
  virtual void Reset();
  // Bytes per second since the start (0 when no time has passed); with reset the period
  // starts again after the rate was taken.
  virtual uint32_t BytesPerSecondOut(bool reset);
  virtual uint32_t BytesPerSecondIn(bool reset);

 private:
  uint32_t receivedBaseline_ = 0;
  uint32_t sentBaseline_ = 0;
  uint64_t sendingStartMs_ = 0;    // monotonic
  uint64_t receivingStartMs_ = 0;  // monotonic
};

// The rate of `bytes` moved in `elapsedMs` milliseconds, in bytes per second (0 for no
// time; at most 0xFFFFFFFF).
uint32_t gBytesPerSecond(uint32_t bytes, uint64_t elapsedMs);
