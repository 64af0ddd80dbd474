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
import tarfile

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


def make_directories_archive(work, count, parents):
    """Directory entries only, mode 0750 and a date each, as Python's tarfile writes them:
    the parents first, then the rest spread over them."""
    archive = os.path.join(work, "directories.tar")
    if os.path.exists(archive):
        return archive
    with tarfile.open(archive + ".part", "w", format=tarfile.USTAR_FORMAT) as tar:
        for i in range(count):
            name = "p%03d" % i if i < parents else "p%03d/d%06d" % (i % parents, i)
            info = tarfile.TarInfo(name)
            info.type = tarfile.DIRTYPE
            info.mode = 0o750
            info.mtime = 1700000000 + i
            tar.addfile(info)
    os.rename(archive + ".part", archive)
    return archive


def unkeyed_slot_bits(name):
    """The slot hash zibex's record of made directories once had, unkeyed: names crafted
    against it fell in one run of slots."""
    mask = (1 << 64) - 1
    h = (14695981039346656037 * 1099511628211) & mask
    for c in name.encode():
        h = ((h ^ c) * 1099511628211) & mask
    return ((h * 0x9e3779b97f4a7c15) & mask) >> 32


def make_named_directories_archive(work, count, crafted):
    """Directory entries of five letters at the top: random, or crafted so that the
    unkeyed hash put them all in the first 64th of its slots."""
    archive = os.path.join(work, "%s-names.tar" % ("crafted" if crafted else "random"))
    if os.path.exists(archive):
        return archive
    rng = random.Random(4)
    names = set()
    while len(names) < count:
        name = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(5))
        if not crafted or unkeyed_slot_bits(name) >> 26 == 0:
            names.add(name)
    with tarfile.open(archive + ".part", "w", format=tarfile.USTAR_FORMAT) as tar:
        for name in sorted(names):
            info = tarfile.TarInfo(name)
            info.type = tarfile.DIRTYPE
            info.mode = 0o755
            tar.addfile(info)
    os.rename(archive + ".part", archive)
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
    directories = make_directories_archive(work, 200000, 100)
    crafted = make_named_directories_archive(work, 60000, True)
    random_names = make_named_directories_archive(work, 60000, False)
    return [("extract 20,000 files of 0.1-16 KiB in 1,000 dirs", "x", small),
            ("extract 20,000 files over the tree of the same archive", "over", small),
            ("extract 100,000 files of 0-2 KiB", "x", many),
            ("extract 4 files of 256 MiB", "x", large),
            ("extract 200,000 directories under 100 parents", "x", directories),
            ("extract 60,000 directories of random names", "x", random_names),
            ("extract 60,000 directories of names crafted against an unkeyed hash", "x", crafted),
            ("list the 100,000-entry archive", "t", many),
            ("list the 20,000-file archive", "t", small)]


def make_source_tree(path, seed):
    """About 10,000 text files, 150 MiB, that gzip -6 compresses about 4:1: lines of
    identifiers, keywords and numbers, some repeated as code repeats them, cut from a
    16 MiB text."""
    rng = random.Random(seed)
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz_") for _ in range(rng.randint(2, 12)))
             for _ in range(1000)]
    words += ["if", "for", "return", "const", "int", "char", "(", ")", "{", "}", ";", "=", "+",
              "->", "std::", "0", "1", "nullptr", "//"]
    lines = []
    size = 0
    while size < 16 << 20:
        if len(lines) > 50 and rng.random() < 0.3:
            line = lines[-rng.randint(1, 50)]
        else:
            line = " " * (2 * rng.randint(0, 4)) + " ".join(
                rng.choice(words) if rng.random() < 0.95 else str(rng.randint(0, 999))
                for _ in range(rng.randint(1, 12))) + "\n"
        lines.append(line)
        size += len(line)
    text = "".join(lines).encode()
    for i in range(10000):
        d = os.path.join(path, "src%03d" % (i % 300), "mod%02d" % (i % 7))
        os.makedirs(d, exist_ok=True)
        length = rng.randint(1, 30000)
        start = rng.randrange(len(text) - length)
        with open(os.path.join(d, "file%05d.cc" % i), "wb") as f:
            f.write(text[start:start + length])


COMPRESSORS = {".gz": ["gzip", "-6"], ".xz": ["xz", "-6", "-T2"], ".zst": ["zstd", "-q", "-3"],
               ".bz2": ["bzip2", "-9"]}


def compressed(archive, suffix):
    path = archive + suffix
    if not os.path.exists(path):
        with open(path + ".part", "wb") as out:
            subprocess.run(COMPRESSORS[suffix] + ["-c", archive], stdout=out, check=True)
        os.rename(path + ".part", path)
    return path


def damaged_bz2(path):
    """The .tar.bz2 with one byte in the middle of its second block changed: what damage
    costs on every core against one."""
    damaged = path[:-len(".bz2")] + "-damaged.bz2"
    if not os.path.exists(damaged):
        with open(path, "rb") as f:
            data = bytearray(f.read())
        head = int.from_bytes(data[:4 << 20], "big")
        bits = bin(head)[2:].zfill(len(data[:4 << 20]) * 8)
        magic = bin(0x314159265359)[2:].zfill(48)
        first = bits.find(magic, 32)
        second = bits.find(magic, first + 48)
        third = bits.find(magic, second + 48)
        middle = (second + third) // 16
        data[middle] ^= 0x21
        with open(damaged + ".part", "wb") as out:
            out.write(data)
        os.rename(damaged + ".part", damaged)
    return damaged


def compressed_workloads(work):
    source = make_archive(work, "source", lambda t: make_source_tree(t, 4))
    bomb = os.path.join(work, "bomb.tar.gz")
    if not os.path.exists(bomb):
        # One file of 1 GiB of zeros: about 1 MiB compressed.
        with open(bomb, "wb") as out:
            gzip = subprocess.Popen(["gzip", "-9"], stdin=subprocess.PIPE, stdout=out)
            info = tarfile.TarInfo("zeros")
            info.size = 1 << 30
            gzip.stdin.write(info.tobuf(tarfile.USTAR_FORMAT))
            for _ in range(1024):
                gzip.stdin.write(bytes(1 << 20))
            gzip.stdin.write(bytes(1024))
            gzip.stdin.close()
            gzip.wait()
    bomb_bz2 = os.path.join(work, "bomb.tar.bz2")
    if not os.path.exists(bomb_bz2):
        # The same 1 GiB of zeros in bzip2's blocks: about 800 bytes, each block 45 MB out.
        with open(bomb_bz2 + ".part", "wb") as out:
            subprocess.run(["sh", "-c", "gzip -dc %s | bzip2 -9" % bomb], stdout=out, check=True)
        os.rename(bomb_bz2 + ".part", bomb_bz2)
    return [("extract the source tree, .tar.gz", "x", compressed(source, ".gz")),
            ("list the source tree, .tar.gz", "t", compressed(source, ".gz")),
            ("extract the source tree, .tar.zst", "x", compressed(source, ".zst")),
            ("extract the source tree, .tar.xz (xz -T2: blocks)", "x", compressed(source, ".xz")),
            ("extract the source tree, .tar.bz2", "x", compressed(source, ".bz2")),
            ("list the source tree, .tar.bz2", "t", compressed(source, ".bz2")),
            ("list the source tree, .tar.bz2, its second block damaged", "t",
             damaged_bz2(compressed(source, ".bz2"))),
            ("extract the source tree, plain", "x", source),
            ("list 1 GiB of zeros in 1 MiB, .tar.gz", "t", bomb),
            ("list 1 GiB of zeros, .tar.bz2", "t", bomb_bz2)]


def tools(zibex, op, archive=""):
    if archive.endswith(".gz"):
        # GNU tar runs the compressor as a child process: gzip, or Intel's igzip.
        flag = "-tf" if op == "t" else "-xf"
        return [("GNU tar", ["tar", flag]), ("GNU tar -I igzip", ["tar", "-I", "igzip", flag]),
                ("zibex", [zibex, "d" if op == "t" else "x"]), ("bsdtar", ["bsdtar", flag])]
    if archive.endswith(".bz2"):
        # lbzip2 decodes bzip2's blocks on every core.
        flag = "-tf" if op == "t" else "-xf"
        return [("GNU tar", ["tar", flag]), ("GNU tar -I lbzip2", ["tar", "-I", "lbzip2", flag]),
                ("zibex", [zibex, "d" if op == "t" else "x"]),
                ("zibex, one core", ["taskset", "-c", "0", zibex, "d" if op == "t" else "x"]),
                ("bsdtar", ["bsdtar", flag])]
    if archive.endswith((".xz", ".zst")):
        flag = "-tf" if op == "t" else "-xf"
        return [("GNU tar", ["tar", flag]), ("zibex", [zibex, "d" if op == "t" else "x"]),
                ("bsdtar", ["bsdtar", flag])]
    if op == "t":
        return [("GNU tar", ["tar", "-tf"]), ("zibex", [zibex, "d"]),
                ("bsdtar", ["bsdtar", "-tf"]), ("busybox", ["busybox", "tar", "-tf"])]
    return [("GNU tar", ["tar", "-xf"]),
            # The work zibex does: modes and dates restored, owners not.
            ("GNU tar, modes and dates", ["tar", "--no-same-owner", "-xf"]),
            ("GNU tar, no restore", ["tar", "--no-same-owner", "--no-same-permissions",
                                     "--touch", "-xf"]),
            ("zibex", [zibex, "x"]),
            # Restricted to one core, zibex writes its files one at a time.
            ("zibex, one core", ["taskset", "-c", "0", zibex, "x"]),
            ("bsdtar", ["bsdtar", "-xf"]),
            ("busybox", ["busybox", "tar", "-xf"])]


def with_before(tools_list, zibex, before):
    """Each zibex row followed by the same command run by the binary before, for one run to
    show both."""
    if not before:
        return tools_list
    rows = []
    for name, command in tools_list:
        rows.append((name, command))
        if name.startswith("zibex"):
            rows.append((name + ", before", [before if word == zibex else word for word in command]))
    return rows


def prepare_command(archive, over):
    """Empties the output directory; for an update, extracts the archive there first."""
    empty = "find . -mindepth 1 -delete"
    return "sh -c '%s && tar -xf %s'" % (empty, archive) if over else empty


def time_round(out, commands, archive, over):
    """One hyperfine run of every command, each after preparing the output directory:
    wall, user and system seconds of each."""
    result = os.path.join(out, "..", "round.json")
    args = ["hyperfine", "-N", "--runs", "1", "--style", "none", "--export-json", result,
            "--prepare", prepare_command(archive, over)]
    if "damaged" in archive:
        args.append("--ignore-failure")
    args += [" ".join(c) for c in commands]
    subprocess.run(args, cwd=out, check=True, stdout=subprocess.DEVNULL)
    with open(result) as f:
        return [(r["times"][0], r["user"], r["system"]) for r in json.load(f)["results"]]


def prepare(out, archive, over):
    shutil.rmtree(out)
    os.makedirs(out)
    if over:
        subprocess.run(["tar", "-xf", archive], cwd=out, check=True)


def peak_memory_kib(out, command, archive, over):
    prepare(out, archive, over)
    run = subprocess.run(["/usr/bin/time", "-v"] + command, cwd=out, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    for line in run.stderr.splitlines():
        if "Maximum resident set size" in line:
            return int(line.split(":")[1])
    return 0


def syscalls(out, command, archive, over):
    prepare(out, archive, over)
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
    parser.add_argument("--work", default=None,
                        help="where archives are made and extracted (tmpfs by default)")
    parser.add_argument("--zibex", default=os.path.join(ROOT, "build-bench", "zibex"))
    parser.add_argument("--only", help="run only workloads whose title contains this")
    parser.add_argument("--before", help="a second zibex binary (built from main, say), timed "
                        "beside the first in the same rounds")
    parser.add_argument("--compressed", action="store_true",
                        help="the compressed workloads (a source tree as .tar.gz, .zst, .xz, .bz2)")
    args = parser.parse_args()
    # The commands run in the output directory.
    args.zibex = os.path.abspath(args.zibex)
    args.before = args.before and os.path.abspath(args.before)
    if not os.path.exists(args.zibex):
        subprocess.run(["cmake", "-S", ROOT, "-B", os.path.dirname(args.zibex),
                        "-DBUILD_TESTING=OFF", "-DCMAKE_BUILD_TYPE=Release"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", os.path.dirname(args.zibex)], check=True,
                       stdout=subprocess.DEVNULL)
    if args.work is None:
        args.work = "/dev/shm/zibex-bench" + ("-compressed" if args.compressed else "")
    os.makedirs(args.work, exist_ok=True)
    out = os.path.join(args.work, "out")
    os.makedirs(out, exist_ok=True)
    print("| workload | tool | median ms | min-max ms | ratio to GNU tar | CPU ms (user+sys) "
          "| peak KiB | syscalls an entry |")
    print("|---|---|---|---|---|---|---|---|")
    chosen = compressed_workloads(args.work) if args.compressed else workloads(args.work)
    for title, op, archive in chosen:
        if args.only and args.only not in title:
            continue
        over = op == "over"
        op = "x" if over else op
        commands = [(name, cmd + [archive]) for name, cmd in
                    with_before(tools(args.zibex, op, archive), args.zibex, args.before)]
        # A damaged archive's entries before the damage.
        entries = max(1, len(subprocess.run(["tar", "-tf", archive], check="damaged" not in archive,
                                            capture_output=True, text=True).stdout.splitlines()))
        times = [[] for _ in commands]
        cpu = [[] for _ in commands]
        for _ in range(args.rounds):
            for i, (wall, user, system) in enumerate(
                    time_round(out, [c for _, c in commands], archive, over)):
                times[i].append(wall)
                cpu[i].append(user + system)
        reference = statistics.median(times[0])
        for (name, command), samples, cpu_samples in zip(commands, times, cpu):
            median = statistics.median(samples)
            print("| %s | %s | %.1f | %.1f-%.1f | %.2f | %.1f | %d | %.1f |" % (
                title, name, median * 1e3, min(samples) * 1e3, max(samples) * 1e3,
                median / reference, statistics.median(cpu_samples) * 1e3,
                peak_memory_kib(out, command, archive, over),
                syscalls(out, command, archive, over) / entries))
            sys.stdout.flush()
    shutil.rmtree(out)


if __name__ == "__main__":
    main()
