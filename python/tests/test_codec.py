# SPDX-License-Identifier: MIT
"""vemto.compress, decompress, the two sizes, VemtoError and Decompressor."""

import array
import ast
import itertools
import lzma
import random
import resource
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest
from hypothesis import given, settings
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


def test_a_short_file_that_claims_4_gib_is_damaged_data_not_a_memory_error():
    # Under a 150 MB address-space limit: the output grows as bytes are
    # decoded, so the header's claim reserves nothing.
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (150_000 * 1024, 150_000 * 1024))

    code = textwrap.dedent("""
        import vemto
        for call in (vemto.decompress, lambda b: vemto.Decompressor().decompress(b)):
            try:
                call(b"\\xff\\xff\\xff\\xff\\x01\\x02\\x03")
                vemto.Decompressor().flush()
            except vemto.VemtoError as error:
                print(error)
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=60, preexec_fn=limit)
    assert run.stderr == b""
    assert run.stdout.decode().splitlines()[0] == "Damaged Packed File"


def _hammer(code):
    """Runs `code` in a fresh interpreter (a crash must not take the test
    run with it) and returns what it printed."""
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, timeout=120)
    assert run.returncode == 0, run.stderr.decode()[-2000:]
    return run.stdout.decode()


def test_threads_sharing_one_object_take_turns():
    # Eight threads draw the plain bytes of one packed file from one
    # Decompressor, 4096 at a time: each call returns a whole, separate
    # piece, and the pieces put back in place are the file.
    out = _hammer("""
        import random, threading, vemto
        data = random.Random(3).randbytes(300_000)
        shared = vemto.Decompressor()
        pieces = [shared.decompress(vemto.compress(data), 0)]
        def draw():
            while True:
                piece = shared.decompress(b"", 4096)
                if not piece and shared.needs_input:
                    return
                pieces.append(piece)
        threads = [threading.Thread(target=draw) for _ in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        pieces.append(shared.flush())
        pieces.sort(key=data.find)
        print(b"".join(pieces) == data, shared.eof)

        # One Compressor fed the same bytes from eight threads.
        compressor = vemto.Compressor(8 * 50 * 1000)
        packed = []
        def feed():
            for _ in range(50):
                packed.append(compressor.compress(b"x" * 1000))
        threads = [threading.Thread(target=feed) for _ in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        packed.append(compressor.flush())
        print(sum(map(len, packed)) == len(vemto.compress(b"x" * 400_000)))

        # The extension's own expander, fed pieces of a file by eight
        # threads at once, in no order: a damaged file, never a crash.
        from vemto import _vemto
        raw = _vemto.Expander()
        packed = vemto.compress(data)
        def feed_raw(i):
            for at in range(i * 1000, len(packed), 8000):
                raw.feed(packed[at:at + 1000])
        threads = [threading.Thread(target=feed_raw, args=(i,)) for i in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(raw.finish()[1] != 0)
    """)
    assert out.split() == ["True", "True", "True", "True"]


def _lzma_packed(data):
    return lzma.compress(data, format=lzma.FORMAT_XZ)


@pytest.mark.parametrize(
    "steps",
    [
        [("whole", -1)],
        [("whole", 0), ("more", 100), ("more", 1), ("more", -1)],
        [("half", -1), ("rest", 7), ("more", 300), ("more", -1)],
        [("whole+after", -1)],
        [("whole+after", 5000), ("more", -1)],
    ],
    ids=["whole", "max_length 0 then pieces", "halves", "bytes after the end", "bytes after, in pieces"],
)
def test_decompressor_behaves_as_lzmas(steps):
    # The same calls on an LZMADecompressor and a Decompressor, for the same
    # plain bytes: the same bytes out, needs_input after each call, and in
    # the end eof and unused_data. (A packed file's end is proven only by
    # what follows it or by flush(), which lzma needs no call for.)
    data = SAMPLES["text"]
    after = b"after the end"
    results = []
    for packed, decompressor in ((_lzma_packed(data), lzma.LZMADecompressor()),
                                 (vemto.compress(data), vemto.Decompressor())):
        out, seen = [], []
        for what, max_length in steps:
            piece = {"whole": packed, "half": packed[: len(packed) // 2], "rest": packed[len(packed) // 2 :],
                     "whole+after": packed + after, "more": b""}[what]
            out.append(decompressor.decompress(piece, max_length))
            if 0 <= max_length:
                assert len(out[-1]) <= max_length
                seen.append(decompressor.needs_input)
        if isinstance(decompressor, vemto.Decompressor) and not decompressor.eof:
            out.append(decompressor.flush())
        results.append((b"".join(out), seen, decompressor.eof, decompressor.unused_data))
    assert results[0] == results[1]
    assert results[1][0] == data
    with pytest.raises(EOFError):
        decompressor.decompress(b"x")


def test_decompressor_failures_are_final_and_keep_the_bytes_before_them():
    decompressor = vemto.Decompressor()
    packed = vemto.compress(SAMPLES["random"])
    out = decompressor.decompress(packed[:-50])
    error = _error(decompressor.flush)
    assert (str(error), error.status) == ("Damaged Packed File", 3)
    assert out + error.partial == SAMPLES["random"][: len(out + error.partial)]
    assert _error(lambda: decompressor.decompress(b"more")).status == 3
    assert not decompressor.eof


@pytest.mark.parametrize("pieces", [[b"abc", b"", b"defg"], [b""], [b"x" * 70000, b"y"]], ids=["three", "empty", "large"])
def test_compressor_gives_the_bytes_of_compress(pieces):
    data = b"".join(pieces)
    compressor = vemto.Compressor(len(data))
    packed = b"".join(compressor.compress(piece) for piece in pieces) + compressor.flush()
    assert packed == vemto.compress(data)
    with pytest.raises(ValueError):
        compressor.compress(b"")
    with pytest.raises(ValueError):
        compressor.flush()


def test_compressor_refuses_bytes_that_differ_from_the_size():
    compressor = vemto.Compressor(5)
    compressor.compress(b"abc")
    with pytest.raises(ValueError, match="more than the 5"):
        compressor.compress(b"def")
    with pytest.raises(ValueError, match="3 plain bytes given, not the 5"):
        compressor.flush()
    with pytest.raises(ValueError):
        vemto.Compressor(2**32)
    with pytest.raises(ValueError):
        vemto.Compressor(-1)


@pytest.mark.parametrize(
    "glued, expected",
    [
        ([b"one", b"two"], b"onetwo"),
        ([b"", b"x", b""], b"x"),
        ([SAMPLES["random"], SAMPLES["text"]], SAMPLES["random"] + SAMPLES["text"]),
    ],
    ids=["two", "empty ones", "large"],
)
def test_glued_packed_files_expand_in_order(glued, expected):
    assert vemto.decompress(b"".join(map(vemto.compress, glued))) == expected


@pytest.mark.parametrize("after", [b"\0", b"junk", vemto.compress(b"cut off")[:-3], b"\x05\0\0"],
                         ids=["a zero", "junk", "a cut packed file", "a short header"])
def test_bytes_after_a_packed_file_that_are_no_packed_file_are_trailing_data(after):
    error = _error(lambda: vemto.decompress(vemto.compress(b"first") + after))
    assert (str(error), error.status) == ("Trailing Data After Packed File", 7)
    assert error.partial.startswith(b"first")


def test_module_shows_only_its_api():
    shown = {name for name in dir(vemto) if not name.startswith("_")}
    assert shown == set(vemto.__all__) - {"__version__"}


def test_stubs_name_what_the_extension_defines():
    stub = Path(vemto._vemto.__file__).with_name("_vemto.pyi")
    tree = ast.parse(stub.read_text())
    stubbed = {node.name for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    defined = {name for name in dir(vemto._vemto) if not name.startswith("_")}
    assert stubbed == defined
    assert Path(vemto.__file__).with_name("py.typed").exists()


def test_public_names_have_docstrings():
    for name in vemto.__all__:
        if name != "__version__":
            assert getattr(vemto, name).__doc__, name


_TEXTISH = st.lists(st.sampled_from([b"ab", b" ", b"abcabc", b"\0", b"xyz\n"]), max_size=300).map(b"".join)


@settings(max_examples=60)
@given(data=st.binary(max_size=2000) | _TEXTISH, glued=st.integers(1, 3),
       cuts=st.lists(st.integers(1, 400), max_size=12), limits=st.lists(st.integers(1, 300), min_size=1, max_size=5))
def test_pieces_and_limits_of_any_size_give_the_plain_bytes(data, glued, cuts, limits):
    # Glued packed files through the reading loop, cut anywhere and drawn
    # with any max_length: the plain bytes of each, in order, and never more
    # than max_length at a time.
    from vemto._codec import _Members
    packed = vemto.compress(data) * glued
    members, out, at = _Members(), [], 0
    for step in itertools.count():
        limit = limits[step % len(limits)]
        if members.needs_input:
            if at >= len(packed):
                break
            cut = cuts[step % len(cuts)] if cuts else len(packed)
            piece = members.decompress(packed[at : at + cut], limit)
            at += cut
        else:
            piece = members.decompress(b"", limit)
        assert len(piece) <= limit
        out.append(piece)
    last = False
    while not last:
        piece, last = members.finish(limits[0])
        assert len(piece) <= limits[0]
        out.append(piece)
    assert b"".join(out) == data * glued


@settings(max_examples=60)
@given(packed=st.binary(max_size=600) | st.binary(max_size=200).map(lambda b: vemto.compress(b"ab" * 200)[:40] + b),
       max_length=st.integers(-3, 50))
def test_any_bytes_give_plain_bytes_or_vemto_error_never_a_crash(packed, max_length):
    try:
        vemto.decompress(packed)
    except vemto.VemtoError as error:
        assert error.status in (1, 3, 7)
    decompressor = vemto.Decompressor()
    try:
        piece = decompressor.decompress(packed, max_length)
        assert max_length < 0 or len(piece) <= max_length
        if not decompressor.eof:
            decompressor.flush()
    except vemto.VemtoError as error:
        assert error.status in (1, 3, 7)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: vemto.decompress("text"), TypeError),
        (lambda: vemto.Decompressor().decompress(None), TypeError),
        (lambda: vemto.Decompressor().decompress(b"", "1"), TypeError),
        (lambda: vemto.Compressor("5"), TypeError),
        (lambda: vemto.Compressor(1).compress(42), TypeError),
        (lambda: vemto.plain_size_of(None), TypeError),
    ],
    ids=["decompress str", "decompress None", "max_length str", "size str", "compress int", "plain_size_of None"],
)
def test_bad_arguments_raise_type_errors(call, error):
    with pytest.raises(error):
        call()
