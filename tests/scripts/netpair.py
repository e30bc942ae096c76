"""Two private network namespaces joined by a veth pair, for the tests that stand a farm of two
machines on this one. Nothing they carry reaches the machine's real network."""
import os
import shutil
import subprocess
import unittest

# A bound on one `ip` step, far above an honest run on a loaded machine.
STEP_TIMEOUT = 120


def _run(args):
    return subprocess.run(args, capture_output=True, text=True, timeout=STEP_TIMEOUT)


class NamespacePair:
    """The manager's machine (`mgr`, link `mlink`) and a render server's (`node`, link `nlink`).
    Each side gets its addresses (with their prefix length) on its end of the pair and the
    routes given (destination networks sent over the link); loopback is up in both."""

    def __init__(self, prefix, mgr_addresses, node_addresses, mgr_routes=(), node_routes=()):
        tag = str(os.getpid())
        self.mgr = prefix + "m" + tag
        self.node = prefix + "n" + tag
        self.mlink = prefix + "lm" + tag
        self.nlink = prefix + "ln" + tag
        self.addresses = ((self.mgr, self.mlink, mgr_addresses), (self.node, self.nlink, node_addresses))
        self.routes = ((self.mgr, self.mlink, mgr_routes), (self.node, self.nlink, node_routes))
        self.made = []

    def make(self):
        """Makes both namespaces; returns None, or why they cannot be made."""
        steps = [
            ["ip", "netns", "add", self.mgr],
            ["ip", "netns", "add", self.node],
            ["ip", "link", "add", self.mlink, "type", "veth", "peer", "name", self.nlink],
            ["ip", "link", "set", self.mlink, "netns", self.mgr],
            ["ip", "link", "set", self.nlink, "netns", self.node],
        ]
        for netns, link, addresses in self.addresses:
            steps += [["ip", "-n", netns, "addr", "add", address, "dev", link] for address in addresses]
        for netns, link, _ in self.addresses:
            steps += [["ip", "-n", netns, "link", "set", "lo", "up"], ["ip", "-n", netns, "link", "set", link, "up"]]
        for netns, link, routes in self.routes:
            steps += [["ip", "-n", netns, "route", "add", route, "dev", link] for route in routes]
        for step in steps:
            done = _run(step)
            if done.returncode != 0:
                return " ".join(step) + ": " + (done.stderr.strip() or "failed")
            if step[1] == "netns":
                self.made.append(step[3])
        return None

    def remove(self):
        for name in self.made:  # the veth pair goes with its namespaces
            _run(["ip", "netns", "del", name])


def make_or_skip(pair):
    """Makes the pair for a test class, or skips the class saying why it cannot be made here
    (not root, no ip tool, no permission for namespaces or veth pairs)."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root to make network namespaces (ip netns)")
    if shutil.which("ip") is None:
        raise unittest.SkipTest("the ip tool (iproute2) is missing")
    why = pair.make()
    if why is not None:
        pair.remove()
        raise unittest.SkipTest("cannot make the two network namespaces here: " + why)
    return pair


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
