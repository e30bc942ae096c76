// The data layouts of the packet codes: one writer and one reader per layout, so that the
// manager, the render server and the clients never lay out packet bytes themselves.
//
//   Digit (0x00)         1 byte: an ASCII digit '0'-'7'
//   Announce (0x01)      bytes 0-235 the server name in UTF-8 with a zero byte; bytes 236-237
//                        the server's TCP port, big-endian (238 bytes)
//   TaskComplete (0x04), TaskBlock (0x07)
//                        the task block: count, then up to 59 task ids (32-bit LE each)
//   TaskBlock (0x07) from a render server: the block it is rendering, sent once a manager
//                        has registered it: the held-report layout below (job handle,
//                        count, at most 58 ids; a longer block goes as several packets);
//                        job 0 and a count of 0: the server holds no block
//   TaskError (0x05), QueueControl (0x10), QueryControl (0x12), GrantControl (0x13),
//   DenyControl (0x14)   text: UTF-8 with a zero byte, fewer than 240 bytes in all
//   NetworkStatus (0x06) 88 bytes: bytes 16-63 the status block (dropped, bad, TCP
//                        requests, UDP requests, then the boot time as eight 32-bit values)
//   PlugMessage (0x0B)   240 bytes passed through as they are
//   Update (0x11)        bytes 0-3 the type, big-endian; bytes 4-67 text of at most 64
//                        bytes with its zero byte
//   DeferredTaskError (0x17), DeferredTaskComplete (0x18), the held reports of a render
//                        server: bytes 0-3 the job handle, 4-7 the count n, then n task ids
//                        (all 32-bit LE). 0x18 carries at most 58 ids; 0x17 at most 40,
//                        right after them the error text (UTF-8, zero byte, cut at a
//                        character boundary to fit the 240 bytes). A longer block goes as
//                        several reports, each with the handle (and the text).
//   every other code     no data
// A FindManager probe (0x0F) is answered by a bare datagram (not a packet) of 4 or 16
// bytes holding the manager's address.
//
// Every text is cut at a character boundary, so a reader never sees a broken UTF-8
// sequence; readers never read past the data area, even when the zero byte is missing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/core/timetext.h"
#include "transport/inetaddress.h"
#include "transport/packet.h"

// The most task ids of a task block (the data model's tagTASKBLOCK): the count and 59 ids
// fill the 240 data bytes.
inline constexpr int kTaskBlockMaxTasks = 59;

// The network status block of a render server (48 bytes on the wire).
struct GNetworkStatusBlock {
  uint32_t dropped = 0;
  uint32_t bad = 0;
  uint32_t tcpRequests = 0;
  uint32_t udpRequests = 0;
  tag_GTIME bootTime{};
};

// The most task ids one held report carries.
inline constexpr int kDeferredCompleteMaxTasks = 58;
inline constexpr int kDeferredErrorMaxTasks = 40;

// One held report as read from a packet.
struct GDeferredReport {
  uint32_t jobHandle = 0;
  std::vector<uint32_t> tasks;
  std::wstring error;  // DeferredTaskError only
};

// The longest prefix of a UTF-8 text that is at most maxBytes long and ends at a
// character boundary.
std::string gCutUtf8(const std::string& text, size_t maxBytes);

// Task blocks: the count, then the ids, at fixed offsets, little-endian. A count outside
// 0..59 is written and read with no ids (the count field keeps the value given). The
// reader zeroes ids[0..58] first.
void gWriteTaskBlock(int32_t count, const uint32_t* ids, uint8_t* out240);
void gReadTaskBlock(const uint8_t* in240, int32_t& count, uint32_t* ids59);

GPacket gMakeDigitPacket(const tag_GMAC* sender, char digit);
// The digit carried by a Digit packet, or -1 for another code.
int gReadDigit(const GPacket& packet);

// Announce: the name is cut to 235 characters and further until its UTF-8 form fits 235
// bytes.
GPacket gMakeAnnouncePacket(const tag_GMAC* sender, const wchar_t* name, uint16_t tcpPort);
bool gReadAnnounce(const GPacket& packet, std::wstring& name, uint16_t& tcpPort);

// Packets whose data is a task block (TaskComplete, TaskBlock).
GPacket gMakeTaskBlockPacket(GPacketCode code, const tag_GMAC* sender, int32_t count, const uint32_t* ids);

// TaskError: the text is shortened to nine tenths of its length (dropping any fraction)
// until its UTF-8 form is shorter than 240 bytes.
GPacket gMakeTaskErrorPacket(const tag_GMAC* sender, const wchar_t* text);
// Packets whose data is a text (QueueControl, QueryControl, GrantControl, DenyControl):
// the UTF-8 form is cut at a character boundary to 239 bytes.
GPacket gMakeTextPacket(GPacketCode code, const tag_GMAC* sender, const wchar_t* text);
// The text of a text packet (up to the zero byte or the end of the data area).
std::wstring gReadPacketText(const GPacket& packet);

GPacket gMakeNetworkStatusPacket(const tag_GMAC* sender, const GNetworkStatusBlock& status);
void gReadNetworkStatus(const GPacket& packet, GNetworkStatusBlock& status);

// Update: the text is cut at a character boundary to 63 bytes plus its zero byte.
GPacket gMakeUpdatePacket(uint32_t type, const wchar_t* text);
void gReadUpdate(const GPacket& packet, uint32_t& type, std::wstring& text);

// The held reports. A block longer than one report carries goes as several packets, each
// with the job handle (and, for errors, the text).
std::vector<GPacket> gMakeDeferredCompletePackets(const tag_GMAC* sender, uint32_t jobHandle,
                                                  const uint32_t* tasks, uint32_t count);
std::vector<GPacket> gMakeDeferredErrorPackets(const tag_GMAC* sender, uint32_t jobHandle,
                                               const uint32_t* tasks, uint32_t count,
                                               const wchar_t* error);
// Reads a held report; false for another code or a count beyond what the code carries.
bool gReadDeferredReport(const GPacket& packet, GDeferredReport& report);

// The block a render server is rendering, told to a manager that has just registered it
// (TaskBlock from the server): the job handle and the block's task ids, several packets for
// a block longer than one carries.
std::vector<GPacket> gMakeBlockInHandPackets(const tag_GMAC* sender, uint32_t jobHandle, const uint32_t* tasks,
                                             uint32_t count);
// Reads such a packet; false for another code or a count beyond what one packet carries.
bool gReadBlockInHand(const GPacket& packet, GDeferredReport& report);

// The bare answer to a FindManager probe: the address's 4 (IPv4) or 16 (IPv6) bytes;
// empty for family 0.
std::vector<uint8_t> gMakeManagerAnswer(const GInetAddress& managerAddress);
