// nrXmlLoadError: what the constructors of XML-backed records throw when they cannot build
// or read their document.
//
// It is thrown and caught by value (catch (const nrXmlLoadError& e)): it carries the
// library error (FC_ERR_XML, 18) and a text that says what could not be read, and nothing
// of the object whose construction failed, which no longer exists. Callers that prefer no
// exceptions construct the record empty, fill its document (OpenRead or Parse) and call
// Load, which reports by its result.
#pragma once

#include <string>
#include <utility>

#include "foundation/system/dozad.h"

class nrXmlLoadError {
 public:
  nrXmlLoadError(farmcore_error_t error, std::wstring text) : error_(error), text_(std::move(text)) {}

  farmcore_error_t GetError() const { return error_; }
  const wchar_t* GetErrorText() const { return text_.c_str(); }

 private:
  farmcore_error_t error_;
  std::wstring text_;
};
