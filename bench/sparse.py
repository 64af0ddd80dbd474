#!/usr/bin/env python3
"""Measures zibex on sparse files against GNU tar.

1. Peak memory (/usr/bin/time -v) listing and extracting archives whose maps announce
   1,000,000 regions: a pax 1.0 map that says so in its first line, and GNU type S and
   pax 0.1 maps that hold them all (zero-length regions, so the archives stay small).
   zibex refuses them all as damaged: past its bound of 262,144 regions. A map at the
   bound, 262,144 regions of one byte, is extracted, for the memory a real one costs.
2. Extraction of a 1 GiB sparse file holding 1 MiB of data, in 256 runs of 4 KiB, as
   GNU tar -S writes it (GNU and pax 1.0 forms): wall time (median of the rounds) and the
   blocks the file takes (stat), zibex against GNU tar.

Archives and output go to a directory on the file system given (default /tmp: tmpfs has
holes too, but a disk shows what a user gets). Needs GNU tar and /usr/bin/time.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MILLION = 1000000
BOUND = 262144


def octal(value):
    return b"%011o\0" % value


def checksummed(block):
    block[148:156] = b" " * 8
    block[148:156] = b"%06o\0 " % sum(block)
    return bytes(block)


def header(name, size, kind, magic=b"ustar\x0000"):
    block = bytearray(512)
    block[0:len(name)] = name
    block[100:108] = b"0000644\0"
    block[108:116] = b"0000000\0"
    block[116:124] = b"0000000\0"
    block[124:136] = octal(size)
    block[136:148] = octal(0)
    block[156:157] = kind
    block[257:265] = magic
    return block


def padded(data):
    return data + b"\0" * (-len(data) % 512)


def pax(records, name, data):
    return (checksummed(header(b"PaxHeaders/" + name, len(records), b"x")) + padded(records) +
            checksummed(header(b"GNUSparseFile.0/" + name, len(data), b"0")) + padded(data))


def record(key, value):
    body = b" %s=%s\n" % (key, value)
    length = len(body) + 1
    while len(str(length)) + len(body) != length:
        length += 1
    return str(length).encode() + body


def gnu_map(name, regions, real_size, data):
    """A GNU type S entry: four regions in the header, 21 in each extra block."""
    slots = b"".join(octal(o) + octal(n) for o, n in regions)
    block = header(name, len(data), b"S", b"ustar  \0")
    block[386:386 + min(len(slots), 96)] = slots[:96]
    block[482] = 1 if len(slots) > 96 else 0
    block[483:495] = octal(real_size)
    out = [checksummed(block)]
    rest = slots[96:]
    while rest:
        extra = bytearray(512)
        extra[0:min(len(rest), 504)] = rest[:504]
        rest = rest[504:]
        extra[504] = 1 if rest else 0
        out.append(bytes(extra))
    return b"".join(out) + padded(data)


def announcing_archives(work):
    end = b"\0" * 1024
    archives = {}
    zero_regions = [(i, 0) for i in range(MILLION)]
    archives["GNU S, 1,000,000 regions held"] = gnu_map(b"s", zero_regions, MILLION, b"") + end
    archives["pax 0.1, 1,000,000 regions held"] = pax(
        record(b"GNU.sparse.size", b"%d" % MILLION) +
        record(b"GNU.sparse.map", b",".join(b"%d,0" % i for i in range(MILLION))), b"s", b"") + end
    archives["pax 1.0, 1,000,000 regions announced"] = pax(
        record(b"GNU.sparse.major", b"1") + record(b"GNU.sparse.minor", b"0") +
        record(b"GNU.sparse.name", b"s") + record(b"GNU.sparse.realsize", b"%d" % MILLION),
        b"s", padded(b"%d\n0\n0\n" % MILLION)) + end
    regions = [(i * 4096, 1) for i in range(BOUND)]
    archives["GNU S, 262,144 regions of 1 byte (at the bound)"] = gnu_map(
        b"s", regions, BOUND * 4096, b"z" * BOUND) + end
    paths = {}
    for i, (what, data) in enumerate(archives.items()):
        path = os.path.join(work, "announce%d.tar" % i)
        with open(path, "wb") as f:
            f.write(data)
        paths[what] = path
    return paths


def run_timed(command, cwd):
    """Runs command under /usr/bin/time -v: (seconds, peak KiB, first output line)."""
    start = time.monotonic()
    result = subprocess.run(["/usr/bin/time", "-v"] + command, cwd=cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    seconds = time.monotonic() - start
    peak = int(re.search(rb"Maximum resident set size \(kbytes\): (\d+)", result.stderr).group(1))
    lines = [line for line in result.stdout.decode(errors="replace").splitlines() if line]
    return seconds, peak, lines[-1] if lines else ""


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def memory(work, zibex):
    print("| archive | tool | command | peak KiB | last line |")
    print("|---|---|---|---|---|")
    for what, archive in announcing_archives(work).items():
        for tool, command in (("zibex", [zibex, "d", archive]), ("zibex", [zibex, "x", archive]),
                              ("GNU tar", ["tar", "-tf", archive]),
                              ("GNU tar", ["tar", "-xf", archive])):
            out = fresh(os.path.join(work, "out"))
            _, peak, last = run_timed(command, out)
            print("| %s | %s | %s | %d | %s |" % (what, tool, command[-2].lstrip("-"), peak,
                                                   last[:60]))


def big_sparse(work, rounds, zibex):
    src = fresh(os.path.join(work, "src"))
    path = os.path.join(src, "disk.img")
    with open(path, "wb") as f:
        run = os.urandom(4096)
        for i in range(256):
            f.seek(i * (4 << 20))
            f.write(run)
        f.truncate(1 << 30)
    print()
    print("| form | tool | median ms | min-max ms | peak KiB | blocks (512 B) | size |")
    print("|---|---|---|---|---|---|---|")
    for form, options in (("GNU", ["--format=gnu"]),
                          ("pax 1.0", ["--format=posix", "--sparse-version=1.0"])):
        archive = os.path.join(work, "disk.tar")
        subprocess.run(["tar", "-S"] + options + ["-cf", archive, "-C", src, "disk.img"],
                       check=True)
        for tool, command in (("zibex", [zibex, "x", archive]), ("GNU tar", ["tar", "-xf", archive])):
            times, peaks = [], []
            for _ in range(rounds):
                out = fresh(os.path.join(work, "out"))
                seconds, peak, _ = run_timed(command, out)
                times.append(seconds * 1000)
                peaks.append(peak)
            info = os.stat(os.path.join(out, "disk.img"))
            with open(os.path.join(out, "disk.img"), "rb") as a, open(path, "rb") as b:
                same = a.read() == b.read()
            print("| %s | %s | %.1f | %.1f-%.1f | %d | %d | %d%s |" % (
                form, tool, statistics.median(times), min(times), max(times), max(peaks),
                info.st_blocks, info.st_size, "" if same else " (bytes differ!)"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dir", default="/tmp")
    parser.add_argument("--zibex", default=os.path.join(ROOT, "build", "zibex"))
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="zibex-sparse-", dir=args.dir)
    try:
        memory(work, os.path.abspath(args.zibex))
        big_sparse(work, args.rounds, os.path.abspath(args.zibex))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
