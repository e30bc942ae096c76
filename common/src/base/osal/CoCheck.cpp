// CO_CHECK's failure path: posts the broken contract with its place and ends the process.
#include "osal/CoCheck.h"

#include <cstdio>
#include <cstdlib>

namespace Conduit {

void coCheckFailed(const char* condition, const char* file, int line) {
  // Standard output may be a CGI answer or a pipe; failures go to standard error.
  std::fflush(stdout);
  std::fprintf(stderr, "%s:%d: Assertion \"%s\" failed.\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace Conduit
