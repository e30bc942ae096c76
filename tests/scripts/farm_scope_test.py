#!/usr/bin/env python3
"""Only the farm's networks reach its ports. Two network namespaces joined by a veth pair
stand for the manager's machine (192.168.1.10/24) and a render server's (192.168.1.11/24);
each machine also holds one address of a network that is not the farm's (172.31.5.1/32 on
the manager's, 172.31.6.1/32 on the server's), routed to the other machine, so a peer that
binds it comes from outside the farm.

The manager service (with its Conduit gateway) runs in the first namespace, the render
server service in the second. From outside the farm every port is refused: the manager's
text port, the gateway's node and frame ports and the render server's command port close the
connection at once, and the manager's UDP port and the gateway's discovery port drop the
datagram. From the farm they work: a probe and a discovery search are answered, the web page is
served, connections stay open, and tasksubmit submits a job through the node port that the
render server runs to its end. (The gateway's own discovery announcements stay on the
namespaces' link.)

The namespaces are private: nothing is sent on the machine's real network. The test skips,
saying why, where namespaces or veth pairs cannot be made (not root, no permission)."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import netpair

SOURCE = os.environ.get("FC_SOURCE_DIR", "")
BUILD = os.environ.get("FC_BUILD_DIR", "")
QUEUEWARDEN = os.environ.get("FC_QUEUEWARDEN", "")
NODEWARDEN = os.environ.get("FC_NODEWARDEN", "")
TASKSUBMIT = os.environ.get("FC_TASKSUBMIT", "")
TASKRUNNER = os.environ.get("FC_TASKRUNNER", "")

MANAGER = "192.168.1.10"
NODE = "192.168.1.11"
MANAGER_OUTSIDE = "172.31.5.1"  # on the manager's machine, outside the server's networks
NODE_OUTSIDE = "172.31.6.1"     # on the server's machine, outside the manager's networks
NODE_FAR = "172.31.7.1"         # the same, for a network that stays outside when 172.31.6.0/24 is let in
MANAGER_PORT, SERVER_PORT, NODE_PORT, FRAME_PORT, DISCOVERY_PORT = 3234, 3233, 7549, 7550, 7555
# A bound on one step (a service start, the job, a refusal), far above an honest run on a
# loaded machine: a step that takes longer has hung.
STEP_TIMEOUT = 120

CONFIG = """<?xml version="1.0" encoding="UTF-8" ?>
<SystemConfiguration>
<GeneralCfg><ManagerPort>%d</ManagerPort><ServerPort>%d</ServerPort></GeneralCfg>
<LogCfg><LogError>1</LogError><LogWarning>1</LogWarning><LogInfo>1</LogInfo><LogDebug>0</LogDebug><LogDebugex>0</LogDebugex><LogMaxFileSize>0</LogMaxFileSize></LogCfg>
<AppDetails><ServerSettings><ManagerName>%s</ManagerName><AutoSearch>0</AutoSearch><ServerName>%s</ServerName></ServerSettings></AppDetails>
</SystemConfiguration>
""" % (MANAGER_PORT, SERVER_PORT, MANAGER, NODE)

CONDUIT_CFG = """[Server]
NodePort=%d
FramePort=%d
MulticastPort=%d
[Security]
QuillstoneAdministrators=tester
""" % (NODE_PORT, FRAME_PORT, DISCOVERY_PORT)

# Run in a namespace: connects to each target (source address, address, port) in order,
# keeping every connection, then reports for each whether the peer closed it. A connection
# counts as closed once the peer's end of stream (or reset) arrives, and the probe waits for
# that only for the targets marked "closed"; those marked "open" are then checked without
# waiting: the server takes connections in order, so a farm connection made before a refused
# one was accepted (or closed) before the refused one was closed.
PROBE = r"""
import json, select, socket, sys, time
targets = json.loads(sys.argv[1])
limit = float(sys.argv[2])
socks = []
for source, address, port, expect in targets:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(limit)
    s.connect((address, port))
    socks.append(s)
def state(s, wait):
    ready, _, _ = select.select([s], [], [], wait)
    if not ready:
        return "open"
    try:
        data = s.recv(1, socket.MSG_PEEK)
    except ConnectionResetError:
        return "closed"
    return "closed" if data == b"" else "open"
result = [None] * len(targets)
for i, (source, address, port, expect) in enumerate(targets):
    if expect == "closed":
        result[i] = state(socks[i], limit)
for i, (source, address, port, expect) in enumerate(targets):
    if expect == "open":
        result[i] = state(socks[i], 0)
print(json.dumps(result))
"""

# The manager's probe: a FindManager packet (code 0x0F, checksum 0x13E, everything else zero),
# answered with the manager's address.
MANAGER_PROBE = bytes([0x0F, 0x73, 0x75, 0x47, 0x3E, 0x01, 0, 0]) + bytes(248)
# A discovery search for every server (FIND_SERVERS with no database or storage id), answered
# with a DISCOVER_SERVERS_REPLY that holds the gateway's record.
DISCOVERY_SEARCH = b"Version 1 1Type 2 74Data 0 "
DISCOVERY_REPLY = b"Version 1 1Type 2 72Data "

# Run in a namespace: sends the packet (hex) from each source in order; the last source's answer
# is awaited, then every socket is read without waiting. Prints the answers (hex, "" for none).
UDP_PROBE = r"""
import json, select, socket, sys
sources = json.loads(sys.argv[1])
address, port, limit = sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
packet = bytes.fromhex(sys.argv[5])
socks = []
for source in sources:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, 0))
    s.sendto(packet, (address, port))
    socks.append(s)
select.select([socks[-1]], [], [], limit)
answers = []
for s in socks:
    s.setblocking(False)
    try:
        answers.append(s.recv(65536).hex())
    except BlockingIOError:
        answers.append("")
print(json.dumps(answers))
"""


def run(args, timeout=STEP_TIMEOUT, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kw)


class FarmScope(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for program in (QUEUEWARDEN, NODEWARDEN, TASKSUBMIT, TASKRUNNER):
            if not os.path.isfile(program):
                raise unittest.SkipTest("a program of the build is missing: " + repr(program))
        # Each side holds one address outside the farm, routed to the other; the gateway joins
        # the discovery group on the link (its announcements stay on it).
        cls.nets = netpair.make_or_skip(netpair.NamespacePair(
            "fs", [MANAGER + "/24", MANAGER_OUTSIDE + "/32"], [NODE + "/24", NODE_OUTSIDE + "/32", NODE_FAR + "/32"],
            mgr_routes=[NODE_OUTSIDE + "/32", NODE_FAR + "/32", "224.0.0.0/4"], node_routes=[MANAGER_OUTSIDE + "/32"]))

    @classmethod
    def tearDownClass(cls):
        cls.nets.remove()

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="farm_scope_", dir=BUILD or None)
        self.processes = []

    def tearDown(self):
        netpair.stop_processes(self.processes)
        shutil.rmtree(self.scratch, ignore_errors=True)

    # ---- the machines ----

    def root(self, name):
        return os.path.join(self.scratch, name)

    def make_root(self, name):
        root = self.root(name)
        os.makedirs(os.path.join(root, "Network"))
        os.makedirs(os.path.join(root, "Adapters"))
        shutil.copy(TASKRUNNER, os.path.join(root, "Adapters", "taskrunner"))
        shutil.copytree(os.path.join(SOURCE, "resources", "lan"), os.path.join(root, "lan"))
        shutil.copytree(os.path.join(SOURCE, "resources", "cfg"), os.path.join(root, "cfg"))
        with open(os.path.join(root, "Network", "quillstone.xml"), "w", encoding="utf-8") as f:
            f.write(CONFIG)
        return root

    def env(self, name, mac, settings=None):
        env = dict(os.environ)
        for key in ("NOTIFY_SOCKET", "QS_ALLOWED_NETWORKS", "QS_LISTEN_ADDRESS", "FC_HOST_ADDRESS"):
            env.pop(key, None)
        root = self.root(name)
        env.update({
            "NW_ROOT_PATH": root + "/",
            "NW_RES_PATH": os.path.join(SOURCE, "resources"),
            "INVOCATION_ID": "farm-scope",
            "FC_START_PAUSE_MS": "0",
            "FC_HOST_MAC": mac,
            "FC_REGISTRY_MACHINE_ROOT": os.path.join(root, "registry"),
            "FC_REGISTRY_USER_ROOT": os.path.join(root, "registry-user"),
        })
        env.update(settings or {})
        return env

    def start(self, name, netns, program, mac, settings=None):
        with open(os.path.join(self.root(name), "journal"), "w") as log:
            proc = subprocess.Popen(["ip", "netns", "exec", netns, program], env=self.env(name, mac, settings),
                                    stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        self.processes.append(proc)
        return proc

    def log(self, name, file):
        path = os.path.join(self.root(name), "Network", file)
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return f.read().decode("utf-16", errors="replace")

    def wait_for_log(self, name, file, text):
        end = time.monotonic() + STEP_TIMEOUT
        while time.monotonic() < end:
            if text in self.log(name, file):
                return
            time.sleep(0.1)
        self.fail("%s never logged %r:\n%s" % (name, text, self.log(name, file)))

    def wait_for_port(self, netns, address, port):
        probe = ("import socket, sys, time\n"
                 "end = time.monotonic() + %d\n"
                 "while time.monotonic() < end:\n"
                 "    try:\n"
                 "        socket.create_connection((%r, %d), timeout=5).close()\n"
                 "        sys.exit(0)\n"
                 "    except OSError:\n"
                 "        time.sleep(0.1)\n"
                 "sys.exit(1)\n") % (STEP_TIMEOUT, address, port)
        done = run(["ip", "netns", "exec", netns, "python3", "-c", probe])
        self.assertEqual(done.returncode, 0, "%s:%d never took a connection" % (address, port))

    def probe(self, netns, targets):
        # Each connection waits at most STEP_TIMEOUT for its close; the probe as a whole longer.
        done = run(["ip", "netns", "exec", netns, "python3", "-c", PROBE, json.dumps(targets), str(STEP_TIMEOUT)],
                   timeout=STEP_TIMEOUT * (len(targets) + 1))
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def udp_probe(self, netns, sources, address, port, packet):
        done = self.in_netns(netns, ["python3", "-c", UDP_PROBE, json.dumps(sources), address, str(port),
                                     str(STEP_TIMEOUT), packet.hex()], timeout=2 * STEP_TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr)
        return [bytes.fromhex(answer) for answer in json.loads(done.stdout)]

    def wait_for_discovery(self, netns, source, address):
        """Searches from a farm address until the gateway's discovery port answers; a port that
        is not open yet would drop a refused peer's search as well."""
        end = time.monotonic() + STEP_TIMEOUT
        while time.monotonic() < end:
            done = self.in_netns(netns, ["python3", "-c", UDP_PROBE, json.dumps([source]), address,
                                         str(DISCOVERY_PORT), "0.5", DISCOVERY_SEARCH.hex()])
            self.assertEqual(done.returncode, 0, done.stderr)
            if json.loads(done.stdout) != [""]:
                return
        self.fail("the discovery port of %s never answered %s" % (address, source))

    def in_netns(self, netns, args, env=None, timeout=STEP_TIMEOUT):
        return run(["ip", "netns", "exec", netns] + args, env=env, timeout=timeout)

    # ---- the farm ----

    def make_manager_root(self):
        self.make_root("mgr")
        with open(os.path.join(self.root("mgr"), "Network", "conduit.cfg"), "w", encoding="utf-8") as f:
            f.write(CONDUIT_CFG)

    def test_only_the_farms_networks_reach_its_ports(self):
        self.make_manager_root()
        self.make_root("node")
        self.start("mgr", self.nets.mgr, QUEUEWARDEN, "02FA00000A010000")
        self.start("node", self.nets.node, NODEWARDEN, "02FA00000B010000")
        for port in (MANAGER_PORT, NODE_PORT, FRAME_PORT):
            self.wait_for_port(self.nets.mgr, MANAGER, port)
        self.wait_for_port(self.nets.node, NODE, SERVER_PORT)

        # Discovery: a search from outside the farm first, then one from the farm: only the
        # farm's is answered (with the gateway's record), the other dropped and logged.
        self.wait_for_discovery(self.nets.node, NODE, MANAGER)
        outside, farm = self.udp_probe(self.nets.node, [NODE_OUTSIDE, NODE], MANAGER, DISCOVERY_PORT, DISCOVERY_SEARCH)
        self.assertEqual(outside, b"")
        self.assertTrue(farm.startswith(DISCOVERY_REPLY), farm)
        self.wait_for_log("mgr", "quillstone.log",
                          "A datagram from %s refused on the Conduit gateway's discovery port: it is not from the farm's "
                          "networks" % NODE_OUTSIDE)

        # TCP: from the render server's machine, a farm connection first, then one from its
        # address outside the farm, on each of the manager's and the gateway's ports.
        for port in (MANAGER_PORT, NODE_PORT, FRAME_PORT):
            states = self.probe(self.nets.node, [[NODE, MANAGER, port, "open"], [NODE_OUTSIDE, MANAGER, port, "closed"]])
            self.assertEqual(states, ["open", "closed"], "port %d" % port)
        # The render server's command port, from the manager's address outside the server's
        # networks. (A farm peer other than its manager is turned away by the server's own
        # rule; its manager reaching it is shown by the job below.)
        states = self.probe(self.nets.mgr, [[MANAGER_OUTSIDE, NODE, SERVER_PORT, "closed"]])
        self.assertEqual(states, ["closed"])
        self.wait_for_log("node", "quillstoneServer.log",
                          "A connection from %s refused on the server's TCP port: it is not from the farm's networks"
                          % MANAGER_OUTSIDE)

        # UDP: the manager's probe, from outside first, then from the farm: only the farm's is
        # answered (with the manager's address), the other dropped.
        self.assertEqual(self.udp_probe(self.nets.node, [NODE_OUTSIDE, NODE], MANAGER, MANAGER_PORT, MANAGER_PROBE),
                         [b"", bytes.fromhex("c0a8010a")])

        # The refusals of one address are logged once a minute, whichever port saw them (the
        # discovery port's above included).
        manager_log = self.log("mgr", "quillstone.log")
        self.assertEqual(manager_log.count("from %s refused" % NODE_OUTSIDE), 1, manager_log)
        self.assertIn("not from the farm's networks (QS_ALLOWED_NETWORKS names more)", manager_log)

        # The farm works: the manager's web page, and a job submitted through the gateway's
        # node port that the render server runs to its end.
        page = self.in_netns(self.nets.node, ["python3", "-c",
                                              "import socket\n"
                                              "s = socket.create_connection((%r, %d), timeout=%d)\n"
                                              "s.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n')\n"
                                              "print(s.recv(64).decode('latin-1'))\n"
                                              % (MANAGER, MANAGER_PORT, STEP_TIMEOUT)])
        self.assertEqual(page.returncode, 0, page.stderr)
        self.assertTrue(page.stdout.startswith("HTTP/1."), page.stdout)
        env = dict(os.environ)
        env["USER"] = "tester"
        submit = self.in_netns(self.nets.node, [TASKSUBMIT, "-manager", MANAGER, "-port", str(NODE_PORT),
                                                "-jobName", "scope", "-numTasks", "2", "-progress",
                                                "/bin/sh", "-c", "echo frame %tp1"], env=env)
        self.assertEqual(submit.returncode, 0, submit.stdout + submit.stderr + self.log("mgr", "quillstone.log"))
        self.assertIn("Successfully submitted job", submit.stdout)
        self.stop_all()

    def test_the_settings_open_the_farm_to_another_network_and_name_the_address(self):
        # The README's way: QS_ALLOWED_NETWORKS lets a further network in, QS_LISTEN_ADDRESS
        # keeps the ports off every other address (loopback included).
        self.make_manager_root()
        self.start("mgr", self.nets.mgr, QUEUEWARDEN, "02FA00000A010000",
                   {"QS_ALLOWED_NETWORKS": "10.9.0.0/16, 172.31.6.0/24", "QS_LISTEN_ADDRESS": MANAGER})
        for port in (MANAGER_PORT, NODE_PORT, FRAME_PORT):
            self.wait_for_port(self.nets.mgr, MANAGER, port)
            states = self.probe(self.nets.node, [[NODE_OUTSIDE, MANAGER, port, "open"], [NODE_FAR, MANAGER, port, "closed"]])
            self.assertEqual(states, ["open", "closed"], "port %d" % port)
        self.assertEqual(self.udp_probe(self.nets.node, [NODE_FAR, NODE_OUTSIDE], MANAGER, MANAGER_PORT, MANAGER_PROBE),
                         [b"", bytes.fromhex("c0a8010a")])
        self.wait_for_discovery(self.nets.node, NODE_OUTSIDE, MANAGER)
        far, opened = self.udp_probe(self.nets.node, [NODE_FAR, NODE_OUTSIDE], MANAGER, DISCOVERY_PORT, DISCOVERY_SEARCH)
        self.assertEqual(far, b"")
        self.assertTrue(opened.startswith(DISCOVERY_REPLY), opened)
        # Nothing listens on loopback or on the manager's other address.
        refused = self.in_netns(self.nets.mgr, ["python3", "-c",
                                                "import socket, sys\n"
                                                "for address in sys.argv[1:]:\n"
                                                "    for port in (%d, %d, %d):\n"
                                                "        try:\n"
                                                "            socket.create_connection((address, port), timeout=%d).close()\n"
                                                "            print('taken', address, port)\n"
                                                "        except ConnectionRefusedError:\n"
                                                "            pass\n" % (MANAGER_PORT, NODE_PORT, FRAME_PORT, STEP_TIMEOUT),
                                                "127.0.0.1", MANAGER_OUTSIDE])
        self.assertEqual(refused.returncode, 0, refused.stderr)
        self.assertEqual(refused.stdout, "")
        # The gateway reaches the manager on that address: a job submitted from the other
        # network through the node port is stored.
        env = dict(os.environ)
        env["USER"] = "tester"
        submit = self.in_netns(self.nets.node, [TASKSUBMIT, "-manager", MANAGER, "-port", str(NODE_PORT),
                                                "-jobName", "opened", "-numTasks", "1", "/bin/true"], env=env)
        self.assertEqual(submit.returncode, 0, submit.stdout + submit.stderr + self.log("mgr", "quillstone.log"))
        self.assertIn("Successfully submitted job", submit.stdout)
        # The gateway's loop is woken for the stop on the address it listens on.
        self.stop_all()

    def stop_all(self):
        """Stops the services as systemd would; each ends cleanly within a step."""
        for proc in reversed(self.processes):
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=STEP_TIMEOUT), 0, self.log("mgr", "quillstone.log")[-4000:])


if __name__ == "__main__":
    unittest.main()
