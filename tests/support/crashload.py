#!/usr/bin/env python3
"""The programs of the kill -9 crash test, run inside a node on its mount.

  crashload.py run KIND MOUNT LOGDIR SEED CYCLE
      one workload (appends, overwrites, replace, trees) in MOUNT/KIND until
      its first error, the daemon's death; every step it has seen made
      durable (its fsync returned) goes to LOGDIR/KIND.log as it returns.
  crashload.py check MOUNT LOGDIR SEED
      what the logs acknowledged is on the mount, whole; every name of the
      mount looks up, every file reads to its end, every directory's link
      count is its subdirectories + 2.  One line per fault, "FAIL CATEGORY
      TEXT", then "checked ..." with the figures of the walk.
  crashload.py empty MOUNT
      removes everything under MOUNT, one "FAIL unremovable ..." line per
      name that does not go, then "emptied N".

Categories: acked (a step acknowledged by its fsync is missing, older or
undone), torn (content that is no whole version of what was written, or
bytes of anything else), unreadable (a name listed that does not look up,
a file that does not read), nlink (a directory's link count against its
entries), unremovable, fault (a workload's own step failed while the
daemon lived, with another error than the death's).

The content of everything written follows from SEED and the name of what
it is, so that the check needs nothing but the logs.
"""

import errno
import os
import random
import stat
import signal
import struct
import sys
import zlib

# The errors a call on the mount answers once the daemon is gone.
DEATH_ERRNOS = {errno.ESTALE, errno.ENOTCONN, errno.EIO, errno.EINTR, errno.ECONNABORTED, errno.ENODEV}
# A workload stops by itself after this long (the test kills the daemon
# long before).
LIFETIME_S = 600
KINDS = ("appends", "overwrites", "replace", "trees")


def data(seed, tag, n):
    return random.Random("%s/%s" % (seed, tag)).randbytes(n)


def fsync_path(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def read_all(path):
    with open(path, "rb") as f:
        return f.read()


def read_checked(path, what, faults, gone_is="unreadable"):
    """The whole file, or None with the fault: a file that is not there
    counts as gone_is."""
    try:
        return read_all(path)
    except OSError as e:
        faults.fail(gone_is if e.errno == errno.ENOENT else "unreadable", "%s: %s" % (what, e.strerror))
        return None


class Log:
    """A workload's acknowledgements: one line per durable step, written
    with one call each as the step returns (the workload outlives the
    daemon, so no line is lost)."""

    def __init__(self, logdir, kind):
        self.path = os.path.join(logdir, kind + ".log")
        self.fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

    def put(self, *words):
        os.write(self.fd, (" ".join(str(w) for w in words) + "\n").encode())


def log_lines(logdir, kind):
    try:
        with open(os.path.join(logdir, kind + ".log")) as f:
            return [line.split() for line in f if line.strip()]
    except FileNotFoundError:
        return []


class Faults:
    def __init__(self):
        self.count = 0

    def fail(self, category, text):
        self.count += 1
        print("FAIL %s %s" % (category, text), flush=True)


# ---- appends: records appended and fsync'd one by one

def record_size(name):
    return 512 + zlib.crc32(name.encode()) % 7680


def appends_state(lines):
    files = {}  # name -> {"acked": n, "unlink": bool, "gone": bool}
    for w in lines:
        if w[0] == "file":
            files[w[1]] = {"acked": -1, "unlink": False, "gone": False}
        elif w[0] == "ack" and w[1] in files:
            files[w[1]]["acked"] = int(w[2])
        elif w[0] == "unlink" and w[1] in files:
            files[w[1]]["unlink"] = True
        elif w[0] == "gone" and w[1] in files:
            files[w[1]]["gone"] = True
    return files


def run_appends(d, log, seed, cycle, lines):
    files = appends_state(lines)
    # Files of the cycles before the last two go, each removal made
    # durable by the directory's fsync.
    for name, st in files.items():
        if not st["gone"] and int(name[1:]) < cycle - 2:
            log.put("unlink", name)
            try:
                os.unlink(os.path.join(d, name))
            except FileNotFoundError:
                pass
            fsync_path(d)
            log.put("gone", name)
    name = "a%d" % cycle
    path = os.path.join(d, name)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND, 0o644)
    os.fsync(fd)
    fsync_path(d)
    log.put("file", name)
    size = record_size(name)
    log.put("run", cycle)
    n = 0
    while True:
        rec = data(seed, "a/%s/%d" % (name, n), size)
        if os.write(fd, rec) != size:
            raise OSError(errno.EIO, "short append")
        os.fsync(fd)
        log.put("ack", name, n)
        n += 1


def check_appends(d, seed, lines, faults):
    for name, st in appends_state(lines).items():
        path = os.path.join(d, name)
        exists = os.path.lexists(path)
        if st["gone"]:
            if exists:
                faults.fail("acked", "appends: %s is back after its removal was acknowledged" % name)
            continue
        if not exists:
            if not st["unlink"]:
                faults.fail("acked", "appends: %s is missing (records 0-%d acknowledged)" % (name, st["acked"]))
            continue
        got = read_checked(path, "appends: " + name, faults)
        if got is None or st["unlink"]:
            continue
        size = record_size(name)
        for n in range((len(got) + size - 1) // size):
            want = data(seed, "a/%s/%d" % (name, n), size)
            have = got[n * size:(n + 1) * size]
            if n <= st["acked"]:
                if have != want:
                    what = "short" if len(have) < size else "wrong"
                    faults.fail("acked", "appends: %s record %d of %d acknowledged is %s (file %d bytes)" %
                                (name, n, st["acked"] + 1, what, len(got)))
                    break
            elif not zero_or(have, want):
                faults.fail("torn", "appends: %s record %d (not acknowledged) holds foreign bytes" % (name, n))
                break
        if len(got) < (st["acked"] + 1) * size:
            faults.fail("acked", "appends: %s has %d bytes, %d records of %d bytes acknowledged" %
                        (name, len(got), st["acked"] + 1, size))


def zero_or(have, want):
    """Every byte of have is the byte of want at its place, or zero."""
    if len(have) > len(want):
        return False
    if have == want[:len(have)]:
        return True
    return all(h == 0 or h == w for h, w in zip(have, want))


def foreign_bytes(have, want):
    """Where the bytes of have that are neither want's nor zero lie: their
    count, the first and the last offset."""
    at = [i for i, h in enumerate(have) if h != 0 and (i >= len(want) or h != want[i])]
    return "%d foreign bytes at %d-%d" % (len(at), at[0], at[-1]) if at else "no foreign bytes"


# ---- overwrites: blocks rewritten in place with a generation, fsync'd

OVER_BLOCKS = 32
OVER_BLOCK = 16384
OVER_NAME = "over"


def over_block(seed, i, g):
    return struct.pack(">4sII", b"OVR1", i, g) + data(seed, "o/%d/%d" % (i, g), OVER_BLOCK - 12)


def over_state(lines):
    ready = False
    gens = [0] * OVER_BLOCKS
    for w in lines:
        if w[0] == "ready":
            ready = True
        elif w[0] == "ack":
            gens[int(w[1])] = int(w[2])
    return ready, gens


def run_overwrites(d, log, seed, cycle, lines):
    ready, gens = over_state(lines)
    path = os.path.join(d, OVER_NAME)
    if not ready:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        for i in range(OVER_BLOCKS):
            os.pwrite(fd, over_block(seed, i, 0), i * OVER_BLOCK)
        os.fsync(fd)
        os.close(fd)
        fsync_path(d)
        log.put("ready")
    fd = os.open(path, os.O_WRONLY)
    rng = random.Random("%s/%d/o" % (seed, cycle))
    log.put("run", cycle)
    while True:
        i = rng.randrange(OVER_BLOCKS)
        g = gens[i] + 1
        if os.pwrite(fd, over_block(seed, i, g), i * OVER_BLOCK) != OVER_BLOCK:
            raise OSError(errno.EIO, "short overwrite")
        os.fsync(fd)
        gens[i] = g
        log.put("ack", i, g)


def check_overwrites(d, seed, lines, faults):
    ready, gens = over_state(lines)
    if not ready:
        return
    path = os.path.join(d, OVER_NAME)
    got = read_checked(path, "overwrites: " + OVER_NAME, faults, "acked")
    if got is None:
        return
    if len(got) != OVER_BLOCKS * OVER_BLOCK:
        faults.fail("acked", "overwrites: %s has %d bytes, not %d" % (OVER_NAME, len(got), OVER_BLOCKS * OVER_BLOCK))
    for i in range(min(OVER_BLOCKS, len(got) // OVER_BLOCK)):
        have = got[i * OVER_BLOCK:(i + 1) * OVER_BLOCK]
        magic, bi, g = struct.unpack(">4sII", have[:12])
        if magic != b"OVR1" or bi != i or have != over_block(seed, i, g):
            faults.fail("torn", "overwrites: block %d is no whole generation (acknowledged %d)" % (i, gens[i]))
        elif g < gens[i]:
            faults.fail("acked", "overwrites: block %d holds generation %d, %d was acknowledged" % (i, g, gens[i]))
        elif g > gens[i] + 1:
            faults.fail("torn", "overwrites: block %d holds generation %d, never written (acknowledged %d)" %
                        (i, g, gens[i]))


# ---- replace: a temporary file fsync'd and renamed over the name, the
# directory fsync'd

REPLACE_NAMES = ("r0", "r1", "r2", "r3")


def replace_size(seed, name, g):
    rng = random.Random("%s/rs/%s/%d" % (seed, name, g))
    return 16 + (rng.randrange(1 << 20) if rng.random() < 0.2 else rng.randrange(40000))


def replace_content(seed, name, g):
    size = replace_size(seed, name, g)
    return (struct.pack(">4sII", b"RPL1", REPLACE_NAMES.index(name), g) + data(seed, "r/%s/%d" % (name, g), size))[:size]


def replace_state(lines):
    gens = {}
    for w in lines:
        if w[0] == "ack":
            gens[w[1]] = int(w[2])
    return gens


def run_replace(d, log, seed, cycle, lines):
    gens = replace_state(lines)
    log.put("run", cycle)
    step = 0
    while True:
        name = REPLACE_NAMES[step % len(REPLACE_NAMES)]
        step += 1
        g = gens.get(name, 0) + 1
        tmp = os.path.join(d, name + ".tmp")
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            content = replace_content(seed, name, g)
            if os.write(fd, content) != len(content):
                raise OSError(errno.EIO, "short write")
            os.fsync(fd)
        finally:
            os.close(fd)
        os.rename(tmp, os.path.join(d, name))
        fsync_path(d)
        gens[name] = g
        log.put("ack", name, g)


def check_replace(d, seed, lines, faults):
    for name, acked in replace_state(lines).items():
        got = read_checked(os.path.join(d, name), "replace: %s (generation %d acknowledged)" % (name, acked),
                           faults, "acked")
        if got is None:
            continue
        g = struct.unpack(">4sII", got[:12])[2] if len(got) >= 12 and got[:4] == b"RPL1" else -1
        if g < 0 or got != replace_content(seed, name, g):
            faults.fail("torn", "replace: %s (%d bytes) is no whole generation (acknowledged %d)" %
                        (name, len(got), acked))
        elif g < acked:
            faults.fail("acked", "replace: %s holds generation %d, %d was acknowledged" % (name, g, acked))
        elif g > acked + 1:
            faults.fail("torn", "replace: %s holds generation %d, never written (acknowledged %d)" % (name, g, acked))


# ---- trees: directories made, files written at close, renames and
# removes, each step's directories fsync'd before its acknowledgement

class TreeModel:
    """What the trees workload's acknowledged steps left: relative path ->
    "d" or ("f", size, tag); the step begun and not acknowledged, and the
    names whose removal failed."""

    def __init__(self, lines):
        self.entries = {}
        self.pending = None
        self.stuck = {}  # path -> the removals refused so far
        self.next_id = 0
        for w in lines:
            if w[0] == "begin":
                self.pending = w[1:]
            elif w[0] in ("ack", "applied"):
                self.apply(self.pending)
                self.pending = None
            elif w[0] == "undone":
                self.pending = None
            elif w[0] == "stuck":
                self.stuck[w[1]] = self.stuck.get(w[1], 0) + 1
                self.pending = None
            elif w[0] == "unstuck":
                self.stuck.pop(w[1], None)
                self.entries.pop(w[1], None)
            elif w[0] == "refused":
                self.pending = None
            elif w[0] == "id":
                self.next_id = max(self.next_id, int(w[1]))

    def apply(self, op):
        kind, p = op[0], op[1]
        if kind == "mkdir":
            self.entries[p] = "d"
        elif kind == "create":
            self.entries[p] = ("f", int(op[2]), op[3])
        elif kind in ("unlink", "rmdir"):
            self.entries.pop(p, None)
        elif kind == "rename":
            q = op[2]
            moved = {k: v for k, v in self.entries.items() if k == p or k.startswith(p + "/")}
            for k in moved:
                del self.entries[k]
            for k, v in moved.items():
                self.entries[q + k[len(p):]] = v

    def touched(self):
        """The paths the pending step may have changed, or not."""
        if self.pending is None:
            return []
        return [self.pending[1]] + ([self.pending[2]] if self.pending[0] == "rename" else [])

    def is_touched(self, path):
        return any(path == t or path.startswith(t + "/") for t in self.touched())

    def subtree(self, top):
        return [k for k in self.entries if k == top or k.startswith(top + "/")]


def tree_step(d, log, model, seed, op, dirs):
    """One step: logged as begun, done, its directories fsync'd, logged as
    acknowledged."""
    log.put("begin", *op)
    kind, p = op[0], os.path.join(d, op[1])
    try:
        if kind == "mkdir":
            os.mkdir(p)
        elif kind == "create":
            fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            try:
                content = data(seed, "t/" + op[3], int(op[2]))
                if os.write(fd, content) != len(content):
                    raise OSError(errno.EIO, "short write")
            finally:
                os.close(fd)
        elif kind == "unlink":
            os.unlink(p)
        elif kind == "rmdir":
            os.rmdir(p)
        elif kind == "rename":
            os.rename(p, os.path.join(d, op[2]))
    except OSError as e:
        if e.errno in DEATH_ERRNOS:
            raise
        # A step refused while the daemon lives is a fault the check
        # reports; the workload goes on without it.  A name that cannot
        # be removed is left alone from now on.
        name = errno.errorcode.get(e.errno, str(e.errno))
        if kind in ("unlink", "rmdir"):
            log.put("stuck", op[1], name, kind)
            model.stuck[op[1]] = model.stuck.get(op[1], 0) + 1
        else:
            log.put("refused", name, *op)
        model.pending = None
        return
    for x in dirs:
        fsync_path(os.path.join(d, x) if x else d)
    log.put("ack")
    model.apply(op)


def parent(p):
    return os.path.dirname(p)


def settle_pending(d, log, model):
    """The step the last daemon's death cut short, as the disk shows it."""
    if model.pending is None:
        return
    op = model.pending
    here = os.path.lexists(os.path.join(d, op[1]))
    if op[0] in ("mkdir", "create"):
        applied = here
    elif op[0] in ("unlink", "rmdir"):
        applied = not here
    else:
        applied = not here and os.path.lexists(os.path.join(d, op[2]))
    log.put("applied" if applied else "undone")
    if applied:
        model.apply(op)
    model.pending = None


def retry_stuck(d, log, model):
    """The removals refused before, once more after the daemon's restart:
    a name removed now is only a fault of the run it was refused in, one
    refused again is unremovable."""
    for p in sorted(model.stuck, key=lambda k: -k.count("/")):
        full = os.path.join(d, p)
        try:
            if os.path.isdir(full) and not os.path.islink(full):
                os.rmdir(full)
            else:
                os.unlink(full)
        except FileNotFoundError:
            pass
        except OSError as e:
            if e.errno in DEATH_ERRNOS:
                raise
            log.put("stuck", p, errno.errorcode.get(e.errno, str(e.errno)), "retry")
            continue
        fsync_path(os.path.dirname(full))
        log.put("unstuck", p)
        del model.stuck[p]
        model.entries.pop(p, None)


def run_trees(d, log, seed, cycle, lines):
    model = TreeModel(lines)
    settle_pending(d, log, model)
    retry_stuck(d, log, model)
    rng = random.Random("%s/%d/t" % (seed, cycle))
    log.put("run", cycle)

    def new_id():
        model.next_id += 1
        log.put("id", model.next_id)
        return model.next_id

    def free(p):
        return not any(s == p or s.startswith(p + "/") or p.startswith(s + "/") for s in model.stuck)

    while True:
        tops = sorted(k for k, v in model.entries.items() if "/" not in k and v == "d" and free(k))
        subdirs = sorted(k for k, v in model.entries.items() if k.count("/") == 1 and v == "d" and free(k))
        files = sorted(k for k, v in model.entries.items() if v != "d" and free(k))
        r = rng.random()
        if len(tops) < 2 or (r < 0.3 and len(tops) < 6):
            top = "t%d" % new_id()
            tree_step(d, log, model, seed, ("mkdir", top), [""])
            for _ in range(rng.randint(1, 3)):
                sub = "%s/s%d" % (top, new_id())
                tree_step(d, log, model, seed, ("mkdir", sub), [top])
                for _ in range(rng.randint(0, 4)):
                    n = new_id()
                    size = rng.randrange(60000) if rng.random() < 0.7 else rng.randrange(600000)
                    tree_step(d, log, model, seed, ("create", "%s/f%d" % (sub, n), size, "%d.%d" % (cycle, n)), [sub])
        elif r < 0.45:
            top = rng.choice(tops)
            tree_step(d, log, model, seed, ("rename", top, "t%d" % new_id()), [""])
        elif r < 0.6 and files and subdirs:
            f, to = rng.choice(files), rng.choice(subdirs)
            dest = "%s/f%d" % (to, new_id())
            tree_step(d, log, model, seed, ("rename", f, dest), sorted({parent(f), to}))
        elif r < 0.75 and subdirs and len(tops) > 1:
            s = rng.choice(subdirs)
            to = rng.choice([t for t in tops if t != parent(s)] or tops)
            dest = "%s/s%d" % (to, new_id())
            tree_step(d, log, model, seed, ("rename", s, dest), sorted({parent(s), to}))
        else:
            top = rng.choice(tops)
            for p in sorted(model.subtree(top), key=lambda k: -k.count("/")):
                if p in model.entries and free(p):
                    kind = "rmdir" if model.entries[p] == "d" else "unlink"
                    tree_step(d, log, model, seed, (kind, p), [parent(p)])


def check_trees(d, seed, lines, faults):
    model = TreeModel(lines)
    for p, v in sorted(model.entries.items()):
        if model.is_touched(p):
            continue
        full = os.path.join(d, p)
        try:
            st = os.lstat(full)
        except OSError as e:
            faults.fail("acked", "trees: %s: %s" % (p, e.strerror))
            continue
        if v == "d":
            if not stat.S_ISDIR(st.st_mode):
                faults.fail("acked", "trees: %s is no directory" % p)
            continue
        got = read_checked(full, "trees: " + p, faults)
        if got is None:
            continue
        if not zero_or(got, data(seed, "t/" + v[2], v[1])):
            faults.fail("torn", "trees: %s (%d bytes of %d, not fsync'd) holds %s" %
                        (p, len(got), v[1], foreign_bytes(got, data(seed, "t/" + v[2], v[1]))))
    # Names the acknowledged steps removed or renamed away that are back.
    for top, dirs, names in os.walk(d):
        for n in dirs + names:
            rel = os.path.relpath(os.path.join(top, n), d)
            if rel not in model.entries and not model.is_touched(rel) and rel not in model.stuck:
                faults.fail("acked", "trees: %s is there, where the acknowledged steps left nothing" % rel)
    for p, refusals in sorted(model.stuck.items()):
        if refusals > 1:
            faults.fail("unremovable", "trees: %s, refused %d times, also after a restart" % (p, refusals))


# ---- the whole mount

def walk_mount(mount, faults):
    """Every name looks up, every file reads, every directory's link count
    is its subdirectories + 2."""
    files = dirs = size = 0
    todo = [mount]
    while todo:
        top = todo.pop()
        dirs += 1
        try:
            names = os.listdir(top)
            st = os.lstat(top)
        except OSError as e:
            faults.fail("unreadable", "%s: %s" % (top, e.strerror))
            continue
        subdirs = 0
        for n in names:
            p = os.path.join(top, n)
            try:
                s = os.lstat(p)
            except OSError as e:
                faults.fail("unreadable", "%s listed but: %s" % (p, e.strerror))
                continue
            if stat.S_ISDIR(s.st_mode):
                subdirs += 1
                todo.append(p)
            elif stat.S_ISREG(s.st_mode):
                files += 1
                try:
                    size += len(read_all(p))
                except OSError as e:
                    faults.fail("unreadable", "%s: %s" % (p, e.strerror))
        if st.st_nlink != subdirs + 2:
            faults.fail("nlink", "%s has %d links, %d subdirectories: %s" %
                        (top, st.st_nlink, subdirs, " ".join(sorted(names)[:20]) or "(empty)"))
    return files, dirs, size


def check_faults(logdir, faults):
    """How each workload's last run ended, when it was not on an error of
    the daemon's death after the test's kill, and what steps the trees
    workload had refused: one line per kind of step and error (the names
    are in the log)."""
    for kind in KINDS:
        killed = False
        ending = None
        refused = set()
        step = "-"
        for w in log_lines(logdir, kind):
            if w[0] == "start":
                killed, ending, refused, step = False, None, set(), "-"
            elif w[0] == "kill":
                killed = True
            elif w[0] == "begin":
                step = step_name(w[1:])
            elif w[0] == "end" and (not killed or w[-1] not in DEATH_NAMES):
                ending = "a step (%s) ended with %s %s the kill" % (step, w[-1], "after" if killed else "before")
            elif w[0] == "fault":
                ending = "the workload failed: " + " ".join(w[1:])
            elif w[0] == "refused":
                refused.add("%s refused with %s" % (step_name(w[2:]), w[1]))
            elif w[0] == "stuck" and w[3] != "retry":
                refused.add("%s refused with %s" % (w[3], w[2]))
        if ending is not None:
            faults.fail("fault", "%s: %s" % (kind, ending))
        for r in sorted(refused):
            faults.fail("fault", "%s: %s (the names in %s.log)" % (kind, r, kind))


def step_name(op):
    """A trees step's kind, renames of directories told apart."""
    if op[0] == "rename":
        return "rename of a %s" % ("file" if op[1].split("/")[-1].startswith("f") else "directory")
    return op[0]


DEATH_NAMES = {errno.errorcode[e] for e in DEATH_ERRNOS}

RUNS = {"appends": run_appends, "overwrites": run_overwrites, "replace": run_replace, "trees": run_trees}
CHECKS = {"appends": check_appends, "overwrites": check_overwrites, "replace": check_replace, "trees": check_trees}


def run(kind, mount, logdir, seed, cycle):
    log = Log(logdir, kind)
    lines = log_lines(logdir, kind)
    log.put("start", cycle, os.getpid())
    d = os.path.join(mount, kind)
    op = "setup"
    # Nothing outlives the test long: the default action of the alarm ends
    # the process.
    signal.alarm(LIFETIME_S)
    try:
        if not os.path.isdir(d):
            os.mkdir(d)
            fsync_path(mount)
        op = "work"
        RUNS[kind](d, log, seed, cycle, lines)
    except OSError as e:
        log.put("end", op, (e.filename or "-").replace(" ", "_"), errno.errorcode.get(e.errno, e.errno))
    except Exception as e:  # the workload's own error: a fault to report
        log.put("fault", type(e).__name__, str(e).replace("\n", " "))


def check(mount, logdir, seed):
    faults = Faults()
    for kind in KINDS:
        d = os.path.join(mount, kind)
        lines = log_lines(logdir, kind)
        try:
            CHECKS[kind](d, seed, lines, faults)
        except Exception as e:
            faults.fail("fault", "check of %s: %s: %s" % (kind, type(e).__name__, e))
    check_faults(logdir, faults)
    files, dirs, size = walk_mount(mount, faults)
    print("checked files %d dirs %d bytes %d faults %d" % (files, dirs, size, faults.count), flush=True)


def empty(mount):
    faults = Faults()
    gone = 0
    for top, dirs, names in os.walk(mount, topdown=False):
        for n in names:
            try:
                os.unlink(os.path.join(top, n))
                gone += 1
            except OSError as e:
                faults.fail("unremovable", "%s: %s" % (os.path.join(top, n), e.strerror))
        for n in dirs:
            try:
                os.rmdir(os.path.join(top, n))
                gone += 1
            except OSError as e:
                faults.fail("unremovable", "%s: %s" % (os.path.join(top, n), e.strerror))
    left = os.listdir(mount)
    print("emptied %d left %d" % (gone, len(left)), flush=True)


def main(argv):
    if len(argv) == 6 and argv[0] == "run" and argv[1] in RUNS:
        run(argv[1], argv[2], argv[3], argv[4], int(argv[5]))
    elif len(argv) == 4 and argv[0] == "check":
        check(argv[1], argv[2], argv[3])
    elif len(argv) == 2 and argv[0] == "empty":
        empty(argv[1])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
