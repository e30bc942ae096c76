// ConduitNodeClientAPI: the client's node calls in both generations, with the string-list
// encoding and the clip-format texts of the positional methods.
#include "ConduitNodeClientAPI.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "ConduitClient.h"
#include "ConduitOS.h"
#include "ConduitWireNames.h"
#include "rcApi/rcAttrStream.h"
#include "rcApi/rcParam.h"

using Conduit::rcAttrStream;

namespace {

// printf's %g (six significant digits) without the locale's decimal mark.
std::string realText(double v) {
  // Six significant digits fit the buffer with room to spare, so the error code is not looked at.
  // 23.976024 becomes "23.976" and 1.0 becomes "1". to_chars writes no terminating zero, hence the
  // string is built from the two pointers.
  char buffer[64];
  auto r = std::to_chars(buffer, buffer + sizeof(buffer), v, std::chars_format::general, 6);
  return std::string(buffer, r.ptr);
}

std::string quoted(const char* text) {
  return Conduit::rcParamStringToEscapedString(text != nullptr ? text : "").getEscapedString();
}

// The node-id parameter: bare unless it holds a blank.
std::string idParam(const ConduitNodeId& node) {
  return std::strchr(node.id(), ' ') != nullptr ? quoted(node.id()) : std::string(node.id());
}

// Appends the fields to out and keeps empty ones: "a,,b" gives three items, the middle one empty,
// and "a," gives two.
void splitCommas(const std::string& reply, std::vector<std::string>& out) {
  // Without this return an empty reply would give one empty item, which getFrames would turn into
  // a frame with an empty id instead of an empty list.
  if (reply.empty()) return;
  size_t start = 0;
  for (;;) {
    size_t comma = reply.find(',', start);
    out.push_back(reply.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

// Reads a decimal integer at text[pos] (sign allowed, leading digits); false when none.
bool readInt(const std::string& text, size_t pos, long long& value) {
  // Text after the digits is ignored, so "12ab" reads as 12. With no digits, or a number too large
  // for long long, the result is false and value keeps what it held.
  const char* begin = text.c_str() + pos;
  const char* end = text.c_str() + text.size();
  while (begin < end && *begin == ' ') ++begin;
  // std::from_chars accepts a minus sign but not a plus, so the plus is stepped over here.
  if (begin < end && *begin == '+') ++begin;
  auto r = std::from_chars(begin, end, value);
  return r.ec == std::errc();
}

// One blank-delimited word starting at pos (blanks before it skipped); pos moves past it.
bool nextWord(const std::string& text, size_t& pos, std::string& word) {
  while (pos < text.size() && text[pos] == ' ') ++pos;
  if (pos >= text.size()) return false;
  size_t end = text.find(' ', pos);
  if (end == std::string::npos) end = text.size();
  word = text.substr(pos, end - pos);
  // pos is left on the blank after the word, or at the end of the text; the next call skips that
  // blank. Callers can therefore chain calls with one pos and then take the rest of the text from
  // it.
  pos = end;
  return true;
}

}  // namespace

// Writes the item count, then each item behind its length in bytes: {"ab", "c d"} becomes "2 2 ab3
// c d". As the length marks the end of an item, items may hold blanks and commas. An empty list is
// "0 ".
void ConduitSetStrList(const std::vector<std::string>& list, std::string& text) {
  text.clear();
  // Just an estimate from the first item's length, with 12 bytes for each length and its blank;
  // longer items make the string grow as usual.
  if (!list.empty()) text.reserve(list.size() * (list[0].size() + 12) + 8);
  text += std::to_string(list.size()) + " ";
  for (const std::string& item : list) text += std::to_string(item.size()) + " " + item;
}

// Reads the text of ConduitSetStrList. For "2 2 ab3 c d" the count is 2, the first length 2 takes
// "ab" and moves pos to 6, and the length 3 found there takes "c d" and reaches the end. On false
// the list may already hold the items read before the failure.
bool ConduitGetStrList(const std::string& text, std::vector<std::string>& list) {
  list.clear();
  size_t blank = text.find(' ');
  long long count = 0;
  if (blank == std::string::npos || !readInt(text.substr(0, blank), 0, count) || count < 0) return false;
  size_t pos = blank + 1;
  if (count == 0) return pos >= text.size();  // "0 " is the empty list
  if (pos >= text.size()) return false;
  long long read = 0;
  while (pos < text.size()) {
    size_t b = text.find(' ', pos);
    long long length = 0;
    // The sign has to be checked before the casts to size_t below, where a negative length would
    // turn into a huge one.
    if (b == std::string::npos || !readInt(text.substr(pos, b - pos), 0, length) || length <= 0) return false;
    if (read >= count) return false;  // more items than announced
    size_t start = b + 1;
    // A length beyond the end of the text is cut to what is left, so "1 9 abc" yields the single
    // item "abc" and still succeeds.
    size_t take = static_cast<size_t>(length) < text.size() - std::min(start, text.size())
                      ? static_cast<size_t>(length)
                      : text.size() - std::min(start, text.size());
    list.push_back(text.substr(std::min(start, text.size()), take));
    ++read;
    // Leaving the loop here, before pos is advanced, means the addition below runs only with a
    // length smaller than the text left, so it cannot overflow.
    if (static_cast<unsigned long long>(length) >= text.size() - std::min(start, text.size())) break;
    pos = start + static_cast<size_t>(length);
  }
  // Items beyond the count were refused in the loop; this catches a text that ends before the
  // announced count is reached.
  return read == count;
}

// Ten fields separated by blanks, then the escaped metadata. The order is the one
// ConduitParseClipFormatReply reads by position, so a field added or moved here has to change
// there too. A format of 1920 by 1080 with 8 bits and 3 channels starts "1920 1080 8 3".
std::string ConduitClipFormatText(const ConduitClipFormat& f) {
  std::string text = std::to_string(f.width()) + " " + std::to_string(f.height()) + " " +
                     std::to_string(f.bitsPerPixel()) + " " + std::to_string(f.numChannels()) + " " +
                     std::to_string(f.frameBufferSize()) + " " + realText(f.pixelRatio()) + " " +
                     realText(f.frameRate()) + " " + f.formatTag() + " " + std::to_string(f.scanFormat()) + " " +
                     f.metaDataTag() + " ";
  return text + quoted(f.metaData());
}

// Words 0 to 4 are the integers, 5 and 6 the pixel ratio and frame rate, 7 the format tag, 8 the
// scan format and 9 the metadata tag; the rest is metadata. The setters run after the last check,
// so a rejected reply leaves the format as it was.
bool ConduitParseClipFormatReply(const std::string& reply, ConduitClipFormat& format) {
  size_t pos = 0;
  std::string words[10];
  for (auto& w : words)
    if (!nextWord(reply, pos, w)) return false;
  long long ints[5];
  for (int i = 0; i < 5; ++i)
    if (!readInt(words[i], 0, ints[i])) return false;
  float reals[2];
  for (int i = 0; i < 2; ++i) {
    // Like realText, this does not depend on the locale: the decimal mark is a point even where
    // the system uses a comma.
    auto r = std::from_chars(words[5 + i].data(), words[5 + i].data() + words[5 + i].size(), reals[i]);
    if (r.ec != std::errc()) return false;
  }
  long long scan = 0;
  if (!readInt(words[8], 0, scan)) return false;
  // A tag of more than 255 bytes fails the whole reply, while metadata that is too long is merely
  // cut below.
  if (words[7].size() > 255 || words[9].size() > 255) return false;
  while (pos < reply.size() && reply[pos] == ' ') ++pos;
  // All that is left belongs to the metadata, blanks included, up to 4095 bytes. pos is at most
  // the size of the reply, so substr cannot throw and gives an empty text when nothing follows the
  // tag.
  std::string meta = reply.substr(pos, 4095);
  format.setWidth(static_cast<int>(ints[0]));
  format.setHeight(static_cast<int>(ints[1]));
  format.setBitsPerPixel(static_cast<int>(ints[2]));
  format.setNumChannels(static_cast<int>(ints[3]));
  format.setFrameBufferSize(static_cast<int>(ints[4]));
  format.setPixelRatio(reals[0]);
  format.setFrameRate(reals[1]);
  format.setFormatTag(words[7].c_str());
  format.setScanFormat(static_cast<ConduitClipFormat::ScanFormat>(scan));
  format.setMetaDataTag(words[9].c_str());
  format.setMetaData(meta.c_str());
  return true;
}

// The methods below reach the server through this one place. An exception derived from
// std::exception ends here: its text becomes the last error and the caller sees false. Callers
// therefore touch their outputs only after a true result.
bool ConduitNodeClientAPI::call(const char* method, const std::string& value, std::string& reply) {
  try {
    connection_->call(method, value.c_str(), true, reply, TIMEOUT_MS);
    return true;
  } catch (const std::exception& e) {
    setLastError(e.what());
    return false;
  }
}

// Refuses an id with a comma, the character that separates items in the positional lists, before
// anything is sent. The Ex methods do without this check, as they pass the id as a named entry or
// as the whole value.
bool ConduitNodeClientAPI::checkId(const ConduitNodeId& node) {
  if (std::strchr(node.id(), ',') == nullptr) return true;
  setLastError(std::string("Invalid node id: '") + node.id() + "'.");
  return false;
}

bool ConduitNodeClientAPI::getRootNode(ConduitNodeId& root) {
  std::string reply;
  if (!call(ConduitMethod::GetRootNode, "", reply)) return false;
  root.setId(reply.c_str());
  return true;
}

bool ConduitNodeClientAPI::getParentNode(const ConduitNodeId& node, ConduitNodeId& parent) {
  rcAttrStream s;
  s.addStringValue(ConduitParam::Node, node.id());
  std::string reply;
  if (!call(ConduitMethod::GetParentNode, s.getStreamStr(), reply)) return false;
  parent.setId(reply.c_str());
  return true;
}

// node is both input and output: the reply is stored as its id. Other copies of the old id held by
// the caller are not updated.
bool ConduitNodeClientAPI::renameNode(ConduitNodeId& node, const char* name) {
  rcAttrStream s;
  s.addStringValue(ConduitParam::Node, node.id());
  s.addStringValue(ConduitParam::DisplayName, ConduitLocaleToUtf8(name).c_str());
  std::string reply;
  if (!call(ConduitMethod::RenameNode, s.getStreamStr(), reply)) return false;
  node.setId(reply.c_str());
  return true;
}

bool ConduitNodeClientAPI::destroyNode(const ConduitNodeId& node) {
  std::string reply;
  return call(ConduitMethod::DestroyNode, idParam(node), reply);
}

// For the reply "1,A,2,B,3" the result is the pairs (1, A) and (2, B); the last 3 has no name and
// is dropped. The caller's list is cleared only once the call has succeeded.
bool ConduitNodeClientAPI::getChildren(const ConduitNodeId& node, Children& children) {
  if (!checkId(node)) return false;
  std::string reply;
  if (!call(ConduitMethod::GetChildren, idParam(node), reply)) return false;
  // Id and name pairs between commas (a lone id at the end is left out), each text made once:
  // a farm's job list has a hundred thousand of them.
  children.clear();
  const char* at = reply.data();
  const char* const end = at + reply.size();
  size_t commas = 0;
  // Counting the commas first lets the list be reserved once. When a comma is the last byte, the
  // next search covers zero bytes and ends the loop.
  for (const char* c = at; (c = static_cast<const char*>(std::memchr(c, ',', static_cast<size_t>(end - c)))) != nullptr;
       ++c) {
    ++commas;
  }
  // n commas separate n + 1 texts, and two texts make a child: 3 commas reserve 2 places.
  children.reserve((commas + 1) / 2);
  // Returns the text up to the next comma and moves the pointer past it. After the last text the
  // pointer becomes null, which is how the loop below tells the end from an empty text following a
  // final comma.
  auto next = [&](const char*& from) {
    const char* comma = static_cast<const char*>(std::memchr(from, ',', static_cast<size_t>(end - from)));
    const char* stop = comma != nullptr ? comma : end;
    std::string token(from, stop);
    from = comma != nullptr ? comma + 1 : nullptr;
    return token;
  };
  while (at != nullptr && !reply.empty()) {
    std::string id = next(at);
    // No comma followed the id, so there is no name to pair it with; calling next again would
    // search from a null pointer.
    if (at == nullptr) break;
    children.emplace_back(std::move(id), next(at));
  }
  return true;
}

// The reply is two integers: "1 3" gives CLIP_NODE and type 3. Both are parsed before either
// output is written.
bool ConduitNodeClientAPI::getNodeType(const ConduitNodeId& node, NodeType& kind, int& type) {
  std::string reply;
  if (!call(ConduitMethod::GetNodeType, idParam(node), reply)) return false;
  size_t pos = 0;
  std::string a, b;
  long long k = 0, t = 0;
  if (!nextWord(reply, pos, a) || !nextWord(reply, pos, b) || !readInt(a, 0, k) || !readInt(b, 0, t)) {
    setLastError("Invalid node type reply: '" + reply + "'");
    return false;
  }
  // Every value other than 1 counts as a plain node, so an unfamiliar kind is not an error.
  kind = k == 1 ? CLIP_NODE : NODE;
  type = static_cast<int>(t);
  return true;
}

bool ConduitNodeClientAPI::getNodeTypeStr(const ConduitNodeId& node, std::string& type) {
  std::string reply;
  if (!call(ConduitMethod::GetNodeTypeStr, idParam(node), reply)) return false;
  type = reply;
  return true;
}

// The name is handed over as received, whereas getDisplayNameEx converts its reply from UTF-8 to
// the locale.
bool ConduitNodeClientAPI::getDisplayName(const ConduitNodeId& node, std::string& name) {
  if (!checkId(node)) return false;
  std::string reply;
  if (!call(ConduitMethod::GetDisplayName, idParam(node), reply)) return false;
  name = reply;
  return true;
}

// The new frames are added behind those already in the vector; getFrames, in contrast, replaces
// the contents.
bool ConduitNodeClientAPI::allocateFrames(const ConduitNodeId& node, int count, const ConduitClipFormat& format,
                                          std::vector<ConduitFrameId>& frames) {
  if (!checkId(node)) return false;
  std::string reply;
  const std::string value = idParam(node) + " " + std::to_string(count) + " " + ConduitClipFormatText(format);
  if (!call(ConduitMethod::AllocateFrames, value, reply)) return false;
  std::vector<std::string> items;
  splitCommas(reply, items);
  for (const auto& i : items) frames.emplace_back(i.c_str());
  return true;
}

bool ConduitNodeClientAPI::getFrames(const ConduitNodeId& node, std::vector<ConduitFrameId>& frames) {
  if (!checkId(node)) return false;
  std::string reply;
  if (!call(ConduitMethod::GetFrames, idParam(node), reply)) return false;
  std::vector<std::string> items;
  splitCommas(reply, items);
  frames.clear();
  for (const auto& i : items) frames.emplace_back(i.c_str());
  return true;
}

bool ConduitNodeClientAPI::getFramePaths(const ConduitNodeId& node, std::vector<std::string>& paths) {
  if (!checkId(node)) return false;
  // The value names this machine's host, system type and system version after the node. The
  // version stands between quote marks so that blanks in it stay within one field.
  std::string value = idParam(node) + " " + ConduitOS::getHostName().c_str() + " " +
                      std::to_string(ConduitOS::getOSType()) + " \"" + ConduitOS::getOSVersion().c_str() + "\"";
  std::string reply;
  if (!call(ConduitMethod::GetFramePaths, value, reply)) return false;
  paths.clear();
  splitCommas(reply, paths);
  return true;
}

// The paths form one field joined by commas, with the host, system and clip format behind it.
// setFramePathsEx sends them as a counted list instead, where commas and blanks are ordinary
// bytes.
bool ConduitNodeClientAPI::setFramePaths(const ConduitNodeId& node, const std::vector<std::string>& paths,
                                         const ConduitClipFormat& format) {
  if (!checkId(node)) return false;
  std::string value = idParam(node) + " ";
  for (size_t i = 0; i < paths.size(); ++i) value += (i > 0 ? "," : "") + paths[i];
  value += std::string(" ") + ConduitOS::getHostName().c_str() + " " + std::to_string(ConduitOS::getOSType()) + " " +
           ConduitOS::getOSVersion().c_str() + " " + ConduitClipFormatText(format);
  std::string reply;
  return call(ConduitMethod::SetFramePaths, value, reply);
}

bool ConduitNodeClientAPI::getClipFormat(const ConduitNodeId& node, ConduitClipFormat& format) {
  std::string reply;
  if (!call(ConduitMethod::GetClipFormat, idParam(node), reply)) return false;
  // Parsing works on a copy, and the caller's format is replaced only when the whole reply has
  // been accepted.
  ConduitClipFormat parsed = format;
  if (!ConduitParseClipFormatReply(reply, parsed)) {
    // The reply may carry long metadata, so the message quotes at most its first 256 bytes.
    setLastError("Invalid clip format: '" + reply.substr(0, 256) + "'");
    return false;
  }
  format = parsed;
  return true;
}

bool ConduitNodeClientAPI::getNbReadAheads(const ConduitNodeId& node, int& count) {
  std::string reply;
  if (!call(ConduitMethod::GetNbReadAheads, idParam(node), reply)) return false;
  long long n = 0;
  // A reply without a readable number counts as 0 and the method still returns true; false means
  // that the call itself failed.
  count = readInt(reply, 0, n) ? static_cast<int>(n) : 0;
  return true;
}

bool ConduitNodeClientAPI::getMetaData(const ConduitNodeId& node, const char* stream, const char* filter, int depth,
                                       std::string& data) {
  // A null filter is treated as an empty one. The field keeps its place between two blanks, as in
  // "id stream  2", so the depth stays last. Only a filter holding a blank is escaped.
  std::string f = filter != nullptr ? filter : "";
  if (f.find(' ') != std::string::npos) f = quoted(f.c_str());
  std::string value = idParam(node) + " " + (stream != nullptr ? stream : "") + " " + f + " " + std::to_string(depth);
  std::string reply;
  if (!call(ConduitMethod::GetMetaData, value, reply)) return false;
  // A document may be tens of megabytes: handed over, not copied.
  data = std::move(reply);
  return true;
}

// The data is escaped in every case, unlike the filter of getMetaData, and null data is sent as
// empty text.
bool ConduitNodeClientAPI::setMetaData(const ConduitNodeId& node, const char* stream, const char* data) {
  std::string value = idParam(node) + " " + (stream != nullptr ? stream : "") + " " + quoted(data);
  std::string reply;
  return call(ConduitMethod::SetMetaData, value, reply);
}

bool ConduitNodeClientAPI::queryMetaDataSupport(const ConduitNodeId& node, std::vector<std::string>& streams) {
  std::string reply;
  if (!call(ConduitMethod::QueryMetaDataSupport, idParam(node), reply)) return false;
  streams.clear();
  splitCommas(reply, streams);
  return true;
}

bool ConduitNodeClientAPI::getStreamId(const ConduitNodeId& node, ConduitStr& streamId) {
  std::string reply;
  if (!call(ConduitMethod::GetStreamId, idParam(node), reply)) return false;
  streamId = reply.c_str();
  return true;
}

// Builds the positional value of parent, name, kind, type and clip format. A null type leaves an
// empty field, and the name is sent without the UTF-8 conversion createNodeEx makes.
bool ConduitNodeClientAPI::createNode(const ConduitNodeId& parent, const char* name, NodeType kind, const char* type,
                                      const ConduitClipFormat& format, ConduitNodeId& newId) {
  if (!checkId(parent)) return false;
  std::string value = idParam(parent) + " " + quoted(name) + " " + std::to_string(static_cast<int>(kind)) + " " +
                      (type != nullptr ? type : "") + " " + ConduitClipFormatText(format);
  std::string reply;
  if (!call(ConduitMethod::CreateNode, value, reply)) return false;
  newId.setId(reply.c_str());
  return true;
}

bool ConduitNodeClientAPI::createNodeEx(const ConduitNodeId& parent, const char* name, NodeType kind,
                                        const char* type, const ConduitClipFormat& format, ConduitNodeId& newId) {
  rcAttrStream s;
  s.addStringValue(ConduitParam::Parent, parent.id());
  s.addStringValue(ConduitParam::DisplayName, ConduitLocaleToUtf8(name).c_str());
  s.addIntValue(ConduitParam::Type, static_cast<int>(kind));
  // An absent type is left out of the stream altogether, which named entries allow; createNode has
  // to keep an empty field in its place.
  if (type != nullptr && type[0] != '\0') s.addStringValue(ConduitParam::ExType, type);
  s.addStringValue(ConduitParam::Format, ConduitClipFormatStream(format).c_str());
  std::string reply;
  if (!call(ConduitMethod::CreateNodeEx, s.getStreamStr(), reply)) return false;
  newId.setId(reply.c_str());
  return true;
}

namespace {
// The Ex list replies: "0 " is an empty list; any other rejection is a failure.
bool readExList(ConduitNodeInterface& api, const std::string& reply, std::vector<std::string>& items,
                const char* error) {
  // An entirely empty reply fails here because it has no count, while splitCommas takes it as an
  // empty list.
  if (ConduitGetStrList(reply, items)) return true;
  api.setLastError(error);
  return false;
}

// The same three facts about this machine that the positional path calls send, here as named
// entries shared by getFramePathsEx and setFramePathsEx.
void osItems(rcAttrStream& s) {
  s.addStringValue(ConduitParam::HostName, ConduitOS::getHostName().c_str());
  s.addIntValue(ConduitParam::OSType, ConduitOS::getOSType());
  s.addStringValue(ConduitParam::OSVersion, ConduitOS::getOSVersion().c_str());
}
}  // namespace

// As in allocateFrames, the new frames are appended. They are decoded into a local list first, so
// a malformed reply adds nothing to the caller's vector.
bool ConduitNodeClientAPI::allocateFramesEx(const ConduitNodeId& node, int count, const ConduitClipFormat& format,
                                            std::vector<ConduitFrameId>& frames) {
  rcAttrStream s;
  s.addStringValue(ConduitParam::Node, node.id());
  s.addIntValue(ConduitParam::NumFrames, count);
  s.addStringValue(ConduitParam::Format, ConduitClipFormatStream(format).c_str());
  std::string reply;
  if (!call(ConduitMethod::AllocateFramesEx, s.getStreamStr(), reply)) return false;
  std::vector<std::string> items;
  if (!readExList(*this, reply, items, "Invalid frame list")) return false;
  for (const auto& i : items) frames.emplace_back(i.c_str());
  return true;
}

bool ConduitNodeClientAPI::getFramesEx(const ConduitNodeId& node, std::vector<ConduitFrameId>& frames) {
  rcAttrStream s;
  s.addStringValue(ConduitParam::Node, node.id());
  std::string reply;
  if (!call(ConduitMethod::GetFramesEx, s.getStreamStr(), reply)) return false;
  std::vector<std::string> items;
  if (!readExList(*this, reply, items, "Invalid frame list")) return false;
  frames.clear();
  for (const auto& i : items) frames.emplace_back(i.c_str());
  return true;
}

// The node's id goes under the Parent name, as in setFramePathsEx, whereas the frame calls use the
// Node name; the two are not interchangeable in the stream.
bool ConduitNodeClientAPI::getFramePathsEx(const ConduitNodeId& node, std::vector<std::string>& paths) {
  rcAttrStream s;
  s.addStringValue(ConduitParam::Parent, node.id());
  osItems(s);
  std::string reply;
  if (!call(ConduitMethod::GetFramePathsEx, s.getStreamStr(), reply)) return false;
  std::vector<std::string> items;
  if (!readExList(*this, reply, items, "Invalid file list")) return false;
  paths = items;
  return true;
}

bool ConduitNodeClientAPI::setFramePathsEx(const ConduitNodeId& node, const std::vector<std::string>& paths,
                                           const ConduitClipFormat& format) {
  rcAttrStream s;
  s.addStringValue(ConduitParam::Parent, node.id());
  std::string list;
  // The list is a text of its own inside one entry: "/a.dpx" and "/b.dpx" become "2 6 /a.dpx6
  // /b.dpx".
  ConduitSetStrList(paths, list);
  s.addStringValue(ConduitParam::Paths, list.c_str());
  osItems(s);
  s.addStringValue(ConduitParam::Format, ConduitClipFormatStream(format).c_str());
  std::string reply;
  return call(ConduitMethod::SetFramePathsEx, s.getStreamStr(), reply);
}

bool ConduitNodeClientAPI::getStorageId(std::string& id) {
  std::string reply;
  if (!call(ConduitMethod::GetStorageId, "", reply)) return false;
  id = reply;
  return true;
}

// The id is the whole value, so a blank in it needs no escaping. The reply is converted from UTF-8
// in place before it is handed over.
bool ConduitNodeClientAPI::getDisplayNameEx(const ConduitNodeId& node, std::string& name) {
  std::string reply;
  if (!call(ConduitMethod::GetDisplayNameEx, node.id(), reply)) return false;
  ConduitUtf8ToLocale(reply);
  name = reply;
  return true;
}

// The reply is a stream whose values are themselves streams, one per child. The list is cleared
// before the parsing, so when an entry turns out invalid the result is false and the children read
// before it remain in the list.
bool ConduitNodeClientAPI::getChildrenEx(const ConduitNodeId& node, Children& children) {
  std::string reply;
  if (!call(ConduitMethod::GetChildrenEx, node.id(), reply)) return false;
  children.clear();
  rcAttrStream list(reply);
  rcAttrStream::ConstIterator it(list);
  unsigned ns, nl, vs, vl;
  while (it.next(ns, nl, vs, vl)) {
    // vs and vl are the start and length of the entry's value within the iterator's data. The
    // entry's name is not looked at, so the children come in stream order.
    rcAttrStream child(it.getData().substr(vs, vl));
    std::string id, name;
    if (!child.getStringValue(ConduitParam::Id, id) || !child.getStringValue(ConduitParam::DisplayName, name)) {
      setLastError("Invalid children list");
      return false;
    }
    ConduitUtf8ToLocale(name);
    children.emplace_back(id, name);
  }
  return true;
}

bool ConduitNodeClientAPI::queryNodePlugInVendor(std::string& vendor) {
  std::string reply;
  if (!call(ConduitMethod::QueryNodePlugInVendor, "", reply)) return false;
  vendor = reply;
  return true;
}

bool ConduitNodeClientAPI::queryNodePlugInProduct(std::string& product) {
  std::string reply;
  if (!call(ConduitMethod::QueryNodePlugInProduct, "", reply)) return false;
  product = reply;
  return true;
}

// Expects two words separated by a blank: "2 1" gives major 2 and minor 1. A reply of "2.1" is a
// single word and is reported as invalid, with both outputs unchanged.
bool ConduitNodeClientAPI::queryNodePlugInVersion(int& major, int& minor) {
  std::string reply;
  if (!call(ConduitMethod::QueryNodePlugInVersion, "", reply)) return false;
  size_t pos = 0;
  std::string a, b;
  long long x = 0, y = 0;
  if (!nextWord(reply, pos, a) || !nextWord(reply, pos, b) || !readInt(a, 0, x) || !readInt(b, 0, y)) {
    setLastError("Invalid version reply: '" + reply + "'");
    return false;
  }
  major = static_cast<int>(x);
  minor = static_cast<int>(y);
  return true;
}
