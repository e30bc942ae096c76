// nrXml: the library's XML document, the base of every XML-backed record.
//
// One parsed document (TinyXML underneath, holding UTF-8) plus the operations with which
// records read and write themselves: slash paths ("/Job/JobInfo") to address elements,
// typed child values in the system's text forms (CStrParse), attributes, comments and
// copies of subtrees, and the moves between files, network byte buffers and wide-text
// buffers. The interface is wide text; conversion to and from UTF-8 happens here.
//
// Input encoding:
//   - a file is always UTF-8 (CR LF and lone CR become LF; a byte-order mark is skipped
//     and not remembered);
//   - a byte buffer is UTF-8 when its first "<?" ... "?>" names "UTF-8" or "UTF8" (any
//     case), otherwise it is read in the ANSI code page;
//   - a buffer (bytes or wide) that begins with U+FEFF sets the byte-order-mark flag,
//     which makes Write start the file with EF BB BF.
// Element text is kept exactly as it stands (tabs, line feeds, leading and trailing white
// space); text that is only white space between elements is dropped. Typed child values
// (numbers, flags, MACs, times) are read without the white space around them.
// Output: Write prints the file form (four blanks per level, an element with one text
// child on one line, CR LF line ends); WriteBuffer and WriteBranch print with "\n".
//
// A document type declaration on the second line whose internal subset ends on a line
// beginning "]>" is removed before parsing; any other document type declaration is left
// to the parser (which keeps it as an unknown node). Text that the parser cannot place at
// the top level (the rest of a subset it could not skip, stray text between elements)
// makes the parse fail, so no document silently loads empty or cut short. So does a
// document whose elements nest deeper than kXmlNestingLimit open at once: the parse counts
// the levels as it reads them and reads nothing deeper (depthparse.h); OpenRead and Parse
// log such a refusal, OpenRead with the file's name. Parse ends early, keeping no node, when
// the stop scope of its thread asks for it (a program that is stopping, parsestop.h); files
// and compact texts are always read whole.
//
// Saving is atomic: OpenWrite prepares a temporary file beside the target, Write and the
// file form of WriteBranchContent fill it, and Close flushes it to disk and renames it
// over the target. A failed write, or a Close without anything written, leaves the old
// file as it was.
//
// Texts returned as const wchar_t* (GetAttribute, GetElementText, GetNodeValue) are held
// by this object and stay valid while the node they belong to exists and its text is not
// changed (and at most until the document is parsed, copied, reset or compacted).
//
// Compact form: a document kept long and used seldom (a queued job's) can give its nodes up
// for its text in a dense form, deflated (Compact): a small part of their memory. The next
// call that reaches the document (a path, a node, a print, a copy) parses that text again first, so
// callers see the same document; only node pointers and texts handed out before the
// compaction are gone, as after a parse. The document keeps the packed bytes and the text
// they hold while it is parsed again; when Compact finds the same text but for one short
// stretch (a read that stamped a time), it keeps those bytes with that stretch beside them
// instead of packing again; a larger change is packed anew.
//
// Nodes returned belong to the document; callers never free them. A document has no lock:
// its owner serialises access.
#pragma once

#include <tinyxml.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/core/cstr.h"
#include "foundation/core/textparse.h"
#include "foundation/core/timetext.h"
#include "foundation/system/dozad.h"
#include "foundation/xml/parsestop.h"

class gFileReplacer;

// TinyXML's document with the document-type removal applied to every parse and the
// byte-order-mark flag of this layer.
class nrXmlDocument : public TiXmlDocument {
 public:
  nrXmlDocument();
  explicit nrXmlDocument(const wchar_t* documentName);
  nrXmlDocument(const nrXmlDocument& other);
  nrXmlDocument& operator=(const nrXmlDocument& other);

  // Parses UTF-8 text, replacing the content (always as UTF-8, whatever the declaration
  // says). Returns null on a parse error.
  const char* Parse(const char* text, TiXmlParsingData* data = nullptr,
                    TiXmlEncoding encoding = TIXML_ENCODING_UTF8) override;
  // The same, ended early (null, no nodes, Stopped()) when the stop is asked for. With
  // unread (element names from the root down), that element's content may be kept as its
  // markup (keptmarkup.h).
  const char* Parse(const char* text, nrXmlParseStop& stop, const std::vector<std::string>* unread = nullptr);
  // Parses wide text, replacing the content; sets the byte-order-mark flag when the text
  // begins with U+FEFF. Returns false on a parse error.
  bool Parse(const wchar_t* text);
  bool Parse(const wchar_t* text, nrXmlParseStop& stop, const std::vector<std::string>* unread = nullptr);
  // Parses the text of CompactText, replacing the content; the byte-order-mark flag and
  // the document's name stay. Returns false on a parse error.
  bool ParseCompact(const std::string& text);
  // The content in the compact form: no white space added, and every character that could
  // be read back differently (& < > " ', and the control characters) written as a
  // reference, so that ParseCompact gives the same nodes back. False when a node cannot
  // be printed.
  bool CompactText(std::string& out) const;
  // The same text a piece at a time: hand is called with out whenever it has grown past a
  // piece, and takes what it holds (emptying it); out holds the rest at the end.
  bool CompactText(std::string& out, const std::function<void(std::string&)>& hand) const;

  bool HasByteOrderMark() const { return bom_; }
  void SetByteOrderMark(bool bom) { bom_ = bom; }
  // Why the last parse refused the text before reading it whole: its elements nest deeper
  // than kXmlNestingLimit (nothing deeper is read), or it ends inside a character.
  bool TooDeep() const { return tooDeep_; }
  bool EndsInsideCharacter() const { return cutCharacter_; }
  // Whether the last parse was ended by its stop.
  bool Stopped() const { return stopped_; }
  // Hands every node over to holder, which must have none; this document is then without
  // nodes, as after Clear. The nodes are only there to be freed with holder.
  void GiveNodesTo(nrXmlDocument& holder);

 protected:
  // Whether the line after the first begins with "<!DOCTYPE".
  static bool HasDTD(const char* text, size_t length);
  // out = text without the declaration that ends on the first line beginning "]>" (and
  // the character after it). False, out untouched, when there is no such line.
  static bool RemoveDTDs(const char* text, size_t length, std::string* out);

 private:
  const char* ParseUtf8(const char* text, TiXmlParsingData* data, nrXmlParseStop* stop,
                        const std::vector<std::string>* unread = nullptr);

  bool bom_ = false;
  bool tooDeep_ = false;
  bool cutCharacter_ = false;
  bool stopped_ = false;
};

// The file form of a node, as TinyXML's Print(FILE*, 0) writes it, byte for byte: four
// blanks per level, an element with one text child on one line, "\n" line ends; the content
// of a document, one line end after each of its top-level nodes. Appended to out.
void nrXmlAppendFileForm(const TiXmlNode& node, std::string& out);

// While one lives on a thread, the nodes of the documents compacted on that thread are
// freed when it ends rather than at once: a caller that answers first and frees afterwards
// (a large job's nodes took milliseconds to free) opens one before and ends it after its
// answer. Scopes nest; the innermost one holds the nodes.
class nrXmlFreeLater {
 public:
  nrXmlFreeLater();
  ~nrXmlFreeLater();  // frees what it holds
  nrXmlFreeLater(const nrXmlFreeLater&) = delete;
  nrXmlFreeLater& operator=(const nrXmlFreeLater&) = delete;

  // The innermost scope of this thread, or null.
  static nrXmlFreeLater* Current();
  void Hold(std::unique_ptr<nrXmlDocument> nodes);

 private:
  nrXmlFreeLater* outer_;
  std::vector<std::unique_ptr<nrXmlDocument>> held_;
};

class nrXml : public doZad {
 public:
  nrXml();
  nrXml(const nrXml& other);  // deep copy of the document; no file
  // Loads the file (OpenRead) and closes it. When it cannot be opened or parsed the error
  // becomes 18 (FC_ERR_XML) and the object's address is thrown as doZad*; the object is
  // then gone, so the catcher reads nothing from it.
  explicit nrXml(const wchar_t* fileName);
  nrXml& operator=(const nrXml& other);  // deep copy of the document; no file
  ~nrXml() override;

  // ---- Document I/O ----
  bool OpenRead(const wchar_t* fileName);
  // Prepares the file for writing (see the header comment); with a source, this document
  // becomes a deep copy of it. Nothing reaches the file before Write.
  bool OpenWrite(const wchar_t* fileName, const nrXml* source = nullptr);
  // Writes the whole document (file form) to the file opened by OpenWrite.
  virtual bool Write();
  // The bytes Write puts in the file (the byte-order mark when the document has one, CR LF
  // line ends), into out: for a caller that writes them itself, later or elsewhere.
  void PrintFile(std::string& out);
  // Writes the same bytes into file a piece at a time as they are printed (no copy of the
  // whole document is made); false when a write failed. The file is not committed.
  bool WriteFileForm(gFileReplacer& file);
  // Closes the file. After OpenWrite: puts the written file in place; false when that
  // failed (logged) and the old file stays.
  bool Close();
  // Decodes the bytes (see the header comment) and parses them, replacing the content. The
  // parse ends early when this thread's stop scope asks for it (parsestop.h). With unread
  // (element names from the root down), that element's content may be kept as its markup
  // (keptmarkup.h): for a document whose reader never looks into it.
  bool Parse(const char* bytes, const std::vector<std::string>* unread = nullptr);
  bool Parse(const wchar_t* text);
  bool Error() const;
  void Copy(const nrXml& other);
  // This document becomes other's document (parsed or compact), without a copy; other is
  // left empty.
  void TakeDocument(nrXml& other);
  // Replaces the nodes by the document's compact text (see the header comment). Every
  // element, attribute, text, comment, declaration and unknown node comes back as it was,
  // white space included; a text node of white space only is dropped by any parse, here as
  // when the file is read. A document without nodes, or whose last parse failed, stays as
  // it is; so does a compact one. textRoom: room to reserve for the compact text when the
  // caller knows a bound (the file form just printed is never shorter), so that it is
  // printed without regrowing.
  void Compact(size_t textRoom = 0);
  // Compact's packing alone, for a caller with other work to do meanwhile: the compact text
  // deflated into bytes, its length into size. It only reads the document, so another
  // thread may read it at the same time (print its file form); none may change it until
  // KeepCompact. False, nothing packed, where Compact would leave the document as it is, and
  // for a document parsed again from a compact one (Compact compares the two texts).
  bool PackCompact(std::string& bytes, size_t& size) const;
  // Puts what PackCompact packed in place of the nodes, as Compact does.
  void KeepCompact(std::string bytes, size_t size);
  bool IsCompact() const { return !compact_.bytes.empty(); }
  // The bytes a compact document keeps of its text (0 when parsed).
  size_t CompactBytes() const { return compact_.bytes.size() + (compact_.patch ? compact_.patch->text.size() : 0); }
  // How many texts Compact has packed in this process (packed bytes kept are not counted).
  static uint64_t Packings();
  void createBasic() { CreateBasic(); }

  // Records override these to read their fields from the document and write them into it.
  // The text that Compact's packing starts from: names and values that the documents of a
  // class share (a job's element names). It must stay valid while the process runs (a static
  // text), since copies of a compact document unpack with it too. None by default.
  virtual std::string_view PackingDictionary() const { return {}; }
  virtual bool Load() { return true; }
  virtual bool Save() { return true; }

  // ---- Printing into wide-text buffers ----
  // Appends the whole document; returns the stream's length plus one (0 on failure).
  int WriteBuffer(CSimpleStream& stream);
  bool WriteBranch(CSimpleStream& stream, TiXmlNode* node);
  // out = what stands between the element's start tag and its end tag when printed.
  bool WriteBranchContent(QSString::CStr& out, TiXmlNode* element);
  // Prints a new element `name` holding copies of the node's child elements into the
  // file opened by OpenWrite, followed by a line end.
  bool WriteBranchContent(TiXmlNode* node, const wchar_t* name);

  // ---- Path addressing ----
  TiXmlNode* FindPath(const wchar_t* path);
  TiXmlNode* ResetPath(const wchar_t* path);
  TiXmlNode* FindElement(TiXmlNode* parent, const wchar_t* name);
  // Searches the children of from, or of the document when from is null.
  TiXmlNode* FindElement(const wchar_t* name, TiXmlNode* from);

  // ---- Typed child values ----
  // Each reads the text of the first child element `name` of parent. False, with the
  // output untouched, when there is none.
  // Text into a buffer of outCount characters: cut to fit, always terminated.
  bool GetValue(TiXmlNode* parent, const wchar_t* name, wchar_t* out, size_t outCount);
  template <size_t N>
  bool GetValue(TiXmlNode* parent, const wchar_t* name, wchar_t (&out)[N]) {
    return GetValue(parent, name, out, N);
  }
  bool GetValue(TiXmlNode* parent, const wchar_t* name, CStrParse& out);
  // The whole text, a character U+0000 (from "&#0;") included, for a value whose check must
  // see every character.
  bool GetValue(TiXmlNode* parent, const wchar_t* name, std::wstring& out);
  bool GetValue(TiXmlNode* parent, const wchar_t* name, tag_GMAC* out);
  bool GetValue(TiXmlNode* parent, const wchar_t* name, tag_GTIME* out);
  bool GetValue(TiXmlNode* parent, const wchar_t* name, float* out);
  bool GetValue(TiXmlNode* parent, const wchar_t* name, int* out);
  bool GetValue(TiXmlNode* parent, const wchar_t* name, bool* out);
  bool GetValue(TiXmlNode* parent, const wchar_t* name, uint32_t* out);
  bool GetValue(TiXmlNode* parent, const wchar_t* name, unsigned short* out);
  bool GetValue(TiXmlNode* parent, const wchar_t* name, short* out);

  // Each appends a new element `name` with the value's text form; null on failure.
  TiXmlNode* AddValue(TiXmlNode* parent, const wchar_t* name, int value);
  TiXmlNode* AddValue(TiXmlNode* parent, const wchar_t* name, const wchar_t* value);
  TiXmlNode* AddValue(TiXmlNode* parent, const wchar_t* name, bool value);
  TiXmlNode* AddValue(TiXmlNode* parent, const wchar_t* name, uint32_t value);
  TiXmlNode* AddValue(TiXmlNode* parent, const wchar_t* name, unsigned short value);
  TiXmlNode* AddValue(TiXmlNode* parent, const wchar_t* name, short value);
  TiXmlNode* AddValue(TiXmlNode* parent, const wchar_t* name, tag_GMAC value);
  TiXmlNode* AddValue(TiXmlNode* parent, const wchar_t* name, const tag_GTIME& value);
  TiXmlNode* AddValue(TiXmlNode* parent, const wchar_t* name, float value);

  // ---- Items, text and comments ----
  TiXmlNode* AddItem(TiXmlNode* parent, const wchar_t* name);
  TiXmlNode* AddItem(TiXmlNode* parent, const wchar_t* name, const wchar_t* text);
  TiXmlNode* AddItem(TiXmlNode* parent, const wchar_t* name, const CStrParse& text);
  TiXmlNode* AddItem(const wchar_t* path, const wchar_t* name);
  TiXmlNode* AddText(TiXmlNode* parent, const wchar_t* text);
  bool AddComment(TiXmlNode* parent, const wchar_t* text);
  bool AddComment(const wchar_t* path, const wchar_t* text);
  // Appends a deep copy of child (which may belong to another document).
  TiXmlNode* AddChild(TiXmlNode* parent, TiXmlNode* child);
  bool DeleteItem(TiXmlNode* parent, TiXmlNode* child);
  // Removes every top-level node (the declaration included).
  void ResetXml();

  // ---- Attributes ----
  void SetAttribute(TiXmlNode* element, const wchar_t* name, const wchar_t* value);
  void SetAttribute(TiXmlNode* element, const wchar_t* name, int value);
  void SetAttribute(TiXmlNode* element, const wchar_t* name, bool value);  // "Yes"/"No"
  const wchar_t* GetAttribute(TiXmlNode* element, const wchar_t* name);
  const wchar_t* GetAttribute(TiXmlNode* element, const char* name);  // name in UTF-8
  // False when missing; else out = whether the text begins with '1', 'Y' or 'y'.
  bool GetAttribute(TiXmlNode* element, const wchar_t* name, bool& out);
  // False when missing; else out = the text read as "%d" (0 when it is not a number).
  bool GetAttribute(TiXmlNode* element, const wchar_t* name, int& out);
  // Reads the boolean attribute `name` of the node the last FindPath reached (node only
  // has to be non-null); false also when the attribute's text is empty.
  bool GetFlags(TiXmlNode* node, const wchar_t* name, bool& out);

  // ---- Navigation ----
  TiXmlNode* Root();
  nrXmlDocument* GetDocument() { return &Parsed(); }
  bool NoChildren() const;
  TiXmlNode* GetFirstChild();
  TiXmlNode* GetFirstChild(TiXmlNode* node);
  TiXmlNode* GetFirstNoneTextChild(TiXmlNode* node);
  TiXmlNode* GetNextSibling(TiXmlNode* node);
  bool IsElement(TiXmlNode* node);
  const wchar_t* GetElementText(TiXmlNode* node);
  const wchar_t* GetNodeValue(TiXmlNode* node);
  // The node the last path walk stopped at.
  TiXmlNode* CurrentNode() const { return current_; }

 protected:
  // Appends the XML declaration <?xml version="1.0" encoding="UTF-8" standalone="yes" ?>.
  virtual void CreateBasic();

 private:
  struct CachedText {
    std::string utf8;
    std::wstring wide;
  };
  // The wide form of a UTF-8 text held by a node, kept until the text changes.
  const wchar_t* Widen(const std::string& text);
  // Forgets the wide texts of a subtree that is about to be deleted.
  void ForgetTexts(const TiXmlNode* node);
  TiXmlElement* FirstChildElement(TiXmlNode* parent, const wchar_t* name);
  // The text of the first child element name; false when there is none.
  bool ChildText(TiXmlNode* parent, const wchar_t* name, std::wstring* text);
  // That text read through CStrParse's conversion to T.
  template <class T>
  bool GetTyped(TiXmlNode* parent, const wchar_t* name, T* out);
  TiXmlNode* AddTextElement(TiXmlNode* parent, const wchar_t* name, const std::wstring& text);
  bool WriteFileBytes(const std::string& printed);
  void ParseFileText(const std::string& bytes);
  // Logs why the last parse refused the text (too deep, cut inside a character), naming
  // the file when there is one; nothing when it did not.
  void LogRefusal(const wchar_t* fileName) const;
  void ResetDocument();
  void ForgetUnpacked();
  // The parsed document: a compact one is parsed again first.
  nrXmlDocument& Parsed();

  FILE* read_ = nullptr;
  std::unique_ptr<gFileReplacer> write_;
  bool wrote_ = false;
  TiXmlNode* current_ = nullptr;
  // A compact document's text: the packed bytes of a base text, and, when a read changed it
  // little, the stretch of the base from at, cut bytes long, replaced by text. The stretch
  // and the unpacked state below are held apart so that a document at rest keeps no more
  // than a pointer for them.
  struct Patch {
    size_t at = 0;
    size_t cut = 0;
    std::string text;
  };
  struct Packed {
    Packed() = default;
    Packed(Packed&&) = default;
    Packed& operator=(Packed&&) = default;
    Packed(const Packed& other) { *this = other; }
    Packed& operator=(const Packed& other) {
      bytes = other.bytes;
      size = other.size;
      dictionary = other.dictionary;
      patch = other.patch ? std::make_unique<Patch>(*other.patch) : nullptr;
      return *this;
    }
    std::string bytes;  // the base text deflated; empty when parsed
    size_t size = 0;    // the base text's length
    std::string_view dictionary;  // the dictionary it was packed with
    std::unique_ptr<Patch> patch;
  };
  // After a compact document is parsed again: its packed bytes (patch dropped) and their
  // base text, for Compact to keep when the text it finds differs from that base little.
  struct Unpacked {
    Packed packed;
    std::string text;
  };
  // Puts the packed text in place of the nodes.
  void KeepPacked(Packed packed);
  // Whether the document was parsed again from a compact text packed with this dictionary
  // (Compact then compares its text with that one).
  bool UnpackedWith(std::string_view dictionary) const;

  std::unique_ptr<nrXmlDocument> document_;  // without nodes while compact
  Packed compact_;
  std::unique_ptr<Unpacked> unpacked_;
  std::unordered_map<const char*, CachedText> texts_;
};
