# SPDX-License-Identifier: MIT
"""python3 -m vemto, run as a user runs it."""

import os
import subprocess
import sys

import pytest

import vemto
from conftest import SAMPLES

DATA = SAMPLES["text"]


def run(*args, stdin=b"", cwd=None):
    return subprocess.run([sys.executable, "-m", "vemto", *map(str, args)], input=stdin,
                          capture_output=True, cwd=cwd, timeout=60)


@pytest.mark.parametrize("flag", ["--help", "-h", "--version"])
def test_help_and_version_end_with_status_0(flag):
    result = run(flag)
    assert result.returncode == 0
    assert result.stderr == b""
    if flag == "--version":
        assert result.stdout == f"vemto {vemto.__version__}\n".encode()
    else:
        assert b"usage: python3 -m vemto" in result.stdout and b"-d, --decompress" in result.stdout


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


def test_standard_input_to_standard_output():
    packed = run(stdin=DATA)
    assert packed.returncode == 0 and packed.stdout == vemto.compress(DATA)
    plain = run("-d", "-", stdin=packed.stdout)
    assert plain.returncode == 0 and plain.stdout == DATA


def test_c_writes_to_standard_output_and_leaves_the_files(tmp_path):
    (tmp_path / "a").write_bytes(DATA)
    (tmp_path / "b").write_bytes(b"second")
    result = run("-c", "a", "b", cwd=tmp_path)
    assert result.returncode == 0
    assert result.stdout == vemto.compress(DATA) + vemto.compress(b"second")
    assert sorted(os.listdir(tmp_path)) == ["a", "b"]


def test_an_existing_file_is_replaced_only_with_force(tmp_path):
    (tmp_path / "a").write_bytes(DATA)
    (tmp_path / "a.vem").write_bytes(b"precious")
    result = run("a", cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr == b"vemto: a: a.vem exists; use -f to replace it\n"
    assert (tmp_path / "a.vem").read_bytes() == b"precious"
    assert run("-f", "a", cwd=tmp_path).returncode == 0
    assert (tmp_path / "a.vem").read_bytes() == vemto.compress(DATA)


@pytest.mark.parametrize(
    "args, files, message",
    [
        (["-d", "cut.vem"], {"cut.vem": vemto.compress(SAMPLES["random"])[:-30]}, "cut.vem: Damaged Packed File"),
        (["-d", "short.vem"], {"short.vem": b"ab"}, "short.vem: Read Error"),
        (["-d", "plain.txt"], {"plain.txt": b"x"}, "plain.txt: unknown suffix: expected .vem"),
        (["missing"], {}, "missing: no such file"),
        (["."], {}, ".: not a regular file"),
    ],
    ids=["damaged", "short", "no suffix", "missing", "folder"],
)
def test_failures_name_the_file_and_leave_nothing(tmp_path, args, files, message):
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    result = run(*args, cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr.decode() == f"vemto: {message}\n"
    assert sorted(os.listdir(tmp_path)) == sorted(files)


def test_one_failure_does_not_stop_the_other_files(tmp_path):
    (tmp_path / "good").write_bytes(DATA)
    result = run("missing", "good", cwd=tmp_path)
    assert result.returncode == 1
    assert (tmp_path / "good.vem").read_bytes() == vemto.compress(DATA)
