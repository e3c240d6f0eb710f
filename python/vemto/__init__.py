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
from typing import IO, Callable, Optional, Union

from vemto._vemto import (
    Expander as _Expander,
    Packer as _Packer,
    THREADS_AUTOMATIC,
    VemtoError,
    compress,
    decompress,
    library_version,
    packed_size_bound,
    plain_size_of,
    status_message as _status_message,
)

__all__ = [
    "THREADS_AUTOMATIC",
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


def _failure(status: int, partial: bytes) -> VemtoError:
    """The VemtoError for a C status, with the plain bytes made before it."""
    error = VemtoError(_status_message(status))
    error.status = status
    error.partial = partial
    return error


class Decompressor:
    """Expands one packed file handed over in pieces.

    decompress() takes the next piece and returns the plain bytes decoded
    from it so far; flush(), once the input has ended, returns the rest.
    The format marks the end of its bits only by the plain size in its
    header, so only the end of the input tells a complete file from one cut
    short: flush() is where a cut file is found, and eof is True only after
    it. A failure (a damaged or cut file, bytes after its end) raises
    VemtoError from the call that finds it; the error's ``partial`` holds
    the plain bytes that call decoded before the damage, so the bytes
    returned plus ``partial`` are exactly those decoded before it. Memory
    stays bounded: the pieces are not kept. The GIL is released while the
    codec runs.
    """

    def __init__(self) -> None:
        self._expander = _Expander()
        self._head = b""
        self._eof = False

    def decompress(self, data: bytes) -> bytes:
        """Takes the next piece of the packed file; returns the plain bytes
        it makes available (perhaps none)."""
        if self._eof:
            raise EOFError("the packed file has already ended")
        if len(self._head) < 4:
            with memoryview(data) as view:
                self._head = (self._head + bytes(view[: 4 - len(self._head)]))[:4]
        plain, status = self._expander.feed(data)
        if status != 0:
            raise _failure(status, plain)
        return plain

    def flush(self) -> bytes:
        """Ends the input; returns the plain bytes not returned yet."""
        if self._eof:
            raise EOFError("the packed file has already ended")
        plain, status = self._expander.finish()
        if status != 0:
            raise _failure(status, plain)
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

    Reading expands as it goes, a piece of the packed file at a time;
    writing holds the plain bytes in a temporary file and packs them from it
    when the file is closed, since the header needs their size first. A packed file written to a path replaces that path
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
        self._plain = b""  # expanded bytes not yet read, from _offset on
        self._offset = 0
        self._expanded = False
        self._held: Optional[IO[bytes]] = None if self._reading else tempfile.TemporaryFile()
        self._abandoned = False

    # -- reading ---------------------------------------------------------

    def readable(self) -> bool:
        self._check_open()
        return self._reading

    def _fill(self, wanted: int) -> None:
        """Expands until `wanted` bytes (all, if negative) are at hand or
        the packed file has ended."""
        assert self._file is not None
        have = len(self._plain) - self._offset
        if self._expanded or 0 <= wanted <= have:
            return
        pieces = [self._plain[self._offset :]]
        while not self._expanded and (wanted < 0 or have < wanted):
            chunk = self._file.read(_READ_CHUNK)
            plain = self._decompressor.decompress(chunk) if chunk else self._decompressor.flush()
            self._expanded = not chunk
            pieces.append(plain)
            have += len(plain)
        self._plain = b"".join(pieces)
        self._offset = 0

    def _take(self, size: int) -> bytes:
        end = len(self._plain) if size < 0 else self._offset + size
        data = self._plain[self._offset : end]
        self._offset += len(data)
        return data

    def _check_readable(self) -> None:
        self._check_open()
        if not self._reading:
            raise io.UnsupportedOperation("not open for reading")

    def read(self, size: Optional[int] = -1) -> bytes:
        self._check_readable()
        size = -1 if size is None else size
        self._fill(size)
        return self._take(size)

    def read1(self, size: int = -1) -> bytes:
        self._check_readable()
        if self._offset >= len(self._plain):
            self._fill(1 if size < 0 else min(size, 1))
        return self._take(size)

    def readinto(self, buffer: "memoryview | bytearray") -> int:
        self._check_readable()
        with memoryview(buffer) as view, view.cast("B") as target:
            data = self.read(len(target))
            target[: len(data)] = data
            return len(data)

    def peek(self, size: int = 0) -> bytes:
        self._check_readable()
        self._fill(max(size, 1))
        return self._plain[self._offset :]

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
        if self._path is not None:
            _replace_with(self._path, self._write_packed)
        else:
            assert self._file is not None
            self._write_packed(self._file)
            if hasattr(self._file, "flush"):
                self._file.flush()

    def _write_packed(self, out: IO[bytes]) -> None:
        """Packs the held bytes into `out`, a piece at a time."""
        assert self._held is not None
        size = self._held.seek(0, io.SEEK_END)
        self._held.seek(0)
        packer = _Packer(size)
        while True:
            chunk = self._held.read(_READ_CHUNK)
            packed, status = packer.feed(chunk) if chunk else packer.finish()
            if status != 0:
                raise _failure(status, b"")
            out.write(packed)
            if not chunk:
                return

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


def _replace_with(path: Union[str, bytes], write: Callable[[IO[bytes]], None]) -> None:
    """Has `write` write a new file beside `path` and renames it over `path`.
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
            write(out)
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
