# SPDX-License-Identifier: MIT
"""vemto.open() and VemtoFile: packed files read and written as file objects,
and the one function through which the module writes a file to a path."""

from __future__ import annotations

import builtins as _builtins
import errno as _errno
import io as _io
import os as _os
import signal as _signal
import stat as _stat
import tempfile as _tempfile
import threading as _threading
from typing import IO, Callable, Optional, Union

from vemto._codec import _Members, Compressor
from vemto._vemto import Output as _Output

_READ_CHUNK = 64 * 1024

PathOrFile = Union[str, bytes, "_os.PathLike[str]", "_os.PathLike[bytes]", IO[bytes]]


def _write_file(path: Union[str, bytes], write: Callable[[IO[bytes]], None], how: str = "replace",
                new_mode: int = 0o666, times: Optional[tuple[int, int]] = None) -> None:
    """Has `write` write the file `path`; every file the module writes goes
    through here.

    how="replace" and "exclusive" follow the library's rules for files to
    write, those of the ``vemto`` program: an existing regular file is
    replaced only once the new bytes are complete and on the disk (renamed
    over it, or copied over its bytes when it has several names), keeping
    its permission bits but never set-user-ID or set-group-ID; a symbolic
    link stays a link and the file it reaches is written; a device or FIFO
    is written directly; a new file gets `new_mode` under the umask.
    "exclusive" refuses an existing regular file with FileExistsError.
    how="append": the bytes go after the end of what `path` reaches
    (through links; made if missing, with `new_mode` under the umask; no
    mode is changed), and on failure a regular file is cut back to its old
    length, or a file this call made removed. `times`, (access,
    modification) in nanoseconds, are given to a regular file made or
    replaced. A failure, or an exception from `write`, leaves what was there
    as it was and removes only what this call made.
    """
    if how == "append":
        _append_to(path, write, new_mode)
        return
    output = _Output(path, new_mode, how == "replace")
    try:
        with _builtins.open(output.fileno(), "wb", closefd=False) as out:
            write(out)
        if times is not None:
            output.set_times(*times)
    except BaseException:
        output.abandon()
        raise
    output.finish()


class _signals_held:
    """Holds back the stopping signals while a file is made and noted, so
    that a handler which unwinds (python3 -m vemto's) finds it noted, to
    remove it."""

    _SIGNALS = {_signal.SIGINT, _signal.SIGTERM, _signal.SIGHUP}

    def __enter__(self) -> None:
        self._mask = _signal.pthread_sigmask(_signal.SIG_BLOCK, self._SIGNALS)

    def __exit__(self, *_: object) -> None:
        _signal.pthread_sigmask(_signal.SIG_SETMASK, self._mask)


def _append_to(path: Union[str, bytes], write: Callable[[IO[bytes]], None], new_mode: int) -> None:
    # The library has no appending: this mode is the module's own. It opens
    # through symbolic links (O_CREAT follows them) and changes no mode.
    flags = _os.O_WRONLY | _os.O_CREAT | _os.O_APPEND | getattr(_os, "O_CLOEXEC", 0)
    made = None
    with _signals_held():
        try:
            descriptor = _os.open(path, flags | _os.O_EXCL, new_mode)
            made = _os.fstat(descriptor)
        except FileExistsError:
            descriptor = _os.open(path, flags, new_mode)
    found = made or _os.fstat(descriptor)
    try:
        with _builtins.open(descriptor, "ab", closefd=False) as out:
            write(out)
        if _stat.S_ISREG(found.st_mode):
            _os.fsync(descriptor)
    except BaseException:
        if made is not None:
            _remove_if_same(path, made)
        elif _stat.S_ISREG(found.st_mode):
            _os.ftruncate(descriptor, found.st_size)
        raise
    finally:
        _os.close(descriptor)


def _remove_if_same(path: Union[str, bytes], made: _os.stat_result) -> None:
    """Removes `path` while it is still the file `made` describes."""
    try:
        now = _os.lstat(path)
        if (now.st_dev, now.st_ino) == (made.st_dev, made.st_ino):
            _os.unlink(path)
    except FileNotFoundError:
        pass


class _PlainReader(_io.RawIOBase):
    """The plain bytes of a packed file (or of several glued together) as
    a raw stream: forward seeks decode, backward ones start again."""

    def __init__(self, source: IO[bytes]) -> None:
        super().__init__()
        self._source = source
        self._start = source.tell() if source.seekable() else 0
        self._members = _Members()
        self._position = 0
        self._ended = False

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return self._source.seekable()

    def readinto(self, buffer) -> int:  # type: ignore[no-untyped-def]
        with memoryview(buffer) as view, view.cast("B") as target:
            wanted = len(target)
            while not self._ended and wanted > 0:
                if self._members.needs_input:
                    chunk = self._source.read(_READ_CHUNK)
                    if chunk:
                        plain = self._members.decompress(chunk, wanted)
                    else:
                        plain, self._ended = self._members.finish(wanted)
                else:
                    plain = self._members.decompress(b"", wanted)
                if plain:
                    target[: len(plain)] = plain
                    self._position += len(plain)
                    return len(plain)
            return 0

    def _rewind(self) -> None:
        self._source.seek(self._start)
        self._members = _Members()
        self._position = 0
        self._ended = False

    def seek(self, offset: int, whence: int = _io.SEEK_SET) -> int:
        if whence == _io.SEEK_CUR:
            offset += self._position
        elif whence == _io.SEEK_END:
            while self.read(_io.DEFAULT_BUFFER_SIZE):
                pass
            offset += self._position
        elif whence != _io.SEEK_SET:
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        offset = max(offset, 0)
        if offset < self._position:
            self._rewind()
        while self._position < offset:
            if not self.read(min(_io.DEFAULT_BUFFER_SIZE, offset - self._position)):
                break
        return self._position

    def tell(self) -> int:
        return self._position


_MODES = {"r": "r", "rb": "r", "w": "w", "wb": "w", "x": "x", "xb": "x", "a": "a", "ab": "a"}


class VemtoFile(_io.BufferedIOBase):
    """A packed file opened for reading ("r", "rb") or writing ("w", "wb",
    "x", "xb", "a", "ab"), shaped like ``gzip.GzipFile``.

    Reading expands as it goes, a piece of the packed file at a time;
    packed files glued together read as the plain bytes of each in order.
    read(), read1(), readinto(), peek(), readline() and iteration by lines
    work as on any buffered reader; seek() and tell() count plain bytes:
    forward by decoding, backward by starting again from the beginning
    (which needs a seekable source).

    Writing holds the plain bytes in a temporary file and packs them when
    the file is closed, since the header needs their size first. Written to
    a path, "w" and "x" follow the rules of the ``vemto`` program for the
    file to write: an existing regular file is replaced only once the
    packed file is complete (and keeps its other names, and its permission
    bits but set-user-ID and set-group-ID), a symbolic link stays a link
    and its target is written, a device or FIFO is written directly, and a
    new file is made 0666 under the umask. "x" refuses a path that exists
    at open (FileExistsError), and a regular file that has appeared there by
    close. "a" appends a new packed file after what the path reaches. A
    failure, or an exception that leaves a ``with`` block, leaves whatever
    was there before. A file object is written when closed, and left open.

    The object has a lock of its own: calls from several threads take
    turns.
    """

    def __init__(self, file: PathOrFile, mode: str = "rb") -> None:
        super().__init__()
        if mode not in _MODES:
            raise ValueError(f"invalid mode {mode!r}")
        self._mode = _MODES[mode]
        self._lock = _threading.RLock()
        self._path: Optional[Union[str, bytes]] = None
        self._file: Optional[IO[bytes]] = None
        self._owns_file = False
        self._reading = self._mode == "r"
        if isinstance(file, (str, bytes, _os.PathLike)):
            self._path = _os.fspath(file)
            if self._reading:
                self._file = _builtins.open(self._path, "rb")
                self._owns_file = True
            elif self._mode == "x" and _os.path.lexists(self._path):
                raise FileExistsError(_errno.EEXIST, _os.strerror(_errno.EEXIST), self._path)
        elif hasattr(file, "read" if self._reading else "write"):
            self._file = file
        else:
            raise TypeError("file must be a path or a binary file object")
        self._buffer: Optional[_io.BufferedReader] = None
        self._held: Optional[IO[bytes]] = None
        if self._reading:
            assert self._file is not None
            self._buffer = _io.BufferedReader(_PlainReader(self._file), _READ_CHUNK)
        else:
            self._held = _tempfile.TemporaryFile()
        self._abandoned = False

    @property
    def mode(self) -> str:
        return "rb" if self._reading else "wb"

    @property
    def name(self):  # type: ignore[no-untyped-def]
        if self._path is not None:
            return self._path
        return getattr(self._file, "name", None)

    def _check_open(self) -> None:
        if self.closed:
            raise ValueError("I/O operation on closed file")

    def _reader(self) -> _io.BufferedReader:
        self._check_open()
        if self._buffer is None:
            raise _io.UnsupportedOperation("not open for reading")
        return self._buffer

    # -- reading ---------------------------------------------------------

    def readable(self) -> bool:
        self._check_open()
        return self._reading

    def read(self, size: Optional[int] = -1) -> bytes:
        with self._lock:
            return self._reader().read(-1 if size is None else size)

    def read1(self, size: int = -1) -> bytes:
        with self._lock:
            return self._reader().read1(size)

    def readinto(self, buffer) -> int:  # type: ignore[no-untyped-def]
        with self._lock:
            return self._reader().readinto(buffer)

    def readinto1(self, buffer) -> int:  # type: ignore[no-untyped-def]
        with self._lock:
            return self._reader().readinto1(buffer)

    def peek(self, size: int = 0) -> bytes:
        with self._lock:
            return self._reader().peek(size)

    def readline(self, size: Optional[int] = -1) -> bytes:
        with self._lock:
            return self._reader().readline(-1 if size is None else size)

    def seekable(self) -> bool:
        self._check_open()
        return self._reading and self._reader().seekable()

    def seek(self, offset: int, whence: int = _io.SEEK_SET) -> int:
        with self._lock:
            reader = self._reader()
            if not reader.seekable():
                raise _io.UnsupportedOperation("the packed file cannot seek")
            return reader.seek(offset, whence)

    def tell(self) -> int:
        with self._lock:
            if self._reading:
                return self._reader().tell()
            self._check_open()
            assert self._held is not None
            return self._held.tell()

    # -- writing ---------------------------------------------------------

    def writable(self) -> bool:
        self._check_open()
        return not self._reading

    def write(self, data) -> int:  # type: ignore[no-untyped-def]
        with self._lock:
            self._check_open()
            if self._reading:
                raise _io.UnsupportedOperation("not open for writing")
            assert self._held is not None
            with memoryview(data) as view:
                self._held.write(view)
                return view.nbytes

    def _pack_held(self) -> None:
        if self._path is not None:
            how = {"w": "replace", "x": "exclusive", "a": "append"}[self._mode]
            _write_file(self._path, self._write_packed, how)
        else:
            assert self._file is not None
            self._write_packed(self._file)
            if hasattr(self._file, "flush"):
                self._file.flush()

    def _write_packed(self, out: IO[bytes]) -> None:
        """Packs the held bytes into `out`, a piece at a time."""
        assert self._held is not None
        size = self._held.seek(0, _io.SEEK_END)
        self._held.seek(0)
        compressor = Compressor(size)
        while True:
            chunk = self._held.read(_READ_CHUNK)
            out.write(compressor.compress(chunk) if chunk else compressor.flush())
            if not chunk:
                return

    # -- both ------------------------------------------------------------

    def fileno(self) -> int:
        raise _io.UnsupportedOperation("a packed file has no descriptor of its plain bytes")

    def close(self) -> None:
        with self._lock:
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


def open(file: PathOrFile, mode: str = "rb", *, encoding: Optional[str] = None,  # noqa: A001
         errors: Optional[str] = None, newline: Optional[str] = None):  # type: ignore[no-untyped-def]
    """Opens a packed file, as ``gzip.open()`` does.

    `file` is a path, or a file object to read from or write to. `mode` is
    "r", "rb", "w", "wb", "x", "xb", "a" or "ab" for a VemtoFile (an
    io.BufferedIOBase), or "rt", "wt", "xt" or "at" for an io.TextIOWrapper
    over one, with `encoding`, `errors` and `newline` (which binary modes
    refuse, with ValueError). Opening raises OSError as the built-in open()
    does (FileNotFoundError, FileExistsError for "x", ...).
    """
    if "t" in mode:
        if "b" in mode or mode.replace("t", "") + "b" not in _MODES:
            raise ValueError(f"invalid mode {mode!r}")
        binary = VemtoFile(file, mode.replace("t", "b"))
        return _io.TextIOWrapper(binary, _io.text_encoding(encoding), errors, newline)
    if encoding is not None:
        raise ValueError("an encoding is for text modes only")
    if errors is not None:
        raise ValueError("errors is for text modes only")
    if newline is not None:
        raise ValueError("newline is for text modes only")
    return VemtoFile(file, mode)
