"""The icap module over real connections, against a scripted ICAP server of ours.

Each test runs a validation script in the real executable (test-script) and
checks what the server received byte for byte, what the script got back, and
the progress reports. Answers that c-icap does not give on request (stalls,
early answers, malformed text) are staged here.
"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "icap"))

from fake_icap import FakeIcap  # noqa: E402
from icap_run import lua_str, run, write_file  # noqa: E402

NO_CONTENT = b"ICAP/1.0 204 No Content\r\nISTag: \"fake-1\"\r\nEncapsulated: null-body=0\r\n\r\n"


def pattern(n):
    return (b"0123456789abcdef" * (n // 16 + 1))[:n]


def header_lines(block):
    """The lines of a header block (without the empty line), as bytes."""
    assert block.endswith(b"\r\n\r\n"), block
    return block[:-4].split(b"\r\n")


def test_preview_continue_204_byte_for_byte(tree):
    data = pattern(3000)
    path = write_file(tree, "f3000.bin", data)

    def handler(conn):
        conn.read_request()
        conn.send(b"ICAP/1.0 100 Continue\r\n\r\n")
        conn.read_chunked()
        conn.send(NO_CONTENT)
        conn.drain()

    with FakeIcap(handler) as srv:
        r = run(tree, f'scan({lua_str(srv.url())}, env.Path, {{ preview = 1024, allow = "204" }})', path)
        srv.wait()
    conn = srv.connections[0]
    assert conn.error is None
    assert r.result["status_code"] == 204 and "http_status" not in r.result
    assert r.result["http_headers"] == [] or r.result["http_headers"] == {}
    assert r.progress == [1024, 3000]

    wire = conn.received
    line, rest = wire.split(b"\r\n", 1)
    assert line == b"REQMOD icap://127.0.0.1:%d/avscan ICAP/1.0" % srv.port
    icap_block, rest = rest.split(b"\r\n\r\n", 1)
    lines = icap_block.split(b"\r\n")
    put = b"PUT http://validator.quillon.invalid:80/icap/ HTTP/1.0\r\n"
    http_block = rest[:rest.index(b"\r\n\r\n") + 4]
    assert http_block.startswith(put)
    assert sorted(header_lines(http_block)[1:]) == [
        b"Content-Length: 3000", b"Host: validator.quillon.invalid",
        b"User-Agent: Quillon LUA ICAP Client/0.1"]
    assert lines[-1] == b"Encapsulated: req-hdr=0, req-body=%d" % len(http_block)
    assert sorted(lines[:-1]) == [
        b"Allow: 204", b"Host: 127.0.0.1:%d" % srv.port, b"Preview: 1024",
        b"User-Agent: Quillon LUA ICAP Client/0.1"]
    body = rest[len(http_block):]
    assert body == (b"400\r\n" + data[:1024] + b"\r\n0\r\n\r\n"
                    + b"7B8\r\n" + data[1024:] + b"\r\n0\r\n\r\n")
    assert conn.peer_closed  # the module closed the connection


def test_answer_to_the_preview_ends_the_upload(tree):
    path = write_file(tree, "f.bin", pattern(3000))

    def handler(conn):
        conn.read_request()
        conn.send(NO_CONTENT)
        conn.drain()

    with FakeIcap(handler) as srv:
        r = run(tree, f'scan({lua_str(srv.url())}, env.Path, {{ preview = 1024 }})', path)
        srv.wait()
    conn = srv.connections[0]
    assert r.result["status_code"] == 204
    assert conn.received.endswith(b"\r\n0\r\n\r\n") and conn.pos == len(conn.received)
    assert r.progress == [1024]


def test_virus_answer_with_headers_and_body(tree):
    path = write_file(tree, "eicar.com", b"not really a virus")
    page = b"<html>blocked</html>"
    http = b"HTTP/1.0 403 Forbidden\r\nContent-Type: text/html\r\nX-Multi: one\r\n\tcontinued\r\n\r\n"

    def handler(conn):
        conn.read_request()
        conn.send(b"ICAP/1.0 200 OK\r\nX-Infection-Found: Type=0; Resolution=2; Threat=Fake.Virus;\r\n"
                  b"X-Violations-Found: 1\r\n\t-\r\n\tFake.Virus\r\n"
                  b"Encapsulated: res-hdr=0, res-body=%d\r\n\r\n" % len(http) + http
                  + b"8;ext=1\r\n" + page[:8] + b"\r\n" + b"%X\r\n" % (len(page) - 8) + page[8:]
                  + b"\r\n0\r\n\r\n")
        conn.drain()

    with FakeIcap(handler) as srv:
        r = run(tree, f'scan({lua_str(srv.url())}, env.Path, nil, {{ keep_body = true }})', path)
    res = r.result
    assert res["status_code"] == 200
    assert res["http_status"] == "HTTP/1.0 403 Forbidden" and res["http_status_code"] == 403
    assert res["icap_headers"]["x-infection-found"] == "Type=0; Resolution=2; Threat=Fake.Virus;"
    assert res["icap_headers"]["x-violations-found"] == "1\t-\tFake.Virus"
    assert res["http_headers"] == {"content-type": "text/html", "x-multi": "one\tcontinued"}
    assert res["body"] == page.decode()


def test_server_gone(tree):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()  # nothing listens there now
    path = write_file(tree, "f.bin", b"abc")
    r = run(tree, f'scan("icap://127.0.0.1:{port}/avscan", env.Path)', path)
    assert r.result["error"] == "connection refused"
    assert r.progress == []


def test_stalling_server_times_out(tree):
    path = write_file(tree, "f.bin", pattern(5000))

    def handler(conn):
        conn.read_request()
        conn.drain()  # never answers

    with FakeIcap(handler) as srv:
        r = run(tree, f'scan({lua_str(srv.url())}, env.Path, nil, {{ timeout = 1 }})', path)
    res = r.result
    assert res["error"] == "timeout"
    assert 0.9 <= res["elapsed"] < 30
    assert srv.connections[0].peer_closed


def test_error_status_without_http_message_does_not_wait(tree):
    path = write_file(tree, "f.bin", pattern(100))

    def handler(conn):
        conn.read_request()
        conn.send(b"ICAP/1.0 500 Server Error\r\nEncapsulated: null-body=0\r\n\r\n")
        conn.drain()  # keeps the connection open

    with FakeIcap(handler) as srv:
        r = run(tree, f'scan({lua_str(srv.url())}, env.Path, nil, {{ timeout = 30 }})', path)
    res = r.result
    assert res["status_code"] == 500 and "http_status" not in res
    assert res["elapsed"] < 20


def test_answer_without_encapsulated_header(tree):
    path = write_file(tree, "f.bin", pattern(100))

    def handler(conn):
        conn.read_request()
        conn.send(b"ICAP/1.0 404 Service not found\r\nServer: fake\r\n\r\n")
        conn.drain()

    with FakeIcap(handler) as srv:
        r = run(tree, f'scan({lua_str(srv.url())}, env.Path)', path)
        srv.wait()
    assert r.result["error"] == "missing Encapsulated header in the answer: ICAP/1.0 404 Service not found"
    assert srv.connections[0].peer_closed


def test_malformed_answers(tree):
    path = write_file(tree, "f.bin", pattern(100))
    answers = [
        (b"SPAM 200 OK\r\n\r\n", "SPAM 200 OK"),
        (b"ICAP/1.0 200 OK\r\nbroken header line\r\n\r\n", "malformed reponse headers"),
        (b"ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=19\r\n\r\nHTTP/1.0 200 OK\r\n\r\n"
         b"xyz\r\n", "invalid chunk size"),
        (b"ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=19\r\n\r\nHTTP/1.0 200 OK\r\n\r\n"
         b"100\r\nshort", "EOF"),
    ]
    answer_iter = iter(answers)

    def handler(conn):
        answer, _ = next(answer_iter)
        conn.read_request()
        conn.send(answer)  # and closes

    with FakeIcap(handler) as srv:
        url = lua_str(srv.url())
        r = run(tree, "\n".join(f"scan({url}, env.Path)" for _ in answers), path)
    assert [res["error"] for res in r.results] == [want for _, want in answers]


def test_streaming_answer_while_uploading(tree):
    """A server that answers with the body as it reads it (and reads no further
    while its answer is not read) does not dead-lock a 16 MiB upload."""
    data = os.urandom(1 << 20) * 16
    path = write_file(tree, "big.bin", data)
    http = b"HTTP/1.0 200 OK\r\n\r\n"

    def handler(conn):
        conn.read_head()
        conn.read_encapsulated_headers()
        conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
        conn.send(b"ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=%d\r\n\r\n" % len(http) + http)
        while True:
            line = conn.read_until(b"\r\n")[:-2]
            size = int(line, 16)
            if size == 0:
                conn.read_until(b"\r\n")
                break
            chunk = conn.read_exactly(size)
            conn.read_exactly(2)
            conn.send(b"%X\r\n" % size + chunk + b"\r\n")  # blocks while the client does not read
        conn.send(b"0\r\n\r\n")
        conn.drain()

    with FakeIcap(handler) as srv:
        lua = f"""
local h = io.open({lua_str(tree.path('echoed.bin'))}, "wb")
scan({lua_str(srv.url('echo'))}, env.Path, nil, {{ timeout = 20, sink = ltn12.sink.file(h) }})
"""
        r = run(tree, lua, path)
    assert "error" not in r.result, r.result
    assert r.result["http_status_code"] == 200
    with open(tree.path("echoed.bin"), "rb") as f:
        assert f.read() == data
    assert r.progress == [(i + 1) << 20 for i in range(16)]


def test_early_final_answer_stops_the_upload(tree):
    """A server that rejects the request before the body is complete and closes."""
    path = write_file(tree, "big.bin", pattern(32 << 20))
    http = b"HTTP/1.0 403 Forbidden\r\n\r\n"

    def handler(conn):
        conn.read_head()
        conn.read_encapsulated_headers()
        conn.send(b"ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=%d\r\n\r\n" % len(http) + http
                  + b"4\r\nnope\r\n0\r\n\r\n")
        time.sleep(0.5)
        # closes with the upload unread

    with FakeIcap(handler) as srv:
        r = run(tree, f'scan({lua_str(srv.url())}, env.Path, nil, {{ keep_body = true, timeout = 20 }})', path)
    res = r.result
    assert "error" not in res, res
    assert res["http_status_code"] == 403 and res["body"] == "nope"
    assert len(r.progress) < 32



def test_hostile_answers_are_capped(tree):
    """A server that sends without end fails the request with the cap's message, soon and
    without keeping what it sent: an endless status line, header lines for ever (each well
    within TIMEOUT), an endless body into reqmod's own sink."""
    path = write_file(tree, "f.bin", pattern(100))
    big = b"x" * 65536

    def endless(prefix, piece):
        def handler(conn):
            conn.read_request()
            conn.send(prefix)
            try:
                while True:
                    conn.send(piece)
            except OSError:
                pass  # the client gave up and closed
        return handler

    chunk = b"10000\r\n" + big + b"\r\n"
    body_head = (b"ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=19\r\n\r\n"
                 b"HTTP/1.0 200 OK\r\n\r\n")
    cases = [
        (endless(b"ICAP/1.0 ", big), "ICAP status line longer than 65536 bytes"),
        (endless(b"ICAP/1.0 204 No Content\r\n", b"X-Again: 1\r\n" * 64),
         "ICAP header block longer than 1000 lines"),
        (endless(body_head, chunk), "ICAP answer body larger than 67108864 bytes"),
    ]
    for handler, want in cases:
        with FakeIcap(handler) as srv:
            r = run(tree, f"scan({lua_str(srv.url())}, env.Path, nil, {{ timeout = 5 }})", path,
                    timeout=120)
        assert r.result["error"] == want
        assert r.result["elapsed"] < 30


def test_request_time_limit(tree):
    """REQUEST_TIMEOUT ends an exchange whose server answers slowly but steadily."""
    path = write_file(tree, "f.bin", pattern(100))

    def handler(conn):
        conn.read_request()
        conn.send(b"ICAP/1.0 204 No Content\r\n")
        try:
            for _ in range(200):
                conn.send(b"X-Slow: 1\r\n")
                time.sleep(0.05)
        except OSError:
            pass

    with FakeIcap(handler) as srv:
        r = run(tree, "icap.REQUEST_TIMEOUT = 1\n"
                f"scan({lua_str(srv.url())}, env.Path, nil, {{ timeout = 5 }})", path)
    assert r.result["error"] == "ICAP request took longer than 1 seconds"
    assert 0.9 <= r.result["elapsed"] < 8
