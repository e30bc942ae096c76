// The notification listener. The thread waits on its socket and on a wake-up descriptor
// that Stop writes, so it ends at once when the interface disconnects; every datagram it
// reads goes through Process, which checks it and delivers or queues it under the queue
// lock.
#include "clientapi/listener.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "foundation/core/globallog.h"
#include "foundation/core/textcodec.h"

namespace {

// Room for the longest datagram, so that an oversized one is read whole and dropped
// instead of ending the listener.
constexpr uint32_t kReceiveBuffer = 65536;

// The first byte is the highest: the bytes 0, 0, 1, 2 give 1 * 256 + 2 = 258, whatever the byte
// order of the machine.
uint32_t ReadBigEndian32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// The zero-terminated UTF-8 text at bytes[0..size) (all of it when no zero byte comes).
std::wstring TextAt(const uint8_t* bytes, size_t size) {
  size_t n = 0;
  while (n < size && bytes[n] != 0) ++n;
  return fc::Utf8ToWide(reinterpret_cast<const char*>(bytes), n);
}

}  // namespace

// Nothing runs yet: the socket is opened by Run, in the manager's address family.
UDPServerClass::UDPServerClass(nrApiFlags* flags, doZadCallBack* callback, const GInetAddress& manager)
    : flags_(flags), callback_(callback), manager_(manager), family_(manager.Family()) {
  SetThreadName("api-listener");
}

// The order matters: Stop wakes the thread, Join waits for its end, and only then may the socket
// go, since Run uses it through a plain pointer.
UDPServerClass::~UDPServerClass() {
  Stop();
  Join();
  delete socket_.exchange(nullptr);
  {
    SimpleLockGuard guard(queue_);
    queue_.Reset();
  }
}

// The flag is set before the wake-up, so the woken loop finds it. This does not wait for the
// thread to end.
void UDPServerClass::Stop() {
  stop_.store(true);
  wake_.Set();
}

void UDPServerClass::DeleteWhenDone() {
  deleteWhenDone_.store(true);
  Stop();
}

void UDPServerClass::Final() {
  if (deleteWhenDone_.load()) delete this;
}

// Blocks until Run has opened the socket or failed, so the thread must have been started. Null
// means that it failed, and lastError_ then holds the reason.
UDPServer* UDPServerClass::Socket() {
  bound_.wait();
  return socket_.load();
}

void UDPServerClass::SetCallBack(doZadCallBack* callback) {
  callback_.store(callback);
  SimpleLockGuard guard(queue_);  // a delivery that read the old callback ends first
}

// Holds nest. Taking the queue lock means that a delivery in progress on another thread has ended
// when this returns.
void UDPServerClass::Hold() {
  SimpleLockGuard guard(queue_);
  held_.fetch_add(1);
}

void UDPServerClass::Release() {
  SimpleLockGuard guard(queue_);
  // fetch_sub returns the count before the subtraction: 2 leaves one hold in place, 1 ends the
  // last one, and a surplus call at 0 is put back to 0.
  if (held_.fetch_sub(1) <= 1) held_.store(0);
  DeliverQueued();
}

void UDPServerClass::Run() {
  lastError_.store(0);
  UDPServer* socket = nullptr;
  try {
    socket = new UDPServer(family_);
    socket->SetWait(true);
  } catch (int code) {
    // Null when the constructor threw, but a real socket when SetWait did.
    delete socket;
    lastError_.store(code);
    // Set on failure too, after the error is stored; otherwise a caller of Socket would wait
    // forever.
    bound_.set();
    return;
  } catch (const std::bad_alloc&) {
    lastError_.store(-1);
    bound_.set();
    return;
  }
  socket_.store(socket);
  bound_.set();

  char* buffer = new (std::nothrow) char[kReceiveBuffer];
  if (buffer == nullptr) {
    lastError_.store(-1);
    return;
  }
  try {
    while (!stop_.load()) {
      // Keep also gives the time to wait, -1 being no limit. It may run the keeper, which can take
      // long or retire this listener, so stop_ is read again after it.
      const int wait = Keep();
      if (stop_.load()) break;
      const int r = gWaitReadable(socket->Socket(), &wake_, wait);
      if (r < 0) {
        if (errno == EINTR) continue;
        throw static_cast<int>(gCaptureSocketError());
      }
      if (stop_.load()) break;
      if ((r & kWaitReadable) == 0) continue;
      GInetAddress from;
      int n = socket->Receive(buffer, kReceiveBuffer, from, 0);
      if (n > 0) Process(buffer, n, from);
    }
  } catch (int code) {
    // An error during a stop is not reported. Otherwise Panic is called under the queue lock, like
    // the deliveries, so SetCallBack waits for it too.
    if (!stop_.load()) {
      lastError_.store(code);
      SimpleLockGuard guard(queue_);
      if (doZadCallBack* callback = callback_.load()) callback->Panic();
    }
  }
  delete[] buffer;
}

bool UDPServerClass::Process(const void* bytes, int length, const GInetAddress& from) {
  if (length != kPacketLength) return false;
  if (from != manager_) {
    nrSysLogBase::GlobalLog(LOG_DEBUGEX, L"A notification from %s was ignored: it does not come from the manager %s.",
                            from.Address(), manager_.Address());
    return false;
  }
  tagPACKET raw;
  std::memcpy(raw.bytes, bytes, kPacketLength);
  auto* packet = new (std::nothrow) GPacket();
  if (packet == nullptr) return false;
  *packet = raw;
  if (!packet->Valid()) {
    delete packet;
    return false;
  }
  // Enqueue owns the packet from here on and has deleted it if it failed.
  if (!Enqueue(packet)) return false;
  // Counted after Enqueue: unless deliveries are held, the callback has already run when
  // WaitAccepted sees the new count.
  std::lock_guard<std::mutex> count(acceptedMutex_);
  ++accepted_;
  acceptedChanged_.notify_all();
  return true;
}

bool UDPServerClass::Enqueue(GPacket* packet) {
  SimpleLockGuard guard(queue_);
  // While deliveries are held the queue is bounded: the oldest packet makes room for the new one.
  if (held_.load() > 0 && queue_.Count() >= kMaxHeld) queue_.Delete(0, 1);
  if (queue_.Add(&packet, 1) < 0) {
    delete packet;
    return false;
  }
  DeliverQueued();
  return true;
}

// Returns the milliseconds until the keeper is due. With a period of 5000, a first call at 100000
// sets 105000 and returns 5000; a call at 102000, after a datagram, returns 3000.
int UDPServerClass::Keep() {
  if (!keeper_ || keepPeriodMs_ == 0) return -1;
  // Real time: the keeper paces log-in attempts, it is no protocol time-out.
  const auto now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  if (nextKeepMs_ == 0) nextKeepMs_ = now + keepPeriodMs_;
  if (now < nextKeepMs_) return static_cast<int>(nextKeepMs_ - now);
  // The keeper runs without the queue lock, as it takes the interface's lock and may log in; its
  // notices then queue up like received packets.
  for (const GPacket& notice : keeper_()) {
    if (stop_.load()) break;
    auto* packet = new (std::nothrow) GPacket(notice);
    if (packet != nullptr) Enqueue(packet);
  }
  nextKeepMs_ = now + keepPeriodMs_;
  return static_cast<int>(keepPeriodMs_);
}

// The count is a running total, not the arrivals since this call, so a total already reached
// returns true at once.
bool UDPServerClass::WaitAccepted(uint32_t count, uint32_t ms) {
  std::unique_lock<std::mutex> lock(acceptedMutex_);
  return acceptedChanged_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return accepted_ >= count; });
}

// The caller holds the queue lock, which keeps packets in order across threads. held_ is read
// again before each packet.
void UDPServerClass::DeliverQueued() {
  while (held_.load() == 0 && queue_.Count() > 0) {
    GPacket* packet = queue_[0];
    queue_[0] = nullptr;
    queue_.Delete(0, 1);
    if (packet == nullptr) continue;
    Deliver(*packet);
    delete packet;
  }
}

// The flags change before the callback runs, and also when there is none, so a callback already
// sees the new state.
void UDPServerClass::Deliver(const GPacket& packet) {
  const uint8_t* data = packet.DataBytes();
  doZadCallBack* const callback = callback_.load();
  switch (packet.Command()) {
    case gPacketCommand(GPacketCode::ManagerDown):
      if (flags_ != nullptr) {
        flags_->connected.store(false);
        flags_->haveControl.store(false);
      }
      if (callback != nullptr) callback->ManagerDown();
      break;
    case gPacketCommand(GPacketCode::QueueControl): {
      if (flags_ != nullptr) flags_->haveControl.store(false);
      if (callback == nullptr) break;
      std::wstring text = TextAt(data, kPacketDataLength);
      callback->QueueControl(text.data());
      break;
    }
    case gPacketCommand(GPacketCode::Update): {
      if (callback == nullptr) break;
      // The type takes the first four bytes and the text follows.
      const uint32_t type = ReadBigEndian32(data);
      std::wstring decoded = TextAt(data + 4, kPacketDataLength - 4);
      wchar_t text[kUpdateTextChars + 1] = {};
      // At most kUpdateTextChars are copied into the zeroed array, so the last zero stays as
      // terminator.
      decoded.copy(text, kUpdateTextChars);
      callback->Update();
      callback->UpdateSpecific(type, text);
      break;
    }
    case gPacketCommand(GPacketCode::QueryControl): {
      if (callback == nullptr) break;
      std::wstring text = TextAt(data, kPacketDataLength);
      callback->QueryControl(text.data());
      break;
    }
    case gPacketCommand(GPacketCode::GrantControl): {
      if (flags_ != nullptr) flags_->haveControl.store(true);
      if (callback == nullptr) break;
      std::wstring text = TextAt(data, kPacketDataLength);
      callback->GrantControl(text.data());
      break;
    }
    case gPacketCommand(GPacketCode::DenyControl): {
      if (flags_ != nullptr) flags_->haveControl.store(false);
      if (callback == nullptr) break;
      std::wstring text = TextAt(data, kPacketDataLength);
      callback->DenyControl(text.data());
      break;
    }
    default:
      break;
  }
}
