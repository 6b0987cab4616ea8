"""The example alert rules fire on recorded series as tests/monitoring/alerts_test.yml
expects (promtool's rule unit tests)."""
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


def test_alert_rules_fire_as_recorded():
    tests = os.path.join(HERE, "..", "monitoring", "alerts_test.yml")
    r = subprocess.run(["promtool", "test", "rules", tests], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "SUCCESS" in r.stdout, r.stdout
