// ConduitNodeClientAPI: the client side of the node methods (tree walk, node creation,
// rename and removal, frames, frame paths, clip formats, metadata) in both generations: the
// positional methods (blank-separated parameters, a parameter with a blank quoted) and the Ex
// methods (attribute streams, length-prefixed lists, display names in UTF-8).
//
// Encodings written here and read by servers, byte for byte:
//   string list   "<count> " then "<length> <bytes>" per item ("0 " for none)
//   clip format   "%d %d %d %d %d %g %g %s %d %s " + quoted metadata (requests);
//                 replies "%d %d %d %d %d %g %g %s %d %s <metadata to the end>"
//   comma lists   items joined by ',' (frames, paths, streams; children as id,name pairs)
// Operations that take a node id refuse an id holding a comma before sending (the comma lists
// could not carry it). The string-list reader accepts "0 " as the empty list and refuses
// counts it cannot meet, negative or zero lengths and texts that run short of items.
// Numbers are written and read locale-free. Every operation returns false with the reason as
// last error; outputs change only after a successful call.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ConduitClipFormat.h"
#include "ConduitClientConnection.h"
#include "ConduitStr.h"

namespace Conduit {
class rcAttrStream;
}

class ConduitNodeInterface {
 public:
  enum NodeType { NODE = 0, CLIP_NODE = 1 };
  using Children = std::vector<std::pair<std::string, std::string>>;  // (node id, display name)

  virtual ~ConduitNodeInterface() = default;
  virtual bool getRootNode(ConduitNodeId& root) = 0;
  virtual bool getParentNode(const ConduitNodeId& node, ConduitNodeId& parent) = 0;
  virtual bool createNode(const ConduitNodeId&, const char*, NodeType, int, const ConduitClipFormat&, ConduitNodeId&) {
    return false;
  }
  virtual bool renameNode(ConduitNodeId& node, const char* name) = 0;
  virtual bool destroyNode(const ConduitNodeId& node) = 0;
  virtual bool getChildren(const ConduitNodeId& node, Children& children) = 0;
  virtual bool getNodeType(const ConduitNodeId& node, NodeType& kind, int& type) = 0;
  virtual bool getNodeTypeStr(const ConduitNodeId& node, std::string& type) = 0;
  virtual bool getDisplayName(const ConduitNodeId& node, std::string& name) = 0;
  virtual bool allocateFrames(const ConduitNodeId& node, int count, const ConduitClipFormat& format,
                              std::vector<ConduitFrameId>& frames) = 0;
  virtual bool getFrames(const ConduitNodeId& node, std::vector<ConduitFrameId>& frames) = 0;
  virtual bool getFramePaths(const ConduitNodeId& node, std::vector<std::string>& paths) = 0;
  virtual bool setFramePaths(const ConduitNodeId& node, const std::vector<std::string>& paths,
                             const ConduitClipFormat& format) = 0;
  virtual bool getClipFormat(const ConduitNodeId& node, ConduitClipFormat& format) = 0;
  virtual bool getNbReadAheads(const ConduitNodeId& node, int& count) = 0;
  virtual bool getMetaData(const ConduitNodeId& node, const char* stream, const char* filter, int depth,
                           std::string& data) = 0;
  virtual bool setMetaData(const ConduitNodeId& node, const char* stream, const char* data) = 0;
  virtual bool queryMetaDataSupport(const ConduitNodeId& node, std::vector<std::string>& streams) = 0;
  virtual bool getStreamId(const ConduitNodeId& node, ConduitStr& streamId) = 0;

  const std::string& lastError() const { return lastError_; }
  void setLastError(const std::string& text) { lastError_ = text; }

 private:
  std::string lastError_;
};

// The string-list encoding, shared with the server side.
void ConduitSetStrList(const std::vector<std::string>& list, std::string& text);
bool ConduitGetStrList(const std::string& text, std::vector<std::string>& list);
// The clip-format texts of the list methods (the attribute stream is ConduitClipFormat.h's).
std::string ConduitClipFormatText(const ConduitClipFormat& format);
bool ConduitParseClipFormatReply(const std::string& reply, ConduitClipFormat& format);

class ConduitNodeClientAPI : public ConduitNodeInterface {
 public:
  static constexpr unsigned TIMEOUT_MS = 100000000;

  explicit ConduitNodeClientAPI(ConduitClientConnection* connection) : connection_(connection) {}
  ~ConduitNodeClientAPI() override = default;

  bool getRootNode(ConduitNodeId& root) override;
  bool getParentNode(const ConduitNodeId& node, ConduitNodeId& parent) override;
  using ConduitNodeInterface::createNode;
  bool renameNode(ConduitNodeId& node, const char* name) override;
  bool destroyNode(const ConduitNodeId& node) override;
  bool getChildren(const ConduitNodeId& node, Children& children) override;
  bool getNodeType(const ConduitNodeId& node, NodeType& kind, int& type) override;
  bool getNodeTypeStr(const ConduitNodeId& node, std::string& type) override;
  bool getDisplayName(const ConduitNodeId& node, std::string& name) override;
  bool allocateFrames(const ConduitNodeId& node, int count, const ConduitClipFormat& format,
                      std::vector<ConduitFrameId>& frames) override;
  bool getFrames(const ConduitNodeId& node, std::vector<ConduitFrameId>& frames) override;
  bool getFramePaths(const ConduitNodeId& node, std::vector<std::string>& paths) override;
  bool setFramePaths(const ConduitNodeId& node, const std::vector<std::string>& paths,
                     const ConduitClipFormat& format) override;
  bool getClipFormat(const ConduitNodeId& node, ConduitClipFormat& format) override;
  bool getNbReadAheads(const ConduitNodeId& node, int& count) override;
  bool getMetaData(const ConduitNodeId& node, const char* stream, const char* filter, int depth,
                   std::string& data) override;
  bool setMetaData(const ConduitNodeId& node, const char* stream, const char* data) override;
  bool queryMetaDataSupport(const ConduitNodeId& node, std::vector<std::string>& streams) override;
  bool getStreamId(const ConduitNodeId& node, ConduitStr& streamId) override;
  virtual bool createNode(const ConduitNodeId& parent, const char* name, NodeType kind, const char* type,
                          const ConduitClipFormat& format, ConduitNodeId& newId);
  virtual bool allocateFramesEx(const ConduitNodeId& node, int count, const ConduitClipFormat& format,
                                std::vector<ConduitFrameId>& frames);
  virtual bool getFramesEx(const ConduitNodeId& node, std::vector<ConduitFrameId>& frames);
  virtual bool getFramePathsEx(const ConduitNodeId& node, std::vector<std::string>& paths);
  virtual bool setFramePathsEx(const ConduitNodeId& node, const std::vector<std::string>& paths,
                               const ConduitClipFormat& format);
  virtual bool getStorageId(std::string& id);

  bool createNodeEx(const ConduitNodeId& parent, const char* name, NodeType kind, const char* type,
                    const ConduitClipFormat& format, ConduitNodeId& newId);
  bool getDisplayNameEx(const ConduitNodeId& node, std::string& name);
  bool getChildrenEx(const ConduitNodeId& node, Children& children);
  bool queryNodePlugInVendor(std::string& vendor);
  bool queryNodePlugInProduct(std::string& product);
  bool queryNodePlugInVersion(int& major, int& minor);

 private:
  bool call(const char* method, const std::string& value, std::string& reply);
  bool checkId(const ConduitNodeId& node);
  ConduitClientConnection* connection_;
};
