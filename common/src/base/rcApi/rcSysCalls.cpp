// The built-in remote-call methods "_ping" and "_login" that every server answers.
#include "rcApi/rcSysCalls.h"

#include "osal/CoException.h"
#include "rcApi/rcConnectionInfo.h"
#include "rcApi/rcServerContext.h"

namespace Conduit {

const rcParam::Info rcLoginParams[] = {{&rcParamString::TYPE, "attrStr"}, {nullptr, nullptr}};

bool rcPingHandler(void*, const rcMethod&, const rcParam::Array&, rcParam&) { return true; }

bool rcLoginHandler(void*, const rcMethod& method, const rcParam::Array& params, rcParam&) {
  // The record is checked against the address that was sent; the admitted record then takes
  // the connection's real peer address.
  const rcConnectionInfo received(params.size() > 0 ? params[0]->stringValue().c_str() : "", nullptr);
  if (!received.isValid()) {
    CoException(__LINE__, __FILE__).fire("Authentication failed for client's login information", nullptr);
  }
  if (!method.getServerContext().admitCurrentClient(received)) {
    CoException(__LINE__, __FILE__).fire("Authentication failed", nullptr);
  }
  return true;
}

}  // namespace Conduit
