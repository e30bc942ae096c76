// The fixed binary records that the manager protocol carries beside its XML documents:
//
// Manager settings (836 bytes, little-endian; "get/set mgrcfginfo"):
//   0 RetryFailedServers  4 RetryCount  8 TimeBetweenRetries  12 DropBoxInterval
//   16 ServerCoolOffTime  20 MaxConcurrentAssignments  24 ClientNotifyDelay (4 bytes each)
//   28 DontBlockTasks  29 EnableJobPath (1 byte each)
//   30 Win32Path  286 UnixPath (256 bytes each: UTF-8, zero-terminated)  542 padding (2)
//   544 DefJobHandling  548 ArchiveDays  552 DeleteDays (4 bytes each)
//   556 DisableContextSwitch  557 UseServerLimit (1 byte each)  558 padding (2)
//   560 ServerLimit  564 TaskErrorLimit (4 bytes each)  568 UseTaskErrorLimit (1 byte)
//   569 DefaultMailServer (256 bytes, UTF-8, zero-terminated)  825 padding (3)
//   828 ManagerMAC (8 bytes)
// Task name (132 bytes; "get/set taskname", one per task): a 32-bit little-endian value
//   (the entry's first member, copied unchanged), then 128 bytes of UTF-8 text,
//   zero-terminated within the field.
//
// Texts are written whole characters at a time, so a field is never cut inside a UTF-8
// sequence, and always keep a terminating zero byte; texts read stop at the first zero
// byte or at the end of the field, and are cut to the record's wide field. Padding is
// written as zeros and ignored when read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "datamodel/config/programcfg.h"
#include "datamodel/jobs/taskmanager.h"

namespace clientwire {

inline constexpr size_t kManagerSettingsRecordSize = 836;
inline constexpr size_t kTaskNameRecordSize = 132;

void ManagerSettingsToRecord(const tagManagerSettings& settings, uint8_t out[kManagerSettingsRecordSize]);
void ManagerSettingsFromRecord(const uint8_t in[kManagerSettingsRecordSize], tagManagerSettings& out);

void TaskNameToRecord(const tag_nrTaskName& name, uint8_t out[kTaskNameRecordSize]);
void TaskNameFromRecord(const uint8_t in[kTaskNameRecordSize], tag_nrTaskName& out);

// A text as UTF-8 into a field of size bytes (see above).
void PutUtf8Field(uint8_t* field, size_t size, const wchar_t* text);
// The text of a UTF-8 field.
std::wstring GetUtf8Field(const uint8_t* field, size_t size);

}  // namespace clientwire
