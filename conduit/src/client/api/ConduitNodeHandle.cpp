// ConduitNodeHandle: the node handle's cached items and the calls that fill them.
#include "ConduitNodeHandle.h"

#include <string>
#include <utility>

#include "ConduitServerHandle.h"

// Answers questions about one node from memory where it can, and asks the server only for items
// whose stale flag is still set. A public method calls a fetch helper or tests the flag itself;
// either way it connects, picks the request form by server version where there are several, and
// stores the result and clears the flag only on success. A failed fetch thus leaves the flag set
// and the next call tries again. Renaming, allocating and linking update cached items or mark them
// stale. The server pointer is borrowed, and the reasons for failed node requests are copied into
// that server's state.
struct ConduitNodeImp {
  struct Child {
    std::string name;
    std::string id;
  };
  ConduitNodeId node;
  ConduitNodeId parent;
  std::vector<Child> children;
  std::vector<ConduitFrameId> frames;
  std::vector<std::string> framePaths;
  std::vector<std::string> streams;
  ConduitClipFormat format;
  ConduitClipFormat creationFormat;
  int kind = 0;
  int type = 0;
  std::string typeText;
  std::string displayName;
  const ConduitServerHandle* server = nullptr;
  // Everything starts stale, so a newly made ConduitNodeImp means that nothing is known yet.
  // setNodeId and destroyNode rely on this: they drop the whole cache by swapping in a fresh
  // object. A new cached item needs a flag that starts true here as well.
  bool parentStale = true, childrenStale = true, streamsStale = true, framesStale = true, formatStale = true,
       typeStale = true, displayNameStale = true, framePathsStale = true;
  // Set by create() for clip nodes. While it is set, fetchFormat takes creationFormat and ignores
  // formatStale, so frames can be allocated or linked without first asking the server for the
  // format.
  bool useCreationFormat = false;
  bool readAheadsStale = true;
  int readAheads = 0;

  ConduitServerImp& imp() const { return server->imp(); }
  ConduitNodeClientAPI* api() const { return imp().node(); }
  // The node API keeps its own error text, while lastError() reads the server's. The text is
  // therefore copied across here; returning a plain false after a failed api() call would lose the
  // reason.
  bool fail() const {
    imp().setLastError(api()->lastError());
    return false;
  }
  bool connect() const { return imp().connect(); }
  // Reports an error found on the client, with no request sent. Besides bad indexes it also
  // carries the messages for functions the server is too old to support.
  bool indexError(const char* text) const {
    imp().setLastError(text);
    return false;
  }
};

namespace {
// Gives default-constructed handles a server to point at, so the pointer is not null. The object
// is created on first use and never deleted, which keeps it valid even for handles destroyed
// during program exit.
const ConduitServerHandle& defaultServer() {
  static ConduitServerHandle* server = new ConduitServerHandle(ConduitServerId());
  return *server;
}

// Fills the child list once. The reply goes into a local list first, so a failed request leaves
// the cached children as they were.
bool fetchChildren(ConduitNodeImp& n) {
  if (!n.childrenStale) return true;
  if (!n.connect()) return false;
  ConduitNodeInterface::Children list;
  bool ex = n.imp().atLeast(2012, 0, 0, 5134);
  if (n.imp().getDaemonInfo() == nullptr) return false;
  bool ok = ex ? n.api()->getChildrenEx(n.node, list) : n.api()->getChildren(n.node, list);
  if (!ok) return n.fail();
  n.children.clear();
  // The reply pairs are (id, name) while Child is declared as name, then id, hence the swapped
  // order.
  for (auto& c : list) n.children.push_back({c.second, c.first});
  n.childrenStale = false;
  return true;
}

// Servers from 2013.1.0.6115 on get the Ex request, older ones the positional one. setNumFrames
// applies the same limit when allocating.
bool fetchFrames(ConduitNodeImp& n) {
  if (!n.framesStale) return true;
  if (!n.connect() || n.imp().getDaemonInfo() == nullptr) return false;
  std::vector<ConduitFrameId> frames;
  bool ok = n.imp().atLeast(2013, 1, 0, 6115) ? n.api()->getFramesEx(n.node, frames) : n.api()->getFrames(n.node, frames);
  if (!ok) return n.fail();
  n.frames = frames;
  n.framesStale = false;
  return true;
}

// Supplies the format sent along when frames are allocated or linked. A creation format wins over
// both the cached format and the server's.
bool fetchFormat(ConduitNodeImp& n) {
  if (n.useCreationFormat) {
    n.format = n.creationFormat;
    return true;
  }
  if (!n.formatStale) return true;
  if (!n.connect()) return false;
  ConduitClipFormat f;
  if (!n.api()->getClipFormat(n.node, f)) return n.fail();
  n.format = f;
  n.formatStale = false;
  return true;
}

bool fetchType(ConduitNodeImp& n) {
  if (!n.typeStale) return true;
  if (!n.connect()) return false;
  ConduitNodeInterface::NodeType kind;
  int type;
  std::string text;
  // One flag covers both requests, so nothing is stored unless both succeed. If the second fails,
  // the kind and number already received are dropped and both are asked for again next time.
  if (!n.api()->getNodeType(n.node, kind, type) || !n.api()->getNodeTypeStr(n.node, text)) return n.fail();
  n.kind = kind;
  n.type = type;
  n.typeText = text;
  n.typeStale = false;
  return true;
}

bool fetchStreams(ConduitNodeImp& n) {
  if (!n.streamsStale) return true;
  if (!n.connect()) return false;
  std::vector<std::string> s;
  if (!n.api()->queryMetaDataSupport(n.node, s)) return n.fail();
  n.streams = s;
  n.streamsStale = false;
  return true;
}

bool fetchReadAheads(ConduitNodeImp& n) {
  if (!n.readAheadsStale) return true;
  if (!n.connect() || n.imp().getDaemonInfo() == nullptr) return false;
  // Servers older than 2010.1.1 are not asked, and the count of 2 stands for them. Newer servers
  // overwrite it.
  int count = 2;
  if (n.imp().atLeast(2010, 1, 1, 0) && !n.api()->getNbReadAheads(n.node, count)) return n.fail();
  n.readAheads = count;
  n.readAheadsStale = false;
  return true;
}
}  // namespace

ConduitNodeHandle::ConduitNodeHandle() : imp_(std::make_unique<ConduitNodeImp>()) { imp_->server = &defaultServer(); }

ConduitNodeHandle::ConduitNodeHandle(const ConduitServerHandle& server, const ConduitNodeId& id)
    : imp_(std::make_unique<ConduitNodeImp>()) {
  imp_->server = &server;
  imp_->node = id;
}

ConduitNodeHandle::ConduitNodeHandle(const ConduitServerHandle& server, const char* id)
    : ConduitNodeHandle(server, ConduitNodeId(id)) {}

// Copies the whole cache, so the two handles are independent afterwards: what one learns or
// changes does not reach the other. Only the server pointer is shared.
ConduitNodeHandle::ConduitNodeHandle(const ConduitNodeHandle& other)
    : imp_(std::make_unique<ConduitNodeImp>(*other.imp_)) {}

ConduitNodeHandle& ConduitNodeHandle::operator=(const ConduitNodeHandle& other) {
  if (this != &other) *imp_ = *other.imp_;
  return *this;
}

ConduitNodeHandle::~ConduitNodeHandle() = default;

ConduitNodeId& ConduitNodeHandle::getNodeId() const { return imp_->node; }

// Setting the same id keeps the cache, and so does giving an id to a handle whose id was empty.
// Changing from one id to another discards everything but the server, since the cached items
// describe the old node.
void ConduitNodeHandle::setNodeId(const ConduitNodeId& id) {
  if (imp_->node == id) return;
  if (imp_->node.id()[0] == '\0') {
    imp_->node = id;
    return;
  }
  auto fresh = std::make_unique<ConduitNodeImp>();
  fresh->server = imp_->server;
  fresh->node = id;
  imp_ = std::move(fresh);
}

const ConduitServerHandle& ConduitNodeHandle::getServer() const { return *imp_->server; }
void ConduitNodeHandle::setServer(const ConduitServerHandle& server) { imp_->server = &server; }
const char* ConduitNodeHandle::lastError() const { return imp_->server->lastError(); }

bool ConduitNodeHandle::getParentNode(ConduitNodeHandle& parent) const {
  ConduitNodeImp& n = *imp_;
  if (n.parentStale) {
    if (!n.connect()) return false;
    ConduitNodeId p;
    if (!n.api()->getParentNode(n.node, p)) return n.fail();
    n.parent = p;
    n.parentStale = false;
  }
  // The caller may pass this same handle as parent. setNodeId can then replace imp_ and leave n
  // dangling, so the id and server are copied out first and n is not used afterwards.
  ConduitNodeId id = n.parent;
  const ConduitServerHandle* server = n.server;
  parent.setNodeId(id);
  parent.setServer(*server);
  return true;
}

bool ConduitNodeHandle::getNumChildren(int& n) const {
  if (!fetchChildren(*imp_)) return false;
  n = static_cast<int>(imp_->children.size());
  return true;
}

bool ConduitNodeHandle::getNumChildren(unsigned& n) const {
  int count = 0;
  if (!getNumChildren(count)) return false;
  n = static_cast<unsigned>(count);
  return true;
}

bool ConduitNodeHandle::getChild(int i, ConduitNodeHandle& child) const {
  if (!fetchChildren(*imp_)) return false;
  if (i < 0 || i >= static_cast<int>(imp_->children.size())) return imp_->indexError("Child node index out of range");
  // Copied, not referenced, because child may be this handle; setNodeId would then destroy the
  // list that holds the entry.
  ConduitNodeImp::Child entry = imp_->children[static_cast<size_t>(i)];
  const ConduitServerHandle* server = imp_->server;
  child.setNodeId(ConduitNodeId(entry.id.c_str()));
  child.setServer(*server);
  // The name came with the child list, so storing it here spares a getDisplayName request per
  // child when a caller walks the list.
  child.imp_->displayName = entry.name;
  child.imp_->displayNameStale = false;
  return true;
}

// Shared by the node and clip node variants; kind is 0 for a node and 1 for a clip node. On
// success the new handle is primed with what is already known, and the child is added to this
// node's list.
bool ConduitNodeHandle::create(const char* name, int kind, const char* type, const ConduitClipFormat& format,
                               ConduitNodeHandle& node) {
  ConduitNodeImp& n = *imp_;
  if (!n.connect() || n.imp().getDaemonInfo() == nullptr) return false;
  ConduitNodeId newId;
  auto k = static_cast<ConduitNodeInterface::NodeType>(kind);
  bool ok = n.imp().atLeast(2012, 0, 0, 5134) ? n.api()->createNodeEx(n.node, name, k, type, format, newId)
                                              : n.api()->createNode(n.node, name, k, type, format, newId);
  if (!ok) return n.fail();
  const ConduitServerHandle* server = n.server;
  std::string displayName = name != nullptr ? name : "";
  // When the caller passes this handle as the result, it keeps pointing at the parent, and the new
  // node shows up only in its child list.
  if (&node != this) {
    node.setNodeId(newId);
    node.setServer(*server);
    node.imp_->displayName = displayName;
    node.imp_->displayNameStale = false;
    if (kind == 1) {
      node.imp_->format = format;
      // The format stays stale so that getClipFormat asks the server for the node's actual format,
      // while allocation and linking use the creation format set below.
      node.imp_->formatStale = true;
      node.imp_->readAheadsStale = true;
      node.imp_->creationFormat = format;
      node.imp_->useCreationFormat = true;
    }
  }
  // Harmless if the child list was not fetched yet: childrenStale is still true then, and
  // fetchChildren clears the list before filling it, so the child is not listed twice.
  n.children.push_back({displayName, newId.id()});
  return true;
}

bool ConduitNodeHandle::createNode(const char* name, const char* type, ConduitNodeHandle& node) {
  return create(name, 0, type, ConduitClipFormat(), node);
}

// The numeric type travels as decimal text, so type 7 is sent as "7".
bool ConduitNodeHandle::createNode(const char* name, int type, ConduitNodeHandle& node) {
  return createNode(name, std::to_string(type).c_str(), node);
}

bool ConduitNodeHandle::createClipNode(const char* name, const ConduitClipFormat& format, const char* type,
                                       ConduitNodeHandle& node) {
  return create(name, 1, type, format, node);
}

bool ConduitNodeHandle::createClipNode(const char* name, const ConduitClipFormat& format, int type,
                                       ConduitNodeHandle& node) {
  return createClipNode(name, format, std::to_string(type).c_str(), node);
}

bool ConduitNodeHandle::destroyNode() {
  if (!imp_->connect()) return false;
  if (!imp_->api()->destroyNode(imp_->node)) return imp_->fail();
  // The handle keeps its id and server but forgets all it cached, so later calls ask the server
  // about the id again instead of answering from old data.
  auto fresh = std::make_unique<ConduitNodeImp>();
  fresh->server = imp_->server;
  fresh->node = imp_->node;
  imp_ = std::move(fresh);
  return true;
}

bool ConduitNodeHandle::renameNode(const char* name) {
  if (!imp_->connect()) return false;
  // renameNode takes the id by non-const reference, so the call is able to update the id held
  // here. The new name is cached only after it succeeds.
  if (!imp_->api()->renameNode(imp_->node, name)) return imp_->fail();
  imp_->displayName = name != nullptr ? name : "";
  imp_->displayNameStale = false;
  return true;
}

bool ConduitNodeHandle::getIsClipNode(bool& isClip) const {
  if (!fetchType(*imp_)) return false;
  isClip = imp_->kind == 1;
  return true;
}

bool ConduitNodeHandle::getNodeType(int& type) const {
  if (!fetchType(*imp_)) return false;
  type = imp_->type;
  return true;
}

bool ConduitNodeHandle::getNodeTypeStr(ConduitStr& text) const {
  if (!fetchType(*imp_)) return false;
  text = imp_->typeText.c_str();
  return true;
}

// No request is needed if getChild, create or renameNode has already stored the name.
bool ConduitNodeHandle::getDisplayName(ConduitStr& name) const {
  ConduitNodeImp& n = *imp_;
  if (n.displayNameStale) {
    if (!n.connect() || n.imp().getDaemonInfo() == nullptr) return false;
    std::string text;
    bool ok = n.imp().atLeast(2012, 0, 0, 5134) ? n.api()->getDisplayNameEx(n.node, text)
                                                : n.api()->getDisplayName(n.node, text);
    if (!ok) return n.fail();
    n.displayName = text;
    n.displayNameStale = false;
  }
  name = n.displayName.c_str();
  return true;
}

// Tests formatStale alone and does not look at useCreationFormat, unlike fetchFormat. The first
// call on a newly created clip node therefore goes to the server.
bool ConduitNodeHandle::getClipFormat(ConduitClipFormat& format) const {
  ConduitNodeImp& n = *imp_;
  if (n.formatStale) {
    if (!n.connect()) return false;
    ConduitClipFormat f;
    if (!n.api()->getClipFormat(n.node, f)) return n.fail();
    n.format = f;
    n.formatStale = false;
  }
  format = n.format;
  return true;
}

bool ConduitNodeHandle::getMetaData(const char* stream, const char* filter, int depth, ConduitStr& data) const {
  if (!imp_->connect()) return false;
  std::string text;
  if (!imp_->api()->getMetaData(imp_->node, stream, filter, depth, text)) return imp_->fail();
  data = std::move(text);
  return true;
}

bool ConduitNodeHandle::setMetaData(const char* stream, const char* data) {
  if (!imp_->connect() || imp_->imp().getDaemonInfo() == nullptr) return false;
  if (!imp_->imp().atLeast(2, 5, 0, 0))
    return imp_->indexError("Functionality not supported on remote Conduit server.");
  if (!imp_->api()->setMetaData(imp_->node, stream, data)) return imp_->fail();
  return true;
}

bool ConduitNodeHandle::getStreamId(ConduitStr& id) const {
  if (!imp_->connect() || imp_->imp().getDaemonInfo() == nullptr) return false;
  // For servers older than 2007.1 this is a success with an empty id, so callers must be ready for
  // an empty text.
  if (!imp_->imp().atLeast(2007, 1, 0, 0)) {
    id = "";
    return true;
  }
  if (!imp_->api()->getStreamId(imp_->node, id)) return imp_->fail();
  return true;
}

bool ConduitNodeHandle::getNumAvailableMetaDataStreams(int& n) const {
  if (!fetchStreams(*imp_)) return false;
  n = static_cast<int>(imp_->streams.size());
  return true;
}

bool ConduitNodeHandle::getAvailableMetaDataStream(int i, ConduitStr& name) const {
  if (!fetchStreams(*imp_)) return false;
  if (i < 0 || i >= static_cast<int>(imp_->streams.size()))
    return imp_->indexError("Metadata stream index out of range");
  name = imp_->streams[static_cast<size_t>(i)].c_str();
  return true;
}

bool ConduitNodeHandle::getIsMetaDataStreamAvailable(const char* name, bool& available) const {
  if (!fetchStreams(*imp_)) return false;
  for (const auto& s : imp_->streams)
    if (name != nullptr && s == name) available = true;
  return true;
}

// Makes no request. The value is 0 until activateReadAhead or a readFrame with a nonzero hint has
// fetched the count.
bool ConduitNodeHandle::getNbReadAheads(int& n) const {
  n = imp_->readAheads;
  return true;
}

bool ConduitNodeHandle::activateReadAhead() { return fetchReadAheads(*imp_); }

bool ConduitNodeHandle::getNumFrames(int& n) const {
  if (!fetchFrames(*imp_)) return false;
  n = static_cast<int>(imp_->frames.size());
  return true;
}

bool ConduitNodeHandle::getNumFrames(unsigned& n) const {
  int count = 0;
  if (!getNumFrames(count)) return false;
  n = static_cast<unsigned>(count);
  return true;
}

bool ConduitNodeHandle::getFrameId(int i, ConduitStr& id) const {
  if (!fetchFrames(*imp_)) return false;
  if (i < 0 || i >= static_cast<int>(imp_->frames.size())) return imp_->indexError("Frame index out of range");
  id = imp_->frames[static_cast<size_t>(i)].id();
  return true;
}

bool ConduitNodeHandle::getFrameIdPath(int i, ConduitStr& path) const {
  ConduitNodeImp& n = *imp_;
  if (n.framePathsStale) {
    if (!n.connect() || n.imp().getDaemonInfo() == nullptr) return false;
    std::vector<std::string> paths;
    // Servers below 2.5 match neither branch. ok stays true and an empty list is cached, so each
    // frame then reports an empty path and no error.
    bool ok = true;
    if (n.imp().atLeast(2012, 1, 1, 5758))
      ok = n.api()->getFramePathsEx(n.node, paths);
    else if (n.imp().atLeast(2, 5, 0, 0))
      ok = n.api()->getFramePaths(n.node, paths);
    if (!ok) return n.fail();
    n.framePaths = paths;
    n.framePathsStale = false;
  }
  if (i < 0) return n.indexError("Frame index out of range");
  // An index past the end is not an error here, unlike in getFrameId: with two paths cached, index
  // 5 gives an empty path and returns true. Only negative indexes are refused.
  path = i < static_cast<int>(n.framePaths.size()) ? n.framePaths[static_cast<size_t>(i)].c_str() : "";
  return true;
}

// Allocates frames in the format from fetchFormat, which must succeed first. The returned ids
// become the cached frame list, so no getFrames request follows.
bool ConduitNodeHandle::setNumFrames(unsigned count) {
  ConduitNodeImp& n = *imp_;
  if (!n.connect() || n.imp().getDaemonInfo() == nullptr || !fetchFormat(n)) return false;
  n.frames.clear();
  std::vector<ConduitFrameId> frames;
  int c = static_cast<int>(count);
  bool ok = n.imp().atLeast(2013, 1, 0, 6115) ? n.api()->allocateFramesEx(n.node, c, n.format, frames)
                                              : n.api()->allocateFrames(n.node, c, n.format, frames);
  if (!ok) return n.fail();
  n.frames = frames;
  n.framesStale = false;
  // Makes the next getClipFormat read the format again after the allocation.
  n.formatStale = true;
  return true;
}

// Links the node to existing media files, which takes a server of at least 2.6. With a count of 0
// the paths pointer is not read and an empty list is sent.
bool ConduitNodeHandle::linkToFrames(const ConduitStr* paths, int count) {
  ConduitNodeImp& n = *imp_;
  if (!n.connect() || n.imp().getDaemonInfo() == nullptr || !fetchFormat(n)) return false;
  std::vector<std::string> list;
  for (int i = 0; i < count; ++i) list.push_back(paths[i].c_str());
  bool ok;
  if (n.imp().atLeast(2012, 1, 1, 5758))
    ok = n.api()->setFramePathsEx(n.node, list, n.format);
  else if (n.imp().atLeast(2, 6, 0, 0))
    ok = n.api()->setFramePaths(n.node, list, n.format);
  else
    return n.indexError("Server does not support linking to existing media files.");
  if (!ok) return n.fail();
  // The reply carries neither ids nor paths, so both lists are fetched again when next needed.
  n.framePathsStale = true;
  n.framesStale = true;
  return true;
}

// Reads frame i into buffer, after optionally announcing the frames likely to be wanted next. A
// hint of 0 turns read-ahead off; a larger hint multiplies the number of frames announced.
bool ConduitNodeHandle::readFrame(int i, const void* params, unsigned paramsSize, void* buffer, unsigned size,
                                  ReadAheadHint hint) const {
  ConduitNodeImp& n = *imp_;
  if (!fetchFrames(n)) return false;
  int count = static_cast<int>(n.frames.size());
  if (i < 0 || i >= count) return n.indexError("Frame index out of range");
  // Frame 0 never triggers read-ahead. If the read-ahead count can't be fetched, the condition is
  // simply false and the frame is still read.
  if (i > 0 && hint != 0 && fetchReadAheads(n) && n.readAheads > 0) {
    // The window starts at frame i itself and is cut off at the last frame. With i = 5, a count of
    // 2 and hint 1, j runs over 5 and 6; if the node has only 6 frames, just 5.
    for (int j = i; j <= i + n.readAheads * hint - 1 && j < count; ++j) {
      // These calls have no buffer and pass the id as the read-ahead argument instead of the frame
      // to read. If one fails, the whole read fails.
      if (!n.server->readFrame(nullptr, params, paramsSize, nullptr, static_cast<int>(size),
                               n.frames[static_cast<size_t>(j)].id(), nullptr))
        return false;
    }
  }
  return n.server->readFrame(n.frames[static_cast<size_t>(i)].id(), params, paramsSize, buffer,
                             static_cast<int>(size), nullptr, nullptr);
}

bool ConduitNodeHandle::readFrame(int i, void* buffer, int size, bool noReadAhead) const {
  return readFrame(i, nullptr, 0, buffer, static_cast<unsigned>(size), noReadAhead ? 0 : 1);
}

bool ConduitNodeHandle::writeFrame(int i, const void* data, int size) const {
  if (!fetchFrames(*imp_)) return false;
  if (i < 0 || i >= static_cast<int>(imp_->frames.size())) return imp_->indexError("Frame index out of range");
  return imp_->server->writeFrame(imp_->frames[static_cast<size_t>(i)].id(), data, size);
}

// Takes the first child with exactly this name. Each child examined is written to child, so after
// a false return it may already refer to another node.
bool ConduitFindChild(const ConduitNodeHandle& parent, const char* displayName, ConduitNodeHandle& child) {
  if (displayName == nullptr) return false;
  // parent and child may be the same handle, as in ConduitResolveDisplayPath. Without the copy,
  // the first getChild would move the parent being searched.
  ConduitNodeHandle copy(parent);
  int n = 0;
  if (!copy.getNumChildren(n)) return false;
  for (int i = 0; i < n; ++i) {
    if (!copy.getChild(i, child)) return false;
    ConduitStr name;
    if (!child.getDisplayName(name)) return false;
    if (name == displayName) return true;
  }
  return false;
}

// Walks from the root one name at a time, accepting both slash kinds. For "\proj\shots/" the parts
// are an empty one, "proj" and "shots". A null or empty path gives the root.
bool ConduitResolveDisplayPath(const ConduitServerHandle& server, const char* path, ConduitNodeHandle& node) {
  std::string p = path != nullptr ? path : "";
  for (char& c : p)
    if (c == '\\') c = '/';
  if (!server.getRootNode(node)) return false;
  size_t pos = 0;
  while (pos < p.size()) {
    size_t slash = p.find('/', pos);
    std::string part = p.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    pos = slash == std::string::npos ? p.size() : slash + 1;
    // Skips the empty parts left by leading or doubled slashes.
    if (part.empty()) continue;
    // node is both the place to search and the result, so it moves down one level per part. On
    // failure it is left wherever the search stopped.
    if (!ConduitFindChild(node, part.c_str(), node)) return false;
  }
  return true;
}
