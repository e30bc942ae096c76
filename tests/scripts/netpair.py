"""Private network namespaces joined by veth links, for the tests and scripts that stand a farm
of several machines on this one: two machines on one link (NamespacePair), or any number of
machines, links, bridges and routes (Machines). Nothing they carry reaches the machine's real
network.

Imported by the tests of this folder and by the abuse run (scripts/abuserun and
scripts/abuselib/machines.py, which put this folder on their path)."""
import os
import shutil
import subprocess
import unittest

# A bound on one `ip` step, far above an honest run on a loaded machine.
STEP_TIMEOUT = 120


def _run(args):
    return subprocess.run(args, capture_output=True, text=True, timeout=STEP_TIMEOUT)


class Machines:
    """Network namespaces ("machines") and what joins them, made in one go by make() and
    removed by remove(). Every name is the prefix, a short name and this process's number, so
    two runs side by side do not meet; the names of the links are kept below the 15 characters
    an interface name may have. Loopback is up in every machine."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.tag = str(os.getpid())
        self.machines = []
        self.links = []      # (machine, interface, peer machine, peer interface)
        self.bridges = []    # (machine, bridge, ports)
        self.addresses = []  # (machine, interface, address with its prefix length)
        self.routes = []     # (machine, destination, "dev" or "via", interface or gateway)
        self.forwarding = []
        self.made = []

    def machine(self, short):
        name = self.prefix + short + self.tag
        self.machines.append(name)
        return name

    def link(self, a, a_short, b, b_short):
        """A veth pair from machine a (interface prefix + a_short + tag) to machine b; returns the
        two interface names."""
        a_link, b_link = self.prefix + a_short + self.tag, self.prefix + b_short + self.tag
        self.links.append((a, a_link, b, b_link))
        return a_link, b_link

    def bridge(self, machine, name, ports):
        """A bridge inside the machine over its interfaces `ports`: the machines at their other
        ends share one link."""
        self.bridges.append((machine, name, list(ports)))
        return name

    def address(self, machine, interface, *addresses):
        self.addresses += [(machine, interface, a) for a in addresses]

    def route(self, machine, destination, dev=None, via=None):
        self.routes.append((machine, destination, "dev" if dev else "via", dev or via))

    def forward(self, machine):
        """The machine forwards IPv4 between its links (a router)."""
        self.forwarding.append(machine)

    def steps(self):
        steps = [["ip", "netns", "add", name] for name in self.machines]
        for a, a_link, b, b_link in self.links:
            steps += [["ip", "link", "add", a_link, "type", "veth", "peer", "name", b_link],
                      ["ip", "link", "set", a_link, "netns", a], ["ip", "link", "set", b_link, "netns", b]]
        for machine, name, ports in self.bridges:
            steps.append(["ip", "-n", machine, "link", "add", name, "type", "bridge"])
            steps += [["ip", "-n", machine, "link", "set", port, "master", name] for port in ports]
        steps += [["ip", "-n", machine, "addr", "add", address, "dev", interface]
                  for machine, interface, address in self.addresses]
        for machine in self.machines:
            steps.append(["ip", "-n", machine, "link", "set", "lo", "up"])
        for a, a_link, b, b_link in self.links:
            steps += [["ip", "-n", a, "link", "set", a_link, "up"], ["ip", "-n", b, "link", "set", b_link, "up"]]
        steps += [["ip", "-n", machine, "link", "set", name, "up"] for machine, name, _ in self.bridges]
        steps += [["ip", "-n", machine, "route", "add", destination, kind, where]
                  for machine, destination, kind, where in self.routes]
        steps += [["ip", "netns", "exec", machine, "sysctl", "-qw", "net.ipv4.ip_forward=1"]
                  for machine in self.forwarding]
        return steps

    def make(self):
        """Makes everything; returns None, or why it cannot be made (what was made stays for
        remove())."""
        for step in self.steps():
            done = _run(step)
            if done.returncode != 0:
                return " ".join(step) + ": " + (done.stderr.strip() or "failed")
            if step[1] == "netns" and step[2] == "add":
                self.made.append(step[3])
        return None

    def remove(self):
        for name in self.made:  # the veth pairs and bridges go with their namespaces
            _run(["ip", "netns", "del", name])
        self.made = []


class NamespacePair(Machines):
    """The manager's machine (`mgr`, link `mlink`) and a render server's (`node`, link `nlink`)
    on one link. Each side gets its addresses (with their prefix length) on its end of the pair
    and the routes given (destination networks sent over the link)."""

    def __init__(self, prefix, mgr_addresses, node_addresses, mgr_routes=(), node_routes=()):
        super().__init__(prefix)
        self.mgr = self.machine("m")
        self.node = self.machine("n")
        self.mlink, self.nlink = self.link(self.mgr, "lm", self.node, "ln")
        self.address(self.mgr, self.mlink, *mgr_addresses)
        self.address(self.node, self.nlink, *node_addresses)
        for route in mgr_routes:
            self.route(self.mgr, route, dev=self.mlink)
        for route in node_routes:
            self.route(self.node, route, dev=self.nlink)


def unavailable():
    """Why namespaces cannot be made here at all (not root, no ip tool), or None."""
    if os.geteuid() != 0:
        return "needs root to make network namespaces (ip netns)"
    if shutil.which("ip") is None:
        return "the ip tool (iproute2) is missing"
    return None


def make_or_skip(machines):
    """Makes the machines for a test class, or skips the class saying why they cannot be made
    here (not root, no ip tool, no permission for namespaces or veth pairs)."""
    why = unavailable()
    if why is not None:
        raise unittest.SkipTest(why)
    why = machines.make()
    if why is not None:
        machines.remove()
        raise unittest.SkipTest("cannot make the network namespaces here: " + why)
    return machines


def stop_processes(processes, timeout=STEP_TIMEOUT):
    """Stops the processes a test started, newest first: SIGTERM, then SIGKILL past the time."""
    for proc in reversed(processes):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
