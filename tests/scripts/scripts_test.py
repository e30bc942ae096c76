#!/usr/bin/env python3
"""The build's own checks on small trees: check-layers finds an include that points up and a
folder it does not know, and passes the real source tree; flaky-report names the tests that
passed only on a retry."""
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("FC_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(SOURCE, "scripts", "check-layers")
FLAKY = os.path.join(SOURCE, "scripts", "flaky-report")


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write(text)


def run(*args):
    done = subprocess.run([sys.executable, *args], capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


class CheckLayers(unittest.TestCase):
    def test_includes_against_the_order(self):
        cases = [
            # (file, its text, expected exit code, expected text)
            ("foundation/core/a.h", '#pragma once\n#include "manager/m.h"\n', 1,
             'foundation/core/a.h:2: includes "manager/m.h" of a higher layer'),
            ("clientapi/c.cpp", '#include "renderserver/r.h"\n', 1, "of a sibling"),
            ("common/x.cpp", '#include "foundation/core/f.h"\n', 1, "common (level 0)"),
            ("manager/ok.cpp", '#include "manager/m.h"\n#include "foundation/core/f.h"\n'
                               '#include <vector>\n#include "tinyxml.h"\n', 0, "every include points down"),
            ("hosts/h.cpp", '#include "../manager/m.h"\n#include "hostcore.h"\n', 0, "points down"),
            ("newfolder/n.cpp", "int n;\n", 1, "'newfolder' is not in the layer table"),
        ]
        for path, text, code, expected in cases:
            with self.subTest(path=path), tempfile.TemporaryDirectory() as root:
                write(root, "manager/m.h", "#pragma once\n")
                write(root, "renderserver/r.h", "#pragma once\n")
                write(root, "foundation/core/f.h", "#pragma once\n")
                write(root, "hosts/hostcore.h", "#pragma once\n")
                write(root, "tests/anything_test.cpp", '#include "manager/m.h"\n')
                write(root, path, text)
                got_code, out = run(CHECK, root)
                self.assertEqual(got_code, code, out)
                self.assertIn(expected, out)

    def test_the_source_tree_keeps_the_order(self):
        code, out = run(CHECK, SOURCE)
        self.assertEqual(code, 0, out)


class FlakyReport(unittest.TestCase):
    def test_lists_the_tests_that_passed_on_a_retry(self):
        log = """    Start 3: bad
1/3 Test #3: bad ..............................***Failed    0.23 sec
1/3 Test #2: good .............................   Passed    0.15 sec
2/3 Test #1: Suite.Flaky ......................***Timeout   0.47 sec
    Test #3: bad ..............................***Failed    0.15 sec
    Test #1: Suite.Flaky ......................   Passed    0.10 sec
"""
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            f.write(log)
        try:
            code, out = run(FLAKY, f.name)
        finally:
            os.unlink(f.name)
        self.assertEqual(code, 0)
        self.assertIn("1 test(s) passed only on a retry", out)
        self.assertIn("Suite.Flaky: Timeout, Passed", out)
        self.assertNotIn("good", out)
        self.assertNotIn("bad", out)


if __name__ == "__main__":
    unittest.main()
