"""A scripted MySQL-protocol server for tests: greets like a server, then asks the
client to log in with a method of the test's choosing, and keeps every byte
received.

Standard library only. One connection at a time, each on the serving thread:

    with FakeMysql(switch_to="dialog") as srv:
        ... connect to 127.0.0.1:srv.port with some password ...
        srv.wait()
        srv.sessions[0].received        # bytes, in order
        srv.sessions[0].replies         # payloads after the login-method request

`greeting_method` is the method the greeting names; `switch_to` (or None) the
method of the switch request sent after the client's first answer, with its
`switch_data`. The server accepts whatever the client answers with an OK packet.
"""

import os
import socket
import struct
import threading

# Capability flags of the greeting: protocol 4.1 with plugin authentication,
# and no TLS (the client cannot ask for it).
CAPS = (0x1 | 0x4 | 0x8 | 0x200 | 0x2000 | 0x8000 | 0x10000 | 0x20000 | 0x80000 | 0x200000)
OK = b"\x00\x00\x00\x02\x00\x00\x00"

# The data that each login method expects in a switch request.
SWITCH_DATA = {
    "mysql_clear_password": b"",
    "dialog": b"\x04Password: ",  # a password question: the client sends the password
    "mysql_old_password": b"01234567\x00",
    "client_ed25519": os.urandom(32),  # the nonce to sign
}


class Session:
    def __init__(self):
        self.received = b""
        self.login = None     # the client's handshake answer (payload)
        self.replies = []     # payloads the client sent after the switch request
        self.error = None


class FakeMysql:
    def __init__(self, greeting_method="mysql_native_password", switch_to=None, switch_data=None):
        self.greeting_method = greeting_method.encode()
        self.switch_to = switch_to
        self.switch_data = switch_data if switch_data is not None else (
            SWITCH_DATA.get(switch_to, os.urandom(20) + b"\x00") if switch_to else b"")
        self.sessions = []
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(8)
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._listener.close()

    def wait(self, timeout=30):
        """Waits until the first session has ended."""
        self._thread.join(timeout)
        assert not self._thread.is_alive(), "the fake MySQL session did not end"

    def _serve(self):
        try:
            sock, _ = self._listener.accept()
        except OSError:
            return
        session = Session()
        self.sessions.append(session)
        sock.settimeout(30)
        try:
            self._session(sock, session)
        except Exception as e:  # noqa: BLE001 - recorded for the test
            session.error = e
        finally:
            sock.close()

    def _read_packet(self, sock, session):
        """The next packet's (sequence number, payload), or None when the peer closed."""
        head = self._read(sock, session, 4)
        if head is None:
            return None
        length = head[0] | head[1] << 8 | head[2] << 16
        payload = self._read(sock, session, length)
        if payload is None:
            return None
        return head[3], payload

    def _read(self, sock, session, n):
        data = b""
        while len(data) < n:
            more = sock.recv(n - len(data))
            if not more:
                return None
            data += more
            session.received += more
        return data

    @staticmethod
    def _send(sock, seq, payload):
        sock.sendall(struct.pack("<I", len(payload))[:3] + bytes([seq & 0xFF]) + payload)

    def _session(self, sock, session):
        scramble = os.urandom(20).replace(b"\x00", b"\x01")
        greeting = (b"\x0a" + b"8.0.99-fake\x00" + struct.pack("<I", 7) + scramble[:8] + b"\x00" +
                    struct.pack("<H", CAPS & 0xFFFF) + b"\x21" + struct.pack("<H", 2) +
                    struct.pack("<H", CAPS >> 16) + bytes([21]) + b"\x00" * 10 +
                    scramble[8:] + b"\x00" + self.greeting_method + b"\x00")
        self._send(sock, 0, greeting)
        packet = self._read_packet(sock, session)
        if packet is None:
            return
        seq, session.login = packet
        if self.switch_to is not None:
            self._send(sock, seq + 1, b"\xfe" + self.switch_to.encode() + b"\x00" +
                       self.switch_data)
            packet = self._read_packet(sock, session)
            if packet is None:
                return
            seq, reply = packet
            session.replies.append(reply)
        self._send(sock, seq + 1, OK)
        # Whatever the client does next (a query, or quitting) until it closes.
        while self._read_packet(sock, session) is not None:
            pass
