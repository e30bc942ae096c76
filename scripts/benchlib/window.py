"""The desktop monitor's window on an Xvfb display of its own, beside a control window."""
import os
import re
import shutil
import subprocess
import threading
import time

from benchlib.client import job_document, ready_session, submit_on
from benchlib.farm import free_port


class Window:
    """Measurements of the benchmark (mixed into Bench)."""

    def _pinged_display(self, processes):
        """An Xvfb display of its own with a window manager (tools/bench/wmping) that pings the
        first window mapped on it every 50 ms: the environment for its programs and the
        window manager's process."""
        # Xvfb picks a free display and writes its number to the pipe.
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten",
                                 "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(xvfb)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            display = ":" + f.readline().strip()
        env = dict(os.environ, DISPLAY=display)
        wm = subprocess.Popen([self.tool("wmping")], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
        processes.append(wm)
        if wm.stdout.readline().split()[:1] != ["ready"]:
            raise RuntimeError("wmping did not start")
        return env, wm

    @staticmethod
    def _mapped(wm, what):
        mapped = wm.stdout.readline().split()
        if mapped[:1] != ["mapped"]:
            raise RuntimeError("the %s window was not mapped" % what)
        return float(mapped[2])

    @staticmethod
    def _pings(wm, command):
        """Sends reset or stop; the pings sent, answered and the longest unanswered (ms)."""
        wm.stdin.write(command + "\n")
        wm.stdin.flush()
        pings = wm.stdout.readline().split()
        return int(pings[1]), int(pings[2]), float(pings[3])

    def _control(self, processes):
        """The control: a plain window of the same toolkit (the monitor's list demo, which
        does nothing after its start) on a display of its own, pinged as the monitor is, so
        that a stall both show is the machine's, not the monitor's. Its window manager, or
        None when the demo is not built."""
        demo = os.path.join(self.build, "tests", "monitor", "monitor_listdemo")
        if not os.path.exists(demo):
            return None
        env, wm = self._pinged_display(processes)
        runtime = os.path.join(self.window_work, "runtime-control")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        processes.append(subprocess.Popen([demo], env=dict(env, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=runtime),
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL))
        self._mapped(wm, "control")
        return wm

    def _start_monitor(self, farm, processes):
        """The monitor on a display of its own, its trace lines on; its process and window
        manager and the time its window was mapped."""
        env, wm = self._pinged_display(processes)
        root = farm.make_root("monitor", free_port(farm.used), "")
        runtime = os.path.join(farm.work, "runtime")
        os.makedirs(runtime, mode=0o700)
        menv = dict(env, NW_ROOT_PATH=root + "/", QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=runtime,
                    FC_MONITOR_TRACE="1", FC_REGISTRY_MACHINE_ROOT=root + "/registry",
                    FC_REGISTRY_USER_ROOT=root + "/registry-user", FC_HOST_MAC="02BE0000FFFF0000")
        menv.pop("NOTIFY_SOCKET", None)
        monitor = os.path.join(self.build, "monitor", "monitor")
        mon = subprocess.Popen([monitor, "/m127.0.0.1:%d" % farm.manager_port, "/a", "/w1200", "/h900"],
                               env=menv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
        processes.append(mon)
        return mon, wm, self._mapped(wm, "monitor's")

    @staticmethod
    def _wait_filled(mon, jobs):
        """Reads the monitor's trace until its list holds every job with its record: the times
        the list held every job and every record."""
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
        # The monitor goes on tracing (a line after each load on its worker): its pipe is read
        # to the end, or its window would wait in the write once the pipe is full.
        threading.Thread(target=lambda: [None for _ in mon.stderr], daemon=True).start()
        return filled_at, records_at

    def _window_ready(self, label):
        if shutil.which("Xvfb") is None or not os.path.exists(self.tool("wmping")):
            self.row(label, "not measured (Xvfb or tools/bench/wmping missing)")
            return False
        return True

    @staticmethod
    def _end(processes, farm):
        for p in reversed(processes):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        farm.close()
        shutil.rmtree(farm.work, ignore_errors=True)

    def _stop_pings(self, wm, control):
        """The monitor's pings and the control window's (None without one), both ended now."""
        return self._pings(wm, "stop"), (self._pings(control, "stop") if control is not None else None)

    def _ping_rows(self, during, monitor_pings, control_pings):
        sent, answered, longest = monitor_pings
        self.row("  longest unanswered ping (every 50 ms) %s: ms" % during, "%.0f" % longest, "200",
                 "%.2f" % (longest / 200))
        self.row("  pings answered", "%d of %d" % (answered, sent))
        if control_pings is not None:
            self.row("  the control window's longest unanswered ping meanwhile: ms", "%.0f" % control_pings[2],
                     "", "%.2f x" % (longest / control_pings[2] if control_pings[2] else 0))

    def monitor_window(self, jobs, bound_s):
        """The desktop monitor's window on a queue of that many inactive jobs, on an Xvfb display of
        its own with a window manager (tools/bench/wmping) that pings the window every 50 ms:
        the seconds from the window's map until the job list holds every job and until every
        row shows its record (the monitor's trace lines, FC_MONITOR_TRACE=1), and the longest
        time a ping went unanswered until then, beside the control window's meanwhile."""
        if not self._window_ready("monitor window on %d jobs" % jobs):
            return
        farm = self.farm()
        self.window_work = farm.work
        processes = []
        try:
            farm.start_manager()
            logs = os.path.join(farm.work, "tasklogs")
            self.fill_idle_jobs(farm.manager_port, jobs, logs)
            control = self._control(processes)
            mon, wm, mapped_at = self._start_monitor(farm, processes)
            if control is not None:
                self._pings(control, "reset")
            filled_at, records_at = self._wait_filled(mon, jobs)
            # The pings go on for half a second after the last record: its paint counts too.
            time.sleep(0.5)
            pings, control_pings = self._stop_pings(wm, control)
        finally:
            self._end(processes, farm)
        self.row("monitor window on %d jobs: s from its map until the list holds every job" % jobs,
                 "%.2f" % (filled_at - mapped_at), "%.0f" % bound_s, "%.2f" % ((filled_at - mapped_at) / bound_s))
        self.row("  s until every row shows its record (the rest, off the window's thread)",
                 "%.2f" % (records_at - mapped_at))
        self._ping_rows("until then", pings, control_pings)

    def monitor_completions(self, jobs, servers, seconds, busy_jobs=300):
        """The monitor's window while render servers complete tasks of short jobs, with that many
        inactive jobs queued: the list is filled first, then the pings of the monitor and of
        the control window are counted for that many seconds of completions."""
        label = "monitor window, %d servers completing tasks, %d jobs queued" % (servers, jobs)
        if not self._window_ready(label):
            return
        farm = self.farm()
        self.window_work = farm.work
        processes = []
        try:
            farm.start_manager()
            farm.start_servers(servers)
            logs = os.path.join(farm.work, "tasklogs")
            self.fill_idle_jobs(farm.manager_port, jobs, logs)
            control = self._control(processes)
            mon, wm, _ = self._start_monitor(farm, processes)
            self._wait_filled(mon, jobs)
            # Short jobs, enough to keep every server busy throughout: each completed task
            # and each completed job is a notice to the monitor.
            session = ready_session(farm.manager_port)
            for i in range(busy_jobs):
                submit_on(session, job_document("busy%04d" % i, 2, "{true}", logs))
            session.close()
            log_mark = len(farm.manager_log.text())
            time.sleep(2)  # the servers take their first tasks
            self._pings(wm, "reset")
            if control is not None:
                self._pings(control, "reset")
            time.sleep(seconds)
            pings, control_pings = self._stop_pings(wm, control)
            completed = farm.manager_log.text()[log_mark:].count(" is complete.")
        finally:
            self._end(processes, farm)
        self.row(label + ": s measured", "%d" % seconds)
        self.row("  jobs completed meanwhile", "%d" % completed)
        self._ping_rows("meanwhile", pings, control_pings)
