#!/usr/bin/env python3
"""The README's "A farm of two machines", run as written: two network namespaces joined by a
veth pair stand for farm-mgr (192.168.1.10, the README's address) and farm-node1. Each gets
its own installation (`cmake --install` with the README's prefix replaced by a scratch
folder below /opt, whatever folder the checkout is in), `queuewarden -i` / `nodewarden -i`
install the services for the account `nobody` (units and key store in the scratch folder), the
README's quillstone.xml and conduit.cfg are written as the README shows them, each unit's
ExecStart runs as its User= in its namespace, confined as the unit says (systemd is not
asked: the program takes its service form from INVOCATION_ID and reports READY=1 on
NOTIFY_SOCKET, as under systemd), and the README's tasksubmit command runs on the node. Then
the web monitor runs behind lighttpd with the README's configuration.

The namespaces are private: nothing is sent on the machine's real network, so the README's
own addresses and ports are used. The test skips, saying why, where namespaces or veth
pairs cannot be made (not root, no permission)."""
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import netpair

SOURCE = os.environ.get("FC_SOURCE_DIR", "")
BUILD = os.environ.get("FC_BUILD_DIR", "")
CMAKE = os.environ.get("FC_CMAKE", "cmake")
PREFIX = "/opt/quillstone"
# Where the test's installations go: a real installation's parent folder, which no unit hides.
INSTALL_PARENT = os.path.dirname(PREFIX)
MANAGER_ADDRESS = "192.168.1.10"
NODE_ADDRESS = "192.168.1.11"
# A bound on one step of the farm (a service start, the whole job, a page), far above an honest
# run on a loaded machine: a step that takes longer has hung.
STEP_TIMEOUT = 120


def readme_section(title):
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    start = text.index(title)
    end = text.find("\n## ", start + len(title))
    return text[start:end if end >= 0 else len(text)]


def blocks(section):
    """The fenced blocks of a section, as (language, text) in order."""
    return [(m.group(1), m.group(2)) for m in re.finditer(r"```(\w*)\n(.*?)```", section, re.S)]


def unit_setting(unit, key):
    found = re.search(r"^" + key + r"=(.*)$", unit, re.M)
    return found.group(1).strip() if found else None


# Applies the unit's confinement by hand, the way systemd would, as far as mounts, setpriv
# and prctl reach (the system-call filters of RestrictNamespaces, RestrictAddressFamilies and
# SystemCallArchitectures are systemd's own), then runs the program as the unit's user. Run
# by sh inside a private mount namespace.
MDWE = ("import ctypes, os, sys\n"
        "libc = ctypes.CDLL(None, use_errno=True)\n"
        "if libc.prctl(65, 1, 0, 0, 0) != 0:\n"  # PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN
        "    sys.exit('MemoryDenyWriteExecute: prctl failed: ' + os.strerror(ctypes.get_errno()))\n"
        "os.execv(sys.argv[1], sys.argv[1:])\n")


def quoted(text):
    return "'" + text.replace("'", "'\\''") + "'"


def private_tmp(kept):
    """PrivateTmp: a tmpfs over /tmp and /var/tmp. The folders in `kept` (the test's machines,
    the notify socket's folder) stand for other disks: where one lies under /tmp or /var/tmp
    (a checkout under /tmp) it is held open across the mount and bound back at its path, with
    the mounts made inside it before."""
    kept = [os.path.realpath(k) for k in kept]
    hidden = [k for k in kept if any(k == t or k.startswith(t + "/") for t in ("/tmp", "/var/tmp"))]
    lines = ["exec %d< %s" % (3 + i, quoted(k)) for i, k in enumerate(hidden)]
    lines += ["mount -t tmpfs -o mode=1777 tmpfs /tmp", "mount -t tmpfs -o mode=1777 tmpfs /var/tmp"]
    for i, k in enumerate(hidden):
        lines += ["mkdir -p " + quoted(k), "mount --no-canonicalize --rbind /proc/self/fd/%d %s" % (3 + i, quoted(k)),
                  "exec %d<&-" % (3 + i)]
    return lines


def confined_start(unit, account, program, kept):
    lines = ["mount --make-rprivate /"]
    system = unit_setting(unit, "ProtectSystem")
    if system == "strict":
        writable = unit_setting(unit, "ReadWritePaths")
        assert writable is not None, "ProtectSystem=strict without ReadWritePaths"
        writable = writable.strip('"')
        lines += ["mount --bind '%s' '%s'" % (writable, writable), "mount -o remount,bind,ro /",
                  "mount -o remount,bind,rw '%s'" % writable]
    elif system == "full":
        for folder in ("/usr", "/etc", "/boot"):
            lines += ["if [ -d %s ]; then mount --bind %s %s && mount -o remount,bind,ro %s; fi" % ((folder,) * 4)]
    if unit_setting(unit, "ProtectHome") == "yes":
        lines += ["for h in /home /root /run/user; do [ -d $h ] && mount -t tmpfs -o ro,mode=755 tmpfs $h; done; true"]
    if unit_setting(unit, "PrivateTmp") == "yes":
        lines += private_tmp(kept)
    start = ["setpriv", "--reuid", str(account.pw_uid), "--regid", str(account.pw_gid), "--init-groups"]
    if unit_setting(unit, "NoNewPrivileges") == "yes":
        start += ["--no-new-privs"]
    if unit_setting(unit, "CapabilityBoundingSet") == "":
        start += ["--bounding-set", "-all"]
    if unit_setting(unit, "MemoryDenyWriteExecute") == "yes":
        start += ["python3", "-c", MDWE]
    start += [program]
    lines += ["exec " + " ".join(quoted(a) for a in start)]
    return "\n".join(lines)


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=STEP_TIMEOUT, **kw)


class ReadmeFarm(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.nets = netpair.make_or_skip(netpair.NamespacePair("fr", [MANAGER_ADDRESS + "/24"], [NODE_ADDRESS + "/24"]))

    @classmethod
    def tearDownClass(cls):
        cls.nets.remove()

    def setUp(self):
        # The installations lie below /opt, as the README's do, wherever the checkout is: the
        # manager's unit hides the home folders (ProtectHome=yes) and /tmp (PrivateTmp=yes),
        # so an installation in a build folder under /root or /home would be gone under its
        # confinement. The notify sockets go to a short folder of their own (a socket's path
        # has at most 107 bytes), which stays visible to the services under their private /tmp.
        self.scratch = tempfile.mkdtemp(prefix="quillstone-readme-farm-", dir=INSTALL_PARENT)
        self.sockets = tempfile.mkdtemp(prefix="fc_notify_", dir="/tmp")
        os.chmod(self.sockets, 0o755)
        os.chmod(self.scratch, 0o755)  # the service account walks into its installation
        self.processes = []
        self.account = pwd.getpwnam("nobody")

    def tearDown(self):
        netpair.stop_processes(self.processes)
        shutil.rmtree(self.scratch, ignore_errors=True)
        shutil.rmtree(self.sockets, ignore_errors=True)

    # ---- the machines ----

    def machine(self, name):
        return os.path.join(self.scratch, name)

    def root(self, name):
        return self.machine(name) + PREFIX

    def env(self, name):
        env = dict(os.environ)
        for key in ("NW_ROOT_PATH", "LD_LIBRARY_PATH", "NOTIFY_SOCKET", "INVOCATION_ID", "DESTDIR"):
            env.pop(key, None)
        env["FC_REGISTRY_MACHINE_ROOT"] = os.path.join(self.machine(name), "registry")
        env["FC_REGISTRY_USER_ROOT"] = os.path.join(self.machine(name), "registry-user")
        env["SYSTEMD_UNIT_PATH"] = os.path.join(self.machine(name), "units")
        return env

    def readme_commands(self, text, name):
        return text.replace(PREFIX, self.root(name))

    def install(self, name):
        """The README's install block, with the prefix in the machine's scratch folder."""
        section = readme_section("## A farm of two machines")
        install = [line for lang, text in blocks(section) if lang == "sh" for line in text.splitlines()
                   if "cmake --install" in line]
        self.assertEqual(len(install), 1, "the README installs with one cmake --install line")
        args = self.readme_commands(install[0], name).split()
        self.assertEqual(args[:3], ["cmake", "--install", "build"], install[0])
        args = [CMAKE, "--install", BUILD] + args[3:]
        done = run(args, env=self.env(name))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        os.makedirs(self.env(name)["SYSTEMD_UNIT_PATH"], exist_ok=True)
        for folder in (self.machine(name), self.machine(name) + "/opt"):
            os.chmod(folder, 0o755)

    def install_service(self, name, program):
        done = run([os.path.join(self.root(name), program), "-i", "nobody"], env=self.env(name))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("The service was installed.", done.stdout)
        units = os.listdir(self.env(name)["SYSTEMD_UNIT_PATH"])
        unit = [u for u in units if u.endswith(".service")]
        self.assertEqual(len(unit), 1, units)
        with open(os.path.join(self.env(name)["SYSTEMD_UNIT_PATH"], unit[0]), encoding="utf-8") as f:
            return f.read()

    def write_owned(self, path, text):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chown(path, self.account.pw_uid, self.account.pw_gid)  # chown quillstone: <file>

    def start_unit(self, name, netns, unit):
        """Runs the unit's ExecStart as its User= in the machine's namespace, the way systemd
        would: INVOCATION_ID set, READY=1 awaited on NOTIFY_SOCKET."""
        exec_start = re.search(r"^ExecStart=(.*)$", unit, re.M).group(1).strip()
        user = re.search(r"^User=(.*)$", unit, re.M).group(1).strip()
        program = exec_start.strip('"')
        self.assertTrue(os.path.isfile(program), exec_start)
        notify_path = os.path.join(self.sockets, name)
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        os.chmod(notify_path, 0o666)
        env = self.env(name)
        env["INVOCATION_ID"] = "readme-farm"
        env["NOTIFY_SOCKET"] = notify_path
        account = pwd.getpwnam(user)
        with open(os.path.join(self.machine(name), "journal"), "w") as log:
            proc = subprocess.Popen(
                ["ip", "netns", "exec", netns, "unshare", "--mount", "--propagation", "private", "sh", "-ec",
                 confined_start(unit, account, program, (self.scratch, self.sockets))],
                env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        self.processes.append(proc)
        notify.settimeout(STEP_TIMEOUT)
        try:
            while True:
                message = notify.recv(4096).decode()
                if "READY=1" in message:
                    break
        except socket.timeout:
            self.fail(name + " did not report READY=1: " + self.journal(name))
        finally:
            notify.close()
        return proc

    def journal(self, name):
        with open(os.path.join(self.machine(name), "journal"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def server_log(self, name, file):
        path = os.path.join(self.root(name), "Network", file)
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return f.read().decode("utf-16", errors="replace")

    def in_netns(self, netns, command, env):
        return run(["ip", "netns", "exec", netns, "bash", "-c", command], env=env)

    # ---- the farm ----

    def test_the_two_machine_farm_runs_as_the_readme_says(self):
        section = readme_section("## A farm of two machines")
        xml = [text for lang, text in blocks(section) if lang == "xml"]
        self.assertGreaterEqual(len(xml), 2, "the README shows quillstone.xml and farmview.cfg")
        config, farmview_cfg = xml[0], xml[1]
        self.assertIn("<SystemConfiguration>", config)
        self.assertIn("<WebMonitor>", farmview_cfg)
        conduit_cfg = [text for lang, text in blocks(section) if lang == "" and "NodePort" in text]
        self.assertEqual(len(conduit_cfg), 1, "the README shows the manager's conduit.cfg")
        submit = [text for lang, text in blocks(section) if lang == "sh" and "tasksubmit" in text]
        self.assertEqual(len(submit), 1, "the README shows the tasksubmit command")
        self.assertIn(MANAGER_ADDRESS, config)

        for name in ("mgr", "node"):
            self.install(name)
        mgr_unit = self.install_service("mgr", "queuewarden")
        node_unit = self.install_service("node", "nodewarden")
        # The manager is confined to its network folder; the render server keeps what users'
        # commands need. Both units are run below under their confinement.
        self.assertEqual(unit_setting(mgr_unit, "ProtectSystem"), "strict", mgr_unit)
        self.assertEqual(unit_setting(mgr_unit, "ProtectHome"), "yes", mgr_unit)
        self.assertEqual(unit_setting(mgr_unit, "ReadWritePaths"),
                         '"' + os.path.join(self.root("mgr"), "Network") + '/"', mgr_unit)
        self.assertEqual(unit_setting(node_unit, "ProtectSystem"), "full", node_unit)
        if shutil.which("systemd-analyze") is not None:
            for name in ("mgr", "node"):
                folder = self.env(name)["SYSTEMD_UNIT_PATH"]
                unit = [os.path.join(folder, u) for u in os.listdir(folder) if u.endswith(".service")]
                done = run(["systemd-analyze", "verify"] + unit)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

        # "On both machines, /opt/quillstone/Network/quillstone.xml", owned by the account.
        for name in ("mgr", "node"):
            self.write_owned(os.path.join(self.root(name), "Network", "quillstone.xml"), config)
        self.write_owned(os.path.join(self.root("mgr"), "Network", "conduit.cfg"), conduit_cfg[0])

        self.start_unit("mgr", self.nets.mgr, mgr_unit)
        self.start_unit("node", self.nets.node, node_unit)

        # The render server kept the README's manager and did not fall back to its defaults.
        with open(os.path.join(self.root("node"), "Network", "quillstone.xml"), encoding="utf-8") as f:
            self.assertIn("<ManagerName>" + MANAGER_ADDRESS + "</ManagerName>", f.read())
        self.assertNotIn("defaults were written", self.server_log("node", "quillstoneServer.log"))

        # READY=1 comes once the manager's gateway serves: the README's next command runs at once.
        # "Submit a job from any machine with the installation and follow it."
        command = self.readme_commands(submit[0], "node").replace("\\\n", " ")
        done = self.in_netns(self.nets.node, command, self.env("node"))
        self.assertEqual(done.returncode, 0,
                         done.stdout + done.stderr + "\nmanager:\n" + self.journal("mgr") + "\nnode:\n" +
                         self.journal("node") + self.server_log("node", "quillstoneServer.log"))
        self.assertIn("first job", done.stdout + done.stderr)

        # "a job's task logs: Jobs/<handle> <job name>/Task <n>.log on the render server"
        jobs = os.path.join(self.root("node"), "Network", "Jobs")
        folders = [f for f in os.listdir(jobs) if f.endswith(" first job")]
        self.assertEqual(len(folders), 1, os.listdir(jobs))
        for task in (1, 2, 3):
            with open(os.path.join(jobs, folders[0], "Task %d.log" % task), encoding="utf-8") as f:
                self.assertIn("frame %d on " % task, f.read())
        # "a job's log: Jobs/<handle> <job name>/<job name>.log on farm-mgr (UTF-16)"
        mgr_jobs = os.path.join(self.root("mgr"), "Network", "Jobs")
        self.assertTrue(os.path.isfile(os.path.join(mgr_jobs, folders[0], "first job.log")), os.listdir(mgr_jobs))

        # "The manager's own web pages: http://192.168.1.10:3234/"
        page = self.in_netns(self.nets.node, "curl -sS -o /dev/null -w '%{http_code}' http://" + MANAGER_ADDRESS +
                             ":3234/", self.env("node"))
        self.assertEqual(page.stdout, "200", page.stderr)

        self.web_monitor(farmview_cfg)

    def web_monitor(self, farmview_cfg):
        """The README's web monitor: its lighttpd configuration with the farm's two paths,
        farmview.cfg beside farmview, run on the node's machine."""
        if shutil.which("lighttpd") is None or shutil.which("curl") is None:
            self.skipTest("lighttpd or curl is missing (scripts/install-deps --test)")
        web = readme_section("## The web monitor")
        conf = [text for lang, text in blocks(web) if lang == "" and "server.modules" in text]
        self.assertEqual(len(conf), 1, "the README shows one lighttpd configuration")
        root = self.root("node")
        site = self.machine("web")
        os.makedirs(site)
        with open(os.path.join(site, "users"), "w", encoding="utf-8") as f:
            f.write("alice:farm-password\n")
        text = conf[0]
        text = text.replace("/srv/farmweb/www", os.path.join(root, "web"))
        text = text.replace("/srv/farmweb/cgi-bin/", os.path.join(root, "cgi-bin") + "/")
        text = text.replace("/srv/farmweb/users", os.path.join(site, "users"))
        text = text.replace("/var/log/lighttpd/farmview.log", os.path.join(site, "farmview.log"))
        self.assertNotIn("/srv/farmweb", text)
        with open(os.path.join(site, "farmweb.conf"), "w", encoding="utf-8") as f:
            f.write(text)
        with open(os.path.join(root, "cgi-bin", "farmview.cfg"), "w", encoding="utf-8") as f:
            f.write(farmview_cfg)
        lighttpd = subprocess.Popen(["ip", "netns", "exec", self.nets.node, "lighttpd", "-D", "-f",
                                     os.path.join(site, "farmweb.conf")],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                    start_new_session=True)
        self.processes.append(lighttpd)
        # Wait for the port rather than for a time: curl retries a refused connection.
        page = self.in_netns(self.nets.node, "curl -sS --retry 60 --retry-connrefused --retry-delay 1 "
                             "-u alice:farm-password 'http://127.0.0.1:8080/cgi-bin/farmview?GETALLJOBS=1'",
                             self.env("node"))
        lighttpd.send_signal(signal.SIGTERM)
        said, _ = lighttpd.communicate(timeout=STEP_TIMEOUT)
        errors = ""
        if os.path.exists(os.path.join(site, "farmview.log")):
            with open(os.path.join(site, "farmview.log"), encoding="utf-8", errors="replace") as f:
                errors = f.read()
        self.assertEqual(page.returncode, 0, page.stderr)
        self.assertIn("first job", page.stdout, page.stdout[-2000:] + errors)
        self.assertNotIn("warning", said.lower(), said)


if __name__ == "__main__":
    unittest.main()
