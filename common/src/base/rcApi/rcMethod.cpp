// rcMethod: building a method's typed parameters from a request, calling its handler and
// turning the outcome (or what it threw) into the reply text.
#include "rcApi/rcMethod.h"

#include <exception>
#include <memory>

#include "loggerBase/CoMsg.h"
#include "osal/CoCheck.h"
#include "osal/CoException.h"
#include "rcApi/rcNumberText.h"

namespace Conduit {

// rcParam::Array stops at the null type, so a method with this list gets an array of size 0.
const rcParam::Info rcMethod::dudParamList_[] = {{nullptr, nullptr}};

// Return type and parameter list are kept as pointers, like the name, so they must outlive the
// method too.
rcMethod::rcMethod(rcServerContext& context, const char* name, Handler handler, const rcParam::Type& returnType,
                   const rcParam::Info* params, Type type)
    : context_(&context), name_(name), handler_(handler), returnType_(&returnType), params_(params), type_(type) {}

rcMethod::~rcMethod() = default;

// Building the parameters and the return value happens inside the try as well, so a failure there
// also becomes a reply text. The unique_ptr frees the return value on every path, including a
// throw from the handler.
bool rcMethod::callMethod(void* object, const char* value, std::string& result) const {
  try {
    rcParam::Array params(params_, value);
    std::unique_ptr<rcParam> returned(returnType_->alloc());
    if (handler_(object, *this, params, *returned)) {
      // A reply may carry a document of tens of megabytes.
      result = returned->takeStringValue();
      return true;
    }
    // lastError_ is not cleared between calls, so a handler must call setLastError before it
    // returns false.
    result = lastError_;
    return false;
  } catch (const CoException& e) {
    result = e.what();
  } catch (const std::exception& e) {
    result = e.what();
  } catch (const char* text) {
    // A std::string must not be assigned from a null pointer, hence the test.
    result = text != nullptr ? text : "Unknown error";
  } catch (char* text) {
    result = text != nullptr ? text : "Unknown error";
  } catch (int v) {
    // Catch clauses do no integer conversions: a thrown short would pass by the int clause, so
    // each integer type needs its own.
    result = NumberText::formatInt(v);
  } catch (short v) {
    result = NumberText::formatInt(v);
  } catch (unsigned int v) {
    result = NumberText::formatUnsigned(v);
  } catch (unsigned short v) {
    result = NumberText::formatUnsigned(v);
  } catch (char v) {
    // Going through signed char gives the same number whether plain char is signed or not: 'A'
    // becomes "65".
    result = NumberText::formatInt(static_cast<signed char>(v));
  } catch (signed char v) {
    result = NumberText::formatInt(v);
  } catch (unsigned char v) {
    result = NumberText::formatUnsigned(v);
  } catch (long v) {
    result = NumberText::formatInt(v);
  } catch (unsigned long v) {
    result = NumberText::formatUnsigned(v);
  } catch (long long v) {
    result = NumberText::formatInt(v);
  } catch (unsigned long long v) {
    result = NumberText::formatUnsigned(v);
  } catch (...) {
    result = "Unknown error";
  }
  return false;
}

}  // namespace Conduit
