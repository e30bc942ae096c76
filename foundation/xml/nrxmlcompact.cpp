// The compact form of the XML document layer (see nrxml.h): a document's text deflated, and
// parsed again when the document is next reached.
#include "foundation/xml/nrxml.h"

#include <algorithm>
#include <atomic>

#include <zlib.h>

#include "foundation/core/globallog.h"

namespace {

// The packing's window and hash sizes: zlib's defaults take about 260 KB of state for each
// document, which the allocator maps and unmaps every time (a start with thousands of jobs
// spent most of its time there). An 8 KB window still holds a job's dictionary, and a
// document's repeated parts (its task lines) lie close together; the state is then 64 KB.
constexpr int kPackWindowBits = 13;
constexpr int kPackMemLevel = 6;

// The compact text deflated (zlib format) at the fastest level, from the preset dictionary
// when one is given, handed in a piece at a time. The packed bytes are a small part of the
// text: they are made a piece at a time, not into room for the worst case.
class Packer {
 public:
  explicit Packer(std::string_view dictionary) {
    started_ = deflateInit2(&z_, Z_BEST_SPEED, Z_DEFLATED, kPackWindowBits, kPackMemLevel, Z_DEFAULT_STRATEGY) == Z_OK;
    ok_ = started_ && (dictionary.empty() ||
                       deflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(dictionary.data()),
                                            static_cast<uInt>(dictionary.size())) == Z_OK);
  }
  ~Packer() {
    if (started_) deflateEnd(&z_);
  }
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  void Add(std::string_view text) {
    size_ += text.size();
    Run(text, Z_NO_FLUSH);
  }
  // Ends the stream: the packed bytes into out; false (out untouched) when zlib failed.
  bool Finish(std::string& out) {
    Run(std::string_view(), Z_FINISH);
    if (!ok_) return false;
    packed_.shrink_to_fit();  // kept as long as the document stays compact
    out = std::move(packed_);
    return true;
  }
  // The bytes of text handed in (zlib's own count takes the dictionary in too).
  size_t TextSize() const { return size_; }

 private:
  void Run(std::string_view text, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z_.avail_in = static_cast<uInt>(text.size());
    unsigned char piece[16 * 1024];
    while (ok_) {
      z_.next_out = piece;
      z_.avail_out = sizeof piece;
      const int result = deflate(&z_, flush);
      if (result != Z_OK && result != Z_STREAM_END && !(result == Z_BUF_ERROR && flush == Z_NO_FLUSH)) {
        ok_ = false;
        break;
      }
      packed_.append(reinterpret_cast<const char*>(piece), sizeof piece - z_.avail_out);
      // Without a flush every byte handed in is taken once the output has room left; the
      // finish goes on until the stream's end.
      if (flush == Z_FINISH ? result == Z_STREAM_END : z_.avail_out != 0) break;
    }
  }

  z_stream z_{};
  bool started_ = false;
  bool ok_ = false;
  size_t size_ = 0;
  std::string packed_;
};

bool PackText(const std::string& text, std::string_view dictionary, std::string& out) {
  Packer packer(dictionary);
  packer.Add(text);
  return packer.Finish(out);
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

void nrXml::Compact(size_t textRoom) {
  if (!compact_.bytes.empty() || document_->Error() || document_->NoChildren()) return;
  // The text is kept deflated: a document repeats its element names, and a class of
  // documents (a job's) gives the names and values its documents share as the dictionary
  // to start from. The fastest level: each save of a job compacts its document again.
  const std::string_view dictionary = PackingDictionary();
  if (!UnpackedWith(dictionary)) {
    std::string bytes;
    size_t size = 0;
    if (PackCompact(bytes, size)) KeepCompact(std::move(bytes), size);
    return;
  }
  Packed packed;
  std::string text;
  text.reserve(textRoom);
  if (!document_->CompactText(text) || text.empty()) return;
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
  if (packed.bytes.empty()) {
    if (!PackText(text, dictionary, packed.bytes)) return;  // stays parsed
    packed.size = text.size();
    packed.dictionary = dictionary;
    packings.fetch_add(1, std::memory_order_relaxed);
  }
  KeepPacked(std::move(packed));
}

bool nrXml::PackCompact(std::string& bytes, size_t& size) const {
  if (!compact_.bytes.empty() || document_->Error() || document_->NoChildren()) return false;
  const std::string_view dictionary = PackingDictionary();
  if (UnpackedWith(dictionary)) return false;
  // Nothing to compare the text with: it is packed as it prints, a piece at a time, and
  // never held whole (a large document's text would be as large again, in fresh memory).
  Packer packer(dictionary);
  std::string piece;
  const bool printed = document_->CompactText(piece, [&packer](std::string& out) {
    packer.Add(out);
    out.clear();
  });
  if (!printed) return false;
  packer.Add(piece);
  if (packer.TextSize() == 0 || !packer.Finish(bytes)) return false;  // stays parsed
  size = packer.TextSize();
  return true;
}

bool nrXml::UnpackedWith(std::string_view dictionary) const {
  return unpacked_ && dictionary.data() == unpacked_->packed.dictionary.data() &&
         dictionary.size() == unpacked_->packed.dictionary.size();
}

void nrXml::KeepCompact(std::string bytes, size_t size) {
  Packed packed;
  packed.bytes = std::move(bytes);
  packed.size = size;
  packed.dictionary = PackingDictionary();
  packings.fetch_add(1, std::memory_order_relaxed);
  KeepPacked(std::move(packed));
}

void nrXml::KeepPacked(Packed packed) {
  ForgetUnpacked();
  std::unordered_map<const char*, CachedText>().swap(texts_);  // its buckets too
  current_ = nullptr;
  if (nrXmlFreeLater* later = nrXmlFreeLater::Current()) {
    auto nodes = std::make_unique<nrXmlDocument>();
    document_->GiveNodesTo(*nodes);
    later->Hold(std::move(nodes));
  } else {
    document_->Clear();
  }
  compact_ = std::move(packed);
}

namespace {

thread_local nrXmlFreeLater* innermostFreeLater = nullptr;

}  // namespace

nrXmlFreeLater::nrXmlFreeLater() : outer_(innermostFreeLater) { innermostFreeLater = this; }

nrXmlFreeLater::~nrXmlFreeLater() {
  innermostFreeLater = outer_;
  held_.clear();
}

nrXmlFreeLater* nrXmlFreeLater::Current() { return innermostFreeLater; }

void nrXmlFreeLater::Hold(std::unique_ptr<nrXmlDocument> nodes) { held_.push_back(std::move(nodes)); }

void nrXmlDocument::GiveNodesTo(nrXmlDocument& holder) {
  // The nodes keep their parent pointers to this document: holder only deletes them, which
  // follows the child and sibling links alone.
  holder.firstChild = firstChild;
  holder.lastChild = lastChild;
  firstChild = nullptr;
  lastChild = nullptr;
}
