// rcAttrStream: writing and reading the named values of an attribute stream, and its iterator.
#include "rcApi/rcAttrStream.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <strings.h>

#include "loggerBase/CoMsg.h"
#include "osal/CoCheck.h"
#include "osal/CoException.h"
#include "rcApi/rcNumberText.h"

namespace Conduit {

namespace {

void logParseError() {
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Error parsing attribute stream.");
}

// The comparison ignores case, so "TRUE" and "On" count as true. Any other text, the empty one
// included, counts as false rather than as an error.
bool isTrueText(const char* text) {
  static const char* const kTrue[] = {"1", "yes", "on", "true"};
  for (const char* word : kTrue) {
    if (strcasecmp(text, word) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

// ---- ConstIterator ----

rcAttrStream::ConstIterator::ConstIterator() : position_(0) {}

rcAttrStream::ConstIterator::ConstIterator(const rcAttrStream& stream)
    : data_(stream.text_), position_(0) {}

rcAttrStream::ConstIterator::~ConstIterator() = default;

void rcAttrStream::ConstIterator::reset(const rcAttrStream& stream) {
  data_ = stream.text_;
  position_ = 0;
}

// Walks by the counts, so a value may itself hold blanks or text that looks like an entry. In "a 1
// xb 2 yz" the first call returns name 0+1 and value 4+1 and moves the position to 5; the second
// returns name 5+1 and value 9+2 and moves it to 11, the end. On malformed text the position stays
// at the faulty entry, so a further call stops there and logs again.
bool rcAttrStream::ConstIterator::next(unsigned& nameStart, unsigned& nameLength, unsigned& valueStart,
                                       unsigned& valueLength) {
  const size_t size = data_.size();
  for (;;) {
    if (position_ >= size) {
      return false;
    }
    const size_t blank = data_.find(' ', position_);
    if (blank == std::string::npos) {
      return false;  // no further entry: the end of the text, not an error
    }
    size_t p = blank;
    while (p < size && data_[p] == ' ') {
      ++p;
    }
    if (p >= size) {
      logParseError();
      return false;
    }
    const size_t lengthEnd = data_.find(' ', p);
    if (lengthEnd == std::string::npos) {
      logParseError();
      return false;
    }
    // The count: its leading digits, as atoi reads them. A negative count or one that runs
    // past the end of the text would move the walk backwards or out of the text: malformed.
    size_t d = p;
    // A sign is stepped over only when it is a plus. A count without leading digits leaves length
    // at 0 and is read as an empty value.
    if (data_[d] == '+') {
      ++d;
    } else if (data_[d] == '-' && d + 1 < lengthEnd && data_[d + 1] >= '0' && data_[d + 1] <= '9') {
      logParseError();
      return false;
    }
    const size_t valueBegin = lengthEnd + 1;
    // The blank at lengthEnd lies inside the text, so valueBegin is at most size and this cannot
    // wrap below zero. When that blank is the last byte, room is 0 and a count of 0 is the largest
    // accepted.
    const size_t room = size - valueBegin;
    size_t length = 0;
    for (; d < lengthEnd && data_[d] >= '0' && data_[d] <= '9'; ++d) {
      length = length * 10 + static_cast<size_t>(data_[d] - '0');
      // Stopping as soon as the count exceeds the room keeps a long row of digits from overflowing
      // length.
      if (length > room) {
        break;
      }
    }
    if (length > room) {
      logParseError();
      return false;
    }
    nameStart = position_;
    nameLength = static_cast<unsigned>(blank - position_);
    valueStart = static_cast<unsigned>(valueBegin);
    valueLength = static_cast<unsigned>(length);
    // The position moves before the name is tested, so that a dead entry is left behind when the
    // loop goes round again.
    position_ = static_cast<unsigned>(valueBegin + length);
    if (nameLength != 0) {
      return true;
    }
    // A dead entry (blanked name) or text that begins with a blank: skip it.
  }
}

// Searches from the position to the end, then from the start up to where the first search began.
// With entries a, b, c and the position at c, a lookup of a examines c, wraps and matches a,
// leaving the position at b. A hit leaves the position just after the entry, which makes reads in
// written order cheap. With duplicate names, the position decides which one is found. On failure
// the outputs are not set.
bool rcAttrStream::ConstIterator::find(const char* name, unsigned& valueStart, unsigned& valueLength) {
  if (name == nullptr) {
    return false;
  }
  const size_t wantedLength = std::strlen(name);
  const unsigned startPosition = position_;
  bool haveFirst = false;
  unsigned firstEntry = 0;
  unsigned ns, nl, vs, vl;

  auto matches = [&]() { return nl == wantedLength && data_.compare(ns, nl, name, wantedLength) == 0; };

  while (next(ns, nl, vs, vl)) {
    if (!haveFirst) {
      haveFirst = true;
      firstEntry = ns;
    }
    if (matches()) {
      valueStart = vs;
      valueLength = vl;
      return true;
    }
  }
  // Wrap to the start and walk up to the first entry examined above.
  position_ = 0;
  while (next(ns, nl, vs, vl)) {
    // Entries from here on were examined by the first loop. If that loop found no live entry, the
    // starting position serves as the limit instead.
    if (haveFirst ? ns >= firstEntry : ns >= startPosition) {
      break;
    }
    if (matches()) {
      valueStart = vs;
      valueLength = vl;
      return true;
    }
  }
  // Both loops moved the position, so a miss puts it back at the entry where the search began; the
  // next lookup in written order still hits at once.
  position_ = haveFirst ? firstEntry : startPosition;
  return false;
}

// Counts by walking the whole text from the start, so the cost grows with the number of entries,
// dead ones included. On malformed text the count covers the entries before the fault.
int rcAttrStream::ConstIterator::getSize() {
  const unsigned saved = position_;
  position_ = 0;
  int count = 0;
  unsigned ns, nl, vs, vl;
  while (next(ns, nl, vs, vl)) {
    ++count;
  }
  position_ = saved;
  return count;
}

// ---- Iterator ----

rcAttrStream::Iterator::Iterator(rcAttrStream& stream) : ConstIterator(stream), stream_(&stream) {}

rcAttrStream::Iterator::~Iterator() = default;

// Rebinds the iterator as well as refreshing its copy: a later remove edits the stream given here.
void rcAttrStream::Iterator::reset(const rcAttrStream& stream) {
  ConstIterator::reset(stream);
  // The iterator edits the stream it walks; it is only ever built on a modifiable stream.
  stream_ = const_cast<rcAttrStream*>(&stream);
}

// The walk reads the iterator's copy while the edit goes to the stream's text. The reset at the
// top makes the two equal, so that the offsets found in one are valid in the other.
void rcAttrStream::Iterator::remove(const char* name) {
  reset(*stream_);
  if (name != nullptr) {
    const size_t wantedLength = std::strlen(name);
    unsigned ns, nl, vs, vl;
    while (next(ns, nl, vs, vl)) {
      if (nl == wantedLength && data_.compare(ns, nl, name, wantedLength) == 0) {
        // As many blanks go in as the name had bytes, so no other offset shifts. "ab 1 x" becomes
        // "   1 x", where next sees an empty name and uses the count to skip the value.
        stream_->text_.replace(ns, nl, nl, ' ');
        break;
      }
    }
  }
  // Both copies of the text are now out of date: this iterator's, and the one inside the stream
  // that serves its lookups. Without the second refresh the stream would still find the removed
  // entry.
  reset(*stream_);
  stream_->resetPosition();
}

// ---- rcAttrStream ----

rcAttrStream::rcAttrStream() = default;

// Lookups read the iterator's own copy of the text, so it has to be refreshed whenever text_ is
// set; otherwise they would search the empty text it was built with.
rcAttrStream::rcAttrStream(const char* text) : text_(text != nullptr ? text : "") { resetPosition(); }

rcAttrStream::rcAttrStream(const std::string& text) : text_(text) { resetPosition(); }

rcAttrStream::rcAttrStream(const rcAttrStream& other) : text_(other.text_) { resetPosition(); }

rcAttrStream& rcAttrStream::operator=(const rcAttrStream& other) {
  if (this != &other) {
    text_ = other.text_;
    // Takes over the other stream's lookup position along with its copy of the text, whereas the
    // copy constructor starts at position 0.
    iterator_ = other.iterator_;
  }
  return *this;
}

rcAttrStream::~rcAttrStream() = default;

void rcAttrStream::setStream(const std::string& text) {
  text_ = text;
  resetPosition();
}

// A replaced value moves to the end of the text: setting b to "q" in "b 2 yz" gives "  2 yzb 1 q".
// A name holding a blank is refused before the removal, because a reader would end the name at
// that blank; an earlier entry is then untouched.
void rcAttrStream::addStringValue(const char* name, const char* value) {
  CO_CHECK(name != nullptr);
  CO_CHECK(value != nullptr);
  if (const char* blank = std::strchr(name, ' ')) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Illegal character: '%c' in attribute '%s'.", *blank,
                                                          name);
    return;
  }
  Iterator(*this).remove(name);
  appendEntry(text_, name, value, std::strlen(value));
  // The refresh inside remove came before the append, so the stream's iterator does not know the
  // new entry yet.
  resetPosition();
}

// Works on a bare string and refreshes no iterator. A stream sees the result once it is given the
// text, for instance through setStream. The length is the number of value bytes, which next relies
// on to find the following entry.
void rcAttrStream::appendEntry(std::string& text, const char* name, const char* value, size_t length) {
  text += name;
  text += ' ';
  text += NumberText::formatUnsigned(length);
  text += ' ';
  text.append(value, length);
}

void rcAttrStream::addIntValue(const char* name, int value) {
  addStringValue(name, NumberText::formatInt(value).c_str());
}

void rcAttrStream::addFloatValue(const char* name, float value) {
  addStringValue(name, NumberText::formatGeneral(value).c_str());
}

// Stored as hexadecimal text, so it has to be read back with getUInt32Value or getUInt64Value;
// getIntValue and getUIntValue go through parseInt instead.
void rcAttrStream::addUInt32Value(const char* name, unsigned value) {
  addStringValue(name, NumberText::formatHex(value).c_str());
}

void rcAttrStream::addUInt64Value(const char* name, uint64_t value) {
  addStringValue(name, NumberText::formatHex(value).c_str());
}

void rcAttrStream::addBoolValue(const char* name, bool value) { addStringValue(name, value ? "1" : "0"); }

bool rcAttrStream::getStringValue(const char* name, std::string& value) const {
  unsigned start, length;
  if (!iterator_.find(name, start, length)) {
    return false;
  }
  // The offsets belong to the iterator's copy of the text, so the bytes are taken from there. When
  // the name is missing, value keeps what it held.
  value.assign(iterator_.getData(), start, length);
  return true;
}

bool rcAttrStream::getStringValue(const char* name, char* buffer, unsigned size) const {
  CO_CHECK(buffer != nullptr && size >= 1);
  unsigned start, length;
  if (!iterator_.find(name, start, length)) {
    return false;
  }
  // Keeps one byte for the terminator: with size 4, "abcdef" is stored as "abc". The result is
  // true for a cut value too, so a caller cannot tell from it that bytes were lost.
  const unsigned copied = std::min(length, size - 1);
  std::memcpy(buffer, iterator_.getData().data() + start, copied);
  buffer[copied] = '\0';
  return true;
}

bool rcAttrStream::getShortValue(const char* name, char (&buffer)[64]) const {
  return getStringValue(name, buffer, sizeof buffer);
}

bool rcAttrStream::getIntValue(const char* name, int& value) const {
  char buffer[64];
  if (!getShortValue(name, buffer)) {
    return false;
  }
  const long long v = NumberText::parseInt(buffer);
  // A parsed number outside the range of int is held at the nearest limit: 3000000000 gives
  // 2147483647.
  value = static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
  return true;
}

bool rcAttrStream::getUIntValue(const char* name, unsigned& value) const {
  char buffer[64];
  if (!getShortValue(name, buffer)) {
    return false;
  }
  // Converts modulo the range of unsigned instead of clamping, so a stored -1 reads as 4294967295.
  value = static_cast<unsigned>(NumberText::parseInt(buffer));
  return true;
}

bool rcAttrStream::getUInt32Value(const char* name, unsigned& value) const {
  char buffer[64];
  if (!getShortValue(name, buffer)) {
    return false;
  }
  // A wider number, such as one written by addUInt64Value, gives UINT_MAX rather than its low 32
  // bits.
  value = static_cast<unsigned>(std::min<unsigned long long>(NumberText::parseHex(buffer), UINT_MAX));
  return true;
}

bool rcAttrStream::getUInt64Value(const char* name, uint64_t& value) const {
  char buffer[64];
  if (!getShortValue(name, buffer)) {
    return false;
  }
  value = NumberText::parseHex(buffer);
  return true;
}

bool rcAttrStream::getUCharValue(const char* name, unsigned char& value) const {
  char buffer[64];
  if (!getShortValue(name, buffer)) {
    return false;
  }
  // Keeps the low eight bits: 300 reads as 44 and -1 as 255.
  value = static_cast<unsigned char>(NumberText::parseInt(buffer) & 0xFF);
  return true;
}

bool rcAttrStream::getFloatValue(const char* name, float& value) const {
  char buffer[64];
  if (!getShortValue(name, buffer)) {
    return false;
  }
  value = static_cast<float>(NumberText::parseFloat(buffer));
  return true;
}

// The return value tells whether the name exists, not what it holds: an entry with unknown text
// returns true and sets value to false.
bool rcAttrStream::getBoolValue(const char* name, bool& value) const {
  char buffer[64];
  if (!getShortValue(name, buffer)) {
    return false;
  }
  value = isTrueText(buffer);
  return true;
}

// A stream whose entries are all dead counts as empty although its text is not. The local iterator
// leaves the stream's lookup position alone.
bool rcAttrStream::isEmpty() const {
  ConstIterator it(*this);
  unsigned ns, nl, vs, vl;
  return !it.next(ns, nl, vs, vl);
}

// Entries may stand in a different order, and dead ones do not count. When the order is the same,
// find hits on its first step for each name, so the comparison stays close to a single walk.
bool rcAttrStream::operator==(const rcAttrStream& other) const {
  if (text_ == other.text_) {
    return true;
  }
  ConstIterator mine(*this);
  ConstIterator theirs(other);
  // The loop below checks only that this stream's entries are in the other; without the count, {a}
  // would equal {a, b}.
  if (mine.getSize() != theirs.getSize()) {
    return false;
  }
  unsigned ns, nl, vs, vl;
  while (mine.next(ns, nl, vs, vl)) {
    const std::string name = mine.getData().substr(ns, nl);
    unsigned os, ol;
    if (!theirs.find(name.c_str(), os, ol)) {
      return false;
    }
    if (ol != vl || theirs.getData().compare(os, ol, mine.getData(), vs, vl) != 0) {
      return false;
    }
  }
  return true;
}

void rcAttrStream::dump() const {
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postUser)("Attribute Stream Dump");
  ConstIterator it(*this);
  unsigned ns, nl, vs, vl;
  while (it.next(ns, nl, vs, vl)) {
    const char* data = it.getData().data();
    // Names and values are not terminated inside the text, so the precision limits what is printed
    // to the entry's own bytes.
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postUser)("'%.*s': '%.*s'", static_cast<int>(nl), data + ns,
                                                         static_cast<int>(vl), data + vs);
  }
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postUser)("Attribute Stream Dump Done");
}

std::string rcAttrStream::toPrettyString(int width) const {
  // The cut below keeps width - 3 bytes of the value, which must not become negative.
  if (width < 3) {
    width = 3;
  }
  std::string line;
  ConstIterator it(*this);
  unsigned ns, nl, vs, vl;
  while (it.next(ns, nl, vs, vl)) {
    const std::string& data = it.getData();
    std::string item = data.substr(ns, nl);
    item += "='";
    item.append(data, vs, vl);
    item += '\'';
    // An uncut item is the name, the value and three bytes of punctuation, so it exceeds this
    // exactly when the value is longer than width. With width 10, a value of 12 bytes keeps its
    // first 7 and gets "...", which again makes 10.
    const size_t longest = static_cast<size_t>(nl) + static_cast<size_t>(width) + 3;
    if (item.size() > longest) {
      item.resize(static_cast<size_t>(nl) + static_cast<size_t>(width) - 1);
      item += "...'";
    }
    // Line breaks and tabs become blanks so that the result stays on one line; other bytes pass
    // unchanged.
    std::replace_if(item.begin(), item.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
    if (!line.empty()) {
      line += ' ';
    }
    line += item;
  }
  return line;
}

void rcAttrStream::prettyDump(int width) const {
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postUser)("Attribute Stream Pretty Dump");
  // The text goes through "%s" because values may hold percent signs, which must not be read as
  // format directives.
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postUser)("%s", toPrettyString(width).c_str());
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postUser)("Attribute Stream Pretty Dump Done");
}

}  // namespace Conduit
