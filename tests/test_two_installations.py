"""The two-installation example runs from nothing and shows the exchange the
README describes: a sealed kit, a snapshot, a stranger refused, a revocation."""

import os
import pathlib
import re
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "two_installations.py"


def test_two_installations_example_runs():
    env = {k: v for k, v in os.environ.items() if not k.startswith("QZ_")}
    r = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=120, env=env)
    assert r.returncode == 0, r.stderr
    steps = dict(re.match(r"(\d+)\. (.*)", line).groups() for line in r.stdout.splitlines())
    assert steps["3"].endswith("['body/encrypted.bin']")  # sealed: no kit bytes in the archive
    assert steps["4"] == "B absorbs the kit bundle: legacy_status='enrolment_applied' accepted=2 deduped=0"
    assert steps["5"] == "B reads A's log: A-1001 amount_cents=4200"
    assert steps["6"].startswith("A exports its admin log; B absorbs it: legacy_status='' accepted=")
    assert steps["7"].endswith("B's kits: default leaf 1 active, qz.agents leaf 1 active")
    assert "legacy_status='rejected'" in steps["8"] and "is not a known device of this ceremony" in steps["8"]
    assert steps["10"] == "B reads A's log again: A-1001 amount_cents=4200; #2 sealed (hidden groups ['default'])"
