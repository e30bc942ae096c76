// ConduitNodeHandle: a client program's handle on one node of one server. It caches what it
// learnt of the node (parent, children, type, display name, clip format, frames, frame paths,
// metadata stream names, read-ahead count) and fetches each item from the server the first
// time it is needed; metadata is read every time. Creating a child adds it to the cached child
// list without a new request. Failures return false with the reason in the server handle's
// lastError(). The server handle must outlive the node handle. ConduitFindChild and
// ConduitResolveDisplayPath walk the tree by display name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ConduitClipFormat.h"
#include "ConduitStr.h"

class ConduitServerHandle;
struct ConduitNodeImp;

class ConduitNodeHandle {
 public:
  using ReadAheadHint = int;

  ConduitNodeHandle();
  ConduitNodeHandle(const ConduitServerHandle& server, const ConduitNodeId& id);
  ConduitNodeHandle(const ConduitServerHandle& server, const char* id);
  ConduitNodeHandle(const ConduitNodeHandle& other);
  ConduitNodeHandle& operator=(const ConduitNodeHandle& other);
  virtual ~ConduitNodeHandle();

  ConduitNodeId& getNodeId() const;
  void setNodeId(const ConduitNodeId& id);
  const ConduitServerHandle& getServer() const;
  void setServer(const ConduitServerHandle& server);
  const char* lastError() const;

  bool getParentNode(ConduitNodeHandle& parent) const;
  bool getNumChildren(int& n) const;
  bool getNumChildren(unsigned& n) const;
  bool getChild(int i, ConduitNodeHandle& child) const;
  bool createNode(const char* name, const char* type, ConduitNodeHandle& node);
  bool createNode(const char* name, int type, ConduitNodeHandle& node);
  bool createClipNode(const char* name, const ConduitClipFormat& format, const char* type, ConduitNodeHandle& node);
  bool createClipNode(const char* name, const ConduitClipFormat& format, int type, ConduitNodeHandle& node);
  bool destroyNode();
  bool renameNode(const char* name);
  bool getIsClipNode(bool& isClip) const;
  bool getNodeType(int& type) const;
  bool getNodeTypeStr(ConduitStr& text) const;
  bool getDisplayName(ConduitStr& name) const;
  bool getClipFormat(ConduitClipFormat& format) const;
  bool getMetaData(const char* stream, const char* filter, int depth, ConduitStr& data) const;
  bool setMetaData(const char* stream, const char* data);
  bool getStreamId(ConduitStr& id) const;
  bool getNumAvailableMetaDataStreams(int& n) const;
  bool getAvailableMetaDataStream(int i, ConduitStr& name) const;
  bool getIsMetaDataStreamAvailable(const char* name, bool& available) const;
  bool getNbReadAheads(int& n) const;
  bool activateReadAhead();
  bool getNumFrames(int& n) const;
  bool getNumFrames(unsigned& n) const;
  bool getFrameId(int i, ConduitStr& id) const;
  bool getFrameIdPath(int i, ConduitStr& path) const;
  bool setNumFrames(unsigned n);
  bool linkToFrames(const ConduitStr* paths, int count);
  bool readFrame(int i, const void* params, unsigned paramsSize, void* buffer, unsigned size, ReadAheadHint hint) const;
  bool readFrame(int i, void* buffer, int size, bool noReadAhead) const;
  bool writeFrame(int i, const void* data, int size) const;

 private:
  bool create(const char* name, int kind, const char* type, const ConduitClipFormat& format, ConduitNodeHandle& node);
  std::unique_ptr<ConduitNodeImp> imp_;
};

bool ConduitFindChild(const ConduitNodeHandle& parent, const char* displayName, ConduitNodeHandle& child);
bool ConduitResolveDisplayPath(const ConduitServerHandle& server, const char* path, ConduitNodeHandle& node);
