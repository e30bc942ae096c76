"""The farms the benchmark starts: their roots, programs and logs, all on 127.0.0.1."""
import os
import re
import shutil
import signal
import socket
import subprocess
import time

# The checkout: this file is scripts/benchlib/farm.py.
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def free_port(used):
    """A port on 127.0.0.1 free for TCP and UDP just now (below 32768: the configuration's
    port fields are signed 16-bit numbers)."""
    while True:
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            port = 20000 + int.from_bytes(os.urandom(2), "little") % 12000
            if port in used:
                continue
            t.bind(("127.0.0.1", port))
            u.bind(("127.0.0.1", port))
            used.add(port)
            return port
        except OSError:
            continue
        finally:
            t.close()
            u.close()


def log_level_settings(debug):
    return ("<LogCfg><LogError>1</LogError><LogWarning>1</LogWarning><LogInfo>1</LogInfo>"
            "<LogDebug>%d</LogDebug><LogDebugex>0</LogDebugex><LogMaxFileSize>0</LogMaxFileSize></LogCfg>"
            % (1 if debug else 0))


class Farm:
    """The programs of one measurement, their roots in one temporary folder."""

    def __init__(self, build, work, start_pause_ms=None):
        self.build = build
        self.work = work
        # The pause the manager and the render servers make after they start (their own
        # 5 s unless given).
        self.start_pause_ms = start_pause_ms
        self.used = set()
        self.manager_port = free_port(self.used)
        self.manager = None
        self.servers = []
        self.roots = {}

    def general(self, server_port):
        return ("<GeneralCfg><ManagerPort>%d</ManagerPort><ServerPort>%d</ServerPort>"
                "<MaxBlockSize>128000</MaxBlockSize><NetworkMask>255.255.255.0</NetworkMask></GeneralCfg>"
                % (self.manager_port, server_port))

    def make_root(self, name, server_port, settings, debug=False):
        root = os.path.join(self.work, name)
        for sub in ("Network", "Adapters", "lan"):
            os.makedirs(os.path.join(root, sub), exist_ok=True)
        shutil.copytree(os.path.join(SOURCE, "resources", "lan", "ENG"), os.path.join(root, "lan", "ENG"),
                        dirs_exist_ok=True)
        shutil.copy(os.path.join(self.build, "adapters", "command", "taskrunner"),
                    os.path.join(root, "Adapters", "taskrunner"))
        with open(os.path.join(root, "Network", "quillstone.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8" ?>\n<SystemConfiguration>\n%s%s\n'
                    "<AppDetails>%s</AppDetails>\n</SystemConfiguration>\n"
                    % (self.general(server_port), log_level_settings(debug), settings))
        self.roots[name] = root
        return root

    def spawn(self, name, program, mac, prefix=(), settings=None):
        """Starts a program of the farm in its root; prefix comes before the program on the
        command line (`ip netns exec NAME`), settings are further environment variables."""
        root = self.roots[name]
        env = dict(os.environ)
        env.pop("NOTIFY_SOCKET", None)
        env.update(INVOCATION_ID=os.urandom(16).hex(), NW_ROOT_PATH=root + "/", FC_HOST_MAC=mac,
                   FC_REGISTRY_MACHINE_ROOT=root + "/registry", FC_REGISTRY_USER_ROOT=root + "/registry-user")
        if self.start_pause_ms is not None:
            env["FC_START_PAUSE_MS"] = str(self.start_pause_ms)
        env.update(settings or {})
        out = open(os.path.join(self.work, name + ".out"), "ab")
        return subprocess.Popen(list(prefix) + [program], env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out)

    def start_manager(self, debug=False, settings="", wait_s=30, prefix=()):
        """Starts the manager and waits up to wait_s for its port: it listens once it has
        queued the jobs stored in its job folder. prefix comes before the program on the
        command line (strace, to inject faults)."""
        if "manager" not in self.roots:
            self.make_root("manager", free_port(self.used),
                           "<ManagerSettings><ManagerMAC>02BE000000010000</ManagerMAC>%s</ManagerSettings>" % settings,
                           debug)
            # The manager's Conduit gateway stays on this machine: discovery off, the first
            # free ports from 49152.
            with open(os.path.join(self.roots["manager"], "Network", "conduit.cfg"), "w") as cfg:
                cfg.write("[Server]\nNodePort=-1\nFramePort=-1\nMulticastPort=0\n")
        self.manager = self.spawn("manager", os.path.join(self.build, "hosts", "services", "queuewarden"),
                                  "02BE000000010000", prefix=prefix)
        self.manager_log = Log(os.path.join(self.roots["manager"], "Network", "quillstone.log"))
        wait_until(lambda: can_connect(self.manager_port), wait_s, "the manager's port")

    def start_servers(self, count):
        for i in range(count):
            name = "server%d" % i
            mac = "02BE%08X0000" % (0x100 + i)
            self.make_root(name, free_port(self.used),
                           "<ServerSettings><ManagerName>127.0.0.1</ManagerName><AutoSearch>0</AutoSearch>"
                           "<ServerName>bench-%d</ServerName><ServerMAC>%s</ServerMAC>"
                           "<Description>bench render server</Description></ServerSettings>" % (i, mac))
            self.servers.append(self.spawn(name, os.path.join(self.build, "hosts", "services", "nodewarden"), mac))
        # Registered: the manager logs each registration it completes.
        wait_until(lambda: self.registered() >= count, 60, "%d registered render servers" % count)

    def registered(self):
        return self.manager_log.text().count("Render server registered: ")

    def servers_that_worked(self):
        """The servers that completed tasks, counted by identity: each server's own log (in its
        own root) says so. Every server on this machine has the same host name, so the
        manager's log cannot tell them apart."""
        worked = 0
        for name, root in self.roots.items():
            if not name.startswith("server"):
                continue
            for folder, _, files in os.walk(root):
                if any(f.endswith(".log") and re.search(r"\d+ tasks completed\.", Log(os.path.join(folder, f)).text())
                       for f in files):
                    worked += 1
                    break
        return worked

    def gateway_port(self):
        """The node port of the manager's Conduit gateway, once it serves."""
        wait_until(lambda: "Conduit interface connected to the local manager" in self.manager_log.text()
                   and "Conduit node port " in self.manager_log.text(), 60, "the Conduit gateway")
        return int(re.findall(r"Conduit node port (\d+)", self.manager_log.text())[-1])

    def stop_manager(self, sig=signal.SIGTERM):
        if self.manager is not None:
            self.manager.send_signal(sig)
            try:
                self.manager.wait(30)
            except subprocess.TimeoutExpired:
                self.manager.kill()
                self.manager.wait()
            self.manager = None

    def close(self):
        for p in self.servers:
            p.kill()
            p.wait()
        self.servers = []
        if self.manager is not None:
            self.manager.kill()
            self.manager.wait()
            self.manager = None


class Log:
    """A program's UTF-16 log, read as it grows."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.pending = b""
        self.content = ""

    def text(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return self.content
        self.offset += len(data)
        data = self.pending + data
        if self.content == "" and data.startswith(b"\xff\xfe"):
            data = data[2:]
        cut = len(data) - len(data) % 2
        self.pending = data[cut:]
        self.content += data[:cut].decode("utf-16-le", "replace")
        return self.content


def can_connect(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


def wait_until(check, seconds, what, interval=0.002):
    deadline = time.monotonic() + seconds
    while not check():
        if time.monotonic() > deadline:
            raise RuntimeError("%s did not happen within %d s" % (what, seconds))
        time.sleep(interval)
