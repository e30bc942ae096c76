#!/usr/bin/env python3
"""The installation as a packager and a client author meet it: `cmake --install` with DESTDIR
writes every deliverable below DESTDIR/prefix and nothing else (no key store entry either);
the README's "Writing a client" builds against an installed prefix alone, with the installed
pkg-config file, and runs without LD_LIBRARY_PATH; installed programs find their library."""
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ["FC_SOURCE_DIR"]
BUILD = os.environ["FC_BUILD_DIR"]
CMAKE = os.environ.get("FC_CMAKE", "cmake")

# Every deliverable, by its path in the installation.
DELIVERABLES = [
    "libfarmcore.so", "queuewarden", "nodewarden", "manager", "server", "monitor", "tasksubmit", "removalkit",
    "Adapters/taskrunner", "cgi-bin/farmview", "web/quillstone/css/cStyles.css", "examples/followjob",
    "examples/followjob.cpp", "lan/ENG/monitor_ENG.res", "lan/ENG/nrres_ENG.dat", "lan/ENG/queuewarden_ENG.res",
    "Network/html/index.html", "cfg/conduit.cfg.sample", "include/quillstone/clientapi/apifactory.h",
    "include/quillstone/clientapi/callback.h", "include/quillstone/datamodel/jobs/job.h",
    "include/quillstone/conduit/ConduitClient.h", "include/quillstone/conduit/osal/CoException.h",
    "lib/libconduit_client.a", "lib/libconduit_base.a", "lib/pkgconfig/quillstone.pc",
    "lib/pkgconfig/quillstone-conduit.pc",
]


def install(prefix, scratch, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    env["FC_REGISTRY_MACHINE_ROOT"] = os.path.join(scratch, "registry")
    done = subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix], env=env, capture_output=True, text=True)
    return done


def readme_client():
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("## Writing a client"):]
    block = section[section.index("```cpp\n") + len("```cpp\n"):]
    return block[:block.index("```")]


class Installation(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="fc_install_py_")

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def test_destdir_holds_every_deliverable_and_nothing_else(self):
        dest = os.path.join(self.scratch, "dest")
        done = install("/opt/qs-test", self.scratch, dest)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        root = os.path.join(dest, "opt", "qs-test")
        for path in DELIVERABLES:
            self.assertTrue(os.path.isfile(os.path.join(root, path)), path)
        self.assertEqual(os.listdir(dest), ["opt"])
        self.assertEqual(os.listdir(os.path.join(dest, "opt")), ["qs-test"])
        # The installation folder is registered by `queuewarden -i`, not by the install.
        self.assertFalse(os.path.exists(os.path.join(self.scratch, "registry")))

    def test_the_readme_client_builds_against_the_installed_prefix_and_runs(self):
        prefix = os.path.join(self.scratch, "prefix")
        done = install(prefix, self.scratch)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        work = os.path.join(self.scratch, "client")
        os.makedirs(work)
        with open(os.path.join(work, "client.cpp"), "w", encoding="utf-8") as f:
            f.write(readme_client())
        env = dict(os.environ)
        env.pop("LD_LIBRARY_PATH", None)
        env["PKG_CONFIG_PATH"] = os.path.join(prefix, "lib", "pkgconfig")
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "quillstone"], env=env, capture_output=True,
                               text=True)
        self.assertEqual(flags.returncode, 0, flags.stderr)
        self.assertNotIn(SOURCE, flags.stdout)
        built = subprocess.run(["g++", "-std=c++20", "client.cpp", "-o", "client", *flags.stdout.split()], cwd=work,
                               env=env, capture_output=True, text=True)
        self.assertEqual(built.returncode, 0, built.stderr)
        # Without arguments it prints its usage: the loader found libfarmcore.so by itself.
        ran = subprocess.run([os.path.join(work, "client")], cwd=work, env=env, capture_output=True, text=True)
        self.assertEqual(ran.returncode, 1, ran.stderr)
        self.assertIn("usage: followjob", ran.stderr)
        # Installed programs find the library too. Their key stores are the test's own, and
        # asking for the usage writes nothing: no key store entry, no network folders.
        env["FC_REGISTRY_MACHINE_ROOT"] = os.path.join(self.scratch, "registry-machine")
        env["FC_REGISTRY_USER_ROOT"] = os.path.join(self.scratch, "registry-user")
        for program in ["tasksubmit", "queuewarden", "examples/followjob"]:
            ran = subprocess.run([os.path.join(prefix, program), "--help" if program != "examples/followjob" else ""],
                                 env=env, capture_output=True, text=True)
            self.assertNotIn("error while loading shared libraries", ran.stderr, program)
        self.assertFalse(os.path.exists(env["FC_REGISTRY_MACHINE_ROOT"]))
        self.assertFalse(os.path.exists(env["FC_REGISTRY_USER_ROOT"]))
        self.assertEqual(sorted(os.listdir(os.path.join(prefix, "Network"))), ["html"])


if __name__ == "__main__":
    unittest.main()
