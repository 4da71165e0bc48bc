#!/usr/bin/env python3
"""The workloads' driver (tests/workload_bench.py) never turns a failed
reference run into a figure.

It runs on three directories of the machine's own file system standing
for Kova, the raw floor and the passthrough (the third with a source, as a
FUSE target has): a passthrough whose rows fail shows the failure and its
reason in its cell and fails the run once the table is printed; a row
holding more nodes than the passthrough may keep descriptors for is not
measured on it, and says why; rows picked without the ones that remove
their directory still run round after round.
"""

import os
import resource
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "workload_bench.py")


def run(top, rows, rounds, pt_dir=None, nofile=None):
    dirs = [os.path.join(top, n) for n in ("kova", "raw", "pt", "src")]
    for d in dirs:
        os.makedirs(d, exist_ok=True)
    env = dict(os.environ, WORKLOAD_ROWS=rows, TMPDIR=top)

    def limit():
        if nofile:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

    r = subprocess.run([sys.executable, DRIVER, str(rounds), "4", "Kova=" + dirs[0], "raw=" + dirs[1],
                        "passthrough=%s:%s" % (pt_dir or dirs[2], dirs[3])],
                       env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limit, timeout=600)
    return r.returncode, r.stdout.decode(), r.stderr.decode(), dirs


def row_of(out, label):
    for line in out.splitlines():
        if line.startswith("| " + label + " |"):
            return [c.strip() for c in line.strip("|").split("|")]
    return None


def main():
    failures = []

    def check(what, ok, out, err):
        if not ok:
            failures.append("%s\n--- stdout\n%s--- stderr\n%s" % (what, out, err[-2000:]))

    with tempfile.TemporaryDirectory() as top:
        # The passthrough's directory is a plain file: each of its mkdirs
        # rows fails, the others' figures stand.
        blocked = os.path.join(top, "blocked")
        open(blocked, "w").close()
        rc, out, err, _ = run(os.path.join(top, "a"), "mkdirs", 1, pt_dir=blocked)
        cells = row_of(out, "mkdirs, 1 thread")
        check("a failed passthrough fails the run", rc != 0, out, err)
        check("its cell gives the failure and why",
              cells is not None and cells[3].startswith("failed: round 1: ") and "blocked" in cells[3], out, err)
        check("the other targets keep their figures", cells is not None and cells[1].endswith("/s")
              and cells[2].endswith("/s"), out, err)
        check("the run's error names the row and the target",
              "workload_bench: failed: mkdirs, 1 thread on passthrough" in err, out, err)

        # Fewer descriptors than the row's 2,001 nodes.
        rc, out, err, _ = run(os.path.join(top, "b"), "mkdirs", 1, nofile=1500)
        cells = row_of(out, "mkdirs, 1 thread")
        check("a row too big for the passthrough's descriptors is no failure", rc == 0, out, err)
        check("its cell says why it was not measured",
              cells is not None and cells[3].startswith("not measured: holds 2001 nodes"), out, err)

        # The creates without the stats and renames that remove their
        # directory, two rounds.
        rc, out, err, dirs = run(os.path.join(top, "c"), "creates", 2)
        cells = row_of(out, "creates, 1 thread")
        check("creates picked alone run two rounds", rc == 0 and cells is not None and cells[3].endswith("/s"),
              out, err)
        check("and leave no directory behind", not any(os.path.exists(os.path.join(d, "meta")) for d in dirs[:3]),
              out, err)

    for f in failures:
        print("FAILED: " + f)
    print("%d of 8 checks failed" % len(failures) if failures else "all 8 checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
