// The text writers that build every document the gateway returns, and the wrapper through
// which it reads the documents clients send.
//
// Writers append UTF-8 to their text. A start tag may be left open so that attributes can
// follow; any element, start or end tag written next first closes it with ">". Escaping for
// elements replaces "<", ">" and "&"; for attributes also "\"". Nothing else is replaced, and
// a value written without escaping is copied unchanged. Documents are one element per line,
// no indentation, no declaration, each line ended by a line feed.
//
// xmlWrapper: a current node over an nrXml document. A client's text without an encoding
// declaration is read as UTF-8 when it is valid UTF-8 (the gateway itself writes undeclared
// UTF-8, so its own documents read back unchanged) and as Windows-1252 otherwise; a text that
// declares its encoding is read as the document class reads it. Values read come back as
// UTF-8. Not thread-safe: one operation's objects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "ConduitStr.h"
#include "foundation/xml/nrxml.h"

namespace nrConduit {

// Which characters the writers escape (with Conduit::appendXmlEscaped).
extern const char* const kElementEscapes;    // "<>&"
extern const char* const kAttributeEscapes;  // "\"<>&"

// The entries joined with "," (no blanks).
std::string joinList(const ConduitStrList& list);

class xmlWriter {
 public:
  xmlWriter() = default;
  xmlWriter(const xmlWriter&) = delete;
  xmlWriter& operator=(const xmlWriter&) = delete;
  virtual ~xmlWriter() = default;
  // The base class has no write of its own: calling it is a programming error.
  // Names and values are appended where they stand: a job list writes about twenty of them
  // for each of a hundred thousand jobs, and no text is made on the way.
  virtual void write(std::string_view name, std::string_view value, bool escape);

  void startTag(std::string_view name, bool leaveOpen = false, bool newline = true);
  void endTag(std::string_view name);
  void writeInt(std::string_view name, int value);
  void writeUnsigned(std::string_view name, uint32_t value);
  void writeWide(std::string_view name, const wchar_t* value, bool escape);

  const std::string& text() const { return text_; }
  // The text written, handed over (the writer is left empty): a document of tens of
  // megabytes is not copied on its way out.
  std::string takeText() { return std::move(text_); }
  // Room for a text of that many bytes, made once (in large pages where it is many
  // megabytes: a job list's document is tens of them).
  void reserve(size_t bytes);
  bool tagOpen() const { return tagOpen_; }

 protected:
  void closePendingTag();
  std::string text_;
  bool tagOpen_ = false;
};

// write adds a whole element "<name>value</name>\n".
class xmlTagWriter : public xmlWriter {
 public:
  void write(std::string_view name, std::string_view value, bool escape) override;
  // "<name attribute="attributeValue">value</name>\n", both values escaped.
  void writeWithAttribute(const std::string& name, const std::string& attribute, const std::string& attributeValue,
                          const std::string& value);
};

// write adds an attribute ` name="value"` to the open start tag.
class xmlAttribWriter : public xmlWriter {
 public:
  void write(std::string_view name, std::string_view value, bool escape) override;
  // The escaped attribute of a wide text (toUtf8), and of a job's shown name (shownJobName),
  // converted straight into the document.
  void writeText(std::string_view name, const std::wstring& value);
  void writeJobName(std::string_view name, const std::wstring& stored);

 private:
  using AppendConverted = void (*)(std::string& out, const std::wstring& text, const char* escapes);
  void writeConverted(std::string_view name, const std::wstring& value, AppendConverted append);
};

class xmlWrapper {
 public:
  // current = the document node; a non-empty text is parsed into the document first (a
  // parse error throws XML syntax error).
  xmlWrapper(nrXml& document, const char* text = nullptr);
  xmlWrapper(const xmlWrapper&) = delete;
  xmlWrapper& operator=(const xmlWrapper&) = delete;
  virtual ~xmlWrapper() = default;

  // current = the node of the absolute path; a missing node throws XML syntax error.
  void findPath(const char* path);
  // current = the node of the path when it exists; otherwise current stays.
  void findPathIfExists(const char* path);
  // current = the path's node emptied of its children (created when missing).
  void resetPath(const char* path);
  // The text of the first child element of that name under current, in UTF-8; false (out
  // unchanged) when there is none.
  bool getValue(const char* name, std::string& out);
  // getValue read with atoi (leading digits count; no digits give 0).
  bool getInt(const char* name, int& out);
  void addInt(const char* name, int value);
  void addBool(const char* name, bool value);
  // Appends under current a copy of every top-level node of the other's document.
  void copyChildrenFrom(xmlWrapper& other);
  // Prints current with its subtree.
  bool writeBranch(CSimpleStream& stream);

  TiXmlNode* current() const { return current_; }
  nrXml& document() { return document_; }

 private:
  nrXml& document_;
  TiXmlNode* current_;
};

// Parses a client's document text into the document with the encoding rule above; false
// on a parse error.
bool parseClientText(nrXml& document, const char* text);

}  // namespace nrConduit
