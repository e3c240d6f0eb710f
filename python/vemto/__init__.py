# SPDX-License-Identifier: MIT
"""Packing and expanding of vemto packed files.

A packed file is a 4-byte count of the plain bytes followed by the coded
bits; this module reads and writes exactly the bytes of the ``vemto``
program. It is shaped like the standard library's ``gzip``, ``bz2`` and
``lzma`` modules::

    import vemto
    packed = vemto.compress(b"to be, or not to be")
    assert vemto.decompress(packed) == b"to be, or not to be"
    with vemto.open("notes.vem", "rb") as f:
        text = f.read()

Exceptions, as the standard library's compressors raise them:

- VemtoError, for data that is no sound packed file (damaged, cut short,
  followed by bytes that are no packed file) and the codec's own failures;
  str() is the library's message (such as "Damaged Packed File") and
  ``status`` its code;
- OSError (and its subclasses, such as FileNotFoundError), for failures of
  the system: a file that cannot be opened, read or written, a full disk;
- ValueError and TypeError for wrong arguments, EOFError for a
  Decompressor used after its end, io.UnsupportedOperation as file objects
  raise it.

The GIL is released while the codec runs, and every object has a lock of
its own, so threads can pack and expand at once, and share an object.
"""

from vemto._codec import Compressor, Decompressor, decompress
from vemto._files import VemtoFile, open
from vemto._vemto import VemtoError, compress, library_version as _library_version, packed_size_bound, plain_size_of

__all__ = [
    "VemtoError",
    "compress",
    "decompress",
    "plain_size_of",
    "packed_size_bound",
    "Compressor",
    "Decompressor",
    "VemtoFile",
    "open",
    "__version__",
]

__version__: str = _library_version()
