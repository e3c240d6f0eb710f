# SPDX-License-Identifier: MIT
"""Shared fixtures: the vemto program to compare with, and sample inputs."""

import os
import random
import shutil
import subprocess
from pathlib import Path

import pytest
from hypothesis import settings

# No example database written into the source tree; no deadline on a shared
# machine; the same examples on every run, so that CI is repeatable.
settings.register_profile("vemto", database=None, deadline=None, max_examples=200, derandomize=True)
settings.load_profile("vemto")

ROOT = Path(__file__).resolve().parents[2]


def _samples():
    rng = random.Random(5)
    return {
        "empty": b"",
        "one byte": b"x",
        "spaces": b" " * 5000,
        "text": (ROOT / "README.md").read_bytes() if (ROOT / "README.md").exists() else b"text " * 999,
        "random": bytes(rng.getrandbits(8) for _ in range(20000)),
        "runs": b"".join(bytes([rng.getrandbits(8)]) * rng.randint(1, 90) for _ in range(500)),
    }


SAMPLES = _samples()


@pytest.fixture(scope="session")
def vemto_program():
    """The vemto program: VEMTO_BINARY (set by CTest), else the one on PATH."""
    program = os.environ.get("VEMTO_BINARY") or shutil.which("vemto")
    if not program:
        pytest.fail("no vemto program: set VEMTO_BINARY or put vemto on PATH")
    return program


@pytest.fixture
def packed_by_program(vemto_program, tmp_path):
    """Returns what `vemto e` writes for the given bytes."""

    def pack(data: bytes) -> bytes:
        plain, packed = tmp_path / "plain", tmp_path / "plain.vem"
        plain.write_bytes(data)
        subprocess.run([vemto_program, "e", str(plain), str(packed)], check=True, stdout=subprocess.DEVNULL)
        return packed.read_bytes()

    return pack
