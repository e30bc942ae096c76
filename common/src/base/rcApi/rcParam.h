// Typed parameters of published remote-call methods.
//
// rcParam is the base of all typed values: every setter does nothing and every getter returns
// 0, false or "" unless a subclass overrides it. Each subclass keeps one value and converts it
// from and to text (always in the C locale):
//   rcParamVoid   ""                   type name "void"
//   rcParamInt    decimal, "%d"        "int"
//   rcParamLong   decimal, "%ld"       "long"   (64-bit here)
//   rcParamFloat  decimal, "%f"        "float"
//   rcParamBool   1/yes/on/true (any case) -> true; writes "true" or "false"   "bool"
//   rcParamString the text unchanged   "const char *"
// rcParam::Type describes a class (alloc makes a default-valued parameter owned by the caller);
// each subclass has one static TYPE. A parameter list is an array of rcParam::Info ending with
// an entry whose type is null. rcParam::Array owns the parameters of one call.
//
// Text parameters travel quoted: rcParamStringToEscapedString (client side) wraps a text in
// double quotes and puts a backslash before every quote and backslash;
// rcParamEscapedStringToString (server side) undoes that.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Conduit {

class rcParam {
 public:
  class Type {
   public:
    virtual ~Type() = default;
    virtual rcParam* alloc() const = 0;
    virtual const char* name() const = 0;
  };

  struct Info {
    const Type* type;
    const char* name;
  };

  // The parameters of one call, made from a list and the request's value text:
  //   - no text or no parameters: every parameter keeps its default;
  //   - one parameter: it receives the whole text, quotes and all;
  //   - several: the text is split at blanks outside double quotes; an unescaped quote
  //     toggles quoting and is dropped, an escaped one is kept with its backslash; two blanks
  //     in a row give an empty token; tokens beyond the last parameter are ignored.
  class Array {
   public:
    Array() = default;
    Array(const Info* params, const char* value);
    virtual ~Array();

    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;

    rcParam* operator[](int index) const { return params_[static_cast<size_t>(index)]; }
    int size() const { return static_cast<int>(params_.size()); }

   private:
    std::vector<rcParam*> params_;
  };

  rcParam() = default;
  virtual ~rcParam() = default;

  virtual void setIntValue(int) {}
  virtual void setLongValue(long) {}
  virtual void setFloatValue(float) {}
  virtual void setStringValue(const std::string& text) { setStringValue(text.c_str()); }
  // A text that its caller gives up: a document of tens of megabytes is handed over, not copied.
  virtual void setStringValue(std::string&& text) { setStringValue(static_cast<const std::string&>(text)); }
  virtual void setStringValue(const char*) {}
  virtual void setBoolValue(bool) {}
  virtual int intValue() const { return 0; }
  virtual long longValue() const { return 0; }
  virtual float floatValue() const { return 0; }
  virtual std::string stringValue() const { return std::string(); }
  // stringValue for a parameter that is not read again: a text is handed over, not copied.
  virtual std::string takeStringValue() { return stringValue(); }
  virtual bool boolValue() const { return false; }
};

class rcParamVoid : public rcParam {
 public:
  class VoidType : public Type {
   public:
    rcParam* alloc() const override { return new rcParamVoid; }
    const char* name() const override { return "void"; }
  };
  static const VoidType TYPE;

  using rcParam::setStringValue;
};

class rcParamInt : public rcParam {
 public:
  class IntType : public Type {
   public:
    rcParam* alloc() const override { return new rcParamInt; }
    const char* name() const override { return "int"; }
  };
  static const IntType TYPE;

  using rcParam::setStringValue;
  void setIntValue(int value) override { value_ = value; }
  int intValue() const override { return value_; }
  void setStringValue(const char* text) override;
  std::string stringValue() const override;

 private:
  int value_ = 0;
};

class rcParamLong : public rcParam {
 public:
  class LongType : public Type {
   public:
    rcParam* alloc() const override { return new rcParamLong; }
    const char* name() const override { return "long"; }
  };
  static const LongType TYPE;

  using rcParam::setStringValue;
  void setLongValue(long value) override { value_ = value; }
  long longValue() const override { return value_; }
  void setStringValue(const char* text) override;
  std::string stringValue() const override;

 private:
  long value_ = 0;
};

class rcParamFloat : public rcParam {
 public:
  class FloatType : public Type {
   public:
    rcParam* alloc() const override { return new rcParamFloat; }
    const char* name() const override { return "float"; }
  };
  static const FloatType TYPE;

  using rcParam::setStringValue;
  void setFloatValue(float value) override { value_ = value; }
  float floatValue() const override { return value_; }
  void setStringValue(const char* text) override;
  std::string stringValue() const override;

 private:
  float value_ = 0;
};

class rcParamBool : public rcParam {
 public:
  class BoolType : public Type {
   public:
    rcParam* alloc() const override { return new rcParamBool; }
    const char* name() const override { return "bool"; }
  };
  static const BoolType TYPE;

  using rcParam::setStringValue;
  void setBoolValue(bool value) override { value_ = value; }
  bool boolValue() const override { return value_; }
  void setStringValue(const char* text) override;
  std::string stringValue() const override { return value_ ? "true" : "false"; }

 private:
  bool value_ = false;
};

class rcParamString : public rcParam {
 public:
  class StringType : public Type {
   public:
    rcParam* alloc() const override { return new rcParamString; }
    const char* name() const override { return "const char *"; }
  };
  static const StringType TYPE;

  void setStringValue(const std::string& text) override { value_ = text; }
  void setStringValue(std::string&& text) override { value_ = std::move(text); }
  void setStringValue(const char* text) override { value_ = text != nullptr ? text : ""; }
  std::string stringValue() const override { return value_; }
  std::string takeStringValue() override { return std::move(value_); }

 private:
  std::string value_;
};

// Client side: "text" with a backslash before every double quote and backslash.
class rcParamStringToEscapedString {
 public:
  explicit rcParamStringToEscapedString(const char* text);
  const std::string& getEscapedString() const { return escaped_; }

 private:
  std::string escaped_;
};

// Server side: drops a double quote that stands first or last, and takes the character after
// each backslash as it is (a backslash at the very end ends the text).
class rcParamEscapedStringToString {
 public:
  explicit rcParamEscapedStringToString(const char* text);
  const std::string& getString() const { return text_; }

 private:
  std::string text_;
};

}  // namespace Conduit
