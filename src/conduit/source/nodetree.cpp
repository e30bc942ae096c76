// The gateway's node tree: kinds, children, names, creation and deletion of nodes, the
// rights of each change and the dispatch of metadata streams.
#include "src/conduit/source/nodetree.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <functional>

#include "ConduitGatewayPaths.h"
#include "datamodel/jobs/job.h"
#include "datamodel/records/recordlists.h"
#include "datamodel/servers/server.h"
#include "foundation/core/globallog.h"
#include "src/conduit/source/gatewaytext.h"
#include "src/conduit/source/nr_conduitServer.h"

namespace nrConduit {

namespace {
// Indexed by NodeKind, so the order must follow the enum: MANAGER = 0 comes first and JOBARCHIVE =
// 7 last. strToNodeType searches the same table in reverse, so a swapped pair would go wrong in
// both directions.
const char* const kTypeNames[8] = {"MANAGER", "JOBLIST",         "JOB",         "SERVERLIST",
                                   "SERVER",  "SERVERGROUPLIST", "SERVERGROUP", "JOBARCHIVE"};
// How many "<name>_<n>" a job creation tries when the manager refuses each as taken.
constexpr int kNameAttempts = 100;
}  // namespace

// A number outside 0 to 7 gives an empty text, not null, so the result can go straight into strcmp
// or a ConduitStr.
const char* nodeTypeName(int kind) { return kind >= 0 && kind < 8 ? kTypeNames[kind] : ""; }

// The fixed paths and group ids are told apart first by the path parser; only what it calls Other
// is judged by its first character. So "/jobs" is JOBLIST, "17" is JOB and "node5" is SERVER. A
// null id is handled as an empty text.
NodeKind getNodeKind(const char* id) {
  const std::string text = id != nullptr ? id : "";
  switch (ConduitGatewayPath::parse(text)) {
    case ConduitGatewayPath::Kind::Root: return MANAGER;
    case ConduitGatewayPath::Kind::Jobs: return JOBLIST;
    case ConduitGatewayPath::Kind::Archive: return JOBARCHIVE;
    case ConduitGatewayPath::Kind::Servers: return SERVERLIST;
    case ConduitGatewayPath::Kind::ServerGroups: return SERVERGROUPLIST;
    case ConduitGatewayPath::Kind::ServerGroup: return SERVERGROUP;
    case ConduitGatewayPath::Kind::Other: break;
  }
  // An empty text yields 0, which lies in none of the ranges below and so ends in the exception.
  // The ranges are spelled out instead of using isalpha, so the locale cannot change what counts
  // as a server name.
  const unsigned char first = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
  if (first >= '0' && first <= '9') return JOB;
  if ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) return SERVER;
  throw Exception(msg::InvalidNodeId());
}

std::string jobNodeId(uint32_t handle) { return std::to_string(handle); }

// Reading stops at the first character that is no digit, and a null id or one without leading
// digits gives 0. Callers tell jobs from other nodes with getNodeKind first; this function does
// not report a bad id.
uint32_t jobHandleFromId(const char* id) {
  return static_cast<uint32_t>(std::strtoul(id != nullptr ? id : "", nullptr, 10));
}

// Field by field, little-endian: a local file header, a central directory header and the
// end record for one stored, empty entry "A".
std::string dummyJobArchive() {
  std::string out;
  // Low byte first, whatever the byte order of the machine. u32 builds on it by sending the low
  // half first, so 0x04034B50 is written as 50 4B 03 04.
  auto u16 = [&](unsigned v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  // A fixed time and date, used in both headers, so every call returns the same bytes and the two
  // descriptions of the entry agree.
  const unsigned kTime = 0x71BC, kDate = 0x352C;
  // Local file header (offset 0).
  u32(0x04034B50);
  u16(10);     // version needed
  u16(0);      // flags
  u16(0);      // stored
  u16(kTime);
  u16(kDate);
  u32(0);      // CRC-32
  u32(0);      // compressed size
  u32(0);      // uncompressed size
  u16(1);      // name length
  u16(0);      // extra length
  out += 'A';
  // Central directory header (offset 31).
  u32(0x02014B50);
  u16(20);     // version made by
  u16(10);     // version needed
  u16(0);      // flags
  u16(0);      // stored
  u16(kTime);
  u16(kDate);
  u32(0);
  u32(0);
  u32(0);
  u16(1);      // name length
  u16(0);      // extra length
  u16(0);      // comment length
  u16(0);      // disk number
  u16(1);      // internal attributes
  u32(0x20);   // external attributes
  u32(0);      // local header offset
  out += 'A';
  // End of central directory (offset 78).
  u32(0x06054B50);
  u16(0);
  u16(0);
  u16(1);      // entries on this disk
  u16(1);      // entries in all
  // 46 fixed bytes plus the one-letter name. The directory starts at 31 because the local header
  // takes 30 bytes plus the same letter; 31 + 47 = 78 is where the end record begins, and its 22
  // bytes bring the archive to 100. A longer entry name would change all of these.
  u32(47);     // central directory size
  u32(31);     // central directory offset
  u16(0);      // comment length
  return out;
}

namespace {
namespace fs = std::filesystem;

// "<archive>.partXXXXXX": the temporary file of a push into that archive (mkstemp's six
// letters or digits).
bool isLeftoverOf(const std::string& name, const std::string& archive) {
  const std::string prefix = archive + ".part";
  // The exact length is tested along with the prefix, so "a.zip.part" or "a.zip.partial-copy" does
  // not match, while "a.zip.partAb12Cd" does.
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// A push's temporary file beside any attachment.
bool isLeftover(const std::string& name) {
  for (const char* ext : {".zip.part", ".prz.part"}) {
    // The last occurrence counts, since the archive's own name may contain the same letters. For
    // "film.zip.partAb12Cd" at is 4, and substr(0, 4 + 4) gives back "film.zip", the dot and three
    // letters of the extension included. A name with nothing before the extension is left alone.
    const size_t at = name.rfind(ext);
    if (at != std::string::npos && at > 0 && isLeftoverOf(name, name.substr(0, at + 4))) return true;
  }
  return false;
}

// Looks at the folder's direct entries only and returns how many files it removed. A file that
// cannot be removed does not end the walk: increment clears the error code when it succeeds, so
// only a failure to open or advance the listing stops the loop.
int removeLeftoversIn(const fs::path& folder, const std::function<bool(const std::string&)>& match) {
  int removed = 0;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // The name is tested first, so files that do not match cost no status query.
    if (!match(name) || !it->is_regular_file(error)) continue;
    if (fs::remove(it->path(), error)) {
      ++removed;
      logToManager(LOG_INFO, format("Removed the remains of a file transfer cut short: %s", it->path().c_str()));
    }
  }
  return removed;
}
}  // namespace

// Goes exactly one level down: the folders directly inside jobDir are searched, files in jobDir
// itself and deeper folders are not. The temporary file of a running push would match as well, so
// this has to run before the daemon takes transfers, as runGateway does.
int sweepTransferLeftovers(const std::wstring& jobDir) {
  // Without this test an empty path would reach the directory iterator; an unknown job folder
  // simply means nothing to sweep.
  if (jobDir.empty()) return 0;
  int removed = 0;
  std::error_code error;
  for (fs::directory_iterator it(fs::path(toUtf8(jobDir)), error), end; !error && it != end; it.increment(error)) {
    if (it->is_directory(error)) removed += removeLeftoversIn(it->path(), isLeftover);
  }
  return removed;
}

}  // namespace nrConduit

using nrConduit::Exception;
using nrConduit::NodeKind;
using nrConduit::givenJobName;
using nrConduit::shownJobName;
using nrConduit::toUtf8;
using nrConduit::toWide;
namespace msg = nrConduit::msg;

namespace {

bool sameNameIgnoringCase(const wchar_t* a, const wchar_t* b) {
  for (; *a != 0 && *b != 0; ++a, ++b) {
    if (std::towlower(static_cast<wint_t>(*a)) != std::towlower(static_cast<wint_t>(*b))) return false;
  }
  // The loop ends when either text ends, so this holds only if both ended together. "Film" against
  // "film_1" stops at the terminator and "_" and is unequal.
  return *a == *b;
}

// Whether a listed job holds the name as the manager's duplicate test sees it: the names as
// given, compared without regard to case.
bool nameListed(const nrCJobWList& list, const std::wstring& name) {
  for (int i = 0; i < list.ListCount(); ++i) {
    // The listed name goes through givenJobName before the comparison, while the name passed in
    // must already be in its given form.
    if (sameNameIgnoringCase(givenJobName(list[static_cast<size_t>(i)].Name.c_str()).c_str(), name.c_str())) return true;
  }
  return false;
}

// A private temporary file holding the dummy archive; removed when the object goes.
class DummyJobFile {
 public:
  // Makes the folder if need be, then the file in it. Failures to create the folder or set its
  // rights are not reported by themselves; if the folder cannot be used, mkstemp fails and that is
  // what gets thrown.
  explicit DummyJobFile(const std::wstring& folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path dir(folder);
    fs::create_directories(dir, error);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, error);
    std::string pattern = (dir / "dummyJobFile.XXXXXX").string();
    // mkstemp replaces the six X in place, hence the writable data(), and creates the file in the
    // same step, so two submissions at once cannot get the same name.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) fail(msg::OpenFileFailed(), pattern);
    path_ = pattern;
    FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
      ::close(fd);
      fail(msg::OpenFileFailed(), path_);
    }
    const std::string bytes = nrConduit::dummyJobArchive();
    const size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file);
    // The close is part of the write: buffered bytes may reach the disk only here, so a full disk
    // can show up in this result although fwrite reported every byte.
    const int closed = std::fclose(file);
    if (written != bytes.size() || closed != 0) fail(msg::WriteFileFailed(), path_);
  }
  ~DummyJobFile() {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  // Not copyable, since two objects with one path would both remove the file, the first while the
  // other still needs it.
  DummyJobFile(const DummyJobFile&) = delete;
  DummyJobFile& operator=(const DummyJobFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  // Logs and throws the same text. errno is read in the first statement, before the logging can
  // change it.
  [[noreturn]] void fail(const char* pattern, const std::string& path) {
    const std::string text = nrConduit::format(pattern, path.c_str(), std::strerror(errno));
    ConduitServerAPI::logUser(text.c_str(), __FILE__, __LINE__);
    throw Exception(text);
  }
  std::string path_;
};

}  // namespace

void QSConduitServerImp::getRootNode(ConduitStr& rootId) { rootId = ConduitGatewayPath::Root; }

void QSConduitServerImp::getParentNode(const char*, ConduitStr&) { throw Exception(msg::NotImplemented()); }

void QSConduitServerImp::getNodeType(const char* id, int& type) { type = nrConduit::getNodeKind(id); }

void QSConduitServerImp::getNodeTypeStr(const char* id, ConduitStr& type) {
  type = nrConduit::nodeTypeName(nrConduit::getNodeKind(id));
}

// Matches the exact upper-case names only. A null text is compared as an empty one, which equals
// none of the names and so throws; type is left untouched in that case.
void QSConduitServerImp::strToNodeType(const char* typeText, int& type) {
  for (int kind = 0; kind < 8; ++kind) {
    if (std::strcmp(typeText != nullptr ? typeText : "", nrConduit::nodeTypeName(kind)) == 0) {
      type = kind;
      return;
    }
  }
  throw Exception(msg::UnknownNodeType());
}

// Fills two parallel lists: names[i] belongs to ids[i], so each branch must add to both or to
// neither. Job, server and group nodes add nothing, but still check with the manager that the node
// exists.
void QSConduitServerImp::getChildren(const char* id, ConduitStrList& ids, ConduitStrList& names) {
  switch (nrConduit::getNodeKind(id)) {
    case nrConduit::MANAGER: {
      namespace path = ConduitGatewayPath;
      const char* const childIds[] = {path::Servers, path::Jobs, path::Archive, path::ServerGroups};
      const char* const childNames[] = {"Servers", "Jobs", "Archive", "Server Groups"};
      for (int i = 0; i < 4; ++i) {
        ids.push_back(childIds[i]);
        names.push_back(childNames[i]);
      }
      break;
    }
    case nrConduit::JOBLIST: {
      ConduitChildList list;
      // listChildren writes the job list itself and does not come back here for it, so the two
      // methods cannot call each other without end.
      listChildren(id, list);
      ids.reserve(static_cast<int>(list.size()));
      names.reserve(static_cast<int>(list.size()));
      for (size_t i = 0; i < list.size(); ++i) {
        ids.push_back(std::string(list.id(i)));
        names.push_back(std::string(list.name(i)));
      }
      break;
    }
    case nrConduit::SERVERLIST: {
      nrCServerList list;
      if (!session().GetServerList(list)) nrConduit::throwResponse(session());
      for (int i = 0; i < list.ListCount(); ++i) {
        const std::string name = toUtf8(list[i].Name);
        ids.push_back(name.c_str());
        names.push_back(name.c_str());
      }
      break;
    }
    case nrConduit::SERVERGROUPLIST: {
      nrConduit::ServerGroups groups(session());
      unsigned count = 0;
      nrCServerGroup* all = groups.GetServerGroups(count);
      for (unsigned i = 0; i < count; ++i) {
        const std::string name = toUtf8(all[i].GetGroupName());
        ids.push_back(ConduitGatewayPath::serverGroupId(name).c_str());
        names.push_back(name.c_str());
      }
      // The array belongs to the caller and goes back through its own release function, after the
      // loop has copied the last name out of it.
      nrCServerGroupCollection::ReleaseServerGroups(all);
      break;
    }
    case nrConduit::JOBARCHIVE: {
      nrCArchJobList list;
      if (!session().GetArchivedJobList(list)) nrConduit::throwResponse(session());
      for (int i = 0; i < list.ListCount(); ++i) {
        ids.push_back(nrConduit::jobNodeId(list[i].Handle).c_str());
        names.push_back(shownJobName(list[i].Name).c_str());
      }
      break;
    }
    case nrConduit::JOB: {
      // A job has no children; a job the manager does not know is no node at all.
      const uint32_t handle = nrConduit::jobHandleFromId(id);
      short state = 0;
      // A job in the queue is settled by this one call; the archive is asked only when the state
      // query fails.
      if (session().GetJobState(handle, &state)) break;
      bool archived = false;
      if (session().IsJobArchived(handle, &archived) && archived) break;
      throw Exception(nrConduit::format(msg::UnknownJob(), id));
    }
    case nrConduit::SERVER: {
      // No children either, but the server must exist ("Server not found" otherwise).
      nrCServer server(nullptr);
      nrConduit::loadServer(session(), id, server, false);
      break;
    }
    case nrConduit::SERVERGROUP: {
      nrConduit::ServerGroups groups(session());
      groups.groupNameFromId(id);  // "Unknown server group" for a group the manager lacks
      break;
    }
  }
}

void QSConduitServerImp::listChildren(const char* id, ConduitChildList& children) {
  if (nrConduit::getNodeKind(id) != nrConduit::JOBLIST) {
    ConduitServerAPI::listChildren(id, children);
    return;
  }
  // The job list's ids and names are written straight into the list, without a text apiece.
  const std::shared_ptr<const nrCJobWList> list = jobList();
  size_t bytes = 0;
  // An estimate for the reservation. A 32-bit handle has at most ten digits, so 11 per job covers
  // the id; the name is counted in wide characters, and one outside ASCII takes more bytes in
  // UTF-8. Handle 42 named "Film" counts as 15.
  for (const tag_QstJobWList& job : *list) bytes += 11 + job.Name.size();
  children.reserve(children.size() + static_cast<size_t>(list->ListCount()), children.textBytes() + bytes);
  for (const tag_QstJobWList& job : *list) {
    children.addWritten(nrConduit::jobNodeId(job.Handle),
                 [&job](std::string& out) { nrConduit::appendShownJobName(out, job.Name, nullptr); });
  }
}

void QSConduitServerImp::getDisplayName(const char* id, ConduitStr& name) {
  switch (nrConduit::getNodeKind(id)) {
    case nrConduit::MANAGER: name = "Manager"; break;
    case nrConduit::JOBLIST: name = "Jobs"; break;
    case nrConduit::SERVERLIST: name = "Servers"; break;
    case nrConduit::SERVERGROUPLIST: name = "Server Groups"; break;
    case nrConduit::JOBARCHIVE: name = "Archive"; break;
    case nrConduit::JOB: {
      // A kept "info" document knows the name (a client listing the queue asks for both).
      nrConduit::JobInfoCache::Info info;
      // A hit saves the manager call. A miss loads the job for its name alone and does not fill
      // the cache; jobInfo does that, because it has the whole document.
      if (jobInfos().find(nrConduit::jobHandleFromId(id), info)) {
        name = info.name.c_str();
        break;
      }
      nrCJob2010 job;
      nrConduit::loadJob(session(), id, job);
      name = shownJobName(job.Name()).c_str();
      break;
    }
    case nrConduit::SERVER: name = id; break;
    case nrConduit::SERVERGROUP: {
      nrConduit::ServerGroups groups(session());
      name = toUtf8(groups.groupNameFromId(id)).c_str();
      break;
    }
  }
}

void QSConduitServerImp::createClipNode(const char*, const char*, int, const ConduitClipFormat&, ConduitStr&) {
  // The queue has no clip nodes: say so instead of answering an empty id.
  throw Exception(msg::NodeCreationRefused());
}

void QSConduitServerImp::renameNode(const char*, const char*, ConduitStr&) { throw Exception(msg::NotImplemented()); }

// Parent and type together choose the action: a job under the job list or a group under the group
// list. Another type under those two parents is refused as such, while the remaining parents take
// no children at all: a job under "/servergroups" gives the first error, a job under "/archive"
// the second.
void QSConduitServerImp::createNode(const char* parentId, const char* displayName, int type, ConduitStr& newId) {
  // Both change objects live until the method returns or throws, so they span the entire change
  // and not just the manager call. destroyNode does the same.
  const nrConduit::JobListChange change(jobList_);
  const nrConduit::JobInfoCache::Change infoChange(jobInfos());
  const NodeKind parent = nrConduit::getNodeKind(parentId);
  if (parent == nrConduit::JOBLIST && type == nrConduit::JOB) {
    submitJob(displayName, newId);
  } else if (parent == nrConduit::SERVERGROUPLIST && type == nrConduit::SERVERGROUP) {
    const nrConduit::Caller c = caller();
    if (!rights_.isAdministrator(c)) throw Exception(msg::PermissionDenied());
    logChange("group creation", displayName);
    const std::wstring name = toWide(displayName);
    // Control is taken before the groups are read, because the set is read, changed and written
    // back whole. The guard covers all three steps, and it ends with the branch.
    nrConduit::ControlGuard control(session());
    nrConduit::ServerGroups groups(session());
    if (groups.HasServerGroup(name.c_str())) {
      const std::string text = nrConduit::format(msg::ServerGroupExists(), displayName);
      logError(text.c_str(), __FILE__, __LINE__);
      throw Exception(text);
    }
    nrCServerGroup group;
    if (name.empty() || !groups.AddServerGroup(name.c_str(), group)) throw Exception(msg::UnknownServerGroup());
    // AddServerGroup changed only the local copy; the manager learns of the new group here.
    if (!session().SetServerGroups(groups)) nrConduit::throwResponse(session());
    newId = ConduitGatewayPath::serverGroupId(displayName).c_str();
  } else if (parent == nrConduit::JOBLIST || parent == nrConduit::SERVERGROUPLIST) {
    throw Exception(msg::NodeCreationRefused());
  } else {
    throw Exception(msg::NoChildNodeAllowed());
  }
}

// The job is submitted with the dummy archive, because its real one can be pushed only once the
// job has an id. The caller's user, host and UUID are stored in it, and destroyNode later compares
// that user with whoever wants to delete the job.
void QSConduitServerImp::submitJob(const char* displayName, ConduitStr& newId) {
  const nrConduit::Caller c = caller();
  const std::wstring name = toWide(displayName);
  if (name.empty()) throw Exception(msg::JobNameRequired());
  logChange("job creation", displayName);
  nrCJob2010 job;
  if (!job.SetName(name.c_str())) throw Exception(msg::SetXMLFailed());
  job.SetUser(toWide(c.user).c_str());
  job.SetComputer(toWide(c.host).c_str());
  job.SetHostUUID(toWide(c.uuid).c_str());
  job.SetPlugin(L"empty", 0);
  // Suspended, as the job so far holds only the dummy entry. JOB_ZIPARCHIVE is needed for the push
  // that follows: jobAttachmentPath turns away a job without it.
  job.SetFlag(JOB_SUSPENDED | JOB_ALLSERVERS | JOB_ZIPARCHIVE);

  // Declared at method level so that the file lasts through every retry below; each SubmitJob is
  // given the same path.
  DummyJobFile dummy(facts_.privateTempDir);
  const std::wstring archive = toWide(dummy.path());
  nrManagerApi2010& s = session();
  int handle = s.SubmitJob(job, archive.c_str());
  if (handle == -1) {
    // The answer is copied before the list is fetched, since a further call on the session may
    // replace the response text.
    std::string error = toUtf8(s.GetResponseText());
    JobWorkList list = nrConduit::takeJobWList(s);
    // The refusal does not say in a form the code can test that the name was the cause, so the job
    // list decides. If the name is not listed, something else went wrong and other names would not
    // help.
    if (!nameListed(*list, name)) {
      logError(nrConduit::format(msg::JobCreationFailed(), error.c_str()).c_str(), __FILE__, __LINE__);
      throw Exception(error);
    }
    // The name is taken: the first free "<name>_<n>". The manager tests the name against the
    // jobs it lists when the job arrives, which by then may include one that was still being
    // queued when the list was taken; such a refusal takes the next free number from a fresh
    // list.
    int n = 0;
    for (int attempt = 1;; ++attempt) {
      std::wstring candidate;
      do {
        // n is never set back, so a refused number is not tried twice. With "Film" and "Film_1"
        // listed, n = 1 is passed over and "Film_2" is submitted; if that is refused and the fresh
        // list now holds it, the search goes on at 3.
        candidate = name + L"_" + std::to_wstring(++n);
      } while (nameListed(*list, candidate));
      if (!job.SetName(candidate.c_str())) throw Exception(msg::SetXMLFailed());
      list.reset();
      handle = s.SubmitJob(job, archive.c_str());
      if (handle != -1) break;
      error = toUtf8(s.GetResponseText());
      list = nrConduit::takeJobWList(s);
      // Gives up in two cases: the attempts are used up, or the fresh list lacks the candidate,
      // which means the refusal had another reason than the name. Without the second test such an
      // error would be repeated up to a hundred times.
      if (attempt >= nrConduit::kNameAttempts || !nameListed(*list, candidate)) {
        logError(nrConduit::format(msg::JobCreationFailed(), error.c_str()).c_str(), __FILE__, __LINE__);
        throw Exception(error);
      }
    }
  }
  // The creator owns the job and pushes its archive next.
  pushGrants_.grant(c.ip, static_cast<uint32_t>(handle));
  newId = nrConduit::jobNodeId(static_cast<uint32_t>(handle)).c_str();
}

// Ties the job to the address of the current connection; transferFilePath looks for the same pair.
// jobInfo calls this for an owner or administrator, so reading a job's "info" is enough to allow a
// later push.
void QSConduitServerImp::grantPush(uint32_t handle) { pushGrants_.grant(caller().ip, handle); }

// Every branch checks the caller's rights before it logs and deletes, so the log line stands for
// an allowed attempt, not yet for a successful one.
void QSConduitServerImp::destroyNode(const char* id) {
  const nrConduit::JobListChange change(jobList_);
  const nrConduit::JobInfoCache::Change infoChange(jobInfos());
  const nrConduit::Caller c = caller();
  nrManagerApi2010& s = session();
  switch (nrConduit::getNodeKind(id)) {
    case nrConduit::JOB: {
      const uint32_t handle = nrConduit::jobHandleFromId(id);
      bool archived = false;
      // Asked first because the two kinds of job share the form of their ids but differ in where
      // the owner is found and in the call that deletes them.
      if (!s.IsJobArchived(handle, &archived)) nrConduit::throwResponse(s);
      if (archived) {
        // The archive list names each archived job's owner.
        nrCArchJobList list;
        if (!s.GetArchivedJobList(list)) nrConduit::throwResponse(s);
        const int at = list.FindJob(handle);
        const std::string owner = at >= 0 ? toUtf8(list[at].User) : std::string();
        if (!rights_.isOwnerOrAdministrator(c, owner)) throw Exception(msg::PermissionDenied());
        logChange("archived job deletion", id);
        nrConduit::ControlGuard control(s);
        if (!s.DeleteArchivedJob(handle)) nrConduit::throwResponse(s);
        return;
      }
      nrCJob2010 job;
      nrConduit::loadJob(s, id, job);
      if (!rights_.isOwnerOrAdministrator(c, toUtf8(job.User()))) throw Exception(msg::PermissionDenied());
      logChange("job deletion", id);
      nrConduit::ControlGuard control(s);
      // Withdrawn before the deletion, so no new push is admitted while the job goes. Should the
      // deletion fail, the grant stays gone until the job's "info" is read again by someone
      // entitled to write it.
      pushGrants_.forget(handle);
      if (!s.DeleteJob(handle)) nrConduit::throwResponse(s);
      return;
    }
    case nrConduit::SERVER: {
      nrCServer server(nullptr);
      // Loaded for its handle: the node id is the server's name, while DeleteServer wants the
      // handle.
      nrConduit::loadServer(s, id, server, true);
      if (!rights_.isAdministrator(c)) throw Exception(msg::PermissionDenied());
      logChange("server deletion", id);
      if (!s.DeleteServer(server.Handle())) nrConduit::throwResponse(s);
      return;
    }
    case nrConduit::SERVERGROUP: {
      if (!rights_.isAdministrator(c)) throw Exception(msg::PermissionDenied());
      logChange("group deletion", id);
      nrConduit::ControlGuard control(s);
      nrConduit::ServerGroups groups(s);
      const std::wstring name = groups.groupNameFromId(id);
      // Works on the local copy of the groups; SetServerGroups then sends the remaining set to the
      // manager.
      if (!groups.DeleteGroup(name.c_str())) nrConduit::throwResponse(s);
      if (!s.SetServerGroups(groups)) nrConduit::throwResponse(s);
      return;
    }
    default:
      throw Exception(msg::NodeDeletionRefused());
  }
}

// The job list, the group list and the archive fall to the default and report no streams; that is
// an empty answer, not an error.
void QSConduitServerImp::getAvailableMetaDataStreams(const char* id, ConduitStrList& streams) {
  switch (nrConduit::getNodeKind(id)) {
    case nrConduit::JOB:
      for (const char* s : {"info", "state", "details", "xmlDetails", "tasks"}) streams.push_back(s);
      break;
    case nrConduit::MANAGER:
    case nrConduit::SERVERLIST:
    case nrConduit::SERVER:
    case nrConduit::SERVERGROUP:
      streams.push_back("info");
      break;
    default:
      break;
  }
}

ConduitStr QSConduitServerImp::streamIdToFilePath(const char* streamId) {
  return ConduitStr(jobAttachmentPath(streamId).c_str());
}

// Finds the path first, so a job without an attachment fails before the push tests. A push must
// then pass two: the peer's address holds a grant for the job, and the job's tasks have not gone
// out yet.
ConduitStr QSConduitServerImp::transferFilePath(const char* streamId, const ConduitFileTransfer& transfer) {
  bool sent = false;
  const std::string path = jobAttachmentPath(streamId, &sent);
  if (transfer.push) {
    const uint32_t handle = nrConduit::jobHandleFromId(streamId);
    // The reason goes to the manager's log only; the client is told no more than that permission
    // is denied.
    const char* refusal = nullptr;
    if (!pushGrants_.allows(transfer.peerIp, handle)) {
      refusal = "no node-port session of that address may write the job";
    } else if (sent) {
      refusal = "the job's tasks went to a render server already";
    }
    if (refusal != nullptr) {
      nrSysLogBase::GlobalLogText(
          LOG_WARNING, toWide(nrConduit::format("Conduit attachment push to job %s from %s refused: %s", streamId,
                                                transfer.peerIp.c_str(), refusal))
                           .c_str());
      throw Exception(msg::PermissionDenied());
    }
    nrSysLogBase::GlobalLogText(
        LOG_INFO, toWide(nrConduit::format("Conduit attachment push of %lld bytes to job %s from %s", transfer.size,
                                           streamId, transfer.peerIp.c_str()))
                      .c_str());
  }
  return ConduitStr(path.c_str());
}

// Accepts a job id only, and throws unless the job is known, has an archive and the manager can
// name its path. sent is optional and is written only on success, so callers must set it
// beforehand.
std::string QSConduitServerImp::jobAttachmentPath(const char* id, bool* sent) {
  if (nrConduit::getNodeKind(id) != nrConduit::JOB) throw Exception(msg::InvalidNodeId());
  nrCJob job;
  nrConduit::loadJob(session(), id, job);
  if (job.Job()->ArchiveSize == 0 || (job.Flags() & JOB_ZIPARCHIVE) == 0) throw Exception(msg::NoZipAttachment());
  // The manager's own path of the job's archive, whatever its folder rule made of the name; a
  // job still being queued has its path already.
  nrConduit::ManagerFacts::JobFiles files;
  // The order matters: jobFiles is empty unless factsOf found a TheNetworkManager, and calling an
  // empty std::function throws. It answers false for a job that is neither in the queue nor
  // pending.
  if (!facts_.jobFiles || !facts_.jobFiles(job.Handle(), files) || files.archive.empty()) {
    throw Exception(msg::NoZipAttachment());
  }
  if (sent != nullptr) *sent = files.sent;
  return toUtf8(files.archive);
}
