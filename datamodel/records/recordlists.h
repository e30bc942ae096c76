// XML record lists: the lists that the manager protocol carries as XML bodies ('get
// joblist', 'get jobhlist', 'get clientlist', 'get pluglist', 'get srvlist', 'get
// jobarchive', 'get mgrmilist'/'get srvmilist', 'get jobsrverrorlst') and the manager's
// index of archived jobs; and two lists of the same family without XML form, the job
// work list (nrCJobWList) and SrvErrorMessages.
//
// Each class (the job work list aside) is at once a list of records (a gList with ownership 0,
// whose records live inside the list, or for the job list a vector) and an XML record (nrXml): Save writes every record into the object's
// document under the list's root element, one entry element per record in list order;
// Load rebuilds the list from the document. A missing required child makes Load return
// false with the records read before it still in the list (the plug-in list skips an
// incomplete entry instead). Texts read are cut to their record fields.
//
// The objects are not locked; each reply or request uses its own object on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "datamodel/records/inforecords.h"
#include "foundation/core/cstr.h"
#include "foundation/core/glist.h"
#include "foundation/system/libentry.h"
#include "foundation/xml/nrxml.h"

constexpr int kListTextSize = 256;  // wide characters of every record text, terminator included

// One job of the job list ('get joblist'). Texts are cut to kListTextSize - 1 characters and
// hold only their characters: fixed fields of kListTextSize characters took 2 KB a job, and
// a queue of 100,000 jobs a list of 200 MB for 28 MB of printed text.
struct tag_QstJobList {
  uint32_t Handle = 0;
  uint16_t State = 0;     // the job's state code as the manager reports it
  std::wstring Name;      // the ASCII-safe name
  std::wstring PlugName;
  uint32_t PlugVersion = 0;
};

struct tag_QstJobhList {
  uint32_t Handle;
  uint16_t State;
};

struct tag_QstMgrPlugList {
  uint32_t Version;
  wchar_t Name[kListTextSize];
  wchar_t Description[kListTextSize];
};

struct tag_QstSrvList {
  tag_GMAC Handle;  // the render server's identity
  uint32_t State;   // its state code as the manager reports it
  wchar_t Name[kListTextSize];
};

struct tag_QstArchJobList {
  uint32_t Handle;
  wchar_t UnicodeName[kListTextSize];  // the name to show
  wchar_t Name[kListTextSize];         // the name as stored (plain or "UTF16_" escaped)
  wchar_t User[kListTextSize];
  wchar_t Description[kListTextSize];
  tag_GTIME Submission;
  tag_GTIME EndJob;
  wchar_t PlugName[kListTextSize];
  uint32_t PlugVersion;
};

// One job of the manager's work list ('get jobwlist'): the job's figures as the manager
// core holds them. Texts are cut as a list record cuts them (kListTextSize - 1 characters)
// and hold only their characters: fixed fields of kListTextSize characters took 6 KB a job,
// and a queue of 100,000 jobs a list of 600 MB.
struct tag_QstJobWList {
  uint32_t Handle = 0;
  int16_t State = 0;                    // the job's state code as the manager reports it
  std::wstring Name;                    // the ASCII-safe name
  std::wstring Description;
  std::wstring PlugName;
  int32_t Priority = 0;
  int32_t NumberTasks = 0;
  int32_t TasksCompleted = 0;
  int32_t FailedServers = 0;            // servers that failed on the job
  int32_t ActiveServers = 0;            // servers working on it now
  tag_GTIME Submitted{};
  tag_GTIME Started{};
  tag_GTIME Ended{};
  std::wstring User;
  std::wstring Computer;
  std::wstring ClientHostUUID;          // empty below job record version 2010
};

// An error message of a render server. Nothing in the system fills or reads it; the list
// of them exists for the interface's sake.
struct tagErrorMessage {
  tag_GMAC Server;
  wchar_t Message[kListTextSize];
};

struct tag_nrSrvMsgList {
  tag_GMAC Handle;  // the render server that reported the message
  wchar_t Msg[kListTextSize];
};

// The manager's work list of jobs: no XML form; the manager fills it in queue order and
// hands it, within its own process, to the caller of 'get jobwlist'. A plain vector of
// records (their texts are strings).
class nrCJobWList : public std::vector<tag_QstJobWList> {
 public:
  nrCJobWList() = default;
  // The record at index (no bounds check, as operator[]).
  tag_QstJobWList& getJob(int index) { return (*this)[static_cast<size_t>(index)]; }
  int ListCount() const { return static_cast<int>(size()); }
};

// Error messages of render servers: no XML form, no use in the system.
class SrvErrorMessages : public gList<tagErrorMessage, 0> {
 public:
  SrvErrorMessages() = default;
};

// JobList / Job {Handle, State, Name, PlugName, PlugVersion}. A plain vector of records (their
// texts are strings) with the list calls of the other record lists.
class nrCJobList : public std::vector<tag_QstJobList>, public nrXml {
 public:
  nrCJobList() = default;
  int Count() const { return static_cast<int>(size()); }
  int ListCount() const { return Count(); }
  // Empties the list (the document stays).
  void Reset() { clear(); }
  // Appends copies of the n records at src; the new count.
  int Add(const tag_QstJobList* src, int n) {
    if (n > 0 && src != nullptr) insert(end(), src, src + n);
    return Count();
  }
  // Replaces the records by n empty ones, to be filled in place; the new count.
  int Allocate(int n) {
    clear();
    if (n > 0) resize(static_cast<size_t>(n));
    return Count();
  }
  tag_QstJobList& operator[](int index) { return std::vector<tag_QstJobList>::operator[](static_cast<size_t>(index)); }
  const tag_QstJobList& operator[](int index) const {
    return std::vector<tag_QstJobList>::operator[](static_cast<size_t>(index));
  }
  // Index of the first record with this handle, or -1.
  virtual int FindJob(uint32_t handle);
  bool Save() override;
  bool Load() override;
  // Takes the entries of the document in the exact layout that Save prints and the manager
  // sends (as nrCJobhList::ReadPrinted) when no text holds a character that the parser could
  // read otherwise (a control character or markup: '&', '<', '>'); the array is made once at
  // the list's length. False, with the list left empty, for any other text, which Parse and
  // Load then read as before: a queue of 100,000 jobs made half a million parsed nodes.
  bool ReadPrinted(const char* text, size_t size);
};

// One job of a printed job list as it is read: its texts are the list's UTF-8 bytes, valid
// only during the call that hands the entry on.
struct JobListLine {
  uint32_t Handle = 0;
  uint16_t State = 0;
  std::string_view Name;
  std::string_view PlugName;
  uint32_t PlugVersion = 0;
};

// A list text as a record holds it: the UTF-8 bytes as wide characters, cut to
// kListTextSize - 1 characters as the parsed document's reader cuts them.
std::wstring JobListText(std::string_view bytes);

// Reads a job list in the exact layout that nrCJobList::Save prints and the manager sends, a
// piece at a time (as the bytes arrive or a compressed list expands), handing on each entry
// as soon as its last byte has come: a long list is never held whole. The layout is the one
// ReadPrinted takes; an entry longer than any printed one is not that layout. From the first
// entry not in the layout on (a name with an escape), the bytes are kept instead, for the
// parser (Rest).
class PrintedJobListReader {
 public:
  // Called once per entry in list order.
  using Each = std::function<void(const JobListLine&)>;
  explicit PrintedJobListReader(Each each) : each_(std::move(each)) {}
  // The next bytes of the text. False once the text has left the layout.
  bool Feed(const char* piece, size_t n);
  // True when the bytes fed were one whole list in the layout, optionally ended by one zero
  // byte. Else Rest holds what was not read.
  bool End();
  // After End: the text from the first entry not read on, behind the list's head when the
  // head was read (the end of the list and its zero byte when the fault lay after them), so
  // that the parser reads the entries that are left as it would have read them in the whole
  // text. Empty when the whole list was read.
  std::string Rest();

 private:
  bool Consume();
  enum class Stage { Head, Entries, Tail, Rest };
  Each each_;
  std::string pending_;  // bytes fed but not yet read: at most an entry and a piece
  Stage stage_ = Stage::Head;
  Stage failedIn_ = Stage::Head;
  bool zeroSeen_ = false;
};

// A job list held compactly, as a long list is kept: each entry's numbers in one array and
// its texts (UTF-8, each ended by a zero byte) in a few large blocks, a plug-in name that
// repeats the entry before's held once. A holder may keep an entry's name beyond the list
// (Name): the name's block lives as long as either.
class nrCCompactJobList {
 public:
  struct Entry {
    uint32_t Handle = 0;
    uint16_t State = 0;
    uint32_t PlugVersion = 0;
    uint32_t NameBlock = 0;  // the block that holds Name
    const char* Name = "";
    const char* PlugName = "";
  };
  int Count() const { return static_cast<int>(entries_.size()); }
  const Entry& operator[](int index) const { return entries_[static_cast<size_t>(index)]; }
  void Reset();
  void Add(const JobListLine& line);
  // The entries of a job list read otherwise (a parsed document).
  void Add(const nrCJobList& list);
  // The name of the entry at index, sharing the ownership of its block.
  std::shared_ptr<const char> Name(int index) const;
  // Reading the printed layout piece by piece (PrintedJobListReader): BeginPrinted empties
  // the list, FeedPrinted takes the next bytes, EndPrinted says whether the whole text was
  // the layout. After a false the list holds the entries read before the first that was not,
  // and PrintedRest the text from there on for the parser.
  // textBytes (when known) is the length of the printed text: room is made once for as many
  // entries as it can hold, touched only as they come.
  void BeginPrinted(size_t textBytes = 0);
  void FeedPrinted(const char* piece, size_t n);
  bool EndPrinted();
  std::string PrintedRest();

 private:
  const char* Keep(std::string_view text);
  std::vector<Entry> entries_;
  std::vector<std::shared_ptr<char[]>> blocks_;
  size_t blockUsed_ = 0;
  size_t blockSize_ = 0;
  size_t keptBytes_ = 0;      // in every block
  size_t mappedEntries_ = 0;  // the places of entries_ mapped ahead
  std::unique_ptr<PrintedJobListReader> reader_;
};

// JobhList / Job {Handle, State}. Load empties the document afterwards.
class nrCJobhList : public gList<tag_QstJobhList, 0>, public nrXml {
 public:
  nrCJobhList() = default;
  int ListCount() const { return Count(); }
  virtual int FindJob(uint32_t handle);
  bool Save() override;
  bool Load() override;
  // Takes the entries of the document in the exact layout that Save prints and the manager
  // sends (the declaration, one line per element, four-blank indents, decimal values, an
  // optional closing zero byte) without building a parsed document: a queue of thousands of
  // jobs makes tens of thousands of nodes. False, with the list left empty, for any other
  // text, which Parse and Load then read as before.
  bool ReadPrinted(const char* text, size_t size);
};

// ClientList / ClientInfo {Version, UdpPort, Controler, SystemInfo}.
class nrCClientList : public gList<tag_QstClientInfo, 0>, public nrXml {
 public:
  nrCClientList() = default;
  int ListCount() const { return Count(); }
  bool Save() override;
  bool Load() override;
};

// MgrPlugList / Plugin {Version, Name, Description}; incomplete entries are skipped.
class nrCMgrPlugList : public gList<tag_QstMgrPlugList, 0>, public nrXml {
 public:
  nrCMgrPlugList() = default;
  int ListCount() const { return Count(); }
  bool Save() override;
  bool Load() override;
};

// ServerList / Server {Handle, State, Name}.
class nrCServerList : public gList<tag_QstSrvList, 0>, public nrXml {
 public:
  nrCServerList() = default;
  int ListCount() const { return Count(); }
  // Index of the first record of this server (all eight bytes), or -1.
  int FindServer(tag_GMAC server);
  // Index of the first record with exactly this name (case counts), or -1.
  int FindServer(const wchar_t* name);
  bool Save() override;
  bool Load() override;
};

// ArchivedJobList / Job {Handle, UnicodeName (only for escaped names), Name, User,
// Description, Submission, EndJob, PlugName, PlugVersion}. After Load, UnicodeName holds
// the name to show and Name the stored text.
class nrCArchJobList : public gList<tag_QstArchJobList, 0>, public nrXml {
 public:
  nrCArchJobList() = default;
  int ListCount() const { return Count(); }
  virtual int FindJob(uint32_t handle);
  bool Save() override;
  bool Load() override;
};

// ModuleIDList / Module {Name, Description, ModulePath, Platform, Type, VersionMajor,
// VersionMinor, VersionPoint, VersionBuild, ServerHandle}.
class nrCModuleInfoList : public gList<tag_nrModuleInfo, 0>, public nrXml {
 public:
  nrCModuleInfoList() = default;
  int ListCount() const { return Count(); }
  bool Save() override;
  bool Load() override;
};

// ServerErrorList / ServerMessage {Handle, Msg}. Load empties the document afterwards.
class nrCServerErrorList : public gList<tag_nrSrvMsgList, 0>, public nrXml {
 public:
  nrCServerErrorList() = default;
  int ListCount() const { return Count(); }
  int FindServer(tag_GMAC server);
  bool Save() override;
  bool Load() override;
};

// An owning list of strings: removing an element deletes its string.
class nrStrList : public gList<QSString::CStr*, 1> {
 public:
  nrStrList() = default;
};
