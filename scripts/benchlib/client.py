"""The manager protocol as the benchmark speaks it: a session, job documents, submissions."""
import re
import socket
import statistics
import subprocess
import time


def touch_pages(buffer):
    """Writes one byte in every page of the buffer: a reply later received into it is then not
    timed with this process's first touch of those pages (a page fault each, on some machines
    tens of microseconds)."""
    buffer[::4096] = b"\1" * len(range(0, len(buffer), 4096))


class Session:
    """A connection on the manager port, as a person at a terminal: greeting, prompt, replies."""

    PROMPT = re.compile(rb"quillstone[^>\r\n]*>")
    REPLY = re.compile(rb"(\d{3}) ?([^\r\n]*)\r\n")

    def __init__(self, port, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.data = bytearray()
        self.greeted = False

    def close(self):
        self.sock.close()

    def reserve(self, size):
        """Makes the receive buffer at least size bytes and touches every page of it, for the
        first large reply of a new session."""
        if len(self.data) < size:
            self.data = bytearray(size)
        touch_pages(self.data)

    def _fill(self):
        # Small receives: Python makes a bytes object of the size asked for at every receive,
        # and a megabyte's worth each time cost this process (not the manager) about as much
        # as the manager's whole answer to get joblist on 2000 jobs.
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("the manager closed the connection")
        self.buf += data

    def reply(self):
        """The next reply (code, text, data or None); the data is a view of the session's
        buffer, valid until the next reply."""
        while True:
            m = self.PROMPT.match(self.buf)
            if m:
                self.buf = self.buf[m.end():]
                continue
            m = self.REPLY.match(self.buf)
            if m:
                self.buf = self.buf[m.end():]
                code, text = int(m.group(1)), m.group(2).decode("utf-8", "replace")
                if code in (251, 252):
                    size = int(text.split()[0])
                    # The data is received straight into one buffer kept by the session,
                    # made at the largest size seen with room to spare: a list that grew by
                    # a job would otherwise cost this process a new buffer and its first
                    # touch of every page, timed as if it were the manager's.
                    if len(self.data) < size:
                        self.data = bytearray(size + size // 2)
                    have = min(len(self.buf), size)
                    self.data[:have] = self.buf[:have]
                    self.buf = self.buf[have:]
                    view = memoryview(self.data)
                    while have < size:
                        got = self.sock.recv_into(view[have:size])
                        if not got:
                            raise EOFError("the manager closed the connection")
                        have += got
                    return code, text, view[:size]
                return code, text, None
            self._fill()

    def command(self, line, body=None):
        if not self.greeted:
            self.sock.sendall(line.encode() + b"\r")
            self.reply()  # the greeting
            self.greeted = True
        else:
            self.sock.sendall(line.encode() + b"\r")
        code, text, data = self.reply()
        if body is not None and code == 250:
            self.sock.sendall(body)
            code, text, data = self.reply()
        return code, text, data


def loopback_sends(program, size, later=5):
    """Times tools/bench/loopsend, a new process that sends size bytes over loopback each time it
    is asked: its first send and the median of its later ones, in ms. The bytes are received
    into one buffer touched beforehand. Called once before a timed first reply of that size,
    it also spares that reply this process's own first receive of as many bytes."""
    sender = subprocess.Popen([program, str(size)], stdout=subprocess.PIPE, text=True)
    try:
        port = int(sender.stdout.readline().split()[1])
        sock = socket.create_connection(("127.0.0.1", port))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        data = bytearray(size)
        touch_pages(data)
        view = memoryview(data)
        times = []
        try:
            for _ in range(1 + later):
                t0 = time.perf_counter()
                sock.sendall(b"?")
                have = 0
                while have < size:
                    got = sock.recv_into(view[have:])
                    if not got:
                        raise EOFError("loopsend closed the connection")
                    have += got
                times.append((time.perf_counter() - t0) * 1000)
        finally:
            sock.close()
        return times[0], statistics.median(times[1:])
    finally:
        try:
            sender.wait(10)
        except subprocess.TimeoutExpired:
            sender.kill()
            sender.wait()


def job_document(name, tasks, arguments, log_folder, plug="Command Line Tool", version=300):
    task_list = "".join("<Task><Params>{%d}</Params></Task>" % i for i in range(1, tasks + 1))
    table = "&#x0A;" + "".join("%08X 00000000 00000000 0 00000000 0000/00/00-00:00:00:0000-00 0000000000000000&#x0A;"
                               % i for i in range(1, tasks + 1))
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes" ?>\n<Job><JobInfo><Version>2010</Version>'
            "<JobHandle>0</JobHandle><Name>%s</Name><Description>bench</Description><JobPriority>50</JobPriority>"
            "<User>bench</User><Computer>localhost</Computer><LastUpdated>0000/00/00-00:00:00:0000-00</LastUpdated>"
            "<Submitted>0000/00/00-00:00:00:0000-00</Submitted><Started>0000/00/00-00:00:00:0000-00</Started>"
            "<Ended>0000/00/00-00:00:00:0000-00</Ended><NumberTasks>%d</NumberTasks><TasksCompleted>0</TasksCompleted>"
            "<Encoding>utf-8</Encoding></JobInfo><JobFlags><Active>Yes</Active><Complete>No</Complete>"
            "<NonConcurrent>No</NonConcurrent><NonStoppable>No</NonStoppable><IgnoreJobShare>No</IgnoreJobShare>"
            "<JobHasDependencies>No</JobHasDependencies><ZipArchive>No</ZipArchive><LeaveInQueue>Yes</LeaveInQueue>"
            "<ArchiveWhenDone>No</ArchiveWhenDone><DeleteWhenDone>No</DeleteWhenDone>"
            "<OverrideBlockingTasks>No</OverrideBlockingTasks><EnableBlockingTasks>No</EnableBlockingTasks></JobFlags>"
            "<Archive /><Plugin><PlugName>%s</PlugName><PlugVersion>%d</PlugVersion></Plugin>"
            "<Alerts><Enabled>0</Enabled><Failure>No</Failure><Progress>No</Progress><Completion>No</Completion>"
            "<NthTask>0</NthTask><SendEmail>No</SendEmail><IncludeSummary>No</IncludeSummary><EmailFrom></EmailFrom>"
            '<EmailTo></EmailTo><EmailServer></EmailServer></Alerts><Servers All="Yes" />'
            "<JobDetails><cmdData><Arguments>%s</Arguments><WorkingFolder></WorkingFolder><LogFolder>%s</LogFolder>"
            "<Outputs></Outputs><TaskNameIdx>-1</TaskNameIdx><TaskTimeout>60</TaskTimeout><TaskList>%s</TaskList>"
            "<JobParams></JobParams></cmdData></JobDetails><JobTasks><Tasks>%s</Tasks></JobTasks></Job>\n"
            % (name, tasks, plug, version, arguments, log_folder, task_list, table)).encode()


def submit_on(session, document):
    code, text, _ = session.command("new job %d" % len(document), document)
    if code != 201:
        raise RuntimeError("new job answered %d %s" % (code, text))
    return text.split()[0]


def submit(port, document):
    s = Session(port)
    try:
        return submit_on(s, document)
    finally:
        s.close()


def ready_session(port):
    """A session past its greeting, so that what is timed on it is the command alone."""
    s = Session(port)
    s.command("get jobcount")
    return s


def poll_job_list(port):
    """A client that asks for the job list again as soon as it has the answer, until killed."""
    s = Session(port)
    while True:
        s.command("get joblist")
