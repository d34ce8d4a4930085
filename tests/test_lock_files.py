"""The lock files beside logs and keystore files. flock needs no more than an
open descriptor, so whoever can open a lock file can hold off every writer
behind it: a lock opens only to the users who may write the file it guards.
What is planted at a lock path is refused at once, never waited on."""

import fcntl
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from conftest import Ceremony
from test_admin_verbs import GROUPS, PUBLIC, admin_log, setup_keystore

NOBODY = 65534
CHAINED = ""
UNCHAINED = "  chain: false\n"
# A stalled writer waits for as long as the lock is held; a free one takes
# well under a second.
STALL = 30

EMIT = """
import sys
from qz._native import core
core.Runtime.init(sys.argv[1]).emit("info", "a.b", {"a": 1})
print("emitted")
"""


def mode_of(path) -> int:
    return os.stat(path).st_mode & 0o777


def lock_of(log) -> str:
    return str(log) + ".emit.lock"


def emit_in_child(ceremony) -> subprocess.CompletedProcess:
    """One emit in a process of its own: a writer that waits on a lock is
    stopped by the timeout instead of stalling the test run."""
    return subprocess.run([sys.executable, "-c", EMIT, str(ceremony.yaml)], capture_output=True, text=True,
                          timeout=STALL)


def make_log(log, mode: int) -> None:
    log.parent.mkdir(parents=True, exist_ok=True)
    log.touch()
    os.chmod(log, mode)


TEMPLATED = "public_fields: [a, run_id]\ngroups: {}\nlogs:\n  path: ./logs/{event_type}.ndjson\n"
# Each log: where it lies, and the configuration that writes it.
LOGS = {
    "main log": (lambda c: c.main_log, None),
    "admin log": (admin_log, None),
    "templated log": (lambda c: c.root / "logs" / "a.b.ndjson", TEMPLATED),
}


@pytest.mark.parametrize("log", LOGS)
@pytest.mark.parametrize("log_mode, umask, lock_mode", [
    (0o644, 0o022, 0o600),
    (0o664, 0o022, 0o660),  # a log its group writes: the group may lock it, whatever the umask
    (0o666, 0o022, 0o666),
    (None, 0o022, 0o600),  # made by the writer: 0644
    (None, 0o002, 0o660),  # 0664
    (None, 0o077, 0o600),  # 0600
], ids=["log 0644", "log 0664", "log 0666", "new log, umask 022", "new log, umask 002", "new log, umask 077"])
def test_a_lock_grants_read_only_where_its_log_grants_write(ceremony, log, log_mode, umask, lock_mode):
    where, config = LOGS[log]
    path = where(ceremony)
    if log_mode is not None:
        make_log(path, log_mode)
    old = os.umask(umask)
    try:
        rt = ceremony.init(config)
        rt.emit("info", "a.b", {"a": 1})
    finally:
        os.umask(old)
    # The log keeps the mode it had, or got the umask's.
    assert mode_of(path) == (log_mode if log_mode is not None else 0o666 & ~umask)
    assert mode_of(lock_of(path)) == lock_mode


def waiting_for_flock(pid: int, path) -> bool:
    """Whether process `pid` waits for a flock on the file at `path`: the
    kernel lists each waiter in /proc/locks behind "->"."""
    inode = os.stat(path).st_ino
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if len(fields) > 6 and fields[1] == "->" and fields[2] == "FLOCK" and fields[5] == str(pid) \
                    and fields[6].rsplit(":", 1)[1] == str(inode):
                return True
    return False


@pytest.mark.parametrize("chain", [CHAINED, UNCHAINED], ids=["chained", "unchained"])
def test_an_emit_waits_while_another_process_holds_the_lock(ceremony, chain):
    # Unchained appenders share the lock among themselves; the exclusive
    # side (a mend of a torn end) still keeps them out.
    ceremony.init(ceremony_extra=chain).emit("info", "a.b", {"a": 0})
    base = ceremony.main_log.read_bytes()
    lock = lock_of(ceremony.main_log)
    fd = os.open(lock, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        child = subprocess.Popen([sys.executable, "-c", EMIT, str(ceremony.yaml)], stdout=subprocess.PIPE, text=True)
        deadline = time.monotonic() + STALL
        waiting = False
        while not waiting and child.poll() is None and time.monotonic() < deadline:
            waiting = waiting_for_flock(child.pid, lock)
            time.sleep(0.01)
        assert waiting, "the emit did not wait for the lock"
        assert ceremony.main_log.read_bytes() == base
    finally:
        os.close(fd)
    assert child.communicate(timeout=STALL)[0].strip() == "emitted"
    assert len(ceremony.main_log.read_bytes().splitlines()) == 2


@pytest.mark.parametrize("state_mode", [None, 0o644, 0o664, 0o666], ids=["as written", "0644", "0664", "0666"])
def test_a_publisher_states_lock_is_its_owners_alone(ceremony, tmp_path, state_mode):
    # Whatever the state file's own mode: the state is a secret, and its
    # lock follows the mode every write gives it.
    setup_keystore(ceremony)
    rt = ceremony.init(PUBLIC + GROUPS)
    if state_mode is not None:
        os.chmod(ceremony.keys / "default.ryx.state", state_mode)
    old = os.umask(0)
    try:
        rt.add_recipient("default", str(tmp_path / "k1.ryx.mykit"), "did:x")
    finally:
        os.umask(old)
    assert mode_of(ceremony.keys / "default.ryx.state") == 0o600
    assert mode_of(ceremony.keys / "default.ryx.state.lock") == 0o600


@pytest.mark.parametrize("owner, after", [("this user", 0o600), ("another user", 0o666)])
def test_a_wider_lock_is_narrowed_by_its_owner_alone(ceremony, owner, after):
    # A lock left by an earlier version, readable by all.
    if owner == "another user" and os.geteuid() != 0:
        pytest.skip("needs root to give the lock to another user")
    make_log(ceremony.main_log, 0o644)
    lock = lock_of(ceremony.main_log)
    fd = os.open(lock, os.O_WRONLY | os.O_CREAT, 0o666)
    os.fchmod(fd, 0o666)
    os.close(fd)
    if owner == "another user":
        os.chown(lock, NOBODY, NOBODY)
    inode = os.stat(lock).st_ino
    ceremony.init().emit("info", "a.b", {"a": 1})
    assert mode_of(lock) == after
    assert os.stat(lock).st_ino == inode


def _plant(path: str, plant: str, outside) -> None:
    if plant == "fifo":
        os.mkfifo(path)
    elif plant == "folder":
        os.mkdir(path)
    else:
        os.symlink(outside, path)


@pytest.mark.parametrize("chain", [CHAINED, UNCHAINED], ids=["chained", "unchained"])
@pytest.mark.parametrize("plant, reason", [
    ("fifo", "No such device or address"),
    ("folder", "Is a directory"),
    ("link", "Too many levels of symbolic links"),
])
def test_what_is_planted_at_a_lock_path_fails_the_emit_at_once(ceremony, tmp_path, chain, plant, reason):
    ceremony.init(ceremony_extra=chain)
    make_log(ceremony.main_log, 0o644)
    lock = lock_of(ceremony.main_log)
    _plant(lock, plant, tmp_path / "lock-outside")
    done = emit_in_child(ceremony)
    assert done.returncode != 0
    error = done.stderr.strip().splitlines()[-1]
    assert re.fullmatch(rf"OSError: lock file {re.escape(lock)}: {reason} \(os error \d+\)", error), error
    assert ceremony.main_log.read_bytes() == b""
    assert not (tmp_path / "lock-outside").exists()


def test_a_fifo_with_a_reader_at_a_lock_path_is_not_a_lock(ceremony):
    # Someone holds the FIFO's other end open: the open succeeds, and the
    # file is still no lock.
    ceremony.init()
    make_log(ceremony.main_log, 0o644)
    lock = lock_of(ceremony.main_log)
    os.mkfifo(lock)
    reader = os.open(lock, os.O_RDONLY | os.O_NONBLOCK)
    try:
        done = emit_in_child(ceremony)
    finally:
        os.close(reader)
    assert done.stderr.strip().splitlines()[-1] == f"OSError: lock file {lock}: not a regular file"


def hold_as_another_user(log, lock: str, hold: int):
    """Forks a process that becomes another user, reads the log, then opens
    its lock file as a reader would and holds flock on it. Answers the
    process id and what it said: "held", or why it could not."""
    out, into = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover (the child)
        try:
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            log.read_bytes()
            try:
                fcntl.flock(os.open(lock, os.O_RDONLY), hold)
                said = "held"
            except OSError as e:
                said = "refused: " + e.strerror
            os.write(into, said.encode() + b"\n")
            if said == "held":
                time.sleep(600)
        finally:
            os._exit(0)
    os.close(into)
    with os.fdopen(out) as f:
        return pid, f.readline().strip()


@pytest.fixture
def open_folder():
    """A ceremony in a folder every user may enter (pytest's own are the
    owner's alone)."""
    root = tempfile.mkdtemp()
    os.chmod(root, 0o755)
    yield Ceremony(pathlib.Path(root) / "c")
    shutil.rmtree(root)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run a process as another user")
@pytest.mark.parametrize("chain, hold", [
    (CHAINED, fcntl.LOCK_EX),
    (CHAINED, fcntl.LOCK_SH),
    (UNCHAINED, fcntl.LOCK_EX),
], ids=["chained, exclusive hold", "chained, shared hold", "unchained, exclusive hold"])
def test_a_user_who_only_reads_the_log_cannot_stall_its_writer(open_folder, chain, hold):
    c = open_folder
    make_log(c.main_log, 0o644)
    c.init(ceremony_extra=chain).emit("info", "a.b", {"a": 0})
    holder, said = hold_as_another_user(c.main_log, lock_of(c.main_log), hold)
    try:
        done = emit_in_child(c)
    finally:
        os.kill(holder, signal.SIGKILL)
        os.waitpid(holder, 0)
    assert done.stdout.strip() == "emitted", done.stderr
    assert said == "refused: Permission denied"
    assert len(c.main_log.read_bytes().splitlines()) == 2
