"""Measuring helpers: process starts, a process's CPU and memory, timings, the block rule's
bound."""
import os
import shutil
import statistics
import subprocess
import time


def spawn_loop(count, go):
    """Starts true count times, one after the other, with posix_spawn as the adapter does, once go is set."""
    program = shutil.which("true") or "/bin/true"
    go.wait()
    for _ in range(count):
        os.waitpid(os.posix_spawn(program, [program], os.environ), 0)


def spin():
    """A process that only keeps one core busy, until killed."""
    while True:
        pass


def block_rule_bound(servers, tasks, task_ms, singles=3, most=59):
    """Tasks per second of the block rule with every exchange free: all servers start together;
    a server's first three tasks of a job come one by one (the first marks the switch to the
    job, its cost is measured after the second), every later block holds the larger of the
    tasks the working servers finish per server-task time and a minute of the server's work,
    at most 59. The time is the last task's end; the figure the farm's own rate is judged
    against, as only the exchanges are left to it."""
    import heapq
    per_block = min(most, max(servers * 1000 // task_ms + 1, 60000 // task_ms))
    free = [(0, i) for i in range(servers)]  # (time the server is free, server)
    done = [0] * servers
    left, end = tasks, 0
    while left > 0:
        at, server = heapq.heappop(free)
        n = min(left, 1 if done[server] < singles else per_block)
        left -= n
        done[server] += n
        end = max(end, at + n * task_ms)
        heapq.heappush(free, (at + n * task_ms, server))
    return tasks * 1000.0 / end


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def timed(command, check=True, **kwargs):
    start = time.monotonic()
    subprocess.run(command, shell=False, check=check, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)
    return time.monotonic() - start


def output_words(command, word, timeout=600):
    """The words of the line of the program's output that starts with word."""
    done = subprocess.run(command, shell=False, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=timeout)
    for line in done.stdout.splitlines():
        if line.startswith(word + " "):
            return line.split()
    raise RuntimeError("%s printed no '%s' line: %s" % (os.path.basename(command[0]), word, done.stderr.strip()))


def median_ms(runs, action):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        action()
        times.append((time.perf_counter() - t0) * 1000)
    return statistics.median(times)


# ---- The measurements ----


def farmview_in(build, farm, gateway):
    """A copy of farmview in a folder of the farm's, beside a farmview.cfg naming the farm's
    manager and Conduit gateway (farmview reads the file from its own folder). Gives the
    program and its folder."""
    cgi = os.path.join(farm.work, "cgi")
    os.makedirs(cgi, exist_ok=True)
    with open(os.path.join(cgi, "farmview.cfg"), "w") as f:
        f.write("<WebMonitor><Manager>127.0.0.1</Manager><Port>%d</Port><ConduitPort>%d</ConduitPort>"
                "<Secret>bench secret</Secret></WebMonitor>" % (farm.manager_port, gateway))
    farmview = os.path.join(cgi, "farmview")
    shutil.copy(os.path.join(build, "cgi-bin", "farmview"), farmview)
    return farmview, cgi


def farmview_env(query):
    """The environment of a GET of farmview by the user "bench"."""
    return {"REQUEST_METHOD": "GET", "QUERY_STRING": query, "REMOTE_USER": "bench",
            "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
