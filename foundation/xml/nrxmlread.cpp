// Reading into the XML document layer (see nrxml.h): the document's parses of UTF-8 and
// wide text with the document type removal, and nrXml's reads of files, byte buffers and
// wide text, with the log of a refusal.
#include "foundation/xml/nrxml.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/core/globallog.h"
#include "foundation/core/textcodec.h"
#include "foundation/system/files.h"
#include "foundation/xml/characterend.h"
#include "foundation/xml/depthparse.h"
#include "foundation/xml/plainparse.h"

namespace {

constexpr wchar_t kByteOrderMark = 0xFEFF;

// Element text is kept as it stands: tabs, line feeds and leading or trailing blanks are
// part of a value (task rows separate their columns with tabs, task tables are lines).
// Text that is only white space between elements is still dropped by the parser. TinyXML
// holds this as one process-wide setting; it is set once, before the first parse, and
// every parse passes through here first, so each parsing thread sees it set.
void KeepElementWhiteSpace() {
  static std::once_flag once;
  std::call_once(once, [] { TiXmlBase::SetCondenseWhiteSpace(false); });
}

bool StartsWith(const char* text, size_t length, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(text, prefix, n) == 0;
}

// Whether every byte of the string is below 0x80: eight bytes at a time (a job document runs
// to megabytes), the last few one by one.
bool IsPlainAscii(const char* bytes) {
  const char* p = bytes;
  const char* const end = bytes + std::strlen(bytes);
  uint64_t high = 0;
  for (; end - p >= 8; p += 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    high |= word;
  }
  if ((high & 0x8080808080808080ull) != 0) return false;
  for (; p < end; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  }
  return true;
}

// Whether "UTF-8" or "UTF8" (ASCII case ignored) stands between the first "<?" of the
// buffer and the first "?>" after it.
bool DeclaresUtf8(const char* bytes) {
  const char* open = std::strstr(bytes, "<?");
  if (open == nullptr) return false;
  const char* close = std::strstr(open + 2, "?>");
  if (close == nullptr) return false;
  std::string between(open + 2, close);
  for (char& c : between) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return between.find("UTF-8") != std::string::npos || between.find("UTF8") != std::string::npos;
}

}  // namespace

// ---- nrXmlDocument ----

nrXmlDocument::nrXmlDocument() = default;

nrXmlDocument::nrXmlDocument(const wchar_t* documentName) : TiXmlDocument(fc::WideToUtf8(documentName).c_str()) {}

nrXmlDocument::nrXmlDocument(const nrXmlDocument& other) : TiXmlDocument(other), bom_(other.bom_) {}

nrXmlDocument& nrXmlDocument::operator=(const nrXmlDocument& other) {
  if (this != &other) {
    TiXmlDocument::operator=(other);
    bom_ = other.bom_;
  }
  return *this;
}

bool nrXmlDocument::HasDTD(const char* text, size_t length) {
  const char* lineEnd = static_cast<const char*>(std::memchr(text, '\n', length));
  if (lineEnd == nullptr) return false;
  const size_t rest = length - static_cast<size_t>(lineEnd + 1 - text);
  return StartsWith(lineEnd + 1, rest, "<!DOCTYPE");
}

bool nrXmlDocument::RemoveDTDs(const char* text, size_t length, std::string* out) {
  size_t declarationStart = std::string::npos;
  size_t lineStart = 0;
  while (lineStart < length) {
    const char* line = text + lineStart;
    const size_t rest = length - lineStart;
    if (StartsWith(line, rest, "]>")) {
      if (declarationStart == std::string::npos) return false;
      // Remove through "]>" and the one character after it (the line end).
      size_t end = lineStart + 2;
      if (end < length) ++end;
      out->assign(text, declarationStart);
      out->append(text + end, length - end);
      return true;
    }
    if (StartsWith(line, rest, "<!DOCTYPE")) declarationStart = lineStart;
    const char* lineEnd = static_cast<const char*>(std::memchr(line, '\n', rest));
    if (lineEnd == nullptr) break;
    lineStart = static_cast<size_t>(lineEnd + 1 - text);
  }
  return false;
}

const char* nrXmlDocument::Parse(const char* text, TiXmlParsingData* data, TiXmlEncoding) {
  return ParseUtf8(text, data, nullptr);
}

const char* nrXmlDocument::Parse(const char* text, nrXmlParseStop& stop, const std::vector<std::string>* unread) {
  return ParseUtf8(text, nullptr, &stop, unread);
}

const char* nrXmlDocument::ParseUtf8(const char* text, TiXmlParsingData* data, nrXmlParseStop* stop,
                                     const std::vector<std::string>* unread) {
  KeepElementWhiteSpace();
  Clear();
  bom_ = false;
  tooDeep_ = false;
  cutCharacter_ = false;
  stopped_ = false;
  if (text == nullptr) text = "";
  const size_t length = std::strlen(text);
  std::string withoutDtd;
  const char* source = text;
  if (HasDTD(text, length) && RemoveDTDs(text, length, &withoutDtd)) source = withoutDtd.c_str();
  if (nrXmlEndsInsideCharacter(source, source == text ? length : withoutDtd.size())) {
    cutCharacter_ = true;
    SetError(TIXML_ERROR_PARSING_ELEMENT, nullptr, data, TIXML_ENCODING_UTF8);
    return nullptr;
  }
  // The text is always UTF-8 here: a declaration naming another encoding must not switch
  // TinyXML to its single-byte mode.
  // A document in the plain form is read by our quick parse; the others by TinyXML's parse
  // with the nesting limited (neither reads deeper than kXmlNestingLimit open elements).
  // A stop that ended the quick parse ends the other one at its first step.
  const char* end = data == nullptr ? nrParsePlainXml(source, *this, kXmlNestingLimit, stop, unread) : nullptr;
  if (end == nullptr) end = nrParseXmlWithinDepth(*this, source, TIXML_ENCODING_UTF8, kXmlNestingLimit, &tooDeep_, stop);
  stopped_ = stop != nullptr && stop->Stopped();
  if (!Error() && end != nullptr) {
    // TinyXML ends a document quietly at top-level text it cannot place (the rest of a
    // document type subset, stray text between elements): what follows would be lost, so
    // such a document is a parse error instead of a partial success.
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
    if (*end != 0) SetError(TIXML_ERROR_DOCUMENT_TOP_ONLY, end, data, TIXML_ENCODING_UTF8);
  }
  return Error() ? nullptr : text + length;
}

bool nrXmlDocument::ParseCompact(const std::string& text) {
  KeepElementWhiteSpace();
  Clear();
  tooDeep_ = false;
  cutCharacter_ = false;
  // The compact text has no document type declaration to remove and nothing after its last
  // node: it is read as it stands, by the same parses as any other (the quick one first).
  if (nrParsePlainXml(text.c_str(), *this) != nullptr) return true;
  nrParseXmlWithinDepth(*this, text.c_str(), TIXML_ENCODING_UTF8, kXmlNestingLimit, &tooDeep_);
  return !Error();
}

bool nrXmlDocument::Parse(const wchar_t* text) {
  nrXmlParseStop never;
  return Parse(text, never);
}

bool nrXmlDocument::Parse(const wchar_t* text, nrXmlParseStop& stop, const std::vector<std::string>* unread) {
  const bool bom = text != nullptr && text[0] == kByteOrderMark;
  const std::string utf8 = fc::WideToUtf8(bom ? text + 1 : text);
  ParseUtf8(utf8.c_str(), nullptr, &stop, unread);
  bom_ = bom;
  return !Error();
}

// ---- nrXml: reading ----

void nrXml::ParseFileText(const std::string& bytes) {
  // CR LF and lone CR become LF, as a text-mode read gives them.
  std::string text;
  text.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      text += '\n';
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      text += bytes[i];
    }
  }
  // Plain ASCII is already what the decoding would give: it is parsed as it stands. Other text
  // goes through the decoding, which replaces malformed bytes and drops a byte-order mark.
  bool ascii = true;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    document_->Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
  } else {
    std::wstring wide = fc::Utf8ToWide(text);
    if (!wide.empty() && wide[0] == kByteOrderMark) wide.erase(0, 1);  // skipped, not remembered
    document_->Parse(wide.c_str());
  }
  document_->SetByteOrderMark(false);
}

bool nrXml::OpenRead(const wchar_t* fileName) {
  Close();
  ResetDocument();
  const std::string path = gNativePath(fileName);
  read_ = std::fopen(path.c_str(), "rbe");
  if (read_ == nullptr) {
    std::wstring error;
    gSysError(error);
    nrSysLogBase::GlobalLog(LOG_ERROR, L"Failed to open %s: %s.", fileName ? fileName : L"",
                            error.c_str());
    return false;
  }
  std::string bytes;
  char piece[65536];
  size_t n;
  while ((n = std::fread(piece, 1, sizeof(piece), read_)) > 0) bytes.append(piece, n);
  ParseFileText(bytes);
  LogRefusal(fileName);
  return !document_->Error();
}

bool nrXml::Parse(const char* bytes, const std::vector<std::string>* unread) {
  if (bytes == nullptr) bytes = "";
  ResetDocument();
  nrXmlParseStop stop = nrXmlStopScope::ForThisThread();
  // Plain ASCII reads the same in either encoding and comes back from the wide form as it
  // went in: it is parsed as it stands, without the two conversions of a large document.
  if (IsPlainAscii(bytes)) {
    document_->Parse(bytes, stop, unread);
  } else {
    const std::wstring text = DeclaresUtf8(bytes) ? fc::Utf8ToWide(bytes)
                                                  : fc::CodePageToWide(fc::kCodePageAnsi, bytes);
    document_->Parse(text.c_str(), stop, unread);
  }
  LogRefusal(nullptr);
  return !document_->Error();
}

bool nrXml::Parse(const wchar_t* text) {
  ResetDocument();
  nrXmlParseStop stop = nrXmlStopScope::ForThisThread();
  document_->Parse(text != nullptr ? text : L"", stop);
  LogRefusal(nullptr);
  return !document_->Error();
}

void nrXml::LogRefusal(const wchar_t* fileName) const {
  const std::wstring what = fileName != nullptr ? L"The file " + std::wstring(fileName) : L"An XML document";
  if (document_->TooDeep()) {
    nrSysLogBase::GlobalLog(LOG_ERROR, L"%s was not read: its elements nest deeper than %d levels.", what.c_str(),
                            kXmlNestingLimit);
  } else if (document_->EndsInsideCharacter()) {
    nrSysLogBase::GlobalLog(LOG_ERROR, L"%s was not read: its text ends inside a character.", what.c_str());
  } else if (document_->Stopped()) {
    nrSysLogBase::GlobalLog(LOG_INFO, L"%s was not read whole: the program is stopping.", what.c_str());
  }
}
