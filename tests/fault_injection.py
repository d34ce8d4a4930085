"""Stopping a child process at the n-th call that changes a file: an
LD_PRELOAD shim, built once per test module, that kills the process before
the call or fails it with ENOSPC or EIO, and a child that absorbs a package
under it."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

from conftest import build_shim

# Loaded into a child process, it stops the n-th write, fsync, rename or link
# (the calls that change files or make them last) once armed: SIGKILL before
# it, or the call fails with ENOSPC, as on a full file system, or with EIO,
# as on a failing disk.
FAULT_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

static long at, seen;
static int mode; /* 0 off, 1 kill, 2 ENOSPC, 3 count only, 4 EIO */

void fault_arm(long n, int m) { at = n; mode = m; seen = 0; }
long fault_seen(void) { return seen; }

static int fault(void) {
  if (mode == 0) return 0;
  if (++seen != at || mode == 3) return 0;
  if (mode == 1) kill(getpid(), SIGKILL);
  errno = mode == 4 ? EIO : ENOSPC;
  return 1;
}

ssize_t write(int fd, const void *buf, size_t n) {
  static ssize_t (*real)(int, const void *, size_t);
  if (!real) real = (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
  return fault() ? -1 : real(fd, buf, n);
}
int rename(const char *from, const char *to) {
  static int (*real)(const char *, const char *);
  if (!real) real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
  return fault() ? -1 : real(from, to);
}
int renameat(int fd1, const char *from, int fd2, const char *to) {
  static int (*real)(int, const char *, int, const char *);
  if (!real) real = (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
  return fault() ? -1 : real(fd1, from, fd2, to);
}
int renameat2(int fd1, const char *from, int fd2, const char *to, unsigned flags) {
  static int (*real)(int, const char *, int, const char *, unsigned);
  if (!real) real = (int (*)(int, const char *, int, const char *, unsigned))dlsym(RTLD_NEXT, "renameat2");
  return fault() ? -1 : real(fd1, from, fd2, to, flags);
}
int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return fault() ? -1 : real(fd);
}
int link(const char *from, const char *to) {
  static int (*real)(const char *, const char *);
  if (!real) real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "link");
  return fault() ? -1 : real(from, to);
}
int linkat(int fd1, const char *from, int fd2, const char *to, int flags) {
  static int (*real)(int, const char *, int, const char *, int);
  if (!real) real = (int (*)(int, const char *, int, const char *, int))dlsym(RTLD_NEXT, "linkat");
  return fault() ? -1 : real(fd1, from, fd2, to, flags);
}
"""

ABSORB_CHILD = r"""
import ctypes, sys
from qz._native import core
shim = ctypes.CDLL(sys.argv[1])
rt = core.Runtime.init(sys.argv[2])
shim.fault_arm(ctypes.c_long(int(sys.argv[5])), int(sys.argv[4]))
try:
    receipt = rt.absorb(sys.argv[3])
    outcome = "done" if receipt["legacy_status"] != "rejected" else receipt["legacy_reason"]
except OSError:
    outcome = "failed"
seen = shim.fault_seen()
shim.fault_arm(ctypes.c_long(0), 0)
# The same runtime takes the package again once the disk has room (unless
# the caller looks at what the failure left first).
again = rt.absorb(sys.argv[3])["legacy_status"] if outcome == "failed" and sys.argv[6] == "retry" else "-"
print(outcome, seen, again)
"""

KILL, ENOSPC, COUNT, EIO = 1, 2, 3, 4


@pytest.fixture(scope="module")
def fault_shim(tmp_path_factory):
    return build_shim(tmp_path_factory, "fault", FAULT_SHIM)


def absorb_in_child(shim: str, c, package: str, mode: int, at: int,
                    *, retry: bool = True) -> subprocess.CompletedProcess:
    env = dict(os.environ, LD_PRELOAD=shim)
    args = [shim, str(c.yaml), package, str(mode), str(at), "retry" if retry else "once"]
    return subprocess.run([sys.executable, "-c", ABSORB_CHILD, *args], env=env, capture_output=True, text=True,
                          timeout=60)
