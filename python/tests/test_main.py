# SPDX-License-Identifier: MIT
"""python3 -m vemto, run as a user runs it: statuses, messages, every file left."""

import os
import pty
import resource
import signal
import stat
import subprocess
import sys
import time

import pytest

import vemto
from conftest import SAMPLES

DATA = SAMPLES["text"]


def run(*args, stdin=b"", cwd=None, **options):
    return subprocess.run([sys.executable, "-m", "vemto", *map(str, args)], input=stdin,
                          capture_output=True, cwd=cwd, timeout=60, **options)


def files_in(folder):
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir()) if p.is_file()}


@pytest.mark.parametrize("flag", ["--help", "-h", "--version", "-V"])
def test_help_and_version_end_with_status_0(flag):
    result = run(flag)
    assert result.returncode == 0
    assert result.stderr == b""
    if flag in ("--version", "-V"):
        assert result.stdout == f"vemto {vemto.__version__}\n".encode()
    else:
        assert b"usage: python3 -m vemto" in result.stdout and b"-d, --decompress" in result.stdout


@pytest.mark.parametrize("args", [["--no-such-option"], ["-T", "x", "a"], ["-o", "out", "a", "b"], ["-S", "", "a"]],
                         ids=["unknown option", "bad thread count", "-o with two files", "empty suffix"])
def test_usage_errors_end_with_status_1_and_touch_nothing(tmp_path, args):
    (tmp_path / "a").write_bytes(b"x")
    result = run(*args, cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr.startswith(b"usage:") or result.stderr.startswith(b"vemto: ")
    assert files_in(tmp_path) == {"a": b"x"}


def test_several_files_packed_then_expanded_in_place(tmp_path, packed_by_program):
    names = {"a.txt": DATA, "b.bin": SAMPLES["random"], "empty": b""}
    for name, data in names.items():
        (tmp_path / name).write_bytes(data)
    result = run(*names, cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, b"")
    for name, data in names.items():
        assert (tmp_path / (name + ".vem")).read_bytes() == vemto.compress(data)
        assert (tmp_path / name).read_bytes() == data  # kept
    assert (tmp_path / "a.txt.vem").read_bytes() == packed_by_program(DATA)
    for name in names:
        (tmp_path / name).unlink()
    result = run("-d", *(name + ".vem" for name in names), cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, b"")
    for name, data in names.items():
        assert (tmp_path / name).read_bytes() == data


@pytest.mark.parametrize(
    "args, stdin, stdout",
    [
        ([], DATA, vemto.compress(DATA)),
        (["-"], DATA, vemto.compress(DATA)),
        (["-d"], vemto.compress(DATA), DATA),
        (["-d", "-"], vemto.compress(DATA) + vemto.compress(b"glued"), DATA + b"glued"),
        (["-dc", "--", "-"], vemto.compress(b""), b""),
        (["-t"], vemto.compress(DATA), b""),
    ],
    ids=["filter", "dash", "filter -d", "glued", "end of options", "test"],
)
def test_standard_input_to_standard_output(args, stdin, stdout):
    result = run(*args, stdin=stdin)
    assert (result.returncode, result.stderr, result.stdout) == (0, b"", stdout)


def test_c_and_o_write_elsewhere_and_leave_the_files(tmp_path):
    (tmp_path / "a").write_bytes(DATA)
    (tmp_path / "b").write_bytes(b"second")
    result = run("-c", "a", "b", cwd=tmp_path)
    assert result.returncode == 0
    assert result.stdout == vemto.compress(DATA) + vemto.compress(b"second")
    assert run("-o", "packed", "a", cwd=tmp_path).returncode == 0
    assert run("-d", "-o", "back", "packed", cwd=tmp_path).returncode == 0
    assert files_in(tmp_path) == {"a": DATA, "b": b"second", "back": DATA, "packed": vemto.compress(DATA)}


def test_an_existing_file_is_replaced_only_with_force(tmp_path):
    (tmp_path / "a").write_bytes(DATA)
    (tmp_path / "a.vem").write_bytes(b"precious")
    result = run("a", cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr == b"vemto: a: a.vem already exists; use -f to replace it\n"
    assert files_in(tmp_path) == {"a": DATA, "a.vem": b"precious"}
    assert run("-f", "a", cwd=tmp_path).returncode == 0
    assert files_in(tmp_path) == {"a": DATA, "a.vem": vemto.compress(DATA)}


def test_rm_removes_the_input_only_after_a_complete_result(tmp_path):
    (tmp_path / "a").write_bytes(DATA)
    (tmp_path / "cut.vem").write_bytes(vemto.compress(DATA)[:-20])
    assert run("--rm", "a", cwd=tmp_path).returncode == 0
    assert files_in(tmp_path) == {"a.vem": vemto.compress(DATA), "cut.vem": vemto.compress(DATA)[:-20]}
    result = run("-d", "--rm", "cut.vem", cwd=tmp_path)
    assert (result.returncode, result.stderr) == (1, b"vemto: cut.vem: Damaged Packed File\n")
    assert files_in(tmp_path) == {"a.vem": vemto.compress(DATA), "cut.vem": vemto.compress(DATA)[:-20]}


@pytest.mark.parametrize(
    "args, files, status, message",
    [
        (["-d", "cut.vem"], {"cut.vem": vemto.compress(SAMPLES["random"])[:-30]}, 1, "cut.vem: Damaged Packed File"),
        (["-d", "short.vem"], {"short.vem": b"ab"}, 1, "short.vem: Read Error"),
        (["-d", "more.vem"], {"more.vem": vemto.compress(b"x") + b"junk"}, 1,
         "more.vem: Trailing Data After Packed File"),
        (["-t", "cut.vem"], {"cut.vem": vemto.compress(DATA)[:-30]}, 1, "cut.vem: Damaged Packed File"),
        (["-d", "plain.txt"], {"plain.txt": b"x"}, 2, "plain.txt: unknown suffix -- ignored (expected .vem)"),
        (["a.vem"], {"a.vem": b"x"}, 2, "a.vem: already has the .vem suffix -- unchanged"),
        (["missing"], {}, 1, "missing: No such file or directory"),
        (["."], {}, 2, ".: is a directory -- ignored"),
    ],
    ids=["damaged", "short", "trailing", "test of a cut file", "no suffix", "has the suffix", "missing", "folder"],
)
def test_failures_name_the_file_and_leave_nothing(tmp_path, args, files, status, message):
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    result = run(*args, cwd=tmp_path)
    assert result.returncode == status
    assert result.stderr.decode() == f"vemto: {message}\n"
    assert files_in(tmp_path) == files
    if status == 2:
        quiet = run("-q", *args, cwd=tmp_path)
        assert (quiet.returncode, quiet.stderr) == (2, b"")


def test_one_failure_does_not_stop_the_other_files(tmp_path):
    (tmp_path / "good").write_bytes(DATA)
    result = run("missing", "good", cwd=tmp_path)
    assert result.returncode == 1
    assert (tmp_path / "good.vem").read_bytes() == vemto.compress(DATA)


@pytest.mark.parametrize("umask, mode, expected", [(0o022, 0o600, 0o600), (0o022, 0o664, 0o644),
                                                   (0o077, 0o644, 0o600), (0o000, 0o4755, 0o755)])
def test_new_files_take_the_inputs_permission_bits_under_the_umask(tmp_path, umask, mode, expected):
    (tmp_path / "secret.txt").write_bytes(DATA)
    os.chmod(tmp_path / "secret.txt", mode)
    os.utime(tmp_path / "secret.txt", ns=(1_000_000_000, 2_000_000_000))
    result = run("secret.txt", cwd=tmp_path, preexec_fn=lambda: os.umask(umask))
    assert result.returncode == 0
    packed = os.stat(tmp_path / "secret.txt.vem")
    assert stat.S_IMODE(packed.st_mode) == expected
    assert packed.st_mtime_ns == 2_000_000_000
    os.unlink(tmp_path / "secret.txt")
    assert run("-d", "secret.txt.vem", cwd=tmp_path, preexec_fn=lambda: os.umask(umask)).returncode == 0
    assert stat.S_IMODE(os.stat(tmp_path / "secret.txt").st_mode) == expected


def test_recursive_packs_and_expands_a_tree(tmp_path):
    (tmp_path / "d" / "e").mkdir(parents=True)
    (tmp_path / "d" / "one").write_bytes(b"1")
    (tmp_path / "d" / "e" / "two").write_bytes(DATA)
    assert run("-r", "--rm", "d", cwd=tmp_path).returncode == 0
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file()) == [
        "d/e/two.vem", "d/one.vem"]
    assert run("-dr", "--rm", "d", cwd=tmp_path).returncode == 0
    assert (tmp_path / "d" / "e" / "two").read_bytes() == DATA and (tmp_path / "d" / "one").read_bytes() == b"1"


def test_list_reads_the_header_and_the_size(tmp_path):
    (tmp_path / "a.vem").write_bytes(vemto.compress(DATA))
    (tmp_path / "e.vem").write_bytes(vemto.compress(b""))
    (tmp_path / "s.vem").write_bytes(b"ab")
    result = run("-l", "a.vem", "e.vem", "s.vem", cwd=tmp_path)
    assert result.returncode == 1
    rows = [line.split() for line in result.stdout.decode().splitlines()]
    packed = len(vemto.compress(DATA))
    assert rows == [["packed", "plain", "ratio", "name"],
                    [str(packed), str(len(DATA)), f"{100 * (1 - packed / len(DATA)):.1f}%", "a.vem"],
                    ["4", "0", "-", "e.vem"]]
    assert result.stderr == b"vemto: s.vem: Read Error\n"


def test_verbose_and_test_report_each_file(tmp_path):
    (tmp_path / "a.vem").write_bytes(vemto.compress(DATA))
    result = run("-tv", "a.vem", cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, b"vemto: a.vem: OK\n")
    result = run("-dv", "a.vem", cwd=tmp_path)
    assert result.returncode == 0
    assert result.stderr.decode().startswith(f"vemto: a.vem: {len(vemto.compress(DATA))} packed, {len(DATA)} plain")


def _on_a_terminal(*args):
    """Runs with standard output and input on a pseudo-terminal."""
    controller, terminal = pty.openpty()
    try:
        result = subprocess.run([sys.executable, "-m", "vemto", *args], stdin=terminal, stdout=terminal,
                                stderr=subprocess.PIPE, timeout=60)
        os.set_blocking(controller, False)
        try:
            shown = os.read(controller, 65536)
        except BlockingIOError:
            shown = b""
        return result, shown
    finally:
        os.close(controller)
        os.close(terminal)


def test_packed_data_is_never_written_to_nor_read_from_a_terminal(tmp_path):
    (tmp_path / "a").write_bytes(DATA)
    result, shown = _on_a_terminal("-c", str(tmp_path / "a"))
    assert result.returncode == 1 and shown == b""
    assert result.stderr == (b"vemto: standard output: packed data is not written to a terminal; "
                             b"use -f to force it\n")
    result, _ = _on_a_terminal("-d")
    assert result.returncode == 1
    assert result.stderr == b"vemto: standard input: packed data is not read from a terminal; use -f to force it\n"
    # Small enough for the terminal's buffer, which nobody reads meanwhile.
    (tmp_path / "small").write_bytes(b"small")
    result, shown = _on_a_terminal("-cf", str(tmp_path / "small"))
    assert result.returncode == 0 and shown


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=lambda s: s.name)
def test_a_stopping_signal_removes_this_runs_output_and_keeps_the_old_file(tmp_path, stop):
    # The input is a FIFO that nobody writes: the run waits inside writing
    # its output, and is stopped there.
    os.mkfifo(tmp_path / "fifo")
    (tmp_path / "old").write_bytes(b"old")
    process = subprocess.Popen([sys.executable, "-m", "vemto", "-f", "-o", "old", "fifo"], cwd=tmp_path,
                               stderr=subprocess.PIPE)
    writer = os.open(tmp_path / "fifo", os.O_WRONLY)  # waits for the run to open it
    os.write(writer, b"some plain bytes")
    deadline = time.monotonic() + 30
    while not any(name.startswith(".vemto-") for name in os.listdir(tmp_path)) and time.monotonic() < deadline:
        time.sleep(0.01)
    process.send_signal(stop)
    # Python runs a handler between steps: a signal that lands just before
    # a blocking read is handled when the read returns, so the writer goes.
    os.close(writer)
    process.wait(timeout=30)
    assert process.returncode == -stop
    assert process.stderr.read() == b""  # no traceback
    assert sorted(os.listdir(tmp_path)) == ["fifo", "old"]
    assert (tmp_path / "old").read_bytes() == b"old"


def test_memory_stays_flat_for_a_large_file(tmp_path):
    # 40 MB through both directions: far less than the file is held.
    block = SAMPLES["text"] + SAMPLES["runs"]
    with open(tmp_path / "big", "wb") as big:
        for _ in range(40_000_000 // len(block)):
            big.write(block)
    size = os.path.getsize(tmp_path / "big")
    measure = ("import resource, subprocess, sys; status = subprocess.run(sys.argv[1:]).returncode; "
               "print(status, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    for args in (["big"], ["-t", "big.vem"]):
        result = subprocess.run([sys.executable, "-c", measure, sys.executable, "-m", "vemto", *args],
                                cwd=tmp_path, capture_output=True, timeout=120)
        status, peak_kib = map(int, result.stdout.split())
        assert (status, result.stderr) == (0, b"")
        assert peak_kib < 35_000, args
    assert size > 35_000_000


def _limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))


@pytest.mark.parametrize(
    "setup, limit, message",
    [("old file", True, "a: File too large"), ("folder", False, "a: Is a directory")],
    ids=["file size limit", "a folder in the output's place"],
)
def test_a_failed_write_reports_the_system_and_leaves_what_was_there(tmp_path, setup, limit, message):
    data = os.urandom(50_000)
    (tmp_path / "a").write_bytes(data)
    if setup == "folder":
        (tmp_path / "a.vem").mkdir()
    else:
        (tmp_path / "a.vem").write_bytes(b"old")
    result = run("-f", "a", cwd=tmp_path, preexec_fn=_limit_file_size if limit else None)
    assert (result.returncode, result.stderr.decode()) == (1, f"vemto: {message}\n")
    assert sorted(os.listdir(tmp_path)) == ["a", "a.vem"]
    assert (tmp_path / "a").read_bytes() == data
    if setup != "folder":
        assert (tmp_path / "a.vem").read_bytes() == b"old"
