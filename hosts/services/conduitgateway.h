// The queue's Conduit gateway as the manager programs see it: created beside the manager
// core once the core is being started, deleted on stop before the core is closed.
//
// nrCreateConduitServer makes the one gateway of the process for the given manager (which
// must outlive it): it prepares the configuration files in the manager's network folder and
// starts the gateway's thread, which connects to the manager and runs the Conduit daemon.
// serving, when given, is called once on the gateway's thread when the gateway's ports
// listen, or when the gateway gives up without serving; never after nrDestroyConduitServer.
// nrDestroyConduitServer stops and deletes it (promptly, whatever the gateway is doing) and
// is safe to call when there is none. A gateway whose thread is stuck connecting to the
// manager is left behind after a short wait: nrConduitServerLeftBehind then says so, and
// the program ends with std::_Exit once its own clean-up is done, so that no static object
// is destroyed under that thread.
#pragma once

#include <functional>

class NetworkManager;
class QSConduitServerImp;

QSConduitServerImp* nrCreateConduitServer(NetworkManager* manager, std::function<void()> serving = {});
void nrDestroyConduitServer();
bool nrConduitServerLeftBehind();
