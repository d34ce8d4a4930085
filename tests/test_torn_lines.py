"""A writer killed in the middle of its line leaves no line behind that never
was an event: the next append cuts the torn start off (a whole line that only
lacks its line feed gets one), so the log stays readable by
`secure_read("raise")`."""

import json
import os
import signal
import subprocess
import sys

import pytest

from qz._native import core

from conftest import build_shim

PAD = "p" * 5000  # a line of about 5 KB: one write the kernel may cut at 4096

# Emits one event and is killed by the file-size limit wherever it falls in
# the line's write: the write stops at the limit, the next one is refused
# with SIGXFSZ (whose default action ends the process; Python ignores it).
KILLED_EMIT = """
import resource, signal, sys
from qz._native import core
rt = core.Runtime.init(sys.argv[1])
limit = int(sys.argv[2])
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
rt.emit("info", "order.created", {"a": 2, "pad": sys.argv[3]})
"""

CHAINED = ""
UNCHAINED = "  chain: false\n"


def event_types(rt):
    return [r["event_type"] for r in rt.secure_read("raise")]


@pytest.mark.parametrize("chain", [CHAINED, UNCHAINED], ids=["chained", "unchained"])
@pytest.mark.parametrize("cut", ["nothing", 1, 4096, "all but the line feed"])
@pytest.mark.parametrize("next_emit", ["after a restart", "by a runtime already open"])
def test_an_emit_killed_at_any_byte_leaves_a_log_the_next_emit_makes_whole(ceremony, chain, cut, next_emit):
    rt = ceremony.init("public_fields: [a, pad, run_id]\ngroups: {}\n", ceremony_extra=chain)
    first = rt.emit("info", "order.created", {"a": 1, "pad": PAD})
    base = ceremony.main_log.read_bytes()
    # The killed line has the first one's length (same fields, same digits).
    size = len(first)
    keep = {"nothing": 0, "all but the line feed": size - 1}.get(cut, cut)
    done = subprocess.run([sys.executable, "-c", KILLED_EMIT, str(ceremony.yaml), str(len(base) + keep), PAD],
                          capture_output=True, timeout=60)
    assert done.returncode == -signal.SIGXFSZ, done.stderr
    torn = ceremony.main_log.read_bytes()
    assert torn.startswith(base) and len(torn) == len(base) + keep

    if next_emit == "after a restart":
        rt = core.Runtime.init(str(ceremony.yaml))
    last = rt.emit("info", "order.created", {"a": 3})
    after = ceremony.main_log.read_bytes()
    if cut == "all but the line feed":
        # A whole line that only lacked its line feed is an event: it stays.
        assert after == torn + b"\n" + last
        assert [r["a"] for r in rt.secure_read("raise")] == [1, 2, 3]
    else:
        assert after == base + last
        assert [r["a"] for r in rt.secure_read("raise")] == [1, 3]
    assert all(json.loads(line) for line in after.splitlines())


def test_lines_of_another_appender_are_kept_and_its_torn_line_cut(ceremony):
    # Other appenders share the file: a line of theirs that is whole but for
    # its line feed stays, one cut in the middle goes.
    rt = ceremony.init()
    rt.emit("info", "a.b", {"a": 1})
    base = ceremony.main_log.read_bytes()
    for tail, kept in [(b'{"note":"whole"}', b'{"note":"whole"}\n'), (b'{"note":"cut', b""),
                       (b'{"a":{"b":1}', b""), (b'{"a":1}{"b":2}', b"")]:
        ceremony.main_log.write_bytes(base + tail)
        line = rt.emit("info", "a.b", {"a": 2})
        assert ceremony.main_log.read_bytes() == base + kept + line, tail
        base = ceremony.main_log.read_bytes()


@pytest.mark.parametrize("chain", [CHAINED, UNCHAINED], ids=["chained", "unchained"])
@pytest.mark.parametrize("template", ["./logs/{event_type}.ndjson", "./logs/{event_type}/{event_id}.ndjson"],
                         ids=["per-type", "per-event"])
def test_templated_logs_are_mended_the_same_way(ceremony, chain, template):
    # Writers of templated paths are opened without the append lock: the
    # first append mends the end under it.
    rt = ceremony.init(f"public_fields: [a, run_id]\ngroups: {{}}\nlogs:\n  path: {template}\n",
                       ceremony_extra=chain)
    log = ceremony.root / template.replace("{event_type}", "a.b").replace("{event_id}", "e-2")
    first = rt.emit("info", "a.b", {"a": 1}, None, "e-1")
    log.parent.mkdir(parents=True, exist_ok=True)
    for tail, kept in [(b'{"a":1,"pad":"pp', b""), (first.rstrip(b"\n"), first)]:
        # Written over in place: a writer already open goes on appending to it.
        log.write_bytes(tail)
        line = rt.emit("info", "a.b", {"a": 2}, None, "e-2")
        assert log.read_bytes() == kept + line, tail
        # A runtime that opens the torn file afresh mends it too.
        log.write_bytes(tail)
        line = core.Runtime.init(str(ceremony.yaml)).emit("info", "a.b", {"a": 3}, None, "e-2")
        assert log.read_bytes() == kept + line, tail


def test_a_runtime_that_saw_a_torn_end_follows_the_lines_written_after_it_was_cut(ceremony, tmp_path):
    # A reads the admin log's head while the log ends in a torn line (its
    # call is then refused as too long); another runtime cuts that line off
    # and writes its own in its place: A's next line follows that one.
    from test_admin_verbs import GROUPS, PUBLIC, admin_log, setup_keystore
    setup_keystore(ceremony)
    ra = ceremony.init(PUBLIC + GROUPS)
    ra.add_recipient("default", str(tmp_path / "k1.ryx.mykit"), "did:x")
    log = admin_log(ceremony)
    room = 1048576 - (len(log.read_bytes().splitlines()[-1]) - len("did:x"))
    with open(log, "ab") as f:
        f.write(b'{"torn')
    with pytest.raises(ValueError):
        ra.add_recipient("default", str(tmp_path / "k2.ryx.mykit"), "d" * (room + 1))
    core.Runtime.init(str(ceremony.yaml)).add_recipient("default", str(tmp_path / "k3.ryx.mykit"), "did:y")
    ra.add_recipient("default", str(tmp_path / "k4.ryx.mykit"), "did:z")
    added = [e for e in map(json.loads, log.read_bytes().splitlines()) if e["event_type"] == "qz.recipient.added"]
    assert [(e["sequence"], e["leaf_index"]) for e in added] == [(1, 1), (2, 2), (3, 3)]
    assert [e["prev_hash"] for e in added[1:]] == [e["row_hash"] for e in added[:-1]]


# Completes the log's torn last line, as a writer that takes no lock would,
# right after the mend has read that line's start: the first read of more
# than one byte through a descriptor open for reading and writing on the
# armed file (the mend's; every other reader opens read-only).
COMPLETING_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static char path[4096], rest[4096];
static int armed, done;

void complete_arm(const char *p, const char *r) {
  strncpy(path, p, sizeof path - 1);
  strncpy(rest, r, sizeof rest - 1);
  armed = 1;
}
int complete_done(void) { return done; }

static int is_mend_read(int fd, size_t n) {
  struct stat a, b;
  if (!armed || n <= 1 || (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR) return 0;
  return fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

ssize_t pread(int fd, void *buf, size_t n, off_t off) {
  static ssize_t (*real)(int, void *, size_t, off_t);
  if (!real) real = (ssize_t (*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread");
  const ssize_t got = real(fd, buf, n, off);
  if (is_mend_read(fd, n)) {
    armed = 0;
    const int w = open(path, O_WRONLY | O_APPEND);
    done = w >= 0 && write(w, rest, strlen(rest)) == (ssize_t)strlen(rest);
    if (w >= 0) close(w);
  }
  return got;
}
ssize_t pread64(int fd, void *buf, size_t n, off_t off) { return pread(fd, buf, n, off); }
"""

COMPLETED_CHILD = r"""
import ctypes, sys
from qz._native import core
shim = ctypes.CDLL(sys.argv[1])
shim.complete_arm(sys.argv[3].encode(), sys.argv[4].encode())
line = core.Runtime.init(sys.argv[2]).emit("info", "a.b", {"a": 2})
sys.stdout.buffer.write(b"%d " % shim.complete_done() + line)
"""


@pytest.fixture(scope="module")
def completing_shim(tmp_path_factory):
    return build_shim(tmp_path_factory, "complete", COMPLETING_SHIM)


@pytest.mark.parametrize("chain", [CHAINED, UNCHAINED], ids=["chained", "unchained"])
def test_a_torn_line_completed_while_the_mend_reads_it_stays(ceremony, completing_shim, chain):
    # The mend judged the line torn from what it read; by the time it would
    # cut, the line is whole: the size it reads again says so.
    rt = ceremony.init(ceremony_extra=chain)
    rt.emit("info", "a.b", {"a": 1})
    base = ceremony.main_log.read_bytes()
    start, rest = '{"note":"' + "x" * 200, '"}\n'
    ceremony.main_log.write_bytes(base + start.encode())
    done = subprocess.run([sys.executable, "-c", COMPLETED_CHILD, completing_shim, str(ceremony.yaml),
                           str(ceremony.main_log), rest], env=dict(os.environ, LD_PRELOAD=completing_shim),
                          capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    completed, line = done.stdout.split(b" ", 1)
    assert completed == b"1"  # the shim did complete the line mid-mend
    assert ceremony.main_log.read_bytes() == base + (start + rest).encode() + line
