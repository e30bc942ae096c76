"""Long queues stored before the manager starts, and their listings by every client."""
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time

from benchlib.farm import wait_until
from benchlib.client import Session, job_document, loopback_sends, ready_session
from benchlib.measure import farmview_env, farmview_in, output_words, median_ms


def _job_count(session):
    code, text, _ = session.command("get jobcount")
    numbers = re.findall(r"\d+", text)
    return int(numbers[-1]) if code < 300 and numbers else -1


class LongQueue:
    """Measurements of the benchmark (mixed into Bench)."""

    @staticmethod
    def long_name(i):
        """A job name of 90 characters, unique by its number."""
        return ("list%06d-" % i + "abcdefghijklmnopqrstuvwxyz" * 4)[:90]

    def store_jobs(self, farm, first, count, logs):
        """Puts count inactive jobs of 90-character names into the stopped manager's job folder
        as it stores them (a folder "HANDLE name" holding "name.xml"), so that its next start
        queues them: submitting 100,000 jobs would take this benchmark minutes."""
        folder = os.path.join(farm.roots["manager"], "Network", "Jobs")
        os.makedirs(folder, exist_ok=True)
        template = job_document("@NAME@", 10, "{true}", logs).replace(b"<Active>Yes</Active>", b"<Active>No</Active>")
        for i in range(first, first + count):
            name = self.long_name(i)
            handle = 0x10000000 + i
            job = os.path.join(folder, "%08X %s" % (handle, name))
            os.mkdir(job)
            with open(os.path.join(job, name + ".xml"), "wb") as f:
                f.write(template.replace(b"@NAME@", name.encode()).replace(
                    b"<JobHandle>0</JobHandle>", b"<JobHandle>%d</JobHandle>" % handle))

    def long_queue_farm(self):
        """A farm whose manager has made its folders and stopped, and a folder for the task
        logs of the jobs stored in it."""
        farm = self.farm()
        try:
            farm.start_manager()
            farm.gateway_port()
            farm.stop_manager()
            logs = os.path.join(farm.work, "tasklogs")
            os.makedirs(logs)
        except BaseException:
            farm.close()
            shutil.rmtree(farm.work, ignore_errors=True)
            raise
        return farm, logs

    def long_queue(self, jobs=None, farmview_only=False):
        """Job lists of large queues of 90-character names, each queue stored before the manager
        starts: get joblist at a tenth and half of jobs (100,000 unless given), the first listing
        after the start against later ones, another client's get jobstate while one lists half
        of them in a loop, and at jobs every client's listing against get joblist of the same
        queue in the same run. farmview_only: the queue of jobs alone, its get joblist and
        farmview's pages."""
        small = self.smoke
        largest = jobs if jobs else (200 if small else 100000)
        sizes = (largest,) if farmview_only else (max(1, largest // 10), max(2, largest // 2), largest)
        trips = 3 if small else 10
        farm, logs = self.long_queue_farm()
        try:
            stored = 0
            figures = {}
            s = None

            def count():
                return _job_count(s)

            for size in sizes:
                self.store_jobs(farm, stored, size - stored, logs)
                stored = size
                started = time.monotonic()
                # The log holds the earlier starts' lines too: the gateway's port is the one
                # its next line names.
                gateways = farm.manager_log.text().count("Conduit node port ")
                farm.start_manager(wait_s=900)
                s = Session(farm.manager_port)
                # Room for the list of this many jobs of 90-character names (about 280 bytes
                # each), touched before anything is timed.
                s.reserve(size * 320)
                wait_until(lambda: count() >= size, 900, "%d stored jobs queued" % size, 0.05)
                self.row("manager start on %d jobs of 90-character names: s until every job is queued" % size,
                         "%.1f" % (time.monotonic() - started))
                # This process's own first receive of a list's worth of bytes is not the
                # manager's: it is made once before the first listing is timed.
                sender = self.tool("loopsend")
                if os.path.exists(sender) and not farmview_only:
                    loopback_sends(sender, size * 320, 1)
                first = median_ms(1, lambda: s.command("get joblist"))
                later = median_ms(trips, lambda: s.command("get joblist"))
                figures[size] = later
                listed = len(s.command("get joblist")[2])
                self.row("  get joblist: ms (median of %d); its size: MB" % trips, "%.2f" % later,
                         "%.1f MB" % (listed / 1e6))
                self.row("  first get joblist after the start: ms", "%.2f" % first, "2 x later %.2f = %.2f"
                         % (later, 2 * later), "%.2f x later" % (first / later))
                if farmview_only:
                    wait_until(lambda: farm.manager_log.text().count("Conduit node port ") > gateways, 300,
                               "the Conduit gateway")
                    gateway = int(re.findall(r"Conduit node port (\d+)", farm.manager_log.text())[-1])
                    self.farmview_on_long_queue(farm, gateway, size, later)
                    s.close()
                    farm.stop_manager()
                    continue
                # What any new process pays here to send its first megabytes, apart from the
                # manager: tools/bench/loopsend sending as many bytes as the list, its first
                # answer against its later ones. The manager's first listing after a start is its
                # first send of that size too (on some virtual machines that alone costs several
                # times a later send; the manager's own work is the same in both listings).
                # Three new processes, the median of each figure.
                if os.path.exists(sender):
                    sends = [loopback_sends(sender, listed) for _ in range(3)]
                    sender_first = statistics.median(f for f, _ in sends)
                    sender_later = statistics.median(l for _, l in sends)
                    extra = max(0.0, sender_first - sender_later)
                    self.row("  a new process's first send of the list's %.1f MB over loopback, no manager: ms"
                             % (listed / 1e6), "%.2f" % sender_first, "later %.2f" % sender_later,
                             "%.2f ms more" % extra)
                    self.row("  first get joblist after the start, against 2 x later and that first send's extra: ms",
                             "%.2f" % first, "2 x %.2f + %.2f = %.2f" % (later, extra, 2 * later + extra),
                             "%.2f" % (first / (2 * later + extra)))
                else:
                    self.row("  a new process's first send over loopback", "not measured (tools/bench/loopsend missing)")
                if size == sizes[1]:
                    base = figures[sizes[0]]
                    self.row("  get joblist on %d against %d jobs" % (size, sizes[0]), "%.2f" % later,
                             "6 x %.2f = %.2f" % (base, 6 * base), "%.1f x" % (later / base))
                    # Another client's short commands while one client lists in a loop: each
                    # waits for the queue lock that the listing takes.
                    handle = "%d" % (0x10000000 + size // 2)
                    other = ready_session(farm.manager_port)
                    try:
                        def p99():
                            times = sorted(median_ms(1, lambda: other.command("get jobstate " + handle))
                                           for _ in range(100 if small else 2000))
                            return times[int(len(times) * 0.99) - 1]
                        alone = p99()
                        polling = self.Pollers(farm.manager_port, 1)
                        try:
                            time.sleep(0.5)
                            during = p99()
                        finally:
                            polling.close()
                    finally:
                        other.close()
                    self.row("  get jobstate p99 while another client lists %d jobs in a loop: ms" % size,
                             "%.2f" % during, "5", "%.2f (alone %.2f)" % (during / 5, alone))
                elif size == sizes[2]:
                    self.clients_of_long_queue(farm, gateways, size, later)
                s.close()
                farm.stop_manager()
        finally:
            farm.close()
            shutil.rmtree(farm.work, ignore_errors=True)

    def gateway_on_long_queue(self, jobs=None, rounds=3, against=None):
        """The gateway's /jobs listing and document of a long queue (100,000 jobs unless given),
        each beside get joblist of the same queue in the same round, rounds times. With against
        (another build), each round starts the manager of this build and then the other's on
        the same stored queue, so that the two sides are measured alternately in one run; each
        side's client is its own build's conduitbench."""
        size = jobs if jobs else (200 if self.smoke else 100000)
        builds = [("", self.build)] + ([("against ", against)] if against else [])
        farm, logs = self.long_queue_farm()
        try:
            self.store_jobs(farm, 0, size, logs)
            ratios = {}
            for r in range(rounds):
                for side, build in builds:
                    farm.build = build
                    gateways = farm.manager_log.text().count("Conduit node port ")
                    farm.start_manager(wait_s=900)
                    s = Session(farm.manager_port)
                    try:
                        s.reserve(size * 320)
                        wait_until(lambda: _job_count(s) >= size, 900, "%d stored jobs queued" % size, 0.05)
                        wait_until(lambda: farm.manager_log.text().count("Conduit node port ") > gateways, 300,
                                   "the Conduit gateway")
                        gateway = int(re.findall(r"Conduit node port (\d+)", farm.manager_log.text())[-1])
                        s.command("get joblist")
                        listing_ms = median_ms(5, lambda: s.command("get joblist"))
                        client = os.path.join(build, "tools", "bench", "conduitbench") if side else \
                            self.tool("conduitbench")
                        # Each twice: the first after the start, and again (the manager and the
                        # gateway then work in memory they have used before).
                        times = []
                        for _ in range(2):
                            times.append(float(output_words([client, "clients", str(gateway), "1", "900"],
                                                            "clients", 960)[3]))
                            times.append(float(output_words([client, "jobsdoc", str(gateway)], "jobsdoc",
                                                            960)[3]))
                    finally:
                        s.close()
                        farm.stop_manager()
                    ratios.setdefault(side, []).append([listing_ms] + [t * 1000 / listing_ms for t in times])
                    self.row("  %sround %d: get joblist ms; the gateway's /jobs listing, document; both again: s"
                             % (side, r + 1), "%.2f; %.2f, %.2f; %.2f, %.2f" % tuple([listing_ms] + times), "",
                             "%.0f x, %.0f x; %.0f x, %.0f x" % tuple(t * 1000 / listing_ms for t in times))
            for side, _ in builds:
                figures = ratios[side]
                self.row("%sthe gateway on %d jobs: median ratios to get joblist (listing, document; both again)"
                         % (side, size),
                         "%.0f x, %.0f x; %.0f x, %.0f x" % tuple(statistics.median(f[i] for f in figures)
                                                                 for i in (1, 2, 3, 4)),
                         "get joblist %.2f ms" % statistics.median(f[0] for f in figures))
        finally:
            farm.close()
            shutil.rmtree(farm.work, ignore_errors=True)

    def clients_of_long_queue(self, farm, gateways, size, listing_ms):
        """Every client's listing of the long queue, each beside get joblist of the same queue in
        this run (listing_ms, the median of the later listings) as a ratio: the monitor cache's
        names, the gateway's /jobs listing and document; and every farmview page beside
        farmview's job list page."""
        def against_listing(seconds):
            return "get joblist %.2f ms" % listing_ms, "%.0f x get joblist" % (seconds * 1000 / listing_ms)

        wait_until(lambda: farm.manager_log.text().count("Conduit node port ") > gateways, 300, "the Conduit gateway")
        gateway = int(re.findall(r"Conduit node port (\d+)", farm.manager_log.text())[-1])
        try:
            jobs, names_s = output_words([self.tool("monitorfill"), str(farm.manager_port), "names"], "monitorfill",
                                         900)[1:3]
            self.row("  monitor cache lists the %d jobs (monitorfill names): s" % size,
                     "%.2f (%s listed)" % (float(names_s), jobs), *against_listing(float(names_s)))
        except RuntimeError as e:
            self.row("  monitor cache lists the %d jobs" % size, "failed (%s)" % str(e).splitlines()[-1][-80:])
        try:
            answered, asked, gw_s = output_words([self.tool("conduitbench"), "clients", str(gateway), "1", "900"],
                                                 "clients", 960)[1:4]
            self.row("  the gateway lists /jobs (one client): s", "%.2f (%s of %s answered)" % (float(gw_s), answered, asked),
                     *against_listing(float(gw_s)))
        except RuntimeError as e:
            self.row("  the gateway lists /jobs", "failed (%s)" % str(e).splitlines()[-1][-80:])
        try:
            jobs, size_bytes, took = output_words([self.tool("conduitbench"), "jobsdoc", str(gateway)], "jobsdoc",
                                                  960)[1:4]
            self.row("  the gateway's /jobs document (every job's list fields, %.1f MB): s" % (int(size_bytes) / 1e6),
                     "%.2f (%s jobs)" % (float(took), jobs), *against_listing(float(took)))
        except RuntimeError as e:
            self.row("  the gateway's /jobs document", "failed (%s)" % str(e).splitlines()[-1][-80:])
        try:
            # The same asked again by one client that has asked before, as the median of
            # get joblist is of a session whose room was touched before it was timed.
            children, _, list_s, doc_s = output_words([self.tool("conduitbench"), "repeat", str(gateway), "5"],
                                                      "repeat", 960)[1:5]
            self.row("  one client asking again (median of 5): the gateway's /jobs listing: s",
                     "%.2f (%s listed)" % (float(list_s), children), *against_listing(float(list_s)))
            self.row("  one client asking again (median of 5): the gateway's /jobs document: s", "%.2f" % float(doc_s),
                     *against_listing(float(doc_s)))
        except RuntimeError as e:
            self.row("  one client asking the gateway again", "failed (%s)" % str(e).splitlines()[-1][-80:])
        self.farmview_on_long_queue(farm, gateway, size, listing_ms)

    def farmview_on_long_queue(self, farm, gateway, size, listing_ms):
        """farmview's pages on the long queue: its job list page against get joblist, and every
        other page against the job list page run beside it, the two alternating (the median of
        three runs of each, one for a page that takes more than 10 s).

        Every run of a page, and of the job list page beside it, is checked for what that page
        shows of this farm, in its body (the headers carry the filter back as cookies): one of
        farmview's own error pages ("Cannot connect to manager" takes farmview's start alone)
        shows none of it, and a time of such a page is no figure of the page. A page's first run
        not as expected (and the first of the list page beside it) is kept with farmview's error
        output, the manager's output and the end of its log, in a folder its row names; once the
        manager has ended, the pages left are not run and a row says so."""
        farmview, cgi = farmview_in(self.build, farm, gateway)
        kept = []  # the folder of the runs not as expected, once there is one

        def run(query):
            t0 = time.monotonic()
            done = subprocess.run([farmview], cwd=cgi, env=farmview_env(query), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, check=False, timeout=900)
            return time.monotonic() - t0, done.stdout, done.stderr

        def body(text):
            """The page after the CGI headers."""
            ends = [(at, len(end)) for end in (b"\r\n\r\n", b"\n\n") for at in [text.find(end)] if at >= 0]
            if not ends:
                return text
            at, length = min(ends)
            return text[at + length:]

        def keep(query, text, errors):
            """Keeps a run not as expected in the run's folder (made at the first), numbered,
            with the manager's output and the end of its log as they are now; the note its row
            gets."""
            if not kept:
                kept.append(tempfile.mkdtemp(prefix="farmview-pages-"))
            folder = kept[0]
            number = len(os.listdir(folder)) // 4 + 1
            with open(os.path.join(folder, "%d-page.html" % number), "wb") as f:
                f.write(text)
            with open(os.path.join(folder, "%d-farmview-errors.txt" % number), "wb") as f:
                f.write(b"QUERY_STRING=" + query.encode() + b"\n" + errors)
            output = os.path.join(farm.work, "manager.out")
            with open(os.path.join(folder, "%d-manager-output.txt" % number), "wb") as f:
                if os.path.exists(output):
                    with open(output, "rb") as o:
                        f.write(o.read())
            with open(os.path.join(folder, "%d-manager-log-end.txt" % number), "w", encoding="utf-8") as f:
                f.write("\n".join(farm.manager_log.text().splitlines()[-200:]) + "\n")
            return " (not as expected: %s/%d-*)" % (folder, number)

        def rows_of(text):
            return len(re.findall(rb'class="jobLink"', body(text)))

        def list_shows(text):
            return rows_of(text) == min(size, 20)

        def page(query, shows, beside=None):
            """The median ms of the page and the note of its runs; with beside, also the median
            ms of the job list page run after each run of this one and the note of those."""
            times, besides, note, beside_note = [], [], "", ""
            for _ in range(3):
                took, text, errors = run(query)
                times.append(took)
                if not note and not shows(text):
                    note = keep(query, text, errors)
                if beside:
                    took, text, errors = run(beside)
                    besides.append(took)
                    if not beside_note and not list_shows(text):
                        beside_note = "; the job list page beside it" + keep(beside, text, errors)
                if times[-1] > 10:
                    break
            return (statistics.median(times) * 1000, note,
                    statistics.median(besides) * 1000 if besides else None, beside_note)

        def manager_ended(before):
            """A row when the manager has ended: the pages from before on are not run."""
            code = farm.manager.poll()
            if code is None:
                return False
            self.row("    farmview's pages from %s on" % before,
                     "not run: the manager ended (exit code %d)%s" % (code, "; kept in %s" % kept[0] if kept else ""))
            return True

        # A job in the middle of the queue, by its handle as the pages write it.
        middle = "%08X" % (0x10000000 + size // 2)
        middle_name = self.long_name(size // 2)[:10].encode()
        # The manager's first handle list after its start, and the program's first run, are
        # made once before the list page is timed, as the listings above are timed after one.
        subprocess.run([farmview], cwd=cgi, env=farmview_env("GETALLJOBS=1"), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False, timeout=900)
        if manager_ended("the job list page"):
            return
        list_ms, note, _, _ = page("GETALLJOBS=1", list_shows)
        self.row("  farmview's job list page on %d jobs: ms" % size, "%.0f%s" % (list_ms, note),
                 "get joblist %.2f ms" % listing_ms, "%.1f x get joblist" % (list_ms / listing_ms))
        # What each page shows of this farm: the middle job's name; every job's owner is the
        # benchmark's user ("bench"); the one job of the name; no render server, no server group
        # and no archived job (an archives page shows its table's titles).
        pages = (
            ("job details", "GETJOBDETAILS=" + middle, lambda t: middle_name in body(t)),
            ("job edit", "EDITJOBATTRIBUTES=" + middle, lambda t: middle_name in body(t)),
            ("job list filtered by owner (every job's)", "GETALLJOBS=1&predicate=user&predparam=ench", list_shows),
            ("job list filtered by owner (none)", "GETALLJOBS=1&predicate=user&predparam=nobody",
             lambda t: b"<h2>No jobs matched query</h2>" in body(t)),
            ("job list filtered by name", "GETALLJOBS=1&predicate=jobName&predparam=" + self.long_name(size // 2)[:10],
             lambda t: rows_of(t) == 1 and b'class="jobLink" target="_self">' + middle_name in body(t)),
            ("job list of pending jobs", "GETALLJOBS=1&predicate=pending&predparam=", list_shows),
            ("servers", "GETALLSERVERS=1", lambda t: b"<h2>No servers found on manager</h2>" in body(t)),
            ("server groups", "GETSERVERGROUPS=1", lambda t: b"<h2>No server groups on manager</h2>" in body(t)),
            ("archives", "GETARCHIVEJOBS=1", lambda t: b'<tr class="jobInfoTitle">' in body(t)),
            ("About", "SHOWABOUTINFO=1", lambda t: b'<textarea name="about"' in body(t)),
        )
        for name, query, shows in pages:
            if manager_ended(name):
                return
            ms, note, beside_ms, beside_note = page(query, shows, "GETALLJOBS=1")
            self.row("    %s: ms" % name, "%.0f%s%s" % (ms, note, beside_note),
                     "3 x job list page beside it = 3 x %.0f = %.0f" % (beside_ms, 3 * beside_ms),
                     "%.2f x job list page" % (ms / beside_ms))
