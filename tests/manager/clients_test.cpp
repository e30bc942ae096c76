// Client registry: notification packets on the wire and the queue-control exchange, with
// real UDP receivers on 127.0.0.1.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "manager/clients.h"
#include "platform/clock/clock.h"
#include "tests/manager/logcapture.h"
#include "tests/manager/udpprobe.h"
#include "transport/udp.h"

namespace {

constexpr int kClientWaitMs = 2000;
constexpr int kQuietMs = 150;

std::vector<uint8_t> Bytes(const GPacket& p) {
  const uint8_t* b = p.Packet()->bytes;
  return std::vector<uint8_t>(b, b + 256);
}

// The header of a notification: command, checksum over the bytes, empty sender.
void ExpectHeader(const std::vector<uint8_t>& b, uint32_t command) {
  ASSERT_EQ(b.size(), 256u);
  EXPECT_EQ(ReadLE32(b, 0), command);
  EXPECT_EQ(ReadLE32(b, 4), PacketChecksum(b));
  for (int i = 8; i < 16; ++i) EXPECT_EQ(b[i], 0) << i;
}

std::string NameIn(const std::vector<uint8_t>& b) { return std::string(reinterpret_cast<const char*>(b.data() + 16)); }

struct RegisteredClient {
  UdpReceiver socket;
  tagClients entry;
};

class ManagerClientRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sender_ = std::make_unique<UDPClient>(GAF_INET);
    registry_.SetSender(sender_.get());
  }

  // Registers a client listening on its own socket (port 0: no notifications).
  RegisteredClient& Add(const wchar_t* name, uint32_t version, bool withPort = true) {
    auto c = std::make_unique<RegisteredClient>();
    c->entry.Address = GInetAddress(L"127.0.0.1", c->socket.Port());
    c->entry.Info.Version = version;
    c->entry.Info.UdpPort = withPort ? c->socket.Port() : 0;
    wcscpy(c->entry.Info.SysInfo.ComputerName, name);
    registry_.AddClient(c->entry);
    clients_.push_back(std::move(c));
    return *clients_.back();
  }

  std::unique_ptr<UDPClient> sender_;
  ClientRegistry registry_;
  std::vector<std::unique_ptr<RegisteredClient>> clients_;
};

TEST(ManagerNotifyPacket, UpdateBytes) {
  const std::vector<uint8_t> b = Bytes(MakeUpdatePacket(2, L"1234"));
  ExpectHeader(b, 0x47757311u);
  const uint8_t data[] = {0x00, 0x00, 0x00, 0x02, 0x31, 0x32, 0x33, 0x34, 0x00};
  for (size_t i = 0; i < sizeof data; ++i) EXPECT_EQ(b[16 + i], data[i]) << i;
  for (size_t i = 16 + sizeof data; i < 256; ++i) EXPECT_EQ(b[i], 0) << i;
  // The type is big-endian inside the little-endian packet.
  const std::vector<uint8_t> t = Bytes(MakeUpdatePacket(0x01020304u, nullptr));
  EXPECT_EQ(t[16], 0x01);
  EXPECT_EQ(t[19], 0x04);
  EXPECT_EQ(t[20], 0x00);
}

TEST(ManagerNotifyPacket, TextIsCutAtACharacterBoundary) {
  struct Case {
    std::wstring text;
    size_t bytes;  // UTF-8 bytes kept
  } cases[] = {
      {std::wstring(61, L'a') + L"\u00e9", 63},   // exactly 63 bytes: kept whole
      {std::wstring(62, L'a') + L"\u00e9", 62},   // the 2-byte character does not fit
      {std::wstring(60, L'a') + L"\u20ac\u20ac", 63},  // one 3-byte character fits
      {std::wstring(100, L'b'), 63},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> b = Bytes(MakeUpdatePacket(2, c.text.c_str()));
    EXPECT_EQ(NameIn(std::vector<uint8_t>(b.begin() + 4, b.end())).size(), c.bytes);
    EXPECT_EQ(b[20 + c.bytes], 0);
  }
  // Names carry their terminating zero in the data length; a long one is cut to 239 bytes.
  const std::vector<uint8_t> n = Bytes(MakeNamePacket(0x47757310u, std::wstring(300, L'n').c_str()));
  EXPECT_EQ(NameIn(n).size(), 239u);
}

TEST_F(ManagerClientRegistryTest, UpdatesReachEveryClientByVersionAndPort) {
  // An entry whose address the socket cannot send to comes first: the others still get
  // every update.
  // (port 0 is refused by the socket layer before anything is sent).
  tagClients broken;
  broken.Address = GInetAddress(L"127.0.0.1", 0);
  broken.Info.Version = 300;
  broken.Info.UdpPort = 4000;
  registry_.AddClient(broken);
  RegisteredClient& recent = Add(L"recent", 300);
  RegisteredClient& old = Add(L"old", 200);
  RegisteredClient& silent = Add(L"silent", 300, false);

  LogCapture log;
  registry_.NotifyClients(2, L"1234");
  EXPECT_TRUE(log.Has(L"Error sending on UDP"));
  auto r = recent.socket.Receive(kClientWaitMs);
  ASSERT_TRUE(r.has_value());
  ExpectHeader(*r, 0x47757311u);
  EXPECT_EQ((*r)[19], 2);
  EXPECT_EQ(NameIn(std::vector<uint8_t>(r->begin() + 4, r->end())), "1234");
  ASSERT_TRUE(old.socket.Receive(kClientWaitMs).has_value());

  registry_.NotifyClients(9, L"1234");
  r = recent.socket.Receive(kClientWaitMs);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[19], 9);
  registry_.NotifyClients(8, L"1234");
  r = old.socket.Receive(kClientWaitMs);  // type 9 never came to the old client: this is type 8
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[19], 8);
  ASSERT_TRUE(recent.socket.Receive(kClientWaitMs).has_value());

  registry_.NotifyClients(0xFFFF, L"x");
  registry_.SendToClients(0x47757309u);
  r = recent.socket.Receive(kClientWaitMs);
  ASSERT_TRUE(r.has_value());
  ExpectHeader(*r, 0x47757309u);
  for (size_t i = 16; i < 256; ++i) EXPECT_EQ((*r)[i], 0);
  ASSERT_TRUE(old.socket.Receive(kClientWaitMs).has_value());
  EXPECT_FALSE(silent.socket.Receive(kQuietMs).has_value());
  EXPECT_FALSE(recent.socket.Receive(kQuietMs).has_value());
}

TEST_F(ManagerClientRegistryTest, ClientIdsAreUniqueAndNeverZero) {
  for (int i = 0; i < 50; ++i) Add(L"c", 300, false);
  std::vector<uint32_t> ids;
  for (const tagClients& c : registry_.Snapshot()) {
    EXPECT_NE(c.ClientId, 0u);
    EXPECT_LT(c.ClientId, 32768u * 4096u + 32768u);
    for (uint32_t id : ids) EXPECT_NE(id, c.ClientId);
    ids.push_back(c.ClientId);
  }
}

TEST_F(ManagerClientRegistryTest, QueueControlExchange) {
  fc::clock::ManualClock clock;
  fc::clock::ScopedClockSource use(clock);
  RegisteredClient& holder = Add(L"holder", 300);
  RegisteredClient& asker = Add(L"asker", 300);
  RegisteredClient& third = Add(L"third", 300);

  // Free: taken at once; the others learn who holds it.
  EXPECT_TRUE(registry_.RequestControl(holder.entry, true));
  auto r = asker.socket.Receive(kClientWaitMs);
  ASSERT_TRUE(r.has_value());
  ExpectHeader(*r, 0x47757310u);
  EXPECT_EQ(NameIn(*r), "holder");
  ASSERT_TRUE(third.socket.Receive(kClientWaitMs).has_value());
  EXPECT_FALSE(holder.socket.Receive(kQuietMs).has_value());
  EXPECT_TRUE(registry_.RequestControl(holder.entry, true));  // already held

  // Held: the holder is asked.
  EXPECT_FALSE(registry_.RequestControl(asker.entry, true));
  r = holder.socket.Receive(kClientWaitMs);
  ASSERT_TRUE(r.has_value());
  ExpectHeader(*r, 0x47757312u);
  EXPECT_EQ(NameIn(*r), "asker");
  EXPECT_TRUE(registry_.RequestPending());

  // A second request while one is pending: refused, nobody is asked.
  EXPECT_FALSE(registry_.RequestControl(third.entry, true));
  // An answer from a client that does not hold control changes nothing.
  registry_.AnswerControl(&third.entry, true);
  EXPECT_TRUE(registry_.RequestPending());
  EXPECT_TRUE(registry_.HoldsControl(holder.entry));
  EXPECT_FALSE(holder.socket.Receive(kQuietMs).has_value());
  EXPECT_FALSE(asker.socket.Receive(kQuietMs).has_value());

  // The holder refuses.
  registry_.AnswerControl(&holder.entry, false);
  r = asker.socket.Receive(kClientWaitMs);
  ASSERT_TRUE(r.has_value());
  ExpectHeader(*r, 0x47757314u);
  EXPECT_EQ(NameIn(*r), "holder");
  EXPECT_TRUE(registry_.HoldsControl(holder.entry));
  EXPECT_FALSE(registry_.RequestPending());

  // Asked again, the holder stays silent: after 15 s the request is granted.
  EXPECT_FALSE(registry_.RequestControl(asker.entry, true));
  ASSERT_TRUE(holder.socket.Receive(kClientWaitMs).has_value());
  clock.AdvanceMs(14999);
  registry_.CheckRequestTimeout();
  EXPECT_TRUE(registry_.HoldsControl(holder.entry));
  clock.AdvanceMs(2);
  registry_.CheckRequestTimeout();
  EXPECT_TRUE(registry_.HoldsControl(asker.entry));
  EXPECT_FALSE(registry_.HoldsControl(holder.entry));
  std::vector<uint32_t> seen;
  for (auto p = asker.socket.Receive(kClientWaitMs); p.has_value(); p = asker.socket.Receive(kQuietMs)) {
    seen.push_back(ReadLE32(*p, 0));
    if (ReadLE32(*p, 0) == 0x47757313u) {
      EXPECT_EQ(NameIn(*p), "holder");
    }
  }
  EXPECT_EQ(seen, std::vector<uint32_t>{0x47757313u});
  r = holder.socket.Receive(kClientWaitMs);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(ReadLE32(*r, 0), 0x47757310u);
  EXPECT_EQ(NameIn(*r), "asker");
  ASSERT_TRUE(third.socket.Receive(kClientWaitMs).has_value());

  // Locked: every request fails without a packet; only the holder may lock.
  EXPECT_FALSE(registry_.SetControlLock(third.entry, true));
  EXPECT_TRUE(registry_.SetControlLock(asker.entry, true));
  EXPECT_FALSE(registry_.SetControlLock(asker.entry, true));
  EXPECT_FALSE(registry_.RequestControl(holder.entry, true));
  EXPECT_FALSE(registry_.RequestControl(third.entry, false));
  EXPECT_FALSE(asker.socket.Receive(kQuietMs).has_value());

  // The holder leaves: control is free and unlocked.
  registry_.RemoveClient(asker.entry);
  EXPECT_EQ(registry_.FindController(), -1);
  EXPECT_FALSE(registry_.ControlLocked());
  EXPECT_TRUE(registry_.RequestControl(third.entry, false));
}

TEST_F(ManagerClientRegistryTest, HolderWithoutPortLosesControlToAnyAsker) {
  RegisteredClient& deaf = Add(L"deaf", 300, false);
  RegisteredClient& asker = Add(L"asker", 300);
  EXPECT_TRUE(registry_.RequestControl(deaf.entry, true));
  auto r = asker.socket.Receive(kClientWaitMs);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(NameIn(*r), "deaf");
  EXPECT_TRUE(registry_.RequestControl(asker.entry, true));
  EXPECT_TRUE(registry_.HoldsControl(asker.entry));
  EXPECT_FALSE(registry_.HoldsControl(deaf.entry));
  // A holder that gives control up without a pending request.
  registry_.AnswerControl(&asker.entry, true);
  EXPECT_EQ(registry_.FindController(), -1);

  // A requester that does not ask the holder takes control from it all the same: the holder
  // could not be asked anyway.
  EXPECT_TRUE(registry_.RequestControl(deaf.entry, false));
  EXPECT_TRUE(registry_.RequestControl(asker.entry, false));
  EXPECT_TRUE(registry_.HoldsControl(asker.entry));
  EXPECT_FALSE(registry_.HoldsControl(deaf.entry));
  EXPECT_FALSE(registry_.RequestPending());
}

}  // namespace
