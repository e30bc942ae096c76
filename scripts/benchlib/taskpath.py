"""The task path: process starts, tasks on render servers, the first task after a new job, and
the simulated servers against the block rule."""
import multiprocessing
import os
import re
import shutil
import statistics
import subprocess
import time

from benchlib.farm import wait_until
from benchlib.client import Session, job_document, submit_on, submit, ready_session, poll_job_list
from benchlib.measure import spawn_loop, spin, block_rule_bound, cpu_seconds, median_ms



def sim_answer(sim, word):
    """The words of the first line of simservers that starts with word: the library may print
    lines of its own on standard output."""
    for line in sim.stdout:
        if line.startswith(word + " "):
            return line.split()
    raise RuntimeError("simservers ended without '%s'" % word)


class TaskPath:
    """Measurements of the benchmark (mixed into Bench)."""

    @staticmethod
    def spawn_bound(count, parallel):
        """count starts of true in parallel loops of posix_spawn (the adapter's way of starting
        a process), each loop in its own process: s."""
        go = multiprocessing.Event()
        loops = [multiprocessing.Process(target=spawn_loop, args=(count // parallel + (i < count % parallel), go))
                 for i in range(parallel)]
        for p in loops:
            p.start()
        start = time.monotonic()
        go.set()
        for p in loops:
            p.join()
        return time.monotonic() - start

    def tasks_on_servers(self, tasks, servers):
        bound = self.spawn_bound(tasks, servers)
        farm = self.farm()
        try:
            farm.start_manager()
            farm.start_servers(servers)
            logs = os.path.join(farm.work, "tasklogs")
            os.makedirs(logs)
            document = job_document("true-%d" % servers, tasks, "{true}", logs)
            session = ready_session(farm.manager_port)
            start = time.monotonic()
            submit_on(session, document)
            session.close()
            wait_until(lambda: ("Job true-%d is complete." % servers) in farm.manager_log.text(), 600,
                       "the job's completion", 0.005)
            took = time.monotonic() - start
            worked = farm.servers_that_worked()
        finally:
            farm.close()
            shutil.rmtree(farm.work, ignore_errors=True)
        self.row("%d tasks of true, %d server(s): seconds" % (tasks, servers), "%.2f" % took,
                 "%d posix_spawn loops: %.2f" % (servers, bound), "%.2f" % (took / bound))
        self.row("  servers that worked", "%d of %d" % (worked, servers))

    @staticmethod
    def fill_idle_jobs(port, count, logs):
        """Queues count inactive jobs: they stay in the queue and in every job list, and run nothing."""
        s = Session(port)
        try:
            for i in range(count):
                d = job_document("idle%05d" % i, 10, "{true}", logs).replace(b"<Active>Yes</Active>",
                                                                          b"<Active>No</Active>")
                code, text, _ = s.command("new job %d" % len(d), d)
                if code != 201:
                    raise RuntimeError("new job answered %d %s" % (code, text))

            def listed():
                code, text, _ = s.command("get jobcount")
                numbers = re.findall(r"\d+", text)
                return int(numbers[-1]) if code < 300 and numbers else -1

            # Acknowledged jobs enter the queue when the main loop next turns.
            wait_until(lambda: listed() >= count, 120, "%d queued jobs" % count, 0.01)
        finally:
            s.close()

    class Pollers:
        """Clients that send get joblist back to back, each on its own session and in its own
        process, so that they do not hold up the benchmark's own timing thread. With port None,
        processes that only spin instead: the same load on the machine without a client."""

        def __init__(self, port, count):
            self.processes = [multiprocessing.Process(target=poll_job_list, args=(port,), daemon=True)
                              if port is not None else multiprocessing.Process(target=spin, daemon=True)
                              for _ in range(count)]
            for p in self.processes:
                p.start()

        def close(self):
            for p in self.processes:
                p.terminate()
            for p in self.processes:
                p.join(5)

    # The conditions of the first-task figures: alone, with two clients polling get joblist,
    # and with two processes that only spin (the load of two busy clients on the machine,
    # without the manager), so that what the pollers cost through the manager shows apart
    # from what any such load costs this machine.
    LOADS = (("alone", False, 0), ("polled", True, 2), ("spinning", False, 2))

    def adapter_chain(self, farm, name, stamps):
        """The bound of one first task: the render server's adapter chain for the job name (the
        manager's stored job file, the file the server received) run directly by
        tools/bench/adapterchain: the same adapter binary, the same argument vectors and a job
        folder prepared as the server prepares it, without manager and server. ms from the
        start of EvaluateJob until the command's time stamp."""
        found = [os.path.join(folder, name + ".xml")
                 for folder, _, files in os.walk(os.path.join(farm.roots["manager"], "Network", "Jobs"))
                 if name + ".xml" in files and os.path.basename(folder).endswith(" " + name)]
        if len(found) != 1:
            raise RuntimeError("the manager's job file of %s was not found" % name)
        work = os.path.join(farm.work, "chain")
        os.makedirs(work, exist_ok=True)
        # The level the server passes with -l: its log settings (log_level_settings) enable
        # information lines and no debug lines.
        result = subprocess.run([self.tool("adapterchain"), os.path.join(farm.roots["server0"], "Adapters", "taskrunner"),
                                 found[0], work, "Info", "1"], stdout=subprocess.PIPE, text=True, check=True)
        start = int([line.split()[1] for line in result.stdout.splitlines() if line.startswith("run ")][-1])
        with open(stamps) as f:
            stamp = int(f.read().split()[-1])
        return (stamp - start) / 1e6

    def first_task(self, queued):
        """The first task after new job on an idle render server, with queued inactive jobs in the
        queue, under each of LOADS, and the adapter chain of the same job run directly right
        after each (its bound, under the same load): ms (medians)."""
        farm = self.farm()
        figures = {}
        try:
            farm.start_manager()
            farm.start_servers(1)
            stamps = os.path.join(farm.work, "stamps")
            logs = os.path.join(farm.work, "tasklogs")
            os.makedirs(logs)
            self.fill_idle_jobs(farm.manager_port, queued, logs)
            submit(farm.manager_port, job_document("warm-up", 1, "{true}", logs))
            wait_until(lambda: "Job warm-up is complete." in farm.manager_log.text(), 60, "the warm-up job")
            for condition, polls, count in self.LOADS:
                # The load of each condition starts only when its turn comes.
                polling = self.Pollers(farm.manager_port if polls else None, count)
                runs = []
                chains = []
                session = ready_session(farm.manager_port)
                try:
                    # Nine pairs: on a busy machine a single process start varies by several
                    # milliseconds, and the medians of five pairs moved the ratio by a third.
                    for i in range(1 if self.smoke else 9):
                        name = "first-%s-%d" % (condition, i)
                        document = job_document(name, 1, '{sh -c "date +%%%%s%%%%N >> %s"}' % stamps, logs)
                        start = time.time_ns()
                        submit_on(session, document)
                        wait_until(lambda: ("Job %s is complete." % name) in farm.manager_log.text(), 60, "the job")
                        with open(stamps) as f:
                            stamp = int(f.read().split()[-1])
                        runs.append((stamp - start) / 1e6)
                        chains.append(self.adapter_chain(farm, name, stamps))
                    # What one process start costs meanwhile: the path starts five (the adapter
                    # three times, the shell and date).
                    spawn = median_ms(5 if self.smoke else 21, lambda: subprocess.run(["true"], check=True))
                finally:
                    session.close()
                    polling.close()
                figures[condition] = (statistics.median(runs), statistics.median(chains), spawn)
        finally:
            farm.close()
            shutil.rmtree(farm.work, ignore_errors=True)
        return figures["alone"], figures["polled"], figures["spinning"]

    def first_block(self, queued):
        """The manager's own part of that path: new job until a simulated server (which runs
        no process) has the job and its first block, with queued inactive jobs, under each of
        LOADS: ms (medians)."""
        farm = self.farm()
        figures = {}
        try:
            farm.start_manager()
            logs = os.path.join(farm.work, "tasklogs")
            os.makedirs(logs)
            self.fill_idle_jobs(farm.manager_port, queued, logs)
            for condition, polls, count in self.LOADS:
                polling = self.Pollers(farm.manager_port if polls else None, count)
                runs = []
                try:
                    # Each run starts a new simservers playing the same machine from new
                    # ports (two at the smallest size, so that the smoke run takes that path).
                    for i in range(2 if self.smoke else 5):
                        sim = subprocess.Popen([self.tool("simservers"), "--manager-port", str(farm.manager_port),
                                                "--servers", "1", "--tasks", "1", "--task-ms", "1", "--timeout", "30"],
                                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                        try:
                            sim_answer(sim, "registered")
                            document = job_document("block-%s-%d" % (condition, i), 1, "{true}", logs,
                                                    plug="Bench Simulation", version=1)
                            session = ready_session(farm.manager_port)
                            sim.stdin.write("go\n")
                            sim.stdin.flush()
                            submit_on(session, document)
                            session.close()
                            result = sim_answer(sim, "done")
                        finally:
                            sim.kill()
                            sim.wait()
                        if float(result[4]) < 0:
                            raise RuntimeError("the simulated server had no block")
                        runs.append(float(result[4]) * 1000)
                finally:
                    polling.close()
                figures[condition] = statistics.median(runs)
        finally:
            farm.close()
            shutil.rmtree(farm.work, ignore_errors=True)
        return figures["alone"], figures["polled"], figures["spinning"]

    def simulated_servers(self, servers, tasks, task_ms):
        farm = self.farm()
        sim = None
        try:
            farm.start_manager(settings="")
            sim_program = os.path.join(self.build, "tools", "bench", "simservers")
            sim = subprocess.Popen([sim_program, "--manager-port", str(farm.manager_port), "--servers", str(servers),
                                    "--tasks", str(tasks), "--task-ms", str(task_ms), "--timeout", "120"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            sim_answer(sim, "registered")
            wait_until(lambda: farm.registered() >= servers, 60, "%d registered simulated servers" % servers)
            cpu0 = cpu_seconds(farm.manager.pid)
            document = job_document("sim", tasks, "{true}", farm.work, plug="Bench Simulation", version=1)
            session = ready_session(farm.manager_port)
            go = time.monotonic()
            sim.stdin.write("go\n")
            sim.stdin.flush()
            submit_on(session, document)
            # simservers counts from its "go"; the job's intake ends with the 201.
            intake = time.monotonic() - go
            session.close()
            result = sim_answer(sim, "done")
            cpu = cpu_seconds(farm.manager.pid) - cpu0
            # "done <tasks> <seconds> <servers with a block> <seconds until all had one or -1>"
            done, seconds, with_block, all_first = int(result[1]), float(result[2]), int(result[3]), float(result[4])
        finally:
            if sim is not None:
                sim.kill()
                sim.wait()
            farm.close()
            shutil.rmtree(farm.work, ignore_errors=True)
        self.intakes[tasks] = intake
        self.row("%d simulated servers, job of %d tasks: new job until its 201: s" % (servers, tasks), "%.3f" % intake)
        self.row("  s from the 201 until every server has a block",
                 "%.2f" % (all_first - intake) if all_first >= 0 else "not within the job (%d had one)" % with_block,
                 "0.5", "%.2f" % ((all_first - intake) / 0.5) if all_first >= 0 else "")
        self.row("  %d tasks of %d ms: tasks per second" % (tasks, task_ms), "%.0f" % (done / seconds),
                 "bound %.0f" % (servers * 1000.0 / task_ms), "%.2f" % (done / seconds / (servers * 1000.0 / task_ms)))
        rule = block_rule_bound(servers, tasks, task_ms)
        self.row("  the same against the block rule's bound (every exchange free): tasks per second",
                 "%.0f" % (done / seconds), "0.75 x %.0f = %.0f" % (rule, 0.75 * rule),
                 "%.2f of %.0f" % (done / seconds / rule, rule))
        self.row("  manager CPU seconds for the job", "%.2f" % cpu)
