// The queue's Conduit gateway as the manager service sees it: created beside the manager
// core just before the core's run, deleted on stop before the core is closed.
//
// The gateway itself is not built yet. Until it is, these two calls are its place in the
// service host: the create call makes nothing and answers null, the destroy call has
// nothing to delete. When the gateway exists, its create call makes the one gateway of the
// process for the given manager (which must outlive it), and destroy deletes it and is safe
// to call when there is none.
#pragma once

class NetworkManager;
class nrConduitServer;

nrConduitServer* nrCreateConduitServer(NetworkManager* manager);
void nrDestroyConduitServer();
