"""What the abuse run sends: the gateway's node-port requests and its clients, the core protocol's
datagrams and raw frames, job documents (inactive, with many attributes, or compressed to inflate)
and text-port sessions, each from a given machine."""
import os
import re
import socket
import struct
import time
import zlib

import benchlib.client as bench_client
from abuselib.machines import Inside, MANAGER, MANAGER_PORT, MUST_COME_S, NODE_PORT, USER


def attr_stream(pairs):
    """The attribute stream of remote calls: name, blank, byte length, blank, value, run on."""
    out = b""
    for name, value in pairs:
        data = value.encode() if isinstance(value, str) else value
        out += b"%s %d %s" % (name.encode(), len(data), data)
    return out.decode("latin-1")


def login_value(user=USER, serial=1):
    """The _login request's connection record, with its checksum (a CRC-32 run over the user,
    the host, the password and the address, where an empty text starts it again from 0, then
    the time stamp and the serial as little-endian words)."""
    host, password, address, stamp = "second", "", "0.0.0.0", int(time.time())
    crc = 0
    for text in (user, host, password, address):
        crc = zlib.crc32(text.encode(), crc) if text else 0
    crc = zlib.crc32(struct.pack("<I", serial), zlib.crc32(struct.pack("<I", stamp), crc))
    return attr_stream([("StrUserName", user), ("StrPassword", password), ("StrProcessName", "abuserun"),
                        ("IntProcessId", str(os.getpid())), ("StrHostName", host), ("StrIpAddr", address),
                        ("IntSerial", str(serial)), ("IntTimestamp", str(stamp)),
                        ("IntCRC", str(crc - (1 << 32) if crc >= 1 << 31 else crc))])


def quoted(text):
    """A text parameter inside a request's value: in double quotes, quote and backslash escaped."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def request(method, value=""):
    escaped = value.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")
    return ("sync 0 %s %s\n" % (method, escaped)).encode("latin-1")


def unescape(text):
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), text)


def connect(machine, address, port, timeout=MUST_COME_S):
    with Inside(machine):
        return socket.create_connection((address, port), timeout=timeout)


class NodeClient:
    """A client of the gateway's node port: request lines out, reply lines back."""

    def __init__(self, machine, address=MANAGER):
        self.sock = connect(machine, address, NODE_PORT)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def line(self, timeout=MUST_COME_S):
        """The next reply as (status, value); ("", "") when the connection ended first."""
        self.sock.settimeout(timeout)
        while b"\n" not in self.buf:
            try:
                data = self.sock.recv(262144)
            except (ConnectionResetError, socket.timeout):
                data = b""
            if not data:
                return "", ""
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        status, _, value = line.decode("latin-1").partition(" ")
        return status, unescape(value)

    def call(self, method, value=""):
        self.send(request(method, value))
        return self.line()

    def log_in(self):
        return self.call("_login", login_value())

    def reset(self):
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def close(self):
        self.sock.close()


class BoundNodeClient(NodeClient):
    """A node-port client from a given address of its machine (None: the one the machine picks)."""

    def __init__(self, machine, source, address=MANAGER):
        with Inside(machine):
            self.sock = socket.create_connection((address, NODE_PORT), timeout=MUST_COME_S,
                                                 source_address=(source, 0) if source else None)
        self.buf = b""

    def send(self, data):
        """As NodeClient's; a connection the gateway closed reads as ended (no reply) instead."""
        try:
            self.sock.sendall(data)
        except OSError:
            pass

    def gone(self):
        """Whether the gateway closed the connection (it reads as ended, with nothing unread)."""
        self.sock.setblocking(False)
        try:
            return self.sock.recv(1) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True
        finally:
            self.sock.setblocking(True)


def packet(code, sender=b"", data=b""):
    """A 256-byte packet of the core protocol: command word, byte-sum checksum, sender, data."""
    body = bytearray(256)
    struct.pack_into("<I", body, 0, 0x47757300 + code)
    body[8:8 + len(sender)] = sender
    body[16:16 + len(data)] = data
    struct.pack_into("<I", body, 4, sum(body))
    return bytes(body)


FIND_MANAGER = packet(0x0F)


def announce(mac, name, port):
    data = bytearray(238)
    text = name.encode()
    data[:len(text)] = text
    struct.pack_into(">H", data, 236, port)
    return packet(0x01, mac, bytes(data))


def discovery(kind, record):
    return attr_stream([("Version", "1"), ("Type", str(kind)), ("Data", record)]).encode("latin-1")


def udp_frame(source_mac, source, destination, source_port, port, payload):
    """An Ethernet broadcast frame carrying one UDP datagram (no UDP checksum, as IPv4 allows)."""
    udp = struct.pack(">HHHH", source_port, port, 8 + len(payload), 0) + payload
    header = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, socket.inet_aton(source),
                         socket.inet_aton(destination))
    total = sum(struct.unpack(">10H", header))
    total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    header = header[:10] + struct.pack(">H", ~total & 0xFFFF) + header[12:]
    return b"\xff" * 6 + source_mac + b"\x08\x00" + header + udp


def job(name, attributes=0, element=b"<Job>"):
    """An inactive job (it stays queued and runs nothing), owned by USER; with attributes, the
    element given carries that many."""
    document = bench_client.job_document(name, 1, "{true}", "/tmp").replace(b"<Active>Yes</Active>", b"<Active>No</Active>")
    document = document.replace(b"<User>bench</User>", ("<User>%s</User>" % USER).encode())
    if attributes:
        document = document.replace(element, element[:-1] + many_attributes(attributes) + b">", 1)
    return document


def many_attributes(count):
    return b"".join(b' a%d="1"' % i for i in range(count))


def text_session(machine, address=MANAGER):
    with Inside(machine):
        return bench_client.Session(MANAGER_PORT, address)


def timed_jobcount(machine, address=MANAGER):
    """Seconds from connect to the answer of get jobcount, and the answer."""
    start = time.monotonic()
    session = text_session(machine, address)
    try:
        code, text, _ = session.command("get jobcount")
    finally:
        session.close()
    return time.monotonic() - start, "%d %s" % (code, text)


def compressed_block(data):
    """A compressed body as clients send it: the length (big-endian), four zero bytes, the zlib
    stream (level 9) of the data."""
    return struct.pack(">II", len(data), 0) + zlib.compress(data, 9)


def inflating_job(name, inflated, shape):
    """A compressed job document that inflates to about `inflated` bytes: a job whose command
    data list parameters until it is that long ("parameters"), or hold one long parameter
    ("text")."""
    document = job(name)
    unit = b"<Param><Name>{p}</Name><Value>{v}</Value></Param>" if shape == "parameters" else b"x" * 64
    count = max(0, (inflated - len(document)) // len(unit))
    padding = unit * count if shape == "parameters" else b"<Param><Name>{p}</Name><Value>{" + unit * count + b"}</Value></Param>"
    document = document.replace(b"<JobParams></JobParams>", b"<JobParams>" + padding + b"</JobParams>", 1)
    return compressed_block(document + b"\0")
