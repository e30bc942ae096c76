// conduitd-sample: a small Conduit server process with an in-memory node tree, built on the
// daemon's main loop. Tests (and the gateway's tests) run it as a real server.
//
// Nodes: "/" holds children made with createNode; each node keeps its metadata streams in
// memory. The frame port's file transfers use the folder named by "FileDir" of section
// "Sample" (default: the current folder): the stream id "file:<name>" is the file <name>
// there; a name with a separator or "..", or any other id, is refused.
// Configuration of section "Sample": "StorageId" (default "sample-storage"), "Database"
// (default "SAMPLE"). The environment variable CONDUITD_SAMPLE_OPTIONS replaces the extra
// option letters (default "x:"); -x <text> sets the display name of the root node.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ConduitClipFormat.h"
#include "ConduitServerAPI.h"
#include "osal/CoException.h"

namespace {

[[noreturn]] void fail(const std::string& text) { Conduit::CoException(__LINE__, __FILE__).fire(text.c_str(), nullptr); }

class SampleServer : public ConduitServerAPI {
 public:
  SampleServer() { nodes_["/"] = Node{"/", "", "root", {}, {}}; }

  const char* getOptString() override {
    const char* options = std::getenv("CONDUITD_SAMPLE_OPTIONS");
    return options != nullptr ? options : "x:";
  }
  void getOpt(int option, const char* argument) override {
    if (option == 'x' && argument != nullptr) nodes_["/"].name = argument;
  }
  void getServerInfo(ConduitServerInfo& info) override {
    ConduitDaemonInfo d = info.getDaemonInfo();
    ConduitStr storage, database;
    getConfigValue("Sample", "StorageId", storage, "sample-storage");
    getConfigValue("Sample", "Database", database, "SAMPLE");
    d.setProduct("ConduitSample");
    d.setVendor("Farm");
    d.setProductVersion(1, 2, 3, 0);
    d.setDatabase(database.c_str());
    d.setStorageId(storage.c_str());
    info = d;
  }

  void getRootNode(ConduitStr& root) override { root = "/"; }
  void getParentNode(const char* id, ConduitStr& parent) override { parent = node(id).parent.c_str(); }
  void createNode(const char* parentId, const char* name, int, ConduitStr& made) override {
    Node& parent = node(parentId);
    if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr) fail("Invalid node name");
    const std::string id = (std::string(parentId) == "/" ? "" : std::string(parentId)) + "/" + name;
    if (nodes_.count(id) != 0) fail("Node exists");
    nodes_[id] = Node{id, parentId, name, {}, {}};
    parent.children.push_back(id);
    made = id.c_str();
  }
  void createClipNode(const char* parentId, const char* name, int type, const ConduitClipFormat&,
                      ConduitStr& made) override {
    createNode(parentId, name, type, made);
  }
  void destroyNode(const char* id) override {
    Node& n = node(id);
    if (n.id == "/") fail("The root node cannot be destroyed");
    auto& siblings = node(n.parent.c_str()).children;
    for (auto it = siblings.begin(); it != siblings.end(); ++it)
      if (*it == n.id) {
        siblings.erase(it);
        break;
      }
    nodes_.erase(n.id);
  }
  void getChildren(const char* id, ConduitStrList& ids, ConduitStrList& names) override {
    for (const auto& child : node(id).children) {
      ids.push_back(child.c_str());
      names.push_back(nodes_[child].name.c_str());
    }
  }
  void getNodeType(const char*, int& type) override { type = 0; }
  void getNodeTypeStr(const char*, ConduitStr& type) override { type = "node"; }
  void strToNodeType(const char*, int& type) override { type = 0; }
  bool isClipNode(const char*) override { return false; }
  void getDisplayName(const char* id, ConduitStr& name) override { name = node(id).name.c_str(); }
  void setFramePaths(const char*, const ConduitStrList&, const ConduitClipFormat&) override {}
  void getClipFormat(const char*, ConduitClipFormat&) override {}
  void getMetaData(const char* id, const char* stream, const char*, ConduitStr& data) override {
    Node& n = node(id);
    auto it = n.streams.find(stream != nullptr ? stream : "");
    if (it == n.streams.end()) fail("Unknown stream");
    data = it->second.c_str();
  }
  void setMetaData(const char* id, const char* stream, const char* data) override {
    node(id).streams[stream != nullptr ? stream : ""] = data != nullptr ? data : "";
  }
  void getAvailableMetaDataStreams(const char* id, ConduitStrList& streams) override {
    for (const auto& s : node(id).streams) streams.push_back(s.first.c_str());
  }

  // Called on the frame server's thread: reads only the configuration.
  ConduitStr streamIdToFilePath(const char* streamId) override {
    const std::string id = streamId != nullptr ? streamId : "";
    if (id.rfind("file:", 0) != 0) return ConduitStr("");
    const std::string name = id.substr(5);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos)
      return ConduitStr("");
    ConduitStr folder;
    getConfigValue("Sample", "FileDir", folder, ".");
    return ConduitStr((std::string(folder.c_str()) + "/" + name).c_str());
  }

 private:
  struct Node {
    std::string id, parent, name;
    std::vector<std::string> children;
    std::map<std::string, std::string> streams;
  };
  Node& node(const char* id) {
    auto it = nodes_.find(id != nullptr ? id : "");
    if (it == nodes_.end()) fail("Unknown node");
    return it->second;
  }
  std::map<std::string, Node> nodes_;
};

}  // namespace

int main(int argc, char** argv) {
  SampleServer server;
  return server.mainLoop(argc, argv);
}
