// The fixed binary records that the manager protocol carries beside its XML documents,
// written and read field by field by the manager and its clients alike.
//
// Manager settings, 836 bytes, little-endian ("get mgrcfginfo" / "set mgrcfginfo"):
//     0 RetryFailedServers        4 RetryCount               8 TimeBetweenRetries (ms)
//    12 DropBoxInterval (ms)     16 ServerCoolOffTime (ms)  20 MaxConcurrentAssignments
//    24 ClientNotifyDelay (ms)   (4 bytes each)
//    28 DontBlockTasks           29 EnableJobPath           (1 byte each)
//    30 Win32Path               286 UnixPath                (256 bytes each)
//   542 padding (2)
//   544 DefJobHandling          548 ArchiveDays             552 DeleteDays (4 bytes each)
//   556 DisableContextSwitch    557 UseServerLimit          (1 byte each)
//   558 padding (2)
//   560 ServerLimit             564 TaskErrorLimit          (4 bytes each)
//   568 UseTaskErrorLimit (1)   569 DefaultMailServer (256) 825 padding (3)
//   828 ManagerMAC (8)
// Texts are UTF-8, zero-terminated inside their 256-byte field; a text that does not fit
// is cut at a character boundary. A field read stops at its first zero byte or at its end,
// whichever comes first, so a field without a terminator is still read safely.
//
// Task name, 132 bytes: a 32-bit little-endian value (the task's state on the way out,
// the name entry's index on the way in), then the name as UTF-8, zero-terminated inside
// 128 bytes.
//
// The 24-byte log settings record is in datamodel/config/systemcfg.h (LogSettingsToBlock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "datamodel/config/programcfg.h"

inline constexpr size_t kSettingsRecordSize = 836;
inline constexpr size_t kTaskNameRecordSize = 132;
inline constexpr size_t kTaskNameTextBytes = 128;

// Writes the settings and the default mail server into out (padding zeroed).
void WriteSettingsRecord(const tagManagerSettings& settings, const wchar_t* mailServer,
                         uint8_t out[kSettingsRecordSize]);
// Reads the record into settings and mailServer.
void ReadSettingsRecord(const uint8_t in[kSettingsRecordSize], tagManagerSettings& settings,
                        std::wstring& mailServer);

void WriteTaskNameRecord(uint32_t value, const wchar_t* name, uint8_t out[kTaskNameRecordSize]);
void ReadTaskNameRecord(const uint8_t in[kTaskNameRecordSize], uint32_t& value, std::wstring& name);

// A text as UTF-8 into a field of size bytes, cut at a character boundary so that a
// terminating zero always fits; the rest of the field is zeroed.
void PutUtf8Field(uint8_t* field, size_t size, const wchar_t* text);
// The text of a UTF-8 field of size bytes.
std::wstring GetUtf8Field(const uint8_t* field, size_t size);
