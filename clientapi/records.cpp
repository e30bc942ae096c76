// The manager settings and task-name records, field by field.
#include "clientapi/records.h"

#include <cstring>

#include "foundation/core/textcodec.h"
#include "transport/bytes.h"

using fcbytes::GetLE32;
using fcbytes::PutLE32;

namespace clientwire {

namespace {

// The settings record holds three fields of this size: 30 to 285, 286 to 541 and 569 to 824. A
// text can use at most 255 bytes of one, because the last byte is kept for the zero.
constexpr size_t kTextField = 256;

// Copies a text into a wide field of size characters, terminated.
template <size_t N>
void CopyWide(wchar_t (&field)[N], const std::wstring& text) {
  // One element is held back for the terminator, so an array of 4 takes at most 3 characters; a
  // longer text is cut without notice.
  size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::wmemcpy(field, text.data(), n);
  field[n] = L'\0';
}

}  // namespace

void PutUtf8Field(uint8_t* field, size_t size, const wchar_t* text) {
  // Clearing the whole field first provides the terminator and leaves no old bytes behind the
  // text. A null text therefore gives a field of zeros.
  std::memset(field, 0, size);
  if (text == nullptr || size == 0) return;
  size_t used = 0;
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    std::string bytes = fc::WideToUtf8(p, 1);
    // With size 256 and 254 bytes used, a two-byte character would make 256, over the limit of
    // 255, so copying ends there. Later characters are not tried, even if a shorter one would fit.
    if (used + bytes.size() > size - 1) break;
    std::memcpy(field + used, bytes.data(), bytes.size());
    used += bytes.size();
  }
}

std::wstring GetUtf8Field(const uint8_t* field, size_t size) {
  size_t n = 0;
  while (n < size && field[n] != 0) ++n;
  return fc::Utf8ToWide(reinterpret_cast<const char*>(field), n);
}

void ManagerSettingsToRecord(const tagManagerSettings& s, uint8_t out[kManagerSettingsRecordSize]) {
  // The gaps at 542, 558 and 825 are never assigned below, so this is what makes them zero. The
  // offsets must match those in ManagerSettingsFromRecord, since nothing else ties the two
  // together.
  std::memset(out, 0, kManagerSettingsRecordSize);
  PutLE32(out + 0, static_cast<uint32_t>(s.RetryFailedServers));
  PutLE32(out + 4, static_cast<uint32_t>(s.RetryCount));
  PutLE32(out + 8, s.TimeBetweenRetries);
  PutLE32(out + 12, s.DropBoxInterval);
  PutLE32(out + 16, s.ServerCoolOffTime);
  PutLE32(out + 20, static_cast<uint32_t>(s.MaxConcurrentAssignments));
  PutLE32(out + 24, s.ClientNotifyDelay);
  out[28] = s.DontBlockTasks;
  out[29] = s.EnableJobPath;
  PutUtf8Field(out + 30, kTextField, s.Win32Path);
  PutUtf8Field(out + 286, kTextField, s.UnixPath);
  PutLE32(out + 544, s.DefJobHandling);
  PutLE32(out + 548, s.ArchiveDays);
  PutLE32(out + 552, s.DeleteDays);
  out[556] = s.DisableContextSwitch;
  out[557] = s.UseServerLimit;
  PutLE32(out + 560, static_cast<uint32_t>(s.ServerLimit));
  PutLE32(out + 564, static_cast<uint32_t>(s.TaskErrorLimit));
  out[568] = s.UseTaskErrorLimit;
  PutUtf8Field(out + 569, kTextField, s.DefaultMailServer);
  std::memcpy(out + 828, s.ManagerMAC.b, 8);
}

// The array size in the parameter is not enforced by the language, so the caller must supply all
// 836 bytes.
void ManagerSettingsFromRecord(const uint8_t in[kManagerSettingsRecordSize], tagManagerSettings& s) {
  s.RetryFailedServers = static_cast<int32_t>(GetLE32(in + 0));
  s.RetryCount = static_cast<int32_t>(GetLE32(in + 4));
  s.TimeBetweenRetries = GetLE32(in + 8);
  s.DropBoxInterval = GetLE32(in + 12);
  s.ServerCoolOffTime = GetLE32(in + 16);
  s.MaxConcurrentAssignments = static_cast<int32_t>(GetLE32(in + 20));
  s.ClientNotifyDelay = GetLE32(in + 24);
  s.DontBlockTasks = in[28];
  s.EnableJobPath = in[29];
  CopyWide(s.Win32Path, GetUtf8Field(in + 30, kTextField));
  CopyWide(s.UnixPath, GetUtf8Field(in + 286, kTextField));
  s.DefJobHandling = GetLE32(in + 544);
  s.ArchiveDays = GetLE32(in + 548);
  s.DeleteDays = GetLE32(in + 552);
  s.DisableContextSwitch = in[556];
  s.UseServerLimit = in[557];
  s.ServerLimit = static_cast<int32_t>(GetLE32(in + 560));
  s.TaskErrorLimit = static_cast<int32_t>(GetLE32(in + 564));
  s.UseTaskErrorLimit = in[568];
  CopyWide(s.DefaultMailServer, GetUtf8Field(in + 569, kTextField));
  std::memcpy(s.ManagerMAC.b, in + 828, 8);
}

void TaskNameToRecord(const tag_nrTaskName& name, uint8_t out[kTaskNameRecordSize]) {
  PutLE32(out, static_cast<uint32_t>(name.index));
  // The extra zeroed element ends the text even when name.name is filled to its last character;
  // PutUtf8Field looks for a zero and would otherwise run past the array.
  wchar_t text[tag_nrTaskName::kNameSize + 1] = {};
  std::wmemcpy(text, name.name, tag_nrTaskName::kNameSize);
  PutUtf8Field(out + 4, kTaskNameRecordSize - 4, text);
}

void TaskNameFromRecord(const uint8_t in[kTaskNameRecordSize], tag_nrTaskName& out) {
  out.index = static_cast<int32_t>(GetLE32(in));
  CopyWide(out.name, GetUtf8Field(in + 4, kTaskNameRecordSize - 4));
}

}  // namespace clientwire
