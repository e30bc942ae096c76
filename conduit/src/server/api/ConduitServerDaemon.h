// ConduitServerDaemon: the body of a Conduit server process.
//
// ConduitServerDaemonMain reads the command line (options "c:sD:R:L:hd" plus the
// implementation's own letters) and the daemon configuration file, sets up logging (the
// host's log callback, or log files through the asynchronous logger), works out the daemon's
// identity (ConduitDaemonIdentity), starts the node-port server and the base server, calls the
// implementation's start hook, loads the resource strings, registers the node methods, starts
// the path translation service, the frame server and the discovery server, serves node and
// base requests on the calling thread until a stop is asked, and tears everything down in the
// reverse order (also after a failure, which gives exit code 1). With "-s" or "--Shutdown" it
// is the client that asks the daemon of the configured first node port to stop.
//
// Configuration precedence: the implementation's path, replaced by "-c", replaced by
// CONDUITD_CONFIG. Persistent configuration writes (ConduitServerAPI::setConfigValue) go to
// the file whose values the daemon actually read.
//
// A stop asked before the loop runs (ConduitServerAPI::shutdown during start-up) is kept and
// ends the daemon as soon as its loop would start. With a log callback the daemon's router is
// current only while the body runs: the default router is back before the router is freed,
// so threads that log after the return never reach freed memory.
//
// Only one daemon body runs in a process at a time (asserted).
#pragma once

#include "ConduitServerAPI.h"

// The implementation's extra command-line letters.
class ConduitGetOpt {
 public:
  virtual ~ConduitGetOpt() = default;
  virtual const char* getOptString() = 0;
  virtual void getOpt(int option, const char* argument) = 0;
};

using ConduitLogCallback = void (*)(ConduitServerAPI::Level level, const char* text, const char* file, int line);

int ConduitServerDaemonMain(bool (*initCallback)(int& argc, char**& argv, bool child), void (*uninitCallback)(),
                            int argc, char** argv, ConduitGetOpt* optionHook, const char* configPath,
                            ConduitLogCallback logCallback);

// Asks the running daemon body (or the next one to start) to stop; called by
// ConduitServerAPI::shutdown. False when no daemon body runs (the request is then kept until
// the next one starts and ends it).
bool ConduitServerDaemonRequestStop(bool wake);
// Drops a kept stop request (for a host that wants to start again after a stop).
void ConduitServerDaemonClearStop();
// Whether a stop request is kept. A host that runs a base server by itself checks it before
// it enters the base's loop, as the daemon body does: a request made before the base
// existed reached no loop to wake.
bool ConduitServerDaemonStopRequested();

// The daemon's option parser. Arguments that begin with '-' or '/' hold option letters
// (grouped letters allowed); "-" and "--" end the options and are consumed; any other
// argument ends them. A letter followed by ':' takes an argument (rest of the word, else the
// next word). Unknown letters, ':' and a missing argument answer '?'; -1 means no more.
namespace ConduitDaemonOptions {
extern const char* optarg;
extern int optind;
int getopt(int argc, char** argv, const char* options);
void reset();
}  // namespace ConduitDaemonOptions
