# SPDX-License-Identifier: MIT
"""vemto.open: packed files read and written through a binary file object."""

import gzip
import io
import os
import resource
import subprocess
import sys
import textwrap

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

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
        assert f.readable() and not f.writable() and f.seekable()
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
    for mode in ["rw", "wbt", "", "b", "r+", "br"]:
        with pytest.raises(ValueError):
            vemto.open(io.BytesIO(), mode)
    with pytest.raises(ValueError):
        vemto.open(io.BytesIO(), "rb", encoding="utf-8")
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


# -- as gzip does ---------------------------------------------------------

def _opened(module, path, mode, **text):
    return (gzip if module == "gzip" else vemto).open(path, mode, **text)


def _suffix(module):
    return ".gz" if module == "gzip" else ".vem"


@pytest.mark.parametrize(
    "mode, existing, text",
    [
        ("w", None, {}), ("wb", b"old", {}), ("x", None, {}), ("xb", None, {}),
        ("a", None, {}), ("ab", b"first", {}),
        ("wt", None, {"encoding": "utf-8"}), ("xt", None, {"encoding": "latin-1"}),
        ("at", b"first", {"encoding": "utf-8", "newline": "\r\n"}),
    ],
)
def test_writing_modes_give_what_gzip_gives(tmp_path, mode, existing, text):
    # Each mode on a gzip file and a vemto file: the same plain bytes read
    # back, glued after what was there for "a".
    written = "ünïcode line\nsecond\n" if "t" in mode else b"plain bytes\n" * 50
    results = []
    for module in ("gzip", "vemto"):
        path = tmp_path / f"f{_suffix(module)}"
        if existing is not None:
            with _opened(module, path, "wb") as f:
                f.write(existing)
        with _opened(module, path, mode, **text) as f:
            f.write(written)
        with _opened(module, path, "rt" if "t" in mode else "rb", **text) as f:
            results.append(f.read())
    assert results[0] == results[1]


@pytest.mark.parametrize("mode", ["x", "xb", "xt"])
def test_x_refuses_a_file_that_exists(tmp_path, mode):
    for module in ("gzip", "vemto"):
        path = tmp_path / f"there{_suffix(module)}"
        path.write_bytes(b"precious")
        with pytest.raises(FileExistsError):
            _opened(module, path, mode)
        assert path.read_bytes() == b"precious"
    (tmp_path / "there.gz").unlink()
    # One that appears while the file is open is refused at close.
    late = tmp_path / "late.vem"
    f = vemto.open(late, mode)
    late.write_bytes(b"came first")
    f.write(b"x" if "t" not in mode else "x")
    with pytest.raises(FileExistsError):
        f.close()
    assert late.read_bytes() == b"came first"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["late.vem", "there.vem"]


def test_appending_packs_a_new_file_after_the_old_and_reading_gives_both(tmp_path):
    path = tmp_path / "log.vem"
    for line in (b"one\n", b"two\n", b"three\n"):
        with vemto.open(path, "ab") as f:
            f.write(line)
    assert path.read_bytes() == b"".join(vemto.compress(x) for x in (b"one\n", b"two\n", b"three\n"))
    with vemto.open(path) as f:
        assert list(f) == [b"one\n", b"two\n", b"three\n"]
    # A failed append leaves the file as it was.
    before = path.read_bytes()
    with pytest.raises(RuntimeError):
        with vemto.open(path, "a") as f:
            f.write(b"four")
            raise RuntimeError("stopped")
    assert path.read_bytes() == before


@pytest.mark.parametrize(
    "calls",
    [
        [("seek", 100), ("read", 10), ("tell",), ("seek", 5), ("read", 3), ("tell",)],
        [("read", 50), ("seek", 20, io.SEEK_CUR), ("read", 5), ("seek", -10, io.SEEK_CUR), ("read", 4)],
        [("seek", -7, io.SEEK_END), ("read", -1), ("tell",), ("seek", 0), ("peek1",), ("read", 2)],
        [("seek", 10**7), ("tell",), ("read", 5), ("seek", 0), ("readline",), ("tell",)],
        [("readinto", 33), ("tell",), ("read1", 7), ("seek", 1), ("readinto", 9)],
    ],
    ids=["forward and back", "from here", "from the end", "past the end", "readinto and read1"],
)
def test_reading_seeks_and_tells_as_gzip_does(tmp_path, calls):
    data = SAMPLES["text"] + SAMPLES["random"]
    results = []
    for module in ("gzip", "vemto"):
        path = tmp_path / f"f{_suffix(module)}"
        with _opened(module, path, "wb") as f:
            f.write(data)
        seen = []
        with _opened(module, path, "rb") as f:
            for name, *arguments in calls:
                if name == "readinto":
                    buffer = bytearray(arguments[0])
                    seen.append((f.readinto(buffer), bytes(buffer)))
                elif name == "peek1":
                    seen.append(f.peek(1)[:1])
                elif name == "read1":
                    seen.append(len(f.read1(*arguments)) > 0)
                else:
                    seen.append(getattr(f, name)(*arguments))
        results.append(seen)
    assert results[0] == results[1]


def test_text_mode_reads_lines_with_the_encoding_and_newline(tmp_path):
    path = tmp_path / "text.vem"
    path.write_bytes(vemto.compress("line ü\r\nnext\r\n".encode("utf-8")))
    with vemto.open(path, "rt", encoding="utf-8") as f:
        assert f.readlines() == ["line ü\n", "next\n"]
    with vemto.open(path, "rt", encoding="ascii", errors="replace", newline="") as f:
        assert f.read() == "line \ufffd\ufffd\r\nnext\r\n"


def test_a_source_that_cannot_seek_reads_but_does_not_seek():
    class Pipe(io.RawIOBase):
        def __init__(self, data):
            self._data = io.BytesIO(data)

        def readable(self):
            return True

        def readinto(self, buffer):
            return self._data.readinto(buffer)

    with vemto.open(Pipe(vemto.compress(DATA))) as f:
        assert not f.seekable()
        assert f.read(5) == DATA[:5] and f.tell() == 5
        with pytest.raises(io.UnsupportedOperation):
            f.seek(0)


def _limit_file_size():
    # Python ignores SIGXFSZ, so a write past the limit fails with EFBIG.
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))


@pytest.mark.parametrize(
    "target, error",
    [("folder", "IsADirectoryError"), ("missing/out.vem", "FileNotFoundError"), ("out.vem", "OSError 27")],
    ids=["a folder as the target", "no such folder", "file size limit"],
)
def test_the_systems_failures_raise_oserror_and_leave_what_was_there(tmp_path, target, error):
    (tmp_path / "folder").mkdir()
    (tmp_path / "out.vem").write_bytes(b"old")
    code = textwrap.dedent(f"""
        import os, vemto
        try:
            with vemto.open({target!r}, "wb") as f:
                f.write(os.urandom(100_000))
        except vemto.VemtoError:
            print("VemtoError")
        except OSError as error:
            print(type(error).__name__ if type(error) is not OSError else f"OSError {{error.errno}}")
    """)
    run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, timeout=60,
                         preexec_fn=_limit_file_size if error.startswith("OSError") else None)
    assert (run.stdout.decode().strip(), run.stderr) == (error, b"")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["folder", "out.vem"]
    assert (tmp_path / "out.vem").read_bytes() == b"old"
    assert list((tmp_path / "folder").iterdir()) == []


@settings(max_examples=40)
@given(calls=st.lists(st.tuples(st.sampled_from(["read", "seek", "seek_cur", "peek", "readline", "read1"]),
                                st.integers(-5, 3000)), max_size=15))
def test_any_sequence_of_reads_and_seeks_matches_the_plain_bytes(calls):
    # Against io.BytesIO over the plain bytes, which has the standard
    # library's semantics for each call.
    data = SAMPLES["runs"] + SAMPLES["text"][:3000]
    packed = vemto.compress(data[:2000]) + vemto.compress(data[2000:])
    with vemto.open(io.BytesIO(packed)) as f:
        plain = io.BytesIO(data)
        for name, number in calls:
            number = max(number, -1)  # below -1, buffered readers refuse (as gzip's do); BytesIO does not
            if name == "seek":
                assert f.seek(max(number, 0)) == plain.seek(max(number, 0))
            elif name == "seek_cur":
                target = max(plain.tell() + number, 0)
                assert f.seek(target - f.tell(), io.SEEK_CUR) == plain.seek(target)
            elif name == "peek":
                assert data[plain.tell():].startswith(f.peek(number))
            elif name == "read1":
                got = f.read1(number)
                assert got == plain.read(len(got)) and (got or plain.tell() == len(data) or number == 0)
            else:
                assert getattr(f, name)(number) == getattr(plain, name)(number)
            assert f.tell() == plain.tell()
