// rcMethod: one method that a remote-call server publishes by name.
//
// A method has a handler, a parameter list, a return type and a method type: IMMEDIATE
// methods answer in the reply to the request itself, DELAYED ones answer later through
// rcServerContext::returnFromDelayedCommand. callMethod builds the typed parameters from the
// request's value text (rcParam::Array), calls the handler and turns the outcome into the
// reply text:
//   - handler returns true: the return value's stringValue, success;
//   - handler returns false: the method's last error as the handler left it, failure;
//   - handler throws: failure with a text taken from what was thrown (exception what(), a C
//     string, an integer in decimal, else "Unknown error"). Nothing escapes callMethod.
//
// The name is kept as a pointer: it must outlive the method (names are literals). Methods are
// called on the server's one I/O thread; the last-error text is shared by all calls of a
// method, which is why setLastError is const. Copying shares name, handler, types and list.
#pragma once

#include <string>

#include "rcApi/rcParam.h"

namespace Conduit {

class rcServerContext;

class rcMethod {
 public:
  enum Type { IMMEDIATE = 0, DELAYED = 1 };

  using Handler = bool (*)(void* object, const rcMethod& method, const rcParam::Array& params, rcParam& result);

  // The empty parameter list (the terminating entry alone).
  static const rcParam::Info dudParamList_[];

  rcMethod(rcServerContext& context, const char* name, Handler handler, const rcParam::Type& returnType,
           const rcParam::Info* params, Type type = IMMEDIATE);
  rcMethod(const rcMethod&) = default;
  rcMethod& operator=(const rcMethod&) = delete;
  virtual ~rcMethod();

  bool callMethod(void* object, const char* value, std::string& result) const;

  rcServerContext& getServerContext() const { return *context_; }
  const char* getName() const { return name_; }
  const rcParam::Info* getParamList() const { return params_; }
  const rcParam::Type& getReturnType() const { return *returnType_; }
  Handler getMethod() const { return handler_; }
  Type getMethodType() const { return type_; }
  const std::string& lastError() const { return lastError_; }
  void setLastError(const std::string& text) const { lastError_ = text; }

 private:
  rcServerContext* context_;
  const char* name_;
  Handler handler_;
  const rcParam::Type* returnType_;
  const rcParam::Info* params_;
  mutable std::string lastError_;
  Type type_;
};

}  // namespace Conduit
