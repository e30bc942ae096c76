// Cookies, colon lists and server keys: the texts that the browser sends back to the web
// monitor, as the request parser delivers them (already %XX-decoded, byte strings).
//
//   readCookie      the first cookie of that exact name in a Cookie header; the value is the
//                   text after "=" up to ";" (not trimmed), decoded with cookieDecode because
//                   this program writes its cookies encoded (webtext.h).
//   ColonList       items separated by ":", empty items dropped; written back with ":" after
//                   every item. addListItem keeps the list sorted byte-wise and unique;
//                   addListItems and removeListItems take many items in one pass, so that
//                   filling a list from a queue of any length costs one sort.
//   ServerKey       "%u_%u", the two 32-bit halves of a render server's identity.
//   job handles     8 upper-case hexadecimal digits in lists; a request value is a handle
//                   only when it is hexadecimal digits throughout (parseJobHandle).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/timetext.h"

namespace webmon {

// header is the HTTP_COOKIE text (null when the request has none).
bool readCookie(const char* header, const std::string& name, std::string& value);

std::vector<std::string> splitValueList(const std::string& text, char separator);
bool listItemAt(const std::string& list, size_t index, std::string& item);
void addListItem(std::string& list, const std::string& item);
void addListItems(std::string& list, const std::vector<std::string>& items);
void removeListItem(std::string& list, const std::string& item);
void removeListItems(std::string& list, const std::vector<std::string>& items);
std::string joinWithSeparator(const std::vector<std::string>& items, char separator);

std::string formatServerKey(const tag_GMAC& mac);
// Cuts at the first "_" and reads both halves as strtoul does (false only without "_").
bool parseServerKey(const std::string& text, tag_GMAC& mac);
// The strict form used before any operation: digits "_" digits, each half within 32 bits.
bool parseServerKeyStrict(const std::string& text, tag_GMAC& mac);

// A request's job handle: 1 to 8 hexadecimal digits and nothing else, not 0.
std::optional<uint32_t> parseJobHandle(const std::string& text);
std::string formatHexNumber(uint32_t value);
// The colon list of these job handles that addListItems makes of them from an empty list
// (sorted, each once), made without a string per handle: 8 upper-case digits sort as their
// numbers do.
std::string jobHandleList(std::vector<uint32_t> handles);

}  // namespace webmon
