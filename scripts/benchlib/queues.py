"""The queue: its intake, memory and restart, tasksubmit, and the clients' paths (job lists
beside changes and edits, farmview, the gateway)."""
import os
import re
import shutil
import statistics
import struct
import subprocess
import tempfile
import threading
import time
import zlib

from benchlib.farm import Farm, wait_until
from benchlib.client import Session, job_document, loopback_sends, submit_on, submit, ready_session
from benchlib.measure import cpu_seconds, farmview_env, farmview_in, rss_kib, timed, output_words, median_ms


class Queues:
    """Measurements of the benchmark (mixed into Bench)."""

    def queue(self, jobs, restarts=1):
        farm = self.farm()
        try:
            farm.start_manager()
            logs = os.path.join(farm.work, "tasklogs")
            s = Session(farm.manager_port)

            def count():
                code, text, _ = s.command("get jobcount")
                return int(re.findall(r"\d+", text)[-1]) if code < 300 and re.findall(r"\d+", text) else -1

            # One job first, queued once the main loop turns (after its pause at the start).
            submit(farm.manager_port, job_document("q-first", 10, "{true}", logs))
            wait_until(lambda: count() >= 1, 60, "the first queued job")
            base = rss_kib(farm.manager.pid)
            documents = [job_document("q%05d" % i, 10, "{true}", logs) for i in range(jobs)]
            start = time.monotonic()
            handles = []
            for d in documents:
                code, text, _ = s.command("new job %d" % len(d), d)
                if code != 201:
                    raise RuntimeError("new job answered %d %s" % (code, text))
                handles.append(text.split()[0])
            acked = time.monotonic()
            wait_until(lambda: count() >= jobs + 1, 120, "%d queued jobs" % jobs)
            queued = time.monotonic()
            trips = {}
            for cmd in ("get joblist", "get jobinfo %s" % handles[-1], "get jobstate %s" % handles[-1]):
                times = []
                for _ in range(20):
                    t0 = time.perf_counter()
                    s.command(cmd)
                    times.append((time.perf_counter() - t0) * 1000)
                trips[cmd.split()[1]] = statistics.median(times)
            s.close()
            per_job = (rss_kib(farm.manager.pid) - base) / jobs
            farm.stop_manager()
            runs = []
            for _ in range(restarts):
                start_again = time.monotonic()
                farm.start_manager()
                s = Session(farm.manager_port)
                wait_until(lambda: count() >= jobs + 1, 120, "%d jobs after the restart" % jobs, 0.01)
                runs.append((time.monotonic() - start_again, cpu_seconds(farm.manager.pid)))
                s.close()
                farm.stop_manager()
            restart = statistics.median(r[0] for r in runs)
            restart_cpu = statistics.median(r[1] for r in runs)
        finally:
            farm.close()
            shutil.rmtree(farm.work, ignore_errors=True)
        self.row("%d jobs of 10 tasks: s until acknowledged" % jobs, "%.2f" % (acked - start))
        self.row("  s from the last acknowledgement until all are queued", "%.2f" % (queued - acked))
        for name, ms in trips.items():
            self.row("  get %s round trip: ms (median of 20)" % name, "%.2f" % ms)
        self.row("  restart until the manager listens with every job: s", "%.2f" % restart)
        self.row("  manager CPU seconds until then", "%.2f" % restart_cpu)
        if restarts > 1:
            self.row("  each restart: s (CPU s)", " ".join("%.2f (%.2f)" % r for r in runs))
        self.row("  manager memory per queued job: KB", "%.1f" % per_job)

    def submitter(self):
        """tasksubmit from its start to an acknowledged job, against its own start-up plus ten
        round trips of the same raw new job."""
        runs = 1 if self.smoke else 5
        farm = self.farm()
        try:
            farm.start_manager()
            gateway = farm.gateway_port()
            logs = os.path.join(farm.work, "tasklogs")
            os.makedirs(logs)
            program = os.path.join(self.build, "tools", "submit", "tasksubmit")
            # tasksubmit without arguments prints its usage: the program's start-up alone.
            startup = statistics.median(timed([program], check=False) for _ in range(runs))
            submits = []
            for i in range(runs):
                submits.append(timed([program, "-manager", "127.0.0.1", "-port", str(gateway), "-jobName", "ts-%d" % i,
                                      "-numTasks", "1", "-logPath", logs, "-leaveInQueue", "/bin/true"]))
            session = ready_session(farm.manager_port)
            documents = [job_document("raw-%d" % i, 1, "{true}", logs) for i in range(10 * runs)]
            raw = statistics.median(
                median_ms(1, lambda d=d: submit_on(session, d)) for d in documents)
            session.close()
        finally:
            farm.close()
            shutil.rmtree(farm.work, ignore_errors=True)
        took = statistics.median(submits) * 1000
        bound = startup * 1000 + 10 * raw
        self.row("tasksubmit until its job is acknowledged: ms (median of %d)" % runs, "%.0f" % took,
                 "start-up %.0f + 10 x new job %.1f = %.0f" % (startup * 1000, raw, bound), "%.2f" % (took / bound))

    def large_jobs(self, against=None):
        """A large new job until its 201, sent plain and compressed, against the disk work of
        storing it: the same bytes written and flushed as the manager stores a job file (three
        flushes: the file, its folder, the folder above). The three are timed in turn, round
        after round, so that the machine's load weighs on each alike. With against, that
        build's manager takes the same jobs in turn with --build's, each round."""
        tasks, rounds = (200, 2) if self.smoke else (10000, 21)
        builds = [("", self.build)] + ([("against ", against)] if against else [])
        farms = []
        sessions = []
        try:
            for _, build in builds:
                farm = Farm(build, tempfile.mkdtemp(prefix="farm-bench-"), 0 if self.smoke else None)
                farms.append(farm)
                farm.start_manager()
                os.makedirs(os.path.join(farm.work, "tasklogs"))
                sessions.append(ready_session(farm.manager_port))
            disk = os.path.join(farms[0].work, "diskwork")
            os.makedirs(disk)
            stored = None
            plain = [[] for _ in builds]
            packed = [[] for _ in builds]
            # The CPU time of the manager's session for the plain jobs (its thread's, in
            # nanoseconds): on a loaded machine the times until the 201 swing with the load,
            # what the session spent much less.
            plain_cpu = [[] for _ in builds]
            # One untimed job of each kind first: the first new job of a manager waits for its
            # main loop's pause at the start (5 s) before it is listed and answered, and the
            # first jobs of a fresh manager grow its memory. What is timed is a running
            # manager's intake.
            for farm, session in zip(farms, sessions):
                logs = os.path.join(farm.work, "tasklogs")
                submit_on(session, job_document("large-warm", tasks, "{true}", logs))
                text = job_document("large-warm-packed", tasks, "{true}", logs)
                submit_on(session, struct.pack(">II", len(text), 0) + zlib.compress(text, 9))
            threads = [session_threads(farm.manager.pid) for farm in farms]
            written = []
            sent = []
            for i in range(rounds):
                # The builds take turns at going first.
                order = list(range(len(builds)))
                for b in order[i % len(order):] + order[:i % len(order)]:
                    farm, session = farms[b], sessions[b]
                    logs = os.path.join(farm.work, "tasklogs")
                    document = job_document("large-plain-%d" % i, tasks, "{true}", logs)
                    cpu = thread_cpu_seconds(farm.manager.pid, threads[b])
                    plain[b].append(median_ms(1, lambda: submit_on(session, document)))
                    plain_cpu[b].append((thread_cpu_seconds(farm.manager.pid, threads[b]) - cpu) * 1000)
                    if stored is None:
                        stored = self.stored_job_file(farm, "large-plain-0")
                    text = job_document("large-packed-%d" % i, tasks, "{true}", logs)
                    # The compressed block of the protocol: the text's length (big-endian), four
                    # zero bytes, the zlib stream.
                    block = struct.pack(">II", len(text), 0) + zlib.compress(text, 9)
                    packed[b].append(median_ms(1, lambda: submit_on(session, block)))
                written.append(median_ms(1, lambda: store_like_a_job(os.path.join(disk, "job%d" % i), stored)))
                # The document's bytes are sent over loopback too before the manager can store
                # anything: a process sending as many is timed in the same turn.
                sent.append(loopback_sends(self.tool("loopsend"), len(document), 1)[1])
            for session in sessions:
                session.close()
        finally:
            for farm in farms:
                farm.close()
                shutil.rmtree(farm.work, ignore_errors=True)
        disk_ms = statistics.median(written)
        sent_ms = statistics.median(sent)
        for b, (label, _) in enumerate(builds):
            plain_ms, packed_ms = statistics.median(plain[b]), statistics.median(packed[b])
            self.row("%snew job of %d tasks, plain, until its 201: ms (median of %d)" % (label, tasks, rounds),
                     "%.1f" % plain_ms,
                     "2 x the disk work (%d bytes, 3 flushes) %.1f = %.1f" % (len(stored), disk_ms, 2 * disk_ms),
                     "%.2f x the disk work" % (plain_ms / disk_ms))
            self.row("  %sthe same beside its bytes sent over loopback and stored: ms" % label, "%.1f" % plain_ms,
                     "2 x (sent %.1f + the disk work %.1f) = %.1f" % (sent_ms, disk_ms, 2 * (sent_ms + disk_ms)),
                     "%.2f x the bytes' cost" % (plain_ms / (sent_ms + disk_ms)))
            self.row("  %sthe manager's session's CPU time for a plain one: ms (median of %d)" % (label, rounds),
                     "%.1f" % statistics.median(plain_cpu[b]))
            self.row("  %sthe same job compressed: ms (median of %d)" % (label, rounds), "%.1f" % packed_ms,
                     "1.2 x plain %.1f = %.1f" % (plain_ms, 1.2 * plain_ms), "%.2f x plain" % (packed_ms / plain_ms))

    def changes_on_a_long_queue(self):
        """One job's changes on a long queue against the same on an empty manager: a new job
        until its 201 (the manager answers once its main loop lists it) and a priority change
        right after it, which waits for whatever the main loop does under the queue lock after
        the change. The two managers are asked in turn, round after round."""
        small = self.smoke
        size, rounds = (200, 5) if small else (100000, 30)
        farms = {}
        try:
            for queued in (0, size):
                farm = self.farm()
                farms[queued] = farm
                farm.start_manager()
                farm.stop_manager()
                logs = os.path.join(farm.work, "tasklogs")
                os.makedirs(logs, exist_ok=True)
                if queued:
                    self.store_jobs(farm, 0, queued, logs)
                farm.start_manager(wait_s=900)
            sessions = {}
            for queued, farm in farms.items():
                s = ready_session(farm.manager_port)
                sessions[queued] = s
                code, text, _ = s.command("new controller yes")
                if code >= 300:
                    raise RuntimeError("new controller answered %d %s" % (code, text))
                wait_until(lambda: job_count(s) >= queued, 900, "%d stored jobs queued" % queued, 0.05)
            made = {queued: [] for queued in farms}
            moved = {queued: [] for queued in farms}
            for i in range(rounds):
                for queued, s in sessions.items():
                    logs = os.path.join(farms[queued].work, "tasklogs")
                    document = job_document("change-%d" % i, 10, "{true}", logs)
                    handle = []
                    made[queued].append(median_ms(1, lambda: handle.append(submit_on(s, document))))

                    def move():
                        code, text, _ = s.command("set jobpriority %s %d" % (handle[0], 40 + i % 20))
                        if code >= 300:
                            raise RuntimeError("set jobpriority answered %d %s" % (code, text))

                    moved[queued].append(median_ms(1, move))
            for s in sessions.values():
                s.close()
        finally:
            for farm in farms.values():
                farm.close()
                shutil.rmtree(farm.work, ignore_errors=True)
        for what, times in (("new job of 10 tasks", made), ("set jobpriority right after it", moved)):
            empty, long = statistics.median(times[0]), statistics.median(times[size])
            self.row("%s with %d jobs queued: ms (median of %d)" % (what, size, rounds), "%.2f" % long,
                     "on an empty manager %.2f" % empty, "%.2f x empty" % (long / empty))

    @staticmethod
    def stored_job_file(farm, name):
        """The bytes of the job file the manager stored for the job of that name."""
        marker = ("<Name>%s</Name>" % name).encode()
        for folder, _, files in os.walk(farm.roots["manager"]):
            for f in files:
                if f.endswith(".xml"):
                    with open(os.path.join(folder, f), "rb") as data:
                        content = data.read()
                    if marker in content:
                        return content
        raise RuntimeError("no job file of %s in the manager's root" % name)

    def submit_jobs(self, farm, session, first, count, logs):
        handles = []
        for i in range(first, first + count):
            d = job_document("c%05d" % i, 10, "{true}", logs)
            code, text, _ = session.command("new job %d" % len(d), d)
            if code != 201:
                raise RuntimeError("new job answered %d %s" % (code, text))
            handles.append(text.split()[0])
        return handles

    def listing_after_changes(self, session, handles, count, trips, back_to_back, logs):
        """get joblist right after a change of the queue, as a monitor relists after each
        notification: a priority change of one job, and a new job once the queue lists it."""
        code, text, _ = session.command("new controller yes")
        if code >= 300:
            raise RuntimeError("new controller answered %d %s" % (code, text))
        edited = []
        for i in range(trips):
            handle = handles[(i * 7919) % len(handles)]
            code, text, _ = session.command("set jobpriority %s %d" % (handle, 40 + i % 20))
            if code >= 300:
                raise RuntimeError("set jobpriority answered %d %s" % (code, text))
            edited.append(median_ms(1, lambda: session.command("get joblist")))
        added = []
        for i in range(trips):
            d = job_document("after%03d" % i, 10, "{true}", logs)
            code, text, _ = session.command("new job %d" % len(d), d)
            if code != 201:
                raise RuntimeError("new job answered %d %s" % (code, text))
            total = count + i + 1

            def listed():
                code, text, _ = session.command("get jobcount")
                numbers = re.findall(r"\d+", text)
                return int(numbers[-1]) if code < 300 and numbers else -1

            wait_until(lambda: listed() >= total, 60, "the new job listed", 0.001)
            added.append(median_ms(1, lambda: session.command("get joblist")))
        bound = 2 * back_to_back
        for what, times in (("a priority change", edited), ("a new job", added)):
            after = statistics.median(times)
            self.row("  first get joblist after %s: ms (median of %d)" % (what, trips), "%.2f" % after,
                     "2 x back to back %.2f = %.2f" % (back_to_back, bound), "%.2f x back to back" % (after / back_to_back))

    def listing_while_editing(self, port, session, handles, trips, back_to_back):
        """get joblist while another client edits jobs in a loop: each edit writes its job file
        and flushes it to disk, which must not hold the listing up."""
        editor = Session(port)
        stop = threading.Event()
        edits = [0]
        failures = []

        def edit():
            try:
                while not stop.is_set():
                    handle = handles[(edits[0] * 7919) % len(handles)]
                    code, text, _ = editor.command("set jobdescr %s edited %d" % (handle, edits[0]))
                    if code >= 300:
                        raise RuntimeError("set jobdescr answered %d %s" % (code, text))
                    edits[0] += 1
            except Exception as e:  # reported after the listings
                failures.append(e)

        worker = threading.Thread(target=edit)
        worker.start()
        try:
            wait_until(lambda: edits[0] >= 3 or failures, 60, "the first edits")
            started, before = time.monotonic(), edits[0]
            times = [median_ms(1, lambda: session.command("get joblist")) for _ in range(trips)]
            rate = (edits[0] - before) / (time.monotonic() - started)
        finally:
            stop.set()
            worker.join()
            editor.close()
        if failures:
            raise failures[0]
        during = statistics.median(times)
        self.row("  get joblist while another client edits jobs in a loop (%.0f edits/s): ms (median of %d)"
                 % (rate, trips), "%.2f" % during, "2 x back to back %.2f = %.2f" % (back_to_back, 2 * back_to_back),
                 "%.2f x back to back" % (during / back_to_back))
        self.row("  the same, longest of %d: ms" % trips, "%.2f" % max(times))

    def client_paths(self, jobs):
        """The clients' paths on a full queue: get joblist at jobs and at 5 x jobs, the gateway's
        listing against pings, many gateway clients, farmview's job list against its About page,
        the monitor's fill."""
        small = self.smoke
        farm = self.farm()
        clients = 20 if small else 500
        try:
            farm.start_manager()
            gateway = farm.gateway_port()
            logs = os.path.join(farm.work, "tasklogs")
            s = Session(farm.manager_port)

            def count():
                code, text, _ = s.command("get jobcount")
                return int(re.findall(r"\d+", text)[-1]) if code < 300 and re.findall(r"\d+", text) else -1

            def fill_to(total):
                have = count()
                handles = self.submit_jobs(farm, s, have, total - have, logs)
                wait_until(lambda: count() >= total, 300, "%d queued jobs" % total, 0.01)
                return handles

            trips = 5 if small else 20
            fill_to(jobs)
            at_jobs = median_ms(trips, lambda: s.command("get joblist"))
            self.row("get joblist on %d jobs: ms (median of %d)" % (jobs, trips), "%.2f" % at_jobs)

            # Listings and pings alternate, and each figure is the median of its runs: on a
            # shared machine one pair moved the ratio by half.
            pairs = 1 if small else 5
            list_runs, ping_runs = [], []
            for _ in range(pairs):
                listed, list_s = output_words([self.tool("conduitbench"), "listread", str(gateway)], "listread")[1:3]
                pings, ping_s = output_words([self.tool("conduitbench"), "ping", str(gateway), str(int(listed) + 1)],
                                             "ping")[1:3]
                list_runs.append(float(list_s))
                ping_runs.append(float(ping_s))
            list_s, ping_s = statistics.median(list_runs), statistics.median(ping_runs)
            self.row("gateway: list /jobs and read every job's info (%s jobs): s (median of %d)" % (listed, pairs),
                     "%.2f" % list_s, "5 x %s pings (%.3f s, median) = %.2f" % (pings, ping_s, 5 * ping_s),
                     "%.1f x pings" % (list_s / ping_s))

            answered, asked, clients_s = output_words(
                [self.tool("conduitbench"), "clients", str(gateway), str(clients), "30"], "clients", 120)[1:4]
            self.row("gateway: %s clients log in and list /jobs: s until the last answer" % asked, "%.2f" % float(clients_s),
                     "5", "%s of %s answered" % (answered, asked))

            farmview, cgi = farmview_in(self.build, farm, gateway)

            def page(query):
                env = farmview_env(query)
                return lambda: subprocess.run([farmview], cwd=cgi, env=env, stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL, check=False)

            runs = 1 if small else 3

            def farmview_pages(queued):
                about = median_ms(runs, page("SHOWABOUTINFO=1"))
                job_page = median_ms(runs, page("GETALLJOBS=1"))
                self.row("farmview's job list page, %d jobs: ms (median of %d)" % (queued, runs), "%.0f" % job_page,
                         "3 x About page (%.0f) = %.0f" % (about, 3 * about), "%.1f x About" % (job_page / about))

            farmview_pages(jobs)

            monitor_jobs = jobs * 5 // 2
            fill_to(monitor_jobs)
            listed_jobs, names_s, records_s = output_words([self.tool("monitorfill"), str(farm.manager_port)],
                                                           "monitorfill")[1:4]
            self.row("monitor cache on %s jobs: s until every name and state" % listed_jobs, "%.2f" % float(names_s), "1")
            self.row("  s until every job's record too (off the window's thread)", "%.2f" % float(records_s))

            handles = fill_to(jobs * 5)
            at_five = median_ms(trips, lambda: s.command("get joblist"))
            self.row("get joblist on %d jobs: ms (median of %d)" % (jobs * 5, trips), "%.2f" % at_five,
                     "6 x %.2f = %.2f" % (at_jobs, 6 * at_jobs), "%.1f x" % (at_five / at_jobs))
            farmview_pages(jobs * 5)
            self.listing_after_changes(s, handles, jobs * 5, trips, at_five, logs)
            self.listing_while_editing(farm.manager_port, s, handles, trips, at_five)
            listed = len(s.command("get joblist")[2])
            s.close()
            farm.stop_manager()
            farm.start_manager()
            s = Session(farm.manager_port)
            s.reserve(listed)
            wait_until(lambda: count() >= jobs * 5, 300, "%d jobs after the restart" % (jobs * 5), 0.01)
            first = median_ms(1, lambda: s.command("get joblist"))
            later = median_ms(trips, lambda: s.command("get joblist"))
            self.row("  first get joblist after a restart: ms", "%.2f" % first, "later: %.2f" % later,
                     "%.1f x" % (first / later))
            s.close()
        finally:
            farm.close()
            shutil.rmtree(farm.work, ignore_errors=True)


def store_like_a_job(folder, data):
    """The disk work of storing a job file: a new folder, the bytes written to a temporary file
    and flushed, the file renamed into place, its folder flushed, and the folder above."""
    os.mkdir(folder)
    temporary = os.path.join(folder, "job.tmp")
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(temporary, os.path.join(folder, "job.xml"))
    for path in (folder, os.path.dirname(folder)):
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


def session_threads(pid):
    """The ids of the manager's session threads (one for each connected client)."""
    found = []
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
            if f.read().strip() == "mgr-session":
                found.append(tid)
    return found


def thread_cpu_seconds(pid, tids):
    """The CPU time of those threads of the process, from their scheduler statistics."""
    total = 0
    for tid in tids:
        with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
            total += int(f.read().split()[0])
    return total / 1e9


def job_count(session):
    code, text, _ = session.command("get jobcount")
    numbers = re.findall(r"\d+", text)
    return int(numbers[-1]) if code < 300 and numbers else -1
