#!/usr/bin/env python3
"""Mixes of namespace and data operations from several processes at once on
a mount, run inside a node: the load that ordinary programs and file system
stress tools put on a file system.

  loadmix.py mix MOUNT SEED PROCS LIMIT
      PROCS processes, each in MOUNT/pN and its neighbour's directory:
      create, write at random offsets, truncate, rename, link, unlink,
      mkdir, rmdir and fsync.
  loadmix.py files MOUNT SEED PROCS LIMIT
      PROCS processes, each looping over six files of MOUNT/pN: 64 KiB
      pwrites at random offsets below 1 GiB through a new open, an
      ftruncate now and then, a rename over another of the files, a hard
      link into the neighbour's directory, an unlink.
  loadmix.py empty MOUNT
      rm -rf of every directory of MOUNT, then of MOUNT's other names; one
      "FAIL unremovable ..." line per name that stays, then "emptied N".

LIMIT is a number of operations per process, or a duration in seconds
written "Ns".  A run prints "ops N", one "errno NAME COUNT" line per
expected error met (the races between the processes give ENOENT, EEXIST,
ENOTEMPTY; a full file system ENOSPC), one "FAIL unexpected ..." line per
other error (each distinct one once per process), and stops a process at
its first error that says the daemon has gone ("FAIL death ...").
"""

import errno
import os
import random
import subprocess
import sys
import time

# A call on the mount answers these once the daemon is gone.
DEATH_ERRNOS = {errno.ESTALE, errno.ENOTCONN, errno.ECONNABORTED, errno.ENODEV}
# What the races between the processes and a full file system explain,
# per kind of operation.
NAME_RACE = {errno.ENOENT, errno.EEXIST, errno.ENOTEMPTY}
SPACE = {errno.ENOSPC, errno.EDQUOT, errno.EFBIG}
FILE_SIZE_LIMIT = 1 << 30
WRITE_SIZE = 64 << 10


class Death(Exception):
    pass


class Worker:
    def __init__(self, mount, seed, me, procs, limit):
        self.mount = mount
        self.me = me
        self.procs = procs
        self.rng = random.Random("%s/%d" % (seed, me))
        self.home = os.path.join(mount, "p%d" % me)
        self.next_dir = os.path.join(mount, "p%d" % ((me + 1) % procs))
        self.counts = {}
        self.failed = set()
        self.ops = 0
        self.limit = limit
        self.start = time.monotonic()
        self.payload = self.rng.randbytes(WRITE_SIZE)

    def more(self):
        if isinstance(self.limit, float):
            return time.monotonic() - self.start < self.limit
        return self.ops < self.limit

    def call(self, what, expected, fn, *args):
        """fn(*args), its result or None when it failed as expected."""
        self.ops += 1
        try:
            return fn(*args)
        except OSError as e:
            if e.errno in DEATH_ERRNOS:
                raise Death("%s: %s" % (what, os.strerror(e.errno)))
            if e.errno in expected:
                name = errno.errorcode.get(e.errno, str(e.errno))
                self.counts[name] = self.counts.get(name, 0) + 1
                return None
            key = (what, e.errno)
            if key not in self.failed:
                self.failed.add(key)
                print("FAIL unexpected p%d %s: %s (errno %d)" % (self.me, what, os.strerror(e.errno), e.errno),
                      flush=True)
            return None

    # ---- helpers

    def pick_dir(self):
        """Home, the neighbour's directory, or one of their subdirectories."""
        base = self.home if self.rng.random() < 0.7 else self.next_dir
        if self.rng.random() < 0.4:
            return os.path.join(base, "d%d" % self.rng.randrange(4))
        return base

    def file_path(self, d=None):
        return os.path.join(d or self.pick_dir(), "f%d" % self.rng.randrange(12))

    def write_at(self, path, flags, offset):
        fd = os.open(path, os.O_WRONLY | flags, 0o644)
        try:
            n = self.rng.choice((512, 4096, 65536, 200000))
            data = self.payload * (n // WRITE_SIZE + 1)
            os.pwrite(fd, data[:n], offset)
            if self.rng.random() < 0.15:
                os.fsync(fd)
        finally:
            os.close(fd)

    def truncate_to(self, path, size):
        fd = os.open(path, os.O_WRONLY)
        try:
            os.ftruncate(fd, size)
        finally:
            os.close(fd)

    def fsync_dir(self, d):
        fd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)

    def offset(self):
        r = self.rng.random()
        if r < 0.4:
            return self.rng.randrange(1 << 20)
        if r < 0.8:
            return self.rng.randrange(64 << 20)
        return self.rng.randrange(FILE_SIZE_LIMIT - (1 << 20))

    # ---- the general mix

    def mix_step(self):
        r = self.rng.random()
        if r < 0.12:
            self.call("create", NAME_RACE | SPACE, self.write_at, self.file_path(), os.O_CREAT | os.O_EXCL, 0)
        elif r < 0.40:
            self.call("write", NAME_RACE | SPACE, self.write_at, self.file_path(), os.O_CREAT, self.offset())
        elif r < 0.50:
            self.call("truncate", NAME_RACE | SPACE, self.truncate_to, self.file_path(),
                      self.rng.choice((0, 4096, self.offset())))
        elif r < 0.62:
            self.call("rename", NAME_RACE | SPACE, os.rename, self.file_path(), self.file_path())
        elif r < 0.70:
            self.call("link", NAME_RACE | SPACE, os.link, self.file_path(), self.file_path())
        elif r < 0.82:
            self.call("unlink", NAME_RACE, os.unlink, self.file_path())
        elif r < 0.88:
            base = self.home if self.rng.random() < 0.7 else self.next_dir
            self.call("mkdir", NAME_RACE | SPACE, os.mkdir, os.path.join(base, "d%d" % self.rng.randrange(4)))
        elif r < 0.92:
            base = self.home if self.rng.random() < 0.7 else self.next_dir
            self.call("rmdir", NAME_RACE, os.rmdir, os.path.join(base, "d%d" % self.rng.randrange(4)))
        elif r < 0.95:
            # A directory renamed within its parent, over an empty one or
            # to a free name.
            base = self.home if self.rng.random() < 0.7 else self.next_dir
            self.call("rename dir", NAME_RACE | SPACE, os.rename, os.path.join(base, "d%d" % self.rng.randrange(4)),
                      os.path.join(base, "d%d" % self.rng.randrange(4)))
        else:
            self.call("fsync dir", NAME_RACE, self.fsync_dir, self.pick_dir())

    # ---- six files of one directory (the deletion under writes)

    def files_step(self):
        name = lambda: os.path.join(self.home, "f%d" % self.rng.randrange(6))
        r = self.rng.random()
        if r < 0.70:
            off = self.rng.randrange(FILE_SIZE_LIMIT // WRITE_SIZE) * WRITE_SIZE
            self.call("pwrite", NAME_RACE | SPACE, self.write_file, name(), off)
        elif r < 0.78:
            self.call("ftruncate", NAME_RACE | SPACE, self.truncate_to, name(),
                      self.rng.randrange(FILE_SIZE_LIMIT // WRITE_SIZE) * WRITE_SIZE)
        elif r < 0.86:
            self.call("rename", NAME_RACE | SPACE, os.rename, name(), name())
        elif r < 0.93:
            self.call("link", NAME_RACE | SPACE, os.link, name(),
                      os.path.join(self.next_dir, "l%d-%d" % (self.me, self.rng.randrange(6))))
        else:
            self.call("unlink", NAME_RACE, os.unlink, name() if self.rng.random() < 0.6 else
                      os.path.join(self.next_dir, "l%d-%d" % (self.me, self.rng.randrange(6))))

    def write_file(self, path, offset):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            os.pwrite(fd, self.payload, offset)
        finally:
            os.close(fd)

    def run(self, step):
        while self.more():
            step()


def parse_limit(text):
    return float(text[:-1]) if text.endswith("s") else int(text)


def run_workers(kind, mount, seed, procs, limit):
    for i in range(procs):
        os.makedirs(os.path.join(mount, "p%d" % i), exist_ok=True)
    pipes = []
    for i in range(procs):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            worker = Worker(mount, seed, i, procs, limit)
            death = ""
            try:
                worker.run(worker.mix_step if kind == "mix" else worker.files_step)
            except Death as e:
                death = str(e)
            lines = ["ops %d" % worker.ops] + ["errno %s %d" % kv for kv in worker.counts.items()]
            if death:
                lines.append("death p%d %s" % (i, death))
            os.write(w, ("\n".join(lines) + "\n").encode())
            os._exit(0)
        os.close(w)
        pipes.append((pid, r))
    ops = 0
    counts = {}
    for pid, r in pipes:
        text = b""
        while True:
            chunk = os.read(r, 65536)
            if not chunk:
                break
            text += chunk
        os.close(r)
        os.waitpid(pid, 0)
        for line in text.decode().splitlines():
            w = line.split(" ", 2)
            if w[0] == "ops":
                ops += int(w[1])
            elif w[0] == "errno":
                counts[w[1]] = counts.get(w[1], 0) + int(w[2])
            elif w[0] == "death":
                print("FAIL death %s" % line[6:], flush=True)
    print("ops %d" % ops)
    for name in sorted(counts):
        print("errno %s %d" % (name, counts[name]))


def empty(mount):
    removed = 0
    names = sorted(os.listdir(mount))
    for name in names:
        path = os.path.join(mount, name)
        if os.path.isdir(path) and not os.path.islink(path):
            r = subprocess.run(["rm", "-rf", path], capture_output=True, text=True)
            if r.returncode != 0:
                print("FAIL unremovable rm -rf %s: %s" % (name, r.stderr.strip().replace("\n", "; ")), flush=True)
        else:
            try:
                os.unlink(path)
            except OSError as e:
                print("FAIL unremovable %s: %s" % (name, e.strerror), flush=True)
        removed += 1
    for name in sorted(os.listdir(mount)):
        print("FAIL unremovable %s is still there" % name, flush=True)
    print("emptied %d" % removed)


def main(argv):
    if len(argv) >= 6 and argv[1] in ("mix", "files"):
        run_workers(argv[1], argv[2], argv[3], int(argv[4]), parse_limit(argv[5]))
    elif len(argv) == 3 and argv[1] == "empty":
        empty(argv[2])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
