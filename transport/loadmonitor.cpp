// Throughput from the byte counters over a measuring period.
#include "transport/loadmonitor.h"

#include "platform/clock/clock.h"
#include "transport/socket.h"

// Turns differences of the byte counters into rates, separately for sending and receiving. A reset
// stores the current counter and time as a pair, and a later rate call divides what moved since
// then by the time since then. The constructor sets both pairs, so a rate can be asked for at
// once.
uint32_t gBytesPerSecond(uint32_t bytes, uint64_t elapsedMs) {
  if (elapsedMs == 0) return 0;
  uint64_t rate = static_cast<uint64_t>(bytes) * 1000u / elapsedMs;
  return rate > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(rate);
}

GLoadMonitor::GLoadMonitor() {
  ResetSent();
  ResetReceived();
  Start();
}

void GLoadMonitor::StartOut() { sendingStartMs_ = fc::clock::MonotonicMs(); }

void GLoadMonitor::StartIn() { receivingStartMs_ = fc::clock::MonotonicMs(); }

void GLoadMonitor::Start() {
  StartOut();
  StartIn();
}

uint32_t GLoadMonitor::Sent() { return sentBaseline_; }

uint32_t GLoadMonitor::Received() { return receivedBaseline_; }

void GLoadMonitor::ResetSent() {
  sentBaseline_ = gTotalSent(false);
  StartOut();
}

void GLoadMonitor::ResetReceived() {
  receivedBaseline_ = gTotalRecv(false);
  StartIn();
}

void GLoadMonitor::Reset() {
  ResetSent();
  ResetReceived();
  Start();
}

uint32_t GLoadMonitor::BytesPerSecondOut(bool reset) {
  uint32_t moved = gTotalSent(false) - sentBaseline_;  // wraps correctly
  uint32_t rate = gBytesPerSecond(moved, fc::clock::MonotonicMs() - sendingStartMs_);
  // The reset comes after the rate is computed, since ResetSent() overwrites both values it needs;
  // 3000 bytes in 1500 ms give 2000.
  if (reset) ResetSent();
  return rate;
}

uint32_t GLoadMonitor::BytesPerSecondIn(bool reset) {
  uint32_t moved = gTotalRecv(false) - receivedBaseline_;
  uint32_t rate = gBytesPerSecond(moved, fc::clock::MonotonicMs() - receivingStartMs_);
  if (reset) ResetReceived();
  return rate;
}
