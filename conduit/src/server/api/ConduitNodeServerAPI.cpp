#include "ConduitNodeServerAPI.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ConduitBaseServerAPI.h"
#include "ConduitClient.h"
#include "ConduitOS.h"
#include "fileUtil/CoLocale.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoCheck.h"
#include "osal/CoException.h"
#include "rcApi/rcAttrStream.h"
#include "rcApi/rcMethod.h"
#include "rcApi/rcServerContext.h"

using Conduit::CoException;
using Conduit::CoMsg;
using Conduit::CoMsgBuilder;
using Conduit::rcAttrStream;
using Conduit::rcMethod;
using Conduit::rcParam;

namespace {

std::atomic<ConduitNodeServerAPI*> nodeServerInstance{nullptr};

// The localizable messages; the English texts are what the handlers throw.
struct Messages {
  Conduit::CoLocale::Entry invalidScanFormat{"ConduitNodeServer:InvalidScanFormat", "Invalid scan format"};
  Conduit::CoLocale::Entry badParams{"ConduitNodeServer:BadParams", "Invalid or missing parameters in request"};
  Conduit::CoLocale::Entry invalidNodeType{"ConduitNodeServer:InvalidNodeType", "Invalid node type"};
  Conduit::CoLocale::Entry serviceUnavailable{"ConduitNodeServer:ServiceUnavailable", "Service unavailable"};
  Conduit::CoLocale::Entry illegalFramePath{"ConduitNodeServer:IllegalFramePath", "Illegal character in frame path"};
};
const Messages& messages() {
  static const Messages m;
  return m;
}
// Registered when the program starts, like every other localizable text.
const Messages& registeredAtStart = messages();

[[noreturn]] void fail(const Conduit::CoLocale::Entry& message, const char* detail = nullptr) {
  if (detail != nullptr) CoException(__LINE__, __FILE__).fire(message.text().c_str(), "%s", detail);
  CoException(__LINE__, __FILE__).fire(message.text().c_str(), nullptr);
}
[[noreturn]] void failWith(const std::string& text) { CoException(__LINE__, __FILE__).fire(text.c_str(), nullptr); }

ConduitNodeServerAPI& server() {
  ConduitNodeServerAPI* s = nodeServerInstance.load();
  if (s == nullptr) fail(messages().serviceUnavailable);
  return *s;
}

ConduitBaseServerAPI& base() {
  ConduitBaseServerAPI* b = ConduitBaseServerAPI::instance();
  CO_CHECK(b != nullptr && "baseApi");
  return *b;
}

bool debugging() { return CoMsg::filterLevel() >= CoMsg::DEBUGGING_LEVEL; }

// "Connection [n]. " and the message, at debug level.
void debugLine(int line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void debugLine(int line, const char* fmt, ...) {
  if (!debugging()) return;
  char text[4096];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  ConduitBaseServerAPI* b = ConduitBaseServerAPI::instance();
  const unsigned serial = b != nullptr ? b->getConnectionSerial() : 0;
  CoMsgBuilder<0>(__FILE__, line, CoMsg::postDebug)("Connection [%u]. %s", serial, text);
}

void check(bool ok) {
  if (!ok) failWith(server().lastError());
}

std::string escaped(const rcParam::Array& params, int i) {
  return Conduit::rcParamEscapedStringToString(params[i]->stringValue().c_str()).getString();
}

std::string namesIn(std::string name) {
  if (!server().displayNamesInUTF8()) ConduitUtf8ToLocale(name);
  return name;
}
std::string namesOut(const std::string& name) {
  return server().displayNamesInUTF8() ? name : ConduitLocaleToUtf8(name.c_str());
}

// The attribute form: every named attribute is required.
class Attributes {
 public:
  explicit Attributes(const rcParam::Array& params) : request_(params[0]->stringValue()), stream_(request_) {}
  std::string text(const char* name) const {
    std::string value;
    if (!stream_.getStringValue(name, value)) fail(messages().badParams, request_.c_str());
    return value;
  }
  int integer(const char* name) const {
    int value = 0;
    if (!stream_.getIntValue(name, value)) fail(messages().badParams, request_.c_str());
    return value;
  }
  const std::string& request() const { return request_; }

 private:
  std::string request_;
  rcAttrStream stream_;
};

ConduitClipFormat formatFromStream(const std::string& text) {
  rcAttrStream s(text);
  int w, h, bpp, nch, sz, scan;
  float asp, rate;
  std::string fmt, metag, meta;
  if (!s.getIntValue("w", w) || !s.getIntValue("h", h) || !s.getIntValue("bpp", bpp) ||
      !s.getIntValue("nch", nch) || !s.getIntValue("sz", sz) || !s.getFloatValue("asp", asp) ||
      !s.getFloatValue("rate", rate) || !s.getStringValue("fmt", fmt) || !s.getIntValue("scan", scan) ||
      !s.getStringValue("metag", metag) || !s.getStringValue("meta", meta)) {
    fail(messages().badParams, text.c_str());
  }
  if (scan < 0 || scan > 4) {
    const std::string detail = "scan: " + std::to_string(scan);
    fail(messages().badParams, detail.c_str());
  }
  ConduitClipFormat format;
  format.setWidth(w);
  format.setHeight(h);
  format.setBitsPerPixel(bpp);
  format.setNumChannels(nch);
  format.setFrameBufferSize(sz);
  format.setPixelRatio(asp);
  format.setFrameRate(rate);
  format.setFormatTag(fmt.c_str());
  format.setScanFormat(static_cast<ConduitClipFormat::ScanFormat>(scan));
  format.setMetaDataTag(metag.c_str());
  format.setMetaData(meta.c_str());
  return format;
}

// The eleven list parameters from index first: the list carries pixelRatio before frameRate.
ConduitClipFormat formatFromList(const rcParam::Array& p, int first) {
  const int scan = p[first + 8]->intValue();
  if (scan < 0 || scan > 4) fail(messages().invalidScanFormat);
  return ConduitClipFormat(p[first]->intValue(), p[first + 1]->intValue(), p[first + 2]->intValue(),
                           p[first + 3]->intValue(), p[first + 4]->intValue(), p[first + 6]->floatValue(),
                           p[first + 5]->floatValue(), static_cast<ConduitClipFormat::ScanFormat>(scan),
                           p[first + 7]->stringValue().c_str(), p[first + 9]->stringValue().c_str(),
                           escaped(p, first + 10).c_str());
}

std::string clipText(const ConduitClipFormat& f) {
  char text[4096];
  std::snprintf(text, sizeof text, "%d %d %d %d %d %g %g %s %d %s %s", f.width(), f.height(), f.bitsPerPixel(),
                f.numChannels(), f.frameBufferSize(), static_cast<double>(f.pixelRatio()),
                static_cast<double>(f.frameRate()), f.formatTag(), static_cast<int>(f.scanFormat()),
                f.metaDataTag(), f.metaData());
  return text;
}

std::string strList(const std::vector<std::string>& items) {
  std::string text;
  ConduitSetStrList(items, text);
  return text;
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) text += ',';
    text += items[i];
  }
  return text;
}

// The comma list of a frame-id or path list; an item holding a comma cannot travel.
std::string commaList(const std::vector<std::string>& items) {
  for (const auto& item : items) {
    if (item.find(',') != std::string::npos) fail(messages().illegalFramePath);
  }
  return joined(items);
}

std::vector<std::string> ids(const std::vector<ConduitFrameId>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.id());
  return out;
}

void set(rcParam& result, const std::string& text) { result.setStringValue(text); }

// --- Handlers ---------------------------------------------------------------------------

bool getRootNode(void*, const rcMethod&, const rcParam::Array&, rcParam& result) {
  ConduitNodeServerAPI& s = server();
  debugLine(__LINE__, "Calling getRootNode().");
  ConduitNodeId root;
  check(s.getRootNode(root));
  debugLine(__LINE__, "Finished getRootNode(): %s.", root.id());
  set(result, root.id());
  return true;
}

bool getParentNode(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  ConduitNodeServerAPI& s = server();
  const ConduitNodeId node(Attributes(p).text("Node").c_str());
  debugLine(__LINE__, "Calling getParentNode( %s ).", node.id());
  ConduitNodeId parent;
  check(s.getParentNode(node, parent));
  debugLine(__LINE__, "Finished getParentNode( %s ): %s.", node.id(), parent.id());
  set(result, parent.id());
  return true;
}

std::string createNode(const ConduitNodeId& parent, const std::string& name, int kind, const std::string& exType,
                       const ConduitClipFormat& format) {
  ConduitNodeServerAPI& s = server();
  debugLine(__LINE__, "Calling createNode( %s, %s, %d, %s ).", parent.id(), name.c_str(), kind, exType.c_str());
  int type = 0;
  if (!s.strToNodeType(exType.c_str(), type)) {
    if (exType.empty() || !std::isdigit(static_cast<unsigned char>(exType[0]))) fail(messages().invalidNodeType);
    type = std::atoi(exType.c_str());
  }
  ConduitNodeId made;
  check(s.createNode(parent, name.c_str(), static_cast<ConduitNodeInterface::NodeType>(kind), type, format, made));
  debugLine(__LINE__, "Finished createNode(): %s.", made.id());
  return made.id();
}

const rcParam::Info kCreateNodeParams[] = {
    {&Conduit::rcParamString::TYPE, "parentNodeId"}, {&Conduit::rcParamString::TYPE, "displayName"},
    {&Conduit::rcParamInt::TYPE, "nodeType"},        {&Conduit::rcParamString::TYPE, "extendedNodeType"},
    {&Conduit::rcParamInt::TYPE, "width"},           {&Conduit::rcParamInt::TYPE, "height"},
    {&Conduit::rcParamInt::TYPE, "bitsPerPixel"},    {&Conduit::rcParamInt::TYPE, "numChannels"},
    {&Conduit::rcParamInt::TYPE, "frameBufferSize"}, {&Conduit::rcParamFloat::TYPE, "pixelRatio"},
    {&Conduit::rcParamFloat::TYPE, "frameRate"},     {&Conduit::rcParamString::TYPE, "formatTag"},
    {&Conduit::rcParamInt::TYPE, "scanFormat"},      {&Conduit::rcParamString::TYPE, "metaDataTag"},
    {&Conduit::rcParamString::TYPE, "metaData"},     {nullptr, nullptr}};

bool createNodeList(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  server();
  const ConduitNodeId parent(escaped(p, 0).c_str());
  const std::string name = escaped(p, 1);
  const int kind = p[2]->intValue();
  const std::string exType = p[3]->stringValue();
  const ConduitClipFormat format = formatFromList(p, 4);
  set(result, createNode(parent, name, kind, exType, format));
  return true;
}

bool createNodeEx(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  server();
  Attributes a(p);
  const ConduitNodeId parent(a.text("Parent").c_str());
  std::string name = a.text("Displ");
  const int kind = a.integer("Type");
  const std::string exType = a.text("ExType");
  const ConduitClipFormat format = formatFromStream(a.text("Fmt"));
  name = namesIn(name);
  set(result, createNode(parent, name, kind, exType, format));
  return true;
}

bool renameNode(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  ConduitNodeServerAPI& s = server();
  Attributes a(p);
  ConduitNodeId node(a.text("Node").c_str());
  const std::string name = namesIn(a.text("Displ"));
  if (debugging()) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Calling renameNode( %s, %s ).", node.id(), name.c_str());
  }
  check(s.renameNode(node, name.c_str()));
  if (debugging()) CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Finished renameNode()");
  set(result, namesOut(node.id()));
  return true;
}

bool destroyNode(void*, const rcMethod&, const rcParam::Array& p, rcParam&) {
  ConduitNodeServerAPI& s = server();
  const ConduitNodeId node(escaped(p, 0).c_str());
  debugLine(__LINE__, "Calling destroyNode( %s ).", node.id());
  check(s.destroyNode(node));
  debugLine(__LINE__, "Finished destroyNode().");
  return true;
}

ConduitNodeInterface::Children sortedChildren(ConduitNodeServerAPI& s, const ConduitNodeId& node) {
  debugLine(__LINE__, "Calling getChildren( %s ).", node.id());
  ConduitNodeInterface::Children children;
  check(s.getChildren(node, children));
  // Byte-wise, folding ASCII capitals only (the C locale's case-insensitive comparison).
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  std::stable_sort(children.begin(), children.end(), [&](const auto& a, const auto& b) {
    const std::string &x = a.second, &y = b.second;
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      const int cx = lower(static_cast<unsigned char>(x[i])), cy = lower(static_cast<unsigned char>(y[i]));
      if (cx != cy) return cx < cy;
    }
    return x.size() < y.size();
  });
  return children;
}

const rcParam::Info kNodeIdParam[] = {{&Conduit::rcParamString::TYPE, "nodeId"}, {nullptr, nullptr}};
const rcParam::Info kNodeAttribs[] = {{&Conduit::rcParamString::TYPE, "nodeAttribs"}, {nullptr, nullptr}};

bool getChildren(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  ConduitNodeServerAPI& s = server();
  const auto children = sortedChildren(s, ConduitNodeId(escaped(p, 0).c_str()));
  std::string text;
  for (size_t i = 0; i < children.size(); ++i) {
    if (i != 0) text += ',';
    text += children[i].first + "," + children[i].second;
  }
  debugLine(__LINE__, "Finished getChildren(): %s.", text.c_str());
  set(result, text);
  return true;
}

bool getChildrenEx(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  ConduitNodeServerAPI& s = server();
  const auto children = sortedChildren(s, ConduitNodeId(p[0]->stringValue().c_str()));
  rcAttrStream stream;
  for (size_t i = 0; i < children.size(); ++i) {
    rcAttrStream child;
    child.addStringValue("Id", children[i].first.c_str());
    child.addStringValue("Displ", namesOut(children[i].second).c_str());
    stream.addStringValue(std::to_string(i).c_str(), child.getStream());
  }
  debugLine(__LINE__, "Finished getChildren(): %s.", stream.getStream());
  set(result, stream.getStreamStr());
  return true;
}

bool getNodeType(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  ConduitNodeServerAPI& s = server();
  const ConduitNodeId node(escaped(p, 0).c_str());
  debugLine(__LINE__, "Calling getNodeType( %s ).", node.id());
  ConduitNodeInterface::NodeType kind = ConduitNodeInterface::NODE;
  int type = 0;
  check(s.getNodeType(node, kind, type));
  const std::string text = std::to_string(kind == ConduitNodeInterface::CLIP_NODE ? 1 : 0) + " " +
                           std::to_string(type);
  debugLine(__LINE__, "Finished getNodeType(): %s.", text.c_str());
  set(result, text);
  return true;
}

bool getNodeTypeStr(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  ConduitNodeServerAPI& s = server();
  const ConduitNodeId node(escaped(p, 0).c_str());
  debugLine(__LINE__, "Calling getNodeTypeStr( %s ).", node.id());
  std::string type;
  check(s.getNodeTypeStr(node, type));
  debugLine(__LINE__, "Finished getNodeTypeStr(): %s.", type.c_str());
  set(result, type);
  return true;
}

bool getDisplayName(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  ConduitNodeServerAPI& s = server();
  const ConduitNodeId node(escaped(p, 0).c_str());
  debugLine(__LINE__, "Calling getDisplayName( %s ).", node.id());
  std::string name;
  check(s.getDisplayName(node, name));
  debugLine(__LINE__, "Finished getDisplayName(): %s.", name.c_str());
  set(result, name);
  return true;
}

bool getDisplayNameEx(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  ConduitNodeServerAPI& s = server();
  const ConduitNodeId node(p[0]->stringValue().c_str());
  debugLine(__LINE__, "Calling getDisplayNameEx( %s ).", node.id());
  std::string name;
  check(s.getDisplayName(node, name));
  name = namesOut(name);
  debugLine(__LINE__, "Finished getDisplayNameEx(): %s.", name.c_str());
  set(result, name);
  return true;
}

std::vector<std::string> allocate(const ConduitNodeId& node, int count, const ConduitClipFormat& format) {
  ConduitNodeServerAPI& s = server();
  debugLine(__LINE__, "Calling allocateFrames( %s, %d, %s ).", node.id(), count, clipText(format).c_str());
  std::vector<ConduitFrameId> frames;
  check(s.allocateFrames(node, count, format, frames));
  const std::vector<std::string> list = ids(frames);
  debugLine(__LINE__, "Finished allocateFrames(): %s.", joined(list).c_str());
  return list;
}

std::vector<std::string> frames(const ConduitNodeId& node) {
  ConduitNodeServerAPI& s = server();
  debugLine(__LINE__, "Calling getFrames( %s ).", node.id());
  std::vector<ConduitFrameId> frames;
  check(s.getFrames(node, frames));
  const std::vector<std::string> list = ids(frames);
  debugLine(__LINE__, "Finished getFrames(): %s.", joined(list).c_str());
  return list;
}

bool allocateFramesEx(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  Attributes a(p);
  const ConduitNodeId node(a.text("Node").c_str());
  const int count = a.integer("NumFrames");
  const ConduitClipFormat format = formatFromStream(a.text("Fmt"));
  set(result, strList(allocate(node, count, format)));
  return true;
}

const rcParam::Info kAllocateParams[] = {
    {&Conduit::rcParamString::TYPE, "nodeId"},       {&Conduit::rcParamInt::TYPE, "numFrames"},
    {&Conduit::rcParamInt::TYPE, "width"},           {&Conduit::rcParamInt::TYPE, "height"},
    {&Conduit::rcParamInt::TYPE, "bitsPerPixel"},    {&Conduit::rcParamInt::TYPE, "numChannels"},
    {&Conduit::rcParamInt::TYPE, "frameBufferSize"}, {&Conduit::rcParamFloat::TYPE, "pixelRatio"},
    {&Conduit::rcParamFloat::TYPE, "frameRate"},     {&Conduit::rcParamString::TYPE, "formatTag"},
    {&Conduit::rcParamInt::TYPE, "scanFormat"},      {&Conduit::rcParamString::TYPE, "metaDataTag"},
    {&Conduit::rcParamString::TYPE, "metaData"},     {nullptr, nullptr}};

bool allocateFramesList(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  const ConduitNodeId node(escaped(p, 0).c_str());
  const int count = p[1]->intValue();
  const ConduitClipFormat format = formatFromList(p, 2);
  set(result, commaList(allocate(node, count, format)));
  return true;
}

bool getFramesEx(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  set(result, strList(frames(ConduitNodeId(Attributes(p).text("Node").c_str()))));
  return true;
}

bool getFramesList(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  set(result, commaList(frames(ConduitNodeId(escaped(p, 0).c_str()))));
  return true;
}

std::vector<std::string> pathsForClient(const ConduitNodeId& node, const std::string& host, int osType) {
  ConduitNodeServerAPI& s = server();
  std::vector<std::string> paths, translated;
  check(s.getFramePaths(node, paths));
  ConduitBaseServerAPI* b = ConduitBaseServerAPI::instance();
  if (b == nullptr) fail(messages().serviceUnavailable);
  b->translatePaths(paths, translated, ConduitOS::getHostName().c_str(), host.c_str(), ConduitOS::getOSType(),
                    osType);
  return translated;
}

const rcParam::Info kGetFramePathsParams[] = {{&Conduit::rcParamString::TYPE, "nodeId"},
                                              {&Conduit::rcParamString::TYPE, "host"},
                                              {&Conduit::rcParamInt::TYPE, "osType"},
                                              {&Conduit::rcParamString::TYPE, "osVer"},
                                              {nullptr, nullptr}};

bool getFramePathsList(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  server();
  const ConduitNodeId node(escaped(p, 0).c_str());
  debugLine(__LINE__, "Calling getFramePaths( %s ).", node.id());
  const std::string text = commaList(pathsForClient(node, p[1]->stringValue(), p[2]->intValue()));
  debugLine(__LINE__, "Finished getFramePaths(): %s.", text.c_str());
  set(result, text);
  return true;
}

bool getFramePathsEx(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  server();
  Attributes a(p);
  const ConduitNodeId node(a.text("Parent").c_str());
  const std::string host = a.text("HostName");
  const int osType = a.integer("OSType");
  debugLine(__LINE__, "Calling getFramePathsEx( %s ).", node.id());
  const std::string text = strList(pathsForClient(node, host, osType));
  debugLine(__LINE__, "Finished getFramePathsEx(): %s.", text.c_str());
  set(result, text);
  return true;
}

void setPaths(const ConduitNodeId& node, const std::vector<std::string>& paths, const std::string& host, int osType,
              const ConduitClipFormat& format, const char* name) {
  ConduitNodeServerAPI& s = server();
  ConduitBaseServerAPI* b = ConduitBaseServerAPI::instance();
  if (b == nullptr) fail(messages().serviceUnavailable);
  std::vector<std::string> translated;
  b->translatePaths(paths, translated, host.c_str(), ConduitOS::getHostName().c_str(), osType,
                    ConduitOS::getOSType());
  debugLine(__LINE__, "Calling %s( %s, ... ).", name, node.id());
  check(s.setFramePaths(node, translated, format));
  debugLine(__LINE__, "Finished %s().", name);
}

const rcParam::Info kSetFramePathsParams[] = {
    {&Conduit::rcParamString::TYPE, "nodeId"},        {&Conduit::rcParamString::TYPE, "framePaths"},
    {&Conduit::rcParamString::TYPE, "clientHostname"}, {&Conduit::rcParamInt::TYPE, "clientOsType"},
    {&Conduit::rcParamString::TYPE, "clientOsVer"},   {&Conduit::rcParamInt::TYPE, "width"},
    {&Conduit::rcParamInt::TYPE, "height"},           {&Conduit::rcParamInt::TYPE, "bitsPerPixel"},
    {&Conduit::rcParamInt::TYPE, "numChannels"},      {&Conduit::rcParamInt::TYPE, "frameBufferSize"},
    {&Conduit::rcParamFloat::TYPE, "pixelRatio"},     {&Conduit::rcParamFloat::TYPE, "frameRate"},
    {&Conduit::rcParamString::TYPE, "formatTag"},     {&Conduit::rcParamInt::TYPE, "scanFormat"},
    {&Conduit::rcParamString::TYPE, "metaDataTag"},   {&Conduit::rcParamString::TYPE, "metaData"},
    {nullptr, nullptr}};

bool setFramePathsList(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  server();
  const ConduitNodeId node(escaped(p, 0).c_str());
  std::string text = p[1]->stringValue();
  std::vector<std::string> paths;
  ConduitTokenizer tokens(&text[0], ',');
  while (const char* token = tokens.next()) paths.push_back(token);
  const ConduitClipFormat format = formatFromList(p, 5);
  setPaths(node, paths, p[2]->stringValue(), p[3]->intValue(), format, "setFramePaths");
  set(result, "");
  return true;
}

bool setFramePathsEx(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  server();
  Attributes a(p);
  const ConduitNodeId node(a.text("Parent").c_str());
  std::vector<std::string> paths;
  if (!ConduitGetStrList(a.text("Paths"), paths)) fail(messages().badParams, a.request().c_str());
  const std::string host = a.text("HostName");
  const int osType = a.integer("OSType");
  const ConduitClipFormat format = formatFromStream(a.text("Fmt"));
  setPaths(node, paths, host, osType, format, "setFramePathsEx");
  set(result, "");
  return true;
}

bool getClipFormat(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  ConduitNodeServerAPI& s = server();
  const ConduitNodeId node(escaped(p, 0).c_str());
  debugLine(__LINE__, "Calling getClipFormat( %s ).", node.id());
  ConduitClipFormat format;
  check(s.getClipFormat(node, format));
  const std::string text = clipText(format);
  debugLine(__LINE__, "Finished getClipFormat(): %s.", text.c_str());
  set(result, text);
  return true;
}

bool getNbReadAheads(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  ConduitNodeServerAPI& s = server();
  const ConduitNodeId node(escaped(p, 0).c_str());
  debugLine(__LINE__, "Calling getNbReadAheads( %s ).", node.id());
  int count = 0;
  check(s.getNbReadAheads(node, count));
  const std::string text = std::to_string(count);
  debugLine(__LINE__, "Finished getNbReadAheads(): %s.", text.c_str());
  set(result, text);
  return true;
}

bool queryVendor(void*, const rcMethod&, const rcParam::Array&, rcParam& result) {
  debugLine(__LINE__, "Calling queryNodePlugInVendor().");
  set(result, base().daemonInfo().getVendor());
  debugLine(__LINE__, "Finished queryNodePlugInVendor().");
  return true;
}

bool queryVersion(void*, const rcMethod&, const rcParam::Array&, rcParam& result) {
  debugLine(__LINE__, "Calling queryNodePlugInVersion().");
  const ConduitDaemonInfo info = base().daemonInfo();
  char text[32];
  std::snprintf(text, sizeof text, "%d %d", info.getProductVersionMajor(), info.getProductVersionMinor());
  debugLine(__LINE__, "Finished queryNodePlugInVersion(): %s.", text);
  set(result, text);
  return true;
}

bool queryProduct(void*, const rcMethod&, const rcParam::Array&, rcParam& result) {
  debugLine(__LINE__, "Calling queryNodePlugInProduct().");
  set(result, base().daemonInfo().getProduct());
  debugLine(__LINE__, "Finished queryNodePlugInProduct().");
  return true;
}

bool getStorageId(void*, const rcMethod&, const rcParam::Array&, rcParam& result) {
  debugLine(__LINE__, "Calling getStorageId().");
  set(result, base().daemonInfo().getStorageId());
  debugLine(__LINE__, "Finished getStorageId().");
  return true;
}

const rcParam::Info kGetMetaDataParams[] = {{&Conduit::rcParamString::TYPE, "nodeId"},
                                            {&Conduit::rcParamString::TYPE, "name"},
                                            {&Conduit::rcParamString::TYPE, "filter"},
                                            {&Conduit::rcParamInt::TYPE, "depth"},
                                            {nullptr, nullptr}};

bool getMetaData(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  ConduitNodeServerAPI& s = server();
  const ConduitNodeId node(escaped(p, 0).c_str());
  const std::string name = p[1]->stringValue(), filter = escaped(p, 2);
  const int depth = p[3]->intValue();
  debugLine(__LINE__, "Calling getMetaData( %s, %s, %s, %d ).", node.id(), name.c_str(), filter.c_str(), depth);
  std::string data;
  check(s.getMetaData(node, name.c_str(), filter.c_str(), depth, data));
  debugLine(__LINE__, "Finished getMetaData(): %s.", data.c_str());
  set(result, data);
  return true;
}

const rcParam::Info kSetMetaDataParams[] = {{&Conduit::rcParamString::TYPE, "nodeId"},
                                            {&Conduit::rcParamString::TYPE, "name"},
                                            {&Conduit::rcParamString::TYPE, "metaData"},
                                            {nullptr, nullptr}};

bool setMetaData(void*, const rcMethod&, const rcParam::Array& p, rcParam&) {
  ConduitNodeServerAPI& s = server();
  const ConduitNodeId node(escaped(p, 0).c_str());
  const std::string name = p[1]->stringValue(), data = escaped(p, 2);
  debugLine(__LINE__, "Calling setMetaData( %s, %s, %s ).", node.id(), name.c_str(), data.c_str());
  check(s.setMetaData(node, name.c_str(), data.c_str()));
  debugLine(__LINE__, "Finished setMetaData().");
  return true;
}

bool queryMetaDataSupport(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  ConduitNodeServerAPI& s = server();
  const ConduitNodeId node(escaped(p, 0).c_str());
  debugLine(__LINE__, "Calling queryMetaDataSupport( %s ).", node.id());
  std::vector<std::string> streams;
  check(s.queryMetaDataSupport(node, streams));
  for (const auto& stream : streams) CO_CHECK(stream.find(',') == std::string::npos);
  const std::string text = joined(streams);
  debugLine(__LINE__, "Finished queryMetaDataSupport(): %s.", text.c_str());
  set(result, text);
  return true;
}

bool getStreamId(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  ConduitNodeServerAPI& s = server();
  const ConduitNodeId node(escaped(p, 0).c_str());
  debugLine(__LINE__, "Calling getStreamId( %s ).", node.id());
  ConduitStr id;
  check(s.getStreamId(node, id));
  debugLine(__LINE__, "Finished getStreamId(): %s.", id.c_str());
  set(result, id.c_str());
  return true;
}

}  // namespace

ConduitNodeServerAPI::ConduitNodeServerAPI() { nodeServerInstance = this; }

ConduitNodeServerAPI::~ConduitNodeServerAPI() {
  ConduitNodeServerAPI* self = this;
  nodeServerInstance.compare_exchange_strong(self, nullptr);
}

ConduitNodeServerAPI* ConduitNodeServerAPI::instance() { return nodeServerInstance.load(); }

void ConduitNodeServerAPI::registerMethods(Conduit::rcServerContext& c) {
  CO_CHECK(nodeServerInstance.load() == this && "serverInstance == this");
  const auto& text = Conduit::rcParamString::TYPE;
  const auto& none = Conduit::rcParamVoid::TYPE;
  const rcParam::Info* noParams = rcMethod::dudParamList_;
  const rcMethod table[] = {
      {c, "GetRootNode", ::getRootNode, text, noParams},
      {c, "GetParentNode", ::getParentNode, text, kNodeAttribs},
      {c, "CreateNode", createNodeList, text, kCreateNodeParams},
      {c, "CreateNodeEx", ::createNodeEx, text, kNodeAttribs},
      {c, "RenameNode", ::renameNode, text, kNodeAttribs},
      {c, "DestroyNode", ::destroyNode, none, kNodeIdParam},
      {c, "GetChildren", ::getChildren, text, kNodeIdParam},
      {c, "GetChildrenEx", ::getChildrenEx, text, kNodeIdParam},
      {c, "GetNodeType", ::getNodeType, text, kNodeIdParam},
      {c, "GetNodeTypeStr", ::getNodeTypeStr, text, kNodeIdParam},
      {c, "GetDisplayName", ::getDisplayName, text, kNodeIdParam},
      {c, "GetDisplayNameEx", ::getDisplayNameEx, text, kNodeIdParam},
      {c, "AllocateFramesEx", ::allocateFramesEx, text, kNodeAttribs},
      {c, "AllocateFrames", allocateFramesList, text, kAllocateParams},
      {c, "GetFramesEx", ::getFramesEx, text, kNodeIdParam},
      {c, "GetFrames", getFramesList, text, kNodeIdParam},
      {c, "GetFramePaths", getFramePathsList, text, kGetFramePathsParams},
      {c, "GetFramePathsEx", ::getFramePathsEx, text, kNodeAttribs},
      {c, "SetFramePaths", setFramePathsList, text, kSetFramePathsParams},
      {c, "SetFramePathsEx", ::setFramePathsEx, text, kNodeAttribs},
      {c, "GetClipFormat", ::getClipFormat, text, kNodeIdParam},
      {c, "GetNbReadAheads", ::getNbReadAheads, text, kNodeIdParam},
      {c, "QueryNodePlugInVendor", queryVendor, text, noParams},
      {c, "QueryNodePlugInVersion", queryVersion, text, noParams},
      {c, "QueryNodePlugInProduct", queryProduct, text, noParams},
      {c, "GetStorageId", ::getStorageId, text, noParams},
      {c, "GetMetaData", ::getMetaData, text, kGetMetaDataParams},
      {c, "SetMetaData", ::setMetaData, none, kSetMetaDataParams},
      {c, "QueryMetaDataSupport", ::queryMetaDataSupport, text, kNodeIdParam},
      {c, "GetStreamId", ::getStreamId, text, kNodeIdParam},
  };
  for (const auto& method : table) c.registerMethod(method);
}
