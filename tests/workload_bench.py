#!/usr/bin/env python3
# The workloads a user compares file systems with, on several directories
# in one run: each workload on every target in turn, ROUNDS rounds, and
# for each row the median of each target's figures and the median of the
# rounds' ratios (each ratio taken within one round).  Prints one table
# row a line, "|"-separated, with the row's goal and "below goal" where
# the figure misses it; a workload that fails ends the run with an error
# (no figure for work that was not done).  A failure of the passthrough
# (beyond its refusal of O_DIRECT writes) shows in its cell with the
# reason and fails the run once the table is printed; a row holding more
# nodes than the passthrough may keep descriptors (one per node the
# kernel knows, within the hard limit of open files) is not measured on
# it, and its cell says why.
#
#   workload_bench.py ROUNDS MIB NAME=DIR[:SOURCE] ...
#
# The first target is the one measured, the second the raw floor, the
# third the plain FUSE passthrough; SOURCE is the directory a FUSE target
# mirrors, whose pages are dropped with the target's before a buffered
# read.  MIB is the size of the sequential file of one job.  WORKLOAD_ROWS
# in the environment (words separated by commas, such as "tar,renames")
# keeps only the rows whose labels hold one of them; the random rows need
# the first sequential write's file.  Each row gives, last, the range of
# the machine's load (1-minute average) over its measurements, since a
# ratio on a shared machine says as much of the load as of the code.
import errno
import mmap
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tarfile
import time

MIB = 1 << 20
CREATES = 10000
MKDIRS = 2000
RANDOM_OPS = 4000
TAR_ENTRIES = 20000
INSERTS, PER_TRANSACTION = 100000, 100
# The passthrough's own descriptors beside those of its nodes: the device,
# the root, the files open at once in a row.
PT_SPARE_FDS = 64


class Target:
    def __init__(self, spec):
        name, _, rest = spec.partition("=")
        self.name = name
        self.dir, _, self.source = rest.partition(":")
        if not name or not self.dir:
            sys.exit("workload_bench: a target is NAME=DIR[:SOURCE], not %r" % spec)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)


def drop_pages(target, rel):
    # The file's pages out of the page cache, and those of the file a FUSE
    # target mirrors.
    for p in [target.path(rel)] + ([os.path.join(target.source, rel)] if target.source else []):
        fd = os.open(p, os.O_RDONLY)
        try:
            os.fdatasync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def seq_write(path, size, direct):
    buf = mmap.mmap(-1, MIB)
    buf.write(bytes(range(256)) * (MIB // 256))
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | (os.O_DIRECT if direct else 0), 0o644)
    try:
        for _ in range(size // MIB):
            if os.write(fd, buf) != MIB:
                raise OSError("short write on %s" % path)
        os.fsync(fd)
    finally:
        os.close(fd)


def seq_read(path, size, direct):
    buf = mmap.mmap(-1, MIB)
    fd = os.open(path, os.O_RDONLY | (os.O_DIRECT if direct else 0))
    got = 0
    try:
        while True:
            n = os.readv(fd, [buf])
            if n == 0:
                break
            got += n
    finally:
        os.close(fd)
    if got != size:
        raise OSError("%s: read %d bytes of %d" % (path, got, size))


def random_io(path, size, write):
    buf = mmap.mmap(-1, 4096)
    rng = random.Random(116)
    fd = os.open(path, (os.O_WRONLY if write else os.O_RDONLY) | os.O_DIRECT)
    try:
        for _ in range(RANDOM_OPS):
            off = rng.randrange(size // 4096) * 4096
            n = os.pwritev(fd, [buf], off) if write else os.preadv(fd, [buf], off)
            if n != 4096:
                raise OSError("%s: %d bytes at %d" % (path, n, off))
    finally:
        os.close(fd)


def creates(d, n):
    os.makedirs(d)
    for i in range(n):
        os.close(os.open(os.path.join(d, "f%d" % i), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))


def in_jobs(what, jobs, fn):
    """fn(j) in each of jobs processes at once.  A job that fails writes
    its errno and why on a pipe: the error raised names the first, with
    its errno (so that a refusal of O_DIRECT stays one)."""
    pids = []
    rd, wr = os.pipe()
    for j in range(jobs):
        pid = os.fork()
        if pid == 0:
            try:
                os.close(rd)
                fn(j)
                os._exit(0)
            except BaseException as e:
                print("workload_bench: job %d: %s" % (j, e), file=sys.stderr)
                code = getattr(e, "errno", None) or 0
                os.write(wr, ("%d job %d: %s\n" % (code, j, e)).encode(errors="replace"))
                os._exit(1)
        pids.append(pid)
    os.close(wr)
    with os.fdopen(rd, "rb") as f:
        why = f.read().decode(errors="replace").splitlines()
    failed = [p for p in pids if os.waitpid(p, 0)[1] != 0]
    if failed:
        code, _, first = why[0].partition(" ") if why else ("0", "", "no reason given")
        msg = "%d of %d %s jobs failed, %s" % (len(failed), jobs, what, first)
        raise OSError(int(code), msg) if int(code) else OSError(msg)


def parallel_creates(d, jobs, n):
    os.makedirs(d)
    in_jobs("create", jobs, lambda j: creates(os.path.join(d, "j%d" % j), n // jobs))


def mkdirs(d, n):
    os.makedirs(d)
    for i in range(n):
        os.mkdir(os.path.join(d, "d%d" % i))


def stats(d, n):
    for i in range(n):
        os.stat(os.path.join(d, "f%d" % i))


def renames(d, n):
    for i in range(n):
        os.rename(os.path.join(d, "f%d" % i), os.path.join(d, "r%d" % i))


def timed(fn, *args):
    t = time.perf_counter()
    fn(*args)
    return time.perf_counter() - t


def rate(fn, amount, *args):
    return amount / timed(fn, *args)


def make_tarball(path):
    # 20,000 entries: directories of 99 files of 0 to 8 KiB.
    rng = random.Random(116)
    data = bytes(rng.getrandbits(8) for _ in range(8192))
    total, entries = 0, 0
    with tarfile.open(path, "w") as tar:
        d = 0
        while entries < TAR_ENTRIES:
            info = tarfile.TarInfo("t/d%d" % d)
            info.type, info.mode = tarfile.DIRTYPE, 0o755
            tar.addfile(info)
            entries += 1
            for f in range(min(99, TAR_ENTRIES - entries)):
                size = rng.randrange(8193)
                info = tarfile.TarInfo("t/d%d/f%d" % (d, f))
                info.size, info.mode = size, 0o644
                tar.addfile(info, _Bytes(data[:size]))
                total += size
                entries += 1
            d += 1
    return total


class _Bytes:
    def __init__(self, b):
        self.b, self.at = b, 0

    def read(self, n=-1):
        out = self.b[self.at:] if n < 0 else self.b[self.at:self.at + n]
        self.at += len(out)
        return out


def sqlite_script(path):
    with open(path, "w") as f:
        f.write("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT);\n")
        for i in range(0, INSERTS, PER_TRANSACTION):
            f.write("BEGIN;\n")
            for k in range(i, i + PER_TRANSACTION):
                f.write("INSERT INTO t VALUES (%d, 'value %d');\n" % (k, k))
            f.write("COMMIT;\n")


def run_program(args, stdin_path=None, cwd=None):
    with open(stdin_path or os.devnull, "rb") as inp:
        r = subprocess.run(args, stdin=inp, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        lines = r.stdout.decode(errors="replace").splitlines()
        raise OSError("%s: %s%s" % (" ".join(args), "; ".join(lines[:3]),
                                    " (%d lines more)" % (len(lines) - 3) if len(lines) > 3 else ""))


class Row:
    # kind "rate": higher is better, figures in UNIT; "time": seconds,
    # lower is better.  goals: (target index, minimum ratio) for rates,
    # (target index, maximum ratio of times) for times.
    # nodes: how many nodes the row makes the kernel hold at once on a
    # target (the passthrough keeps a descriptor for each); direct_write:
    # the row writes with O_DIRECT, which the passthrough refuses.
    def __init__(self, label, unit, kind, goals, measure, missing=None, nodes=0, direct_write=False):
        self.label, self.unit, self.kind, self.goals = label, unit, kind, goals
        self.measure, self.missing = measure, missing
        self.nodes, self.direct_write = nodes, direct_write
        self.figures = {}  # target index -> list of figures, one a round
        self.ratios = {}   # target index -> list of ratios first/that
        self.failed = {}   # target index -> the reason it failed
        self.skipped = {}  # target index -> why it was not measured
        self.loads = []    # the 1-minute load average before each measurement


def fmt(v):
    return "%.0f" % v if v >= 100 else "%.1f" % v if v >= 10 else "%.2f" % v


def main():
    if len(sys.argv) < 5:
        sys.exit("usage: workload_bench.py ROUNDS MIB NAME=DIR[:SOURCE] NAME=DIR[:SOURCE] NAME=DIR[:SOURCE]")
    rounds, mib = int(sys.argv[1]), int(sys.argv[2])
    if rounds <= 0 or mib < 4:
        sys.exit("workload_bench: ROUNDS must be above 0 and MIB at least 4")
    targets = [Target(s) for s in sys.argv[3:]]
    size = mib * MIB
    scratch = os.environ.get("TMPDIR", "/tmp")
    have_tar, have_sqlite = shutil.which("tar"), shutil.which("sqlite3")
    tarball = os.path.join(scratch, "workload_bench.tar")
    sql = os.path.join(scratch, "workload_bench.sql")
    tar_bytes = make_tarball(tarball) if have_tar else 0
    if have_sqlite:
        sqlite_script(sql)

    def seq(t, direct_write=True):
        return rate(seq_write, size / 1e6, t.path("seq"), size, direct_write)

    def seq_jobs(t):
        part = size // 4 // MIB * MIB
        t0 = time.perf_counter()
        in_jobs("write", 4, lambda j: seq_write(t.path("job%d" % j), part, True))
        took = time.perf_counter() - t0
        for j in range(4):
            os.unlink(t.path("job%d" % j))
        return 4 * part / 1e6 / took

    def seq_buffered(t):
        # Its own file, so that the random rows keep the O_DIRECT one; the
        # fsync at the end counts, as the bytes are not written before it.
        try:
            return rate(seq_write, size / 1e6, t.path("seqb"), size, False)
        finally:
            if os.path.exists(t.path("seqb")):
                os.unlink(t.path("seqb"))

    def read_buffered(t):
        drop_pages(t, "seq")
        return rate(seq_read, size / 1e6, t.path("seq"), size, False)

    def forget_names():
        # The kernel's names and nodes dropped, so that a FUSE target lets
        # go of what the earlier rows left it (the passthrough keeps a
        # descriptor for each node the kernel knows).
        try:
            with open("/proc/sys/vm/drop_caches", "w") as f:
                f.write("2\n")
        except OSError:
            pass

    def tar_x(t):
        forget_names()
        try:
            return timed(run_program, ["tar", "xf", tarball], None, t.dir)
        finally:
            shutil.rmtree(t.path("t"), ignore_errors=True)

    def sqlite(t):
        forget_names()
        try:
            return timed(run_program, ["sqlite3", t.path("db")], sql)
        finally:
            if os.path.exists(t.path("db")):
                os.unlink(t.path("db"))

    # The creates' directory goes after the last of the three rows that
    # use it which runs (WORKLOAD_ROWS may leave out the stats and the
    # renames): else the next round's creates find it, and the passthrough
    # keeps its files' descriptors for the rows after.
    meta_last = ["renames"]

    def meta(t, what):
        d = t.path("meta")
        if what == "creates":
            r = rate(creates, CREATES, d, CREATES)
        elif what == "stats":
            r = rate(stats, CREATES, d, CREATES)
        else:
            r = rate(renames, CREATES, d, CREATES)
        if what == meta_last[0]:
            shutil.rmtree(d)
        return r

    def leftovers(t):
        # What a row that failed on a target may have left there, so that
        # the next rows and rounds start as they would have.
        for name in ("meta", "par", "dirs", "t"):
            shutil.rmtree(t.path(name), ignore_errors=True)
        for name in ("db", "seqb", "job0", "job1", "job2", "job3"):
            if os.path.exists(t.path(name)):
                os.unlink(t.path(name))

    def mkdirs1(t):
        r = rate(mkdirs, MKDIRS, t.path("dirs"), MKDIRS)
        shutil.rmtree(t.path("dirs"))
        return r

    def creates8(t):
        r = rate(parallel_creates, CREATES, t.path("par"), 8, CREATES)
        shutil.rmtree(t.path("par"))
        return r

    vs_raw = [(1, 0.8)]
    small = [(1, 0.5), (2, 1.0)]
    vs_pt = [(2, 1.0)]
    first_write = Row("1 MiB sequential write, O_DIRECT, 1 job", "MB/s", "rate", vs_raw, seq, direct_write=True)
    random_write = Row("4 KiB random write, O_DIRECT", "MB/s", "rate", small,
                       lambda t: rate(random_io, RANDOM_OPS * 4096 / 1e6, t.path("seq"), size, True),
                       direct_write=True)
    meta_rows = [Row("creates, 1 thread", "/s", "rate", vs_pt, lambda t: meta(t, "creates"), nodes=CREATES + 1),
                 Row("stat of new files, 1 thread", "/s", "rate", vs_pt, lambda t: meta(t, "stats"),
                     nodes=CREATES + 1),
                 Row("renames, 1 thread", "/s", "rate", vs_pt, lambda t: meta(t, "renames"), nodes=CREATES + 1)]
    rows = [
        first_write,
        Row("1 MiB sequential read, O_DIRECT, 1 job", "MB/s", "rate", vs_raw,
            lambda t: rate(seq_read, size / 1e6, t.path("seq"), size, True)),
        Row("1 MiB sequential read, buffered, 1 job", "MB/s", "rate", vs_raw, read_buffered),
        Row("4 KiB random read, O_DIRECT", "MB/s", "rate", small,
            lambda t: rate(random_io, RANDOM_OPS * 4096 / 1e6, t.path("seq"), size, False)),
        random_write,
        Row("1 MiB sequential write, buffered, 1 job", "MB/s", "rate", vs_raw, seq_buffered),
        Row("1 MiB sequential write, O_DIRECT, 4 jobs", "MB/s", "rate", [], seq_jobs, direct_write=True),
    ] + meta_rows + [
        Row("creates, 8 threads, own directories", "/s", "rate", vs_pt, creates8, nodes=CREATES + 9),
        Row("mkdirs, 1 thread", "/s", "rate", vs_pt, mkdirs1, nodes=MKDIRS + 1),
        Row("`tar x` of %d entries (%.0f MB)" % (TAR_ENTRIES, tar_bytes / 1e6), "s", "time", [(1, 3.0)], tar_x,
            None if have_tar else "tar", nodes=TAR_ENTRIES + 1),
        Row("sqlite3, %d inserts in transactions of %d" % (INSERTS, PER_TRANSACTION), "s", "time", [(1, 3.0)], sqlite,
            None if have_sqlite else "sqlite3"),
    ]
    only = [w.strip() for w in os.environ.get("WORKLOAD_ROWS", "").split(",") if w.strip()]
    if only:
        for row in rows:
            if not any(w in row.label for w in only) and row.missing is None:
                row.missing = "not picked by WORKLOAD_ROWS"
    meta_last[0] = next((w for w, row in zip(("renames", "stats", "creates"), reversed(meta_rows))
                         if not row.missing), "renames")
    # The passthrough runs with the hard limit of open files as its own
    # (FuseFsTest::mountPassthrough) and keeps one for each node the
    # kernel holds of it.
    pt_nodes = resource.getrlimit(resource.RLIMIT_NOFILE)[1] - PT_SPARE_FDS
    # The sequential file stays from the first row to the random ones,
    # which need it; rows that fail on a target (O_DIRECT refused) show
    # "-" for it.
    for r in range(rounds):
        for row in rows:
            if row.missing:
                continue
            for i, t in enumerate(targets):
                if t.source and row.nodes > pt_nodes:
                    row.skipped[i] = "holds %d nodes, the passthrough may open %d descriptors for them" % (
                        row.nodes, pt_nodes)
                    continue
                row.loads.append(os.getloadavg()[0])
                try:
                    v = row.measure(t)
                except OSError as e:
                    if i == 0 or i == 1:
                        sys.exit("workload_bench: %s on %s: %s" % (row.label, t.name, e))
                    print("workload_bench: %s on %s: %s" % (row.label, t.name, e), file=sys.stderr)
                    if not (t.source and row.direct_write and e.errno == errno.EINVAL):
                        row.failed.setdefault(i, "round %d: %s" % (r + 1, e))
                        leftovers(t)
                    # The reads still have their file where O_DIRECT
                    # writes are refused.
                    if row is first_write:
                        seq_write(t.path("seq"), size, False)
                    continue
                row.figures.setdefault(i, []).append(v)
                print("workload_bench: round %d, %s, %s: %s %s" % (r + 1, row.label, t.name, fmt(v), row.unit),
                      file=sys.stderr, flush=True)
            for i in range(1, len(targets)):
                if len(row.figures.get(i, [])) == r + 1 and len(row.figures.get(0, [])) == r + 1:
                    row.ratios.setdefault(i, []).append(row.figures[0][r] / row.figures[i][r])
            if row is random_write:
                for t in targets:
                    if os.path.exists(t.path("seq")):
                        os.unlink(t.path("seq"))
    for p in (tarball, sql):
        if os.path.exists(p):
            os.unlink(p)

    names = [t.name for t in targets]
    print("| workload | " + " | ".join(names) + " | " + " | ".join("%s/%s" % (names[0], n) for n in names[1:]) +
          " | goal | load |")
    print("|---" * (2 * len(names) + 2) + "|")
    for row in rows:
        if row.missing:
            print("| %s | not measured: %s%s |" % (row.label, row.missing,
                                               "" if row.missing.startswith("not ") else " missing"))
            continue
        cells = []
        for i in range(len(targets)):
            f = row.figures.get(i, [])
            sep = "" if row.unit.startswith("/") else " "
            if i in row.failed:
                cells.append("failed: " + row.failed[i])
            elif i in row.skipped:
                cells.append("not measured: " + row.skipped[i])
            else:
                cells.append(fmt(statistics.median(f)) + sep + row.unit if len(f) == rounds else "-")
        ratios = []
        for i in range(1, len(targets)):
            q = row.ratios.get(i, [])
            ratios.append("%.2f" % statistics.median(q) if len(q) == rounds else "-")
        goals = []
        for i, g in row.goals:
            q = row.ratios.get(i, [])
            if row.kind == "rate":
                want = "at least %.1fx %s" % (g, names[i])
                met = len(q) == rounds and statistics.median(q) >= g
            else:
                want = "within %.0fx %s's time" % (g, names[i])
                met = len(q) == rounds and statistics.median(q) <= g
            if len(q) != rounds:
                goals.append(want + " (no figure of %s)" % names[i])
            else:
                goals.append(want + ("" if met else " (below goal)"))
        load = "%.0f-%.0f" % (min(row.loads), max(row.loads)) if row.loads else "-"
        print("| %s | %s | %s | %s | %s |" % (row.label, " | ".join(cells), " | ".join(ratios),
                                             "; ".join(goals) if goals else "reported", load))
    failed = ["%s on %s (%s)" % (row.label, targets[i].name, why) for row in rows for i, why in row.failed.items()]
    if failed:
        sys.stdout.flush()
        sys.exit("workload_bench: failed: " + "; ".join(failed))


if __name__ == "__main__":
    main()
