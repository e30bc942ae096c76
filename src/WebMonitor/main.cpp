// farmview: the web monitor, a CGI program. One process answers one request on standard
// output; the core library's messages go to standard error (the web server's error log).
#include <malloc.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/core/globallog.h"
#include "loggerBase/CoMsg.h"
#include "src/WebMonitor/cgirequest.h"
#include "src/WebMonitor/monitorapp.h"

namespace {

int g_usageCode = 0;

// The folder of this program, with a trailing "/": farmview.cfg and farmview.secret are kept
// there (the web server's CGI folder), whatever folder the web server runs it in. Empty when
// it cannot be found (the current folder is used then).
std::string OwnFolder() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  const std::string path(buffer, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// farmview is a CGI program: a web server runs it with the request in its environment. Run by
// hand, "--help" or "-h" prints the usage (exit code 0) and an argument that begins with "-"
// is refused with it (exit code 2); "name=value" arguments are request variables, as before.
bool UsageAnswered(int argc, char** argv) {
  static const char kUsage[] =
      "usage: farmview [name=value ...]\n"
      "  The web monitor, a CGI program: a web server runs it for each request. It reads\n"
      "  farmview.cfg from its own folder. Run by hand, each name=value argument is a request\n"
      "  variable and the page is written to standard output.\n";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      g_usageCode = 0;
      return true;
    }
  }
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') {
      std::fprintf(stderr, "farmview: unknown argument '%s'\n%s", argv[i], kUsage);
      g_usageCode = 2;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The process answers one request: memory freed during it is kept for the rest of it, not
  // given back and touched fresh again (a long queue's job list is read through tens of
  // megabytes that the page written next can use again).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  // Nothing but the response may reach standard output.
  QS_DisableDefaultLogger();
  Conduit::CoMsg::setShellStream(stderr);

  using namespace webmon;
  // Run by hand (no web server's request): --help, and options it does not take.
  if (std::getenv("REQUEST_METHOD") == nullptr && UsageAnswered(argc, argv)) return g_usageCode;
  const EnvLookup env = [](const char* name) -> const char* { return std::getenv(name); };
  RequestVariables vars;
  readArgvVariables(vars, argc, argv);
  std::string failure;
  if (!getcgivars(vars, env, stdin, failure)) {
    std::fputs(failure.c_str(), stdout);
    return 1;
  }
  const std::string folder = OwnFolder();
  const std::string configPath = folder + "farmview.cfg";
  WebMonitorConfig config;
  std::string problem;
  if (!readWebMonitorConfig(configPath, config, &problem) || !problem.empty()) {
    // The web server's error log; the page that fails to reach the manager says it too.
    std::fprintf(stderr, "farmview: %s; the default manager %s, port %d, is used.\n", problem.c_str(),
                 config.manager.c_str(), config.port);
    config.problem = problem;
  }
  config.secret = loadOrCreateSecret(config, folder + "farmview.secret");
  {
    monitorApp app(programNameFrom(argc > 0 ? argv[0] : nullptr), env, stdout, config, nrCreateManagerApi22(),
                   std::make_unique<ConduitAdministratorSource>(configPath));
    app.run(vars);
  }
  std::fflush(stdout);
  return 0;
}
