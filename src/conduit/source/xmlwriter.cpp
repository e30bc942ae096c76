// The XML text writers of the gateway's documents and the reader of the documents clients send.
#include "src/conduit/source/xmlwriter.h"

#include <cassert>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ConduitServerDaemon.h"
#include "foundation/core/textcodec.h"
#include "foundation/xml/parsestop.h"
#include "src/conduit/source/gatewaytext.h"
#include "osal/CoPages.h"
#include "xml/XmlEntities.h"

namespace nrConduit {

// Attribute values are written between double quotes, so a quote inside one would end it early. In
// element text a quote is harmless, so only the attribute set has it.
const char* const kElementEscapes = "<>&";
const char* const kAttributeEscapes = "\"<>&";

// An empty list gives an empty text and an empty entry still takes its place: "a", "" and "b" give
// "a,,b". A comma inside an entry is not marked in any way.
std::string joinList(const ConduitStrList& list) {
  std::string out;
  for (unsigned i = 0; i < list.size(); ++i) {
    if (i > 0) out += ",";
    out += list[i];
  }
  return out;
}

// ---- writers ----

void xmlWriter::write(std::string_view, std::string_view, bool) { assert(false); }

void xmlWriter::reserve(size_t bytes) {
  if (bytes <= text_.capacity()) return;
  if (text_.empty()) {
    // A long document takes the room the last long reply went out of.
    text_ = Conduit::CoTakeRoom(bytes);
    return;
  }
  // Text already written stays, so the string is grown in place of being swapped for other room.
  // The advice must follow the reserve, which may move the buffer, and covers only the unused
  // tail.
  text_.reserve(bytes);
  Conduit::CoAdviseLargePages(text_.data() + text_.size(), text_.capacity() - text_.size());
}

// Safe to call at any time, since it acts once per open tag. It adds no line feed, so what follows
// stands on the same line: a tag left open and then ended gives "<a></a>".
void xmlWriter::closePendingTag() {
  if (!tagOpen_) return;
  text_ += '>';
  tagOpen_ = false;
}

void xmlWriter::startTag(std::string_view name, bool leaveOpen, bool newline) {
  closePendingTag();
  text_ += '<';
  text_ += name;
  // With leaveOpen the newline argument has no effect, because the later closing ">" comes from
  // closePendingTag.
  if (leaveOpen) {
    tagOpen_ = true;
    return;
  }
  text_ += '>';
  if (newline) text_ += '\n';
}

// No stack of open elements is kept: the name is written as given, so the caller must end elements
// in the right order.
void xmlWriter::endTag(std::string_view name) {
  closePendingTag();
  text_ += "</";
  text_ += name;
  text_ += ">\n";
}

// The longest int, "-2147483648", has 11 characters, so the conversion cannot run out of room. The
// virtual write decides whether the number becomes an element or an attribute, and digits need no
// escaping.
void xmlWriter::writeInt(std::string_view name, int value) {
  char digits[16];
  const auto done = std::to_chars(digits, digits + sizeof digits, value);
  write(name, std::string_view(digits, static_cast<size_t>(done.ptr - digits)), false);
}

void xmlWriter::writeUnsigned(std::string_view name, uint32_t value) {
  char digits[16];
  const auto done = std::to_chars(digits, digits + sizeof digits, value);
  write(name, std::string_view(digits, static_cast<size_t>(done.ptr - digits)), false);
}

void xmlWriter::writeWide(std::string_view name, const wchar_t* value, bool escape) {
  // The converted text is a temporary that lives until write returns, which is long enough because
  // the writers append it at once.
  write(name, toUtf8(value), escape);
}

void xmlTagWriter::write(std::string_view name, std::string_view value, bool escape) {
  closePendingTag();
  text_ += '<';
  text_ += name;
  text_ += '>';
  if (escape) {
    Conduit::appendXmlEscaped(text_, value, kElementEscapes);
  } else {
    text_ += value;
  }
  text_ += "</";
  text_ += name;
  text_ += ">\n";
}

void xmlTagWriter::writeWithAttribute(const std::string& name, const std::string& attribute,
                                      const std::string& attributeValue, const std::string& value) {
  closePendingTag();
  text_ += "<" + name + " " + attribute + "=\"";
  Conduit::appendXmlEscaped(text_, attributeValue, kAttributeEscapes);
  text_ += "\">";
  Conduit::appendXmlEscaped(text_, value, kElementEscapes);
  text_ += "</" + name + ">\n";
}

// Unlike the tag writer, this does not close the pending tag. The caller must have left a start
// tag open, otherwise the attribute lands in the element's content.
void xmlAttribWriter::write(std::string_view name, std::string_view value, bool escape) {
  text_ += ' ';
  text_ += name;
  text_ += "=\"";
  if (escape) {
    Conduit::appendXmlEscaped(text_, value, kAttributeEscapes);
  } else {
    text_ += value;
  }
  text_ += '"';
}

void xmlAttribWriter::writeText(std::string_view name, const std::wstring& value) {
  writeConverted(name, value, &appendUtf8);
}

void xmlAttribWriter::writeJobName(std::string_view name, const std::wstring& stored) {
  writeConverted(name, stored, &appendShownJobName);
}

void xmlAttribWriter::writeConverted(std::string_view name, const std::wstring& value, AppendConverted append) {
  text_ += ' ';
  text_ += name;
  text_ += "=\"";
  // The converter escapes while it appends, so it must be given the attribute set here and the
  // result must not be escaped again.
  append(text_, value, kAttributeEscapes);
  text_ += '"';
}

// ---- reading client documents ----

namespace {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most
// U+10FFFF).
bool validUtf8(const unsigned char* s) {
  while (*s != 0) {
    const unsigned c = *s;
    int more = 0;
    unsigned cp = 0;
    if (c < 0x80) {
      ++s;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // Lead bytes C0 and C1 are left out of this range because they could only start overlong
      // forms of ASCII characters.
      more = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    ++s;
    for (int i = 0; i < more; ++i, ++s) {
      // The closing null is no continuation byte, so a sequence cut off at the end fails here
      // before anything past the text is read.
      if ((*s & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 2 to 130 to 8364, which is
      // U+20AC.
      cp = (cp << 6) | (*s & 0x3F);
    }
    // E0 80 80 would give 0, an overlong form, and F4 90 80 80 would give 0x110000, which is past
    // the last code point.
    if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  }
  return true;
}

// Whether the first "<?" ... "?>" of the text names an encoding.
bool declaresEncoding(const char* text) {
  // The search is not tied to the start of the text and stops at the first instruction, so an
  // encoding named in a second one does not count.
  const char* open = std::strstr(text, "<?");
  if (open == nullptr) return false;
  const char* close = std::strstr(open + 2, "?>");
  if (close == nullptr) return false;
  std::string between(open + 2, close);
  for (char& c : between) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return between.find("encoding") != std::string::npos;
}

}  // namespace

bool parseClientText(nrXml& document, const char* text) {
  if (text == nullptr) text = "";
  // A stopping gateway waits for its request worker: a large document is not read to its end.
  nrXmlStopScope stopParses(ConduitServerDaemonStopRequested);
  if (declaresEncoding(text)) return document.Parse(text) && !document.Error();
  // A lone byte E9 before "<" is not valid UTF-8, so the whole text is then taken as Windows-1252
  // and the byte becomes "é".
  const std::wstring wide = validUtf8(reinterpret_cast<const unsigned char*>(text))
                                ? fc::Utf8ToWide(text)
                                : fc::CodePageToWide(fc::kCodePage1252, text);
  return document.Parse(wide.c_str()) && !document.Error();
}

// ---- the wrapper ----

xmlWrapper::xmlWrapper(nrXml& document, const char* text) : document_(document), current_(document.Root()) {
  if (text != nullptr && *text != '\0') {
    if (!parseClientText(document_, text)) throw Exception(msg::XMLSyntaxError());
    // The root is asked for again, so that current_ does not rest on the node taken before the
    // parse.
    current_ = document_.Root();
  }
}

void xmlWrapper::findPath(const char* path) {
  TiXmlNode* node = document_.FindPath(toWide(path).c_str());
  // The check comes before the assignment, so after a throw current_ is still the earlier node.
  if (node == nullptr) throw Exception(msg::XMLSyntaxError());
  current_ = node;
}

void xmlWrapper::findPathIfExists(const char* path) {
  if (TiXmlNode* node = document_.FindPath(toWide(path).c_str())) current_ = node;
}

void xmlWrapper::resetPath(const char* path) {
  TiXmlNode* node = document_.ResetPath(toWide(path).c_str());
  if (node == nullptr) throw Exception(msg::XMLSyntaxError());
  current_ = node;
}

bool xmlWrapper::getValue(const char* name, std::string& out) {
  CStrParse value;
  if (!document_.GetValue(current_, toWide(name).c_str(), value)) return false;
  out = toUtf8(static_cast<const wchar_t*>(value));
  return true;
}

bool xmlWrapper::getInt(const char* name, int& out) {
  std::string text;
  if (!getValue(name, text)) return false;
  out = std::atoi(text.c_str());
  return true;
}

void xmlWrapper::addInt(const char* name, int value) {
  if (document_.AddValue(current_, toWide(name).c_str(), value) == nullptr) throw Exception(msg::SetXMLFailed());
}

void xmlWrapper::addBool(const char* name, bool value) {
  if (document_.AddValue(current_, toWide(name).c_str(), value) == nullptr) throw Exception(msg::SetXMLFailed());
}

void xmlWrapper::copyChildrenFrom(xmlWrapper& other) {
  for (TiXmlNode* node = other.document_.GetFirstChild(); node != nullptr;
       node = other.document_.GetNextSibling(node)) {
    // The walk goes on from node afterwards, so it relies on AddChild leaving that node linked in
    // the other document.
    document_.AddChild(current_, node);
  }
}

bool xmlWrapper::writeBranch(CSimpleStream& stream) { return document_.WriteBranch(stream, current_); }

}  // namespace nrConduit
