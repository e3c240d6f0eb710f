# SPDX-License-Identifier: MIT
# Packs bytes with the vemto module, expands them whole and in pieces,
# writes and reads a packed file, and shows the error for damaged data.
import os
import tempfile

import vemto

plain = b"to be, or not to be: to be packed, or not to be packed\n" * 100
packed = vemto.compress(plain)  # the bytes that `vemto e` writes
assert vemto.decompress(packed) == plain

# Pieces as they come: plain bytes come out as they are decoded.
decompressor = vemto.Decompressor()
pieces = [decompressor.decompress(packed[i : i + 100]) for i in range(0, len(packed), 100)]
assert b"".join(pieces) + decompressor.flush() == plain

with tempfile.TemporaryDirectory() as folder:
    name = os.path.join(folder, "notes.vem")
    with vemto.open(name, "wb") as f:  # packed when the file is closed
        f.write(plain)
    with vemto.open(name, "rb") as f:
        assert f.read() == plain

try:
    vemto.decompress(packed[:8])
except vemto.VemtoError as error:
    print("cut short:", error)  # cut short: Damaged Packed File

print(f"{len(plain)} bytes packed into {len(packed)} and expanded unchanged")
