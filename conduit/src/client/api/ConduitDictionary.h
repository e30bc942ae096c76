// Attribute-stream values of the client API: ConduitDictionary (named texts and integers),
// ConduitMetaData::Blob (a metadata stream with FORMAT, VERSION_MAJOR, VERSION_MINOR, DATA),
// ConduitNodeEvent with its Handler interface, and ConduitClientInfo (who logs in).
// Each travels as its attribute-stream text. Blobs copy deeply.
#pragma once

#include <memory>
#include <string>

#include "ConduitStr.h"

namespace Conduit {
class rcAttrStream;
}

class ConduitDictionary {
 public:
  ConduitDictionary(const char* stream = "");  // NOLINT
  ConduitDictionary(const ConduitDictionary& other);
  ConduitDictionary& operator=(const ConduitDictionary& other);
  ~ConduitDictionary();

  bool getString(const char* name, ConduitStr& value) const;
  bool getInteger(const char* name, int& value) const;
  void setString(const char* name, const char* value);
  void setInteger(const char* name, int value);
  const char* getStream() const;
  bool operator==(const ConduitDictionary& other) const;

 private:
  std::unique_ptr<Conduit::rcAttrStream> imp_;
};

class ConduitMetaData {
 public:
  static const char* STREAM_BLOB() { return "BLOB"; }
  static const char* STREAM_XML() { return "XML"; }

  class Blob {
   public:
    explicit Blob(const char* stream);
    Blob(const char* data, const char* format, int versionMajor, int versionMinor);
    Blob(const Blob& other);
    Blob& operator=(const Blob& other);
    virtual ~Blob();
    // Null when absent; valid until the next call of the same getter.
    const char* getData() const;
    const char* getFormat() const;
    bool getVersion(int& major, int& minor) const;
    const char* getRawData() const;

   private:
    struct Imp;
    std::unique_ptr<Imp> imp_;
  };
};

class ConduitNodeEvent {
 public:
  class Handler {
   public:
    Handler() = default;
    Handler(const Handler&) = default;
    Handler& operator=(const Handler&) = default;
    virtual ~Handler() = default;
    virtual void handleEvent(const ConduitNodeEvent& event) = 0;
  };

  ConduitNodeEvent(const ConduitNodeId& node, const char* type, const ConduitDictionary& details)
      : node_(node), type_(type), details_(details) {}
  const ConduitNodeId& getNodeId() const { return node_; }
  const ConduitStr& getType() const { return type_; }
  const ConduitDictionary& getDetails() const { return details_; }
  bool operator==(const ConduitNodeEvent& other) const {
    return node_ == other.node_ && type_ == other.type_ && details_ == other.details_;
  }

 private:
  ConduitNodeId node_;
  ConduitStr type_;
  ConduitDictionary details_;
};

struct ConduitClientInfo {
  ConduitStr userName;
  ConduitStr groupName;
  ConduitStr hostName;
  ConduitStr ipAddr;
  ConduitStr processName;
  int processId = 0;
};
