// Typed remote-call parameters: the value classes, their texts and the parameter lists built
// from a request's value text.
#include "rcApi/rcParam.h"

#include <climits>
#include <cstring>
#include <strings.h>

#include "rcApi/rcNumberText.h"

namespace Conduit {

// One stateless object per class. Parameter lists and rcMethod hold its address, so it must have
// static lifetime.
const rcParamVoid::VoidType rcParamVoid::TYPE;
const rcParamInt::IntType rcParamInt::TYPE;
const rcParamLong::LongType rcParamLong::TYPE;
const rcParamFloat::FloatType rcParamFloat::TYPE;
const rcParamBool::BoolType rcParamBool::TYPE;
const rcParamString::StringType rcParamString::TYPE;

void rcParamInt::setStringValue(const char* text) {
  const long long v = NumberText::parseInt(text);
  // parseInt clamps to 64 bits only; this clamps on to int, so "3000000000" gives 2147483647
  // rather than a wrapped value.
  value_ = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

std::string rcParamInt::stringValue() const { return NumberText::formatInt(value_); }

void rcParamLong::setStringValue(const char* text) { value_ = static_cast<long>(NumberText::parseInt(text)); }

std::string rcParamLong::stringValue() const { return NumberText::formatInt(value_); }

void rcParamFloat::setStringValue(const char* text) {
  value_ = static_cast<float>(NumberText::parseFloat(text));
}

std::string rcParamFloat::stringValue() const { return NumberText::formatFixed(value_); }

void rcParamBool::setStringValue(const char* text) {
  // The null test must come first. The whole text has to match, so "true " with a blank or "2" is
  // false.
  value_ = text != nullptr && (std::strcmp(text, "1") == 0 || strcasecmp(text, "yes") == 0 ||
                               strcasecmp(text, "on") == 0 || strcasecmp(text, "true") == 0);
}

// Allocates all parameters before reading any text, so size() follows the list and parameters
// without a token keep their defaults. For an int and a string, the text 5 "a b" gives 5 and a b.
rcParam::Array::Array(const Info* params, const char* value) {
  for (const Info* info = params; info != nullptr && info->type != nullptr; ++info) {
    params_.push_back(info->type->alloc());
  }
  if (value == nullptr || params_.empty()) {
    return;
  }
  // No splitting here: blanks and quotes reach the parameter as sent.
  if (params_.size() == 1) {
    params_[0]->setStringValue(value);
    return;
  }
  std::string token;
  size_t next = 0;
  bool quoted = false;
  for (const char* p = value;; ++p) {
    const char c = *p;
    // The end of the text closes the last token even inside an open quote.
    if (c == '\0' || (c == ' ' && !quoted)) {
      params_[next++]->setStringValue(token);
      token.clear();
      // Leaving once the list is full keeps next++ within params_.
      if (c == '\0' || next == params_.size()) {
        break;
      }
    } else if (c == '"' && (p == value || p[-1] != '\\')) {
      quoted = !quoted;
    } else {
      token += c;
    }
  }
}

rcParam::Array::~Array() {
  for (rcParam* p : params_) {
    delete p;
  }
}

// Null gives an empty result, while an empty text gives a pair of quotes, so the two stay
// distinct.
rcParamStringToEscapedString::rcParamStringToEscapedString(const char* text) {
  if (text == nullptr) {
    return;
  }
  escaped_ += '"';
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '"' || *p == '\\') {
      escaped_ += '\\';
    }
    escaped_ += *p;
  }
  escaped_ += '"';
}

rcParamEscapedStringToString::rcParamEscapedStringToString(const char* text) {
  if (text == nullptr) {
    return;
  }
  const size_t n = std::strlen(text);
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    // Only an unescaped quote gets here as the last character, because the backslash branch below
    // consumes the one it protects. Thus "a\"" yields a".
    if (c == '"' && (i == 0 || i == n - 1)) {
      continue;
    }
    if (c == '\\') {
      if (++i == n) {
        break;
      }
      text_ += text[i];
      continue;
    }
    text_ += c;
  }
}

}  // namespace Conduit
