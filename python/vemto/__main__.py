# SPDX-License-Identifier: MIT
"""python3 -m vemto: pack or expand files with the usual conventions.

    python3 -m vemto FILE...         pack each FILE into FILE.vem
    python3 -m vemto -d FILE.vem...  expand each FILE.vem into FILE
    python3 -m vemto -c FILE         write to standard output instead
    python3 -m vemto [-d] < IN > OUT standard input to standard output

The files read are kept. A file to write that exists is replaced only with
-f, and only by a complete result. The `vemto` program itself keeps its own
two-name command line (vemto e|d FROM TO).
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import BinaryIO, List, Optional

import vemto

SUFFIX = ".vem"


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python3 -m vemto",
        description="Pack files into vemto packed files (FILE to FILE.vem), or expand them "
        "back with -d. With no FILE, or where FILE is -, read standard input and write "
        "standard output.",
    )
    parser.add_argument("files", nargs="*", metavar="FILE", help="files to pack or expand")
    parser.add_argument("-d", "--decompress", action="store_true", help="expand instead of packing")
    parser.add_argument("-c", "--stdout", action="store_true",
                        help="write to standard output and keep the file names as they are")
    parser.add_argument("-f", "--force", action="store_true",
                        help="replace files that exist; write packed data to a terminal")
    parser.add_argument("-S", "--suffix", default=SUFFIX, help=f"suffix of packed files (default {SUFFIX})")
    parser.add_argument("--version", action="version", version=f"vemto {vemto.__version__}")
    return parser


class _Refused(Exception):
    """A file this front end will not write or read, with the reason."""


def _convert(data: bytes, expand: bool) -> bytes:
    # As the vemto program does, one thread per core.
    return vemto.decompress(data) if expand else vemto.compress(data, threads=vemto.THREADS_AUTOMATIC)


def _target_name(name: str, expand: bool, suffix: str) -> str:
    if not expand:
        if name.endswith(suffix):
            raise _Refused(f"already has the suffix {suffix}")
        return name + suffix
    if not name.endswith(suffix) or len(name) == len(suffix):
        raise _Refused(f"unknown suffix: expected {suffix}")
    return name[: -len(suffix)]


def _write_stdout(data: bytes, out: BinaryIO) -> None:
    out.write(data)
    out.flush()


def _one(name: str, args: argparse.Namespace, stdin: BinaryIO, stdout: BinaryIO) -> None:
    if name == "-":
        _write_stdout(_convert(stdin.read(), args.decompress), stdout)
        return
    target = None if args.stdout else _target_name(name, args.decompress, args.suffix)
    if not os.path.isfile(name):
        raise _Refused("not a regular file" if os.path.exists(name) else "no such file")
    if target is not None and os.path.lexists(target) and not args.force:
        raise _Refused(f"{target} exists; use -f to replace it")
    with open(name, "rb") as source:
        data = _convert(source.read(), args.decompress)
    if target is None:
        _write_stdout(data, stdout)
    else:
        vemto._replace_with(target, lambda out: out.write(data))


def main(argv: Optional[List[str]] = None) -> int:
    args = _parser().parse_args(argv)
    stdin = sys.stdin.buffer
    stdout = sys.stdout.buffer
    names = args.files or ["-"]
    writes_stdout = args.stdout or "-" in names
    if writes_stdout and not args.decompress and not args.force and sys.stdout.isatty():
        print("vemto: packed data is not written to a terminal; use -f to force it", file=sys.stderr)
        return 1
    status = 0
    for name in names:
        try:
            _one(name, args, stdin, stdout)
        except (_Refused, vemto.VemtoError, OSError) as error:
            reason = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
            print(f"vemto: {'standard input' if name == '-' else name}: {reason}", file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
