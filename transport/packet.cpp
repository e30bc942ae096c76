// The 256-byte packet: header fields at fixed offsets, the byte-sum checksum.
#include "transport/packet.h"

#include <cstring>

#include "transport/bytes.h"

namespace {
// Builds and checks fixed-size packets by writing each field at its byte offset. The private
// setters leave the checksum alone, so the constructor and SetData() call UpdateChecksum() last,
// and code that writes through Data() or Mac() has to do the same. GInboundPacket pairs such a
// packet with its sender's address.
constexpr int kCommandOffset = 0;
constexpr int kChecksumOffset = 4;
constexpr int kSenderOffset = 8;
constexpr int kDataOffset = 16;
}  // namespace

GPacket::GPacket() { Reset(); }

GPacket::GPacket(uint32_t command, const tag_GMAC* sender, const void* data, int length) {
  // The setters below skip a null sender or unusable data, and clearing first makes those fields
  // zero.
  Reset();
  SetCommand(command);
  SetSender(sender);
  CopyData(data, length);
  UpdateChecksum();
}

GPacket& GPacket::operator=(const tagPACKET& packet) {
  // Takes the stored checksum along unchanged, so Valid() can still judge a packet that was
  // received.
  packet_ = packet;
  return *this;
}

void GPacket::SetData(const void* data, int length) {
  CopyData(data, length);
  UpdateChecksum();
}

void GPacket::SetData(uint32_t command, const tag_GMAC* sender, const void* data, int length) {
  CopyData(data, length);
  // Nothing is cleared here, so a null sender keeps the identity already in the packet.
  SetSender(sender);
  SetCommand(command);
  UpdateChecksum();
}

void GPacket::Reset() { std::memset(packet_.bytes, 0, sizeof packet_.bytes); }

int32_t GPacket::ComputeChecksum() const {
  int32_t sum = 0;
  for (int i = 0; i < kPacketLength; ++i) {
    // Skipping the field equals summing it as zero. A packet holding only command 0x47757303 sums
    // to 3 + 115 + 117 + 71 = 306.
    if (i >= kChecksumOffset && i < kChecksumOffset + 4) continue;
    sum += packet_.bytes[i];
  }
  return sum;
}

int32_t GPacket::StoredChecksum() const {
  return static_cast<int32_t>(fcbytes::GetLE32(packet_.bytes + kChecksumOffset));
}

bool GPacket::Valid() const { return StoredChecksum() == ComputeChecksum(); }

void GPacket::UpdateChecksum() {
  fcbytes::PutLE32(packet_.bytes + kChecksumOffset, static_cast<uint32_t>(ComputeChecksum()));
}

uint32_t GPacket::Command() const { return fcbytes::GetLE32(packet_.bytes + kCommandOffset); }

tag_GMAC* GPacket::Mac() { return reinterpret_cast<tag_GMAC*>(packet_.bytes + kSenderOffset); }

const tag_GMAC* GPacket::Mac() const {
  return reinterpret_cast<const tag_GMAC*>(packet_.bytes + kSenderOffset);
}

void* GPacket::Data() { return packet_.bytes + kDataOffset; }

const void* GPacket::Data() const { return packet_.bytes + kDataOffset; }

void GPacket::SetCommand(uint32_t command) {
  fcbytes::PutLE32(packet_.bytes + kCommandOffset, command);
}

void GPacket::SetSender(const tag_GMAC* sender) {
  if (sender) std::memcpy(packet_.bytes + kSenderOffset, sender->b, 8);
}

void GPacket::CopyData(const void* data, int length) {
  // Data that is too long is refused whole, not cut: a length of 241 copies nothing.
  if (data && length >= 1 && length <= kPacketDataLength) {
    std::memcpy(packet_.bytes + kDataOffset, data, static_cast<size_t>(length));
  }
}

GInboundPacket::GInboundPacket() = default;

GInboundPacket::GInboundPacket(const tagPACKET& packet, const GInetAddress& from)
    : GPacket(), GInetAddress() {
  GPacket::operator=(packet);
  Init(from.Storage(), from.Family());
  SetPortNetwork(from.PortNetwork());
}

GInboundPacket::GInboundPacket(const GInboundPacket& other) = default;

GInboundPacket& GInboundPacket::operator=(const GInboundPacket& other) = default;

GInboundPacket& GInboundPacket::operator=(const tagPACKET& packet) {
  // Replaces the packet bytes only; the sender's address stays.
  GPacket::operator=(packet);
  return *this;
}

GInboundPacket::~GInboundPacket() = default;
