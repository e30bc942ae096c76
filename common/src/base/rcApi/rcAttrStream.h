// rcAttrStream: the named-value text in which nearly every value of the remote-call protocol
// travels (login record, daemon information, discovery messages, node-call arguments).
//
// Text format (every byte counts): entries written back to back, each one
//     <name> SP <decimal byte count> SP <exactly that many value bytes>
// with no separator before the next entry's name. A name is a non-empty run of bytes without a
// blank; the value may hold any byte but NUL, since its extent comes from the count alone.
// Replacing or removing an entry overwrites its name with blanks: the entry stays in the text
// as a dead entry that every walk skips, so the text never shrinks (only setStream or a fresh
// stream sheds dead entries).
//
// Reading is a little more lenient than writing: any number of blanks may precede the count,
// and the count is read from its leading digits. A missing blank after the name is the end of
// the text; a missing count or a missing blank after it, a negative count, or a count that
// runs past the end of the text ends the walk with "Error parsing attribute stream." at the
// error level. Entries before the fault stay readable.
//
// The stream remembers where its last lookup stopped, so values read back in the order they
// were written are found in one step each. Readers are const but move that position: a
// stream and its iterators belong to one thread at a time. Iterators work on their own copy
// of the text, taken when built or reset; an Iterator refers to its stream, which must
// outlive it.
#pragma once

#include <cstdint>
#include <string>

namespace Conduit {

class rcAttrStream {
 public:
  class ConstIterator {
   public:
    ConstIterator();
    explicit ConstIterator(const rcAttrStream& stream);
    ConstIterator(const ConstIterator&) = default;
    ConstIterator& operator=(const ConstIterator&) = default;
    virtual ~ConstIterator();

    // Takes a fresh copy of the stream's text; position 0.
    virtual void reset(const rcAttrStream& stream);

    // The next live entry from the position; offsets refer to getData(). False at the end
    // and on malformed text.
    bool next(unsigned& nameStart, unsigned& nameLength, unsigned& valueStart, unsigned& valueLength);
    // Looks name up from the position, wrapping to the start once (see the header comment).
    bool find(const char* name, unsigned& valueStart, unsigned& valueLength);
    // The number of live entries; the position is kept.
    int getSize();
    const std::string& getData() const { return data_; }

   protected:
    std::string data_;
    unsigned position_;
  };

  class Iterator : public ConstIterator {
   public:
    explicit Iterator(rcAttrStream& stream);
    ~Iterator() override;

    void reset(const rcAttrStream& stream) override;
    // Blanks the name of the first live entry called name in the stream's text.
    void remove(const char* name);

   private:
    rcAttrStream* stream_;
  };

  rcAttrStream();
  explicit rcAttrStream(const char* text);
  explicit rcAttrStream(const std::string& text);
  rcAttrStream(const rcAttrStream& other);
  rcAttrStream& operator=(const rcAttrStream& other);
  virtual ~rcAttrStream();

  void setStream(const std::string& text);
  const char* getStream() const { return text_.c_str(); }
  const std::string& getStreamStr() const { return text_; }

  void addStringValue(const char* name, const char* value);
  // Appends one entry to a stream's text without looking for an earlier entry of that name
  // (name without blanks), for a writer whose names are all new, such as numbered entries:
  // such a stream of n entries costs one pass, where addStringValue copies and walks the
  // whole text for each entry.
  static void appendEntry(std::string& text, const char* name, const char* value, size_t length);
  void addIntValue(const char* name, int value);
  void addFloatValue(const char* name, float value);
  void addUInt32Value(const char* name, unsigned value);
  void addUInt64Value(const char* name, uint64_t value);
  void addBoolValue(const char* name, bool value);

  bool getStringValue(const char* name, std::string& value) const;
  bool getStringValue(const char* name, char* buffer, unsigned size) const;
  bool getIntValue(const char* name, int& value) const;
  bool getUIntValue(const char* name, unsigned& value) const;
  bool getUInt32Value(const char* name, unsigned& value) const;
  bool getUInt64Value(const char* name, uint64_t& value) const;
  bool getUCharValue(const char* name, unsigned char& value) const;
  bool getFloatValue(const char* name, float& value) const;
  bool getBoolValue(const char* name, bool& value) const;

  bool isEmpty() const;
  bool operator==(const rcAttrStream& other) const;
  bool operator!=(const rcAttrStream& other) const { return !(*this == other); }

  void dump() const;
  std::string toPrettyString(int width) const;
  void prettyDump(int width) const;

 private:
  friend class Iterator;

  // The value of name, cut to at most 63 bytes, for the typed readers.
  bool getShortValue(const char* name, char (&buffer)[64]) const;
  void resetPosition() const { iterator_.reset(*this); }

  std::string text_;
  mutable ConstIterator iterator_;
};

}  // namespace Conduit
