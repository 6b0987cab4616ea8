"""The mysql module's login against a scripted MySQL-protocol server: a server that
asks for a login method which hands it the password (or a weak hash of it) gets
nothing, and `connect` fails naming the method."""
import json
import os
import shutil
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "mysql"))

from conftest import ONE_SERVER  # noqa: E402
from fake_mysql import FakeMysql  # noqa: E402

PASSWORD = "s3cret-Pass-4711"

SCRIPT = """
local mysql = require("mysql")
local json = require("json")
local db = mysql.new()
db:set_timeout(10000)
local ok, err = db:connect({host = "127.0.0.1", port = %(port)d, user = "u",
                            password = %(password)s})
print("MYSQL-RESULT " .. json.encode({ok = ok or false, err = err or ""}))
if ok then db:close() end
"""


def connect(tree, port, env=None):
    script = tree.write("mysql-login.lua",
                        SCRIPT % {"port": port, "password": json.dumps(PASSWORD)})
    tree.config(f"LuaFilePath: {script}\n" + ONE_SERVER)
    data = tree.write("file.txt", "x")
    proc = tree.run("test-script", "-t", data, timeout=60, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = [line for line in proc.stdout.splitlines() if line.startswith("MYSQL-RESULT ")]
    assert len(lines) == 1, proc.stdout + proc.stderr
    return json.loads(lines[0][len("MYSQL-RESULT "):])


@pytest.mark.parametrize("method", ["mysql_clear_password", "dialog", "mysql_old_password",
                                    "sha256_password", "caching_sha2_password"])
def test_a_switch_to_an_unsafe_method_gets_no_answer(tree, method):
    with FakeMysql(switch_to=method) as srv:
        result = connect(tree, srv.port)
        srv.wait()
    session = srv.sessions[0]
    assert session.error is None, session.error
    assert session.login is not None  # the first answer came (a native scramble)
    assert session.replies == []      # nothing for the requested method
    assert PASSWORD.encode() not in session.received
    assert result["ok"] is False
    assert method in result["err"], result


@pytest.mark.parametrize("method", ["mysql_clear_password", "dialog", "mysql_old_password"])
def test_a_greeting_naming_an_unsafe_method_gets_no_password(tree, method):
    with FakeMysql(greeting_method=method) as srv:
        result = connect(tree, srv.port)
        srv.wait()
    session = srv.sessions[0]
    assert session.error is None, session.error
    assert PASSWORD.encode() not in session.received
    if not result["ok"]:
        assert method in result["err"], result


@pytest.mark.parametrize("method, reply_size", [("mysql_native_password", 20),  # SHA-1 scramble
                                                ("client_ed25519", 64)])         # signature
def test_the_allowed_methods_log_in(tree, method, reply_size):
    # The control cases: the same server, asking for a method that is allowed.
    with FakeMysql(switch_to=method) as srv:
        result = connect(tree, srv.port)
        srv.wait()
    session = srv.sessions[0]
    assert result == {"ok": True, "err": ""}
    assert len(session.replies) == 1 and len(session.replies[0]) == reply_size
    assert PASSWORD.encode() not in session.received


@pytest.mark.parametrize("method", ["password", "evil_future_method"])
def test_a_plugin_file_in_the_connectors_folder_is_never_loaded_for_a_login(tree, method):
    # A plugin folder whose files include one named after the method the server
    # asks for (a copy of a real plugin: loading it would run its code, and
    # fail on its name). "password" is a substring of the allowed list, which
    # the connector's own check compares by substring.
    folder = tree.path("plugins")
    os.makedirs(folder)
    real = "/usr/lib/x86_64-linux-gnu/libmariadb3/plugin/dialog.so"
    if not os.path.exists(real):
        pytest.skip("no connector plugin to copy")
    shutil.copy(real, os.path.join(folder, method + ".so"))
    with FakeMysql(switch_to=method) as srv:
        result = connect(tree, srv.port, env={"MARIADB_PLUGIN_DIR": folder})
        srv.wait()
    session = srv.sessions[0]
    assert session.replies == []
    assert PASSWORD.encode() not in session.received
    assert result["ok"] is False
    assert ("the server asked for the login method %s, which is refused" % method
            in result["err"]), result
