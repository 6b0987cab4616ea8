"""icap.service_set against services that fail in the ways scanners fail (a scripted
server of ours: down, stalling, resetting, 503, 539, a clean answer that trickles its
body) and against the real c-icap with ClamAV: failover, suspension and revival by
OPTIONS, round robin, kept connections, and verdicts that never wait for a body.
"""
import os
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "icap"))

from fake_icap import (NO_CONTENT, FakeIcap, closed_port, reset, service, stall,  # noqa: E402
                       status, trickle)
from icap_run import cicap_or_skip, lua_str, run, write_file  # noqa: E402

# scan_file(set, path [, opts]) reports the verdict, the time it took and the set's
# status; `set` is made by the test's own lines.
LUA = r"""
function scan_file(set, path, opts)
  local f = assert(io.open(path, "rb"))
  local t0 = socket.gettime()
  local kind, detail, res = set:scan(f, opts)
  report({ kind = kind, detail = detail, elapsed = socket.gettime() - t0,
           status_code = res and res.status_code, services = set:status() })
end
"""


def urls(*servers):
    return "{ " + ", ".join(lua_str(s) for s in servers) + " }"


def fault_url(fault, stack):
    """The URL of a service that fails as `fault` says (entered into `stack`)."""
    if fault == "down":
        return f"icap://127.0.0.1:{closed_port()}/avscan"
    handlers = {
        "stalling": service(stall),
        "resetting": service(reset),
        "503": service(status(b"ICAP/1.0 503 Service Unavailable")),
        "539": service(status(b"ICAP/1.0 539 Aborted - No AV scanning license")),
    }
    return stack(FakeIcap(handlers[fault])).url()


class Stack:
    def __init__(self):
        self.servers = []

    def __call__(self, srv):
        srv.__enter__()
        self.servers.append(srv)
        return srv

    def close(self):
        for srv in self.servers:
            srv.close()


FAULTS = [  # (fault, kind alone, detail alone)
    ("down", "unscanned", "connection refused"),
    ("stalling", "unscanned", "timeout"),
    ("resetting", "unscanned", None),
    ("503", "error", "ICAP/1.0 503 Service Unavailable"),
    ("539", "unscanned", "no AV scanning licence: ICAP/1.0 539 Aborted - No AV scanning license"),
]


def test_a_failing_service_hands_the_file_to_the_next(tree):
    path = write_file(tree, "f.bin", b"hello" * 1000)
    for fault, kind, detail in FAULTS:
        stack = Stack()
        try:
            good = stack(FakeIcap(service(NO_CONTENT)))
            bad = fault_url(fault, stack)
            lua = (LUA + "icap.TIMEOUT = 1\n"
                   f"scan_file(icap.service_set{{ urls = {urls(bad)}, preview = 1024 }}, env.Path)\n"
                   f"scan_file(icap.service_set{{ urls = {urls(bad, good.url())}, preview = 1024 }}, env.Path)\n")
            r = run(tree, lua, path, timeout=120)
        finally:
            stack.close()
        alone, failover = r.results
        assert alone["kind"] == kind, (fault, alone)
        if detail:
            assert alone["detail"] == detail, (fault, alone)
        else:
            assert alone["detail"].lower() in ("connection reset by peer", "closed"), (fault, alone)
        assert failover["kind"] == "clean" and failover["status_code"] == 204, (fault, failover)
        assert [s["failures"] for s in failover["services"]] == [1, 0], (fault, failover)
        # every byte of the file went to the good service: the file was read again
        assert good.connections[0].requests[0].startswith("REQMOD"), fault


def test_suspension_all_down_and_revival_by_options(tree):
    path = write_file(tree, "f.bin", b"x" * 100)
    answers = {"now": status(b"ICAP/1.0 503 Service Unavailable")}
    with FakeIcap(service(lambda conn, line: answers["now"])) as srv:
        flag = tree.path("healthy")
        lua = LUA + f"""
local set = icap.service_set{{ urls = {urls(srv.url())}, preview = 1024, failure_limit = 2,
                              revival_delay = 1 }}
for i = 1, 3 do scan_file(set, env.Path) end
-- the test makes the service healthy, then the script waits for its rest to end
while not io.open({lua_str(flag)}) do socket.sleep(0.05) end
local deadline = socket.gettime() + 30
while set:status()[1].down_for > 0 and socket.gettime() < deadline do socket.sleep(0.05) end
scan_file(set, env.Path)
"""
        def heal():
            # after the two failed scans the service mends; the script waits for
            # the flag before it waits out the suspension
            deadline = time.monotonic() + 60
            while (sum(len(c.requests) for c in srv.connections) < 2
                   and time.monotonic() < deadline):
                time.sleep(0.02)
            answers["now"] = NO_CONTENT
            open(flag, "w").close()

        t = threading.Thread(target=heal)
        t.start()
        r = run(tree, lua, path, timeout=120)
        t.join()
    first, second, third, revived = r.results
    assert (first["kind"], second["kind"]) == ("error", "error")
    assert second["services"][0]["down"] is True
    assert third == {**third, "kind": "unscanned", "detail": "all ICAP services down"}
    assert third["elapsed"] < 0.5
    assert revived["kind"] == "clean" and revived["services"][0]["failures"] == 0
    lines = [line.split()[0] for conn in srv.connections for line in conn.requests]
    # two failed REQMODs, nothing while suspended, then OPTIONS revives and the file goes
    assert lines == ["REQMOD", "REQMOD", "OPTIONS", "REQMOD"], lines


def test_round_robin_takes_turns(tree):
    path = write_file(tree, "f.bin", b"x" * 10)
    with FakeIcap(service(NO_CONTENT)) as a, FakeIcap(service(NO_CONTENT)) as b:
        lua = LUA + (f"local set = icap.service_set{{ urls = {urls(a.url(), b.url())}, preview = 0,"
                     " order = 'round_robin' }\nfor i = 1, 4 do scan_file(set, env.Path) end\n")
        r = run(tree, lua, path)
        a.wait(connections=2)
        b.wait(connections=2)
    assert [res["kind"] for res in r.results] == ["clean"] * 4
    assert (len(a.connections), len(b.connections)) == (2, 2)


def test_preview_from_options_a_number_or_none(tree):
    path = write_file(tree, "f.bin", b"p" * 5000)
    cases = [  # (preview option, requests the service sees, Preview header, Allow header)
        ("nil", ["OPTIONS", "REQMOD"], "1024", "204"),
        ("100", ["REQMOD"], "100", "204"),
        ("false", ["REQMOD"], None, "204"),
    ]
    for option, lines, preview, allow in cases:
        with FakeIcap(service(NO_CONTENT)) as srv:
            r = run(tree, LUA + f"scan_file(icap.service_set{{ urls = {urls(srv.url())}, preview = {option} }},"
                    " env.Path)\n", path)
            srv.wait(connections=len(lines))
        assert r.result["kind"] == "clean", option
        heads = [h for c in srv.connections for h in c.heads]
        assert [line.split()[0] for c in srv.connections for line in c.requests] == lines, option
        assert heads[-1].get("preview") == preview and heads[-1].get("allow") == allow, (option, heads)


def test_kept_connections(tree):
    """With keepalive a service's connection carries the next file; never after an
    error, an answer whose body was left unread, "Connection: close", or its idle time."""
    path = write_file(tree, "f.bin", b"y" * 3000)
    http = b"HTTP/1.1 200 OK\r\n\r\n"
    body_answer = (b"ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=%d\r\n\r\n" % len(http)
                   + http + b"3\r\nabc\r\n0\r\n\r\n")
    cases = [  # (name, set options, answers in turn, connections wanted)
        ("kept", "keepalive = true", [NO_CONTENT] * 4, 1),
        ("not asked for", "", [NO_CONTENT] * 4, 4),
        ("after an error", "keepalive = true",
         [NO_CONTENT, status(b"ICAP/1.0 500 Server Error"), NO_CONTENT, NO_CONTENT], 2),
        ("after a body left unread", "keepalive = true", [NO_CONTENT, body_answer, NO_CONTENT, NO_CONTENT], 2),
        ("server closes", "keepalive = true",
         [NO_CONTENT.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n")] * 4, 4),
        ("idle time over", "keepalive = true, keepalive_idle = 0", [NO_CONTENT] * 4, 4),
    ]
    for name, opts, answers, want in cases:
        turn = iter(answers)
        with FakeIcap(service(lambda conn, line: next(turn))) as srv:
            lua = LUA + (f"local set = icap.service_set{{ urls = {urls(srv.url())}, preview = 1024,"
                         f" {opts} }}\nfor i = 1, 4 do scan_file(set, env.Path) end\n")
            r = run(tree, lua, path)
            srv.wait(connections=want)
        kinds = [res["kind"] for res in r.results]
        assert kinds == ["error" if b" 500 " in a else "clean" for a in answers], (name, kinds)
        assert len(srv.connections) == want, (name, len(srv.connections))
        assert sum(len(c.requests) for c in srv.connections) == 4, name


def test_a_trickling_clean_answer_does_not_hold_the_verdict(tree):
    path = write_file(tree, "f.bin", b"z" * 100)
    with FakeIcap(service(trickle(60))) as srv:
        r = run(tree, LUA + f"scan_file(icap.service_set{{ urls = {urls(srv.url())}, preview = 0 }}, env.Path)\n",
                path)
    assert r.result["kind"] == "clean"
    assert r.result["elapsed"] < 20


def test_real_cicap_verdicts_with_and_without_kept_connections(tree):
    host, port, samples = cicap_or_skip()
    url = f"icap://{host}:{port}/virus_scan?allow204=on&sizelimit=off&mode=simple"
    clean = write_file(tree, "clean.txt", b"nothing to see here\n" * 500)
    files = [os.path.join(samples, "eicar.com"), clean, os.path.join(samples, "marker.txt"), clean, clean]
    paths = "{ " + ", ".join(lua_str(p) for p in files) + " }"
    lua = LUA + f"""
for _, keep in ipairs({{ false, true }}) do
  for _, method in ipairs({{ "reqmod", "respmod" }}) do
    local set = icap.service_set{{ urls = {{ {lua_str(url)} }}, keepalive = keep, method = method }}
    for _, p in ipairs({paths}) do scan_file(set, p) end
  end
end
"""
    r = run(tree, lua, clean, timeout=120)
    want = [("infected", "Eicar-Test-Signature.UNOFFICIAL"), ("clean", None),
            ("infected", "Quillon-Test-Marker.UNOFFICIAL"), ("clean", None), ("clean", None)] * 4
    got = [(res["kind"], res["detail"] if res["kind"] == "infected" else None) for res in r.results]
    assert got == want
