// The XML document layer over TinyXML (see nrxml.h).
//
// TinyXML keeps UTF-8; this layer converts at its interface. Wide texts handed out are
// cached per UTF-8 storage address (the string inside the node), re-made when the text at
// that address changed and forgotten when the node is deleted through this layer.
#include "foundation/xml/nrxml.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>

#include <zlib.h>

#include "foundation/core/globallog.h"
#include "foundation/core/markup.h"
#include "foundation/core/textcodec.h"
#include "foundation/system/files.h"
#include "foundation/xml/characterend.h"
#include "foundation/xml/depthparse.h"
#include "foundation/xml/plainparse.h"

namespace {

constexpr wchar_t kByteOrderMark = 0xFEFF;

std::string Narrow(const wchar_t* text) { return fc::WideToUtf8(text); }

// Element text is kept as it stands: tabs, line feeds and leading or trailing blanks are
// part of a value (task rows separate their columns with tabs, task tables are lines).
// Text that is only white space between elements is still dropped by the parser. TinyXML
// holds this as one process-wide setting; it is set once, before the first parse, and
// every parse passes through here first, so each parsing thread sees it set.
void KeepElementWhiteSpace() {
  static std::once_flag once;
  std::call_once(once, [] { TiXmlBase::SetCondenseWhiteSpace(false); });
}

// A typed value (number, flag, MAC, time) without the white space around it.
std::wstring Trimmed(const std::wstring& text) {
  const wchar_t* blanks = L" \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::wstring::npos) return std::wstring();
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool StartsWith(const char* text, size_t length, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(text, prefix, n) == 0;
}

// TinyXML's own printer, for a node of a kind the file-form printer below does not know.
std::string PrintThroughLibrary(const TiXmlNode& node, int depth) {
  char* buffer = nullptr;
  size_t length = 0;
  FILE* memory = open_memstream(&buffer, &length);
  if (memory == nullptr) return std::string();
  node.Print(memory, depth);
  std::fclose(memory);
  std::string out(buffer != nullptr ? buffer : "", length);
  std::free(buffer);
  return out;
}

// The library prints every text with "%s": a text ends at its first zero byte.
void AppendUpToZero(std::string& out, const std::string& text) { out.append(text.c_str()); }

// Appends text with every character that a parse could read back differently written as a
// reference: & < > " ' as the five entities, bytes below 0x20 as "&#xHH;". Both printed forms
// use it. The file form is byte for byte what the system's TinyXML writes (its encoder also
// writes every '&' as "&amp;"); TinyXML's encoder itself is not used, as some of its versions
// pass a "&#x" in the text through unchanged, which a parse then reads as a reference.
void AppendEscaped(std::string& out, const std::string& text) { fc::AppendMarkupEscaped(out, text, fc::kXmlMarkup); }

void AppendIndent(std::string& out, int depth) {
  if (depth > 0) out.append(static_cast<size_t>(depth) * 4, ' ');
}

// Hands the bytes printed so far on to a file while a large document prints, so that the
// printer's string stays small (fresh memory costs a page fault per page).
class PrintedPieces {
 public:
  explicit PrintedPieces(gFileReplacer& file) : file_(file) {}
  // Writes out in the CR LF form and empties it once it has grown past a piece.
  void Offer(std::string& out) {
    if (out.size() >= kPieceBytes) Pass(out);
  }
  // Writes whatever out still holds; false when any write failed.
  bool Finish(std::string& out) {
    Pass(out);
    return ok_;
  }

 private:
  static constexpr size_t kPieceBytes = 256 * 1024;
  void Pass(std::string& out);

  gFileReplacer& file_;
  std::string lines_;
  bool ok_ = true;
};

void AppendFileForm(const TiXmlNode& node, int depth, std::string& out, PrintedPieces* pieces = nullptr) {
  switch (node.Type()) {
    case TiXmlNode::TINYXML_DOCUMENT:
      for (const TiXmlNode* child = node.FirstChild(); child != nullptr; child = child->NextSibling()) {
        AppendFileForm(*child, depth, out, pieces);
        out += '\n';
        if (pieces != nullptr) pieces->Offer(out);
      }
      return;
    case TiXmlNode::TINYXML_ELEMENT: {
      const TiXmlElement& element = *node.ToElement();
      AppendIndent(out, depth);
      out += '<';
      AppendUpToZero(out, element.ValueStr());
      for (const TiXmlAttribute* a = element.FirstAttribute(); a != nullptr; a = a->Next()) {
        // Double quotes, or single ones when the value holds a double quote.
        const char quote = a->ValueStr().find('"') == std::string::npos ? '"' : '\'';
        out += ' ';
        AppendEscaped(out, a->NameTStr());
        out += '=';
        out += quote;
        AppendEscaped(out, a->ValueStr());
        out += quote;
      }
      const TiXmlNode* first = element.FirstChild();
      if (first == nullptr) {
        out += " />";
        return;
      }
      out += '>';
      if (first == element.LastChild() && first->ToText() != nullptr) {
        AppendFileForm(*first, depth + 1, out, pieces);
      } else {
        for (const TiXmlNode* child = first; child != nullptr; child = child->NextSibling()) {
          if (child->ToText() == nullptr) out += '\n';
          AppendFileForm(*child, depth + 1, out, pieces);
          if (pieces != nullptr) pieces->Offer(out);
        }
        out += '\n';
        AppendIndent(out, depth);
      }
      out += "</";
      AppendUpToZero(out, element.ValueStr());
      out += '>';
      return;
    }
    case TiXmlNode::TINYXML_TEXT: {
      const TiXmlText& text = *node.ToText();
      if (text.CDATA()) {
        out += '\n';
        AppendIndent(out, depth);
        out += "<![CDATA[";
        AppendUpToZero(out, text.ValueStr());
        out += "]]>\n";
      } else {
        AppendEscaped(out, text.ValueStr());
      }
      return;
    }
    case TiXmlNode::TINYXML_COMMENT:
      AppendIndent(out, depth);
      out += "<!--";
      AppendUpToZero(out, node.ValueStr());
      out += "-->";
      return;
    case TiXmlNode::TINYXML_UNKNOWN:
      AppendIndent(out, depth);
      out += '<';
      AppendUpToZero(out, node.ValueStr());
      out += '>';
      return;
    case TiXmlNode::TINYXML_DECLARATION: {
      const TiXmlDeclaration& declaration = *node.ToDeclaration();
      out += "<?xml ";
      const std::pair<const char*, const char*> parts[] = {{"version", declaration.Version()},
                                                           {"encoding", declaration.Encoding()},
                                                           {"standalone", declaration.Standalone()}};
      for (const auto& [name, value] : parts) {
        if (value == nullptr || *value == 0) continue;
        out += name;
        out += "=\"";
        out += value;
        out += "\" ";
      }
      out += "?>";
      return;
    }
    default:
      out += PrintThroughLibrary(node, depth);
      return;
  }
}

// Prints a node in TinyXML's file form into a string.
std::string PrintFileForm(const TiXmlNode& node, bool lineEndAfter) {
  std::string out;
  AppendFileForm(node, 0, out);
  if (lineEndAfter) out += '\n';
  return out;
}

// Text-mode output: appends text with every line feed written as CR LF. The runs between
// line feeds are appended whole, into room reserved once.
void AppendWithCrLf(std::string& out, const std::string& text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  out.reserve(out.size() + text.size() + text.size() / 16);
  while (p < end) {
    const auto* feed = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (feed == nullptr) {
      out.append(p, static_cast<size_t>(end - p));
      break;
    }
    out.append(p, static_cast<size_t>(feed - p));
    out += "\r\n";
    p = feed + 1;
  }
}

void PrintedPieces::Pass(std::string& out) {
  if (out.empty()) return;
  lines_.clear();
  AppendWithCrLf(lines_, out);
  out.clear();
  if (!file_.Write(lines_.data(), lines_.size())) ok_ = false;
}

std::string WithCrLf(const std::string& text) {
  std::string out;
  AppendWithCrLf(out, text);
  return out;
}

// Whether every byte of the string is below 0x80.
bool IsPlainAscii(const char* bytes) {
  for (const char* p = bytes; *p != 0; ++p) {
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

void nrXmlAppendFileForm(const TiXmlNode& node, std::string& out) { AppendFileForm(node, 0, out); }

// ---- nrXmlDocument ----

nrXmlDocument::nrXmlDocument() = default;

nrXmlDocument::nrXmlDocument(const wchar_t* documentName) : TiXmlDocument(Narrow(documentName).c_str()) {}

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
  KeepElementWhiteSpace();
  Clear();
  bom_ = false;
  tooDeep_ = false;
  cutCharacter_ = false;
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
  const char* stop = data == nullptr ? nrParsePlainXml(source, *this) : nullptr;
  if (stop == nullptr) stop = nrParseXmlWithinDepth(*this, source, TIXML_ENCODING_UTF8, kXmlNestingLimit, &tooDeep_);
  if (!Error() && stop != nullptr) {
    // TinyXML ends a document quietly at top-level text it cannot place (the rest of a
    // document type subset, stray text between elements): what follows would be lost, so
    // such a document is a parse error instead of a partial success.
    while (*stop == ' ' || *stop == '\t' || *stop == '\n' || *stop == '\r') ++stop;
    if (*stop != 0) SetError(TIXML_ERROR_DOCUMENT_TOP_ONLY, stop, data, TIXML_ENCODING_UTF8);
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

namespace {

// Prints nodes in the compact form (see nrXmlDocument::CompactText).
class CompactPrinter : public TiXmlVisitor {
 public:
  explicit CompactPrinter(std::string& out) : out_(out) {}

  bool VisitEnter(const TiXmlElement& element, const TiXmlAttribute* attribute) override {
    out_ += '<';
    out_ += element.ValueStr();
    for (; attribute != nullptr; attribute = attribute->Next()) {
      out_ += ' ';
      out_ += attribute->NameTStr();
      out_ += "=\"";
      AppendEscaped(out_, attribute->ValueStr());
      out_ += '"';
    }
    out_ += element.FirstChild() != nullptr ? ">" : "/>";
    return true;
  }
  bool VisitExit(const TiXmlElement& element) override {
    if (element.FirstChild() != nullptr) {
      out_ += "</";
      out_ += element.ValueStr();
      out_ += '>';
    }
    return true;
  }
  bool Visit(const TiXmlDeclaration& declaration) override {
    declaration.Print(nullptr, 0, &out_);
    return true;
  }
  bool Visit(const TiXmlText& text) override {
    if (text.CDATA()) {
      out_ += "<![CDATA[";
      out_ += text.ValueStr();
      out_ += "]]>";
    } else {
      AppendEscaped(out_, text.ValueStr());
    }
    return true;
  }
  bool Visit(const TiXmlComment& comment) override {
    out_ += "<!--";
    out_ += comment.ValueStr();
    out_ += "-->";
    return true;
  }
  bool Visit(const TiXmlUnknown& unknown) override {
    out_ += '<';
    out_ += unknown.ValueStr();
    out_ += '>';
    return true;
  }

 private:
  std::string& out_;
};

}  // namespace

bool nrXmlDocument::CompactText(std::string& out) const {
  out.clear();
  CompactPrinter printer(out);
  return Accept(&printer);
}

bool nrXmlDocument::Parse(const wchar_t* text) {
  const bool bom = text != nullptr && text[0] == kByteOrderMark;
  const std::string utf8 = Narrow(bom ? text + 1 : text);
  Parse(utf8.c_str(), nullptr, TIXML_ENCODING_UTF8);
  bom_ = bom;
  return !Error();
}

// ---- nrXml: construction and document I/O ----

nrXml::nrXml() : document_(std::make_unique<nrXmlDocument>()) {}

nrXml::nrXml(const nrXml& other) : doZad(), document_(std::make_unique<nrXmlDocument>()) {
  if (other.document_) *document_ = *other.document_;
  compact_ = other.compact_;
}

nrXml::nrXml(const wchar_t* fileName) : document_(std::make_unique<nrXmlDocument>(fileName)) {
  if (!OpenRead(fileName)) {
    Close();
    SetError(FC_ERR_XML);
    // The object is destroyed by the throw; the catcher receives (and owns) a copy of its
    // error part.
    throw static_cast<doZad*>(new doZad(static_cast<const doZad&>(*this)));
  }
  Close();
}

nrXml& nrXml::operator=(const nrXml& other) {
  if (this != &other) Copy(other);
  return *this;
}

nrXml::~nrXml() { Close(); }

void nrXml::ResetDocument() {
  texts_.clear();
  current_ = nullptr;
  compact_ = Packed();
  ForgetUnpacked();
}

void nrXml::ForgetUnpacked() { unpacked_.reset(); }

namespace {

// The packing's window and hash sizes: zlib's defaults take about 260 KB of state for each
// document, which the allocator maps and unmaps every time (a start with thousands of jobs
// spent most of its time there). An 8 KB window still holds a job's dictionary, and a
// document's repeated parts (its task lines) lie close together; the state is then 64 KB.
constexpr int kPackWindowBits = 13;
constexpr int kPackMemLevel = 6;

// The compact text deflated (zlib format) at the fastest level, from the preset dictionary
// when one is given; false when zlib fails.
bool PackText(const std::string& text, std::string_view dictionary, std::string& out) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, kPackWindowBits, kPackMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  bool ok = dictionary.empty() ||
            deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                                 static_cast<uInt>(dictionary.size())) == Z_OK;
  std::string packed(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = static_cast<uInt>(packed.size());
  ok = ok && deflate(&z, Z_FINISH) == Z_STREAM_END;
  if (ok) out.assign(packed.data(), z.total_out);  // at its length, without the spare room
  deflateEnd(&z);
  return ok;
}

// PackText's reverse: the text of the given size; false when the bytes do not unpack to it.
bool UnpackText(const std::string& packed, size_t size, std::string_view dictionary, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, kPackWindowBits) != Z_OK) return false;
  out.assign(size, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int result = inflate(&z, Z_FINISH);
  if (result == Z_NEED_DICT && !dictionary.empty() &&
      inflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                           static_cast<uInt>(dictionary.size())) == Z_OK) {
    result = inflate(&z, Z_FINISH);
  }
  const bool ok = result == Z_STREAM_END && z.total_out == size;
  inflateEnd(&z);
  if (!ok) out.clear();
  return ok;
}

}  // namespace

nrXmlDocument& nrXml::Parsed() {
  if (!compact_.bytes.empty()) {
    Packed packed = std::move(compact_);
    compact_ = Packed();
    std::string base;
    const Patch* patch = packed.patch.get();
    const bool unpacked = UnpackText(packed.bytes, packed.size, packed.dictionary, base) &&
                          (patch == nullptr || (patch->at <= base.size() && patch->cut <= base.size() - patch->at));
    if (!unpacked) {
      // Only a fault of this process's memory gets here: the packed text was made by Compact.
      nrSysLogBase::GlobalLog(LOG_ERROR, L"A kept document could not be unpacked.");
      base.clear();
    }
    std::string text = base;
    if (unpacked && patch != nullptr) text.replace(patch->at, patch->cut, patch->text);
    document_->ParseCompact(text);
    if (unpacked && !document_->Error()) {
      packed.patch.reset();
      unpacked_ = std::make_unique<Unpacked>(Unpacked{std::move(packed), std::move(base)});
    }
  }
  return *document_;
}

namespace {

std::atomic<uint64_t> packings{0};

// The longest stretch that Compact keeps beside packed bytes instead of packing again: a
// time or a count that a read stamped, or a short edit.
constexpr size_t kPatchLimit = 128;

}  // namespace

uint64_t nrXml::Packings() { return packings.load(std::memory_order_relaxed); }

void nrXml::Compact() {
  if (!compact_.bytes.empty() || document_->Error() || document_->NoChildren()) return;
  std::string text;
  if (!document_->CompactText(text) || text.empty()) return;
  // The text is kept deflated: a document repeats its element names, and a class of
  // documents (a job's) gives the names and values its documents share as the dictionary
  // to start from. The fastest level: each save of a job compacts its document again.
  const std::string_view dictionary = PackingDictionary();
  Packed packed;
  if (unpacked_ && dictionary.data() == unpacked_->packed.dictionary.data() &&
      dictionary.size() == unpacked_->packed.dictionary.size()) {
    // The text as the base that was unpacked but for the stretch between their common start
    // and their common end.
    const std::string& base = unpacked_->text;
    const size_t shorter = std::min(text.size(), base.size());
    size_t start = 0;
    while (start < shorter && text[start] == base[start]) ++start;
    size_t end = 0;
    while (end < shorter - start && text[text.size() - 1 - end] == base[base.size() - 1 - end]) ++end;
    if (text.size() - start - end <= kPatchLimit) {
      packed = std::move(unpacked_->packed);
      if (text.size() != base.size() || start != text.size()) {
        packed.patch = std::make_unique<Patch>(
            Patch{start, base.size() - start - end, text.substr(start, text.size() - start - end)});
      }
    }
  }
  if (packed.bytes.empty()) {
    if (!PackText(text, dictionary, packed.bytes)) return;  // stays parsed
    packed.size = text.size();
    packed.dictionary = dictionary;
    packings.fetch_add(1, std::memory_order_relaxed);
  }
  ForgetUnpacked();
  std::unordered_map<const char*, CachedText>().swap(texts_);  // its buckets too
  current_ = nullptr;
  document_->Clear();
  compact_ = std::move(packed);
}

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

bool nrXml::OpenWrite(const wchar_t* fileName, const nrXml* source) {
  Close();
  auto file = std::make_unique<gFileReplacer>();
  if (!file->Open(fileName)) {
    std::wstring error;
    gSysError(error);
    nrSysLogBase::GlobalLog(LOG_ERROR, L"Failed to open %s: %s.", fileName ? fileName : L"",
                            error.c_str());
    return false;
  }
  write_ = std::move(file);
  wrote_ = false;
  if (source != nullptr && source != this) Copy(*source);
  return true;
}

bool nrXml::WriteFileBytes(const std::string& printed) {
  if (!write_) return false;
  wrote_ = true;
  return write_->Write(printed.data(), printed.size());
}

bool nrXml::Write() {
  if (!write_) return false;
  wrote_ = true;
  nrXmlDocument& document = Parsed();
  std::string printed;
  if (document.HasByteOrderMark()) printed = "\xEF\xBB\xBF";
  PrintedPieces pieces(*write_);
  AppendFileForm(document, 0, printed, &pieces);
  return pieces.Finish(printed);
}

void nrXml::PrintFile(std::string& out) {
  nrXmlDocument& document = Parsed();
  std::string printed;
  AppendFileForm(document, 0, printed);
  out.clear();
  if (document.HasByteOrderMark()) out = "\xEF\xBB\xBF";
  AppendWithCrLf(out, printed);
}

bool nrXml::Close() {
  bool ok = true;
  if (read_ != nullptr) {
    if (std::fclose(read_) != 0) {
      std::wstring error;
      gSysError(error);
      nrSysLogBase::GlobalLog(LOG_ERROR, L"Failed to close file: %s.", error.c_str());
      ok = false;
    }
    read_ = nullptr;
  }
  if (write_) {
    if (!wrote_) {
      write_->Abandon();  // nothing was written: the old file stays
    } else if (!write_->Commit()) {
      std::wstring error;
      gSysError(error);
      nrSysLogBase::GlobalLog(LOG_ERROR, L"Failed to close file: %s.", error.c_str());
      ok = false;
    }
    write_.reset();
    wrote_ = false;
  }
  return ok;
}

bool nrXml::Parse(const char* bytes) {
  if (bytes == nullptr) bytes = "";
  ResetDocument();
  // Plain ASCII reads the same in either encoding and comes back from the wide form as it
  // went in: it is parsed as it stands, without the two conversions of a large document.
  if (IsPlainAscii(bytes)) {
    document_->Parse(bytes, nullptr, TIXML_ENCODING_UTF8);
  } else {
    const std::wstring text = DeclaresUtf8(bytes) ? fc::Utf8ToWide(bytes)
                                                  : fc::CodePageToWide(fc::kCodePageAnsi, bytes);
    document_->Parse(text.c_str());
  }
  LogRefusal(nullptr);
  return !document_->Error();
}

bool nrXml::Parse(const wchar_t* text) {
  ResetDocument();
  document_->Parse(text != nullptr ? text : L"");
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
  }
}

// A compact document is one that parsed without an error.
bool nrXml::Error() const { return compact_.bytes.empty() && document_->Error(); }

void nrXml::Copy(const nrXml& other) {
  if (this == &other || !other.document_) return;
  ResetDocument();
  *document_ = *other.document_;
  compact_ = other.compact_;
}

void nrXml::TakeDocument(nrXml& other) {
  if (this == &other || !other.document_) return;
  Packed compact = std::move(other.compact_);
  ResetDocument();
  other.ResetDocument();
  document_ = std::move(other.document_);
  compact_ = std::move(compact);
  other.document_ = std::make_unique<nrXmlDocument>();
}

void nrXml::CreateBasic() { Parsed().LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", "yes")); }

// ---- Printing into wide-text buffers ----

namespace {

bool PrintInto(CSimpleStream& stream, const TiXmlNode& node) {
  TiXmlPrinter printer;
  printer.SetIndent("    ");
  printer.SetLineBreak("\n");
  if (!node.Accept(&printer)) return false;
  return stream.Add(fc::Utf8ToWide(printer.Str()).c_str());
}

}  // namespace

int nrXml::WriteBuffer(CSimpleStream& stream) {
  if (!PrintInto(stream, Parsed())) return 0;
  return static_cast<int>(stream.Length()) + 1;
}

bool nrXml::WriteBranch(CSimpleStream& stream, TiXmlNode* node) {
  return node != nullptr && PrintInto(stream, *node);
}

bool nrXml::WriteBranchContent(QSString::CStr& out, TiXmlNode* element) {
  if (element == nullptr || element->ToElement() == nullptr) return false;
  TiXmlPrinter printer;
  printer.SetIndent("    ");
  printer.SetLineBreak("\n");
  if (!element->Accept(&printer)) return false;
  const std::string printed = printer.Str();
  const std::string open = "<" + element->ValueStr() + ">";
  const std::string close = "</" + element->ValueStr() + ">\n";
  // An element with attributes or without children does not print this way.
  if (printed.size() < open.size() + close.size() || printed.compare(0, open.size(), open) != 0 ||
      printed.compare(printed.size() - close.size(), close.size(), close) != 0) {
    return false;
  }
  const std::string inner = printed.substr(open.size(), printed.size() - open.size() - close.size());
  out = fc::Utf8ToWide(inner).c_str();
  return true;
}

bool nrXml::WriteBranchContent(TiXmlNode* node, const wchar_t* name) {
  if (node == nullptr || name == nullptr || !write_) return false;
  TiXmlElement branch(Narrow(name));
  for (TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling()) {
    if (child->ToElement() == nullptr) continue;
    if (branch.LinkEndChild(child->Clone()) == nullptr) return false;
  }
  return WriteFileBytes(WithCrLf(PrintFileForm(branch, true)));
}

// ---- Path addressing ----

TiXmlNode* nrXml::FindPath(const wchar_t* path) {
  nrXmlDocument& document = Parsed();
  if (document.NoChildren()) return nullptr;
  current_ = &document;
  const wchar_t* p = path;
  for (;;) {
    if (p == nullptr || p[0] != L'/' || p[1] == 0) return current_;
    const wchar_t* stepEnd = std::wcschr(p + 1, L'/');
    const size_t stepLength = stepEnd ? static_cast<size_t>(stepEnd - (p + 1)) : std::wcslen(p + 1);
    if (stepLength == 0) return nullptr;  // two slashes in a row match nothing
    const std::string step = fc::WideToUtf8(p + 1, stepLength);
    TiXmlNode* found = nullptr;
    for (TiXmlNode* child = current_->FirstChild(); child != nullptr; child = child->NextSibling()) {
      if (child->ValueStr() == step) {
        found = child;
        break;
      }
    }
    if (found == nullptr) return nullptr;
    current_ = found;
    p += 1 + stepLength;
  }
}

TiXmlNode* nrXml::ResetPath(const wchar_t* path) {
  if (TiXmlNode* node = FindPath(path)) {
    for (TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling()) {
      ForgetTexts(child);
    }
    node->Clear();
    return node;
  }
  TiXmlNode* node = &Parsed();
  const wchar_t* p = path;
  while (p != nullptr && p[0] == L'/' && p[1] != 0) {
    const wchar_t* stepEnd = std::wcschr(p + 1, L'/');
    const size_t stepLength = stepEnd ? static_cast<size_t>(stepEnd - (p + 1)) : std::wcslen(p + 1);
    if (stepLength == 0) return nullptr;
    const std::string step = fc::WideToUtf8(p + 1, stepLength);
    TiXmlNode* found = nullptr;
    for (TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling()) {
      if (child->ValueStr() == step) {
        found = child;
        break;
      }
    }
    if (found == nullptr) found = node->LinkEndChild(new TiXmlElement(step));
    if (found == nullptr) return nullptr;
    node = found;
    p += 1 + stepLength;
  }
  current_ = node;
  return node;
}

TiXmlNode* nrXml::FindElement(TiXmlNode* parent, const wchar_t* name) {
  if (parent == nullptr || name == nullptr) return nullptr;
  const std::string wanted = Narrow(name);
  for (TiXmlNode* child = parent->FirstChild(); child != nullptr; child = child->NextSibling()) {
    if (child->ValueStr() == wanted) return child;
  }
  return nullptr;
}

TiXmlNode* nrXml::FindElement(const wchar_t* name, TiXmlNode* from) {
  return FindElement(from != nullptr ? from : &Parsed(), name);
}

// ---- Typed child values ----

TiXmlElement* nrXml::FirstChildElement(TiXmlNode* parent, const wchar_t* name) {
  if (parent == nullptr || name == nullptr) return nullptr;
  return parent->FirstChildElement(Narrow(name));
}

bool nrXml::ChildText(TiXmlNode* parent, const wchar_t* name, std::wstring* text) {
  TiXmlElement* element = FirstChildElement(parent, name);
  if (element == nullptr) return false;
  const char* value = element->GetText();
  *text = fc::Utf8ToWide(value != nullptr ? value : "");
  return true;
}

bool nrXml::GetValue(TiXmlNode* parent, const wchar_t* name, wchar_t* out, size_t outCount) {
  std::wstring text;
  if (out == nullptr || outCount == 0 || !ChildText(parent, name, &text)) return false;
  const size_t n = text.size() < outCount - 1 ? text.size() : outCount - 1;
  std::wmemcpy(out, text.data(), n);
  out[n] = 0;
  return true;
}

bool nrXml::GetValue(TiXmlNode* parent, const wchar_t* name, std::wstring& out) {
  TiXmlElement* element = FirstChildElement(parent, name);
  if (element == nullptr) return false;
  // GetText stops at a U+0000; the text node's value holds all of it.
  const TiXmlNode* child = element->FirstChild();
  const TiXmlText* text = child != nullptr ? child->ToText() : nullptr;
  out = text != nullptr ? fc::Utf8ToWide(text->ValueStr()) : std::wstring();
  return true;
}

bool nrXml::GetValue(TiXmlNode* parent, const wchar_t* name, CStrParse& out) {
  std::wstring text;
  if (!ChildText(parent, name, &text)) return false;
  out = text.c_str();
  return true;
}

template <class T>
bool nrXml::GetTyped(TiXmlNode* parent, const wchar_t* name, T* out) {
  std::wstring text;
  if (out == nullptr || !ChildText(parent, name, &text)) return false;
  *out = static_cast<T>(CStrParse(Trimmed(text).c_str()));
  return true;
}

bool nrXml::GetValue(TiXmlNode* parent, const wchar_t* name, tag_GMAC* out) { return GetTyped(parent, name, out); }

bool nrXml::GetValue(TiXmlNode* parent, const wchar_t* name, tag_GTIME* out) { return GetTyped(parent, name, out); }

bool nrXml::GetValue(TiXmlNode* parent, const wchar_t* name, float* out) { return GetTyped(parent, name, out); }

bool nrXml::GetValue(TiXmlNode* parent, const wchar_t* name, int* out) { return GetTyped(parent, name, out); }

bool nrXml::GetValue(TiXmlNode* parent, const wchar_t* name, uint32_t* out) { return GetTyped(parent, name, out); }

bool nrXml::GetValue(TiXmlNode* parent, const wchar_t* name, unsigned short* out) {
  return GetTyped(parent, name, out);
}

bool nrXml::GetValue(TiXmlNode* parent, const wchar_t* name, short* out) { return GetTyped(parent, name, out); }

bool nrXml::GetValue(TiXmlNode* parent, const wchar_t* name, bool* out) {
  std::wstring text;
  if (out == nullptr || !ChildText(parent, name, &text)) return false;
  *out = CStrParse(Trimmed(text).c_str()).GetBoolean();
  return true;
}

TiXmlNode* nrXml::AddTextElement(TiXmlNode* parent, const wchar_t* name, const std::wstring& text) {
  if (parent == nullptr || name == nullptr) return nullptr;
  auto* element = new TiXmlElement(Narrow(name));
  if (element->LinkEndChild(new TiXmlText(fc::WideToUtf8(text))) == nullptr) {
    delete element;
    return nullptr;
  }
  return parent->LinkEndChild(element);
}

namespace {

template <class T>
std::wstring TextForm(T value) {
  CStrParse text;
  text = value;
  return text.Data();
}

}  // namespace

TiXmlNode* nrXml::AddValue(TiXmlNode* parent, const wchar_t* name, int value) {
  return AddTextElement(parent, name, TextForm(value));
}

TiXmlNode* nrXml::AddValue(TiXmlNode* parent, const wchar_t* name, const wchar_t* value) {
  return AddTextElement(parent, name, value != nullptr ? value : L"");
}

TiXmlNode* nrXml::AddValue(TiXmlNode* parent, const wchar_t* name, bool value) {
  return AddTextElement(parent, name, value ? L"Yes" : L"No");
}

TiXmlNode* nrXml::AddValue(TiXmlNode* parent, const wchar_t* name, uint32_t value) {
  return AddTextElement(parent, name, TextForm(value));
}

TiXmlNode* nrXml::AddValue(TiXmlNode* parent, const wchar_t* name, unsigned short value) {
  return AddTextElement(parent, name, TextForm(value));
}

TiXmlNode* nrXml::AddValue(TiXmlNode* parent, const wchar_t* name, short value) {
  return AddTextElement(parent, name, TextForm(value));
}

TiXmlNode* nrXml::AddValue(TiXmlNode* parent, const wchar_t* name, tag_GMAC value) {
  return AddTextElement(parent, name, TextForm(value));
}

TiXmlNode* nrXml::AddValue(TiXmlNode* parent, const wchar_t* name, const tag_GTIME& value) {
  return AddTextElement(parent, name, gTimeToString(value));
}

TiXmlNode* nrXml::AddValue(TiXmlNode* parent, const wchar_t* name, float value) {
  return AddTextElement(parent, name, TextForm(value));
}

// ---- Items, text and comments ----

TiXmlNode* nrXml::AddItem(TiXmlNode* parent, const wchar_t* name) {
  if (parent == nullptr || name == nullptr) return nullptr;
  return parent->LinkEndChild(new TiXmlElement(Narrow(name)));
}

TiXmlNode* nrXml::AddItem(TiXmlNode* parent, const wchar_t* name, const wchar_t* text) {
  return AddTextElement(parent, name, text != nullptr ? text : L"");
}

TiXmlNode* nrXml::AddItem(TiXmlNode* parent, const wchar_t* name, const CStrParse& text) {
  return AddTextElement(parent, name, text.Data());
}

TiXmlNode* nrXml::AddItem(const wchar_t* path, const wchar_t* name) {
  TiXmlNode* node = FindPath(path);
  return node != nullptr ? AddItem(node, name) : nullptr;
}

TiXmlNode* nrXml::AddText(TiXmlNode* parent, const wchar_t* text) {
  if (parent == nullptr) return nullptr;
  return parent->LinkEndChild(new TiXmlText(Narrow(text)));
}

bool nrXml::AddComment(TiXmlNode* parent, const wchar_t* text) {
  if (parent == nullptr) return false;
  auto* comment = new TiXmlComment();
  comment->SetValue(Narrow(text));
  return parent->LinkEndChild(comment) != nullptr;
}

bool nrXml::AddComment(const wchar_t* path, const wchar_t* text) {
  TiXmlNode* node = FindPath(path);
  return node != nullptr && AddComment(node, text);
}

TiXmlNode* nrXml::AddChild(TiXmlNode* parent, TiXmlNode* child) {
  if (parent == nullptr || child == nullptr) return nullptr;
  TiXmlNode* copy = child->Clone();
  if (copy == nullptr) return nullptr;
  return parent->LinkEndChild(copy);
}

bool nrXml::DeleteItem(TiXmlNode* parent, TiXmlNode* child) {
  if (parent == nullptr || child == nullptr || child->Parent() != parent) return false;
  ForgetTexts(child);
  if (current_ == child) current_ = nullptr;
  return parent->RemoveChild(child);
}

void nrXml::ResetXml() {
  ResetDocument();
  document_->Clear();
}

// ---- Attributes ----

void nrXml::SetAttribute(TiXmlNode* element, const wchar_t* name, const wchar_t* value) {
  TiXmlElement* e = element != nullptr ? element->ToElement() : nullptr;
  if (e == nullptr || name == nullptr) return;
  e->SetAttribute(Narrow(name), Narrow(value));
}

void nrXml::SetAttribute(TiXmlNode* element, const wchar_t* name, int value) {
  TiXmlElement* e = element != nullptr ? element->ToElement() : nullptr;
  if (e == nullptr || name == nullptr) return;
  e->SetAttribute(Narrow(name), value);
}

void nrXml::SetAttribute(TiXmlNode* element, const wchar_t* name, bool value) {
  SetAttribute(element, name, value ? L"Yes" : L"No");
}

const wchar_t* nrXml::GetAttribute(TiXmlNode* element, const char* name) {
  const TiXmlElement* e = element != nullptr ? element->ToElement() : nullptr;
  if (e == nullptr || name == nullptr) return nullptr;
  const std::string* value = e->Attribute(std::string(name));
  return value != nullptr ? Widen(*value) : nullptr;
}

const wchar_t* nrXml::GetAttribute(TiXmlNode* element, const wchar_t* name) {
  if (name == nullptr) return nullptr;
  return GetAttribute(element, Narrow(name).c_str());
}

bool nrXml::GetAttribute(TiXmlNode* element, const wchar_t* name, bool& out) {
  const wchar_t* text = GetAttribute(element, name);
  if (text == nullptr) return false;
  out = text[0] == L'1' || text[0] == L'Y' || text[0] == L'y';
  return true;
}

bool nrXml::GetAttribute(TiXmlNode* element, const wchar_t* name, int& out) {
  const wchar_t* text = GetAttribute(element, name);
  if (text == nullptr) return false;
  out = static_cast<int>(CStrParse(text));
  return true;
}

bool nrXml::GetFlags(TiXmlNode* node, const wchar_t* name, bool& out) {
  if (node == nullptr) return false;
  const wchar_t* text = GetAttribute(current_, name);
  if (text == nullptr || text[0] == 0) return false;
  out = text[0] == L'1' || text[0] == L'Y' || text[0] == L'y';
  return true;
}

// ---- Navigation ----

TiXmlNode* nrXml::Root() { return &Parsed(); }

// A compact document has nodes: one without any is never compacted.
bool nrXml::NoChildren() const { return compact_.bytes.empty() && document_->NoChildren(); }

TiXmlNode* nrXml::GetFirstChild() { return Parsed().FirstChild(); }

TiXmlNode* nrXml::GetFirstChild(TiXmlNode* node) { return node != nullptr ? node->FirstChild() : nullptr; }

TiXmlNode* nrXml::GetFirstNoneTextChild(TiXmlNode* node) {
  TiXmlNode* child = node != nullptr ? node->FirstChild() : nullptr;
  return child != nullptr && child->ToText() == nullptr ? child : nullptr;
}

TiXmlNode* nrXml::GetNextSibling(TiXmlNode* node) { return node != nullptr ? node->NextSibling() : nullptr; }

bool nrXml::IsElement(TiXmlNode* node) { return node != nullptr && node->ToElement() != nullptr; }

const wchar_t* nrXml::GetElementText(TiXmlNode* node) {
  if (node == nullptr || node->ToElement() == nullptr) return nullptr;
  TiXmlNode* first = node->FirstChild();
  if (first == nullptr || first->ToText() == nullptr) return nullptr;
  return Widen(first->ValueStr());
}

const wchar_t* nrXml::GetNodeValue(TiXmlNode* node) {
  return node != nullptr ? Widen(node->ValueStr()) : nullptr;
}

// ---- Wide texts handed out ----

const wchar_t* nrXml::Widen(const std::string& text) {
  CachedText& cached = texts_[text.c_str()];
  if (cached.wide.empty() || cached.utf8 != text) {
    cached.utf8 = text;
    cached.wide = fc::Utf8ToWide(text);
  }
  return cached.wide.c_str();
}

void nrXml::ForgetTexts(const TiXmlNode* node) {
  if (node == nullptr || texts_.empty()) return;
  texts_.erase(node->ValueStr().c_str());
  if (const TiXmlElement* e = node->ToElement()) {
    for (const TiXmlAttribute* a = e->FirstAttribute(); a != nullptr; a = a->Next()) {
      texts_.erase(a->ValueStr().c_str());
    }
  }
  for (const TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling()) {
    ForgetTexts(child);
  }
}
