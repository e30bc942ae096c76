// The job record's helpers: record texts and the ASCII-safe ("UTF16_") form of job names.
//
// The escaped form is built from explicit UTF-16LE bytes (wide characters are 32 bits
// here), so characters beyond U+FFFF become surrogate pairs exactly as other programs of
// the queue write and read them.
#include "datamodel/jobs/jobrecord.h"

#include <cstring>
#include <cwchar>

#include "foundation/core/textcodec.h"

const wchar_t* const kJobNameEscapePrefix = L"UTF16_";

namespace {

constexpr size_t kPrefixLength = 6;
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of an escape character, -1 outside the alphabet. "/" and "." both mean
// 63: the writer turns "/" into "." so that the name can stand in file and path names.
int Base64Value(wchar_t c) {
  if (c >= L'A' && c <= L'Z') return c - L'A';
  if (c >= L'a' && c <= L'z') return c - L'a' + 26;
  if (c >= L'0' && c <= L'9') return c - L'0' + 52;
  if (c == L'+') return 62;
  if (c == L'/' || c == L'.') return 63;
  return -1;
}

bool HasEscapePrefix(const wchar_t* text) {
  return text != nullptr && std::wcsncmp(text, kJobNameEscapePrefix, kPrefixLength) == 0;
}

}  // namespace

bool JobNameNeedsEscape(const wchar_t* name) {
  if (name == nullptr) return false;
  if (HasEscapePrefix(name)) return true;
  for (const wchar_t* p = name; *p != 0; ++p) {
    if (static_cast<uint32_t>(*p) >= 128) return true;
  }
  return false;
}

std::wstring EscapeJobName(const wchar_t* name) {
  const std::string bytes = fc::WideToUtf16LE(name != nullptr ? name : L"",
                                               name != nullptr ? std::wcslen(name) : 0);
  std::wstring out(kJobNameEscapePrefix);
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t b0 = b[i];
    const uint32_t b1 = i + 1 < n ? b[i + 1] : 0;
    const uint32_t b2 = i + 2 < n ? b[i + 2] : 0;
    const uint32_t group = (b0 << 16) | (b1 << 8) | b2;
    const size_t chars = i + 2 < n ? 4 : (i + 1 < n ? 3 : 2);  // no "=" padding
    for (size_t k = 0; k < chars; ++k) {
      const char c = kBase64[(group >> (18 - 6 * k)) & 0x3F];
      out.push_back(c == '/' ? L'.' : static_cast<wchar_t>(c));
    }
  }
  return out;
}

bool DecodeJobName(const wchar_t* escaped, std::wstring& out) {
  out.clear();
  if (!HasEscapePrefix(escaped)) return false;
  const wchar_t* text = escaped + kPrefixLength;
  const size_t length = std::wcslen(text);
  std::string bytes;
  bytes.reserve(length * 3 / 4 + 3);
  size_t i = 0;
  for (; i + 1 < length; i += 4) {
    const size_t chars = length - i >= 4 ? 4 : length - i;  // 2, 3 or 4
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      int v = 0;
      if (k < chars) {
        v = Base64Value(text[i + k]);
        if (v < 0) return false;
      }
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    bytes.push_back(static_cast<char>((group >> 16) & 0xFF));
    if (chars >= 3) bytes.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (chars == 4) bytes.push_back(static_cast<char>(group & 0xFF));
  }
  // A single leftover character carries less than a byte and is ignored, but it must
  // still belong to the alphabet.
  if (i < length && Base64Value(text[i]) < 0) return false;
  if (bytes.size() % 2 != 0) return false;

  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t u = 0; u < units.size(); ++u) {
    units[u] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * u]) |
                                     (static_cast<unsigned char>(bytes[2 * u + 1]) << 8));
  }
  for (size_t u = 0; u < units.size(); ++u) {
    const char16_t c = units[u];
    if (c == 0) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (u + 1 >= units.size() || units[u + 1] < 0xDC00 || units[u + 1] > 0xDFFF) return false;
      ++u;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  out = fc::Utf16ToWide(units);
  return true;
}

bool MakeSafeJobName(const wchar_t* name, std::wstring& out) {
  const wchar_t* text = name != nullptr ? name : L"";
  out = JobNameNeedsEscape(text) ? EscapeJobName(text) : std::wstring(text);
  if (out.size() >= static_cast<size_t>(kJobTextSize)) {
    out.clear();
    return false;
  }
  return true;
}

bool CopyJobText(wchar_t* field, size_t fieldSize, const wchar_t* text) {
  const wchar_t* source = text != nullptr ? text : L"";
  const size_t n = std::wcslen(source);
  if (n >= fieldSize) return false;
  std::wmemcpy(field, source, n + 1);
  return true;
}

void CopyJobTextCut(wchar_t* field, size_t fieldSize, const wchar_t* text) {
  if (fieldSize == 0) return;
  const wchar_t* source = text != nullptr ? text : L"";
  size_t n = std::wcslen(source);
  if (n >= fieldSize) n = fieldSize - 1;
  std::wmemcpy(field, source, n);
  field[n] = 0;
}

void InitJobRecord(tag_XmlJob& job, uint32_t version) {
  std::memset(static_cast<void*>(&job), 0, sizeof(job));
  job.Version = version;
  job.JobHandle = JOB_INVALID_HANDLE;
}
