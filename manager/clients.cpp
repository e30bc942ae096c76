// Client registry, notification packets and queue control.
#include "manager/clients.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/core/globallog.h"
#include "foundation/core/textcodec.h"
#include "manager/mgrlog.h"
#include "manager/randomdraw.h"
#include "transport/udp.h"

namespace {

// The UTF-8 form of text, cut to at most maxBytes bytes without splitting a character.
std::string Utf8Cut(const wchar_t* text, size_t maxBytes) {
  std::string bytes = fc::WideToUtf8(text != nullptr ? text : L"");
  if (bytes.size() <= maxBytes) return bytes;
  // bytes[end] is the first byte to be dropped; if it is a continuation byte, the cut would split
  // a character. With a limit of 63 and a three-byte character at offsets 62 to 64, bytes[63] is a
  // continuation byte, so end steps back to 62 and the whole character goes.
  size_t end = maxBytes;
  // Step back over continuation bytes (10xxxxxx) to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) --end;
  bytes.resize(end);
  return bytes;
}

const wchar_t* NameOf(const tagClients& c) { return c.Info.SysInfo.ComputerName; }

}  // namespace

GPacket MakeUpdatePacket(uint32_t type, const wchar_t* text) {
  uint8_t data[kUpdateDataLength] = {};
  data[0] = static_cast<uint8_t>(type >> 24);
  data[1] = static_cast<uint8_t>(type >> 16);
  data[2] = static_cast<uint8_t>(type >> 8);
  data[3] = static_cast<uint8_t>(type);
  // At most 63 bytes of text go into the 64-byte field, so the zeroed buffer supplies the
  // terminator.
  const std::string utf8 = Utf8Cut(text, kUpdateTextBytes - 1);
  std::memcpy(data + 4, utf8.data(), utf8.size());
  return GPacket(kCmdUpdate, nullptr, data, kUpdateDataLength);
}

GPacket MakeNamePacket(uint32_t command, const wchar_t* name) {
  const std::string utf8 = Utf8Cut(name, kPacketDataLength - 1);
  uint8_t data[kPacketDataLength] = {};
  std::memcpy(data, utf8.data(), utf8.size());
  return GPacket(command, nullptr, data, static_cast<int>(utf8.size()) + 1);
}

ClientRegistry::ClientRegistry() = default;

ClientRegistry::~ClientRegistry() = default;

bool ClientRegistry::SendTo(const tagClients& client, const GPacket& packet) {
  if (sender_ == nullptr) return false;
  try {
    sender_->SendTo(client.Address, packet, LOG_DEBUG);
    return true;
  } catch (int code) {
    MgrLogRes(log_, LOG_ERROR, 1233, code);
    return false;
  }
}

void ClientRegistry::NotifyClients(uint32_t type, const wchar_t* text) {
  SimpleLockGuard guard(*this);
  if (clients_.empty() || sender_ == nullptr || type == kUpdateNever) return;
  if (text != nullptr && text[0] != L'\0') {
    MgrLogRes(log_, LOG_DEBUGEX, 1473, type, text);
  } else {
    MgrLogRes(log_, LOG_DEBUGEX, 1474, type);
  }
  const GPacket packet = MakeUpdatePacket(type, text);
  for (const tagClients& c : clients_) {
    if (c.Info.UdpPort == 0) continue;
    if (type >= kUpdateJobEnteredQueue && c.Info.Version < 300) continue;
    SendTo(c, packet);  // a failure is logged; the others still get the update
  }
}

void ClientRegistry::SendToClients(uint32_t command) {
  SimpleLockGuard guard(*this);
  if (sender_ == nullptr) return;
  const GPacket packet(command, nullptr, nullptr, 0);
  for (const tagClients& c : clients_) {
    if (c.Info.UdpPort != 0) SendTo(c, packet);
  }
}

uint32_t ClientRegistry::NewClientId() {
  for (;;) {
    // Uniqueness comes from the search through the registry, not from the draws. The caller must
    // hold the registry lock until the entry is added, or two new clients could get the same id. 0
    // is drawn again because it marks an entry that has not been registered.
    const uint32_t id = gManagerDraw15() * 4096u + gManagerDraw15();
    if (id == 0) continue;
    bool taken = false;
    for (const tagClients& c : clients_) taken = taken || c.ClientId == id;
    if (!taken) return id;
  }
}

void ClientRegistry::AddClient(tagClients& client) {
  SimpleLockGuard guard(*this);
  client.ClientId = NewClientId();
  client.RequestPending = false;
  client.Info.Controler = 0;
  clients_.push_back(client);
}

void ClientRegistry::RemoveClient(const tagClients& client) {
  SimpleLockGuard guard(*this);
  const int i = FindClient(client);
  if (i < 0) return;
  // pending_ and locked_ mirror the flags of single entries and must be cleared with them. A stale
  // pending_ would make RequestControl refuse newcomers while someone holds control, and a stale
  // locked_ would make it refuse everyone.
  if (clients_[i].RequestPending) pending_ = false;
  if (clients_[i].Info.Controler != 0) locked_ = false;
  clients_.erase(clients_.begin() + i);
}

void ClientRegistry::UpdateClient(const tagClients& client) {
  SimpleLockGuard guard(*this);
  const int i = FindClient(client);
  if (i < 0) return;
  tagClients& entry = clients_[i];
  entry.Address = client.Address;
  entry.Info.Version = client.Info.Version;
  entry.Info.UdpPort = client.Info.UdpPort;
  entry.Info.SysInfo = client.Info.SysInfo;
}

int ClientRegistry::FindClient(const tagClients& client) {
  // Methods that already hold the registry lock call this one, so the lock must allow its owner to
  // take it again. The index returned is good only while the caller keeps that lock, since a
  // removal shifts the entries behind it.
  SimpleLockGuard guard(*this);
  for (size_t i = 0; i < clients_.size(); ++i) {
    if (clients_[i].ClientId == client.ClientId) return static_cast<int>(i);
  }
  return -1;
}

int ClientRegistry::FindController() {
  SimpleLockGuard guard(*this);
  for (size_t i = 0; i < clients_.size(); ++i) {
    if (clients_[i].Info.Controler != 0) return static_cast<int>(i);
  }
  return -1;
}

bool ClientRegistry::HoldsControl(const tagClients& client) {
  SimpleLockGuard guard(*this);
  const int i = FindClient(client);
  return i >= 0 && clients_[i].Info.Controler != 0;
}

bool ClientRegistry::Registered(const tagClients& client) {
  SimpleLockGuard guard(*this);
  const int i = FindClient(client);
  return i >= 0 && (clients_[i].Info.UdpPort != 0 || clients_[i].Info.Controler != 0);
}

std::vector<uint32_t> ClientRegistry::RegisteredIds() {
  SimpleLockGuard guard(*this);
  std::vector<uint32_t> ids;
  for (const tagClients& c : clients_) {
    if (c.Info.UdpPort != 0 || c.Info.Controler != 0) ids.push_back(c.ClientId);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

void ClientRegistry::SendQueueControl(int index) {
  SimpleLockGuard guard(*this);
  if (index < 0 || index >= static_cast<int>(clients_.size())) return;
  tagClients& holder = clients_[index];
  MgrLogRes(log_, LOG_DEBUG, 1243, holder.Info.UdpPort, NameOf(holder));
  // A lock belongs to the holder that set it, so a new holder starts unlocked. The previous
  // holder's Controler flag is not cleared here: callers do that first, or two entries would be
  // marked and FindController would report the lower index.
  locked_ = false;
  holder.Info.Controler = 1;
  const GPacket packet = MakeNamePacket(kCmdControlTaken, NameOf(holder));
  for (size_t i = 0; i < clients_.size(); ++i) {
    if (static_cast<int>(i) != index && clients_[i].Info.UdpPort != 0) SendTo(clients_[i], packet);
  }
}

bool ClientRegistry::RequestControl(const tagClients& requester, bool ask) {
  MgrLogRes(log_, LOG_DEBUG, 1244, NameOf(requester), requester.Info.UdpPort);
  SimpleLockGuard guard(*this);
  if (locked_) return false;
  const int h = FindController();
  const int r = FindClient(requester);
  if (h >= 0) {
    if (r == h) {
      MgrLogRes(log_, LOG_DEBUGEX, 1245);
      return true;
    }
    // An unregistered requester is turned away before the holder is touched, and only one request
    // can wait at a time.
    if (r < 0 || pending_) return false;
    if (clients_[h].Info.UdpPort != 0) {
      if (!ask) return false;
      // When the question cannot be sent, nothing is marked as pending, so no time-out runs that
      // would take control from a holder who was not asked.
      if (!SendTo(clients_[h], MakeNamePacket(kCmdControlRequested, NameOf(clients_[r])))) return false;
      clients_[r].RequestPending = true;
      pending_ = true;
      requestTimer_.Set(kControlRequestTimeoutMs);
      // False here means "not yet": the result reaches the requester later as a granted or refused
      // packet from AnswerControl, after the holder's answer or the time-out.
      return false;
    }
    // A holder without a UDP port cannot be asked: it loses control at once, whether or
    // not the requester asked to ask the holder.
    clients_[h].Info.Controler = 0;
  }
  if (r < 0) return false;
  SendQueueControl(r);
  return true;
}

void ClientRegistry::AnswerControl(const tagClients* answerer, bool grant) {
  MgrLogRes(log_, LOG_DEBUG, grant ? 1246 : 1247);
  SimpleLockGuard guard(*this);
  const int h = FindController();
  const int a = answerer != nullptr ? FindClient(*answerer) : -1;
  // A null answerer, the time-out, skips this check and leaves a at -1.
  if (answerer != nullptr && (a < 0 || a != h)) return;  // only the holder may answer
  if (pending_) {
    pending_ = false;
    int r = -1;
    for (size_t i = 0; i < clients_.size() && r < 0; ++i) {
      if (clients_[i].RequestPending) r = static_cast<int>(i);
    }
    if (r < 0) return;
    // Cleared before SendQueueControl marks the requester, which keeps the token with one holder.
    // On a refusal the holder keeps both control and its lock state.
    if (h >= 0 && grant) clients_[h].Info.Controler = 0;
    // The name sent to the requester is the answerer's; on a time-out it is the current holder's,
    // and if nobody holds control any more, the requester's own.
    const std::wstring name = a >= 0 ? NameOf(clients_[a]) : (h >= 0 ? NameOf(clients_[h]) : NameOf(clients_[r]));
    clients_[r].RequestPending = false;
    if (grant) SendQueueControl(r);
    // SendQueueControl leaves the new holder out of its notices, so the requester hears of the
    // grant through this packet. A refusal goes to the requester alone.
    if (clients_[r].Info.UdpPort != 0) {
      SendTo(clients_[r], MakeNamePacket(grant ? kCmdControlGranted : kCmdControlRefused, name.c_str()));
    }
    return;
  }
  // With no request waiting, a grant frees control for whoever asks next, and a refusal changes
  // nothing.
  if (grant && a >= 0 && clients_[a].Info.Controler != 0) {
    clients_[a].Info.Controler = 0;
    locked_ = false;
  }
}

bool ClientRegistry::SetControlLock(const tagClients& client, bool lock) {
  SimpleLockGuard guard(*this);
  // Locking twice fails even for the holder, while unlocking an unlocked token succeeds for it.
  if (locked_ && lock) return false;
  const int i = FindClient(client);
  if (i < 0 || clients_[i].Info.Controler == 0) return false;
  locked_ = lock;
  return true;
}

void ClientRegistry::CheckRequestTimeout() {
  SimpleLockGuard guard(*this);
  // A null answerer with grant set makes silence count as consent. AnswerControl clears pending_,
  // so one time-out is handled once.
  if (pending_ && requestTimer_.IsTimeout()) AnswerControl(nullptr, true);
}

bool ClientRegistry::ControlLocked() {
  SimpleLockGuard guard(*this);
  return locked_;
}

bool ClientRegistry::RequestPending() {
  SimpleLockGuard guard(*this);
  return pending_;
}

int ClientRegistry::Count() {
  SimpleLockGuard guard(*this);
  return static_cast<int>(clients_.size());
}

std::vector<tagClients> ClientRegistry::Snapshot() {
  SimpleLockGuard guard(*this);
  return clients_;
}
