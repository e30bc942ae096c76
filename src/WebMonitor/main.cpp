// farmview: the web monitor, a CGI program. One process answers one request on standard
// output; the core library's messages go to standard error (the web server's error log).
#include <cstdio>
#include <cstdlib>

#include "foundation/core/globallog.h"
#include "loggerBase/CoMsg.h"
#include "src/WebMonitor/cgirequest.h"
#include "src/WebMonitor/monitorapp.h"

int main(int argc, char** argv) {
  // Nothing but the response may reach standard output.
  QS_DisableDefaultLogger();
  Conduit::CoMsg::setShellStream(stderr);

  using namespace webmon;
  const EnvLookup env = [](const char* name) -> const char* { return std::getenv(name); };
  RequestVariables vars;
  readArgvVariables(vars, argc, argv);
  std::string failure;
  if (!getcgivars(vars, env, stdin, failure)) {
    std::fputs(failure.c_str(), stdout);
    return 1;
  }
  WebMonitorConfig config;
  readWebMonitorConfig("farmview.cfg", config);
  config.secret = loadOrCreateSecret(config, "farmview.secret");
  {
    monitorApp app(programNameFrom(argc > 0 ? argv[0] : nullptr), env, stdout, config, nrCreateManagerApi22(),
                   std::make_unique<ConduitAdministratorSource>());
    app.run(vars);
  }
  std::fflush(stdout);
  return 0;
}
