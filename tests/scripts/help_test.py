#!/usr/bin/env python3
"""Every program explains itself: --help (and -h where that is not one of its own switches)
prints the usage on standard output and ends with 0; an option it does not take prints the
usage on standard error and ends with a non-zero code. Neither starts anything: each run ends
by itself within seconds (a manager, a window or a submission would keep it running),
installs no service and writes no key store entry. The programs come from FC_PROGRAMS ("name=path;...")."""
import os
import shutil
import subprocess
import tempfile
import unittest

PROGRAMS = dict(item.split("=", 1) for item in os.environ.get("FC_PROGRAMS", "").split(";") if "=" in item)

# Program: (help arguments, an option it does not take, a text of its usage). -h is a
# placement switch of the server and the monitor, so only --help asks them for help.
TABLE = {
    "queuewarden": (["--help", "-h"], "--no-such-option", "Usage:"),
    "nodewarden": (["--help", "-h"], "--no-such-option", "Usage:"),
    "manager": (["--help", "-h"], "--no-such-option", "usage: manager"),
    "server": (["--help"], "--no-such-option", "usage: server"),
    "monitor": (["--help"], "--no-such-option", "usage: monitor"),
    "removalkit": (["--help", "-h"], "--no-such-option", "usage: removalkit"),
    "tasksubmit": (["--help", "-h"], "--no-such-option", "TASKSUBMIT <options>"),
    "taskrunner": (["--help", "-h"], "--no-such-option", "usage: taskrunner"),
    "farmview": (["--help", "-h"], "--no-such-option", "usage: farmview"),
    "followjob": (["--help", "-h"], "--no-such-option", "usage: followjob"),
}


class Help(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="fc_help_")
        for folder in ["units", "runtime", "home"]:
            os.makedirs(os.path.join(self.scratch, folder))
        os.chmod(os.path.join(self.scratch, "runtime"), 0o700)
        self.env = {k: v for k, v in os.environ.items() if k not in ("REQUEST_METHOD", "INVOCATION_ID", "DISPLAY")}
        self.env.update({
            "SYSTEMD_UNIT_PATH": os.path.join(self.scratch, "units"),
            "FC_REGISTRY_MACHINE_ROOT": os.path.join(self.scratch, "registry-machine"),
            "FC_REGISTRY_USER_ROOT": os.path.join(self.scratch, "registry-user"),
            "XDG_RUNTIME_DIR": os.path.join(self.scratch, "runtime"),
            "HOME": os.path.join(self.scratch, "home"),
            "QT_QPA_PLATFORM": "offscreen",
            "SWEEPCORE_ROOT": os.path.join(self.scratch, "products"),
        })

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def run_program(self, path, arg):
        return subprocess.run([path, arg], env=self.env, cwd=self.scratch, capture_output=True, text=True,
                              timeout=20, stdin=subprocess.DEVNULL)

    def test_every_program_answers_help_and_refuses_an_unknown_option(self):
        self.assertEqual(sorted(PROGRAMS), sorted(TABLE), "FC_PROGRAMS and the table name the same programs")
        for name, (helps, unknown, usage) in TABLE.items():
            path = PROGRAMS[name]
            for arg in helps:
                with self.subTest(program=name, arg=arg):
                    done = self.run_program(path, arg)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertIn(usage, done.stdout)
                    self.assertEqual(done.stderr, "")
            with self.subTest(program=name, arg=unknown):
                done = self.run_program(path, unknown)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(usage, done.stderr)
                self.assertEqual(done.stdout, "")
        self.assertEqual(os.listdir(os.path.join(self.scratch, "units")), [])
        # Nothing was written to the key stores either.
        self.assertFalse(os.path.exists(self.env["FC_REGISTRY_MACHINE_ROOT"]))
        self.assertFalse(os.path.exists(self.env["FC_REGISTRY_USER_ROOT"]))


if __name__ == "__main__":
    unittest.main()
