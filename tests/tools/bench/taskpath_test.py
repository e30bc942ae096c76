#!/usr/bin/env python3
"""The benchmark's measurement of the manager's part of the task path (new job until a simulated
server has its first block) at its smallest size: two runs under each of its loads, each run a
new simservers process that plays the same machine from new ports of the same manager. A
simulation that ends tells the manager that its servers go down, as a render server that stops
does, so the next one is registered at once. Here the manager checks a machine's old port for
far longer than simservers waits to be registered: a run that had to wait out that check fails
instead of only taking half a minute more, as it did in every run of `make bench`."""
import importlib.machinery
import importlib.util
import os
import sys
import tempfile
import unittest

SOURCE = os.environ["FC_SOURCE_DIR"]
BUILD = os.environ["FC_BUILD_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "scripts"))

from benchlib.farm import Farm  # noqa: E402


def bench_module():
    """scripts/bench, a script without the .py of a module."""
    loader = importlib.machinery.SourceFileLoader("bench", os.path.join(SOURCE, "scripts", "bench"))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("bench", loader))
    loader.exec_module(module)
    return module


class PatientFarm(Farm):
    """The benchmark's farm with a manager that pings a machine's old port seven times two minutes
    apart before it takes the machine from a new port: longer than simservers' 30 s."""

    def general(self, server_port):
        return super().general(server_port) + (
            "<TimerCfg><AckTimeout>20000</AckTimeout><AckRetries>6</AckRetries>"
            "<FastTimeout>120000</FastTimeout></TimerCfg>")


class FirstBlock(unittest.TestCase):
    def test_every_run_of_a_new_simulation_gets_its_block(self):
        bench = bench_module().Bench(BUILD, smoke=True)
        bench.farm = lambda: PatientFarm(BUILD, tempfile.mkdtemp(prefix="farm-bench-"), 0)
        figures = bench.first_block(20)
        self.assertEqual(len(figures), 3)
        for ms in figures:
            self.assertGreaterEqual(ms, 0)


if __name__ == "__main__":
    unittest.main()
