"""No secret reaches the log or the terminal: URL passwords are masked wherever a URL is
logged, and a decoding error never shows the value of a secret key."""
import pytest

from conftest import wait_for
from sim import Sim

SECRETS = ("url-secret", "proxy-secret", "pass-secret")


def log(tree):
    try:
        return tree.read("validator.log")
    except FileNotFoundError:
        return ""


def test_url_and_proxy_passwords_are_masked_in_the_log(tree):
    script = tree.write("script.lua", 'update_status("valid", 0)\n')
    # Port 1 refuses connections: the proxy fails every query, which logs the URL too.
    tree.config(f"""Debug: true
LuaFilePath: {script}
Proxy: http://puser:proxy-secret@127.0.0.1:1
LogConfig:
  Filename: {tree.path('validator.log')}
Servers:
- ID: 0
  Name: s
  URL: http://user:url-secret@127.0.0.1:2/base/
  User: u
  Pass: pass-secret
""")
    proc = tree.start()
    wait_for(lambda: "Error requesting file transfer statistics" in log(tree), timeout=60,
             what="a failed query")
    assert tree.stop(proc) == 0
    text = log(tree)
    for secret in SECRETS:
        assert secret not in text, secret
    lines = text.splitlines()
    start = next(l for l in lines if 'msg="Starting with config' in l)
    assert "level=info" in start
    assert "URL:http://user:***@127.0.0.1:2/base/ " in start, start
    assert "Proxy:http://puser:***@127.0.0.1:1 " in start, start
    init = next(l for l in lines if 'msg="Initializing server 0:' in l)
    assert "&{0 s http://user:***@127.0.0.1:2/base/ u *********** }" in init, init
    error = next(l for l in lines if "Error requesting file transfer statistics" in l)
    assert 'Post \\"http://user:***@127.0.0.1:2/base/services/rest/transfers/v1/files/stats' \
        in error, error


def test_update_lines_mask_the_url_password(tree):
    with Sim(files=2, lease=120, user="validator", password="pass-secret") as sim:
        script = tree.write("script.lua", 'update_status("valid", 0)\n')
        url = sim.url.replace("http://", "http://validator:url-secret@") + "/"
        tree.config(f"""LuaFilePath: {script}
UpdateMaxInterval: 1
LogConfig:
  Filename: {tree.path('validator.log')}
Servers:
- Name: s
  URL: {url}
  User: validator
  Pass: pass-secret
""")
        proc = tree.start()
        sim.wait_for(lambda st: st["counts"].get("valid", 0) == 2, timeout=60)
        assert tree.stop(proc) == 0
    text = log(tree)
    for secret in SECRETS:
        assert secret not in text, secret
    sending = next(l for l in text.splitlines() if 'msg="Sending status updates"' in l)
    masked = url.replace("url-secret", "***")
    assert f"URL={masked}" in sending or f'URL="{masked}"' in sending, sending


@pytest.mark.parametrize("config, key", [
    ("Servers:\n- Name: a\n  Pass: {k: pass-secret}\n", "Servers[0].Pass"),
    ("Servers:\n- Name: a\n  ObfuscatedPass: [pass-secret]\n", "Servers[0].ObfuscatedPass"),
    ("Proxy: [http://u:proxy-secret@127.0.0.1:1]\nServers:\n- Pass: p\n", "Proxy"),
    ("Servers:\n- URL: [http://u:url-secret@host/]\n  Pass: p\n", "Servers[0].URL"),
])
def test_decoding_errors_do_not_show_secrets(tree, config, key):
    tree.config(config)
    r = tree.run("version")
    assert r.returncode == 1
    out = r.stdout + r.stderr
    assert "level=fatal" in out and f'decoding failed for key \\"{key}\\"' in out, out
    for secret in SECRETS:
        assert secret not in out, out
