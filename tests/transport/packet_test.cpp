// The 256-byte packet: header bytes, checksum, and the data layout of every packet kind,
// pinned as bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "transport/packet.h"
#include "transport/packetdata.h"

namespace {

// Blanks are dropped before the digits are paired, so the expected bytes can be grouped freely. A
// single digit left at the end would be ignored.
std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Takes all 256 bytes, so a comparison also covers the header and the unused data that must be
// zero.
std::vector<uint8_t> Bytes(const GPacket& p) {
  return std::vector<uint8_t>(p.Packet()->bytes, p.Packet()->bytes + 256);
}

// The expected 256 bytes: zero except the given runs, the checksum computed here as the
// byte sum with bytes 4-7 zero.
std::vector<uint8_t> Expected(const std::map<int, std::vector<uint8_t>>& runs) {
  std::vector<uint8_t> out(256, 0);
  // The map key is the offset in the whole packet, not in the data area, which begins at 16. A run
  // must end within the 256 bytes.
  for (auto& [at, bytes] : runs) std::memcpy(out.data() + at, bytes.data(), bytes.size());
  uint32_t sum = 0;
  for (int i = 0; i < 256; ++i)
    if (i < 4 || i > 7) sum += out[i];
  // The sum is stored low byte first in bytes 4-7. These were left out of the sum because they
  // hold the result.
  out[4] = sum & 0xFF;
  out[5] = (sum >> 8) & 0xFF;
  out[6] = (sum >> 16) & 0xFF;
  out[7] = sum >> 24;
  return out;
}

// The sender's address takes header bytes 8-15, so it appears in the expected bytes as a run at
// offset 8.
const tag_GMAC kSender = {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x00, 0x00}};

TEST(PacketTest, PingPacketBytes) {
  GPacket p(0x47757303, nullptr, nullptr, 0);
  std::vector<uint8_t> expected(256, 0);
  // The command 0x47757303 lies low byte first as 03 73 75 47. These bytes add up to 3 + 115 + 117
  // + 71 = 306, or 0x132, stored as 32 01 00 00.
  auto head = Hex("03737547 32010000");
  std::copy(head.begin(), head.end(), expected.begin());
  EXPECT_EQ(Bytes(p), expected);
  EXPECT_EQ(p.StoredChecksum(), 0x132);
  EXPECT_TRUE(p.Valid());
  EXPECT_EQ(p.Command(), 0x47757303u);
  EXPECT_EQ(p.PacketLength(), 256);
  EXPECT_EQ(gPacketCommand(GPacketCode::Ping), 0x47757303u);
}

TEST(PacketTest, EveryChangedByteInvalidatesAndZeroPacketIsValid) {
  // The byte sum of an all-zero packet is 0, which is also its stored checksum.
  EXPECT_TRUE(GPacket().Valid());
  GPacket p(gPacketCommand(GPacketCode::Announce), &kSender, "abc", 3);
  ASSERT_TRUE(p.Valid());
  for (int i = 0; i < 256; ++i) {
    GPacket changed = p;
    // Flipping the lowest bit moves the sum by one, or changes the stored value if the byte
    // belongs to the checksum. Either way the two no longer agree.
    changed.Packet()->bytes[i] ^= 0x01;
    EXPECT_FALSE(changed.Valid()) << "byte " << i;
  }
}

TEST(PacketTest, DataIsCopiedOnlyForLengthsOneTo240) {
  // Larger than the data area, which is 256 - 16 = 240 bytes, so that lengths past the limit still
  // point at real memory.
  uint8_t data[244];
  for (int i = 0; i < 244; ++i) data[i] = static_cast<uint8_t>(i + 1);
  // A length out of range is not cut down to fit: the packet keeps its command, a matching
  // checksum and all-zero data.
  for (int length : {0, 241, 244, -1}) {
    GPacket p(0x47757307, nullptr, data, length);
    EXPECT_EQ(Bytes(p), Expected({{0, Hex("07737547")}})) << "length " << length;
  }
  GPacket full(0x47757307, nullptr, data, 240);
  EXPECT_EQ(std::memcmp(full.Data(), data, 240), 0);
  EXPECT_TRUE(full.Valid());
  // A null pointer counts as no data, even with a length that would be allowed.
  GPacket none(0x47757307, nullptr, nullptr, 10);
  EXPECT_EQ(Bytes(none), Expected({{0, Hex("07737547")}}));
}

TEST(PacketTest, SetDataKeepsOlderBytesBeyondTheNewLength) {
  GPacket p(0x47757305, &kSender, "abcdef", 6);
  // Overwrites only two bytes but computes the checksum again, so the packet stays valid. Code
  // that reuses a packet for shorter data must Reset() it first if old bytes matter.
  p.SetData("XY", 2);
  EXPECT_EQ(std::memcmp(p.Data(), "XYcdef", 6), 0);
  EXPECT_TRUE(p.Valid());
  GPacket fresh(0x47757305, &kSender, "XY", 2);
  EXPECT_EQ(static_cast<const uint8_t*>(fresh.Data())[2], 0);

  GPacket q;
  // This form sets command and sender too, which makes an empty packet complete in one call.
  q.SetData(0x47757300, &kSender, "7", 1);
  EXPECT_EQ(Bytes(q), Expected({{0, Hex("00737547")}, {8, Hex("001A2B3C4D5E0000")}, {16, Hex("37")}}));
  q.Reset();
  EXPECT_EQ(Bytes(q), std::vector<uint8_t>(256, 0));
}

TEST(PacketTest, InboundPacketKeepsSenderAddress) {
  storage_addr a{};
  a.b[0] = 192;
  a.b[1] = 0;
  a.b[2] = 2;
  a.b[3] = 9;
  GInetAddress from(a, GAF_INET);
  from.SetPort(3233);
  GPacket p = gMakeDigitPacket(&kSender, '1');
  GInboundPacket in(*p.Packet(), from);
  EXPECT_EQ(Bytes(in), Bytes(p));
  EXPECT_TRUE(in.From() == from);
  // The port needs its own check, since equality of addresses ignores it.
  EXPECT_EQ(in.From().Port(), 3233);
  EXPECT_STREQ(in.From().Address(), L"192.0.2.9");
  // The copy must carry the sender's address along with the 256 bytes, as a reply needs both
  // address and port.
  GInboundPacket copy(in);
  EXPECT_EQ(copy.From().Port(), 3233);
  EXPECT_EQ(Bytes(copy), Bytes(p));
}

TEST(PacketDataTest, DigitAndEmptyKinds) {
  EXPECT_EQ(Bytes(gMakeDigitPacket(&kSender, '0')),
            Expected({{0, Hex("00737547")}, {8, Hex("001A2B3C4D5E0000")}, {16, Hex("30")}}));
  // The digit travels and comes back as a character code: '5' is 0x35, not the number 5. A result
  // of -1 therefore cannot be mistaken for a digit.
  EXPECT_EQ(gReadDigit(gMakeDigitPacket(&kSender, '5')), '5');
  EXPECT_EQ(gReadDigit(GPacket(0x47757303, nullptr, nullptr, 0)), -1);
  for (GPacketCode code : {GPacketCode::ServerDown, GPacketCode::StopJob, GPacketCode::ManagerDown,
                           GPacketCode::Connected, GPacketCode::SendJob, GPacketCode::ConnectionInfo,
                           GPacketCode::ConnectFailed, GPacketCode::FindManager, GPacketCode::LogStream,
                           GPacketCode::MachineInfo}) {
    uint8_t c = static_cast<uint8_t>(code);
    // Built with neither sender nor data, so just the command and checksum differ from zero. The
    // code is the lowest byte of the command and the other three are the same for these kinds.
    GPacket p(gPacketCommand(code), nullptr, nullptr, 0);
    EXPECT_EQ(Bytes(p), Expected({{0, {c, 0x73, 0x75, 0x47}}})) << int(c);
  }
}

TEST(PacketDataTest, AnnounceCarriesNameAndBigEndianPort) {
  // The port is in the last part of the data area at offset 236, high byte first: 3233 is 0x0CA1.
  // The command and the checksum are low byte first, so the two orders must not be mixed up.
  GPacket p = gMakeAnnouncePacket(&kSender, L"render01", 3233);
  EXPECT_EQ(Bytes(p), Expected({{0, Hex("01737547")},
                                {8, Hex("001A2B3C4D5E0000")},
                                {16, Hex("72656E6465723031 00")},
                                {16 + 236, Hex("0CA1")}}));
  std::wstring name;
  uint16_t port = 0;
  ASSERT_TRUE(gReadAnnounce(p, name, port));
  EXPECT_EQ(name, L"render01");
  EXPECT_EQ(port, 3233);
}

TEST(PacketDataTest, AnnounceNameIsCutToFit) {
  // 235 ASCII characters fill bytes 0-234, the zero byte is at 235, the port at 236.
  std::wstring ascii(235, L'a');
  GPacket p = gMakeAnnouncePacket(nullptr, ascii.c_str(), 1);
  const uint8_t* d = p.DataBytes();
  EXPECT_EQ(d[234], 'a');
  EXPECT_EQ(d[235], 0);
  EXPECT_EQ(d[236], 0);
  EXPECT_EQ(d[237], 1);
  // Two-byte characters: 117 of them (234 bytes) fit; the 118th would split at byte 235.
  std::wstring wide(200, L'\u00e9');
  GPacket q = gMakeAnnouncePacket(nullptr, wide.c_str(), 3233);
  std::wstring name;
  uint16_t port = 0;
  ASSERT_TRUE(gReadAnnounce(q, name, port));
  EXPECT_EQ(name, std::wstring(117, L'\u00e9'));
  EXPECT_EQ(q.DataBytes()[234], 0);
  // Cutting a name that is too long must not reach the port bytes behind it.
  EXPECT_EQ(port, 3233);
}

TEST(PacketDataTest, TaskBlockIsLittleEndian) {
  const uint32_t ids[3] = {1, 0x01020304, 59};
  GPacket p = gMakeTaskBlockPacket(GPacketCode::TaskBlock, &kSender, 3, ids);
  // The count comes first, then the ids, four bytes each and low byte first: 0x01020304 is sent as
  // 04 03 02 01 and 59 as 3B 00 00 00.
  EXPECT_EQ(Bytes(p), Expected({{0, Hex("07737547")},
                                {8, Hex("001A2B3C4D5E0000")},
                                {16, Hex("03000000 01000000 04030201 3B000000")}}));
  int32_t count = 0;
  // 59 is the most the data area can hold: 4 bytes of count and 59 * 4 = 236 bytes of ids make
  // 240.
  uint32_t back[59];
  gReadTaskBlock(p.DataBytes(), count, back);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(back[1], 0x01020304u);
  // Entries past the count come back as 0, so a reused array shows no ids of an earlier block.
  EXPECT_EQ(back[3], 0u);

  uint32_t full[59];
  for (int i = 0; i < 59; ++i) full[i] = 1000 + i;
  // TaskComplete shares the block layout and differs only in its command.
  GPacket f = gMakeTaskBlockPacket(GPacketCode::TaskComplete, nullptr, 59, full);
  EXPECT_EQ(f.Command(), 0x47757304u);
  gReadTaskBlock(f.DataBytes(), count, back);
  EXPECT_EQ(back[58], 1058u);
  // A count the block cannot hold reads no ids.
  uint8_t bad[240] = {0xFF, 0, 0, 0, 7, 0, 0, 0};
  gReadTaskBlock(bad, count, back);
  // The count is handed on as it was received, here 255, while the array is cleared. Callers must
  // check the count before they use it as a loop limit.
  EXPECT_EQ(count, 255);
  EXPECT_EQ(back[0], 0u);
}

TEST(PacketDataTest, TextKindsAreUtf8WithZeroByte) {
  GPacket e = gMakeTaskErrorPacket(&kSender, L"Frame 3 failed \u00e9");
  // The accented letter takes two bytes, C3 A9, so a text's length in bytes can exceed its length
  // in characters.
  EXPECT_EQ(Bytes(e), Expected({{0, Hex("05737547")},
                                {8, Hex("001A2B3C4D5E0000")},
                                {16, Hex("4672616D652033206661696C656420 C3A9 00")}}));
  EXPECT_EQ(gReadPacketText(e), L"Frame 3 failed \u00e9");

  GPacket q = gMakeTextPacket(GPacketCode::QueueControl, nullptr, L"ws01");
  EXPECT_EQ(Bytes(q), Expected({{0, Hex("10737547")}, {16, Hex("7773303100")}}));
  for (GPacketCode code : {GPacketCode::QueryControl, GPacketCode::GrantControl, GPacketCode::DenyControl}) {
    EXPECT_EQ(gReadPacketText(gMakeTextPacket(code, nullptr, L"x")), L"x");
  }
}

TEST(PacketDataTest, LongTaskErrorIsShortenedByTenthsUnderTheLimit) {
  // 300 characters: 270, then 243, then 218 (< 240 bytes).
  std::wstring text(300, L'x');
  // Each step keeps nine tenths, rounded down: 243 is still too long, and 218.7 becomes 218. The
  // result is thus shorter than the space would allow.
  GPacket p = gMakeTaskErrorPacket(nullptr, text.c_str());
  EXPECT_EQ(gReadPacketText(p), std::wstring(218, L'x'));
  EXPECT_EQ(p.DataBytes()[218], 0);
  // Three-byte characters: 100 (300 bytes) -> 90 (270) -> 81 (243) -> 72 (216).
  std::wstring wide(100, L'\u20ac');
  // The tenths are taken from characters while the limit is counted in bytes, which is why the
  // three-byte text ends at 72 characters.
  EXPECT_EQ(gReadPacketText(gMakeTaskErrorPacket(nullptr, wide.c_str())), std::wstring(72, L'\u20ac'));
  // A text without its zero byte is read only up to the end of the data area.
  GPacket raw;
  std::memset(raw.DataBytes(), 'z', 240);
  EXPECT_EQ(gReadPacketText(raw).size(), 240u);
}

TEST(PacketDataTest, NetworkStatusSitsAtBytes16To63) {
  GNetworkStatusBlock s;
  s.dropped = 1;
  s.bad = 2;
  s.tcpRequests = 3;
  // A value with its set bit in the second byte makes the byte order visible: it is sent as 00 01
  // 00 00.
  s.udpRequests = 0x0100;
  s.bootTime = tag_GTIME{2014, 3, 3, 5, 7, 8, 9, 10};
  GPacket p = gMakeNetworkStatusPacket(&kSender, s);
  // Data offset 16 is packet offset 32. Twelve four-byte fields, the four counters and then the
  // time, fill 48 bytes; the year 2014 is 0x7DE, sent as DE 07 00 00.
  EXPECT_EQ(Bytes(p), Expected({{0, Hex("06737547")},
                                {8, Hex("001A2B3C4D5E0000")},
                                {32, Hex("01000000 02000000 03000000 00010000"
                                         "DE070000 03000000 03000000 05000000"
                                         "07000000 08000000 09000000 0A000000")}}));
  GNetworkStatusBlock back;
  gReadNetworkStatus(p, back);
  EXPECT_EQ(back.udpRequests, 0x100u);
  EXPECT_EQ(back.bootTime.year, 2014);
  EXPECT_EQ(back.bootTime.millisecond, 10);
}

TEST(PacketDataTest, UpdateHasBigEndianTypeAndShortText) {
  GPacket p = gMakeUpdatePacket(9, L"job 42");
  // The type is high byte first, unlike the counts and ids of the task packets; the text follows
  // it directly at data offset 4.
  EXPECT_EQ(Bytes(p), Expected({{0, Hex("11737547")}, {16, Hex("00000009 6A6F62203432 00")}}));
  uint32_t type = 0;
  std::wstring text;
  gReadUpdate(p, type, text);
  EXPECT_EQ(type, 9u);
  EXPECT_EQ(text, L"job 42");
  // 63 bytes of text at most, cut at a character boundary.
  std::wstring longText(40, L'\u00e9');  // 80 bytes
  // 31 characters take 62 bytes. A 32nd would need 64, one more than the limit, so the cut falls
  // before it.
  gReadUpdate(gMakeUpdatePacket(0x01020304, longText.c_str()), type, text);
  EXPECT_EQ(type, 0x01020304u);
  EXPECT_EQ(text, std::wstring(31, L'\u00e9'));
}

TEST(PacketDataTest, DeferredCompleteCarriesHandleCountAndUpTo58Ids) {
  std::vector<uint32_t> ids = {5, 6, 7};
  // Returns as many packets as the ids need. Handle and count take 8 bytes, which leaves 232 of
  // the 240, room for 58 ids.
  auto packets = gMakeDeferredCompletePackets(&kSender, 0xA1B2C3D4, ids.data(), 3);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(Bytes(packets[0]), Expected({{0, Hex("18737547")},
                                         {8, Hex("001A2B3C4D5E0000")},
                                         {16, Hex("D4C3B2A1 03000000 05000000 06000000 07000000")}}));
  std::vector<uint32_t> block(59);
  for (uint32_t i = 0; i < 59; ++i) block[i] = i + 1;
  packets = gMakeDeferredCompletePackets(&kSender, 77, block.data(), 59);
  ASSERT_EQ(packets.size(), 2u);
  GDeferredReport first, second;
  ASSERT_TRUE(gReadDeferredReport(packets[0], first));
  ASSERT_TRUE(gReadDeferredReport(packets[1], second));
  EXPECT_EQ(first.jobHandle, 77u);
  EXPECT_EQ(first.tasks.size(), 58u);
  EXPECT_EQ(first.tasks.back(), 58u);
  // The handle is repeated in each packet, so either one can be understood without the other.
  EXPECT_EQ(second.jobHandle, 77u);
  EXPECT_EQ(second.tasks, std::vector<uint32_t>{59});
  // The last id begins at 8 + 57 * 4 = 236.
  EXPECT_EQ(packets[0].DataBytes()[236], 58);  // the 58th id fills the last 4 bytes
}

// The block a render server renders, told to a manager that registered it: a TaskBlock from
// the server in the held-report layout (handle, count, ids), split after 58 ids.
TEST(PacketDataTest, BlockInHandCarriesHandleCountAndUpTo58Ids) {
  std::vector<uint32_t> ids = {0x10, 0x11};
  auto packets = gMakeBlockInHandPackets(&kSender, 0x00000102, ids.data(), 2);
  ASSERT_EQ(packets.size(), 1u);
  // The command byte is 07 as for gMakeTaskBlockPacket, but here the handle comes before the
  // count. The command alone does not tell which reader fits.
  EXPECT_EQ(Bytes(packets[0]), Expected({{0, Hex("07737547")},
                                         {8, Hex("001A2B3C4D5E0000")},
                                         {16, Hex("02010000 02000000 10000000 11000000")}}));
  GDeferredReport r;
  ASSERT_TRUE(gReadBlockInHand(packets[0], r));
  EXPECT_EQ(r.jobHandle, 0x102u);
  EXPECT_EQ(r.tasks, ids);
  std::vector<uint32_t> block(59);
  for (uint32_t i = 0; i < 59; ++i) block[i] = i + 1;
  packets = gMakeBlockInHandPackets(&kSender, 9, block.data(), 59);
  ASSERT_EQ(packets.size(), 2u);
  ASSERT_TRUE(gReadBlockInHand(packets[1], r));
  EXPECT_EQ(r.tasks, std::vector<uint32_t>{59});
  // A count beyond one packet, and another code, are refused.
  GPacket bad = packets[0];
  // Data byte 4 is the low byte of the count. One more than 58 would make the ids run past the end
  // of the data area.
  bad.DataBytes()[4] = 59;
  EXPECT_FALSE(gReadBlockInHand(bad, r));
  // The layout is the same as in a held completion, so it is the command that makes the reader
  // refuse it.
  EXPECT_FALSE(gReadBlockInHand(gMakeDeferredCompletePackets(&kSender, 9, block.data(), 1)[0], r));
}

TEST(PacketDataTest, DeferredErrorCarries40IdsAndTheText) {
  std::vector<uint32_t> ids = {9};
  auto packets = gMakeDeferredErrorPackets(nullptr, 1, ids.data(), 1, L"bad \u00e9");
  ASSERT_EQ(packets.size(), 1u);
  // The text starts right behind the last id, here at data offset 8 + 4 = 12, so its place depends
  // on the count.
  EXPECT_EQ(Bytes(packets[0]), Expected({{0, Hex("17737547")},
                                         {16, Hex("01000000 01000000 09000000 626164 20 C3A9 00")}}));
  std::vector<uint32_t> block(59, 3);
  std::wstring text(100, L'\u00e9');  // 200 bytes
  // 59 ids are split into 40 and 19. Both packets carry the error text, cut separately to the
  // space its ids leave.
  packets = gMakeDeferredErrorPackets(nullptr, 2, block.data(), 59, text.c_str());
  ASSERT_EQ(packets.size(), 2u);
  GDeferredReport r;
  // 40 ids leave 240 - 168 = 72 bytes: 35 characters and the zero byte.
  ASSERT_TRUE(gReadDeferredReport(packets[0], r));
  EXPECT_EQ(r.tasks.size(), 40u);
  EXPECT_EQ(r.error, std::wstring(35, L'\u00e9'));
  // The ids end at 8 + 40 * 4 = 168 and the text takes 70 bytes more, so its zero byte must follow
  // there.
  EXPECT_EQ(packets[0].DataBytes()[168 + 70], 0);
  // 19 ids leave 240 - 84 = 156 bytes: 77 characters.
  ASSERT_TRUE(gReadDeferredReport(packets[1], r));
  EXPECT_EQ(r.tasks.size(), 19u);
  EXPECT_EQ(r.tasks[18], 3u);
  EXPECT_EQ(r.error, std::wstring(77, L'\u00e9'));
  // A count beyond what the code carries is refused; other codes are not held reports.
  GPacket bad = packets[1];
  // The limit depends on the command: 41 ids are too many for an error report, though a held
  // completion may carry up to 58.
  bad.DataBytes()[4] = 41;
  EXPECT_FALSE(gReadDeferredReport(bad, r));
  EXPECT_FALSE(gReadDeferredReport(gMakeDigitPacket(nullptr, '1'), r));
}

TEST(PacketDataTest, ManagerAnswerIsTheBareAddress) {
  storage_addr a{};
  a.b[0] = 127;
  a.b[3] = 1;
  // The answer has no header, family or port. Its length alone tells the kinds apart: 4 bytes for
  // IPv4, 16 for IPv6, and none for an address that was not set.
  EXPECT_EQ(gMakeManagerAnswer(GInetAddress(a, GAF_INET)), Hex("7F000001"));
  storage_addr six{};
  six.b[0] = 0xFD;
  six.b[15] = 2;
  EXPECT_EQ(gMakeManagerAnswer(GInetAddress(six, GAF_INET6)), Hex("FD000000000000000000000000000002"));
  EXPECT_TRUE(gMakeManagerAnswer(GInetAddress()).empty());
}

TEST(PacketDataTest, Utf8CutStaysOnCharacterBoundaries) {
  std::string text = "a\xC3\xA9\xE2\x82\xAC";  // a, e-acute, euro sign
  EXPECT_EQ(gCutUtf8(text, 6), text);
  // The text takes 1 + 2 + 3 = 6 bytes. A limit of 5 or 4 falls inside the last character, which
  // is then dropped whole, leaving 3 bytes.
  EXPECT_EQ(gCutUtf8(text, 5), "a\xC3\xA9");
  EXPECT_EQ(gCutUtf8(text, 4), "a\xC3\xA9");
  // Two bytes would hold just the first half of the second character, so only the "a" remains.
  EXPECT_EQ(gCutUtf8(text, 2), "a");
  EXPECT_EQ(gCutUtf8(text, 0), "");
}

}  // namespace
