// Writers and readers of the packet data layouts.
#include "transport/packetdata.h"

#include <algorithm>
#include <cstring>

#include "foundation/core/textcodec.h"
#include "transport/bytes.h"

namespace {

constexpr int kAnnounceNameBytes = 235;  // the name's bytes; its zero byte may follow at 235
constexpr int kAnnouncePortOffset = 236;
// The name area and the port fill the data exactly: the name's zero byte sits at 235 at the
// latest, and the two port bytes take 236 and 237.
constexpr int kAnnounceLength = 238;
constexpr int kStatusLength = 88;
constexpr int kStatusOffset = 16;
// Four bytes of type and kUpdateTextBytes of text: 4 + 64 = 68.
constexpr int kUpdateLength = 68;
constexpr int kUpdateTextBytes = 64;  // with the zero byte
constexpr int kDeferredHeader = 8;

// Writes text (already fitted) and its zero byte into out.
void PutText(uint8_t* out, const std::string& text) {
  // Nothing is bounded here: out must have room for text.size() + 1 bytes, which is why callers
  // cut the text to one byte less than its area.
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = 0;
}

// Reads a zero-terminated UTF-8 text of at most max bytes.
std::wstring GetText(const uint8_t* in, size_t max) {
  // Stops at max when no zero byte turns up, so a full area yields max bytes of text and nothing
  // beyond it is read.
  size_t n = 0;
  while (n < max && in[n] != 0) ++n;
  return fc::Utf8ToWide(reinterpret_cast<const char*>(in), n);
}

// Shared last step of the writers that build a GPacket. The code becomes a command through
// gPacketCommand, the same mapping the readers compare against.
GPacket MakeDataPacket(GPacketCode code, const tag_GMAC* sender, const uint8_t* data, int length) {
  return GPacket(gPacketCommand(code), sender, data, length);
}

}  // namespace

// Looks at the first byte that would be dropped: if it continues a character, the cut moves back
// to that character's lead byte. With "aé" (61 C3 A9) and maxBytes 2, text[2] is A9, so n becomes
// 1 and "a" is left.
std::string gCutUtf8(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // text[n] is a valid index because the text is known to be longer than maxBytes.
  size_t n = maxBytes;
  // Step back over continuation bytes to the start of the character that does not fit.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// out240 must hold all 240 bytes, since the whole area is zeroed first and unused id slots go out
// as zeros. The last of 59 ids starts at 4 + 4 * 58 = 236 and ends the area exactly.
void gWriteTaskBlock(int32_t count, const uint32_t* ids, uint8_t* out240) {
  std::memset(out240, 0, kPacketDataLength);
  fcbytes::PutLE32(out240, static_cast<uint32_t>(count));
  // Null ids are treated like a count out of range: the count is still written, with no ids behind
  // it.
  int n = (ids && count >= 0 && count <= kTaskBlockMaxTasks) ? count : 0;
  for (int i = 0; i < n; ++i) fcbytes::PutLE32(out240 + 4 + 4 * i, ids[i]);
}

// ids59 must have room for 59 entries whatever the count. The count is handed back as received,
// even when negative or above 59, so a caller must check it before using it as a loop limit.
void gReadTaskBlock(const uint8_t* in240, int32_t& count, uint32_t* ids59) {
  std::memset(ids59, 0, sizeof(uint32_t) * kTaskBlockMaxTasks);
  count = static_cast<int32_t>(fcbytes::GetLE32(in240));
  int n = (count >= 0 && count <= kTaskBlockMaxTasks) ? count : 0;
  for (int i = 0; i < n; ++i) ids59[i] = fcbytes::GetLE32(in240 + 4 + 4 * i);
}

GPacket gMakeDigitPacket(const tag_GMAC* sender, char digit) {
  uint8_t data[1] = {static_cast<uint8_t>(digit)};
  return MakeDataPacket(GPacketCode::Digit, sender, data, 1);
}

// Gives the character code, not its numeric value: a packet made with '3' reads as 51.
int gReadDigit(const GPacket& packet) {
  if (packet.Command() != gPacketCommand(GPacketCode::Digit)) return -1;
  return packet.DataBytes()[0];
}

GPacket gMakeAnnouncePacket(const tag_GMAC* sender, const wchar_t* name, uint16_t tcpPort) {
  std::wstring wide = name ? name : L"";
  // A character takes at least one UTF-8 byte, so nothing past 235 characters could fit. The byte
  // cut below still matters: 200 times "é" is 400 bytes and ends as 234, because byte 235 would
  // split a character.
  if (wide.size() > static_cast<size_t>(kAnnounceNameBytes)) wide.resize(kAnnounceNameBytes);
  std::string utf8 = gCutUtf8(fc::WideToUtf8(wide), kAnnounceNameBytes);
  uint8_t data[kAnnounceLength] = {};
  PutText(data, utf8);
  fcbytes::PutBE16(data + kAnnouncePortOffset, tcpPort);
  return MakeDataPacket(GPacketCode::Announce, sender, data, kAnnounceLength);
}

bool gReadAnnounce(const GPacket& packet, std::wstring& name, uint16_t& tcpPort) {
  if (packet.Command() != gPacketCommand(GPacketCode::Announce)) return false;
  // The limit is the port's offset, so a name without a zero byte ends before the port instead of
  // running into it.
  name = GetText(packet.DataBytes(), kAnnouncePortOffset);
  tcpPort = fcbytes::GetBE16(packet.DataBytes() + kAnnouncePortOffset);
  return true;
}

GPacket gMakeTaskBlockPacket(GPacketCode code, const tag_GMAC* sender, int32_t count, const uint32_t* ids) {
  uint8_t data[kPacketDataLength];
  gWriteTaskBlock(count, ids, data);
  return MakeDataPacket(code, sender, data, kPacketDataLength);
}

GPacket gMakeTaskErrorPacket(const tag_GMAC* sender, const wchar_t* text) {
  std::wstring wide = text ? text : L"";
  std::string utf8 = fc::WideToUtf8(wide);
  // Shortens the wide text rather than the bytes, and converts again each round. For plain ASCII,
  // 300 characters become 270, 243, then 218, which fits with its zero byte. The division rounds
  // down, so the length shrinks every round and the loop ends.
  while (utf8.size() >= static_cast<size_t>(kPacketDataLength)) {
    wide.resize(wide.size() * 9 / 10);
    utf8 = fc::WideToUtf8(wide);
  }
  uint8_t data[kPacketDataLength] = {};
  PutText(data, utf8);
  return MakeDataPacket(GPacketCode::TaskError, sender, data, static_cast<int>(utf8.size()) + 1);
}

// The data length is the text plus its zero byte, so a null or empty text still makes a packet of
// one byte.
GPacket gMakeTextPacket(GPacketCode code, const tag_GMAC* sender, const wchar_t* text) {
  std::string utf8 = gCutUtf8(fc::WideToUtf8(text ? text : L""), kPacketDataLength - 1);
  uint8_t data[kPacketDataLength] = {};
  PutText(data, utf8);
  return MakeDataPacket(code, sender, data, static_cast<int>(utf8.size()) + 1);
}

std::wstring gReadPacketText(const GPacket& packet) {
  return GetText(packet.DataBytes(), kPacketDataLength);
}

GPacket gMakeNetworkStatusPacket(const tag_GMAC* sender, const GNetworkStatusBlock& status) {
  uint8_t data[kStatusLength] = {};
  // Bytes 0-15 and 64-87 stay zero; only the 48 bytes between them are filled.
  uint8_t* p = data + kStatusOffset;
  const uint32_t head[4] = {status.dropped, status.bad, status.tcpRequests, status.udpRequests};
  for (int i = 0; i < 4; ++i) fcbytes::PutLE32(p + 4 * i, head[i]);
  const tag_GTIME& t = status.bootTime;
  // The day of the week stands between month and day. gReadNetworkStatus lists the fields in the
  // same order, and the two lists must change together.
  const int32_t time[8] = {t.year, t.month, t.dayOfWeek, t.day, t.hour, t.minute, t.second, t.millisecond};
  for (int i = 0; i < 8; ++i) fcbytes::PutLE32(p + 16 + 4 * i, static_cast<uint32_t>(time[i]));
  return MakeDataPacket(GPacketCode::NetworkStatus, sender, data, kStatusLength);
}

// Decodes without looking at the packet's command, so the caller must already know that this is a
// NetworkStatus packet.
void gReadNetworkStatus(const GPacket& packet, GNetworkStatusBlock& status) {
  const uint8_t* p = packet.DataBytes() + kStatusOffset;
  status.dropped = fcbytes::GetLE32(p);
  status.bad = fcbytes::GetLE32(p + 4);
  status.tcpRequests = fcbytes::GetLE32(p + 8);
  status.udpRequests = fcbytes::GetLE32(p + 12);
  int32_t* time[8] = {&status.bootTime.year, &status.bootTime.month, &status.bootTime.dayOfWeek,
                      &status.bootTime.day, &status.bootTime.hour, &status.bootTime.minute,
                      &status.bootTime.second, &status.bootTime.millisecond};
  for (int i = 0; i < 8; ++i) *time[i] = static_cast<int32_t>(fcbytes::GetLE32(p + 16 + 4 * i));
}

GPacket gMakeUpdatePacket(uint32_t type, const wchar_t* text) {
  uint8_t data[kUpdateLength] = {};
  fcbytes::PutBE32(data, type);
  // At most 63 bytes of text starting at offset 4 put the zero byte at 67 or earlier, the last
  // byte of the data.
  PutText(data + 4, gCutUtf8(fc::WideToUtf8(text ? text : L""), kUpdateTextBytes - 1));
  return MakeDataPacket(GPacketCode::Update, nullptr, data, kUpdateLength);
}

// Like gReadNetworkStatus, relies on the caller having matched the code. The type is big-endian,
// unlike the status and task fields.
void gReadUpdate(const GPacket& packet, uint32_t& type, std::wstring& text) {
  type = fcbytes::GetBE32(packet.DataBytes());
  text = GetText(packet.DataBytes() + 4, kUpdateTextBytes);
}

namespace {

// Splits a block over packets that each stand alone with the handle and their own count. 130 tasks
// at 58 per packet give 58, 58 and 14 ids, in data of 240, 240 and 64 bytes. A null error leaves
// the text out entirely, while an empty one still writes its zero byte.
std::vector<GPacket> MakeDeferred(GPacketCode code, const tag_GMAC* sender, uint32_t jobHandle,
                                  const uint32_t* tasks, uint32_t count, uint32_t perPacket,
                                  const std::string* error) {
  std::vector<GPacket> packets;
  uint32_t done = 0;
  // The body runs before the test so that a count of 0 still produces one packet, with the handle
  // and no ids.
  do {
    uint32_t n = std::min(count - done, perPacket);
    uint8_t data[kPacketDataLength] = {};
    fcbytes::PutLE32(data, jobHandle);
    fcbytes::PutLE32(data + 4, n);
    for (uint32_t i = 0; i < n; ++i) fcbytes::PutLE32(data + kDeferredHeader + 4 * i, tasks[done + i]);
    int length = kDeferredHeader + static_cast<int>(4 * n);
    if (error) {
      // The text follows the ids and takes the rest of the data area.
      std::string text = gCutUtf8(*error, static_cast<size_t>(kPacketDataLength - length - 1));
      PutText(data + length, text);
      length += static_cast<int>(text.size()) + 1;
    }
    packets.push_back(MakeDataPacket(code, sender, data, std::max(length, 1)));
    done += n;
  } while (done < count);
  return packets;
}

}  // namespace

std::vector<GPacket> gMakeDeferredCompletePackets(const tag_GMAC* sender, uint32_t jobHandle,
                                                  const uint32_t* tasks, uint32_t count) {
  // Null tasks count as none, which keeps MakeDeferred from reading through the pointer.
  return MakeDeferred(GPacketCode::DeferredTaskComplete, sender, jobHandle, tasks, tasks ? count : 0,
                      kDeferredCompleteMaxTasks, nullptr);
}

std::vector<GPacket> gMakeDeferredErrorPackets(const tag_GMAC* sender, uint32_t jobHandle,
                                               const uint32_t* tasks, uint32_t count,
                                               const wchar_t* error) {
  std::string text = fc::WideToUtf8(error ? error : L"");
  return MakeDeferred(GPacketCode::DeferredTaskError, sender, jobHandle, tasks, tasks ? count : 0,
                      kDeferredErrorMaxTasks, &text);
}

// Leaves the report untouched when it returns false; on success every field is replaced, so one
// report object can be reused.
bool gReadDeferredReport(const GPacket& packet, GDeferredReport& report) {
  uint32_t command = packet.Command();
  bool isError = command == gPacketCommand(GPacketCode::DeferredTaskError);
  if (!isError && command != gPacketCommand(GPacketCode::DeferredTaskComplete)) return false;
  const uint8_t* d = packet.DataBytes();
  uint32_t n = fcbytes::GetLE32(d + 4);
  // Must come before the loop: n is read from the packet, and this limit keeps the ids inside the
  // data area. At most 58 ids end at 8 + 232 = 240, and 40 ids leave 72 bytes for the text.
  if (n > static_cast<uint32_t>(isError ? kDeferredErrorMaxTasks : kDeferredCompleteMaxTasks)) return false;
  report.jobHandle = fcbytes::GetLE32(d);
  report.tasks.clear();
  for (uint32_t i = 0; i < n; ++i) report.tasks.push_back(fcbytes::GetLE32(d + kDeferredHeader + 4 * i));
  report.error.clear();
  if (isError) {
    size_t textAt = kDeferredHeader + 4 * n;
    report.error = GetText(d + textAt, kPacketDataLength - textAt);
  }
  return true;
}

std::vector<GPacket> gMakeBlockInHandPackets(const tag_GMAC* sender, uint32_t jobHandle, const uint32_t* tasks,
                                             uint32_t count) {
  return MakeDeferred(GPacketCode::TaskBlock, sender, jobHandle, tasks, tasks ? count : 0, kDeferredCompleteMaxTasks,
                      nullptr);
}

// TaskBlock has two layouts and the command does not tell them apart. In one written by
// gWriteTaskBlock the first four bytes are the count, which would be read here as the job handle,
// so the caller must know who sent the packet.
bool gReadBlockInHand(const GPacket& packet, GDeferredReport& report) {
  if (packet.Command() != gPacketCommand(GPacketCode::TaskBlock)) return false;
  const uint8_t* d = packet.DataBytes();
  const uint32_t n = fcbytes::GetLE32(d + 4);
  if (n > static_cast<uint32_t>(kDeferredCompleteMaxTasks)) return false;
  report.jobHandle = fcbytes::GetLE32(d);
  report.tasks.clear();
  for (uint32_t i = 0; i < n; ++i) report.tasks.push_back(fcbytes::GetLE32(d + kDeferredHeader + 4 * i));
  report.error.clear();
  return true;
}

std::vector<uint8_t> gMakeManagerAnswer(const GInetAddress& managerAddress) {
  const uint8_t* b = managerAddress.Storage().b;
  if (managerAddress.Family() == GAF_INET) return std::vector<uint8_t>(b, b + 4);
  if (managerAddress.Family() == GAF_INET6) return std::vector<uint8_t>(b, b + 16);
  return {};
}
