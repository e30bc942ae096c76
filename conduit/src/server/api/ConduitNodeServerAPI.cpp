// ConduitNodeServerAPI: the node methods' handlers (decode the request, ask the implementation,
// answer) and their table on the node port.
#include "ConduitNodeServerAPI.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ConduitBaseServerAPI.h"
#include "ConduitClient.h"
#include "ConduitOS.h"
#include "ConduitWireNames.h"
#include "fileUtil/CoLocale.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoCheck.h"
#include "osal/CoException.h"
#include "osal/CoPages.h"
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

// Set by the constructor and cleared by the destructor of ConduitNodeServerAPI. The handlers are
// plain functions that ignore their context pointer, so this is how they find the implementation,
// through server().
std::atomic<ConduitNodeServerAPI*> nodeServerInstance{nullptr};

// The localizable messages; the English texts are what the handlers throw.
struct Messages {
  Conduit::CoLocale::Entry invalidScanFormat{"ConduitNodeServer:InvalidScanFormat", "Invalid scan format"};
  Conduit::CoLocale::Entry badParams{"ConduitNodeServer:BadParams", "Invalid or missing parameters in request"};
  Conduit::CoLocale::Entry invalidNodeType{"ConduitNodeServer:InvalidNodeType", "Invalid node type"};
  // Thrown when no node server exists, and by the two frame path helpers when the base API they
  // need for translating paths is absent.
  Conduit::CoLocale::Entry serviceUnavailable{"ConduitNodeServer:ServiceUnavailable", "Service unavailable"};
  // Despite its wording it is thrown for frame ids too, since commaList serves both kinds of list.
  Conduit::CoLocale::Entry illegalFramePath{"ConduitNodeServer:IllegalFramePath", "Illegal character in frame path"};
};
// The function-local static is built on first use, so a caller that runs during program start gets
// a complete object whatever the order in which the source files are initialised.
const Messages& messages() {
  static const Messages m;
  return m;
}
// Registered when the program starts, like every other localizable text.
const Messages& registeredAtStart = messages();

// The detail goes in as the argument of "%s", never as the format itself: it is often the client's
// whole request, and a percent sign in it must stay plain text. Neither form returns, so callers
// need no code after it.
[[noreturn]] void fail(const Conduit::CoLocale::Entry& message, const char* detail = nullptr) {
  if (detail != nullptr) CoException(__LINE__, __FILE__).fire(message.text().c_str(), "%s", detail);
  CoException(__LINE__, __FILE__).fire(message.text().c_str(), nullptr);
}
// For texts that are already complete, such as the implementation's last error; they are not
// looked up among the localizable messages.
[[noreturn]] void failWith(const std::string& text) { CoException(__LINE__, __FILE__).fire(text.c_str(), nullptr); }

// Answers a reference, never null: without a node server it throws "Service unavailable". Several
// handlers call it first and drop the result, so that a missing server is reported before any
// fault in the parameters.
ConduitNodeServerAPI& server() {
  ConduitNodeServerAPI* s = nodeServerInstance.load();
  if (s == nullptr) fail(messages().serviceUnavailable);
  return *s;
}

// For the query handlers, which cannot answer without the daemon info. Here a missing base API is
// a failed check, whereas the frame path helpers answer the client with "Service unavailable". The
// literal in the condition is always true and only labels the check.
ConduitBaseServerAPI& base() {
  ConduitBaseServerAPI* b = ConduitBaseServerAPI::instance();
  CO_CHECK(b != nullptr && "baseApi");
  return *b;
}

bool debugging() { return CoMsg::filterLevel() >= CoMsg::DEBUGGING_LEVEL; }

// "Connection [n]. " and the message, at debug level.
void debugLine(int line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The level is tested before anything is formatted, but the caller's arguments are evaluated at
// every level, so they must have no side effects. A message longer than 4095 characters is cut in
// the log. Without a base API the connection number is given as 0.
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

// Turns the implementation's false into an exception carrying its last error. The error text is
// fetched only after the call has failed, so wrap the call itself in check and let no other server
// call come between them.
void check(bool ok) {
  if (!ok) failWith(server().lastError());
}

// List parameters that may hold any character travel escaped; this gives the plain text of
// parameter i. The attribute handlers do not use it, as they take their values from the stream.
std::string escaped(const rcParam::Array& params, int i) {
  return Conduit::rcParamEscapedStringToString(params[i]->stringValue().c_str()).getString();
}

// Display names in the attribute methods travel as UTF-8. They are converted to the locale's
// encoding unless the server itself works in UTF-8. The list form of CreateNode passes its name on
// without this step.
std::string namesIn(std::string name) {
  if (!server().displayNamesInUTF8()) ConduitUtf8ToLocale(name);
  return name;
}
// The reverse of namesIn, for names on their way to the client. The two must test the same
// setting, or a name that is set and read back would come out changed.
std::string namesOut(const std::string& name) {
  return server().displayNamesInUTF8() ? name : ConduitLocaleToUtf8(name.c_str());
}

// The attribute form: every named attribute is required, unless read with optionalText.
class Attributes {
 public:
  // The whole attribute stream is the method's first parameter. stream_ is built from request_,
  // and members are initialised in the order of their declaration, so request_ must stay declared
  // before stream_.
  explicit Attributes(const rcParam::Array& params) : request_(params[0]->stringValue()), stream_(request_) {}
  // Throws when the attribute is missing, with the whole request as the detail, so the error shows
  // what the client really sent.
  std::string text(const char* name) const {
    std::string value;
    if (!stream_.getStringValue(name, value)) fail(messages().badParams, request_.c_str());
    return value;
  }
  // A missing attribute reads as the empty text.
  std::string optionalText(const char* name) const {
    std::string value;
    stream_.getStringValue(name, value);
    return value;
  }
  int integer(const char* name) const {
    int value = 0;
    if (!stream_.getIntValue(name, value)) fail(messages().badParams, request_.c_str());
    return value;
  }
  // Kept for handlers that find a fault of their own in a value and want to report it with the
  // same detail.
  const std::string& request() const { return request_; }

 private:
  // The unparsed text, kept for error details.
  std::string request_;
  rcAttrStream stream_;
};

// The attribute form packs the clip format into a single text. If it cannot be parsed, the
// parser's own detail is reported in place of the request.
ConduitClipFormat formatFromStream(const std::string& text) {
  ConduitClipFormat format;
  std::string detail;
  if (!ConduitClipFormatFromStream(text, format, detail)) fail(messages().badParams, detail.c_str());
  return format;
}

// The clip format's eleven list parameters, in the order they travel (pixelRatio before
// frameRate); CreateNode, AllocateFrames and SetFramePaths end with them.
const rcParam::Info kClipFormatParams[] = {
    {&Conduit::rcParamInt::TYPE, "width"},           {&Conduit::rcParamInt::TYPE, "height"},
    {&Conduit::rcParamInt::TYPE, "bitsPerPixel"},    {&Conduit::rcParamInt::TYPE, "numChannels"},
    {&Conduit::rcParamInt::TYPE, "frameBufferSize"}, {&Conduit::rcParamFloat::TYPE, "pixelRatio"},
    {&Conduit::rcParamFloat::TYPE, "frameRate"},     {&Conduit::rcParamString::TYPE, "formatTag"},
    {&Conduit::rcParamInt::TYPE, "scanFormat"},      {&Conduit::rcParamString::TYPE, "metaDataTag"},
    {&Conduit::rcParamString::TYPE, "metaData"}};
// Eleven. The array above has no terminating entry, because withClipFormat puts it behind a
// method's own parameters and adds the terminator itself.
constexpr size_t kClipFormatParamCount = sizeof kClipFormatParams / sizeof kClipFormatParams[0];

// A method's parameter list: its own parameters, the clip format's, and the terminating entry.
template <size_t N>
std::array<rcParam::Info, N + kClipFormatParamCount + 1> withClipFormat(const rcParam::Info (&own)[N]) {
  // For CreateNode N is 4, so the list has 4 + 11 + 1 = 16 entries: its own at 0 to 3, the clip
  // format at 4 to 14 and the terminator at 15. N is also the index the handler must pass to
  // formatFromList.
  std::array<rcParam::Info, N + kClipFormatParamCount + 1> list{};
  std::copy(own, own + N, list.begin());
  std::copy(std::begin(kClipFormatParams), std::end(kClipFormatParams), list.begin() + N);
  list.back() = {nullptr, nullptr};
  return list;
}

// The eleven list parameters from index first: the list carries pixelRatio before frameRate.
ConduitClipFormat formatFromList(const rcParam::Array& p, int first) {
  // The scan format is the ninth of the eleven, so for CreateNode, with first at 4, it is p[12].
  // It is tested before the cast below, so that only 0 to 4 ever become a ScanFormat.
  const int scan = p[first + 8]->intValue();
  if (scan < 0 || scan > 4) fail(messages().invalidScanFormat);
  // The indexes first + 6 and first + 5 are swapped on purpose: the constructor takes the frame
  // rate before the pixel ratio, while the list carries them the other way round. Both are floats,
  // so the compiler would not notice a mix-up. Of the texts only the metadata travels escaped.
  return ConduitClipFormat(p[first]->intValue(), p[first + 1]->intValue(), p[first + 2]->intValue(),
                           p[first + 3]->intValue(), p[first + 4]->intValue(), p[first + 6]->floatValue(),
                           p[first + 5]->floatValue(), static_cast<ConduitClipFormat::ScanFormat>(scan),
                           p[first + 7]->stringValue().c_str(), p[first + 9]->stringValue().c_str(),
                           escaped(p, first + 10).c_str());
}

// The fields stand in the order of the list parameters, pixel ratio before frame rate, with single
// spaces between them. This is not only a debug text: getClipFormat sends it as its reply, so a
// change of order or separator changes the protocol.
std::string clipText(const ConduitClipFormat& f) {
  char text[4096];
  std::snprintf(text, sizeof text, "%d %d %d %d %d %g %g %s %d %s %s", f.width(), f.height(), f.bitsPerPixel(),
                f.numChannels(), f.frameBufferSize(), static_cast<double>(f.pixelRatio()),
                static_cast<double>(f.frameRate()), f.formatTag(), static_cast<int>(f.scanFormat()),
                f.metaDataTag(), f.metaData());
  return text;
}

// The list encoding for replies of the attribute methods. Unlike commaList it refuses no item for
// holding a comma.
std::string strList(const std::vector<std::string>& items) {
  std::string text;
  ConduitSetStrList(items, text);
  return text;
}

// Puts commas between the items only, so an empty list gives the empty text and one item stands
// alone. It does not look for commas inside the items: replies go through commaList or make their
// own check first, while debug lines can use it directly.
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
  // All items are examined before anything is joined. A comma inside one, as in "a,b", would reach
  // the client as two items, so the whole request fails instead.
  for (const auto& item : items) {
    if (item.find(',') != std::string::npos) fail(messages().illegalFramePath);
  }
  return joined(items);
}

// Keeps the order of the frames, which is the order the client receives them in.
std::vector<std::string> ids(const std::vector<ConduitFrameId>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.id());
  return out;
}

void set(rcParam& result, const std::string& text) { result.setStringValue(text); }
// Takes over the text's memory, which matters for replies as long as a farm's job list. A literal
// or a C string also ends up here, because it becomes a temporary string first.
void set(rcParam& result, std::string&& text) { result.setStringValue(std::move(text)); }

// --- Handlers ---------------------------------------------------------------------------

// The shape that most handlers share: the node server, the "Calling" debug line with the
// node id, the question to the server (ask answers the reply text, or throws the server's
// error through check), the "Finished" line with the answer, and the answer as the reply.
using NodeServer = ConduitNodeServerAPI;

template <class Ask>
bool answerForNode(const char* name, const ConduitNodeId& node, rcParam& result, Ask ask) {
  // Fetched before the debug line and before ask runs, so without a node server the request fails
  // at once and the callbacks can rely on a valid reference.
  ConduitNodeServerAPI& s = server();
  debugLine(__LINE__, "Calling %s( %s ).", name, node.id());
  std::string text = ask(s, node);
  // Must come before the reply is set, since that moves the text away. When ask throws, neither
  // this line nor the reply is produced.
  debugLine(__LINE__, "Finished %s(): %s.", name, text.c_str());
  set(result, std::move(text));
  return true;
}

// The node id of the list form's first parameter (escaped).
ConduitNodeId escapedNode(const rcParam::Array& p) { return ConduitNodeId(escaped(p, 0).c_str()); }

// Takes no node, so it cannot use answerForNode and repeats the same steps itself.
bool getRootNode(void*, const rcMethod&, const rcParam::Array&, rcParam& result) {
  ConduitNodeServerAPI& s = server();
  debugLine(__LINE__, "Calling getRootNode().");
  ConduitNodeId root;
  check(s.getRootNode(root));
  debugLine(__LINE__, "Finished getRootNode(): %s.", root.id());
  set(result, root.id());
  return true;
}

// Takes its node from an attribute stream, not from an escaped parameter, and names it again in
// the closing debug line.
bool getParentNode(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  ConduitNodeServerAPI& s = server();
  const ConduitNodeId node(Attributes(p).text(ConduitParam::Node).c_str());
  debugLine(__LINE__, "Calling getParentNode( %s ).", node.id());
  ConduitNodeId parent;
  check(s.getParentNode(node, parent));
  debugLine(__LINE__, "Finished getParentNode( %s ): %s.", node.id(), parent.id());
  set(result, parent.id());
  return true;
}

// The part that both forms of CreateNode share; the callers have already decoded the parameters
// and converted the name where their form needs it. It answers the new node's id.
std::string createNode(const ConduitNodeId& parent, const std::string& name, int kind, const std::string& exType,
                       const ConduitClipFormat& format) {
  ConduitNodeServerAPI& s = server();
  debugLine(__LINE__, "Calling createNode( %s, %s, %d, %s ).", parent.id(), name.c_str(), kind, exType.c_str());
  int type = 0;
  // The type may come as a name or as a number. The server's names are tried first, even for an
  // empty text. Only if that fails does a leading digit make it a number: "12" gives 12, while
  // "-1", "abc" and the empty text are refused. The cast to unsigned char is needed because
  // isdigit is undefined for negative values.
  if (!s.strToNodeType(exType.c_str(), type)) {
    if (exType.empty() || !std::isdigit(static_cast<unsigned char>(exType[0]))) fail(messages().invalidNodeType);
    type = std::atoi(exType.c_str());
  }
  ConduitNodeId made;
  check(s.createNode(parent, name.c_str(), static_cast<ConduitNodeInterface::NodeType>(kind), type, format, made));
  debugLine(__LINE__, "Finished createNode(): %s.", made.id());
  return made.id();
}

// The order is the one in which createNodeList reads its parameters. Four entries come before the
// clip format, hence the 4 it gives formatFromList.
const auto kCreateNodeParams = withClipFormat({{&Conduit::rcParamString::TYPE, "parentNodeId"},
                                               {&Conduit::rcParamString::TYPE, "displayName"},
                                               {&Conduit::rcParamInt::TYPE, "nodeType"},
                                               {&Conduit::rcParamString::TYPE, "extendedNodeType"}});

// The list form. Parent and display name are unescaped, while the extended type is taken as it
// stands. The name goes to the server without a change of encoding.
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

// The attribute form. All attributes are read before the name is converted, so an incomplete
// request fails without having done any work.
bool createNodeEx(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  server();
  Attributes a(p);
  const ConduitNodeId parent(a.text(ConduitParam::Parent).c_str());
  std::string name = a.text(ConduitParam::DisplayName);
  const int kind = a.integer(ConduitParam::Type);
  // The client leaves an empty extended type out: missing is the empty text.
  const std::string exType = a.optionalText(ConduitParam::ExType);
  const ConduitClipFormat format = formatFromStream(a.text(ConduitParam::Format));
  name = namesIn(name);
  set(result, createNode(parent, name, kind, exType, format));
  return true;
}

// The reply is the id held in node after the call, not the one that was sent, so an implementation
// that changes the id when renaming can hand the new one back. Unlike the other methods' ids it
// goes through namesOut.
bool renameNode(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  ConduitNodeServerAPI& s = server();
  Attributes a(p);
  ConduitNodeId node(a.text(ConduitParam::Node).c_str());
  const std::string name = namesIn(a.text(ConduitParam::DisplayName));
  // Posted directly and not through debugLine, so these two lines carry no connection number.
  if (debugging()) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Calling renameNode( %s, %s ).", node.id(), name.c_str());
  }
  check(s.renameNode(node, name.c_str()));
  if (debugging()) CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Finished renameNode()");
  set(result, namesOut(node.id()));
  return true;
}

// Has no reply; it is registered with the void result type, and a failure reaches the client as
// the exception from check.
bool destroyNode(void*, const rcMethod&, const rcParam::Array& p, rcParam&) {
  ConduitNodeServerAPI& s = server();
  const ConduitNodeId node(escaped(p, 0).c_str());
  debugLine(__LINE__, "Calling destroyNode( %s ).", node.id());
  check(s.destroyNode(node));
  debugLine(__LINE__, "Finished destroyNode().");
  return true;
}

// A node's children and the order they are listed in: by display name, byte-wise, folding
// ASCII capitals only (the C locale's case-insensitive comparison), children of one name in
// the order given. The order is sorted as positions: a farm's job list has a hundred
// thousand children, whose texts then stay where they are. The list and the order are the
// worker thread's own and kept from one listing to the next, so that listing a long list
// again takes no new memory for them.
struct SortedChildren {
  ConduitChildList children;
  // Positions in children, in display order: order[0] is the position of the child listed first.
  // Always read children through it, as the list itself keeps the implementation's order.
  std::vector<uint32_t> order;
};

// The reference is to the calling thread's own object. It stays good only until the next call on
// that thread, which overwrites it, so a caller must finish with one listing before asking for
// another.
const SortedChildren& sortedChildren(ConduitNodeServerAPI& s, const ConduitNodeId& node) {
  thread_local SortedChildren sorted;
  // Both are emptied before the question is asked: listChildren appends, so the children of the
  // previous node would otherwise be listed again. If check then throws, no old order is left
  // behind to go with a new list.
  sorted.children.clear();
  sorted.order.clear();
  check(s.listChildren(node, sorted.children));
  sorted.order.resize(sorted.children.size());
  for (size_t i = 0; i < sorted.order.size(); ++i) sorted.order[i] = static_cast<uint32_t>(i);
  // Folding to lower case, not to upper, affects the order of characters between the two
  // alphabets: '_' is 95 and 'a' is 97, so "A_b" comes before "AAb".
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  const ConduitChildList& children = sorted.children;
  // Stable, so that children whose names compare equal keep the given order: "b", "A", "a" give
  // the positions 1, 2, 0. Numbers are compared as text, which puts "shot10" before "shot2".
  std::stable_sort(sorted.order.begin(), sorted.order.end(), [&](uint32_t a, uint32_t b) {
    const std::string_view x = children.name(a), y = children.name(b);
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      // Bytes are compared as unsigned values, so those of 128 and above, as in UTF-8 names, sort
      // after all ASCII characters whatever the sign of char on the platform.
      const int cx = lower(static_cast<unsigned char>(x[i])), cy = lower(static_cast<unsigned char>(y[i]));
      if (cx != cy) return cx < cy;
    }
    // Reached when one name is the beginning of the other or both are equal. The shorter comes
    // first, and equal names answer false in both directions, as the sort requires.
    return x.size() < y.size();
  });
  return sorted;
}

const rcParam::Info kNodeIdParam[] = {{&Conduit::rcParamString::TYPE, "nodeId"}, {nullptr, nullptr}};
const rcParam::Info kNodeAttribs[] = {{&Conduit::rcParamString::TYPE, "nodeAttribs"}, {nullptr, nullptr}};

// The reply is flat: id, name, id, name, with commas between. Names are sent as the server holds
// them, without conversion to UTF-8.
bool getChildren(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  return answerForNode("getChildren", escapedNode(p), result, [](NodeServer& s, const ConduitNodeId& node) {
    const SortedChildren& sorted = sortedChildren(s, node);
    // Sized once: a farm's job list has a hundred thousand entries.
    const ConduitChildList& children = sorted.children;
    // Room for every text and every comma. Each child has one comma between id and name, and there
    // is one between neighbours: three children need 3 + 2 = 5, within the 2 * 3 reserved here.
    std::string text = Conduit::CoTakeRoom(children.textBytes() + 2 * children.size());
    for (size_t i = 0; i < sorted.order.size(); ++i) {
      const std::string_view id = children.id(sorted.order[i]), name = children.name(sorted.order[i]);
      if (i != 0) text += ',';
      text.append(id.data(), id.size());
      text += ',';
      text.append(name.data(), name.size());
    }
    return text;
  });
}

// The node id is taken as it stands, without unescaping, unlike in getChildren. The reply is a
// stream whose entries are named by position, "0", "1" and so on, each holding a nested stream
// with the id and the display name.
bool getChildrenEx(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  const ConduitNodeId node(p[0]->stringValue().c_str());
  return answerForNode("getChildren", node, result, [](NodeServer& s, const ConduitNodeId& node) {
    const SortedChildren& sorted = sortedChildren(s, node);
    // Numbered entries are new by construction: appended in one pass (a farm's job list
    // has thousands).
    std::string text;
    // Declared outside the loop so that its memory is used again for every child. It must be
    // cleared each time, and be complete before it is appended, since it goes into the outer entry
    // as one value.
    std::string child;
    for (size_t i = 0; i < sorted.order.size(); ++i) {
      const std::string_view id = sorted.children.id(sorted.order[i]);
      // Converted only now, after sorting: the order is that of the server's own bytes, so both
      // forms list the children alike.
      const std::string name = namesOut(std::string(sorted.children.name(sorted.order[i])));
      child.clear();
      rcAttrStream::appendEntry(child, ConduitParam::Id, id.data(), id.size());
      rcAttrStream::appendEntry(child, ConduitParam::DisplayName, name.c_str(), name.size());
      rcAttrStream::appendEntry(text, std::to_string(i).c_str(), child.data(), child.size());
    }
    return text;
  });
}

bool getNodeType(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  return answerForNode("getNodeType", escapedNode(p), result, [](NodeServer& s, const ConduitNodeId& node) {
    ConduitNodeInterface::NodeType kind = ConduitNodeInterface::NODE;
    int type = 0;
    check(s.getNodeType(node, kind, type));
    // Two numbers separated by a space: 1 for a clip node and 0 for anything else, then the type
    // number. A clip node of type 7 gives "1 7".
    return std::to_string(kind == ConduitNodeInterface::CLIP_NODE ? 1 : 0) + " " + std::to_string(type);
  });
}

bool getNodeTypeStr(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  return answerForNode("getNodeTypeStr", escapedNode(p), result, [](NodeServer& s, const ConduitNodeId& node) {
    std::string type;
    check(s.getNodeTypeStr(node, type));
    return type;
  });
}

// Sends the name in the server's own encoding; getDisplayNameEx is the variant that sends UTF-8.
bool getDisplayName(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  return answerForNode("getDisplayName", escapedNode(p), result, [](NodeServer& s, const ConduitNodeId& node) {
    std::string name;
    check(s.getDisplayName(node, name));
    return name;
  });
}

// Takes the node id unescaped and, unlike getDisplayName, passes the name through namesOut.
bool getDisplayNameEx(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  const ConduitNodeId node(p[0]->stringValue().c_str());
  return answerForNode("getDisplayNameEx", node, result, [](NodeServer& s, const ConduitNodeId& node) {
    std::string name;
    check(s.getDisplayName(node, name));
    return namesOut(name);
  });
}

// Shared by both forms of AllocateFrames, which differ only in how they decode the request and
// encode the ids. The ids stay a list here, so that each form can choose its own reply format.
std::vector<std::string> allocate(const ConduitNodeId& node, int count, const ConduitClipFormat& format) {
  ConduitNodeServerAPI& s = server();
  debugLine(__LINE__, "Calling allocateFrames( %s, %d, %s ).", node.id(), count, clipText(format).c_str());
  std::vector<ConduitFrameId> frames;
  check(s.allocateFrames(node, count, format, frames));
  const std::vector<std::string> list = ids(frames);
  debugLine(__LINE__, "Finished allocateFrames(): %s.", joined(list).c_str());
  return list;
}

// The counterpart of allocate for frames that already exist; the two forms of GetFrames encode its
// result in the same two ways.
std::vector<std::string> frames(const ConduitNodeId& node) {
  ConduitNodeServerAPI& s = server();
  debugLine(__LINE__, "Calling getFrames( %s ).", node.id());
  std::vector<ConduitFrameId> frames;
  check(s.getFrames(node, frames));
  const std::vector<std::string> list = ids(frames);
  debugLine(__LINE__, "Finished getFrames(): %s.", joined(list).c_str());
  return list;
}

// Makes no early call to server(), so a bad request is reported as such even when there is no node
// server; allocate then finds that out.
bool allocateFramesEx(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  Attributes a(p);
  const ConduitNodeId node(a.text(ConduitParam::Node).c_str());
  const int count = a.integer(ConduitParam::NumFrames);
  const ConduitClipFormat format = formatFromStream(a.text(ConduitParam::Format));
  set(result, strList(allocate(node, count, format)));
  return true;
}

// Two entries come before the clip format, hence the 2 in allocateFramesList.
const auto kAllocateParams =
    withClipFormat({{&Conduit::rcParamString::TYPE, "nodeId"}, {&Conduit::rcParamInt::TYPE, "numFrames"}});

bool allocateFramesList(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  const ConduitNodeId node(escaped(p, 0).c_str());
  const int count = p[1]->intValue();
  const ConduitClipFormat format = formatFromList(p, 2);
  set(result, commaList(allocate(node, count, format)));
  return true;
}

// The method is registered with the parameter list kNodeIdParam, yet its single string is an
// attribute stream from which the node id is taken.
bool getFramesEx(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  set(result, strList(frames(ConduitNodeId(Attributes(p).text(ConduitParam::Node).c_str()))));
  return true;
}

// The parameter is the escaped node id itself. The reply cannot carry an id that holds a comma, so
// such a list makes the request fail.
bool getFramesList(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  set(result, commaList(frames(ConduitNodeId(escaped(p, 0).c_str()))));
  return true;
}

// The server answers paths as this machine sees them. They are translated from the daemon's host
// and system to the client's, so that the client can open them itself. setPaths makes the same
// translation in the other direction.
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

// The comma test in commaList is made on the translated paths, since those are what travels.
bool getFramePathsList(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  server();
  const ConduitNodeId node(escaped(p, 0).c_str());
  debugLine(__LINE__, "Calling getFramePaths( %s ).", node.id());
  const std::string text = commaList(pathsForClient(node, p[1]->stringValue(), p[2]->intValue()));
  debugLine(__LINE__, "Finished getFramePaths(): %s.", text.c_str());
  set(result, text);
  return true;
}

// The node travels under the attribute Parent here, not Node as in most other attribute methods;
// setFramePathsEx does the same.
bool getFramePathsEx(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  server();
  Attributes a(p);
  const ConduitNodeId node(a.text(ConduitParam::Parent).c_str());
  const std::string host = a.text(ConduitParam::HostName);
  const int osType = a.integer(ConduitParam::OSType);
  debugLine(__LINE__, "Calling getFramePathsEx( %s ).", node.id());
  const std::string text = strList(pathsForClient(node, host, osType));
  debugLine(__LINE__, "Finished getFramePathsEx(): %s.", text.c_str());
  set(result, text);
  return true;
}

// Shared by both forms of SetFramePaths; name serves the debug lines only. The paths are
// translated from the client's view to this machine's before the server gets them, so the
// implementation deals only with local paths. The source host and system therefore come first in
// the call, the reverse of pathsForClient.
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

// Five entries come before the clip format, hence the 5 in setFramePathsList. The version entry
// takes up index 4 and must keep its place, or the format's indexes would shift.
const auto kSetFramePathsParams = withClipFormat({{&Conduit::rcParamString::TYPE, "nodeId"},
                                                  {&Conduit::rcParamString::TYPE, "framePaths"},
                                                  {&Conduit::rcParamString::TYPE, "clientHostname"},
                                                  {&Conduit::rcParamInt::TYPE, "clientOsType"},
                                                  {&Conduit::rcParamString::TYPE, "clientOsVer"}});

bool setFramePathsList(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  server();
  const ConduitNodeId node(escaped(p, 0).c_str());
  // A copy of its own, because the tokenizer is given a writable pointer to it. The copy has to
  // live until the loop ends; each token is then held as a separate string in paths.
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
  const ConduitNodeId node(a.text(ConduitParam::Parent).c_str());
  std::vector<std::string> paths;
  // A path list that cannot be decoded is treated like a missing attribute: the request fails with
  // its full text as the detail, and no paths are set.
  if (!ConduitGetStrList(a.text(ConduitParam::Paths), paths)) fail(messages().badParams, a.request().c_str());
  const std::string host = a.text(ConduitParam::HostName);
  const int osType = a.integer(ConduitParam::OSType);
  const ConduitClipFormat format = formatFromStream(a.text(ConduitParam::Format));
  setPaths(node, paths, host, osType, format, "setFramePathsEx");
  set(result, "");
  return true;
}

bool getClipFormat(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  return answerForNode("getClipFormat", escapedNode(p), result, [](NodeServer& s, const ConduitNodeId& node) {
    ConduitClipFormat format;
    check(s.getClipFormat(node, format));
    return clipText(format);
  });
}

bool getNbReadAheads(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  return answerForNode("getNbReadAheads", escapedNode(p), result, [](NodeServer& s, const ConduitNodeId& node) {
    int count = 0;
    check(s.getNbReadAheads(node, count));
    return std::to_string(count);
  });
}

// This and the other queries about the daemon are answered from the base API's daemon info and
// never ask the node server, so they also work without one.
bool queryVendor(void*, const rcMethod&, const rcParam::Array&, rcParam& result) {
  debugLine(__LINE__, "Calling queryNodePlugInVendor().");
  set(result, base().daemonInfo().getVendor());
  debugLine(__LINE__, "Finished queryNodePlugInVendor().");
  return true;
}

bool queryVersion(void*, const rcMethod&, const rcParam::Array&, rcParam& result) {
  debugLine(__LINE__, "Calling queryNodePlugInVersion().");
  // Copied once, so that both version numbers come from the same record.
  const ConduitDaemonInfo info = base().daemonInfo();
  // Enough for any two ints: at most 11 characters each, the space and the terminator make 24.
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

// The debug lines leave the id out, unlike the closing lines of most handlers.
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

// Node and filter travel escaped, the stream name does not. The depth is handed to the
// implementation unchanged, which has to decide what it accepts.
bool getMetaData(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  ConduitNodeServerAPI& s = server();
  const ConduitNodeId node(escaped(p, 0).c_str());
  const std::string name = p[1]->stringValue(), filter = escaped(p, 2);
  const int depth = p[3]->intValue();
  debugLine(__LINE__, "Calling getMetaData( %s, %s, %s, %d ).", node.id(), name.c_str(), filter.c_str(), depth);
  std::string data;
  check(s.getMetaData(node, name.c_str(), filter.c_str(), depth, data));
  debugLine(__LINE__, "Finished getMetaData(): %s.", data.c_str());
  set(result, std::move(data));
  return true;
}

const rcParam::Info kSetMetaDataParams[] = {{&Conduit::rcParamString::TYPE, "nodeId"},
                                            {&Conduit::rcParamString::TYPE, "name"},
                                            {&Conduit::rcParamString::TYPE, "metaData"},
                                            {nullptr, nullptr}};

// The metadata is unescaped, so it may hold any character the escaping can carry. There is no
// reply, and the method is registered with the void result type.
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
  return answerForNode("queryMetaDataSupport", escapedNode(p), result,
                       [](NodeServer& s, const ConduitNodeId& node) {
                         std::vector<std::string> streams;
                         check(s.queryMetaDataSupport(node, streams));
                         // The names are joined with commas and the client splits them there, so a
                         // comma in one would turn it into two streams. The names come from the
                         // implementation and not from the client, hence a check and not an error
                         // reply.
                         for (const auto& stream : streams) CO_CHECK(stream.find(',') == std::string::npos);
                         return joined(streams);
                       });
}

bool getStreamId(void*, const rcMethod&, const rcParam::Array& p, rcParam& result) {
  return answerForNode("getStreamId", escapedNode(p), result, [](NodeServer& s, const ConduitNodeId& node) {
    ConduitStr id;
    check(s.getStreamId(node, id));
    // Copied into a string because id ends with this callback, while the reply is set after it.
    return std::string(id.c_str());
  });
}

}  // namespace

// The object built last is the one the handlers use.
ConduitNodeServerAPI::ConduitNodeServerAPI() { nodeServerInstance = this; }

ConduitNodeServerAPI::~ConduitNodeServerAPI() {
  // The exchange needs a variable for the expected value, and overwrites it when the comparison
  // fails; this cannot be used for that directly.
  ConduitNodeServerAPI* self = this;
  // Clears the pointer only if it still names this object, so destroying an older server does not
  // take away a newer one that has replaced it.
  nodeServerInstance.compare_exchange_strong(self, nullptr);
}

// Null when no node server exists; the handlers use server() instead, which throws in that case.
ConduitNodeServerAPI* ConduitNodeServerAPI::instance() { return nodeServerInstance.load(); }

// Fills the compact list from the pairs that getChildren answers. It only appends, so the caller
// must pass an empty list, as sortedChildren does. On failure the list is left untouched and the
// error is the one getChildren set.
bool ConduitNodeServerAPI::listChildren(const ConduitNodeId& node, ConduitChildList& children) {
  Children listed;
  if (!getChildren(node, listed)) return false;
  for (const auto& child : listed) children.add(child.first, child.second);
  return true;
}

void ConduitNodeServerAPI::registerMethods(Conduit::rcServerContext& c) {
  // The handlers reach the server through the global pointer and not through the context.
  // Registering any other object would therefore have its methods answered by a different one.
  CO_CHECK(nodeServerInstance.load() == this && "serverInstance == this");
  const auto& text = Conduit::rcParamString::TYPE;
  const auto& none = Conduit::rcParamVoid::TYPE;
  const rcParam::Info* noParams = rcMethod::dudParamList_;
  // Each row gives the method's name, its handler, the result type and the parameter list. The
  // leading "::" is needed where a handler shares its name with a member of this class: inside a
  // member function the plain name would find the member. The parameter list must match what the
  // handler reads by index, since the handlers do not test how many parameters they were given.
  const rcMethod table[] = {
      {c, ConduitMethod::GetRootNode, ::getRootNode, text, noParams},
      {c, ConduitMethod::GetParentNode, ::getParentNode, text, kNodeAttribs},
      {c, ConduitMethod::CreateNode, createNodeList, text, kCreateNodeParams.data()},
      {c, ConduitMethod::CreateNodeEx, ::createNodeEx, text, kNodeAttribs},
      {c, ConduitMethod::RenameNode, ::renameNode, text, kNodeAttribs},
      {c, ConduitMethod::DestroyNode, ::destroyNode, none, kNodeIdParam},
      {c, ConduitMethod::GetChildren, ::getChildren, text, kNodeIdParam},
      {c, ConduitMethod::GetChildrenEx, ::getChildrenEx, text, kNodeIdParam},
      {c, ConduitMethod::GetNodeType, ::getNodeType, text, kNodeIdParam},
      {c, ConduitMethod::GetNodeTypeStr, ::getNodeTypeStr, text, kNodeIdParam},
      {c, ConduitMethod::GetDisplayName, ::getDisplayName, text, kNodeIdParam},
      {c, ConduitMethod::GetDisplayNameEx, ::getDisplayNameEx, text, kNodeIdParam},
      {c, ConduitMethod::AllocateFramesEx, ::allocateFramesEx, text, kNodeAttribs},
      {c, ConduitMethod::AllocateFrames, allocateFramesList, text, kAllocateParams.data()},
      {c, ConduitMethod::GetFramesEx, ::getFramesEx, text, kNodeIdParam},
      {c, ConduitMethod::GetFrames, getFramesList, text, kNodeIdParam},
      {c, ConduitMethod::GetFramePaths, getFramePathsList, text, kGetFramePathsParams},
      {c, ConduitMethod::GetFramePathsEx, ::getFramePathsEx, text, kNodeAttribs},
      {c, ConduitMethod::SetFramePaths, setFramePathsList, text, kSetFramePathsParams.data()},
      {c, ConduitMethod::SetFramePathsEx, ::setFramePathsEx, text, kNodeAttribs},
      {c, ConduitMethod::GetClipFormat, ::getClipFormat, text, kNodeIdParam},
      {c, ConduitMethod::GetNbReadAheads, ::getNbReadAheads, text, kNodeIdParam},
      {c, ConduitMethod::QueryNodePlugInVendor, queryVendor, text, noParams},
      {c, ConduitMethod::QueryNodePlugInVersion, queryVersion, text, noParams},
      {c, ConduitMethod::QueryNodePlugInProduct, queryProduct, text, noParams},
      {c, ConduitMethod::GetStorageId, ::getStorageId, text, noParams},
      {c, ConduitMethod::GetMetaData, ::getMetaData, text, kGetMetaDataParams},
      {c, ConduitMethod::SetMetaData, ::setMetaData, none, kSetMetaDataParams},
      {c, ConduitMethod::QueryMetaDataSupport, ::queryMetaDataSupport, text, kNodeIdParam},
      {c, ConduitMethod::GetStreamId, ::getStreamId, text, kNodeIdParam},
  };
  // Node operations may take long (a farm's job listing): they run on the context's worker,
  // one at a time, while the loop goes on answering pings, logins and the base methods.
  for (const auto& method : table) c.registerMethod(method, Conduit::rcServerContext::ON_WORKER);
}
