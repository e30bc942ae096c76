// Field-by-field writing and reading of the protocol's binary records.
#include "datamodel/config/wirerecords.h"

#include <cstring>

#include "datamodel/jobs/jobrecord.h"
#include "foundation/core/textcodec.h"
#include "transport/bytes.h"

namespace {

using fcbytes::GetLE32;
using fcbytes::PutLE32;

// The cast keeps the bit pattern, so -1 travels as FF FF FF FF and GetI32 turns it back into -1.
void PutI32(uint8_t* p, int32_t v) { PutLE32(p, static_cast<uint32_t>(v)); }
int32_t GetI32(const uint8_t* p) { return static_cast<int32_t>(GetLE32(p)); }

// Decodes into a temporary string first, because a 256-byte field without a terminator can give
// 256 characters, one more than a 256-character array holds beside its zero.
void GetText(const uint8_t* field, size_t size, wchar_t* out, size_t outCount) {
  CopyJobTextCut(out, outCount, GetUtf8Field(field, size).c_str());
}

}  // namespace

// A null text is written like an empty one: the field is all zeros. The size test has to come
// before size - 1, which would wrap around for a size of 0.
void PutUtf8Field(uint8_t* field, size_t size, const wchar_t* text) {
  std::memset(field, 0, size);
  if (size == 0) return;
  std::string bytes = fc::WideToUtf8(text != nullptr ? text : L"");
  if (bytes.size() > size - 1) {
    // bytes[end] is the first byte that no longer fits. With size 4 and the bytes 61 62 C3 A9, end
    // starts at 3 on the continuation byte A9, steps back to 2 on C3, and only 61 62 is kept.
    size_t end = size - 1;
    // Back over continuation bytes (10xxxxxx) to the first byte of the cut character.
    while (end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) --end;
    bytes.resize(end);
  }
  // At most size - 1 bytes are copied, so the terminator is a zero left by the memset above.
  std::memcpy(field, bytes.data(), bytes.size());
}

std::wstring GetUtf8Field(const uint8_t* field, size_t size) {
  size_t n = 0;
  while (n < size && field[n] != 0) ++n;
  // The length is passed explicitly because a completely filled field has no zero to stop at.
  return fc::Utf8ToWide(reinterpret_cast<const char*>(field), n);
}

// The mail server text comes from the parameter; s.DefaultMailServer is not looked at, so a caller
// has to pass the text it wants sent. Offsets are written out so that the layout does not depend
// on how the compiler pads the struct, and they must match ReadSettingsRecord.
void WriteSettingsRecord(const tagManagerSettings& s, const wchar_t* mailServer, uint8_t out[kSettingsRecordSize]) {
  std::memset(out, 0, kSettingsRecordSize);
  PutI32(out + 0, s.RetryFailedServers);
  PutI32(out + 4, s.RetryCount);
  PutLE32(out + 8, s.TimeBetweenRetries);
  PutLE32(out + 12, s.DropBoxInterval);
  PutLE32(out + 16, s.ServerCoolOffTime);
  PutI32(out + 20, s.MaxConcurrentAssignments);
  PutLE32(out + 24, s.ClientNotifyDelay);
  out[28] = s.DontBlockTasks;
  out[29] = s.EnableJobPath;
  PutUtf8Field(out + 30, 256, s.Win32Path);
  PutUtf8Field(out + 286, 256, s.UnixPath);
  PutLE32(out + 544, s.DefJobHandling);
  PutLE32(out + 548, s.ArchiveDays);
  PutLE32(out + 552, s.DeleteDays);
  out[556] = s.DisableContextSwitch;
  out[557] = s.UseServerLimit;
  PutI32(out + 560, s.ServerLimit);
  PutI32(out + 564, s.TaskErrorLimit);
  out[568] = s.UseTaskErrorLimit;
  PutUtf8Field(out + 569, 256, mailServer);
  // Copied as raw bytes with no change of order; 828 + 8 ends exactly at the record size of 836.
  std::memcpy(out + 828, s.ManagerMAC.b, 8);
}

void ReadSettingsRecord(const uint8_t in[kSettingsRecordSize], tagManagerSettings& s, std::wstring& mailServer) {
  s.RetryFailedServers = GetI32(in + 0);
  s.RetryCount = GetI32(in + 4);
  s.TimeBetweenRetries = GetLE32(in + 8);
  s.DropBoxInterval = GetLE32(in + 12);
  s.ServerCoolOffTime = GetLE32(in + 16);
  s.MaxConcurrentAssignments = GetI32(in + 20);
  s.ClientNotifyDelay = GetLE32(in + 24);
  s.DontBlockTasks = in[28];
  s.EnableJobPath = in[29];
  GetText(in + 30, 256, s.Win32Path, 256);
  GetText(in + 286, 256, s.UnixPath, 256);
  s.DefJobHandling = GetLE32(in + 544);
  s.ArchiveDays = GetLE32(in + 548);
  s.DeleteDays = GetLE32(in + 552);
  s.DisableContextSwitch = in[556];
  s.UseServerLimit = in[557];
  s.ServerLimit = GetI32(in + 560);
  s.TaskErrorLimit = GetI32(in + 564);
  s.UseTaskErrorLimit = in[568];
  mailServer = GetUtf8Field(in + 569, 256);
  // The text goes out twice: whole in mailServer, and fitted to the 256-character array in the
  // settings.
  CopyJobTextCut(s.DefaultMailServer, 256, mailServer.c_str());
  std::memcpy(s.ManagerMAC.b, in + 828, 8);
}

// The name starts right after the 4-byte value and keeps at most 127 bytes of UTF-8, since 4 + 128
// fills the 132-byte record.
void WriteTaskNameRecord(uint32_t value, const wchar_t* name, uint8_t out[kTaskNameRecordSize]) {
  PutLE32(out, value);
  PutUtf8Field(out + 4, kTaskNameTextBytes, name);
}

void ReadTaskNameRecord(const uint8_t in[kTaskNameRecordSize], uint32_t& value, std::wstring& name) {
  value = GetLE32(in);
  name = GetUtf8Field(in + 4, kTaskNameTextBytes);
}
