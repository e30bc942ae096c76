// ConduitServerAPI: the node server adapter that forwards to the implementation, the
// configuration values, the log calls and the entry points that run the daemon body.
#include "ConduitServerAPI.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "ConduitBaseServerAPI.h"
#include "ConduitClipFormat.h"
#include "ConduitFrameServerAPI.h"
#include "ConduitNodeServerAPI.h"
#include "ConduitServerDaemon.h"
#include "fileUtil/CoConfigFileReader.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoCheck.h"
#include "osal/CoException.h"

using Conduit::CoMsg;
using Conduit::CoMsgBuilder;

namespace {

// Connects the process's one ConduitServerAPI object to the daemon. The constructor publishes the
// object here and reads the configuration; the destructor withdraws it. Node and frame requests
// arrive at NodeServerAdapter, which unwraps ids into plain strings, calls the object through
// api() and wraps the results, with failures travelling as exceptions. mainLoop and serverLoop
// hand the daemon body two static plug-in hooks that also go through api(), so the object must be
// constructed before either is called. Configuration calls share one locked store.
std::atomic<ConduitServerAPI*> apiInstance{nullptr};

// The running configuration and the file's own contents, under one lock.
struct Configuration {
  std::mutex mutex;
  std::string path;
  // Values set at run time, saved or not, land here, and getConfigValue answers from here.
  Conduit::CoConfigFileReader running;
  // Kept apart so that writing the file saves only its own contents and the values set as
  // persistent.
  Conduit::CoConfigFileReader persistent;
};
// Built at the first call, so it is ready even for a ConduitServerAPI object constructed during
// static initialization.
Configuration& configuration() {
  static Configuration c;
  return c;
}

const ConduitServerAPI::LocalizedString& unimplemented() {
  static const ConduitServerAPI::LocalizedString text("ConduitServerAPI:Unimplemented", "Not implemented");
  return text;
}

// Returns a pointer into file, valid only as long as file is: "src/api/x.cpp" gives "x.cpp", a
// name without '/' is returned whole, and null gives an empty string.
const char* baseName(const char* file) {
  const char* slash = file ? std::strrchr(file, '/') : nullptr;
  return slash ? slash + 1 : (file ? file : "");
}

// A request that arrives after the implementation is gone is answered, not a crash.
ConduitServerAPI& api() {
  // A single load serves both the test and the result; fire throws, so a null pointer is not
  // dereferenced below.
  ConduitServerAPI* instance = apiInstance.load();
  if (instance == nullptr) Conduit::CoException(__LINE__, __FILE__).fire(ConduitServiceUnavailableText(), nullptr);
  return *instance;
}

// The node server and the frame server of the process: forwards every node operation, and
// the stream paths of the frame port, to the ConduitServerAPI instance.
class NodeServerAdapter : public ConduitNodeServerAPI, public ConduitFrameServerAPI {
 public:
  ConduitStr streamIdToFilePath(const char* streamId) override { return api().streamIdToFilePath(streamId); }
  ConduitStr transferFilePath(const char* streamId, const ConduitFileTransfer& transfer) override {
    return api().transferFilePath(streamId, transfer);
  }
  // Answers true whenever the implementation's call returns, as many methods below do, so a
  // failure has to arrive as an exception.
  bool getRootNode(ConduitNodeId& root) override {
    ConduitStr id;
    api().getRootNode(id);
    root.setId(id);
    return true;
  }
  bool getParentNode(const ConduitNodeId& node, ConduitNodeId& parent) override {
    ConduitStr id;
    api().getParentNode(node.id(), id);
    parent.setId(id);
    return true;
  }
  // The kind picks the implementation's call; format is passed on for clip nodes only.
  bool createNode(const ConduitNodeId& parent, const char* name, NodeType kind, int type,
                  const ConduitClipFormat& format, ConduitNodeId& made) override {
    ConduitStr id;
    if (kind == CLIP_NODE) {
      api().createClipNode(parent.id(), name, type, format, id);
    } else {
      api().createNode(parent.id(), name, type, id);
    }
    made.setId(id);
    return true;
  }
  // The new id goes into a local first, so node keeps its old id if the implementation throws.
  bool renameNode(ConduitNodeId& node, const char* name) override {
    ConduitStr id;
    api().renameNode(node.id(), name, id);
    node.setId(id);
    return true;
  }
  bool destroyNode(const ConduitNodeId& node) override {
    api().destroyNode(node.id());
    return true;
  }
  // Appends to children. Ids and names are parallel lists, entry i of both describing one child,
  // hence the size check before the texts are paired.
  bool getChildren(const ConduitNodeId& node, Children& children) override {
    ConduitStrList ids, names;
    api().getChildren(node.id(), ids, names);
    CO_CHECK(ids.size() == names.size());
    // A job list has thousands of entries: their texts are handed over, not copied.
    std::vector<std::string> idTexts = ids.release();
    std::vector<std::string> nameTexts = names.release();
    children.reserve(children.size() + idTexts.size());
    for (size_t i = 0; i < idTexts.size(); ++i) children.emplace_back(std::move(idTexts[i]), std::move(nameTexts[i]));
    return true;
  }
  bool listChildren(const ConduitNodeId& node, ConduitChildList& children) override {
    api().listChildren(node.id(), children);
    return true;
  }
  // Asks the implementation twice: isClipNode settles the kind, getNodeType its own type number.
  bool getNodeType(const ConduitNodeId& node, NodeType& kind, int& type) override {
    kind = api().isClipNode(node.id()) ? CLIP_NODE : NODE;
    api().getNodeType(node.id(), type);
    return true;
  }
  bool getNodeTypeStr(const ConduitNodeId& node, std::string& type) override {
    ConduitStr text;
    api().getNodeTypeStr(node.id(), text);
    type = text.c_str();
    return true;
  }
  bool getDisplayName(const ConduitNodeId& node, std::string& name) override {
    ConduitStr text;
    api().getDisplayName(node.id(), text);
    name = text.c_str();
    return true;
  }
  bool allocateFrames(const ConduitNodeId& node, int count, const ConduitClipFormat& format,
                      std::vector<ConduitFrameId>& frames) override {
    ConduitStrList ids;
    api().allocateFrames(node.id(), count, format, ids);
    for (unsigned i = 0; i < ids.size(); ++i) frames.emplace_back(ids[i]);
    return true;
  }
  bool getFrames(const ConduitNodeId& node, std::vector<ConduitFrameId>& frames) override {
    ConduitStrList ids;
    api().getFrames(node.id(), ids);
    for (unsigned i = 0; i < ids.size(); ++i) frames.emplace_back(ids[i]);
    return true;
  }
  bool getFramePaths(const ConduitNodeId& node, std::vector<std::string>& paths) override {
    ConduitStrList list;
    api().getFramePaths(node.id(), list);
    for (unsigned i = 0; i < list.size(); ++i) paths.emplace_back(list[i]);
    return true;
  }
  bool setFramePaths(const ConduitNodeId& node, const std::vector<std::string>& paths,
                     const ConduitClipFormat& format) override {
    ConduitStrList list;
    for (const auto& path : paths) list.push_back(path.c_str());
    api().setFramePaths(node.id(), list, format);
    return true;
  }
  bool getClipFormat(const ConduitNodeId& node, ConduitClipFormat& format) override {
    api().getClipFormat(node.id(), format);
    return true;
  }
  bool getNbReadAheads(const ConduitNodeId& node, int& count) override {
    return api().getNbReadAheads(node.id(), count);
  }
  // The unnamed int is not handed on; the implementation sees only the node, the stream and the
  // filter.
  bool getMetaData(const ConduitNodeId& node, const char* stream, const char* filter, int,
                   std::string& data) override {
    ConduitStr text;
    api().getMetaData(node.id(), stream, filter, text);
    data = text.release();
    return true;
  }
  bool setMetaData(const ConduitNodeId& node, const char* stream, const char* data) override {
    api().setMetaData(node.id(), stream, data);
    return true;
  }
  bool queryMetaDataSupport(const ConduitNodeId& node, std::vector<std::string>& streams) override {
    ConduitStrList list;
    api().getAvailableMetaDataStreams(node.id(), list);
    for (unsigned i = 0; i < list.size(); ++i) streams.emplace_back(list[i]);
    return true;
  }
  // Hooks outside a request keep their defaults once the implementation is gone.
  void initialized() override {
    if (ConduitServerAPI* s = apiInstance.load()) s->initialized();
  }
  void networkEvent() override {
    if (ConduitServerAPI* s = apiInstance.load()) s->networkEvent();
  }
  // Unlike the hooks around it, this one goes through api(), so without an instance it throws
  // instead of answering the base class's false.
  bool strToNodeType(const char* text, int& type) override {
    api().strToNodeType(text, type);
    return true;
  }
  void getServerInfo(ConduitServerInfo& info) override {
    if (ConduitServerAPI* s = apiInstance.load()) s->getServerInfo(info);
  }
  bool forkOnConnection() override {
    ConduitServerAPI* s = apiInstance.load();
    return s != nullptr && s->forkOnConnection();
  }
  bool login(const ConduitClientInfo& client) override {
    ConduitServerAPI* s = apiInstance.load();
    return s == nullptr || s->login(client);
  }
  bool displayNamesInUTF8() override {
    ConduitServerAPI* s = apiInstance.load();
    return s != nullptr && s->displayNamesInUTF8();
  }
};

// Built when the program starts: the node server of the process.
NodeServerAdapter& adapter() {
  static NodeServerAdapter a;
  return a;
}
// Initializing this reference builds the adapter during static initialization instead of at the
// first request. A ConduitServerAPI object constructed even earlier, from another source file,
// gets it through the constructor's own adapter() call.
NodeServerAdapter& adapterAtStart = adapter();
const ConduitServerAPI::LocalizedString& unimplementedAtStart = unimplemented();

}  // namespace

// Only one object may exist at a time, which the check enforces; another can be constructed once
// the destructor has run. A null path is stored as an empty one. Both configurations are read from
// the same file and part ways with later setConfigValue calls.
ConduitServerAPI::ConduitServerAPI(const char* configPath) {
  CO_CHECK(apiInstance == nullptr && "serverInstance == 0");
  apiInstance = this;
  ConduitServerDaemonClearStop();
  adapter();
  Configuration& c = configuration();
  std::lock_guard<std::mutex> guard(c.mutex);
  c.path = configPath ? configPath : "";
  c.running.read(c.path.c_str());
  c.persistent.read(c.path.c_str());
}

// From here on api() throws, and the adapter's hooks that test the pointer answer their defaults.
ConduitServerAPI::~ConduitServerAPI() {
  CO_CHECK(apiInstance == this && "serverInstance == this");
  apiInstance = nullptr;
}

ConduitServerAPI* ConduitServerAPI::instance() { return apiInstance; }

const char* ConduitServerAPI::configPath() {
  Configuration& c = configuration();
  std::lock_guard<std::mutex> guard(c.mutex);
  // The per-thread copy lets the returned pointer outlive the lock; it holds until the same thread
  // calls configPath again or ends.
  static thread_local std::string copy;
  copy = c.path;
  return copy.c_str();
}

void ConduitServerAPI::initialize(int, char**) {}
// The form initServerPlugIn calls. It drops the flag and goes on to the two-argument form, so an
// implementation with no use for the flag can supply just that one.
void ConduitServerAPI::initialize(int& argc, char**& argv, bool) { initialize(argc, argv); }

// Fallback built on getChildren, adding entry i of both lists as one child; lists of unequal
// length fail the check before anything is added.
void ConduitServerAPI::listChildren(const char* id, ConduitChildList& children) {
  ConduitStrList ids, names;
  getChildren(id, ids, names);
  CO_CHECK(ids.size() == names.size());
  for (unsigned i = 0; i < ids.size(); ++i) children.add(ids[i], names[i]);
}

// Sizes the list to the number of frame paths but sets no id text: three paths make a list of
// three entries.
void ConduitServerAPI::getFrames(const char* id, ConduitStrList& frameIds) {
  ConduitStrList paths;
  getFramePaths(id, paths);
  frameIds.resize(static_cast<int>(paths.size()));
}

void ConduitServerAPI::allocateFrames(const char*, int, const ConduitClipFormat&, ConduitStrList&) {
  Conduit::CoException(__LINE__, __FILE__).fire(unimplemented().text(), nullptr);
}

ConduitStr ConduitServerAPI::streamIdToFilePath(const char*) {
  Conduit::CoException(__LINE__, __FILE__).fire(unimplemented().text(), nullptr);
}

// Ignores the transfer details and falls back on streamIdToFilePath, which throws unless the
// implementation supplies it.
ConduitStr ConduitServerAPI::transferFilePath(const char* streamId, const ConduitFileTransfer&) {
  return streamIdToFilePath(streamId);
}

void ConduitServerAPI::logUser(const char* text, const char* file, int line) {
  // The text is passed as an argument to "%s", so a percent sign in it is printed and not read as
  // a format directive.
  CoMsgBuilder<0>(baseName(file), line, CoMsg::postUser)("%s", text);
}
void ConduitServerAPI::logError(const char* text, const char* file, int line) {
  CoMsgBuilder<0>(baseName(file), line, CoMsg::postError)("%s", text);
}
void ConduitServerAPI::logWarn(const char* text, const char* file, int line) {
  CoMsgBuilder<0>(baseName(file), line, CoMsg::postWarning)("%s", text);
}
void ConduitServerAPI::logNotice(const char* text, const char* file, int line) {
  CoMsgBuilder<0>(baseName(file), line, CoMsg::postNotice)("%s", text);
}
void ConduitServerAPI::logDebug(const char* text, const char* file, int line) {
  CoMsgBuilder<0>(baseName(file), line, CoMsg::postDebug)("%s", text);
}
// The cast relies on Level numbering its values as CoMsg does.
ConduitServerAPI::Level ConduitServerAPI::getLogFilterLevel() { return static_cast<Level>(CoMsg::filterLevel()); }

// Reads the running values, so a change made by setConfigValue counts at once, saved or not.
bool ConduitServerAPI::getConfigValue(const char* section, const char* key, int& value, int defaultValue) {
  Configuration& c = configuration();
  std::lock_guard<std::mutex> guard(c.mutex);
  return c.running.get(section, key, value, defaultValue);
}

bool ConduitServerAPI::getConfigValue(const char* section, const char* key, bool& value, bool defaultValue) {
  Configuration& c = configuration();
  std::lock_guard<std::mutex> guard(c.mutex);
  return c.running.get(section, key, value, defaultValue);
}

bool ConduitServerAPI::getConfigValue(const char* section, const char* key, ConduitStr& value,
                                      const char* defaultValue) {
  Configuration& c = configuration();
  std::lock_guard<std::mutex> guard(c.mutex);
  std::string text;
  // A null default counts as an empty string, and value is assigned whether or not the key was
  // found.
  const bool found = c.running.get(section, key, text, defaultValue ? defaultValue : "");
  value = text.c_str();
  return found;
}

// The running value changes first and stays changed when saving fails, so false means "not saved",
// not "rejected". The comment is used only for the persistent copy.
bool ConduitServerAPI::setConfigValue(const char* section, const char* key, const char* value, bool persistent,
                                      const char* comment) {
  Configuration& c = configuration();
  std::lock_guard<std::mutex> guard(c.mutex);
  c.running.put(section, key, value);
  if (!persistent) return true;
  c.persistent.put(section, key, value, comment);
  // Writing under the lock keeps two callers from saving at the same time. The result is 0 or an
  // error number that strerror can put into words.
  const int error = c.persistent.write(c.path.c_str());
  if (error != 0) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Failed writing persistent config file: %s",
                                                          std::strerror(error));
    return false;
  }
  return true;
}

namespace {
// Fills holder and returns a pointer to its text, "unknown" without a base server. The five
// getters below share connectionText_, so each call overwrites the previous result: after fetching
// the user name and then the host name, the first pointer can no longer be relied on for the user
// name.
const char* identity(ConduitStr& holder, std::string (ConduitBaseServerAPI::*get)() const) {
  ConduitBaseServerAPI* base = ConduitBaseServerAPI::instance();
  holder = base ? (base->*get)().c_str() : "unknown";
  return holder.c_str();
}
}  // namespace

const char* ConduitServerAPI::getConnectionUserName() const {
  return identity(connectionText_, &ConduitBaseServerAPI::getConnectionUserName);
}
const char* ConduitServerAPI::getConnectionGroupName() const {
  return identity(connectionText_, &ConduitBaseServerAPI::getConnectionGroupName);
}
const char* ConduitServerAPI::getConnectionIpAddr() const {
  return identity(connectionText_, &ConduitBaseServerAPI::getConnectionIpAddr);
}
const char* ConduitServerAPI::getConnectionHostName() const {
  return identity(connectionText_, &ConduitBaseServerAPI::getConnectionHostName);
}
const char* ConduitServerAPI::getConnectionHostUUID() const {
  return identity(connectionText_, &ConduitBaseServerAPI::getConnectionHostUUID);
}

uint64_t ConduitServerAPI::requestPass() {
  ConduitBaseServerAPI* base = ConduitBaseServerAPI::instance();
  return base != nullptr ? base->context().passNumber() : 0;
}

void ConduitServerAPI::notifyClients(const ConduitNodeEvent& event) {
  if (ConduitBaseServerAPI* base = ConduitBaseServerAPI::instance()) base->notifyClients(event);
}

bool ConduitServerAPI::shutdown(bool wake) { return ConduitServerDaemonRequestStop(wake); }

namespace {
// The implementation's extra options under mainLoop.
class GetOptCB : public ConduitGetOpt {
 public:
  // The instance is looked up at each call because the hook in mainLoop is static and can outlive
  // the object; without one there are no extra options.
  const char* getOptString() override {
    ConduitServerAPI* s = apiInstance.load();
    return s != nullptr ? s->getOptString() : "";
  }
  void getOpt(int option, const char* argument) override {
    if (ConduitServerAPI* s = apiInstance.load()) s->getOpt(option, argument);
  }
};
}  // namespace

int ConduitServerAPI::mainLoop(int argc, char** argv) {
  static GetOptCB hook;
  // Held in a local string, since configPath's buffer is overwritten by the next call on this
  // thread, which may come while the daemon runs.
  const std::string path = configPath();
  return ConduitServerDaemonMain(initServerPlugIn, uninitServerPlugIn, argc, argv, &hook, path.c_str(), nullptr);
}

// Runs the same daemon body as mainLoop, but without arguments or an option hook, and passes a log
// callback instead.
int ConduitServerAPI::serverLoop(void (*logCallback)(Level, const char*, const char*, int)) {
  const std::string path = configPath();
  return ConduitServerDaemonMain(initServerPlugIn, uninitServerPlugIn, 0, nullptr, nullptr, path.c_str(), logCallback);
}

void ConduitServerAPI::loadConfiguration(const char* path) {
  Configuration& c = configuration();
  std::lock_guard<std::mutex> guard(c.mutex);
  c.path = path != nullptr ? path : "";
  // The flags ask the reader to keep what running already holds, while persistent restarts from an
  // empty reader, so a later save to the new path does not carry over the old file's entries.
  c.running.read(c.path.c_str(), Conduit::CoConfigFileReader::KEEP_CONTENTS | Conduit::CoConfigFileReader::KEEP_DEFINED_VALUES);
  c.persistent = Conduit::CoConfigFileReader();
  c.persistent.read(c.path.c_str());
}

// Turns exceptions, including the one api() throws without an instance, into a logged error and
// false, so that none passes into the daemon that calls this function.
bool ConduitServerAPI::initServerPlugIn(int& argc, char**& argv, bool child) {
  try {
    api().initialize(argc, argv, child);
    return true;
  } catch (const std::exception& e) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Unable to initialize server plug-in: %s.", e.what());
  } catch (...) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Unable to initialize server plug-in: Unknown error.");
  }
  return false;
}

// Swallows exceptions without a log line, including the one for a missing instance; the daemon
// gets no sign that uninitialize failed.
void ConduitServerAPI::uninitServerPlugIn() {
  try {
    api().uninitialize();
  } catch (...) {
  }
}
