#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times vemto against gzip, bzip2 and xz on the same files, side by side.

    bench/run.py [--runs N] [--scaling] [--threads] [--sizes] [--reference OLD_VEMTO] [FILE ...]

Builds the Release preset if needed, gathers the inputs into a scratch
folder (build/bench unless --scratch says otherwise), and for each input runs
every tool once per round, interleaved, for --runs rounds (5 by default). It
prints a Markdown table with the median wall time, the speed in MB/s
(10^6 bytes: of the input for packing, of the output for expanding), the
packed size as a fraction of the input and the peak resident memory, then
per file the ratios of median wall time vemto e / gzip -9, vemto e / gzip -6
and vemto d / gzip -d, and finally whether each performance target holds.
Every `vemto d` output is checked byte for byte against its input.

Inputs, all built from what a Debian machine with the build tools holds:
  prose       licence texts and package changelogs (1 MiB)
  source      C headers concatenated from /usr/include (7 MB)
  executable  /usr/bin/cmake (or the compiler proper when that is missing)
  json        a generated JSON document (3 MB), the same on every machine
  xml         the shared MIME database (/usr/share/mime), topped up with
              other XML files from /usr/share (2.5 MB)
  compressed  the source input after gzip -6
and the kinds of data whose strings enter the match finder's trees in
sorted order, generated (8 MB each):
  counters32  big-endian 32-bit counters, a column of record numbers
  counters64  big-endian 64-bit counters
  counters16  big-endian 16-bit counters
  tag_counter a 2-byte tag and a 2-byte big-endian counter
  sorted      sorted text lines, a key and a short value
  reversed    the same lines in descending order
  countdown   big-endian 32-bit counters counting down
plus every FILE named on the command line. After the tables comes the cost
per MB of vemto e and vemto d on every input relative to the source input.

--threads times vemto e on every input with VEMTO_THREADS set to 1, 2, 4, 8
and the number of logical CPUs, and prints wall and CPU time for each.

--scaling times vemto e, vemto d and gzip -6 on 1 MB, 16 MB and 256 MB inputs
of one kind (pieces of the source input taken at random offsets, so that the
big file is no easier than the small one) and checks that time per byte and
peak memory stay flat.

--sizes packs every input once with vemto e, gzip -9, xz -6 and zstd -19 and
prints the packed sizes side by side (each as bytes and as a fraction of the
input), with the ratio of vemto's size to the smallest of the others: the
README's table of sizes. The sizes are fixed by the inputs, so one run does.

--reference OLD_VEMTO packs every input with another vemto binary as well
and checks that the packed bytes and the console text are identical.
"""

import argparse
import gzip
import hashlib
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
MB = 1e6


# --- running one command ---------------------------------------------------

TIME = "/usr/bin/time"  # GNU time, Debian package `time`


def run_timed(argv, stdin_path=None, stdout_path=os.devnull, env=None, with_cpu=False):
    """Runs argv with the given standard input and output files; returns
    (wall seconds, peak RSS in KiB), or with_cpu (wall seconds, user + system
    seconds, peak RSS in KiB). Fails loudly on a non-zero exit.

    The peak RSS comes from GNU time, not from this process's wait4(): a
    child spawned straight from Python starts with Python's own high-water
    mark, which the kernel carries across exec."""
    rss_file = pathlib.Path(os.environ.get("TMPDIR", "/tmp")) / f"vemto-bench-rss-{os.getpid()}"
    actions = [(os.POSIX_SPAWN_OPEN, 1, stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
               (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
    if stdin_path is not None:
        actions.append((os.POSIX_SPAWN_OPEN, 0, stdin_path, os.O_RDONLY, 0))
    full = [TIME, "-f", "%U %S %M", "-o", str(rss_file), "--"] + argv
    start = time.perf_counter()
    pid = os.posix_spawn(TIME, full, env if env is not None else os.environ, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(argv)} (status {os.waitstatus_to_exitcode(status)})")
    user, system, rss = rss_file.read_text().split()[-3:]
    rss_file.unlink()
    if with_cpu:
        return wall, float(user) + float(system), int(rss)
    return wall, int(rss)


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


# --- the tools ---------------------------------------------------------------

class Tool:
    """A packer, or an expander of some packer's output."""

    def __init__(self, name, packs, argv, uses=None, to_stdout=False):
        self.name = name
        self.packs = packs          # True: input -> packed; False: packed -> plain
        self.argv = argv            # list with {in} and {out} placeholders
        self.uses = uses            # for an expander: the packer whose output it reads
        self.to_stdout = to_stdout  # writes its result to standard output

    def output(self, scratch, stem):
        return scratch / "out" / f"{stem}.{self.name.replace(' ', '').replace('-', '')}"

    def run(self, source, target, console):
        args = [a.format(**{"in": str(source), "out": str(target)}) for a in self.argv]
        if self.to_stdout:
            return run_timed(args, stdout_path=str(target))
        # A new file each round, as gzip -c > file writes one: replacing an
        # existing file also flushes the new one to disk before the rename.
        pathlib.Path(target).unlink(missing_ok=True)
        return run_timed(args, stdout_path=str(console))


def make_tools(vemto):
    tools = [Tool("vemto e", True, [str(vemto), "e", "{in}", "{out}"])]
    if shutil.which("gzip"):
        gz = shutil.which("gzip")
        tools += [Tool("gzip -6", True, [gz, "-6", "-n", "-c", "{in}"], to_stdout=True),
                  Tool("gzip -9", True, [gz, "-9", "-n", "-c", "{in}"], to_stdout=True)]
    if shutil.which("bzip2"):
        tools.append(Tool("bzip2 -9", True, [shutil.which("bzip2"), "-9", "-c", "{in}"], to_stdout=True))
    if shutil.which("xz"):
        tools.append(Tool("xz -6", True, [shutil.which("xz"), "-6", "-T1", "-c", "{in}"], to_stdout=True))
    tools.append(Tool("vemto d", False, [str(vemto), "d", "{in}", "{out}"], uses="vemto e"))
    if shutil.which("gzip"):
        tools.append(Tool("gzip -d", False, [shutil.which("gzip"), "-d", "-c", "{in}"], uses="gzip -6",
                          to_stdout=True))
    if shutil.which("bzip2"):
        tools.append(Tool("bzip2 -d", False, [shutil.which("bzip2"), "-d", "-c", "{in}"], uses="bzip2 -9",
                          to_stdout=True))
    if shutil.which("xz"):
        tools.append(Tool("xz -d", False, [shutil.which("xz"), "-d", "-T1", "-c", "{in}"], uses="xz -6",
                          to_stdout=True))
    return tools


# --- the inputs ----------------------------------------------------------------

class Xorshift:
    """A fixed generator, so that generated inputs are the same everywhere."""

    def __init__(self, seed):
        self.state = (seed * 0x9E3779B97F4A7C15 + 1) & 0xFFFFFFFFFFFFFFFF

    def next(self):
        x = self.state
        x ^= (x << 13) & 0xFFFFFFFFFFFFFFFF
        x ^= x >> 7
        x ^= (x << 17) & 0xFFFFFFFFFFFFFFFF
        self.state = x
        return x

    def below(self, bound):
        return self.next() % bound


def gather(paths, limit):
    """Concatenates the files in order, up to `limit` bytes."""
    parts, total, seen = [], 0, set()
    for path in paths:
        real = os.path.realpath(path)
        if real in seen or not os.path.isfile(real):
            continue
        seen.add(real)
        try:
            data = gzip.open(real).read() if real.endswith(".gz") else open(real, "rb").read()
        except (OSError, EOFError):
            continue
        parts.append(data)
        total += len(data)
        if total >= limit:
            break
    return b"".join(parts)[:limit]


def prose():
    paths = sorted(str(p) for p in pathlib.Path("/usr/share/common-licenses").glob("*"))
    paths += sorted(str(p) for p in pathlib.Path("/usr/share/doc").glob("*/changelog*"))
    return gather(paths, 1 << 20)


def c_source():
    paths = []
    for folder, dirs, files in os.walk("/usr/include"):
        dirs.sort()
        paths += [os.path.join(folder, f) for f in sorted(files) if f.endswith(".h")]
    return gather(paths, 7_000_000)


def executable():
    candidates = ["/usr/bin/cmake"] + sorted(str(p) for p in pathlib.Path("/usr/lib/gcc").glob("*/*/cc1plus"))
    for path in candidates:
        if os.path.isfile(path) and os.path.getsize(path) >= 8_000_000:
            return open(path, "rb").read()
    elf = []
    for entry in sorted(pathlib.Path("/usr/bin").iterdir()):
        if entry.is_file() and not entry.is_symlink() and open(entry, "rb").read(4) == b"\x7fELF":
            elf.append(str(entry))
    elf.sort(key=os.path.getsize, reverse=True)
    return gather(elf, 9_000_000)


def json_document(size=3_000_000):
    gen = Xorshift(2024)
    syllables = ["ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "xe", "zu", "an", "el", "or", "us"]
    cities = ["Aldport", "Brenwick", "Carrow", "Dunmere", "Eastholm", "Farrow", "Glenby", "Harwick"]
    tags = ["alpha", "beta", "gamma", "delta", "stable", "legacy", "beta-2", "internal", "public"]

    def name():
        return "".join(syllables[gen.below(len(syllables))] for _ in range(2 + gen.below(3))).capitalize()

    out = ["[\n"]
    length, record = 2, 0
    while length < size:
        record += 1
        picked = sorted({tags[gen.below(len(tags))] for _ in range(1 + gen.below(3))})
        item = ('  {"id": %d, "name": "%s %s", "email": "%s@%s.example", "city": "%s", '
                '"score": %d.%02d, "active": %s, "tags": [%s], "created": "20%02d-%02d-%02dT%02d:%02d:%02dZ", '
                '"balance": %d}' % (
                    100000 + record, name(), name(), name().lower(), name().lower(),
                    cities[gen.below(len(cities))], gen.below(100), gen.below(100),
                    "true" if gen.below(3) else "false", ", ".join('"%s"' % t for t in picked),
                    gen.below(25), 1 + gen.below(12), 1 + gen.below(28), gen.below(24), gen.below(60),
                    gen.below(60), gen.below(2_000_000) - 1_000_000))
        out.append(item + ",\n")
        length += len(item) + 2
    out[-1] = out[-1][:-2] + "\n"
    out.append("]\n")
    return "".join(out).encode()


def xml_document():
    first = "/usr/share/mime/packages/freedesktop.org.xml"
    others = []
    for folder, dirs, files in os.walk("/usr/share"):
        dirs.sort()
        others += [os.path.join(folder, f) for f in sorted(files) if f.endswith(".xml")]
    return gather([first] + [p for p in others if p != first], 2_500_000)


# Data that enters a tree's strings in ascending (or descending) order, and
# so makes the unbalanced trees of the match finder chains.

def counters(width, size=8_000_000, start=0, step=1):
    count = size // width + 1
    values = range(start, start + step * count, step)
    mask = (1 << (8 * width)) - 1
    return b"".join((v & mask).to_bytes(width, "big") for v in values)[:size]


def tag_counter(size=8_000_000):
    return b"".join(b"Tg" + (i & 0xFFFF).to_bytes(2, "big") for i in range(size // 4 + 1))[:size]


def sorted_lines(size=8_000_000, descending=False):
    gen, lines, total, key = Xorshift(99), [], 0, 0
    while total < size:
        key += 1 + gen.below(3)
        line = b"key%08d value %d\n" % (key, gen.below(50))
        lines.append(line)
        total += len(line)
    if descending:
        lines.reverse()
    return b"".join(lines)[:size]


SORTED_KINDS = [
    ("counters32", "counters32.bin", lambda: counters(4)),
    ("counters64", "counters64.bin", lambda: counters(8, start=0x0123456789)),
    ("counters16", "counters16.bin", lambda: counters(2)),
    ("tag_counter", "tag_counter.bin", tag_counter),
    ("sorted", "sorted.txt", sorted_lines),
    ("reversed", "reversed.txt", lambda: sorted_lines(descending=True)),
    ("countdown", "countdown.bin", lambda: counters(4, start=1 << 24, step=-1)),
]


SORTED_LABELS = {label for label, _, _ in SORTED_KINDS}


# Inputs made to defeat each limit, threshold and heuristic of the match
# finder and of the threaded packer's sharing of trees (4 MB each).

ATTACK_SIZE = 4_000_000


def attack_lists_and_chain(size=ATTACK_SIZE):
    """Seventeen trees made deep at once (each a tag and its own rising
    byte), kept deep, and then beside them one tree that holds a third of
    the window as a chain (a tag and a rising 16-bit counter): every deep
    tree needs its sorted list at the same time."""
    out, tags, values, z = bytearray(), 17, [0] * 17, 0

    def tag_records():
        nonlocal out
        for k in range(tags):
            out += bytes((0xA0 + k, values[k] & 0xFF))
            values[k] += 1

    while len(out) < 16384:
        tag_records()
    while len(out) < size:
        tag_records()
        for _ in range(21):
            out += b"Z" + (z & 0xFFFF).to_bytes(2, "big")
            z += 1
    return bytes(out[:size])


def attack_flip(size=ATTACK_SIZE):
    """A large tree of scattered strings with a short rising run now and then
    at one place in it: walks just long enough to give the tree a list, and
    then many shallow paths, over and over."""
    gen, out, run = Xorshift(11), bytearray(), 0
    while len(out) < size:
        for _ in range(300):
            out += b"Q" + gen.next().to_bytes(8, "little")[:3]
        for _ in range(90):
            out += b"Q\x80" + (run & 0xFFFF).to_bytes(2, "big")
            run += 1
    return bytes(out[:size])


def tag_chains(tags, size):
    """Records of a tag and its own rising byte, the tags in turn: each tag's
    tree a chain of some 2048 / tags positions."""
    out, values, i = bytearray(), [0] * tags, 0
    while len(out) < size:
        k = i % tags
        out += bytes((0x40 + k, values[k] & 0xFF))
        values[k] += 1
        i += 1
    return bytes(out[:size])


def attack_many_lists(size=ATTACK_SIZE):
    """Thirty trees, each a chain of some seventy positions, all deep at
    once: more trees that need a sorted list than any fixed number of them."""
    return tag_chains(30, size)


def attack_under_threshold(size=ATTACK_SIZE):
    """Forty-eight trees, each a chain shorter than the walk that counts as
    long: every other insertion walks some forty to seventy nodes and few
    trees ever count as deep."""
    return tag_chains(48, size)


def attack_size_swing(size=ATTACK_SIZE):
    """A deep tree that fills and empties: bursts of rising records of one
    tag, then text without it, so the tree crosses the size at which a list
    is built and the one at which it is dropped."""
    gen, out, counter = Xorshift(12), bytearray(), 0
    words = [b"the", b"of", b"and", b"to", b"in", b"is", b"that", b"it", b"was", b"for"]
    while len(out) < size:
        for _ in range(150):
            out += b"K" + (counter & 0xFFFFFF).to_bytes(3, "big")
            counter += 1
        for _ in range(900):
            out += words[gen.below(len(words))] + b" "
    return bytes(out[:size])


def attack_moved_nodes(size=ATTACK_SIZE):
    """Rising 32-bit records in which stretches of 64 to 200 bytes repeat
    from just before: full-length replacements and nodes moved into older
    places inside deep trees, which a list must search past."""
    gen, out, counter = Xorshift(13), bytearray(), 0
    while len(out) < size:
        if len(out) > 1024 and gen.below(8) == 0:
            length = 64 + gen.below(137)
            start = len(out) - length - gen.below(512)
            out += out[start:start + length]
        else:
            out += (counter & 0xFFFFFFFF).to_bytes(4, "big")
            counter += 1
    return bytes(out[:size])


def attack_odd_prefix(size=ATTACK_SIZE):
    """A first 64 KiB of two filler bytes, then rising records under tags that
    the prefix never shows: a sharing of the trees by the prefix alone
    puts the later work where it happens to fall."""
    out = bytearray(b"ab" * 32768)
    values, i = [0] * 8, 0
    while len(out) < size:
        k = i % 8
        out += bytes((0xC0 + k,)) + (values[k] & 0xFFFFFF).to_bytes(3, "big")
        values[k] += 1
        i += 1
    return bytes(out[:size])


def attack_one_tree(size=ATTACK_SIZE):
    """All the work in one tree: a tag and a rising 24-bit counter, nearly
    every string a chain's; threads can share out nothing."""
    out = bytearray()
    for v in range(size // 4 + 1):
        out += b"\x01" + (v & 0xFFFFFF).to_bytes(3, "big")
    return bytes(out[:size])


ATTACK_KINDS = [
    ("many_lists", "attack_many_lists.bin", attack_many_lists),
    ("lists_and_chain", "attack_lists_and_chain.bin", attack_lists_and_chain),
    ("flip", "attack_flip.bin", attack_flip),
    ("under_threshold", "attack_under_threshold.bin", attack_under_threshold),
    ("size_swing", "attack_size_swing.bin", attack_size_swing),
    ("moved_nodes", "attack_moved_nodes.bin", attack_moved_nodes),
    ("odd_prefix", "attack_odd_prefix.bin", attack_odd_prefix),
    ("one_tree", "attack_one_tree.bin", attack_one_tree),
]


SORTED_LABELS |= {label for label, _, _ in ATTACK_KINDS}


def scaled_source(source, size, seed=7):
    """`size` bytes of pieces of `source`, 4 KiB to 64 KiB long, from random
    offsets: the same kind of text at every size, and never a repetition
    that a long window could exploit."""
    gen, parts, total = Xorshift(seed), [], 0
    while total < size:
        length = 4096 + gen.below(60 * 1024)
        start = gen.below(len(source) - length)
        parts.append(source[start:start + length])
        total += length
    return b"".join(parts)[:size]


def write_input(path, make):
    if not path.exists():
        data = make()
        tmp = path.with_suffix(".tmp")
        tmp.write_bytes(data)
        tmp.rename(path)
    return path


def standard_inputs(scratch):
    folder = scratch / "inputs"
    folder.mkdir(parents=True, exist_ok=True)
    inputs = [("prose", write_input(folder / "prose.txt", prose)),
              ("source", write_input(folder / "source.h", c_source)),
              ("executable", write_input(folder / "executable", executable)),
              ("json", write_input(folder / "data.json", json_document)),
              ("xml", write_input(folder / "data.xml", xml_document))]
    compressed = folder / "source.h.gz"
    if not compressed.exists() and shutil.which("gzip"):
        subprocess.run([shutil.which("gzip"), "-6", "-n", "-c", str(folder / "source.h")],
                       stdout=open(compressed, "wb"), check=True)
    if compressed.exists():
        inputs.append(("compressed", compressed))
    inputs += [(label, write_input(folder / name, make)) for label, name, make in SORTED_KINDS + ATTACK_KINDS]
    return inputs


# --- measuring -------------------------------------------------------------------

def measure(tools, label, path, runs, scratch, reference):
    """Times every tool on one input; returns {tool name: (times, rss list, out size)}."""
    (scratch / "out").mkdir(parents=True, exist_ok=True)
    stem = path.name
    plain_hash = sha256_file(path)
    results = {t.name: ([], [], 0) for t in tools}
    for round_no in range(runs):
        for tool in tools:
            source = path if tool.packs else next(t for t in tools if t.name == tool.uses).output(scratch, stem)
            target = tool.output(scratch, stem)
            console = scratch / "out" / f"{stem}.console.{tool.name.replace(' ', '')}"
            wall, rss = tool.run(source, target, console)
            times, memory, _ = results[tool.name]
            times.append(wall)
            memory.append(rss)
            results[tool.name] = (times, memory, target.stat().st_size)
            if tool.name == "vemto d" and round_no == 0 and sha256_file(target) != plain_hash:
                sys.exit(f"vemto d did not give {path} back byte for byte")
    if reference:
        ref_packed = scratch / "out" / f"{stem}.reference"
        ref_console = scratch / "out" / f"{stem}.console.reference"
        run_timed([str(reference), "e", str(path), str(ref_packed)], stdout_path=str(ref_console))
        ours = next(t for t in tools if t.name == "vemto e").output(scratch, stem)
        if sha256_file(ref_packed) != sha256_file(ours):
            sys.exit(f"packed bytes of {path} differ from those of {reference}")
        if ref_console.read_bytes() != (scratch / "out" / f"{stem}.console.vemtoe").read_bytes():
            sys.exit(f"console text for {path} differs from that of {reference}")
        print(f"  {label}: packed bytes and console text identical to the reference "
              f"(sha256 {sha256_file(ours)[:16]}...)", file=sys.stderr)
    return results


def table(rows):
    widths = [max(len(str(r[i])) for r in rows) for i in range(len(rows[0]))]
    lines = []
    for k, row in enumerate(rows):
        lines.append("| " + " | ".join(str(c).ljust(w) if i < 2 else str(c).rjust(w)
                                         for i, (c, w) in enumerate(zip(row, widths))) + " |")
        if k == 0:
            lines.append("|" + "|".join("-" * (w + 1) + (":" if i >= 2 else "-")
                                        for i, w in enumerate(widths)) + "|")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="*", type=pathlib.Path, help="more inputs to time")
    parser.add_argument("--runs", type=int, default=5, help="rounds per input (default 5)")
    parser.add_argument("--scratch", type=pathlib.Path, default=ROOT / "build" / "bench")
    parser.add_argument("--vemto", type=pathlib.Path, help="the binary to time (default: build it)")
    parser.add_argument("--reference", type=pathlib.Path, help="another vemto whose output must match")
    parser.add_argument("--scaling", action="store_true", help="time 1, 16 and 256 MB inputs instead")
    parser.add_argument("--only", help="time only the standard inputs with these comma-separated labels")
    parser.add_argument("--threads", action="store_true",
                        help="time vemto e with VEMTO_THREADS = 1, 2, 4, 8 and all CPUs instead")
    parser.add_argument("--vemto-only", action="store_true", help="time vemto e and vemto d alone")
    parser.add_argument("--sizes", action="store_true",
                        help="packed sizes of vemto e, gzip -9, xz -6 and zstd -19 instead")
    args = parser.parse_args()
    if not os.access(TIME, os.X_OK):
        sys.exit(f"{TIME} is missing: install Debian's `time` package (apt-get install time)")

    vemto = args.vemto
    if vemto is None:
        subprocess.run(["cmake", "--preset", "default"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", "default", "--target", "vemto"], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
        vemto = ROOT / "build" / "default" / "vemto"
    vemto = vemto.resolve()
    scratch = args.scratch.resolve()
    scratch.mkdir(parents=True, exist_ok=True)
    tools = make_tools(vemto)
    if args.vemto_only:
        tools = [t for t in tools if t.name in ("vemto e", "vemto d")]
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
               "unknown processor")
    print(f"{cpu}; {os.cpu_count()} logical CPUs; median of {args.runs} runs; MB = 10^6 bytes\n")

    if args.scaling:
        return scaling(args, tools, scratch)

    inputs = standard_inputs(scratch)
    if args.only:
        wanted = args.only.split(",")
        inputs = [i for i in inputs if i[0] in wanted or i[0] == "source"]
    inputs += [(p.name, p.resolve()) for p in args.files]
    if args.threads:
        return thread_sweep(args, vemto, inputs, scratch)
    if args.sizes:
        return packed_sizes(vemto, inputs, scratch)

    rows = [["input", "tool", "size MB", "median s", "MB/s", "out/in", "peak RSS KiB"]]
    summary, verdicts, costs = [], [], {}
    for label, path in inputs:
        print(f"timing {label} ({path})", file=sys.stderr)
        size = path.stat().st_size
        res = measure(tools, label, path, args.runs, scratch, args.reference)
        med = {name: statistics.median(times) for name, (times, _, _) in res.items()}
        costs[label] = (med["vemto e"] / size * 1e9, med["vemto d"] / size * 1e9)
        for tool in tools:
            times, memory, out_size = res[tool.name]
            rows.append([label, tool.name, f"{size / MB:.2f}", f"{med[tool.name]:.3f}",
                         f"{size / MB / med[tool.name]:.1f}",
                         f"{out_size / size:.3f}" if tool.packs else "",
                         str(max(memory))])
        ratios = [label]
        if "gzip -9" in med:
            ratios.append(f"vemto e / gzip -9 = {med['vemto e'] / med['gzip -9']:.2f}")
            ratios.append(f"vemto e / gzip -6 = {med['vemto e'] / med['gzip -6']:.2f}")
            ratios.append(f"vemto d / gzip -d = {med['vemto d'] / med['gzip -d']:.2f}")
            rss_e, rss_d = max(res["vemto e"][1]), max(res["vemto d"][1])
            rss_gzip = max(res["gzip -6"][1])
            ratios.append(f"peak RSS vemto e/d {rss_e}/{rss_d} KiB, gzip -6 {rss_gzip} KiB")
            if size >= MB and label not in SORTED_LABELS and label != "compressed":
                limit, against = (med["gzip -6"], "gzip -6") if label == "executable" else (med["gzip -9"], "gzip -9")
                verdicts.append((f"1. {label}: vemto e {med['vemto e']:.3f} s <= {against} {limit:.3f} s",
                                 med["vemto e"] <= limit))
                verdicts.append((f"2. {label}: vemto d {med['vemto d']:.3f} s <= 2 x gzip -d {2 * med['gzip -d']:.3f} s",
                                 med["vemto d"] <= 2 * med["gzip -d"]))
                verdicts.append((f"3. {label}: peak RSS vemto e {rss_e} KiB <= 16 MiB (default threads; one thread: "
                                 f"see --threads), vemto d {rss_d} KiB <= gzip -6 {rss_gzip} KiB",
                                 rss_e <= 16 * 1024 and rss_d <= rss_gzip))
        summary.append(": ".join([ratios[0], "; ".join(ratios[1:])]))

    print(table(rows))
    relative = relative_costs(inputs, costs)
    print()
    print("Ratios of median wall time:\n")
    for line in summary:
        if not line.endswith(": "):
            print(f"- {line}")
    print("\nCost per byte of vemto e and vemto d, and relative to the source input (C headers):\n")
    print(table(relative))
    if "source" in costs:
        base_e, base_d = costs["source"]
        worst_e = max(costs, key=lambda k: costs[k][0])
        worst_d = max(costs, key=lambda k: costs[k][1])
        verdicts.append((f"5. every input: vemto e at most 2 x the source input per byte "
                         f"(worst {worst_e}, {costs[worst_e][0] / base_e:.2f} x)", costs[worst_e][0] <= 2 * base_e))
        verdicts.append((f"5. every input: vemto d at most 2 x the source input per byte "
                         f"(worst {worst_d}, {costs[worst_d][1] / base_d:.2f} x)", costs[worst_d][1] <= 2 * base_d))
    if verdicts:
        print("\nTargets:\n")
        for text, ok in verdicts:
            print(f"- {'holds' if ok else 'MISSES'}: {text}")


def relative_costs(inputs, costs):
    rows = [["input", "e ns/byte", "e / source", "d ns/byte", "d / source"]]
    base = costs.get("source")
    for label, _ in inputs:
        if label not in costs:
            continue
        e, d = costs[label]
        rows.append([label, f"{e:.1f}", f"{e / base[0]:.2f}" if base else "", f"{d:.1f}",
                     f"{d / base[1]:.2f}" if base else ""])
    return rows


def thread_sweep(args, vemto, inputs, scratch):
    """vemto e under VEMTO_THREADS = 1, 2, 4, 8 and all CPUs: median wall and
    CPU time (user + system) per count, and the packed bytes of every count
    checked against those of one thread."""
    counts = sorted({1, 2, 4, 8, os.cpu_count() or 1})
    (scratch / "out").mkdir(parents=True, exist_ok=True)
    rows = [["input", "threads", "size MB", "wall s", "cpu s", "MB/s", "wall / 1 thread", "peak RSS KiB"]]
    per_byte = {}
    for label, path in inputs:
        print(f"timing {label} ({path}) over {counts} threads", file=sys.stderr)
        size = path.stat().st_size
        first_wall, first_hash = None, None
        for count in counts:
            env = dict(os.environ, VEMTO_THREADS=str(count))
            target = scratch / "out" / f"{path.name}.threads{count}"
            walls, cpus, memory = [], [], []
            for _ in range(args.runs):
                target.unlink(missing_ok=True)
                wall, cpu, rss = run_timed([str(vemto), "e", str(path), str(target)], env=env, with_cpu=True)
                walls.append(wall)
                cpus.append(cpu)
                memory.append(rss)
            digest = sha256_file(target)
            if first_hash is None:
                first_hash = digest
            elif digest != first_hash:
                sys.exit(f"packed bytes of {path} with {count} threads differ from those with {counts[0]}")
            wall, cpu = statistics.median(walls), statistics.median(cpus)
            per_byte[(label, count)] = wall / size
            first_wall = first_wall or wall
            rows.append([label, str(count), f"{size / MB:.2f}", f"{wall:.3f}", f"{cpu:.3f}",
                         f"{size / MB / wall:.1f}", f"{wall / first_wall:.2f}", str(max(memory))])
    print(table(rows))
    print("\nThe packed bytes are the same for every thread count.")
    if any(label == "source" for label, _ in inputs):
        print("\nWall time per byte of vemto e relative to the source input (C headers) at the same thread count:\n")
        relative = [["input"] + [f"{count} threads" for count in counts]]
        for label, _ in inputs:
            relative.append([label] + [f"{per_byte[(label, count)] / per_byte[('source', count)]:.2f}"
                                       for count in counts])
        print(table(relative))


def packed_sizes(vemto, inputs, scratch):
    """The packed size of every input under vemto e and the usual tools at
    their strong settings; a tool that is not installed is left out."""
    (scratch / "out").mkdir(parents=True, exist_ok=True)
    packers = [("vemto e", None)]
    for name, argv in (("gzip -9", ["gzip", "-9", "-n", "-c"]), ("xz -6", ["xz", "-6", "-T1", "-c"]),
                       ("zstd -19", ["zstd", "-19", "-q", "-c"])):
        if shutil.which(argv[0]):
            packers.append((name, [shutil.which(argv[0])] + argv[1:]))
    rows = [["input", "size"] + [name for name, _ in packers] + ["vemto / best other"]]
    for label, path in inputs:
        size = path.stat().st_size
        sizes = []
        for name, argv in packers:
            target = scratch / "out" / f"{path.name}.size.{name.split()[0]}"
            target.unlink(missing_ok=True)
            if argv is None:
                subprocess.run([str(vemto), "e", str(path), str(target)], check=True, stdout=subprocess.DEVNULL)
            else:
                with open(target, "wb") as out:
                    subprocess.run(argv + [str(path)], check=True, stdout=out)
            sizes.append(target.stat().st_size)
        best = min(sizes[1:]) if len(sizes) > 1 else sizes[0]
        rows.append([label, str(size)] + [f"{n} ({n / size:.3f})" for n in sizes] + [f"{sizes[0] / best:.2f}"])
    print(table(rows))


def scaling(args, tools, scratch):
    folder = scratch / "inputs"
    folder.mkdir(parents=True, exist_ok=True)
    source = write_input(folder / "source.h", c_source).read_bytes()
    sizes = [("1 MB", 1_000_000), ("16 MB", 16_000_000), ("256 MB", 256_000_000)]
    picked = [t for t in tools if t.name in ("vemto e", "gzip -6", "vemto d", "gzip -d")]
    rows = [["input", "tool", "size MB", "median s", "ns/byte", "out/in", "peak RSS KiB"]]
    med, rss = {}, {}
    for label, size in sizes:
        path = write_input(folder / f"scaled_{size}", lambda size=size: scaled_source(source, size))
        print(f"timing {label} ({path})", file=sys.stderr)
        res = measure(picked, label, path, args.runs, scratch, None)
        for tool in picked:
            times, memory, out_size = res[tool.name]
            m = statistics.median(times)
            med[(label, tool.name)] = m
            rss[(label, tool.name)] = max(memory)
            rows.append([label, tool.name, f"{size / MB:.0f}", f"{m:.3f}", f"{m / size * 1e9:.1f}",
                         f"{out_size / size:.3f}" if tool.packs else "", str(max(memory))])
    print(table(rows))
    print("\nTargets:\n")
    for tool in ("vemto e", "vemto d"):
        big, small = med[("256 MB", tool)], med[("16 MB", tool)]
        ok = big <= 1.10 * 16 * small
        print(f"- {'holds' if ok else 'MISSES'}: 4. {tool}: 256 MB in {big:.2f} s vs 16 x 16 MB = {16 * small:.2f} s "
              f"({big / (16 * small):.3f})")
    # Flat: the 256 MB run may not need more than a few pages beyond the
    # 1 MB run, and no run more than gzip -6 on the same input.
    for tool in ("vemto e", "vemto d"):
        small, big = rss[("1 MB", tool)], rss[("256 MB", tool)]
        over = [label for label, _ in sizes if rss[(label, tool)] > rss[(label, "gzip -6")]]
        ok = big <= small + 64 and not over
        gz = ", ".join(f"{label} {rss[(label, 'gzip -6')]}" for label, _ in sizes)
        print(f"- {'holds' if ok else 'MISSES'}: 3. {tool}: peak RSS 1 MB {small} KiB, 256 MB {big} KiB; "
              f"gzip -6: {gz} KiB")


if __name__ == "__main__":
    main()
