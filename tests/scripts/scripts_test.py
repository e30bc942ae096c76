#!/usr/bin/env python3
"""The build's own checks on small trees: check-layers finds an include that points up and a
folder it does not know, and passes the real source tree; in a copy of the source tree it finds
an upward include of each kind (from the root, through an include directory, beside the file,
with angle brackets), an include of the other stack (core and Conduit), an include it cannot
resolve, an include or a link that a program's rule forbids, and an include directory it does
not know. flaky-report names the tests that passed
only on a retry."""
import os
import shutil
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


# The targets that the link rules of check-layers name.
LINKED = ["conduit_base", "conduit_client", "conduit_server", "tasksubmit_core", "tasksubmit", "conduitbench"]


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
                write(root, "CMakeLists.txt", "".join(f"add_library({t} STATIC)\n" for t in LINKED))
                write(root, path, text)
                got_code, out = run(CHECK, root)
                self.assertEqual(got_code, code, out)
                self.assertIn(expected, out)

    def test_the_source_tree_keeps_the_order(self):
        code, out = run(CHECK, SOURCE)
        self.assertEqual(code, 0, out)


class CheckLayersPlanted(unittest.TestCase):
    """Each case plants one line in a scratch copy of the real tree, which passes without it."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.tree = os.path.join(cls.scratch.name, "tree")
        skip = {"tests", "resources", ".git", "node_modules"}
        shutil.copytree(SOURCE, cls.tree, symlinks=True,
                        ignore=lambda d, names: [n for n in names if (os.path.samefile(d, SOURCE) and
                                                 (n in skip or n.startswith("build")))])

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def plant(self, path, line):
        """Appends line to path in the copy for the time of the test; returns its line number."""
        full = os.path.join(self.tree, path)
        with open(full, encoding="utf-8") as f:
            before = f.read()
        self.addCleanup(lambda: open(full, "w", encoding="utf-8").write(before))
        planted = before + "\n" + line + "\n"
        with open(full, "w", encoding="utf-8") as f:
            f.write(planted)
        return planted.count("\n")

    def test_the_copy_passes_unchanged(self):
        code, out = run(CHECK, self.tree)
        self.assertEqual(code, 0, out)

    def test_each_planted_fault_fails(self):
        cases = [
            # (file, planted line, expected verdict on the problem's line)
            # The base includes the server API through the server's include directory.
            ("common/src/base/ipc/CoMutex.h", '#include "ConduitServerAPI.h"',
             'includes "ConduitServerAPI.h" of a higher layer: common (level 0) may include only '
             'folders below it, not conduit/src/server (level 2)'),
            # Each stack includes the other, on a level that the order alone would allow.
            ("foundation/core/cstr.h", '#include "ConduitStr.h"',
             'includes "ConduitStr.h" of the other stack: foundation (the core) may not include '
             'conduit/src/client (the Conduit library)'),
            ("datamodel/jobs/job.h", '#include "ConduitServerAPI.h"',
             'includes "ConduitServerAPI.h" of the other stack: datamodel (the core) may not '
             'include conduit/src/server (the Conduit library)'),
            ("conduit/src/server/api/ConduitServerAPI.h", '#include "platform/clock/clock.h"',
             'includes "platform/clock/clock.h" of the other stack: conduit/src/server '
             '(the Conduit library) may not include platform (the core)'),
            # A core program includes the gateway, which stands on both.
            ("tools/bench/simservers.cpp", '#include "src/conduit/source/xmlwriter.h"',
             "tools (the core) may not include src/conduit (both stacks)"),
            ("common/src/base/xml/CoXmlDocument.h", '#include <ConduitNodeClientAPI.h>',
             "includes \"ConduitNodeClientAPI.h\" of a higher layer"),
            ("common/src/base/ipc/CoMutex.h", '#include "foundation/core/cstr.h"', "of a higher layer"),
            # The client API reaches the server API beside it.
            ("conduit/src/client/api/ConduitStr.h", '#include "../../server/api/ConduitServerAPI.h"',
             "conduit/src/client (level 1) may include only folders below it, not conduit/src/server"),
            ("conduit/src/server/api/ConduitServerAPI.h", '#include "clientapi/callback.h"',
             "of a higher layer"),
            ("src/conduit/source/nodetree.h", '#include "monitor/mainframe.h"', "of a higher layer"),
            ("conduit/src/client/api/ConduitStr.cpp", '#include "ConduitNoSuchHeader.h"',
             'cannot resolve "ConduitNoSuchHeader.h"'),
            # The submitter includes farmcore, or the Conduit server, which the layers allow.
            ("tools/submit/task_submitter.h", '#include "foundation/core/cstr.h"',
             "tools/submit may include only common, conduit/src/client, joblimits below it"),
            ("tools/submit/job_submission.cpp", '#include "ConduitServerAPI.h"',
             "tools/submit may include only"),
            # Links against the rules.
            ("tools/submit/CMakeLists.txt", "target_link_libraries(tasksubmit_core PUBLIC farmcore)",
             "tasksubmit_core links farmcore"),
            ("tools/submit/CMakeLists.txt", "target_link_libraries(tasksubmit PRIVATE conduit_gateway)",
             "tasksubmit links conduit_gateway"),
            ("common/src/base/CMakeLists.txt", "target_link_libraries(conduit_base PUBLIC conduit_client)",
             "conduit_base links conduit_client"),
            ("conduit/src/client/api/CMakeLists.txt",
             "target_link_libraries(conduit_client PUBLIC conduit_server)",
             "conduit_client links conduit_server"),
            ("tools/submit/CMakeLists.txt",
             "target_include_directories(tasksubmit_core PRIVATE ${PROJECT_SOURCE_DIR}/foundation)",
             "include directory foundation of tasksubmit_core is not in INCLUDE_DIRS"),
        ]
        for path, line, expected in cases:
            with self.subTest(path=path, line=line):
                number = self.plant(path, line)
                code, out = run(CHECK, self.tree)
                self.assertEqual(code, 1, out)
                # A planted include is blamed on its own line; a planted CMake call on its file.
                where = f"{path}:{1 if path.endswith('CMakeLists.txt') else number}: "
                self.assertTrue(any(l.startswith(where) and expected in l for l in out.splitlines()),
                                f"no line {where}...{expected} in:\n{out}")
                self.doCleanups()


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
