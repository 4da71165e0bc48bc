#!/usr/bin/env python3
"""The crash test's check finds each kind of fault it is there for.

The four workloads of tests/support/crashload.py run for a while on a
directory of the machine's own file system, and are ended; the check of
that state finds nothing.  Then each case of the table below damages a
copy of it as a lost fsync, a torn write or a failed step of a workload
would, and the check must report it in its category: a check that went
blind would let every crash cycle pass.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "support"))
import crashload  # noqa: E402

SCRIPT = os.path.join(HERE, "support", "crashload.py")
SEED = "5"
# Acknowledged steps each workload makes in a cycle before it is ended.
STEPS = 40
# A bound on a stuck run only: how long the workloads may all make no step.
STUCK_S = 120


def acks(logdir, kind):
    return sum(1 for w in crashload.log_lines(logdir, kind) if w[0] == "ack")


def make_state(top):
    """Runs the workloads in top/m, logging to top/log, until each has
    acknowledged STEPS steps in each of two cycles; ends them as the test's
    kill ends nothing but the daemon (here there is none: they are ended
    themselves)."""
    mount, logdir = os.path.join(top, "m"), os.path.join(top, "log")
    os.makedirs(mount)
    os.makedirs(logdir)
    for cycle in (1, 2):
        # A cycle's own steps count: under load the cycle before may have
        # gone far past its target before it was ended.
        want = {k: acks(logdir, k) + STEPS for k in crashload.KINDS}
        procs = {k: subprocess.Popen([sys.executable, SCRIPT, "run", k, mount, logdir, SEED, str(cycle)])
                 for k in crashload.KINDS}
        try:
            wait_for_steps(logdir, procs, want)
        finally:
            for p in procs.values():
                end_between_calls(p)
        # What the test's kill adds to the logs, and the end a daemon's
        # death gives each run.
        for k in crashload.KINDS:
            with open(os.path.join(logdir, k + ".log"), "a") as f:
                f.write("kill %d\nend work - ESTALE\n" % cycle)
    return mount, logdir


def wait_for_steps(logdir, procs, want):
    """Until every workload has its acknowledgements; a workload that ends
    or a run where none makes a step for STUCK_S is refused."""
    seen = None
    while True:
        have = {k: acks(logdir, k) for k in crashload.KINDS}
        if all(have[k] >= want[k] for k in crashload.KINDS):
            return
        ended = [k for k, p in procs.items() if p.poll() is not None]
        if ended:
            raise SystemExit("workloads %s ended before their steps (%s):\n%s" %
                             (ended, progress(have, want), "\n".join(log_tail(logdir, k) for k in ended)))
        if have != seen:
            seen, deadline = have, time.monotonic() + STUCK_S
        elif time.monotonic() > deadline:
            raise SystemExit("no workload made a step in %d s (%s)" % (STUCK_S, progress(have, want)))
        time.sleep(0.01)


def progress(have, want):
    return ", ".join("%s %d of %d" % (k, have[k], want[k]) for k in crashload.KINDS)


def log_tail(logdir, kind):
    return "%s.log ends: %s" % (kind, " | ".join(" ".join(w) for w in crashload.log_lines(logdir, kind)[-3:]))


def end_between_calls(p):
    """Ends a workload where a daemon's death would: between two of its
    calls.  A SIGKILL lands inside a call as well, and a write the kernel
    cuts short between two pages leaves a block of two generations, a tear
    no daemon's death gives (its calls fail whole) and that the check
    rightly reports.  A stopped process is between calls: it is stopped,
    then killed.  One that has ended already is only reaped."""
    if p.poll() is None:
        p.send_signal(signal.SIGSTOP)
        _, status = os.waitpid(p.pid, os.WUNTRACED)
        if os.WIFSTOPPED(status):
            p.send_signal(signal.SIGKILL)
        else:
            p.returncode = os.waitstatus_to_exitcode(status)
    p.wait()


def check(mount, logdir):
    out = subprocess.run([sys.executable, SCRIPT, "check", mount, logdir, SEED], capture_output=True,
                         text=True, check=True).stdout
    return [line.split(" ", 2)[1] for line in out.splitlines() if line.startswith("FAIL ")], out


def last_ack(logdir, kind, *first):
    """The words of the last acknowledgement of `kind` (whose first words
    after "ack" are `first`)."""
    found = None
    for w in crashload.log_lines(logdir, kind):
        if w[0] == "ack" and tuple(w[1:1 + len(first)]) == first:
            found = w
    return found


def rewrite(path, at, data):
    with open(path, "r+b") as f:
        f.seek(at)
        f.write(data)


def append_log(logdir, kind, text):
    with open(os.path.join(logdir, kind + ".log"), "a") as f:
        f.write(text)


# ---- the damages: each takes the mount and the log folder

def append_cut(m, log):
    name = last_ack(log, "appends")[1]
    path = os.path.join(m, "appends", name)
    os.truncate(path, os.path.getsize(path) - crashload.record_size(name) - 1)


def append_record_changed(m, log):
    name = last_ack(log, "appends")[1]
    rewrite(os.path.join(m, "appends", name), 7, b"\xff")


def append_file_gone(m, log):
    os.unlink(os.path.join(m, "appends", last_ack(log, "appends")[1]))


def overwrite_older(m, log):
    _, i, g = last_ack(log, "overwrites")
    rewrite(os.path.join(m, "overwrites", "over"), int(i) * crashload.OVER_BLOCK,
            crashload.over_block(SEED, int(i), int(g) - 1))


def overwrite_mixed(m, log):
    _, i, g = last_ack(log, "overwrites")
    half = crashload.OVER_BLOCK // 2
    rewrite(os.path.join(m, "overwrites", "over"), int(i) * crashload.OVER_BLOCK + half,
            crashload.over_block(SEED, int(i), int(g) - 1)[half:])


def replace_older(m, log):
    _, name, g = last_ack(log, "replace")
    with open(os.path.join(m, "replace", name), "wb") as f:
        f.write(crashload.replace_content(SEED, name, int(g) - 1))


def replace_cut(m, log):
    name = last_ack(log, "replace")[1]
    path = os.path.join(m, "replace", name)
    os.truncate(path, os.path.getsize(path) // 2)


def replace_gone(m, log):
    os.unlink(os.path.join(m, "replace", last_ack(log, "replace")[1]))


def tree_entries(log):
    """The entries of the trees' acknowledged steps, less those of the step
    the end cut short."""
    model = crashload.TreeModel(crashload.log_lines(log, "trees"))
    return {p: v for p, v in model.entries.items() if not model.is_touched(p)}


def tree_file_gone(m, log):
    f = next(p for p, v in sorted(tree_entries(log).items()) if v != "d")
    os.unlink(os.path.join(m, "trees", f))


def tree_name_back(m, log):
    os.mkdir(os.path.join(m, "trees", "never-made"))


def tree_foreign_bytes(m, log):
    f, v = next((p, v) for p, v in sorted(tree_entries(log).items()) if v != "d" and v[1] > 0)
    first = crashload.data(SEED, "t/" + v[2], 1)
    rewrite(os.path.join(m, "trees", f), 0, b"\x02" if first == b"\x01" else b"\x01")


def step_failed_before_kill(m, log):
    append_log(log, "replace", "start 3 1\nrun 3\nend work - EIO\nkill 3\n")


def step_failed_after_kill(m, log):
    append_log(log, "appends", "start 3 1\nrun 3\nkill 3\nend work - ENOSPC\n")


def removal_refused_twice(m, log):
    f = next(p for p, v in sorted(tree_entries(log).items()) if v != "d")
    append_log(log, "trees", "start 3 1\nbegin unlink %s\nstuck %s ENOENT unlink\nstart 4 1\n"
                             "stuck %s EEXIST retry\nrun 4\n" % (f, f, f))


CASES = [
    ("an append's acknowledged records cut", append_cut, "acked"),
    ("a byte of an acknowledged record changed", append_record_changed, "acked"),
    ("an append file gone", append_file_gone, "acked"),
    ("a block back at the generation before the acknowledged one", overwrite_older, "acked"),
    ("a block of two generations", overwrite_mixed, "torn"),
    ("a replaced file back at the generation before", replace_older, "acked"),
    ("a replaced file cut in half", replace_cut, "torn"),
    ("a replaced file gone", replace_gone, "acked"),
    ("a tree's acknowledged file gone", tree_file_gone, "acked"),
    ("a name no tree step left", tree_name_back, "acked"),
    ("a tree file with bytes of something else", tree_foreign_bytes, "torn"),
    ("a step that failed before the kill", step_failed_before_kill, "fault"),
    ("a step that failed after the kill, not with the death's error", step_failed_after_kill, "fault"),
    ("a removal refused, also after a restart", removal_refused_twice, "unremovable"),
]


def main():
    failed = 0
    # The test's own directory (ctest runs it in its build folder), not
    # the host's shared /tmp.
    with tempfile.TemporaryDirectory(prefix="crashload-", dir=os.getcwd()) as top:
        base = os.path.join(top, "base")
        mount, logdir = make_state(base)
        found, out = check(mount, logdir)
        if found:
            print("the undamaged state shows faults:\n" + out)
            return 1
        for i, (what, damage, category) in enumerate(CASES):
            case = os.path.join(top, "case%d" % i)
            shutil.copytree(base, case)
            m, log = os.path.join(case, "m"), os.path.join(case, "log")
            damage(m, log)
            found, out = check(m, log)
            ok = category in found
            failed += not ok
            print("%s %s: expected %s, found %s" % ("ok  " if ok else "FAIL", what, category, found or "nothing"))
            if not ok:
                print(out)
            shutil.rmtree(case)
    print("%d of %d cases found" % (len(CASES) - failed, len(CASES)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
