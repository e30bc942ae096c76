// Server groups: the group data, the handle's operations, and the group document.
#include "datamodel/servers/servergroups.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "foundation/core/globallog.h"
#include "foundation/xml/nrxml.h"

namespace {

// Longest group or server name read from a document (the readers' fields held 256
// characters with the terminator).
constexpr size_t kMaxNameLength = 255;

// One counter serves all collections in the process. Being atomic, it gives two threads that
// create groups at the same time different numbers.
std::atomic<uint16_t> g_lastGroupId{0};

// The next group identifier; 0 is skipped when the counter wraps, as it means "no group".
uint16_t NextGroupId() {
  uint16_t id = 0;
  do {
    // fetch_add returns the value before the addition, so the 1 is added again to get the new one:
    // the first group gets 1. After 65535 the cast yields 0, the loop runs once more, and the next
    // group gets 1.
    id = static_cast<uint16_t>(g_lastGroupId.fetch_add(1) + 1);
  } while (id == 0);
  return id;
}

std::wstring NameOf(const wchar_t* text) {
  // Building a std::wstring from a null pointer is undefined, so null becomes an empty name.
  return text == nullptr ? std::wstring() : std::wstring(text);
}

std::wstring CutName(const wchar_t* text) {
  std::wstring name = NameOf(text);
  // A name of 300 characters keeps its first 255. Only names read from a document pass through
  // here; those set by calls are stored whole.
  if (name.size() > kMaxNameLength) name.resize(kMaxNameLength);
  return name;
}

}  // namespace

namespace {

// Starts at 1, so a caller may keep 0 as a value that never equals a fresh reading.
std::atomic<uint64_t> gWeightEpoch{1};

// Relaxed order makes the count itself atomic but does not publish the group data to other
// threads; that needs synchronization of its own.
void WeightsChanged() { gWeightEpoch.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

// Compare the result with one read earlier: a difference means that weights, names or the set of
// groups have been touched in some collection since then.
uint64_t gServerGroupWeightEpoch() { return gWeightEpoch.load(std::memory_order_relaxed); }

// The data of one group.
class nrCServerGroupImpl {
 public:
  // Name and handle are stored side by side and nothing here ties them together, so a search by
  // one ignores the other.
  struct Member {
    std::wstring name;
    tag_GMAC handle;
  };

  // The identifier is drawn on construction, so a group read from a document gets a new one as
  // well.
  explicit nrCServerGroupImpl(std::wstring groupName) : name(std::move(groupName)), id(NextGroupId()) {}

  std::wstring name;
  std::vector<Member> members;
  float weight = 1.0f;
  bool suspendCurrent = false;
  bool migrate = false;
  uint16_t id;
};

struct nrCServerGroupCollection::Groups {
  // Handles keep plain pointers to the groups. Holding each group through its own unique_ptr keeps
  // its address fixed while the vector grows or moves its elements.
  std::vector<std::unique_ptr<nrCServerGroupImpl>> list;
};

// ---- nrCServerGroup ----

const wchar_t* nrCServerGroup::GetGroupName() const { return group_ ? group_->name.c_str() : nullptr; }

void nrCServerGroup::SetGroupName(const wchar_t* name) {
  if (group_) group_->name = NameOf(name);
  // Counted as a change even when the handle is empty and nothing was renamed.
  WeightsChanged();
}

unsigned nrCServerGroup::Count() const { return group_ ? static_cast<unsigned>(group_->members.size()) : 0; }

bool nrCServerGroup::HasServer(tag_GMAC server) const {
  if (!group_) return false;
  return std::any_of(group_->members.begin(), group_->members.end(),
                     [&](const nrCServerGroupImpl::Member& m) { return m.handle == server; });
}

bool nrCServerGroup::HasServer(const wchar_t* name) const {
  if (!group_ || name == nullptr) return false;
  return std::any_of(group_->members.begin(), group_->members.end(),
                     [&](const nrCServerGroupImpl::Member& m) { return m.name == name; });
}

bool nrCServerGroup::AddServer(tag_GMAC server, const wchar_t* name) {
  if (!group_) return false;
  // Appended without looking for an existing entry. As DeleteServer on a group removes one entry
  // per call, a server added twice has to be removed twice.
  group_->members.push_back({NameOf(name), server});
  return true;
}

bool nrCServerGroup::DeleteServer(tag_GMAC server) {
  if (!group_) return false;
  auto& m = group_->members;
  auto it = std::find_if(m.begin(), m.end(), [&](const nrCServerGroupImpl::Member& e) { return e.handle == server; });
  // False tells the caller that the server was not in this group; the collection's DeleteServer
  // relies on that to report whether anything was removed.
  if (it == m.end()) return false;
  m.erase(it);
  return true;
}

bool nrCServerGroup::DeleteServer(const wchar_t* name) {
  if (!group_ || name == nullptr) return false;
  auto& m = group_->members;
  auto it = std::find_if(m.begin(), m.end(), [&](const nrCServerGroupImpl::Member& e) { return e.name == name; });
  if (it == m.end()) return false;
  m.erase(it);
  return true;
}

// An empty handle gives 0, whereas a newly created group starts with 1.
float nrCServerGroup::GetWeight() const { return group_ ? group_->weight : 0.0f; }

void nrCServerGroup::SetWeight(float weight) {
  if (group_) group_->weight = weight;
  WeightsChanged();
}

bool nrCServerGroup::CanMigrate() const { return group_ ? group_->migrate : false; }

void nrCServerGroup::SetMigrate(bool on) {
  if (group_) group_->migrate = on;
}

bool nrCServerGroup::CanSuspendExisting() const { return group_ ? group_->suspendCurrent : false; }

void nrCServerGroup::SetSuspendExisting(bool on) {
  if (group_) group_->suspendCurrent = on;
}

// An empty handle gives 0, which NextGroupId never hands out.
uint16_t nrCServerGroup::GetUniqueIdentifier() const { return group_ ? group_->id : 0; }

// ---- nrCServerGroupCollection ----

namespace {

using GroupList = std::vector<std::unique_ptr<nrCServerGroupImpl>>;

// Builds the group document into a fresh document.
bool BuildDocument(const GroupList& groups, nrXml& doc) {
  doc.nrXml::Save();
  doc.createBasic();
  TiXmlNode* root = doc.ResetPath(L"/GroupList");
  if (root == nullptr) return false;
  for (const auto& g : groups) {
    TiXmlNode* node = doc.AddItem(root, L"Group");
    // The group's identifier is not written, so it is valid only while the group object exists and
    // must not be stored as a lasting reference.
    if (node == nullptr || !doc.AddValue(node, L"GroupName", g->name.c_str()) ||
        !doc.AddValue(node, L"CanMigrate", g->migrate) ||
        !doc.AddValue(node, L"SuspendCurrent", g->suspendCurrent) || !doc.AddValue(node, L"Weight", g->weight)) {
      return false;
    }
    // Written for a group without members too, as an element with no entries.
    TiXmlNode* servers = doc.AddItem(node, L"GroupServers");
    if (servers == nullptr) return false;
    for (const auto& m : g->members) {
      TiXmlNode* entry = doc.AddItem(servers, L"GServer");
      if (entry == nullptr || !doc.AddValue(entry, L"SHandle", m.handle) ||
          !doc.AddValue(entry, L"SName", m.name.c_str())) {
        return false;
      }
    }
  }
  return true;
}

// Reads every group of the document into out; false at the first incomplete member entry.
bool ReadDocument(nrXml& doc, GroupList& out) {
  TiXmlNode* root = doc.FindElement(L"GroupList", nullptr);
  // A document without a GroupList counts as one with no groups, not as an error, so loading it
  // leaves the collection empty.
  if (root == nullptr) return true;
  for (TiXmlNode* node = doc.FindElement(root, L"Group"); node != nullptr; node = doc.GetNextSibling(node)) {
    auto group = std::make_unique<nrCServerGroupImpl>(std::wstring());
    CStrParse text;
    // The results for name and settings are not treated as errors, so a group that lacks one of
    // them is still read.
    if (doc.GetValue(node, L"GroupName", text)) group->name = CutName(text);
    doc.GetValue(node, L"CanMigrate", &group->migrate);
    doc.GetValue(node, L"SuspendCurrent", &group->suspendCurrent);
    doc.GetValue(node, L"Weight", &group->weight);
    TiXmlNode* servers = doc.FindElement(node, L"GroupServers");
    if (servers != nullptr) {
      for (TiXmlNode* s = doc.FindElement(servers, L"GServer"); s != nullptr; s = doc.GetNextSibling(s)) {
        tag_GMAC handle{};
        CStrParse name;
        // A member needs both handle and name. One incomplete entry rejects the document, and the
        // groups gathered so far are dropped with the caller's list.
        if (!doc.GetValue(s, L"SHandle", &handle) || !doc.GetValue(s, L"SName", name)) return false;
        group->members.push_back({CutName(name), handle});
      }
    }
    out.push_back(std::move(group));
  }
  return true;
}

}  // namespace

nrCServerGroupCollection::nrCServerGroupCollection() : groups_(std::make_unique<Groups>()) {}

// The groups disappear with the collection, which counts as a change like any other removal.
nrCServerGroupCollection::~nrCServerGroupCollection() { WeightsChanged(); }

unsigned nrCServerGroupCollection::Count() const { return static_cast<unsigned>(groups_->list.size()); }

bool nrCServerGroupCollection::HasServerGroup(const wchar_t* name) const {
  // The handle serves only to run the search and is thrown away.
  nrCServerGroup g;
  return GetServerGroup(name, g);
}

bool nrCServerGroupCollection::GetServerGroup(const wchar_t* name, nrCServerGroup& g) const {
  // On a miss, here and at the end, g is left as it was, so the caller must check the result
  // before using it. Where names repeat, the first group in list order is found.
  if (name == nullptr) return false;
  for (const auto& group : groups_->list) {
    if (group->name == name) {
      g.group_ = group.get();
      return true;
    }
  }
  return false;
}

bool nrCServerGroupCollection::GetServerGroup(uint16_t id, nrCServerGroup& g) const {
  for (const auto& group : groups_->list) {
    if (group->id == id) {
      g.group_ = group.get();
      return true;
    }
  }
  return false;
}

bool nrCServerGroupCollection::AddServerGroup(const wchar_t* name, nrCServerGroup& g) {
  groups_->list.push_back(std::make_unique<nrCServerGroupImpl>(NameOf(name)));
  WeightsChanged();
  GetServerGroup(groups_->list.back()->name.c_str(), g);
  return true;
}

bool nrCServerGroupCollection::DeleteGroup(const wchar_t* name) {
  if (name == nullptr) return false;
  auto& l = groups_->list;
  auto it = std::find_if(l.begin(), l.end(), [&](const auto& g) { return g->name == name; });
  if (it == l.end()) return false;
  // Destroys the group itself. Handles that still point to it must not be used afterwards.
  l.erase(it);
  WeightsChanged();
  return true;
}

bool nrCServerGroupCollection::DeleteGroup(uint16_t id) {
  auto& l = groups_->list;
  auto it = std::find_if(l.begin(), l.end(), [&](const auto& g) { return g->id == id; });
  if (it == l.end()) return false;
  l.erase(it);
  WeightsChanged();
  return true;
}

bool nrCServerGroupCollection::DeleteServer(tag_GMAC server) {
  bool removed = false;
  for (const auto& group : groups_->list) {
    nrCServerGroup g;
    g.group_ = group.get();
    // The call stands before the || on purpose: with removed first, short-circuiting would skip
    // every group after the first hit, and the server would stay in those.
    removed = g.DeleteServer(server) || removed;
  }
  return removed;
}

bool nrCServerGroupCollection::DeleteServer(const wchar_t* name) {
  bool removed = false;
  for (const auto& group : groups_->list) {
    nrCServerGroup g;
    g.group_ = group.get();
    // As above, the deletion has to come first so that it runs for each group.
    removed = g.DeleteServer(name) || removed;
  }
  return removed;
}

nrCServerGroup* nrCServerGroupCollection::GetServerGroups(unsigned& count) const {
  count = 0;
  const size_t n = groups_->list.size();
  // No groups and no memory both give null with a count of 0; only the second is logged.
  if (n == 0) return nullptr;
  // The nothrow form returns null instead of throwing. The caller owns the array and gives it back
  // through ReleaseServerGroups.
  nrCServerGroup* array = new (std::nothrow) nrCServerGroup[n];
  if (array == nullptr) {
    nrSysLogBase::GlobalLog(LOG_ERROR, L"%hs", std::bad_alloc().what());
    return nullptr;
  }
  // The array holds handles, not copies: changes made through them reach the collection's groups,
  // and they become invalid once those groups are deleted.
  for (size_t i = 0; i < n; ++i) array[i].group_ = groups_->list[i].get();
  count = static_cast<unsigned>(n);
  return array;
}

void nrCServerGroupCollection::ReleaseServerGroups(nrCServerGroup*& groups) {
  // Frees the handles only, the groups themselves stay. Deleting null is harmless, and clearing
  // the caller's pointer makes a second call harmless too.
  delete[] groups;
  groups = nullptr;
}

void nrCServerGroupCollection::Reset() {
  // Destroys every group, so handles obtained earlier become invalid.
  groups_->list.clear();
  WeightsChanged();
}

bool nrCServerGroupCollection::Save(const wchar_t* file) const {
  nrXml doc;
  const bool built = BuildDocument(groups_->list, doc);
  if (!doc.OpenWrite(file)) return false;
  const bool wrote = doc.Write();
  // Closed even when writing failed; the result is true only if building, writing and closing all
  // succeeded.
  const bool closed = doc.Close();
  return built && wrote && closed;
}

unsigned nrCServerGroupCollection::Save(CSimpleStream& stream) const {
  nrXml doc;
  if (!BuildDocument(groups_->list, doc)) return 0;
  const int n = doc.WriteBuffer(stream);
  // WriteBuffer's result is signed. Anything not above 0 is reported as 0, so -1 does not turn
  // into a huge unsigned count.
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

bool nrCServerGroupCollection::Load(const wchar_t* file) {
  nrXml doc;
  const bool read = file != nullptr && doc.OpenRead(file);
  doc.Close();
  // The groups are read into a separate list and swapped in only after full success, so a bad
  // document leaves the current ones untouched.
  GroupList fresh;
  if (!read || !ReadDocument(doc, fresh)) {
    nrSysLogBase::GlobalLog(LOG_WARNING, L"Server groups not loaded from %s; the groups stay as they were.",
                            file != nullptr ? file : L"");
    return false;
  }
  // After the swap fresh holds the former groups and destroys them on return, which invalidates
  // handles to them.
  groups_->list.swap(fresh);
  WeightsChanged();
  return true;
}

bool nrCServerGroupCollection::Load(CSimpleStream& stream) {
  nrXml doc;
  const wchar_t* text = stream.Buffer() != nullptr ? stream.Buffer() : L"";
  GroupList fresh;
  // Works like the file version, with the same late swap, but reports a failure only through its
  // result and logs nothing.
  if (!doc.Parse(text) || !ReadDocument(doc, fresh)) return false;
  groups_->list.swap(fresh);
  WeightsChanged();
  return true;
}
