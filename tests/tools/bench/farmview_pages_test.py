#!/usr/bin/env python3
"""The benchmark's farmview pages on a stored queue: each page's row says whether the page showed
what it shows of this farm. farmview answers "Cannot connect to manager" in about the time of its
own start, so a manager that ends halfway made the later pages look fast; the rows of the owner
filter that matches nobody, of the name filter (whose name the page's cookie headers carry back)
and of the server, group, archive and About pages still passed them. Here the manager is killed
right before the owner filter that matches nobody: that page's row says it was not as expected,
the pages after it are not run and a row says the manager ended. Without the kill every row
passes."""
import importlib.machinery
import importlib.util
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ["FC_SOURCE_DIR"]
BUILD = os.environ["FC_BUILD_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "scripts"))

from benchlib.farm import Farm  # noqa: E402

JOBS = 60
PAGES = ("job details", "job edit", "job list filtered by owner (every job's)", "job list filtered by owner (none)",
         "job list filtered by name", "job list of pending jobs", "servers", "server groups", "archives", "About")


def bench_module():
    """scripts/bench, a script without the .py of a module."""
    loader = importlib.machinery.SourceFileLoader("bench", os.path.join(SOURCE, "scripts", "bench"))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("bench", loader))
    loader.exec_module(module)
    return module


class FarmviewPages(unittest.TestCase):
    def setUp(self):
        self.kept = set()  # the folders of pages the benchmark kept

    def tearDown(self):
        for folder in self.kept:
            shutil.rmtree(folder, ignore_errors=True)

    def rows(self, kill_before=None):
        """The rows of the farmview measurement of JOBS stored jobs; kill_before: the query
        before whose first run the manager is killed."""
        bench = bench_module().Bench(BUILD, smoke=True)
        farms = []

        def farm():
            # A short folder, as the benchmark's own: the manager takes a job name of 90
            # characters only where the job's path leaves room for it.
            farms.append(Farm(BUILD, tempfile.mkdtemp(prefix="farm-bench-", dir="/tmp"), 0))
            return farms[-1]

        bench.farm = farm
        run = subprocess.run

        def run_killing(*args, **kwargs):
            if kill_before is not None and (kwargs.get("env") or {}).get("QUERY_STRING") == kill_before:
                manager = farms[-1].manager
                if manager is not None and manager.poll() is None:
                    manager.send_signal(signal.SIGKILL)
                    manager.wait()
            return run(*args, **kwargs)

        subprocess.run = run_killing
        try:
            bench.long_queue(JOBS, farmview_only=True)
        finally:
            subprocess.run = run
        rows = {figure.strip(): value for figure, value, _, _ in bench.rows}
        for value in rows.values():
            self.kept.update(re.findall(r"(?:expected: |kept in )(\S+?)(?:/\d+-\*|$)", value))
        return rows

    def test_every_page_shows_what_it_should(self):
        rows = self.rows()
        self.assertNotIn("not as expected", rows["farmview's job list page on %d jobs: ms" % JOBS])
        for page in PAGES:
            self.assertNotIn("not as expected", rows["%s: ms" % page], page)

    def test_pages_after_the_manager_ended_are_not_taken_for_answers(self):
        rows = self.rows(kill_before="GETALLJOBS=1&predicate=user&predparam=nobody")
        for page in PAGES[:3]:
            self.assertNotIn("not as expected", rows["%s: ms" % page], page)
        dead = rows["job list filtered by owner (none): ms"]
        self.assertIn("not as expected", dead)
        kept = dead.split("not as expected: ")[1].split("/1-*")[0]
        with open(os.path.join(kept, "1-page.html"), "rb") as f:
            self.assertIn(b"Cannot connect to manager", f.read())
        self.assertIn("not run: the manager ended", rows["farmview's pages from job list filtered by name on"])
        for page in PAGES[4:]:
            self.assertNotIn("%s: ms" % page, rows)


if __name__ == "__main__":
    unittest.main()
