// Path translation: loading the translation database and translating paths between machines
// and operating systems.
#include "ConduitPathTranslation.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ConduitOS.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoException.h"
#include "threads/CoThread.h"
#include "threads/CoThreadMgr.h"
#include "xml/CoXmlDocument.h"

using Conduit::CoMsg;
using Conduit::CoMsgBuilder;

// Rewrites a path seen on one host or OS as another would see it, using rules read from an XML
// file. Each map becomes rules hung on a tree of source path components; translate walks that tree
// from the root, once per rule kind, and the deepest match supplies the new prefix. Group rules
// point at groups owned by the server's group list, which may be reordered but must not lose an
// entry. The service's thread builds and replaces the server under the lock that withDatabase also
// takes.
struct ConduitTranslationServer::Group {
  std::string name;
  std::list<std::string> hosts;  // newest first; a hit moves to the front

  bool hasHost(const std::string& host) {
    for (auto it = hosts.begin(); it != hosts.end(); ++it) {
      if (*it == host) {
        // Splicing only relinks the element, so nothing is copied; the loop has to end here
        // because the element now stands at the front.
        hosts.splice(hosts.begin(), hosts, it);
        return true;
      }
    }
    return false;
  }
};

// One component of the source paths, holding the rules of maps whose source path ends here. The
// root stands for the empty path; a leading separator makes a child with an empty name, so
// "/mnt/a" runs through root, "", "mnt", "a".
struct ConduitTranslationServer::Node {
  struct OsRule {
    int srcOS, dstOS;
    std::string dstPath;
  };
  struct HostRule {
    std::string srcHost, dstHost, dstPath;
  };
  struct GroupRule {
    Group* src;
    Group* dst;
    std::string dstPath;
  };

  std::string name;
  std::list<std::unique_ptr<Node>> children;
  std::list<OsRule> osRules;
  std::list<HostRule> hostRules;
  std::list<GroupRule> groupRules;
};

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool equalsIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// dstPath joined with the rest of a source path: one '/' between them unless dstPath ends in
// a separator, one leading separator of the rest dropped.
std::string join(const std::string& dstPath, const std::string& rest) {
  if (rest.empty()) return dstPath;
  if (dstPath.empty()) return rest;
  // The rest begins with a separator where the path doubled one: "/mnt/a//b" matched at "/mnt/a"
  // leaves "/b", which joins to "X:/p" as "X:/p/b".
  std::string tail = isSeparator(rest[0]) ? rest.substr(1) : rest;
  if (isSeparator(dstPath.back())) return dstPath + tail;
  return dstPath + "/" + tail;
}

void fixSeparators(std::string& path, int osType) {
  char from = 0, to = 0;
  if (osType == ConduitOS::WINNT) {
    from = '/';
    to = '\\';
  } else if (osType == ConduitOS::IRIX || osType == ConduitOS::LINUX || osType == ConduitOS::MACOSX) {
    from = '\\';
    to = '/';
  } else {
    return;
  }
  for (char& c : path) {
    if (c == from) c = to;
  }
}

enum class RuleKind { HOST, GROUP, OS };

// The fixed part of one lookup, shared by the whole recursion. It refers to the caller's strings,
// so it must not outlive them.
struct Query {
  RuleKind kind;
  const std::string& srcHost;
  const std::string& dstHost;
  int srcOS, dstOS;
};

bool matchRules(ConduitTranslationServer::Node& node, const Query& q, std::string& dstPath) {
  switch (q.kind) {
    case RuleKind::HOST:
      for (auto it = node.hostRules.begin(); it != node.hostRules.end(); ++it) {
        if (it->srcHost == q.srcHost && it->dstHost == q.dstHost) {
          node.hostRules.splice(node.hostRules.begin(), node.hostRules, it);
          dstPath = node.hostRules.front().dstPath;
          return true;
        }
      }
      return false;
    case RuleKind::GROUP:
      for (auto it = node.groupRules.begin(); it != node.groupRules.end(); ++it) {
        // The source must be a member host, while the destination may be a member or the group's
        // own name. hasHost reorders the source group's hosts even when the destination then
        // fails.
        if (it->src->hasHost(q.srcHost) && (it->dst->name == q.dstHost || it->dst->hasHost(q.dstHost))) {
          node.groupRules.splice(node.groupRules.begin(), node.groupRules, it);
          dstPath = node.groupRules.front().dstPath;
          return true;
        }
      }
      return false;
    case RuleKind::OS:
      for (auto it = node.osRules.begin(); it != node.osRules.end(); ++it) {
        if (it->srcOS == q.srcOS && it->dstOS == q.dstOS) {
          node.osRules.splice(node.osRules.begin(), node.osRules, it);
          dstPath = node.osRules.front().dstPath;
          return true;
        }
      }
      return false;
  }
  return false;
}

// Descends through the first component of rest (exact match) and, failing a deeper match,
// tries this node's rules.
bool walk(ConduitTranslationServer::Node& node, const std::string& rest, const Query& q, std::string& out) {
  if (!rest.empty()) {
    size_t sep = 0;
    while (sep < rest.size() && !isSeparator(rest[sep])) ++sep;
    const std::string component = rest.substr(0, sep);
    const std::string after = sep < rest.size() ? rest.substr(sep + 1) : std::string();
    for (auto it = node.children.begin(); it != node.children.end(); ++it) {
      if ((*it)->name == component) {
        node.children.splice(node.children.begin(), node.children, it);
        // The child was moved to the front before the descent, so it is taken from there. A
        // failure below falls through to this node's own rules, which is how a shorter prefix
        // still applies.
        if (walk(*node.children.front(), after, q, out)) return true;
        break;
      }
    }
  }
  std::string dstPath;
  if (!matchRules(node, q, dstPath)) return false;
  // With a rule from "/mnt/a" to "X:/proj", the path "/mnt/a/b/c" arrives here with rest "b/c" and
  // becomes "X:/proj/b/c"; translate adjusts the separators afterwards.
  out = join(dstPath, rest);
  return true;
}

}  // namespace

// Reads the groups in a first pass and the maps in a second, because addHostRule must know the
// group names: a map placed before its group in the file would otherwise become a plain host rule.
ConduitTranslationServer::ConduitTranslationServer(const char* path) : root_(new Node) {
  Conduit::CoXmlDocument document(path, Conduit::XML_FILENAME);
  Conduit::CoXmlElement top;
  if (!document.isValid() || !document.getRootElement(top)) {
    Conduit::CoException(__LINE__, __FILE__).fire("Invalid path translation database", "%s", path);
  }
  {
    Conduit::CoXmlElementIterator children(top);
    Conduit::CoXmlElement element;
    while (children.next(element)) {
      if (element.getName() != "group") continue;
      auto group = std::make_unique<Group>();
      ConduitTranslationGroup record;
      group->name = record.name = element.getAttribute("name");
      std::string os;
      if (element.getAttribute("os", os)) record.osType = ConduitOS::strToOsType(os.c_str());
      Conduit::CoXmlElementIterator hosts(element);
      Conduit::CoXmlElement host;
      while (hosts.next(host)) {
        std::string name;
        if (host.getName() != "host" || !host.getAttribute("name", name)) continue;
        group->hosts.push_front(name);
        record.members.push_back(name);
      }
      groupList_.push_front(std::move(group));
      groupRecords_.push_back(record);
    }
  }
  Conduit::CoXmlElementIterator children(top);
  Conduit::CoXmlElement element;
  while (children.next(element)) {
    if (element.getName() != "map") continue;
    std::string a, b, c, d;
    // Host attributes are tried first, so a map carrying both complete sets counts as a host map.
    if (element.getAttribute("src_host", a) && element.getAttribute("src_path", b) &&
        element.getAttribute("dst_host", c) && element.getAttribute("dst_path", d)) {
      hostTranslations_.push_back({a, b, c, d});
      addHostRule(a, b, c, d);
      addHostRule(c, d, a, b);
    } else if (element.getAttribute("src_os", a) && element.getAttribute("src_path", b) &&
               element.getAttribute("dst_os", c) && element.getAttribute("dst_path", d)) {
      const int srcOS = ConduitOS::strToOsType(a.c_str()), dstOS = ConduitOS::strToOsType(c.c_str());
      osTranslations_.push_back({ConduitOS::OsTypeStr(srcOS), b, ConduitOS::OsTypeStr(dstOS), d});
      addOsRule(srcOS, b, dstOS, d);
      addOsRule(dstOS, d, srcOS, b);
    }
  }
}

ConduitTranslationServer::~ConduitTranslationServer() = default;

// The returned pointer survives the move, since only the list entry changes place. Of two groups
// with the same name the one loaded last is found, as groups are added at the front.
ConduitTranslationServer::Group* ConduitTranslationServer::findGroup(const std::string& name) {
  for (auto it = groupList_.begin(); it != groupList_.end(); ++it) {
    if ((*it)->name == name) {
      groupList_.splice(groupList_.begin(), groupList_, it);
      return groupList_.front().get();
    }
  }
  return nullptr;
}

// Finds the node for a source path, creating missing ones on the way. "/mnt/a" and "/mnt/a/" give
// the same node, and an empty path gives the root.
ConduitTranslationServer::Node* ConduitTranslationServer::nodeOf(const std::string& path) {
  Node* node = root_.get();
  size_t start = 0;
  while (start <= path.size()) {
    size_t sep = start;
    while (sep < path.size() && !isSeparator(path[sep])) ++sep;
    const std::string component = path.substr(start, sep - start);
    if (sep == path.size() && component.empty()) break;  // nothing after the last separator
    Node* next = nullptr;
    for (auto& child : node->children) {
      // An existing node keeps its first spelling: after "/mnt/A", loading "/mnt/a" adds its rule
      // to node "A".
      if (equalsIgnoringAsciiCase(child->name, component)) {
        next = child.get();
        break;
      }
    }
    if (next == nullptr) {
      auto child = std::make_unique<Node>();
      child->name = component;
      next = child.get();
      node->children.push_front(std::move(child));
    }
    node = next;
    if (sep == path.size()) break;
    start = sep + 1;
  }
  return node;
}

// Stores a plain host rule when neither name is a group. If one is, the other is wrapped in a
// one-member group, so that a group rule can hold two group pointers. Wrapper groups get no entry
// in groupRecords_, so groups() does not list them.
void ConduitTranslationServer::addHostRule(const std::string& srcHost, const std::string& srcPath,
                                           const std::string& dstHost, const std::string& dstPath) {
  Node* node = nodeOf(srcPath);
  Group* src = findGroup(srcHost);
  Group* dst = findGroup(dstHost);
  if (src == nullptr && dst == nullptr) {
    node->hostRules.push_front({srcHost, dstHost, dstPath});
    return;
  }
  auto anonymous = [this](const std::string& host) {
    auto group = std::make_unique<Group>();
    group->hosts.push_front(host);
    Group* made = group.get();
    groupList_.push_front(std::move(group));
    return made;
  };
  if (src == nullptr) src = anonymous(srcHost);
  if (dst == nullptr) dst = anonymous(dstHost);
  node->groupRules.push_front({src, dst, dstPath});
}

void ConduitTranslationServer::addOsRule(int srcOS, const std::string& srcPath, int dstOS,
                                         const std::string& dstPath) {
  nodeOf(srcPath)->osRules.push_front({srcOS, dstOS, dstPath});
}

const ConduitTranslationGroup* ConduitTranslationServer::recordOf(const char* host) const {
  for (const auto& record : groupRecords_) {
    if (record.name == host) return &record;
    for (const auto& member : record.members) {
      if (member == host) return &record;
    }
  }
  return nullptr;
}

// Makes a full walk for each rule kind, so a host rule near the root wins over a group rule deeper
// in the path. On failure out is left as it was; null arguments count as empty strings.
bool ConduitTranslationServer::translate(const char* srcHost, int srcOS, const char* srcPath, const char* dstHost,
                                         int dstOS, std::string& out) {
  const std::string src = srcHost ? srcHost : "", dst = dstHost ? dstHost : "", path = srcPath ? srcPath : "";
  if (walk(*root_, path, Query{RuleKind::HOST, src, dst, srcOS, dstOS}, out) ||
      walk(*root_, path, Query{RuleKind::GROUP, src, dst, srcOS, dstOS}, out)) {
    fixSeparators(out, dstOS);
    return true;
  }
  // A type of 0 is filled in for the OS walk only: the source takes the local machine's type and
  // the destination stays 0, unless the host is found in a group record, whose type is then used.
  if (srcOS == 0) {
    srcOS = ConduitOS::getOSType();
    if (const auto* record = recordOf(src.c_str())) srcOS = record->osType;
  }
  if (dstOS == 0) {
    if (const auto* record = recordOf(dst.c_str())) dstOS = record->osType;
  }
  if (!walk(*root_, path, Query{RuleKind::OS, src, dst, srcOS, dstOS}, out)) return false;
  fixSeparators(out, dstOS);
  return true;
}

// --- The service --------------------------------------------------------------------------

ConduitPathTranslationService::ConduitPathTranslationService(const std::string& path)
    : path_(path), lock_(1), stop_(false), thread_(nullptr), periodSeconds_(180) {
  if (const char* text = std::getenv("KV_CONDUITD_PATH_TRANSLATION_DB_REFRESH_TIMEOUT")) {
    // Text that does not start with a number reads as 0, which the check below raises to one
    // second.
    periodSeconds_ = std::atoi(text);
  }
  // A period of 0 (or less) would re-read the file without pause.
  if (periodSeconds_ < 1) periodSeconds_ = 1;
  lock_.get();  // released by the thread once its first load attempt is over
  thread_ = &Conduit::CoThreadMgr::getInstance().createThread("Path Translation Service", threadMain, this, false);
}

// Waits for the thread, including a load under way. stop_ is set while wake_ is locked because
// refreshLoop tests it under the same lock before waiting; otherwise the signal could fall between
// test and wait, and the join would last until the timeout.
ConduitPathTranslationService::~ConduitPathTranslationService() {
  if (thread_ != nullptr) {
    wake_.lock();
    stop_ = true;
    wake_.signal();
    wake_.unlock();
    thread_->join();
    delete thread_;
  }
}

// Blocks until the first load attempt is over. The callback must not call withDatabase again, as
// it would wait for the lock already held, nor keep the pointer, because a reload destroys the
// object.
void ConduitPathTranslationService::withDatabase(const std::function<void(ConduitTranslationServer*)>& use) {
  Conduit::CoLockGuard guard(lock_);
  use(database_.get());
}

void ConduitPathTranslationService::threadMain(void* self) {
  static_cast<ConduitPathTranslationService*>(self)->refreshLoop();
}

bool ConduitPathTranslationService::readStamp(long long& stamp) const {
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Unable to access file '%s': %s.", path_.c_str(),
                                                          std::strerror(errno));
    return false;
  }
  // Seconds and nanoseconds form one number, 2 s and 5 ns giving 2000000005, so two saves within a
  // second differ where the file system records the fraction.
  stamp = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
  return true;
}

void ConduitPathTranslationService::refreshLoop() {
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)("Conduit path translation config file '%s' not found.",
                                                            path_.c_str());
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)("Conduit path translation services not available.");
    // Callers always take the lock, so it is given back: they see no database.
    lock_.release();
    // The thread ends for good here, so this service does not notice a file created later.
    return;
  }
  bool first = true;
  long long remembered = -1;
  while (!stop_) {
    if (first) {
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postNotice)("Loading path translation database '%s'.",
                                                             path_.c_str());
    } else {
      // Later rounds take the lock here; the first still holds it from the constructor, and taking
      // it again would block.
      lock_.get();
    }
    long long stamp = -1;
    // Read before the file is parsed, so a change made during the load carries a newer stamp and
    // is picked up in the next round.
    const bool stamped = readStamp(stamp);
    try {
      // While there is no database the load is retried each round, whatever the stamp says.
      if (!database_) {
        database_ = std::make_unique<ConduitTranslationServer>(path_.c_str());
      } else if (stamped && stamp != remembered) {
        CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Refreshing path translation database '%s'.",
                                                              path_.c_str());
        // Built completely before it replaces the old one, so an exception leaves database_ as it
        // was.
        auto fresh = std::make_unique<ConduitTranslationServer>(path_.c_str());
        database_ = std::move(fresh);
      }
    } catch (const std::exception& e) {
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)("Unable to update path translation server: %s.",
                                                              e.what());
    }
    // An unreadable stamp is not remembered, so the next readable one counts as a change.
    if (stamped) remembered = stamp;
    first = false;
    lock_.release();
    wake_.lock();
    if (!stop_) {
      int timeoutMs = periodSeconds_ * 1000;
      wake_.waitForSignal(&timeoutMs);
    }
    wake_.unlock();
  }
}
