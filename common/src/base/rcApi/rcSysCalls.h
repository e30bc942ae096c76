// The built-in methods of every remote-call server: "_ping" and "_login".
#pragma once

#include "rcApi/rcMethod.h"
#include "rcApi/rcParam.h"

namespace Conduit {

// Answers ok with an empty value.
bool rcPingHandler(void* object, const rcMethod& method, const rcParam::Array& params, rcParam& result);
// Admits the current client by the login record in its one parameter; throws CoException with
// "Authentication failed for client's login information" for a damaged record and
// "Authentication failed" when the server's login() refuses.
bool rcLoginHandler(void* object, const rcMethod& method, const rcParam::Array& params, rcParam& result);

extern const rcParam::Info rcLoginParams[];

}  // namespace Conduit
