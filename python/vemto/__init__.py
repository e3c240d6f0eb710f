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

Every failure of the codec raises VemtoError, whose message is the
library's (such as "Damaged Packed File"). The GIL is released while the
codec runs, so threads can pack and expand at once.
"""

from __future__ import annotations

import builtins
import io
import os
import secrets
import tempfile
from typing import IO, Optional, Union

from vemto._vemto import (
    VemtoError,
    compress,
    decompress,
    library_version,
    packed_size_bound,
    plain_size_of,
)

__all__ = [
    "VemtoError",
    "compress",
    "decompress",
    "plain_size_of",
    "packed_size_bound",
    "Decompressor",
    "VemtoFile",
    "open",
    "__version__",
]

__version__: str = library_version()

_READ_CHUNK = 64 * 1024

PathOrFile = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]", IO[bytes]]


class Decompressor:
    """Expands one packed file handed over in pieces.

    Feed the pieces to decompress(), then call flush() once the input has
    ended: it returns the rest of the plain bytes, and raises VemtoError if
    the packed file is damaged. The format marks the end of its bits only by
    the plain size in its header, so only the end of the input tells a
    complete file from one cut short.

    This version holds the pieces and expands them whole in flush(), so
    decompress() returns b"" for now; it becomes incremental, returning the
    plain bytes as they are decoded, when the library's streaming expander
    lands. Callers that use the returned bytes of both calls, as documented,
    need no change then.
    """

    def __init__(self) -> None:
        self._pieces: list[bytes] = []
        self._head = b""
        self._eof = False

    def decompress(self, data: bytes) -> bytes:
        """Takes the next piece of the packed file; returns the plain bytes
        it makes available (perhaps none)."""
        if self._eof:
            raise EOFError("the packed file has already ended")
        piece = bytes(data)
        self._pieces.append(piece)
        if len(self._head) < 4:
            self._head = (self._head + piece)[:4]
        return b""

    def flush(self) -> bytes:
        """Ends the input; returns the plain bytes not returned yet."""
        if self._eof:
            raise EOFError("the packed file has already ended")
        packed = b"".join(self._pieces)
        self._pieces = []
        plain = decompress(packed)
        self._eof = True
        return plain

    @property
    def eof(self) -> bool:
        """True once every plain byte has been returned."""
        return self._eof

    @property
    def plain_size(self) -> Optional[int]:
        """The plain size the header announces, once 4 bytes have come."""
        return plain_size_of(self._head) if len(self._head) == 4 else None


class VemtoFile(io.BufferedIOBase):
    """A packed file opened for reading ("rb") or writing ("wb").

    Reading expands as it goes; writing holds the plain bytes in a temporary
    file and packs them when the file is closed, since the header needs
    their size first. A packed file written to a path replaces that path
    only once it is complete: a failure, or an exception that leaves a
    ``with`` block, leaves whatever was there before.
    """

    def __init__(self, file: PathOrFile, mode: str = "rb") -> None:
        super().__init__()
        if mode not in ("r", "rb", "w", "wb"):
            raise ValueError(f"invalid mode {mode!r}: use 'rb' or 'wb'")
        self._reading = mode.startswith("r")
        self._path: Optional[Union[str, bytes]] = None
        self._file: Optional[IO[bytes]] = None
        self._owns_file = False
        if isinstance(file, (str, bytes, os.PathLike)):
            self._path = os.fspath(file)
            if self._reading:
                self._file = builtins.open(self._path, "rb")
                self._owns_file = True
        elif hasattr(file, "read" if self._reading else "write"):
            self._file = file
        else:
            raise TypeError("file must be a path or a binary file object")
        self._decompressor = Decompressor()
        self._plain = io.BytesIO()
        self._expanded = False
        self._held: Optional[IO[bytes]] = None if self._reading else tempfile.TemporaryFile()
        self._abandoned = False

    # -- reading ---------------------------------------------------------

    def readable(self) -> bool:
        self._check_open()
        return self._reading

    def _fill(self) -> None:
        # Pulls the packed file through the decompressor. While the
        # decompressor expands whole, this runs to the end of the input
        # before the first byte comes out.
        if self._expanded:
            return
        assert self._file is not None
        position = self._plain.tell()
        self._plain.seek(0, io.SEEK_END)
        while True:
            chunk = self._file.read(_READ_CHUNK)
            if not chunk:
                break
            self._plain.write(self._decompressor.decompress(chunk))
        self._plain.write(self._decompressor.flush())
        self._plain.seek(position)
        self._expanded = True

    def _check_readable(self) -> None:
        self._check_open()
        if not self._reading:
            raise io.UnsupportedOperation("not open for reading")

    def read(self, size: Optional[int] = -1) -> bytes:
        self._check_readable()
        self._fill()
        return self._plain.read(-1 if size is None else size)

    def read1(self, size: int = -1) -> bytes:
        return self.read(size)

    def readinto(self, buffer: "memoryview | bytearray") -> int:
        self._check_readable()
        self._fill()
        return self._plain.readinto(buffer)

    def peek(self, size: int = 0) -> bytes:
        self._check_readable()
        self._fill()
        position = self._plain.tell()
        data = self._plain.read(max(size, 1))
        self._plain.seek(position)
        return data

    # -- writing ---------------------------------------------------------

    def writable(self) -> bool:
        self._check_open()
        return not self._reading

    def write(self, data: bytes) -> int:  # type: ignore[override]
        self._check_open()
        if self._reading:
            raise io.UnsupportedOperation("not open for writing")
        assert self._held is not None
        with memoryview(data) as view:
            self._held.write(view)
            return view.nbytes

    def _pack_held(self) -> None:
        assert self._held is not None
        self._held.seek(0)
        packed = compress(self._held.read())
        if self._path is not None:
            _replace_with(self._path, packed)
        else:
            assert self._file is not None
            self._file.write(packed)
            if hasattr(self._file, "flush"):
                self._file.flush()

    # -- both ------------------------------------------------------------

    def seekable(self) -> bool:
        self._check_open()
        return False

    def fileno(self) -> int:
        raise io.UnsupportedOperation("a packed file has no descriptor of its plain bytes")

    def _check_open(self) -> None:
        if self.closed:
            raise ValueError("I/O operation on closed file")

    def close(self) -> None:
        if self.closed:
            return
        try:
            if not self._reading and not self._abandoned:
                self._pack_held()
        finally:
            try:
                if self._held is not None:
                    self._held.close()
                if self._owns_file and self._file is not None:
                    self._file.close()
            finally:
                super().close()

    def __exit__(self, exc_type, exc, traceback):  # type: ignore[no-untyped-def]
        if exc_type is not None:
            # Half-written plain bytes are not packed over the target.
            self._abandoned = True
        return super().__exit__(exc_type, exc, traceback)


def _replace_with(path: Union[str, bytes], data: bytes) -> None:
    """Writes `data` to a new file beside `path` and renames it over `path`.
    A new file gets 0666 less the umask; one that was there keeps its mode."""
    folder = os.path.dirname(path) or (b"." if isinstance(path, bytes) else ".")
    try:
        kept_mode: Optional[int] = os.stat(path).st_mode & 0o7777
    except FileNotFoundError:
        kept_mode = None
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
    while True:
        name = ".vemto-" + secrets.token_hex(8)
        temporary = os.path.join(folder, os.fsencode(name) if isinstance(folder, bytes) else name)
        try:
            descriptor = os.open(temporary, flags, 0o666)
            break
        except FileExistsError:
            continue
    try:
        with builtins.open(descriptor, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        if kept_mode is not None:
            os.chmod(temporary, kept_mode)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise


def open(file: PathOrFile, mode: str = "rb") -> VemtoFile:  # noqa: A001 - as gzip.open
    """Opens a packed file for reading ("rb", "r") or writing ("wb", "w").

    `file` is a path, or a binary file object to read from or write to.
    Returns a VemtoFile, an io.BufferedIOBase.
    """
    return VemtoFile(file, mode)
