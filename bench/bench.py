#!/usr/bin/env python3
"""Times zibex against GNU tar, bsdtar and busybox tar on generated archives.

Archives live on tmpfs (/dev/shm), extraction goes to tmpfs, standard output to
/dev/null. Each round runs every tool once through hyperfine, so slow drifts of a
shared machine hit all tools alike; medians and ratios to GNU tar come from the rounds.
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def make_tree(path, files, dirs, low, high, seed):
    rng = random.Random(seed)
    chunk = rng.randbytes(64 * 1024)
    for i in range(files):
        d = os.path.join(path, "d%04d" % (i % dirs))
        os.makedirs(d, exist_ok=True)
        size = rng.randint(low, high)
        start = rng.randrange(len(chunk) - size) if size < len(chunk) else 0
        with open(os.path.join(d, "f%06d.bin" % i), "wb") as f:
            f.write(chunk[start:start + size] if size < len(chunk) else chunk * (size // len(chunk)))


def make_archive(work, name, build):
    archive = os.path.join(work, name + ".tar")
    if os.path.exists(archive):
        return archive
    tree = os.path.join(work, name + "-src")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    build(tree)
    subprocess.run(["tar", "--format=ustar", "--sort=name", "--owner=0", "--group=0",
                    "--mtime=2026-01-01", "-cf", archive, "-C", tree, "."], check=True)
    shutil.rmtree(tree)
    return archive


def workloads(work):
    small = make_archive(work, "small", lambda t: make_tree(t, 20000, 1000, 100, 16 * 1024, 1))
    many = make_archive(work, "many", lambda t: make_tree(t, 100000, 100, 0, 2048, 2))

    def large_tree(t):
        block = random.Random(3).randbytes(1 << 20)
        for i in range(4):
            with open(os.path.join(t, "large%d.bin" % i), "wb") as f:
                for _ in range(256):
                    f.write(block)
    large = make_archive(work, "large", large_tree)
    return [("extract 20,000 files of 0.1-16 KiB in 1,000 dirs", "x", small),
            ("extract 100,000 files of 0-2 KiB", "x", many),
            ("extract 4 files of 256 MiB", "x", large),
            ("list the 100,000-entry archive", "t", many)]


def tools(zibex, op):
    if op == "t":
        return [("GNU tar", ["tar", "-tf"]), ("zibex", [zibex, "d"]),
                ("bsdtar", ["bsdtar", "-tf"]), ("busybox", ["busybox", "tar", "-tf"])]
    return [("GNU tar", ["tar", "-xf"]),
            ("GNU tar, no restore", ["tar", "--no-same-owner", "--no-same-permissions",
                                     "--touch", "-xf"]),
            ("zibex", [zibex, "x"]),
            # Restricted to one core, zibex writes its files one at a time.
            ("zibex, one core", ["taskset", "-c", "0", zibex, "x"]),
            ("bsdtar", ["bsdtar", "-xf"]),
            ("busybox", ["busybox", "tar", "-xf"])]


def time_round(out, commands):
    """One hyperfine run of every command, each after emptying the output directory."""
    result = os.path.join(out, "..", "round.json")
    args = ["hyperfine", "-N", "--runs", "1", "--style", "none", "--export-json", result,
            "--prepare", "find . -mindepth 1 -delete"]
    args += [" ".join(c) for c in commands]
    subprocess.run(args, cwd=out, check=True, stdout=subprocess.DEVNULL)
    with open(result) as f:
        return [r["times"][0] for r in json.load(f)["results"]]


def peak_memory_kib(out, command):
    shutil.rmtree(out)
    os.makedirs(out)
    run = subprocess.run(["/usr/bin/time", "-v"] + command, cwd=out, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    for line in run.stderr.splitlines():
        if "Maximum resident set size" in line:
            return int(line.split(":")[1])
    return 0


def syscalls(out, command):
    shutil.rmtree(out)
    os.makedirs(out)
    summary = os.path.join(out, "..", "strace.txt")
    subprocess.run(["strace", "-c", "-f", "-o", summary] + command, cwd=out,
                   stdout=subprocess.DEVNULL, check=False)
    with open(summary) as f:
        for line in f:
            if line.strip().endswith("total"):
                return int(line.split()[3])
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--work", default="/dev/shm/zibex-bench")
    parser.add_argument("--zibex", default=os.path.join(ROOT, "build-bench", "zibex"))
    parser.add_argument("--only", help="run only workloads whose title contains this")
    args = parser.parse_args()
    if not os.path.exists(args.zibex):
        subprocess.run(["cmake", "-S", ROOT, "-B", os.path.dirname(args.zibex),
                        "-DBUILD_TESTING=OFF", "-DCMAKE_BUILD_TYPE=Release"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", os.path.dirname(args.zibex)], check=True,
                       stdout=subprocess.DEVNULL)
    os.makedirs(args.work, exist_ok=True)
    out = os.path.join(args.work, "out")
    os.makedirs(out, exist_ok=True)
    print("| workload | tool | median ms | min-max ms | ratio to GNU tar | peak KiB | syscalls an entry |")
    print("|---|---|---|---|---|---|---|")
    for title, op, archive in workloads(args.work):
        if args.only and args.only not in title:
            continue
        commands = [(name, cmd + [archive]) for name, cmd in tools(args.zibex, op)]
        entries = len(subprocess.run(["tar", "-tf", archive], check=True, capture_output=True,
                                     text=True).stdout.splitlines())
        times = [[] for _ in commands]
        for _ in range(args.rounds):
            for i, t in enumerate(time_round(out, [c for _, c in commands])):
                times[i].append(t)
        reference = statistics.median(times[0])
        for (name, command), samples in zip(commands, times):
            median = statistics.median(samples)
            print("| %s | %s | %.1f | %.1f-%.1f | %.2f | %d | %.1f |" % (
                title, name, median * 1e3, min(samples) * 1e3, max(samples) * 1e3,
                median / reference, peak_memory_kib(out, command),
                syscalls(out, command) / entries))
            sys.stdout.flush()
    shutil.rmtree(out)


if __name__ == "__main__":
    main()
