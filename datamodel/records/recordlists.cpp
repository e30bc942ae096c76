// XML record lists: one writer and one reader per list, sharing the walk over the entries.
#include "datamodel/records/recordlists.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "datamodel/jobs/jobrecord.h"
#include "foundation/core/textcodec.h"

namespace {

// Starts the document of a list: the declaration when it is empty, then the root element
// emptied or created.
TiXmlNode* ResetListRoot(nrXml& doc, const wchar_t* rootPath) {
  doc.nrXml::Save();
  if (doc.NoChildren()) doc.createBasic();
  return doc.ResetPath(rootPath);
}

// Writes one entry element per record: write(entryNode, record) adds its children.
template <class List, class WriteFn>
bool SaveEntries(List& list, nrXml& doc, const wchar_t* rootPath, const wchar_t* entry,
                 WriteFn write) {
  TiXmlNode* root = ResetListRoot(doc, rootPath);
  if (root == nullptr) return false;
  for (int i = 0; i < list.Count(); ++i) {
    TiXmlNode* node = doc.AddItem(root, entry);
    if (node == nullptr || !write(node, list[i])) return false;
  }
  return true;
}

enum class Incomplete { Stop, Skip };

// Rebuilds the list from the entries under the top-level root: the first entry element and
// every sibling after it. read(node, record) fills a zeroed record and says whether every
// required child was there.
template <class List, class ReadFn>
bool LoadEntries(List& list, nrXml& doc, const wchar_t* rootName, const wchar_t* entry,
                 Incomplete incomplete, ReadFn read) {
  list.Reset();
  doc.nrXml::Load();
  TiXmlNode* root = doc.FindElement(rootName, nullptr);
  if (root == nullptr) return false;
  for (TiXmlNode* node = doc.FindElement(root, entry); node != nullptr; node = doc.GetNextSibling(node)) {
    std::remove_reference_t<decltype(list[0])> record{};
    if (!read(node, record)) {
      if (incomplete == Incomplete::Skip) continue;
      return false;
    }
    if (list.Add(&record, 1) < 0) return false;
  }
  return true;
}

bool ReadState16(nrXml& doc, TiXmlNode* node, uint16_t* state) {
  unsigned short value = 0;
  if (!doc.GetValue(node, L"State", &value)) return false;
  *state = value;
  return true;
}

template <class List>
int FindByHandle(List& list, uint32_t handle) {
  for (int i = 0; i < list.Count(); ++i) {
    if (list[i].Handle == handle) return i;
  }
  return -1;
}

template <class T>
int FindByMac(gList<T, 0>& list, const tag_GMAC& mac) {
  for (int i = 0; i < list.Count(); ++i) {
    if (list[i].Handle == mac) return i;
  }
  return -1;
}

void CopyCut(wchar_t* field, size_t size, const std::wstring& text) {
  CopyJobTextCut(field, size, text.c_str());
}

}  // namespace

// ---- nrCJobList ----

int nrCJobList::FindJob(uint32_t handle) { return FindByHandle(*this, handle); }

bool nrCJobList::Save() {
  return SaveEntries(*this, *this, L"/JobList", L"Job", [this](TiXmlNode* n, const tag_QstJobList& r) {
    return AddValue(n, L"Handle", r.Handle) && AddValue(n, L"State", static_cast<unsigned short>(r.State)) &&
           AddValue(n, L"Name", r.Name.c_str()) && AddValue(n, L"PlugName", r.PlugName.c_str()) &&
           AddValue(n, L"PlugVersion", r.PlugVersion);
  });
}

bool nrCJobList::Load() {
  return LoadEntries(*this, *this, L"JobList", L"Job", Incomplete::Stop, [this](TiXmlNode* n, tag_QstJobList& r) {
    // Read as into a record field: cut, and ending at a U+0000.
    wchar_t text[kListTextSize] = {};
    if (!GetValue(n, L"Handle", &r.Handle) || !ReadState16(*this, n, &r.State) || !GetValue(n, L"Name", text)) {
      return false;
    }
    r.Name = text;
    text[0] = 0;
    GetValue(n, L"PlugName", text);
    r.PlugName = text;
    GetValue(n, L"PlugVersion", &r.PlugVersion);
    return true;
  });
}

// ---- nrCJobhList ----

int nrCJobhList::FindJob(uint32_t handle) { return FindByHandle(*this, handle); }

bool nrCJobhList::Save() {
  return SaveEntries(*this, *this, L"/JobhList", L"Job", [this](TiXmlNode* n, const tag_QstJobhList& r) {
    return AddValue(n, L"Handle", r.Handle) && AddValue(n, L"State", static_cast<unsigned short>(r.State));
  });
}

bool nrCJobhList::Load() {
  const bool ok = LoadEntries(*this, *this, L"JobhList", L"Job", Incomplete::Stop,
                              [this](TiXmlNode* n, tag_QstJobhList& r) {
                                return GetValue(n, L"Handle", &r.Handle) && ReadState16(*this, n, &r.State);
                              });
  if (ok) ResetXml();
  return ok;
}

namespace {

// Reads the literal at the cursor and moves past it.
bool Take(const char*& at, const char* end, const char* literal) {
  const size_t n = std::strlen(literal);
  if (static_cast<size_t>(end - at) < n || std::memcmp(at, literal, n) != 0) return false;
  at += n;
  return true;
}

// Reads a decimal number of at most limit at the cursor: digits only, at least one.
bool TakeDecimal(const char*& at, const char* end, uint64_t limit, uint64_t& value) {
  value = 0;
  const char* from = at;
  while (at < end && *at >= '0' && *at <= '9') {
    value = value * 10 + static_cast<uint64_t>(*at - '0');
    if (value > limit || at - from >= 20) return false;
    ++at;
  }
  return at > from;
}

// Reads the text at the cursor up to the literal that ends it and moves past both; text is
// its bytes. False for a text with a byte below 0x20 or '&', '<' or '>' (escapes and white
// space that the parser would read otherwise).
bool TakeText(const char*& at, const char* end, const char* ending, std::string_view& text) {
  const char* from = at;
  for (; at < end && *at != '<'; ++at) {
    const auto byte = static_cast<unsigned char>(*at);
    if (byte < 0x20 || byte == '&' || byte == '>') return false;
  }
  text = std::string_view(from, static_cast<size_t>(at - from));
  return Take(at, end, ending);
}

// The places of the entries of a printed list, each ending with this literal.
size_t CountEntries(const char* at, const char* end, const char* ending) {
  const size_t n = std::strlen(ending);
  size_t count = 0;
  for (const char* found; (found = static_cast<const char*>(memmem(at, static_cast<size_t>(end - at), ending, n)));
       at = found + n) {
    ++count;
  }
  return count;
}

constexpr char kJobListHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<JobList>\n";
constexpr char kJobListEnd[] = "</JobList>\n";
constexpr char kJobEnd[] = "</Job>\n";
// An entry of two texts of kListTextSize - 1 characters of four bytes each is well below
// this; bytes beyond it without an entry's end are not the printed layout.
constexpr size_t kMostPending = 64 * 1024;
// The literals of a printed entry, in order, around its handle, state, name, plug-in name
// and version.
constexpr char kEntryHandle[] = "    <Job>\n        <Handle>";
constexpr char kEntryState[] = "</Handle>\n        <State>";
constexpr char kEntryName[] = "</State>\n        <Name>";
constexpr char kEntryPlugName[] = "</Name>\n        <PlugName>";
constexpr char kEntryVersion[] = "</PlugName>\n        <PlugVersion>";
constexpr char kEntryEnd[] = "</PlugVersion>\n    </Job>\n";
// The fewest bytes a printed entry takes: its literals and a digit for each number.
constexpr size_t kLeastPrintedEntry = sizeof kEntryHandle + sizeof kEntryState + sizeof kEntryName +
                                      sizeof kEntryPlugName + sizeof kEntryVersion + sizeof kEntryEnd - 6 + 3;

// Maps the whole pages of [at, at + n) at once, for memory about to be filled: on some
// virtual machines the first touch of each page costs a fault of tens of microseconds, while
// the pages asked for in one call cost a tenth of that. A hint only: where the kernel does
// not offer it, the pages come at their first touch as before.
void MapAhead(void* at, size_t n) {
#ifdef MADV_POPULATE_WRITE
  static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(at) + page - 1) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(at) + n) & ~(page - 1);
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)at;
  (void)n;
#endif
}

}  // namespace

std::wstring JobListText(std::string_view bytes) {
  constexpr size_t kMost = kListTextSize - 1;
  bool ascii = true;
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::wstring text;
  if (ascii) {
    text.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), kMost)));
  } else {
    text = fc::Utf8ToWide(bytes.data(), bytes.size());
    if (text.size() > kMost) text.resize(kMost);
  }
  return text;
}

bool PrintedJobListReader::Feed(const char* piece, size_t n) {
  if (piece != nullptr && n > 0) pending_.append(piece, n);
  if (stage_ == Stage::Rest) return false;
  if (!Consume()) {
    failedIn_ = stage_;
    stage_ = Stage::Rest;
    return false;
  }
  return true;
}

bool PrintedJobListReader::End() {
  if (stage_ == Stage::Tail && pending_.empty()) return true;
  if (stage_ != Stage::Rest) {
    failedIn_ = stage_;
    stage_ = Stage::Rest;
  }
  return false;
}

std::string PrintedJobListReader::Rest() {
  if (stage_ != Stage::Rest) return std::string();
  std::string rest;
  if (failedIn_ != Stage::Head) rest = kJobListHead;
  if (failedIn_ == Stage::Tail) {
    rest += kJobListEnd;
    if (zeroSeen_) rest.push_back('\0');
  }
  rest += pending_;
  std::string().swap(pending_);
  return rest;
}

bool PrintedJobListReader::Consume() {
  const char* at = pending_.data();
  const char* const end = at + pending_.size();
  // What was read is let go on every way out: what is left starts where the reading stopped
  // (on a fault, at the entry that is not in the layout).
  const auto keep = [&](bool ok) {
    pending_.erase(0, static_cast<size_t>(at - pending_.data()));
    return ok;
  };
  if (stage_ == Stage::Head) {
    const size_t head = sizeof kJobListHead - 1;
    if (pending_.size() < head) return std::memcmp(at, kJobListHead, pending_.size()) == 0;
    if (!Take(at, end, kJobListHead)) return false;
    stage_ = Stage::Entries;
  }
  while (stage_ == Stage::Entries) {
    const size_t left = static_cast<size_t>(end - at);
    if (left < sizeof kJobListEnd - 1 && std::memcmp(at, kJobListEnd, left) == 0) break;  // the end, or more
    if (Take(at, end, kJobListEnd)) {
      stage_ = Stage::Tail;
      break;
    }
    const auto* found = static_cast<const char*>(memmem(at, left, kJobEnd, sizeof kJobEnd - 1));
    if (found == nullptr) {
      if (left > kMostPending) return keep(false);
      break;
    }
    const char* const entryEnd = found + sizeof kJobEnd - 1;
    const char* next = at;
    JobListLine line;
    uint64_t handle = 0;
    uint64_t state = 0;
    uint64_t version = 0;
    if (!Take(next, entryEnd, kEntryHandle) || !TakeDecimal(next, entryEnd, 0xFFFFFFFFu, handle) ||
        !Take(next, entryEnd, kEntryState) || !TakeDecimal(next, entryEnd, 0xFFFFu, state) ||
        !Take(next, entryEnd, kEntryName) || !TakeText(next, entryEnd, kEntryPlugName, line.Name) ||
        !TakeText(next, entryEnd, kEntryVersion, line.PlugName) || !TakeDecimal(next, entryEnd, 0xFFFFFFFFu, version) ||
        !Take(next, entryEnd, kEntryEnd) || next != entryEnd) {
      return keep(false);
    }
    line.Handle = static_cast<uint32_t>(handle);
    line.State = static_cast<uint16_t>(state);
    line.PlugVersion = static_cast<uint32_t>(version);
    each_(line);
    at = next;
  }
  if (stage_ == Stage::Tail) {
    // Only one closing zero byte may follow the list.
    for (; at < end; ++at) {
      if (*at != '\0' || zeroSeen_) return keep(false);
      zeroSeen_ = true;
    }
  }
  return keep(true);
}

bool nrCJobList::ReadPrinted(const char* text, size_t size) {
  Reset();
  if (text == nullptr) return false;
  // The array is made once at the list's length.
  const size_t places = CountEntries(text, text + size, kJobEnd);
  if (places > INT32_MAX) return false;
  resize(places);
  size_t read = 0;
  PrintedJobListReader reader([&](const JobListLine& line) {
    // Each entry ends with the literal counted: there are never more than places.
    tag_QstJobList& entry = (*this)[static_cast<int>(read++)];
    entry.Handle = line.Handle;
    entry.State = line.State;
    entry.Name = JobListText(line.Name);
    entry.PlugName = JobListText(line.PlugName);
    entry.PlugVersion = line.PlugVersion;
  });
  const bool ok = reader.Feed(text, size) && reader.End() && read == places;
  if (!ok) Reset();
  return ok;
}

// ---- nrCCompactJobList ----

void nrCCompactJobList::Reset() {
  reader_.reset();
  std::vector<Entry>().swap(entries_);
  blocks_.clear();
  blockUsed_ = 0;
  blockSize_ = 0;
  keptBytes_ = 0;
  mappedEntries_ = 0;
}

const char* nrCCompactJobList::Keep(std::string_view text) {
  if (text.empty()) return "";
  if (blocks_.empty() || blockSize_ - blockUsed_ < text.size() + 1) {
    // Each block as large as the texts kept before it, from 64 KiB to 1 MiB: a long list
    // takes a few dozen, each filled before the next, and leaves at most one partly empty.
    constexpr size_t kLeast = 64 * 1024;
    constexpr size_t kMost = 1024 * 1024;
    blockSize_ = std::max(std::clamp(keptBytes_, kLeast, kMost), text.size() + 1);
    blocks_.push_back(std::shared_ptr<char[]>(new char[blockSize_]));
    MapAhead(blocks_.back().get(), blockSize_);
    blockUsed_ = 0;
  }
  keptBytes_ += text.size() + 1;
  char* kept = blocks_.back().get() + blockUsed_;
  std::memcpy(kept, text.data(), text.size());
  kept[text.size()] = '\0';
  blockUsed_ += text.size() + 1;
  return kept;
}

void nrCCompactJobList::Add(const JobListLine& line) {
  Entry entry;
  entry.Handle = line.Handle;
  entry.State = line.State;
  entry.PlugVersion = line.PlugVersion;
  entry.Name = Keep(line.Name);
  entry.NameBlock = blocks_.empty() ? 0 : static_cast<uint32_t>(blocks_.size() - 1);
  const char* before = entries_.empty() ? nullptr : entries_.back().PlugName;
  entry.PlugName = before != nullptr && line.PlugName == before ? before : Keep(line.PlugName);
  if (entries_.size() == mappedEntries_ && entries_.size() < entries_.capacity()) {
    // The room made for the entries is mapped a megabyte at a time, ahead of them.
    const size_t ahead = std::min(entries_.capacity() - entries_.size(), 1024 * 1024 / sizeof(Entry));
    MapAhead(entries_.data() + entries_.size(), ahead * sizeof(Entry));
    mappedEntries_ += ahead;
  }
  entries_.push_back(entry);
}

void nrCCompactJobList::Add(const nrCJobList& list) {
  for (int i = 0; i < list.Count(); ++i) {
    const std::string name = fc::WideToUtf8(list[i].Name);
    const std::string plugName = fc::WideToUtf8(list[i].PlugName);
    Add(JobListLine{list[i].Handle, list[i].State, name, plugName, list[i].PlugVersion});
  }
}

std::shared_ptr<const char> nrCCompactJobList::Name(int index) const {
  const Entry& entry = entries_[static_cast<size_t>(index)];
  if (entry.Name[0] == '\0') return std::shared_ptr<const char>(std::shared_ptr<const char>(), "");
  return std::shared_ptr<const char>(blocks_[entry.NameBlock], entry.Name);
}

void nrCCompactJobList::BeginPrinted(size_t textBytes) {
  Reset();
  entries_.reserve(textBytes / kLeastPrintedEntry);
  reader_ = std::make_unique<PrintedJobListReader>([this](const JobListLine& line) { Add(line); });
}

void nrCCompactJobList::FeedPrinted(const char* piece, size_t n) {
  if (reader_ != nullptr) reader_->Feed(piece, n);
}

bool nrCCompactJobList::EndPrinted() {
  const bool whole = reader_ != nullptr && reader_->End();
  if (whole) reader_.reset();
  return whole;
}

std::string nrCCompactJobList::PrintedRest() {
  std::string rest = reader_ != nullptr ? reader_->Rest() : std::string();
  reader_.reset();
  return rest;
}

bool nrCJobhList::ReadPrinted(const char* text, size_t size) {
  Reset();
  if (text == nullptr) return false;
  const char* at = text;
  const char* end = text + size;
  if (end > at && end[-1] == '\0') --end;
  if (!Take(at, end, "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<JobhList>\n")) return false;
  std::vector<tag_QstJobhList> entries;
  while (!Take(at, end, "</JobhList>\n")) {
    uint64_t handle = 0;
    uint64_t state = 0;
    if (!Take(at, end, "    <Job>\n        <Handle>") || !TakeDecimal(at, end, 0xFFFFFFFFu, handle) ||
        !Take(at, end, "</Handle>\n        <State>") || !TakeDecimal(at, end, 0xFFFFu, state) ||
        !Take(at, end, "</State>\n    </Job>\n")) {
      return false;
    }
    entries.push_back(tag_QstJobhList{static_cast<uint32_t>(handle), static_cast<uint16_t>(state)});
  }
  if (at != end) return false;
  if (!entries.empty() && Add(entries.data(), static_cast<int>(entries.size())) < 0) {
    Reset();
    return false;
  }
  return true;
}

// ---- nrCClientList ----

bool nrCClientList::Save() {
  return SaveEntries(*this, *this, L"/ClientList", L"ClientInfo", [this](TiXmlNode* n, const tag_QstClientInfo& r) {
    if (!AddValue(n, L"Version", r.Version) || !AddValue(n, L"UdpPort", static_cast<int>(r.UdpPort)) ||
        !AddValue(n, L"Controler", static_cast<int>(r.Controler))) {
      return false;
    }
    TiXmlNode* sys = AddItem(n, L"SystemInfo");
    return sys != nullptr && nrCSystemInfo(&r.SysInfo).Save(sys, *this);
  });
}

bool nrCClientList::Load() {
  return LoadEntries(*this, *this, L"ClientList", L"ClientInfo", Incomplete::Stop,
                     [this](TiXmlNode* n, tag_QstClientInfo& r) {
                       int port = 0;
                       int controller = 0;
                       if (!GetValue(n, L"Version", &r.Version) || !GetValue(n, L"UdpPort", &port) ||
                           !GetValue(n, L"Controler", &controller)) {
                         return false;
                       }
                       r.UdpPort = port;
                       r.Controler = controller;
                       TiXmlNode* sys = FindElement(n, L"SystemInfo");
                       if (sys == nullptr) return false;
                       nrCSystemInfo info;
                       info.Load(sys, *this);
                       r.SysInfo = info;
                       return true;
                     });
}

// ---- nrCMgrPlugList ----

bool nrCMgrPlugList::Save() {
  return SaveEntries(*this, *this, L"/MgrPlugList", L"Plugin", [this](TiXmlNode* n, const tag_QstMgrPlugList& r) {
    return AddValue(n, L"Version", r.Version) && AddValue(n, L"Name", r.Name) &&
           AddValue(n, L"Description", r.Description);
  });
}

bool nrCMgrPlugList::Load() {
  return LoadEntries(*this, *this, L"MgrPlugList", L"Plugin", Incomplete::Skip,
                     [this](TiXmlNode* n, tag_QstMgrPlugList& r) {
                       return GetValue(n, L"Version", &r.Version) && GetValue(n, L"Name", r.Name) &&
                              GetValue(n, L"Description", r.Description);
                     });
}

// ---- nrCServerList ----

int nrCServerList::FindServer(tag_GMAC server) { return FindByMac(*this, server); }

int nrCServerList::FindServer(const wchar_t* name) {
  if (name == nullptr) return -1;
  for (int i = 0; i < Count(); ++i) {
    if (std::wcscmp((*this)[i].Name, name) == 0) return i;
  }
  return -1;
}

bool nrCServerList::Save() {
  return SaveEntries(*this, *this, L"/ServerList", L"Server", [this](TiXmlNode* n, const tag_QstSrvList& r) {
    return AddValue(n, L"Handle", r.Handle) && AddValue(n, L"State", r.State) && AddValue(n, L"Name", r.Name);
  });
}

bool nrCServerList::Load() {
  return LoadEntries(*this, *this, L"ServerList", L"Server", Incomplete::Stop, [this](TiXmlNode* n, tag_QstSrvList& r) {
    return GetValue(n, L"Handle", &r.Handle) && GetValue(n, L"State", &r.State) && GetValue(n, L"Name", r.Name);
  });
}

// ---- nrCArchJobList ----

int nrCArchJobList::FindJob(uint32_t handle) { return FindByHandle(*this, handle); }

bool nrCArchJobList::Save() {
  return SaveEntries(*this, *this, L"/ArchivedJobList", L"Job", [this](TiXmlNode* n, const tag_QstArchJobList& r) {
    if (!AddValue(n, L"Handle", r.Handle)) return false;
    // A name outside plain ASCII travels escaped, with the name as given beside it. An entry
    // that holds the name as given (the manager's index, a loaded list) has Name in its
    // stored form already: the given name is escaped, never the stored one a second time.
    const wchar_t* given = r.UnicodeName[0] != 0 ? r.UnicodeName : r.Name;
    if (JobNameNeedsEscape(given)) {
      const std::wstring escaped = EscapeJobName(given);
      if (!AddValue(n, L"UnicodeName", given) || !AddValue(n, L"Name", escaped.c_str())) return false;
    } else if (!AddValue(n, L"Name", given)) {
      return false;
    }
    return AddValue(n, L"User", r.User) && AddValue(n, L"Description", r.Description) &&
           AddValue(n, L"Submission", r.Submission) && AddValue(n, L"EndJob", r.EndJob) &&
           AddValue(n, L"PlugName", r.PlugName) && AddValue(n, L"PlugVersion", r.PlugVersion);
  });
}

bool nrCArchJobList::Load() {
  return LoadEntries(*this, *this, L"ArchivedJobList", L"Job", Incomplete::Stop,
                     [this](TiXmlNode* n, tag_QstArchJobList& r) {
                       if (!GetValue(n, L"Handle", &r.Handle) || !GetValue(n, L"Name", r.Name)) return false;
                       std::wstring decoded;
                       if (std::wcsncmp(r.Name, kJobNameEscapePrefix, std::wcslen(kJobNameEscapePrefix)) == 0 &&
                           DecodeJobName(r.Name, decoded)) {
                         CopyCut(r.UnicodeName, kListTextSize, decoded);
                       } else {
                         CopyCut(r.UnicodeName, kListTextSize, r.Name);
                       }
                       if (!GetValue(n, L"User", r.User)) return false;
                       GetValue(n, L"Description", r.Description);
                       if (!GetValue(n, L"Submission", &r.Submission) || !GetValue(n, L"EndJob", &r.EndJob)) {
                         return false;
                       }
                       GetValue(n, L"PlugName", r.PlugName);
                       GetValue(n, L"PlugVersion", &r.PlugVersion);
                       return true;
                     });
}

// ---- nrCModuleInfoList ----

bool nrCModuleInfoList::Save() {
  return SaveEntries(*this, *this, L"/ModuleIDList", L"Module", [this](TiXmlNode* n, const tag_nrModuleInfo& r) {
    return AddValue(n, L"Name", r.Name) && AddValue(n, L"Description", r.Description) &&
           AddValue(n, L"ModulePath", r.ModulePath) && AddValue(n, L"Platform", r.Platform) &&
           AddValue(n, L"Type", r.Type) && AddValue(n, L"VersionMajor", r.VersionMajor) &&
           AddValue(n, L"VersionMinor", r.VersionMinor) && AddValue(n, L"VersionPoint", r.VersionPoint) &&
           AddValue(n, L"VersionBuild", r.VersionBuild) && AddValue(n, L"ServerHandle", r.ServerHandle);
  });
}

bool nrCModuleInfoList::Load() {
  return LoadEntries(*this, *this, L"ModuleIDList", L"Module", Incomplete::Stop,
                     [this](TiXmlNode* n, tag_nrModuleInfo& r) {
                       return GetValue(n, L"Name", r.Name) && GetValue(n, L"Description", r.Description) &&
                              GetValue(n, L"ModulePath", r.ModulePath) && GetValue(n, L"Platform", r.Platform) &&
                              GetValue(n, L"Type", &r.Type) && GetValue(n, L"VersionMajor", &r.VersionMajor) &&
                              GetValue(n, L"VersionMinor", &r.VersionMinor) &&
                              GetValue(n, L"VersionPoint", &r.VersionPoint) &&
                              GetValue(n, L"VersionBuild", &r.VersionBuild) &&
                              GetValue(n, L"ServerHandle", &r.ServerHandle);
                     });
}

// ---- nrCServerErrorList ----

int nrCServerErrorList::FindServer(tag_GMAC server) { return FindByMac(*this, server); }

bool nrCServerErrorList::Save() {
  return SaveEntries(*this, *this, L"/ServerErrorList", L"ServerMessage",
                     [this](TiXmlNode* n, const tag_nrSrvMsgList& r) {
                       return AddValue(n, L"Handle", r.Handle) && AddValue(n, L"Msg", r.Msg);
                     });
}

bool nrCServerErrorList::Load() {
  const bool ok = LoadEntries(*this, *this, L"ServerErrorList", L"ServerMessage", Incomplete::Stop,
                              [this](TiXmlNode* n, tag_nrSrvMsgList& r) {
                                return GetValue(n, L"Handle", &r.Handle) && GetValue(n, L"Msg", r.Msg);
                              });
  if (ok) ResetXml();
  return ok;
}
