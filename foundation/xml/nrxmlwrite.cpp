// Printing and writing in the XML document layer (see nrxml.h): the file form, byte for byte
// as TinyXML prints it, the compact form's text, the prints into wide-text buffers, and the
// atomic writing of files.
#include "foundation/xml/nrxml.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "foundation/core/globallog.h"
#include "foundation/core/markup.h"
#include "foundation/core/textcodec.h"
#include "foundation/system/files.h"
#include "foundation/xml/keptmarkup.h"

namespace {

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

// Appends text with every character that a parse could read back differently written as a
// reference: & < > " ' as the five entities, bytes below 0x20 as "&#xHH;". Both printed forms
// use it. The file form is byte for byte what the system's TinyXML writes (its encoder also
// writes every '&' as "&amp;"); TinyXML's encoder itself is not used, as some of its versions
// pass a "&#x" in the text through unchanged, which a parse then reads as a reference.
void AppendEscaped(std::string& out, std::string_view text) { fc::AppendMarkupEscaped(out, text, fc::kXmlMarkup); }

// Hands a text to use a slice at a time, so that a printer that passes its output on as it
// grows stays small while a long text (a job's task table) prints. A slice never ends inside
// a UTF-8 sequence, so that each is escaped as the whole text would be.
template <class Use>
void ForEachSlice(std::string_view text, Use use) {
  constexpr size_t kSliceBytes = 16 * 1024;
  while (text.size() > kSliceBytes) {
    size_t cut = kSliceBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    if (cut == 0) cut = kSliceBytes;  // no character starts in the slice: any cut reads alike
    use(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  use(text);
}

// Where the file form goes: appended to a string, each line end as "\n" or as CR LF (the
// file's CR LF form is printed straight, not made from a second copy).
class FileFormOut {
 public:
  FileFormOut(std::string* out, bool crlf) : out_(out), crlf_(crlf) {}

  void Add(char c) {
    if (c == '\n' && crlf_) {
      Put("\r\n", 2);
    } else {
      out_->push_back(c);
    }
  }
  void Add(const char* text) { Add(std::string_view(text)); }
  // The printer's own marks ("</", " />"): no line feed in them to look for.
  template <size_t n>
  void AddMark(const char (&mark)[n]) {
    Put(mark, n - 1);
  }
  // A text whose line feeds become CR LF in that form.
  void Add(std::string_view text) {
    if (!crlf_) {
      Put(text.data(), text.size());
      return;
    }
    size_t at = 0;
    while (at < text.size()) {
      const auto* feed = static_cast<const char*>(std::memchr(text.data() + at, '\n', text.size() - at));
      const size_t run = feed == nullptr ? text.size() - at : static_cast<size_t>(feed - text.data()) - at;
      Put(text.data() + at, run);
      at += run;
      if (at < text.size()) {
        Put("\r\n", 2);
        ++at;
      }
    }
  }
  void AddIndent(int depth) {
    if (depth > 0) out_->append(static_cast<size_t>(depth) * 4, ' ');
  }
  // The library prints every text with "%s": a text ends at its first zero byte.
  void AddUpToZero(const std::string& text) {
    // A short text (a name) is looked at once for both bytes.
    if (text.size() <= 32) {
      size_t at = 0;
      while (at < text.size() && text[at] != '\0' && text[at] != '\n') ++at;
      if (at == text.size()) {
        Put(text.data(), text.size());
        return;
      }
    }
    Add(std::string_view(text.c_str()));
  }
  std::string_view LineEnd() const { return crlf_ ? "\r\n" : "\n"; }
  // Bytes appended as they are (a line end in them is the form's already).
  void AddVerbatim(std::string_view bytes) { Put(bytes.data(), bytes.size()); }
  // The text escaped as AppendEscaped writes it; every control byte becomes a reference, so
  // the escaped text holds no line feed.
  void AddEscaped(std::string_view text) { AppendEscaped(*out_, text); }
  std::string* Target() const { return out_; }

 private:
  void Put(const char* bytes, size_t n) { out_->append(bytes, n); }

  std::string* out_;
  bool crlf_;
};

// The room a document is printed into on its way to a file, kept from one document to the
// next: fresh memory costs a page fault per page (a large job's print took about 150 of
// them, as its string grew and was freed again each time), more than the print of what
// fills it. A room for each of two documents written at once is kept; one that grew far
// past its size is given back to the heap.
class PrintRooms {
 public:
  static std::string Take() {
    {
      std::lock_guard<std::mutex> lock(Mutex());
      if (!Spare().empty()) {
        std::string room = std::move(Spare().back());
        Spare().pop_back();
        return room;
      }
    }
    std::string room;
    room.reserve(kRoomBytes);
    return room;
  }
  static void Give(std::string&& room) {
    if (room.capacity() < kRoomBytes || room.capacity() > 4 * kRoomBytes) return;
    room.clear();
    std::lock_guard<std::mutex> lock(Mutex());
    if (Spare().size() < kKept) Spare().push_back(std::move(room));
  }

 private:
  // A piece and the longest step the printer takes before it offers what it printed (a slice
  // of text, escaped) fit.
  static constexpr size_t kRoomBytes = 384 * 1024;
  static constexpr size_t kKept = 2;
  // Never destroyed: a file written while the program ends still finds them.
  static std::mutex& Mutex() {
    static auto* const mutex = new std::mutex;
    return *mutex;
  }
  static std::vector<std::string>& Spare() {
    static auto* const spare = new std::vector<std::string>;
    return *spare;
  }
};

// Hands the bytes printed so far (in the file's CR LF form) on to a file while a large
// document prints, so that the printer's string stays one small piece, the same memory for
// the whole print: fresh memory costs a page fault per page, and a document printed whole
// costs as much again as its size.
class PrintedPieces {
 public:
  explicit PrintedPieces(gFileReplacer& file) : file_(file) {}
  // Writes out and empties it once it has grown past a piece.
  void Offer(std::string& out) {
    if (out.size() >= kPieceBytes) Pass(out);
  }
  // Writes whatever out still holds; false when any write failed.
  bool Finish(std::string& out) {
    Pass(out);
    return ok_;
  }

 private:
  // Each write costs a call and an update of the file's times: a large job's file (1.8 MB) took
  // 28 writes of 64 KB, a quarter of a millisecond more than 7 of this size.
  static constexpr size_t kPieceBytes = 256 * 1024;
  void Pass(std::string& out) {
    if (!out.empty() && !file_.Write(out.data(), out.size())) ok_ = false;
    out.clear();
  }

  gFileReplacer& file_;
  bool ok_ = true;
};

void AppendFileForm(const TiXmlNode& node, int depth, FileFormOut& out, PrintedPieces* pieces = nullptr) {
  const auto offer = [&] {
    if (pieces != nullptr) pieces->Offer(*out.Target());
  };
  switch (node.Type()) {
    case TiXmlNode::TINYXML_DOCUMENT:
      for (const TiXmlNode* child = node.FirstChild(); child != nullptr; child = child->NextSibling()) {
        AppendFileForm(*child, depth, out, pieces);
        out.Add('\n');
        offer();
      }
      return;
    case TiXmlNode::TINYXML_ELEMENT: {
      const TiXmlElement& element = *node.ToElement();
      out.AddIndent(depth);
      out.Add('<');
      out.AddUpToZero(element.ValueStr());
      for (const TiXmlAttribute* a = element.FirstAttribute(); a != nullptr; a = a->Next()) {
        // Double quotes, or single ones when the value holds a double quote.
        const char quote = a->ValueStr().find('"') == std::string::npos ? '"' : '\'';
        out.Add(' ');
        out.AddEscaped(a->NameTStr());
        out.Add('=');
        out.Add(quote);
        out.AddEscaped(a->ValueStr());
        out.Add(quote);
      }
      const TiXmlNode* first = element.FirstChild();
      if (first == nullptr) {
        out.AddMark(" />");
        return;
      }
      out.Add('>');
      if (first == element.LastChild() && first->ToText() != nullptr) {
        AppendFileForm(*first, depth + 1, out, pieces);
      } else {
        for (const TiXmlNode* child = first; child != nullptr; child = child->NextSibling()) {
          if (child->ToText() == nullptr) out.Add('\n');
          AppendFileForm(*child, depth + 1, out, pieces);
          offer();
        }
        out.Add('\n');
        out.AddIndent(depth);
      }
      out.AddMark("</");
      out.AddUpToZero(element.ValueStr());
      out.Add('>');
      return;
    }
    case TiXmlNode::TINYXML_TEXT: {
      const TiXmlText& text = *node.ToText();
      if (text.CDATA()) {
        out.Add('\n');
        out.AddIndent(depth);
        out.AddMark("<![CDATA[");
        out.AddUpToZero(text.ValueStr());
        out.Add("]]>\n");
      } else if (pieces == nullptr) {
        out.AddEscaped(text.ValueStr());
      } else {
        ForEachSlice(text.ValueStr(), [&](std::string_view slice) {
          out.AddEscaped(slice);
          offer();
        });
      }
      return;
    }
    case TiXmlNode::TINYXML_COMMENT:
      out.AddIndent(depth);
      out.AddMark("<!--");
      out.AddUpToZero(node.ValueStr());
      out.AddMark("-->");
      return;
    case TiXmlNode::TINYXML_UNKNOWN:
      if (const nrXmlKeptMarkup* kept = nrXmlKeptMarkup::Of(node)) {
        kept->ForEachFileFormPiece(depth, out.LineEnd(), [&](std::string_view piece) {
          out.AddVerbatim(piece);
          offer();
        });
        return;
      }
      out.AddIndent(depth);
      out.Add('<');
      out.AddUpToZero(node.ValueStr());
      out.Add('>');
      return;
    case TiXmlNode::TINYXML_DECLARATION: {
      const TiXmlDeclaration& declaration = *node.ToDeclaration();
      out.Add("<?xml ");
      const std::pair<const char*, const char*> parts[] = {{"version", declaration.Version()},
                                                           {"encoding", declaration.Encoding()},
                                                           {"standalone", declaration.Standalone()}};
      for (const auto& [name, value] : parts) {
        if (value == nullptr || *value == 0) continue;
        out.Add(name);
        out.Add("=\"");
        out.Add(value);
        out.Add("\" ");
      }
      out.Add("?>");
      return;
    }
    default:
      out.Add(PrintThroughLibrary(node, depth));
      return;
  }
}

// Appends the file form of a node to out, "\n" line ends.
void AppendFileForm(const TiXmlNode& node, std::string& out) {
  FileFormOut to(&out, false);
  AppendFileForm(node, 0, to);
}

// Prints a node in TinyXML's file form into a string.
std::string PrintFileForm(const TiXmlNode& node, bool lineEndAfter) {
  std::string out;
  AppendFileForm(node, out);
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

std::string WithCrLf(const std::string& text) {
  std::string out;
  AppendWithCrLf(out, text);
  return out;
}

}  // namespace

void nrXmlAppendFileForm(const TiXmlNode& node, std::string& out) { AppendFileForm(node, out); }

namespace {

// Prints nodes in the compact form (see nrXmlDocument::CompactText); with a hand, passes
// what it printed on each time it has grown past a piece.
class CompactPrinter : public TiXmlVisitor {
 public:
  CompactPrinter(std::string& out, const std::function<void(std::string&)>* hand) : out_(out), hand_(hand) {}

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
    Offer();
    return true;
  }
  bool VisitExit(const TiXmlElement& element) override {
    if (element.FirstChild() != nullptr) {
      out_ += "</";
      out_ += element.ValueStr();
      out_ += '>';
    }
    Offer();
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
    } else if (hand_ == nullptr) {
      AppendEscaped(out_, text.ValueStr());
    } else {
      ForEachSlice(text.ValueStr(), [this](std::string_view slice) {
        AppendEscaped(out_, slice);
        Offer();
      });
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
    Offer();
    return true;
  }

 private:
  static constexpr size_t kPieceBytes = 64 * 1024;
  void Offer() {
    if (hand_ != nullptr && out_.size() >= kPieceBytes) (*hand_)(out_);
  }

  std::string& out_;
  const std::function<void(std::string&)>* hand_;
};

}  // namespace

bool nrXmlDocument::CompactText(std::string& out) const {
  out.clear();
  CompactPrinter printer(out, nullptr);
  return Accept(&printer);
}

bool nrXmlDocument::CompactText(std::string& out, const std::function<void(std::string&)>& hand) const {
  out.clear();
  CompactPrinter printer(out, &hand);
  return Accept(&printer);
}

// ---- nrXml: files ----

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
  return WriteFileForm(*write_);
}

bool nrXml::WriteFileForm(gFileReplacer& file) {
  nrXmlDocument& document = Parsed();
  std::string printed = PrintRooms::Take();
  if (document.HasByteOrderMark()) printed = "\xEF\xBB\xBF";
  bool written;
  {
    PrintedPieces pieces(file);
    FileFormOut out(&printed, true);
    AppendFileForm(document, 0, out, &pieces);
    written = pieces.Finish(printed);
  }
  const int error = errno;  // why a write failed, for the caller's log
  PrintRooms::Give(std::move(printed));
  errno = error;
  return written;
}

void nrXml::PrintFile(std::string& out) {
  nrXmlDocument& document = Parsed();
  const char* const mark = document.HasByteOrderMark() ? "\xEF\xBB\xBF" : "";
  // Printed straight in the CR LF form. Not into room reserved at its final size: that kept
  // more resident while large documents were taken one after another than a string that
  // grows as it prints.
  out.clear();
  out = mark;
  FileFormOut to(&out, true);
  AppendFileForm(document, 0, to);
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
  TiXmlElement branch(fc::WideToUtf8(name));
  for (TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling()) {
    if (child->ToElement() == nullptr) continue;
    if (branch.LinkEndChild(child->Clone()) == nullptr) return false;
  }
  return WriteFileBytes(WithCrLf(PrintFileForm(branch, true)));
}
