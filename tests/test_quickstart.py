"""The quickstart runs from nothing and shows the tampered line failing."""

import os
import pathlib
import subprocess
import sys

QUICKSTART = pathlib.Path(__file__).resolve().parent.parent / "examples" / "quickstart.py"


def test_quickstart_runs():
    env = {k: v for k, v in os.environ.items() if not k.startswith("QZ_")}
    r = subprocess.run([sys.executable, str(QUICKSTART)], capture_output=True, text=True, timeout=120, env=env)
    assert r.returncode == 0, r.stderr
    out = r.stdout
    assert "amount_cents=4200, email='ada@example.com', order_id='A-1001'" in out
    assert out.count("ok signature ok row_hash ok chain") == 5
    assert out.count("FAILED row_hash") == 1
    assert "secure_read('raise') refuses the log" in out
