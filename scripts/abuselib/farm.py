"""The abused farm: the build's manager service (with its Conduit gateway) on the manager's
machine and its render server service on the second machine, each with a temporary root."""
import os

import benchlib.farm as bench
from abuselib.machines import (DISCOVERY_PORT, FRAME_PORT, MANAGER, MANAGER_MAC, MANAGER_PORT, MUST_COME_S, NODE_PORT,
                               SECOND, SERVER_MAC, SERVER_NAME, SERVER_PORT, THIRD, USER)
from abuselib.machines import netpair  # the tests' namespace helper, on the path that module adds
from abuselib.wire import NodeClient, login_value


class AbusedFarm:
    """The manager on its machine and the render server on the second one, from the build."""

    def __init__(self, build, machines, work):
        self.build, self.machines = build, machines
        self.farm = bench.Farm(build, work, start_pause_ms=0)
        self.farm.manager_port = MANAGER_PORT
        self.farm.make_root("manager", SERVER_PORT,
                            "<ManagerSettings><ManagerMAC>%s</ManagerMAC></ManagerSettings>" % MANAGER_MAC)
        with open(os.path.join(self.farm.roots["manager"], "Network", "conduit.cfg"), "w") as cfg:
            cfg.write("[Server]\nNodePort=%d\nFramePort=%d\nMulticastPort=%d\n[Security]\nQuillstoneAdministrators=%s\n"
                      % (NODE_PORT, FRAME_PORT, DISCOVERY_PORT, USER))
        self.farm.make_root("server", SERVER_PORT,
                            "<ServerSettings><ManagerName>%s</ManagerName><AutoSearch>0</AutoSearch>"
                            "<ServerName>%s</ServerName><ServerMAC>%s</ServerMAC></ServerSettings>"
                            % (MANAGER, SERVER_NAME, SERVER_MAC))
        self.log = bench.Log(os.path.join(self.farm.roots["manager"], "Network", "quillstone.log"))
        self.manager = self.server = None

    def start(self):
        services = os.path.join(self.build, "hosts", "services")
        self.manager = self.farm.spawn("manager", os.path.join(services, "queuewarden"), MANAGER_MAC,
                                       ["ip", "netns", "exec", self.machines.mgr],
                                       {"QS_ALLOWED_NETWORKS": "%s.0/24, %s.0/24" % (SECOND.rsplit(".", 1)[0],
                                                                                       THIRD.rsplit(".", 1)[0])})
        self.server = self.farm.spawn("server", os.path.join(services, "nodewarden"), SERVER_MAC,
                                      ["ip", "netns", "exec", self.machines.second],
                                      {"QS_ALLOWED_NETWORKS": MANAGER.rsplit(".", 1)[0] + ".0/24"})
        bench.wait_until(lambda: "Render server registered: " in self.log.text(), MUST_COME_S,
                         "the render server's registration", 0.1)
        bench.wait_until(lambda: "Conduit node port " in self.log.text(), MUST_COME_S, "the Conduit gateway", 0.1)
        bench.wait_until(lambda: self.can_log_in(), MUST_COME_S, "a login on the node port", 0.1)

    def can_log_in(self):
        try:
            client = NodeClient(self.machines.second)
            try:
                return client.call("_login", login_value())[0] == "ok"
            finally:
                client.close()
        except OSError:
            return False

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.manager.pid))

    def threads(self):
        """The manager's threads, less the one that gives freed memory back: it starts at the
        first large document and lives as long as the process."""
        count = 0
        for tid in os.listdir("/proc/%d/task" % self.manager.pid):
            try:
                with open("/proc/%d/task/%s/comm" % (self.manager.pid, tid)) as comm:
                    if comm.read().strip() == "mem-return":
                        continue
            except OSError:
                continue
            count += 1
        return count

    def stop(self):
        netpair.stop_processes([p for p in (self.server, self.manager) if p is not None][::-1])
