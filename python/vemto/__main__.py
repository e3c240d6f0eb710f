# SPDX-License-Identifier: MIT
"""python3 -m vemto: pack or expand files with the habits of gzip, xz and zstd.

    python3 -m vemto FILE...          pack each FILE into FILE.vem (FILE is kept)
    python3 -m vemto -d FILE.vem...   expand each FILE.vem into FILE
    python3 -m vemto -c FILE          write to standard output instead
    python3 -m vemto [-d] < IN > OUT  standard input to standard output

Exit status: 0 when all went well, 1 after an error on some file (the others
are still done), 2 after warnings only. Messages go to standard error, one
line each: "vemto: FILE: reason". Files are read and written in pieces, so
memory stays flat however large they are. Files are written by the
library's rules for the file to write, those of the `vemto` program: an
existing file replaced only by a complete result (and only with -f), links
followed, devices and FIFOs written directly, other names of a file kept,
no set-user-ID or set-group-ID bit kept. The `vemto` program keeps its own
two-name command line (vemto e|d FROM TO).
"""

from __future__ import annotations

import argparse as _argparse
import os as _os
import signal as _signal
import stat as _stat
import sys as _sys
import tempfile as _tempfile
from typing import BinaryIO, Iterator, List, Optional

import vemto as _vemto
from vemto._codec import _Members
from vemto._files import _write_file

_SUFFIX = ".vem"
_CHUNK = 64 * 1024
_PROGRAM = "vemto"


class _Parser(_argparse.ArgumentParser):
    def error(self, message: str):  # type: ignore[override]
        self.print_usage(_sys.stderr)
        self.exit(1, f"{_PROGRAM}: {message}\n")


def _threads(text: str) -> int:
    value = int(text)
    if value < 0:
        raise _argparse.ArgumentTypeError(f"invalid thread count: {text!r}")
    return value


def _parser() -> _argparse.ArgumentParser:
    parser = _Parser(
        prog="python3 -m vemto",
        description="Pack files into vemto packed files (FILE to FILE.vem), or expand them back "
        "with -d. With no FILE, or where FILE is -, read standard input and write standard output.",
        epilog="Exit status: 0 all done, 1 an error on some file, 2 warnings only.",
    )
    add = parser.add_argument
    add("files", nargs="*", metavar="FILE", help="files to pack or expand; - is standard input")
    add("-d", "--decompress", "--uncompress", action="store_true", help="expand instead of packing")
    add("-c", "--stdout", action="store_true", help="write to standard output; keep the files")
    add("-o", "--output", metavar="FILE", help="write to FILE (one input only; - is standard output)")
    add("-f", "--force", action="store_true",
        help="replace files that exist; write packed data to, or read it from, a terminal")
    add("-k", "--keep", action="store_true", help="keep the input files (the default)")
    add("--rm", action="store_true", help="remove each input once its output is complete")
    add("-t", "--test", action="store_true", help="check packed files: expand them to nothing")
    add("-l", "--list", action="store_true", help="list packed size, plain size, ratio and name")
    add("-q", "--quiet", action="store_true", help="print no warnings")
    add("-v", "--verbose", action="store_true", help="print a summary line for each file")
    add("-r", "--recursive", action="store_true", help="go into folders")
    add("-T", "--threads", type=_threads, default=0, metavar="N",
        help="threads to pack on (accepted; the packed bytes are the same for any N)")
    add("-S", "--suffix", default=_SUFFIX, metavar="SUF", help=f"suffix of packed files (default {_SUFFIX})")
    add("-V", "--version", action="version", version=f"{_PROGRAM} {_vemto.__version__}")
    return parser


class _Problem(Exception):
    """A file not done, with the reason; `warning` for status 2 rather than 1."""

    def __init__(self, reason: str, warning: bool = False) -> None:
        super().__init__(reason)
        self.warning = warning


class _Run:
    def __init__(self, args: _argparse.Namespace) -> None:
        self.args = args
        self.status = 0
        self.expand = args.decompress or args.test
        self.stdin: BinaryIO = _sys.stdin.buffer
        self.stdout: BinaryIO = _sys.stdout.buffer

    def report(self, name: str, reason: str, warning: bool = False) -> None:
        if warning:
            self.status = max(self.status, 2) if self.status != 1 else 1
            if self.args.quiet:
                return
        else:
            self.status = 1
        shown = "standard input" if name == "-" else name
        print(f"{_PROGRAM}: {shown}: {reason}", file=_sys.stderr)

    # -- which files -----------------------------------------------------

    def names(self) -> Iterator[str]:
        for name in self.args.files or ["-"]:
            if name != "-" and self.args.recursive and _os.path.isdir(name):
                for folder, _, files in _os.walk(name):
                    for file in sorted(files):
                        path = _os.path.join(folder, file)
                        if self.expand and not path.endswith(self.args.suffix):
                            continue
                        if not self.expand and path.endswith(self.args.suffix):
                            continue
                        yield path
            else:
                yield name

    def target_of(self, name: str) -> Optional[str]:
        """The file to write, or None for standard output or none at all."""
        args = self.args
        if args.test:
            return None
        if args.output is not None:
            return None if args.output == "-" else args.output
        if args.stdout or name == "-":
            return None
        if not self.expand:
            if name.endswith(args.suffix):
                raise _Problem(f"already has the {args.suffix} suffix -- unchanged", warning=True)
            return name + args.suffix
        base = _os.path.basename(name)
        if not base.endswith(args.suffix) or len(base) == len(args.suffix):
            raise _Problem(f"unknown suffix -- ignored (expected {args.suffix})", warning=True)
        return name[: -len(args.suffix)]

    # -- one file --------------------------------------------------------

    def one(self, name: str) -> None:
        args = self.args
        target = self.target_of(name)
        if name == "-":
            source, info = self.stdin, None
            if self.expand and not args.force and source.isatty():
                raise _Problem("packed data is not read from a terminal; use -f to force it")
        else:
            info = _os.stat(name)
            if _stat.S_ISDIR(info.st_mode):
                raise _Problem("is a directory -- ignored", warning=True)
            if not _stat.S_ISREG(info.st_mode) and not args.force:
                raise _Problem("not a regular file -- ignored", warning=True)
        if target is not None and not args.force and _os.path.lexists(target):
            raise _Problem(f"{target} already exists; use -f to replace it")
        with (open(name, "rb") if name != "-" else _nullcontext(self.stdin)) as source:
            regular = info is not None and _stat.S_ISREG(info.st_mode)

            def convert(out: BinaryIO) -> None:
                if self.expand:
                    self.expand_into(source, out)
                else:
                    self.pack_into(source, out, regular)

            written = _Counter()
            if target is None:
                sink = _Discard() if args.test else self.stdout
                convert(_Counting(sink, written))
                if not args.test:
                    self.stdout.flush()
            else:
                mode = info.st_mode & 0o777 if info is not None else 0o666
                times = (info.st_atime_ns, info.st_mtime_ns) if info is not None else None
                _write_file(target, lambda out: convert(_Counting(out, written)),
                            "replace" if args.force else "exclusive", mode, times)
        if args.verbose:
            self.summary(name, target, written.count)
        if args.rm and name != "-" and target is not None and not args.test:
            _os.unlink(name)

    def summary(self, name: str, target: Optional[str], written: int) -> None:
        shown = "standard input" if name == "-" else name
        read = _os.stat(name).st_size if name != "-" else None
        if self.args.test:
            print(f"{_PROGRAM}: {shown}: OK", file=_sys.stderr)
            return
        plain, packed = (written, read) if self.expand else (read, written)
        ratio = f"{100 * (1 - packed / plain):.1f}%" if plain and packed is not None else "-"
        where = target if target is not None else "standard output"
        print(f"{_PROGRAM}: {shown}: {packed} packed, {plain} plain bytes ({ratio} saved) -> {where}",
              file=_sys.stderr)

    def pack_into(self, source: BinaryIO, out: BinaryIO, regular: bool) -> None:
        if not regular:
            # A size is needed first: hold the input in a temporary file.
            with _tempfile.TemporaryFile() as held:
                while chunk := source.read(_CHUNK):
                    held.write(chunk)
                held.seek(0)
                self.pack_into(held, out, True)
            return
        size = _os.fstat(source.fileno()).st_size - source.tell()
        if size >= 2**32:
            raise _vemto.VemtoError("Input Too Large")
        compressor = _vemto.Compressor(size)
        try:
            while chunk := source.read(_CHUNK):
                out.write(compressor.compress(chunk))
            out.write(compressor.flush())
        except ValueError:
            raise _vemto.VemtoError("Input Changed While Packing") from None

    def expand_into(self, source: BinaryIO, out: BinaryIO) -> None:
        members = _Members()
        while True:
            if members.needs_input:
                chunk = source.read(_CHUNK)
                if not chunk:
                    break
                out.write(members.decompress(chunk, _CHUNK))
            else:
                out.write(members.decompress(b"", _CHUNK))
        last = False
        while not last:
            plain, last = members.finish(_CHUNK)
            out.write(plain)

    def list(self) -> None:
        print(f"{'packed':>12} {'plain':>12} {'ratio':>6} name")
        for name in self.names():
            try:
                with (open(name, "rb") if name != "-" else _nullcontext(self.stdin)) as source:
                    head = source.read(4)
                    packed = _os.fstat(source.fileno()).st_size if name != "-" else None
                plain = _vemto.plain_size_of(head)
            except (OSError, _vemto.VemtoError) as error:
                self.report(name, _reason(error))
                continue
            ratio = f"{100 * (1 - packed / plain):5.1f}%" if plain and packed is not None else "    -"
            print(f"{packed if packed is not None else '-':>12} {plain:>12} {ratio:>6} {name}")


def _reason(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error)


def _is_tty(stream: BinaryIO) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


class _nullcontext:
    def __init__(self, value: BinaryIO) -> None:
        self.value = value

    def __enter__(self) -> BinaryIO:
        return self.value

    def __exit__(self, *_: object) -> None:
        return None


class _Counter:
    count = 0


class _Counting:
    """Counts the bytes written through it."""

    def __init__(self, out: BinaryIO, counter: _Counter) -> None:
        self._out = out
        self._counter = counter

    def write(self, data: bytes) -> int:
        self._counter.count += len(data)
        return self._out.write(data) if data else 0

    def __getattr__(self, name: str):  # type: ignore[no-untyped-def]
        return getattr(self._out, name)


class _Discard:
    def write(self, data: bytes) -> int:
        return len(data)


class _Stopped(BaseException):
    """A stopping signal: unwinds so that this run's own output is removed."""


def _stop(signal_number: int, _frame: object) -> None:
    raise _Stopped(signal_number)


def main(argv: Optional[List[str]] = None) -> int:
    args = _parser().parse_args(argv)
    run = _Run(args)
    if args.output is not None and len(args.files) > 1:
        print(f"{_PROGRAM}: -o takes one input file", file=_sys.stderr)
        return 1
    if not args.suffix:
        print(f"{_PROGRAM}: the suffix must not be empty", file=_sys.stderr)
        return 1
    if args.list:
        run.list()
        return run.status
    writes_stdout = not args.test and (
        args.stdout or args.output == "-" or (args.output is None and "-" in (args.files or ["-"])))
    if writes_stdout and not run.expand and not args.force and _is_tty(run.stdout):
        print(f"{_PROGRAM}: standard output: packed data is not written to a terminal; "
              "use -f to force it", file=_sys.stderr)
        return 1
    for number in (_signal.SIGINT, _signal.SIGTERM, _signal.SIGHUP):
        _signal.signal(number, _stop)
    try:
        for name in run.names():
            try:
                run.one(name)
            except _Problem as problem:
                run.report(name, str(problem), problem.warning)
            except (_vemto.VemtoError, OSError) as error:
                run.report(name, _reason(error))
    except _Stopped as stopped:
        _signal.signal(stopped.args[0], _signal.SIG_DFL)
        _os.kill(_os.getpid(), stopped.args[0])
        return 128 + stopped.args[0]
    return run.status


if __name__ == "__main__":
    _sys.exit(main())
