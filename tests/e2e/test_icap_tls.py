"""icaps:// against c-icap's own TLS ports, with certificates made here: the right host,
a wrong host, an untrusted CA, an expired certificate and a port that speaks only TLS 1.1.
The test starts a c-icap of its own (tests/servers/cicap with TlsPort lines)."""
import os
import shutil
import socket
import subprocess

import pytest

from icap_run import lua_str, run, write_file

REPO = os.path.join(os.path.dirname(__file__), "..", "..")
CICAP = os.path.join(REPO, "tests", "servers", "cicap")


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_certificates(d):
    """ca.pem and other-ca.pem; server certificates (one key, s.key) by name."""
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{ca}.key", "-out",
                f"{ca}.pem", "-days", "30", "-subj", f"/CN=Quillon test {ca}", cwd=d)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "s.key", "-out", "s.csr", "-subj",
            "/CN=quillon-test-icap", cwd=d)
    certs = {  # name: (signing CA, subjectAltName, days)
        "right": ("ca", "IP:127.0.0.1,DNS:localhost", "30"),
        "wrong": ("ca", "DNS:wrong.example", "30"),
        "untrusted": ("other-ca", "IP:127.0.0.1,DNS:localhost", "30"),
        "expired": ("ca", "IP:127.0.0.1,DNS:localhost", "-1"),
    }
    for name, (ca, san, days) in certs.items():
        with open(os.path.join(d, f"{name}.ext"), "w") as f:
            f.write(f"subjectAltName={san}\n")
        openssl("x509", "-req", "-in", "s.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
                "-CAcreateserial", "-out", f"{name}.pem", "-days", days, "-extfile", f"{name}.ext", cwd=d)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.fixture(scope="module")
def tls_cicap(tmp_path_factory):
    if shutil.which("c-icap") is None:
        if os.environ.get("VALIDATOR_REQUIRE_SERVERS") == "1":
            pytest.fail("VALIDATOR_REQUIRE_SERVERS=1 but c-icap is not installed")
        pytest.skip("c-icap is not installed")
    d = str(tmp_path_factory.mktemp("tls-cicap"))
    make_certificates(d)
    ports = {name: free_port() for name in ("right", "wrong", "untrusted", "expired", "tls11")}
    lines = [f"TlsPort 127.0.0.1:{ports[n]} cert={d}/{n}.pem key={d}/s.key"
             for n in ("right", "wrong", "untrusted", "expired")]
    lines.append(f"TlsPort 127.0.0.1:{ports['tls11']} cert={d}/right.pem key={d}/s.key "
                 "tls-options=SSL_OP_NO_TLSv1_2|SSL_OP_NO_TLSv1_3 ciphers=DEFAULT@SECLEVEL=0")
    env = dict(os.environ, CICAP_CONF_EXTRA="\n".join(lines))
    server = os.path.join(d, "server")
    subprocess.run([CICAP, "start", server], env=env, check=True, capture_output=True, timeout=120)
    try:
        yield d, ports, os.path.join(server, "samples")
    finally:
        subprocess.run([CICAP, "stop", server], capture_output=True, timeout=60)


LUA = r"""
icap.TIMEOUT = 10
function try(u, fields)
  local f = assert(io.open(env.Path, "rb"))
  local r = icap.reqmod(u, f)
  r.headers = { allow = 204 }
  for k, v in pairs(fields or {}) do r[k] = v end
  local ok, res = icap.request(r)
  local kind, detail = icap.verdict(ok, res)
  report({ ok = ok and true or false, error = not ok and res or nil, kind = kind, detail = detail })
end
"""


def test_certificate_and_protocol_checks(tree, tls_cicap):
    d, ports, samples = tls_cicap
    ca = lua_str(os.path.join(d, "ca.pem"))
    svc = "virus_scan?allow204=on&sizelimit=off&mode=simple"
    cases = [  # (name, URL, request fields, ok, error text or verdict)
        ("right host, CA named", f"icaps://127.0.0.1:{ports['right']}/{svc}", f"{{ tls_cafile = {ca} }}",
         True, "clean"),
        ("right host by name", f"icaps://localhost:{ports['right']}/{svc}", f"{{ tls_cafile = {ca} }}",
         True, "clean"),
        ("CA not named: the system's roots do not know it", f"icaps://127.0.0.1:{ports['right']}/{svc}",
         "nil", False, "certificate verify failed: unable to get local issuer certificate"),
        ("wrong host", f"icaps://127.0.0.1:{ports['wrong']}/{svc}", f"{{ tls_cafile = {ca} }}",
         False, "certificate verify failed: IP address mismatch"),
        ("wrong host by name", f"icaps://localhost:{ports['wrong']}/{svc}", f"{{ tls_cafile = {ca} }}",
         False, "certificate verify failed: hostname mismatch"),
        ("untrusted CA", f"icaps://127.0.0.1:{ports['untrusted']}/{svc}", f"{{ tls_cafile = {ca} }}",
         False, "certificate verify failed: unable to get local issuer certificate"),
        ("expired", f"icaps://127.0.0.1:{ports['expired']}/{svc}", f"{{ tls_cafile = {ca} }}",
         False, "certificate verify failed: certificate has expired"),
        ("TLS 1.1 only", f"icaps://127.0.0.1:{ports['tls11']}/{svc}", f"{{ tls_cafile = {ca} }}",
         False, "protocol version"),
        ("verification off, explicitly", f"icaps://127.0.0.1:{ports['wrong']}/{svc}",
         "{ tls_insecure = true }", True, "clean"),
    ]
    path = write_file(tree, "clean.txt", b"nothing to see\n")
    lua = LUA + "".join(f"try({lua_str(u)}, {fields})\n" for _, u, fields, _, _ in cases)
    r = run(tree, lua, path, timeout=120)
    for (name, _, _, ok, want), res in zip(cases, r.results):
        assert res["ok"] is ok, (name, res)
        if ok:
            assert res["kind"] == want, (name, res)
        else:
            assert res["error"].startswith("TLS handshake with "), (name, res)
            assert want in res["error"], (name, res)
            # no file goes to a peer that cannot be trusted, and none is rejected for it
            assert res["kind"] == "unscanned", (name, res)


def test_infected_file_options_and_a_set_over_tls(tree, tls_cicap):
    d, ports, samples = tls_cicap
    url = f"icaps://127.0.0.1:{ports['right']}/virus_scan?allow204=on&sizelimit=off&mode=simple"
    ca = lua_str(os.path.join(d, "ca.pem"))
    clean = write_file(tree, "clean.txt", b"clean\n" * 1000)
    lua = f"""
icap.TLS_CAFILE = {ca}
local o = assert(icap.options({lua_str(url)}))
report({{ istag = o.istag, preview = o.preview }})
local set = icap.service_set{{ urls = {{ {lua_str(url)} }}, keepalive = true }}
for _, p in ipairs({{ {lua_str(os.path.join(samples, 'eicar.com'))}, env.Path, env.Path,
                     {lua_str(os.path.join(samples, 'marker.txt'))}, env.Path }}) do
  local kind, detail = set:scan(assert(io.open(p, "rb")))
  report({{ kind = kind, detail = detail }})
end
"""
    r = run(tree, lua, clean, timeout=120)
    opts, *scans = r.results
    assert opts["istag"].startswith('"CI0001') and opts["preview"] == 1024
    assert [(s["kind"], s["detail"] if s["kind"] == "infected" else None) for s in scans] == [
        ("infected", "Eicar-Test-Signature.UNOFFICIAL"), ("clean", None), ("clean", None),
        ("infected", "Quillon-Test-Marker.UNOFFICIAL"), ("clean", None)]
