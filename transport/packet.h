// The 256-byte packet of the core protocol, and a received packet with its sender.
//
// Wire format (tagPACKET), all header fields little-endian:
//   0   4  command: 0x47757300 + code (on the wire: code, 73, 75, 47)
//   4   4  checksum: the sum of all 256 bytes taken while this field is zero
//   8   8  sender: the 8-byte machine identity (tag_GMAC), zero where the protocol says so
//   16 240 data, laid out by the code (packetdata.h has one reader and writer per layout)
// A packet whose stored checksum differs from the recomputed one is invalid; the UDP
// sessions drop such packets before anything else sees them.
//
// GPacket is a plain value (the 256 bytes); GInboundPacket adds the address it came from.
// Neither is locked: a packet belongs to one thread at a time and crosses threads as a
// copy or through a session's queue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/core/timetext.h"
#include "transport/inetaddress.h"

inline constexpr int kPacketLength = 256;
inline constexpr int kPacketDataLength = 240;
inline constexpr uint32_t kPacketCommandBase = 0x47757300u;

// The packet codes (command = kPacketCommandBase + code).
enum class GPacketCode : uint32_t {
  Digit = 0x00,
  Announce = 0x01,
  ServerDown = 0x02,
  Ping = 0x03,
  TaskComplete = 0x04,
  TaskError = 0x05,
  NetworkStatus = 0x06,
  TaskBlock = 0x07,
  StopJob = 0x08,
  ManagerDown = 0x09,
  Connected = 0x0A,
  PlugMessage = 0x0B,
  SendJob = 0x0C,
  ConnectionInfo = 0x0D,
  ConnectFailed = 0x0E,
  FindManager = 0x0F,
  QueueControl = 0x10,
  Update = 0x11,
  QueryControl = 0x12,
  GrantControl = 0x13,
  DenyControl = 0x14,
  LogStream = 0x15,
  MachineInfo = 0x16,
  DeferredTaskError = 0x17,
  DeferredTaskComplete = 0x18,
};

// The command word of a code.
constexpr uint32_t gPacketCommand(GPacketCode code) {
  return kPacketCommandBase + static_cast<uint32_t>(code);
}
// True when a command word carries one of the codes above.
constexpr bool gIsPacketCommand(uint32_t command) {
  return command >= kPacketCommandBase &&
         command <= kPacketCommandBase + static_cast<uint32_t>(GPacketCode::DeferredTaskComplete);
}

// The wire record: exactly 256 bytes, read and written field by field.
struct tagPACKET {
  uint8_t bytes[kPacketLength];
};
static_assert(sizeof(tagPACKET) == 256, "a packet is 256 bytes");

class GPacket {
 public:
  // All 256 bytes zero (a valid packet: checksum 0 matches).
  GPacket();
  // All zero, then the command, the sender (when not null), the data (when not null and
  // 1 <= length <= 240, else no data at all), then the checksum.
  GPacket(uint32_t command, const tag_GMAC* sender, const void* data, int length);
  GPacket(const GPacket&) = default;
  GPacket& operator=(const GPacket&) = default;
  GPacket& operator=(const tagPACKET& packet);

  // Copies data under the same condition as the constructor (data bytes beyond length keep
  // their values) and recomputes the checksum.
  void SetData(const void* data, int length);
  // Data (same condition), sender (when not null), command, checksum.
  void SetData(uint32_t command, const tag_GMAC* sender, const void* data, int length);
  void Reset();

  // The stored checksum equals the recomputed one.
  bool Valid() const;
  // Stores the checksum of the current bytes (after writing data in place via Data()).
  void UpdateChecksum();
  // The checksum of the 256 bytes taken with the checksum field zero.
  int32_t ComputeChecksum() const;
  int32_t StoredChecksum() const;

  uint32_t Command() const;
  tag_GMAC* Mac();
  const tag_GMAC* Mac() const;
  void* Data();
  const void* Data() const;
  uint8_t* DataBytes() { return packet_.bytes + 16; }
  const uint8_t* DataBytes() const { return packet_.bytes + 16; }
  tagPACKET* Packet() { return &packet_; }
  const tagPACKET* Packet() const { return &packet_; }
  static constexpr int PacketLength() { return kPacketLength; }
  operator tagPACKET() const { return packet_; }

  // Byte-order hooks of the protocol: every supported host is little-endian and every
  // field is read and written at its offset in its own byte order, so both do nothing.
  void EndianHeader() {}
  void EndianData() {}

 private:
  void SetCommand(uint32_t command);
  void SetSender(const tag_GMAC* sender);
  void CopyData(const void* data, int length);

  tagPACKET packet_;
};
static_assert(sizeof(GPacket) == 256, "GPacket holds exactly the 256 bytes");

// A received packet and the address (family, address bytes, port) it came from.
class GInboundPacket : public GPacket, public GInetAddress {
 public:
  GInboundPacket();
  GInboundPacket(const tagPACKET& packet, const GInetAddress& from);
  GInboundPacket(const GInboundPacket& other);
  GInboundPacket& operator=(const GInboundPacket& other);
  GInboundPacket& operator=(const tagPACKET& packet);
  ~GInboundPacket() override;

  GInetAddress& From() { return *this; }
  const GInetAddress& From() const { return *this; }
};
