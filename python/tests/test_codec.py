# SPDX-License-Identifier: MIT
"""vemto.compress, decompress, the two sizes, VemtoError and Decompressor."""

import array
import ast
import random
import subprocess
import threading
from pathlib import Path

import pytest
from hypothesis import given
from hypothesis import strategies as st

import vemto
import vemto._vemto
from conftest import SAMPLES


@pytest.mark.parametrize("name", sorted(SAMPLES))
def test_compress_gives_the_bytes_of_vemto_e(name, packed_by_program):
    data = SAMPLES[name]
    packed = vemto.compress(data)
    assert packed == packed_by_program(data)
    assert vemto.decompress(packed) == data
    assert len(packed) <= vemto.packed_size_bound(len(data))
    assert vemto.plain_size_of(packed) == len(data)


@given(st.binary(max_size=3000) | st.lists(st.sampled_from([b"ab", b" ", b"abcabc", b"\0"]), max_size=400).map(b"".join))
def test_round_trip(data):
    packed = vemto.compress(data)
    assert vemto.decompress(packed) == data
    assert len(packed) <= vemto.packed_size_bound(len(data))


@pytest.mark.parametrize(
    "wrap",
    [bytes, bytearray, memoryview, lambda b: array.array("B", b), lambda b: memoryview(b"--" + b + b"--")[2:-2]],
    ids=["bytes", "bytearray", "memoryview", "array", "sliced memoryview"],
)
def test_any_buffer_is_accepted(wrap):
    data = SAMPLES["text"][:3000]
    packed = vemto.compress(wrap(data))
    assert packed == vemto.compress(data)
    assert vemto.decompress(wrap(packed)) == data


def test_non_buffers_and_non_contiguous_buffers_are_refused():
    with pytest.raises(TypeError):
        vemto.compress("text")
    with pytest.raises(BufferError):
        vemto.compress(memoryview(b"abcdef")[::2])


def _error(call):
    with pytest.raises(vemto.VemtoError) as caught:
        call()
    return caught.value


@pytest.mark.parametrize(
    "packed, message, status",
    [
        (b"", "Read Error", 1),
        (b"\x05\x00\x00", "Read Error", 1),
        (b"\x05\x00\x00\x00", "Damaged Packed File", 3),
        (vemto.compress(SAMPLES["random"])[:100], "Damaged Packed File", 3),
    ],
    ids=["empty", "short header", "header alone", "cut short"],
)
def test_failures_raise_vemto_error_with_the_library_message(packed, message, status):
    error = _error(lambda: vemto.decompress(packed))
    assert str(error) == message
    assert error.status == status
    assert not isinstance(error, OSError)


def test_sizes():
    assert vemto.packed_size_bound(0) == 4
    assert vemto.packed_size_bound(2**32) == 0
    assert vemto.plain_size_of(b"\xff\xff\xff\xff") == 2**32 - 1
    assert str(_error(lambda: vemto.plain_size_of(b"\x01"))) == "Read Error"
    with pytest.raises(TypeError):
        vemto.packed_size_bound(-1)


def test_version():
    assert vemto.__version__ == vemto._vemto.library_version()
    assert len(vemto.__version__.split(".")) == 3


def test_decompressor_takes_pieces():
    data = SAMPLES["text"]
    packed = vemto.compress(data)
    decompressor = vemto.Decompressor()
    assert decompressor.plain_size is None
    out = [decompressor.decompress(packed[i : i + 1000]) for i in range(0, len(packed), 1000)]
    assert decompressor.plain_size == len(data)
    assert not decompressor.eof
    out.append(decompressor.flush())
    assert decompressor.eof
    assert b"".join(out) == data
    with pytest.raises(EOFError):
        decompressor.decompress(b"more")


def test_decompressor_reports_a_cut_file_at_the_end():
    decompressor = vemto.Decompressor()
    decompressor.decompress(vemto.compress(SAMPLES["random"])[:-50])
    assert str(_error(decompressor.flush)) == "Damaged Packed File"
    assert not decompressor.eof


def _pieces(data, seed):
    rng = random.Random(seed)
    at = 0
    while at < len(data):
        size = rng.choice([1, 2, 7, 100, 5000])
        yield data[at : at + size]
        at += size


@pytest.mark.parametrize("name", sorted(SAMPLES))
def test_decompressor_gives_bytes_as_they_are_decoded(name):
    data = SAMPLES[name]
    packed = vemto.compress(data)
    decompressor = vemto.Decompressor()
    out = [decompressor.decompress(piece) for piece in _pieces(packed, len(data))]
    if len(data) > 10000:
        assert len(b"".join(out)) > len(data) // 2  # before the end of the input
    out.append(decompressor.flush())
    assert b"".join(out) == data
    assert decompressor.eof


def _expanded_by_program(vemto_program, tmp_path, packed):
    """What `vemto d` leaves in the file it writes, and its exit status."""
    (tmp_path / "in.vem").write_bytes(packed)
    run = subprocess.run([vemto_program, "d", str(tmp_path / "in.vem"), str(tmp_path / "out")],
                         stdout=subprocess.DEVNULL)
    return (tmp_path / "out").read_bytes(), run.returncode


@pytest.mark.parametrize("cut", [5, 100, 2000, -200, -1])
def test_decompressor_on_a_cut_file_gives_the_bytes_before_the_damage(cut, vemto_program, tmp_path):
    packed = vemto.compress(SAMPLES["text"])[:cut]
    expected, status = _expanded_by_program(vemto_program, tmp_path, packed)
    assert status == 255
    decompressor = vemto.Decompressor()
    out = [decompressor.decompress(piece) for piece in _pieces(packed, cut)]
    error = _error(decompressor.flush)
    assert str(error) == "Damaged Packed File"
    assert b"".join(out) + error.partial == expected
    assert not decompressor.eof


def test_decompressor_finds_trailing_data_in_a_piece():
    data = SAMPLES["random"]
    decompressor = vemto.Decompressor()
    error = _error(lambda: decompressor.decompress(vemto.compress(data) + b"\0" * 100))
    assert str(error) == "Trailing Data After Packed File"
    assert error.status == 7
    assert error.partial == data
    # A failure is final.
    assert _error(decompressor.flush).partial == b""


def test_threads_share_nothing():
    # Several threads at once (the GIL is released while coding), whole and
    # through a Decompressor each: each gets its own, right result.
    inputs = [SAMPLES["random"][i:] + SAMPLES["text"][:i] for i in range(0, 8000, 1000)]
    expected = [vemto.compress(data) for data in inputs]
    results = [None] * len(inputs)

    def work(i):
        for _ in range(3):
            decompressor = vemto.Decompressor()
            pieces = [decompressor.decompress(piece) for piece in _pieces(expected[i], i)]
            streamed = b"".join(pieces) + decompressor.flush()
            results[i] = vemto.decompress(vemto.compress(inputs[i])), vemto.compress(inputs[i]), streamed

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(inputs))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == list(zip(inputs, expected, inputs))


def test_threads_asked_for_give_the_same_bytes():
    data = (SAMPLES["text"] * 60)[: 600 * 1024]
    one = vemto.compress(data)
    assert vemto.compress(data, threads=vemto.THREADS_AUTOMATIC) == one
    assert vemto.compress(data, threads=3) == one
    with pytest.raises(TypeError):
        vemto.compress(data, 2)  # keyword only


def test_stubs_name_what_the_extension_defines():
    stub = Path(vemto._vemto.__file__).with_name("_vemto.pyi")
    tree = ast.parse(stub.read_text())
    stubbed = {node.name for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    stubbed |= {node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)}
    defined = {name for name in dir(vemto._vemto) if not name.startswith("_")}
    assert stubbed == defined
    assert Path(vemto.__file__).with_name("py.typed").exists()


def test_public_names_have_docstrings():
    for name in vemto.__all__:
        if name != "__version__":
            assert getattr(vemto, name).__doc__, name
