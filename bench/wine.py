#!/usr/bin/env python3
"""Measures zibex.exe under Wine: the Wine server's requests an entry, and times.

Requests: each run is traced with WINEDEBUG=+server (the trace is the server's standard
error; the server is ended with wineserver -k between runs), on archives of 200 and 2,200
files, so that the difference, over 2,000 entries, leaves out start-up. Standard output
goes to a file, to /dev/null (which Wine makes a character device, as NUL is on Windows),
then to a terminal (script), which Wine makes a console. Times: medians of --rounds runs
(a persistent server, started first) of listing the benchmark's 20,000-file archive
(bench.py) to a file and to /dev/null, and extracting it on the pool (output to a file and
to /dev/null) and on one core (taskset -c 0), with the CPU time of zibex.exe and of the
server beside the wall time.
"""
import argparse
import collections
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

ROOT = bench.ROOT
# "0024: ioctl( handle=0008, code=IOCTL_CONDRV_GET_MODE, ... )"; replies are "name() = ...".
REQUEST = re.compile(r"^[0-9a-f]{4}: ([a-z_]+)\( (.*)$")


def wine_environment(prefix, trace):
    env = dict(os.environ, WINEPREFIX=prefix, WINEDLLOVERRIDES="mscoree,mshtml=",
               LC_ALL="C.UTF-8", WINEDEBUG="+server" if trace else "-all")
    return env


def kill_server(env):
    subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL, check=False)
    subprocess.run(["wineserver", "-w"], env=env, stderr=subprocess.DEVNULL, check=False)


def requests(wine, exe, op, archive, out, prefix, output):
    """The server requests of one run, by name (ioctls by their code), from a fresh server;
    standard output (output) a file, /dev/null, or a terminal (script), Wine's console."""
    env = wine_environment(prefix, True)
    kill_server(env)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    trace = os.path.abspath(os.path.join(out, "..", "trace.txt"))
    command = [wine, exe, op, archive]
    if output == "console":
        command = ["script", "-qec", " ".join(command) + " 2> " + trace, "/dev/null"]
    sink = os.devnull if output == "nul" else os.path.join(out, "..", "stdout.txt")
    with open(trace, "w") as err, open(sink, "w") as stdout:
        subprocess.run(command, cwd=out, env=env, stdout=stdout, stderr=err,
                       stdin=subprocess.DEVNULL, check=False)
        kill_server(env)
    # Only zibex.exe's own: the first process, and the threads it starts in itself (not
    # those of the console's host, say).
    counts = collections.Counter()
    threads, starting = set(), set()
    with open(trace, errors="replace") as f:
        for line in f:
            thread = line[:4]
            if not threads:
                first = re.match(r"^([0-9a-f]{4}): init_first_thread\(\) = 0", line)
                if first:
                    threads.add(first.group(1))
                continue
            if thread not in threads:
                continue
            if line[6:].startswith("new_thread( process=ffffffff"):
                starting.add(thread)
            started = re.match(r"^[0-9a-f]{4}: new_thread\(\) = 0 \{ tid=([0-9a-f]{4})", line)
            if started and thread in starting:
                threads.add(started.group(1))
                starting.discard(thread)
            match = REQUEST.match(line)
            if not match:
                continue
            name = match.group(1)
            code = re.search(r"code=([A-Z_0-9]+)", match.group(2))
            counts[name + ":" + code.group(1) if code else name] += 1
    return counts


def per_entry(wine, exe, op, small, large, entries, out, prefix, output):
    before = requests(wine, exe, op, small, out, prefix, output)
    after = requests(wine, exe, op, large, out, prefix, output)
    names = set(before) | set(after)
    diff = {n: (after[n] - before[n]) / entries for n in names}
    return sum(diff.values()), {n: v for n, v in diff.items() if abs(v) >= 0.05}


def server_cpu(env):
    """CPU seconds the wineserver of this prefix has used so far."""
    pids = subprocess.run(["pgrep", "-x", "wineserver(32|64)?"], capture_output=True,
                          text=True).stdout
    total = 0.0
    for pid in pids.split():
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if ("WINEPREFIX=" + env["WINEPREFIX"]).encode() not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except OSError:
            continue
    return total


def timed(command, out, env, check=True, over=None, nul=False):
    """With over, an archive that GNU tar first extracts where the command will; with nul,
    standard output to /dev/null (NUL), else to a file."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    if over:
        subprocess.run(["tar", "-xf", over], cwd=out, check=True)
    server_before = server_cpu(env)
    start = time.monotonic()
    sink = os.devnull if nul else os.path.join(out, "..", "stdout.txt")
    with open(sink, "w") as stdout:
        process = subprocess.Popen(command, cwd=out, env=env, stdout=stdout)
        _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    if check and status != 0:
        sys.exit("failed: %s" % " ".join(command))
    return wall, usage.ru_utime + usage.ru_stime, server_cpu(env) - server_before


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe", nargs="+", help="zibex.exe builds to compare (label=path)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--work", default="/dev/shm/zibex-wine-bench")
    parser.add_argument("--wine", default=shutil.which("wine64") or "/usr/lib/wine/wine64")
    parser.add_argument("--prefix", default=os.path.join(ROOT, "build-wine-bench", "prefix"))
    parser.add_argument("--skip-times", action="store_true")
    parser.add_argument("--skip-requests", action="store_true")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    os.makedirs(args.prefix, exist_ok=True)
    out = os.path.join(args.work, "wine-out")
    small = bench.make_archive(args.work, "small", lambda t: bench.make_tree(
        t, 20000, 1000, 100, 16 * 1024, 1))
    # Only files, no directory entries, for counting: every entry is a file.
    counted = []
    for files in (200, 2200):
        archive = os.path.join(args.work, "count-%d.tar" % files)
        if not os.path.exists(archive):
            tree = archive + "-src"
            shutil.rmtree(tree, ignore_errors=True)
            bench.make_tree(tree, files, 10, 100, 4096, 4)
            names = sorted(os.path.relpath(os.path.join(d, f), tree)
                           for d, _, fs in os.walk(tree) for f in fs)
            subprocess.run(["tar", "--format=ustar", "-cf", archive, "-C", tree] + names,
                           check=True)
            shutil.rmtree(tree)
        counted.append(archive)
    builds = [e.split("=", 1) if "=" in e else (e, e) for e in args.exe]
    builds = [(label, os.path.abspath(exe)) for label, exe in builds]

    print("| build | output | requests a listed entry | requests an extracted file | most |")
    print("|---|---|---|---|---|")
    for label, exe in builds if not args.skip_requests else []:
        for output in ("file", "nul", "console"):
            row = []
            for op in ("d", "x"):
                total, by_name = per_entry(args.wine, exe, op, counted[0], counted[1], 2000, out,
                                           args.prefix, output)
                top = sorted(by_name.items(), key=lambda kv: -kv[1])[:5]
                row.append((total, ", ".join("%s %.1f" % kv for kv in top)))
            print("| %s | %s | %.1f | %.1f | listing: %s; extraction: %s |" % (
                label, output, row[0][0], row[1][0], row[0][1],
                row[1][1]))
            sys.stdout.flush()
    if args.skip_times:
        return

    env = wine_environment(args.prefix, False)
    kill_server(env)
    subprocess.run(["wineserver", "-p"], env=env, check=True)
    try:
        print()
        print("| build | workload | median ms | min-max ms | zibex CPU ms | wineserver CPU ms |")
        print("|---|---|---|---|---|---|")
        work = [("list the 20,000-file archive to a file", [], "d", False, False),
                ("list the 20,000-file archive to NUL", [], "d", False, True),
                ("extract 20,000 files, on the pool", [], "x", False, False),
                ("extract 20,000 files, on the pool, output to NUL", [], "x", False, True),
                ("extract 20,000 files, one core", ["taskset", "-c", "0"], "x", False, False),
                ("extract 20,000 files over their own tree", [], "x", True, False)]
        for label, exe in builds:
            timed([args.wine, exe, "d", small], out, env, False)  # warm: prefix, page cache
            for title, prefix, op, over, nul in work:
                runs = [timed(prefix + [args.wine, exe, op, small], out, env,
                              over=small if over else None, nul=nul)
                        for _ in range(args.rounds)]
                walls = [r[0] for r in runs]
                print("| %s | %s | %.0f | %.0f-%.0f | %.0f | %.0f |" % (
                    label, title, statistics.median(walls) * 1e3, min(walls) * 1e3,
                    max(walls) * 1e3, statistics.median(r[1] for r in runs) * 1e3,
                    statistics.median(r[2] for r in runs) * 1e3))
                sys.stdout.flush()
    finally:
        kill_server(env)
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
