# SPDX-License-Identifier: MIT
# Type stubs of the extension module vemto._vemto.
from typing import Union

# Any object with the buffer protocol (collections.abc.Buffer from 3.12).
_Data = Union[bytes, bytearray, memoryview]

class VemtoError(Exception):
    """A failure of the vemto codec; str() is the library's message."""

    status: int

def compress(data: _Data) -> bytes: ...
def decompress(data: _Data) -> bytes: ...
def plain_size_of(data: _Data) -> int: ...
def packed_size_bound(plain_size: int) -> int: ...
def library_version() -> str: ...
