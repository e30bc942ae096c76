"""The machines of the abuse run: five private network namespaces (the manager's, a router, a
second and a third farm machine behind the router, and a host outside the farm's networks on the
manager's own link), their addresses, the farm's ports and names, and entering a machine from a
thread."""
import ctypes
import os
import sys

# The checkout: this file is scripts/abuselib/machines.py.
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tests", "scripts"))
import netpair  # noqa: E402  (the tests' namespace helper)

MANAGER, ROUTER_FARM, SECOND, ROUTER_SECOND = "192.168.1.10", "192.168.1.1", "192.168.2.11", "192.168.2.1"
THIRD, ROUTER_THIRD = "192.168.3.12", "192.168.3.1"  # another farm machine, behind the router
OUTSIDE = "172.31.6.11"
# A further farm machine and a third address on the second machine's network (addresses its
# link is given for the two-machine crowd).
CROWD_SECOND, THIRD_ADDRESS = "192.168.2.12", "192.168.2.13"
MANAGER_PORT, SERVER_PORT, NODE_PORT, FRAME_PORT, DISCOVERY_PORT = 3234, 3233, 7549, 7550, 7555
MANAGER_MAC, SERVER_MAC = "02AB00000A010000", "02AB00000B010000"
# The render server's name: its address, which it binds.
SERVER_NAME = SECOND
USER = "abuser"  # a Conduit administrator of the gateway, and the owner of the jobs
# How long anything that must happen may take before the run says it did not.
MUST_COME_S = 120


class Inside:
    """Runs the calling thread in a machine's network namespace for the `with` block: sockets
    made there stay in it afterwards."""

    CLONE_NEWNET = 0x40000000
    libc = ctypes.CDLL(None, use_errno=True)
    own = None

    def __init__(self, machine):
        self.path = os.path.join("/run/netns", machine)
        if Inside.own is None:
            Inside.own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)

    def _enter(self, fd):
        if self.libc.setns(fd, self.CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + self.path)

    def __enter__(self):
        fd = os.open(self.path, os.O_RDONLY)
        try:
            self._enter(fd)
        finally:
            os.close(fd)
        return self

    def __exit__(self, *exc):
        self._enter(Inside.own)


def make_machines():
    m = netpair.Machines("ab")
    m.router, m.mgr, m.second, m.outside = m.machine("r"), m.machine("m"), m.machine("s"), m.machine("o")
    m.third = m.machine("t")
    to_mgr, m.mgr_link = m.link(m.router, "rm", m.mgr, "mr")
    to_outside, m.outside_link = m.link(m.router, "ro", m.outside, "or")
    to_second, second_link = m.link(m.router, "rs", m.second, "sr")
    to_third, third_link = m.link(m.router, "rt", m.third, "tr")
    farm_link = m.bridge(m.router, "farmlan", [to_mgr, to_outside])
    m.address(m.router, farm_link, ROUTER_FARM + "/24")
    m.address(m.router, to_second, ROUTER_SECOND + "/24")
    m.address(m.router, to_third, ROUTER_THIRD + "/24")
    m.address(m.mgr, m.mgr_link, MANAGER + "/24")
    m.address(m.second, second_link, SECOND + "/24")
    m.address(m.third, third_link, THIRD + "/24")
    m.address(m.outside, m.outside_link, OUTSIDE + "/24")
    m.route(m.mgr, "default", via=ROUTER_FARM)
    m.route(m.second, "default", via=ROUTER_SECOND)
    m.route(m.third, "default", via=ROUTER_THIRD)
    m.forward(m.router)
    return m
