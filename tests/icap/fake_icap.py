"""A scripted ICAP server for tests: records what clients send and answers as a test says.

Standard library only. Each accepted connection runs the test's handler on a
thread of its own with a `Conn`, which reads the parts of an ICAP request and
keeps every byte received:

    def handler(conn):
        conn.read_head()                  # request line and ICAP headers
        conn.read_encapsulated_headers()  # the encapsulated HTTP header block
        conn.read_chunked()               # the body (or the preview)
        # (or all three at once: conn.read_request())
        conn.send(b"ICAP/1.0 204 No Content\\r\\n\\r\\n")

    with FakeIcap(handler) as srv:
        ... connect to srv.port ...
        srv.connections[0].received       # bytes, in order

A handler that returns closes the connection; one that raises records the
error in `conn.error` (tests assert on it).
"""

import socket
import struct
import threading
import time

CRLF = b"\r\n"


class PeerClosed(Exception):
    """The client closed the connection before the expected bytes came."""


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self._buf = bytearray()  # grows in place: a 16 MiB upload in small reads stays linear
        self.pos = 0          # bytes of `received` consumed by the read_* helpers
        self.error = None
        self.peer_closed = False
        self.done = threading.Event()  # set when the handler has returned
        self.requests = []  # request lines, for the handlers that record them
        self.heads = []     # and their headers

    def _fill(self):
        data = self.sock.recv(1 << 20)
        if not data:
            self.peer_closed = True
            raise PeerClosed()
        self._buf += data

    @property
    def received(self):
        return bytes(self._buf)

    def read_until(self, marker):
        """Bytes up to and including `marker`."""
        while True:
            i = self._buf.find(marker, self.pos)
            if i >= 0:
                out = bytes(self._buf[self.pos:i + len(marker)])
                self.pos = i + len(marker)
                return out
            self._fill()

    def read_exactly(self, n):
        while len(self._buf) - self.pos < n:
            self._fill()
        out = bytes(self._buf[self.pos:self.pos + n])
        self.pos += n
        return out

    def read_head(self):
        """The ICAP request line and headers, up to the empty line; returns (line, {lower name: value})."""
        block = self.read_until(CRLF + CRLF).decode("latin-1")
        lines = block.split("\r\n")
        headers = {}
        for line in lines[1:]:
            if line:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
        return lines[0], headers

    def read_encapsulated_headers(self):
        return self.read_until(CRLF + CRLF)

    def read_chunked(self):
        """One chunked body: returns (data, last size line), e.g. (b"...", b"0; ieof")."""
        data = b""
        while True:
            line = self.read_until(CRLF)[:-2]
            size = int(line.split(b";")[0], 16)
            if size == 0:
                self.read_until(CRLF)  # the empty line after the last chunk
                return data, line
            data += self.read_exactly(size)
            self.read_exactly(2)

    def read_request(self):
        """A whole REQMOD up to the end of its body, or of its preview."""
        self.read_head()
        self.read_encapsulated_headers()
        return self.read_chunked()

    def drain(self):
        """Reads until the client closes the connection."""
        try:
            while True:
                self._fill()
        except (PeerClosed, OSError):
            pass

    def send(self, data):
        self.sock.sendall(data)


class FakeIcap:
    def __init__(self, handler, host="127.0.0.1"):
        self.handler = handler
        self.listener = socket.create_server((host, 0))
        self.host = host
        self.port = self.listener.getsockname()[1]
        self.connections = []
        self._stop = False
        self._accepter = threading.Thread(target=self._accept, daemon=True)

    def __enter__(self):
        self._accepter.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def url(self, service="avscan"):
        return f"icap://{self.host}:{self.port}/{service}"

    def _accept(self):
        while not self._stop:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            conn = Conn(sock)
            # Listed before its handler starts: a client that got an answer
            # from the handler finds the connection listed, however late this
            # thread runs again.
            self.connections.append(conn)
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()

    def _serve(self, conn):
        try:
            self.handler(conn)
        except Exception as e:  # recorded for the test to see
            conn.error = e
        finally:
            try:
                conn.sock.close()
            except OSError:
                pass
            conn.done.set()

    def wait(self, timeout=60, connections=0):
        """Waits until `connections` connections have been accepted (a client may
        be done with a connection that still waits in the listen queue), then until
        the handler of every accepted connection has returned."""
        deadline = time.monotonic() + timeout
        while len(self.connections) < connections and time.monotonic() < deadline:
            time.sleep(0.02)
        for conn in list(self.connections):
            conn.done.wait(max(0.0, deadline - time.monotonic()))

    def close(self):
        self._stop = True
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        except OSError:
            pass
        try:
            self.listener.close()
        except OSError:
            pass
        self.wait(10)


# Answers and handlers for tests of scanning with health: a service that
# serves every request of a connection, and the ways a service fails.
CONTINUE = b"ICAP/1.0 100 Continue\r\n\r\n"
NO_CONTENT = b"ICAP/1.0 204 No Content\r\nISTag: \"fake-1\"\r\n\r\n"
OPTIONS_OK = (b"ICAP/1.0 200 OK\r\nMethods: REQMOD, RESPMOD\r\nService: fake ICAP\r\n"
              b"ISTag: \"fake-1\"\r\nOptions-TTL: 60\r\nPreview: 1024\r\nAllow: 204\r\n"
              b"Encapsulated: null-body=0\r\n\r\n")


def status(line):
    """An answer of status `line` with nothing encapsulated."""
    return line + b"\r\nEncapsulated: null-body=0\r\n\r\n"


def service(answer, options=OPTIONS_OK, keepalive=True):
    """A handler that serves requests on its connection until the client closes
    it: OPTIONS with `options`; a REQMOD or RESPMOD is read to the end of its body
    (a preview that does not hold the whole body gets 100 Continue first) and
    answered with answer(conn, head line) when `answer` is callable (bytes to
    send, or None when the callable has answered, stalled or closed itself), else
    with `answer`. `conn.requests` lists the request lines, `conn.heads` their
    headers ({lower name: value}). With keepalive=False
    the connection ends after one answer."""
    def handler(conn):
        while True:
            try:
                line, hdrs = conn.read_head()
            except PeerClosed:
                return
            conn.requests.append(line)
            conn.heads.append(hdrs)
            if line.startswith("OPTIONS"):
                conn.send(options)
                continue
            conn.read_encapsulated_headers()
            if "-body=" in hdrs.get("encapsulated", "") and "null-body" not in hdrs["encapsulated"]:
                _, last = conn.read_chunked()
                if "preview" in hdrs and b"ieof" not in last:
                    conn.send(CONTINUE)
                    conn.read_chunked()
            out = answer(conn, line) if callable(answer) else answer
            if out is None:
                return
            conn.send(out)
            if not keepalive:
                return
    return handler


def stall(conn, line):
    """Never answers; reads until the client gives up."""
    conn.drain()


def reset(conn, line):
    """Ends the connection with a reset instead of an answer."""
    conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def trickle(seconds, every=0.2):
    """A clean 200 answer whose encapsulated body then comes a byte at a time for
    `seconds`."""
    http = b"HTTP/1.1 200 OK\r\n\r\n"

    def answer(conn, line):
        conn.send(b"ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=%d\r\n\r\n" % len(http) + http)
        end = time.monotonic() + seconds
        try:
            while time.monotonic() < end:
                conn.send(b"1\r\nx\r\n")
                time.sleep(every)
            conn.send(b"0\r\n\r\n")
        except OSError:
            return None  # the client closed
        conn.drain()
    return answer


def closed_port():
    """A loopback port on which nothing listens."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
