# SPDX-License-Identifier: MIT
# vemto.open() in its modes, seeking, text, glued files, the Compressor and
# Decompressor objects, the exceptions, and python3 -m vemto.
import io
import os
import subprocess
import sys
import tempfile

import vemto

with tempfile.TemporaryDirectory() as folder:
    name = os.path.join(folder, "log.vem")

    # "x" makes a new file and refuses one that exists; "a" appends another
    # packed file, and reading gives the plain bytes of both in order.
    with vemto.open(name, "x") as f:
        f.write(b"first line\n")
    try:
        vemto.open(name, "x")
    except FileExistsError:
        pass
    with vemto.open(name, "at", encoding="utf-8") as f:  # text, as open() does
        f.write("second line, ü\n")
    with vemto.open(name, "rt", encoding="utf-8") as f:
        assert f.readlines() == ["first line\n", "second line, ü\n"]

    # Reading seeks in plain bytes: forward by decoding, back by starting again.
    with vemto.open(name, "rb") as f:
        f.seek(6)
        assert f.read(4) == b"line" and f.tell() == 10
        f.seek(0)
        assert f.peek(5)[:5] == b"first"
        buffer = bytearray(5)
        assert f.readinto(buffer) == 5 and buffer == b"first"

    # Bad data raises VemtoError, the system's failures OSError.
    try:
        vemto.open(os.path.join(folder, "missing.vem")).read()
    except OSError as error:
        assert isinstance(error, FileNotFoundError)
    try:
        vemto.decompress(b"\xff\xff\xff\xff\x01\x02\x03")  # claims 4 GiB, allocates nothing
    except vemto.VemtoError as error:
        assert str(error) == "Damaged Packed File" and error.status == 3

    # python3 -m vemto: gzip's habits; new files keep the input's mode.
    plain = os.path.join(folder, "notes.txt")
    with open(plain, "wb") as f:
        f.write(b"notes\n" * 1000)
    os.chmod(plain, 0o600)
    subprocess.run([sys.executable, "-m", "vemto", "-q", plain], check=True)
    assert os.stat(plain + ".vem").st_mode & 0o777 == 0o600
    listing = subprocess.run([sys.executable, "-m", "vemto", "-l", plain + ".vem"],
                             check=True, capture_output=True, text=True).stdout
    assert "6000" in listing

# The header holds the plain size, so a Compressor is told it first.
data = b"to be, or not to be\n" * 500
compressor = vemto.Compressor(len(data))
packed = compressor.compress(data[:4000]) + compressor.compress(data[4000:]) + compressor.flush()
assert packed == vemto.compress(data)

# A Decompressor as lzma's: max_length, needs_input, eof and unused_data
# (the end of a packed file is proven by the bytes after it, or by flush()).
decompressor = vemto.Decompressor()
out = decompressor.decompress(packed + b"next", max_length=100)
while not decompressor.needs_input and not decompressor.eof:
    out += decompressor.decompress(b"", max_length=100)
if not decompressor.eof:
    out += decompressor.flush()
assert out == data and decompressor.unused_data == b"next"

# Glued packed files expand in order, as gzip's members do.
assert vemto.decompress(vemto.compress(b"one ") + vemto.compress(b"two")) == b"one two"
with vemto.open(io.BytesIO(packed)) as f:
    assert sum(1 for _ in f) == 500  # lines
print("every example ran")
