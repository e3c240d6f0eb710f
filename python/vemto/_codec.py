# SPDX-License-Identifier: MIT
"""The objects that pack and expand in pieces, and whole-buffer expanding.

Each object holds a lock of its own, as the standard library's compressor
objects do: calls on one object from several threads take turns, while
different objects run at once (the extension releases the GIL).
"""

from __future__ import annotations

import threading as _threading

from vemto._vemto import (
    Expander as _Expander,
    Packer as _Packer,
    VemtoError,
    plain_size_of,
    status_message as _status_message,
)

_TRAILING_DATA = 7
_OUTPUT_TOO_SMALL = 64


def _failure(status: int, partial: bytes = b"") -> VemtoError:
    """The VemtoError for a C status, with the plain bytes made before it."""
    error = VemtoError(_status_message(status))
    error.status = status
    error.partial = partial
    return error


class Compressor:
    """Packs plain bytes handed over in pieces into one packed file.

    The packed file's header holds the plain size, so it is given first:
    ``Compressor(plain_size)``. compress() takes the next piece and returns
    the packed bytes ready so far; flush() returns the rest. Together they
    are exactly the bytes of ``compress(data)``. Giving more bytes than
    ``plain_size`` raises ValueError from compress(), fewer raises it from
    flush(); ValueError also for a size of 2**32 or more, which the header
    cannot hold. After flush() the object takes nothing more.
    """

    def __init__(self, plain_size: int) -> None:
        if not 0 <= plain_size < 2**32:
            raise ValueError(f"plain_size must be in 0..2**32-1, not {plain_size}")
        self._lock = _threading.Lock()
        self._packer = _Packer(plain_size)
        self._plain_size = plain_size
        self._given = 0
        self._finished = False

    def compress(self, data) -> bytes:  # type: ignore[no-untyped-def]
        """Packs the next piece (any object with the buffer protocol)."""
        with self._lock:
            if self._finished:
                raise ValueError("flush() has already been called")
            with memoryview(data) as view:
                if self._given + view.nbytes > self._plain_size:
                    raise ValueError(
                        f"more than the {self._plain_size} plain bytes given to Compressor()")
                packed, status, _ = self._packer.feed(view)
                self._given += view.nbytes
            if status != 0:
                raise _failure(status)
            return packed

    def flush(self) -> bytes:
        """Ends the plain bytes; returns the rest of the packed file."""
        with self._lock:
            if self._finished:
                raise ValueError("flush() has already been called")
            if self._given != self._plain_size:
                raise ValueError(
                    f"{self._given} plain bytes given, not the {self._plain_size} told to Compressor()")
            self._finished = True
            packed, status = self._packer.finish()
            if status != 0:
                raise _failure(status)
            return packed


class Decompressor:
    """Expands one packed file handed over in pieces, as
    ``lzma.LZMADecompressor`` does.

    decompress(data, max_length=-1) takes the next piece and returns the
    plain bytes decoded so far, at most ``max_length`` of them when that is
    not negative; input it could not use yet is kept for the next call, and
    ``needs_input`` is False while there is some, or more plain bytes wait.

    The format marks the end of its bits only by the plain size in its
    header, so the end of a packed file is proven only by what comes after
    it: bytes after it (``eof`` becomes True and ``unused_data`` holds them),
    or the end of the input, which flush() declares. flush() returns the
    plain bytes not returned yet and sets ``eof``; a file cut short is found
    there.

    A damaged or cut packed file raises VemtoError from the call that finds
    it; its ``partial`` holds the plain bytes that call decoded before the
    damage, so the bytes returned plus ``partial`` are exactly those decoded
    before it. A failure is final. Calling decompress() or flush() after
    ``eof`` raises EOFError. Memory stays bounded: the pieces are not kept.
    """

    def __init__(self) -> None:
        self._lock = _threading.Lock()
        self._expander = _Expander()
        self._head = b""
        self._input = b""
        self._eof = False
        self._unused = b""
        self._needs_input = True
        self._failure: VemtoError | None = None

    def _check(self) -> None:
        if self._eof:
            raise EOFError("End of stream already reached")
        if self._failure is not None:
            raise _failure(self._failure.status)

    def _fail(self, status: int, plain: bytes) -> VemtoError:
        self._failure = _failure(status, plain)
        self._input = b""
        return self._failure

    def _ended(self, unused: bytes) -> None:
        self._eof = True
        self._needs_input = False
        self._input = b""
        self._unused = unused

    def decompress(self, data, max_length: int = -1) -> bytes:  # type: ignore[no-untyped-def]
        """Takes the next piece of the packed file (any object with the
        buffer protocol); returns the plain bytes it makes available
        (perhaps none), at most `max_length` if that is not negative."""
        with self._lock:
            self._check()
            with memoryview(data) as view:
                piece = self._input + bytes(view) if self._input else view.tobytes()
            if len(self._head) < 4:
                self._head = (self._head + piece[: 4 - len(self._head)])[:4]
            plain, status, taken = self._expander.feed(piece, max_length)
            if status == _TRAILING_DATA:
                self._ended(self._expander.unused_data() + piece[taken:])
                return plain
            if status != 0:
                raise self._fail(status, plain)
            self._input = piece[taken:]
            self._needs_input = not self._input and (max_length < 0 or len(plain) < max_length)
            return plain

    def _finish(self, max_length: int) -> tuple[bytes, bool]:
        """Ends the input: (up to `max_length` plain bytes not returned yet,
        whether that was the last of them)."""
        with self._lock:
            self._check()
            pieces = []
            while self._input:
                plain, status, taken = self._expander.feed(self._input, max_length)
                pieces.append(plain)
                if status == _TRAILING_DATA:
                    self._ended(self._expander.unused_data() + self._input[taken:])
                    return b"".join(pieces), True
                if status != 0:
                    raise self._fail(status, b"".join(pieces))
                self._input = self._input[taken:]
                if 0 <= max_length <= len(plain):
                    self._needs_input = False
                    return b"".join(pieces), False
                if max_length >= 0:
                    max_length -= len(plain)
            plain, status = self._expander.finish(max_length)
            pieces.append(plain)
            if status == _OUTPUT_TOO_SMALL:
                self._needs_input = False
                return b"".join(pieces), False
            if status != 0 and status != _TRAILING_DATA:
                raise self._fail(status, b"".join(pieces))
            self._ended(self._expander.unused_data())
            return b"".join(pieces), True

    def flush(self) -> bytes:
        """Ends the input; returns the plain bytes not returned yet."""
        return self._finish(-1)[0]

    @property
    def eof(self) -> bool:
        """True once the end of the packed file is proven and every plain
        byte has been returned."""
        return self._eof

    @property
    def unused_data(self) -> bytes:
        """The bytes given after the end of the packed file (b"" before
        ``eof``)."""
        return self._unused

    @property
    def needs_input(self) -> bool:
        """False while decompress() holds input not used yet, or plain bytes
        beyond ``max_length`` wait to be returned."""
        return self._needs_input

    @property
    def plain_size(self) -> int | None:
        """The plain size the header announces, once 4 bytes have come."""
        return plain_size_of(self._head) if len(self._head) == 4 else None


class _Members:
    """Expands packed files glued together, in order: after a packed file
    whose end is proven, bytes that follow begin the next one. Anything in
    their place that is no whole packed file raises the VemtoError for
    trailing data (status 7), after the plain bytes decoded before it.
    This is the one place the module reads glued files."""

    def __init__(self) -> None:
        self._decompressor = Decompressor()
        self._later = False  # the current packed file is not the first
        self._begun = False  # bytes have been given to the current one
        self._pending = b""  # bytes after an end, for the next one

    def _guarded(self, call):  # type: ignore[no-untyped-def]
        try:
            return call()
        except VemtoError as error:
            if self._later:
                raise _failure(_TRAILING_DATA, error.partial) from error
            raise

    def _after_end(self) -> None:
        unused = self._decompressor.unused_data
        self._decompressor = Decompressor()
        self._later = True
        self._begun = False
        self._pending = unused

    @property
    def needs_input(self) -> bool:
        return not self._pending and self._decompressor.needs_input

    def decompress(self, data, max_length: int = -1) -> bytes:  # type: ignore[no-untyped-def]
        """As Decompressor.decompress(), over the files one after another."""
        if self._pending:
            data = self._pending + bytes(data)
            self._pending = b""
        if not self._begun and len(data) == 0:
            return b""
        self._begun = True
        plain = self._guarded(lambda: self._decompressor.decompress(data, max_length))
        if self._decompressor.eof:
            self._after_end()
        return plain

    def finish(self, max_length: int = -1) -> tuple[bytes, bool]:
        """The input has ended: (up to `max_length` plain bytes, whether they
        were the last)."""
        pieces: list[bytes] = []
        try:
            return self._finish(max_length, pieces)
        except VemtoError as error:
            error.partial = b"".join(pieces) + error.partial
            raise

    def _finish(self, max_length: int, pieces: list[bytes]) -> tuple[bytes, bool]:
        while True:
            if self._pending or not self._decompressor.needs_input:
                plain = self.decompress(b"", max_length)
                pieces.append(plain)
                if 0 <= max_length <= len(plain):
                    return b"".join(pieces), False
                max_length -= len(plain) if max_length >= 0 else 0
                continue
            if not self._begun:
                # A whole file before, or nothing at all: the first file of
                # an empty input is cut short.
                if self._later:
                    return b"".join(pieces), True
                self._begun = True
            plain, last = self._guarded(lambda: self._decompressor._finish(max_length))
            pieces.append(plain)
            if not last:
                return b"".join(pieces), False
            if self._decompressor.unused_data:
                self._after_end()
                max_length -= len(plain) if max_length >= 0 else 0
                continue
            self._after_end()
            return b"".join(pieces), True


def decompress(data) -> bytes:  # type: ignore[no-untyped-def]
    """Expands the packed file `data` (any object with the buffer protocol)
    and returns the plain bytes; packed files glued together give the plain
    bytes of each in order.

    The output grows as bytes are decoded (the header's plain size is only
    a claim). Raises VemtoError for damaged or cut data, or bytes after a
    packed file that are no whole packed file; its ``partial`` holds the
    plain bytes decoded before the fault.
    """
    members = _Members()
    pieces = []
    try:
        pieces.append(members.decompress(data))
        pieces.append(members.finish()[0])
    except VemtoError as error:
        error.partial = b"".join(pieces) + error.partial
        raise
    return b"".join(pieces)
