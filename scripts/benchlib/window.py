"""The desktop monitor's window on an Xvfb display of its own."""
import os
import re
import shutil
import subprocess
import time

from benchlib.farm import free_port


class Window:
    """Measurements of the benchmark (mixed into Bench)."""

    def monitor_window(self, jobs, bound_s):
        """The desktop monitor's window on a queue of that many inactive jobs, on an Xvfb display of
        its own with a window manager (tools/bench/wmping) that pings the window every 50 ms:
        the seconds from the window's map until the job list holds every job and until every
        row shows its record (the monitor's trace lines, FC_MONITOR_TRACE=1), and the longest
        time a ping went unanswered until then."""
        wm_program = self.tool("wmping")
        monitor = os.path.join(self.build, "monitor", "monitor")
        if shutil.which("Xvfb") is None or not os.path.exists(wm_program):
            self.row("monitor window on %d jobs" % jobs, "not measured (Xvfb or tools/bench/wmping missing)")
            return
        farm = self.farm()
        processes = []
        try:
            farm.start_manager()
            logs = os.path.join(farm.work, "tasklogs")
            self.fill_idle_jobs(farm.manager_port, jobs, logs)
            # Xvfb picks a free display and writes its number to the pipe.
            read_end, write_end = os.pipe()
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten",
                                     "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            processes.append(xvfb)
            os.close(write_end)
            with os.fdopen(read_end) as f:
                display = ":" + f.readline().strip()
            env = dict(os.environ, DISPLAY=display)
            wm = subprocess.Popen([wm_program], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            processes.append(wm)
            if wm.stdout.readline().split()[:1] != ["ready"]:
                raise RuntimeError("wmping did not start")
            root = farm.make_root("monitor", free_port(farm.used), "")
            runtime = os.path.join(farm.work, "runtime")
            os.makedirs(runtime, mode=0o700)
            menv = dict(env, NW_ROOT_PATH=root + "/", QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=runtime,
                        FC_MONITOR_TRACE="1", FC_REGISTRY_MACHINE_ROOT=root + "/registry",
                        FC_REGISTRY_USER_ROOT=root + "/registry-user", FC_HOST_MAC="02BE0000FFFF0000")
            menv.pop("NOTIFY_SOCKET", None)
            mon = subprocess.Popen([monitor, "/m127.0.0.1:%d" % farm.manager_port, "/a", "/w1200", "/h900"],
                                   env=menv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
            processes.append(mon)
            mapped = wm.stdout.readline().split()
            if mapped[:1] != ["mapped"]:
                raise RuntimeError("the monitor's window was not mapped")
            mapped_at = float(mapped[2])
            filled_at = records_at = None
            deadline = time.monotonic() + 300
            for line in mon.stderr:
                found = re.search(r"job list filled with (\d+) jobs, (\d+) without their record, at ([\d.]+)", line)
                if found and int(found.group(1)) >= jobs:
                    filled_at = filled_at or float(found.group(3))
                    if int(found.group(2)) == 0:
                        records_at = float(found.group(3))
                        break
                if time.monotonic() > deadline:
                    break
            if filled_at is None or records_at is None:
                raise RuntimeError("the monitor's list was not filled")
            # The pings go on for half a second after the last record: its paint counts too.
            time.sleep(0.5)
            wm.stdin.write("stop\n")
            wm.stdin.flush()
            pings = wm.stdout.readline().split()
            sent, answered, longest = int(pings[1]), int(pings[2]), float(pings[3])
        finally:
            for p in reversed(processes):
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
            farm.close()
            shutil.rmtree(farm.work, ignore_errors=True)
        self.row("monitor window on %d jobs: s from its map until the list holds every job" % jobs,
                 "%.2f" % (filled_at - mapped_at), "%.0f" % bound_s, "%.2f" % ((filled_at - mapped_at) / bound_s))
        self.row("  s until every row shows its record (the rest, off the window's thread)",
                 "%.2f" % (records_at - mapped_at))
        self.row("  longest unanswered ping (every 50 ms) until then: ms", "%.0f" % longest, "200",
                 "%.2f" % (longest / 200))
        self.row("  pings answered", "%d of %d" % (answered, sent))
