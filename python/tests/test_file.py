# SPDX-License-Identifier: MIT
"""vemto.open: packed files read and written through a binary file object."""

import io
import os

import pytest

import vemto
from conftest import SAMPLES

DATA = SAMPLES["text"]


@pytest.fixture
def packed_path(tmp_path):
    path = tmp_path / "notes.vem"
    path.write_bytes(vemto.compress(DATA))
    return path


@pytest.mark.parametrize("as_what", ["str", "pathlib", "bytes", "file object"])
def test_read_from_a_path_or_a_file_object(packed_path, as_what):
    source = {"str": str(packed_path), "pathlib": packed_path, "bytes": os.fsencode(packed_path),
              "file object": io.BytesIO(packed_path.read_bytes())}[as_what]
    with vemto.open(source, "rb") as f:
        assert isinstance(f, io.BufferedIOBase)
        assert f.readable() and not f.writable() and not f.seekable()
        assert f.peek(5)[:5] == DATA[:5]
        assert f.read(10) == DATA[:10]
        buffer = bytearray(100)
        assert f.readinto(buffer) == 100 and bytes(buffer) == DATA[10:110]
        assert f.readline() == DATA[110:].split(b"\n", 1)[0] + b"\n"
        rest = f.read()
    assert DATA.endswith(rest)
    assert f.closed


class _CountingReader(io.RawIOBase):
    """A file object that counts the bytes read from it."""

    def __init__(self, data):
        self._data = io.BytesIO(data)
        self.taken = 0

    def readable(self):
        return True

    def readinto(self, buffer):
        got = self._data.readinto(buffer)
        self.taken += got
        return got


def test_reading_expands_as_it_goes():
    data = SAMPLES["random"] * 20  # 400 000 bytes, a packed file of about as many
    packed = vemto.compress(data)
    source = _CountingReader(packed)
    with vemto.open(source, "rb") as f:
        assert f.read(100) == data[:100]
        assert source.taken < len(packed) // 2
        assert f.read1(50) == data[100:150]
        assert f.read() == data[150:]
    assert source.taken == len(packed)


def test_reading_lines_and_an_empty_file(tmp_path):
    path = tmp_path / "lines.vem"
    path.write_bytes(vemto.compress(b"one\ntwo\nthree"))
    with vemto.open(path) as f:
        assert list(f) == [b"one\n", b"two\n", b"three"]
    path.write_bytes(vemto.compress(b""))
    with vemto.open(path) as f:
        assert f.read() == b""


def test_a_damaged_file_raises_on_read_and_closes(tmp_path):
    path = tmp_path / "cut.vem"
    path.write_bytes(vemto.compress(SAMPLES["random"])[:-40])
    f = vemto.open(path, "rb")
    with pytest.raises(vemto.VemtoError, match="Damaged Packed File"):
        f.read()
    f.close()
    assert f.closed


@pytest.mark.parametrize("mode", ["wb", "w"])
def test_write_to_a_path_packs_on_close(tmp_path, mode, packed_by_program):
    path = tmp_path / "out.vem"
    with vemto.open(path, mode) as f:
        assert f.writable() and not f.readable()
        for i in range(0, len(DATA), 777):
            assert f.write(memoryview(DATA)[i : i + 777]) == len(DATA[i : i + 777])
        assert not path.exists()  # nothing is written before the size is known
    assert path.read_bytes() == packed_by_program(DATA)
    assert os.stat(path).st_mode & 0o777 == 0o666 & ~_umask()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.vem", "plain", "plain.vem"]


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_write_to_a_file_object():
    out = io.BytesIO()
    with vemto.open(out, "wb") as f:
        f.write(DATA)
    assert out.getvalue() == vemto.compress(DATA)


def test_an_exception_in_the_with_block_leaves_the_old_file(tmp_path):
    path = tmp_path / "kept.vem"
    path.write_bytes(b"old contents")
    os.chmod(path, 0o640)
    with pytest.raises(RuntimeError):
        with vemto.open(path, "wb") as f:
            f.write(b"half of it")
            raise RuntimeError("stopped")
    assert path.read_bytes() == b"old contents"
    with vemto.open(path, "wb") as f:
        f.write(b"new")
    assert vemto.decompress(path.read_bytes()) == b"new"
    assert os.stat(path).st_mode & 0o777 == 0o640  # the replaced file keeps its mode
    assert [p.name for p in tmp_path.iterdir()] == ["kept.vem"]


def test_a_failed_write_leaves_no_file(tmp_path):
    missing = tmp_path / "no such folder" / "out.vem"
    f = vemto.open(missing, "wb")
    f.write(b"data")
    with pytest.raises(FileNotFoundError):
        f.close()
    assert f.closed
    assert list(tmp_path.iterdir()) == []


def test_wrong_modes_and_uses():
    with pytest.raises(ValueError):
        vemto.open(io.BytesIO(), "rt")
    with pytest.raises(ValueError):
        vemto.open(io.BytesIO(), "ab")
    with pytest.raises(TypeError):
        vemto.open(42, "rb")
    f = vemto.open(io.BytesIO(), "wb")
    with pytest.raises(io.UnsupportedOperation):
        f.read()
    f.close()
    with pytest.raises(ValueError):
        f.write(b"x")
    with pytest.raises(io.UnsupportedOperation):
        vemto.open(io.BytesIO(vemto.compress(b"x"))).write(b"y")
