# SPDX-License-Identifier: MIT
"""What a file written to a path is afterwards, by the kind of file the path
reaches: through vemto.open(path, "wb") and through python3 -m vemto -f -o,
both of which write by the library's rules for files."""

import os
import select
import stat
import subprocess
import sys
import threading
import time

import pytest

import vemto
from conftest import SAMPLES

DATA = SAMPLES["text"]
PACKED = vemto.compress(DATA)
OLD = b"what the file held before"


class FifoReader(threading.Thread):
    """Reads a FIFO until its writer has come and gone, or the deadline has
    passed (a FIFO replaced by a regular file never gets its writer)."""

    def __init__(self, path, deadline=30.0):
        super().__init__(daemon=True)
        # Opened without waiting, so that the writer's open never waits.
        self.descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.deadline = time.monotonic() + deadline
        self.got = b""
        self.start()

    def run(self):
        try:
            while time.monotonic() < self.deadline:
                # Linux tells a hang-up only once a writer has been there.
                ready, _, _ = select.select([self.descriptor], [], [], 0.1)
                if not ready:
                    continue
                piece = os.read(self.descriptor, 1 << 16)
                if not piece:
                    return
                self.got += piece
        except BlockingIOError:
            pass
        finally:
            os.close(self.descriptor)


def _device(path):
    if os.geteuid() != 0:
        pytest.skip("making a device takes root")
    os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))


def _fifo(path):
    os.mkfifo(path, 0o600)


def _link(path):
    (path.parent / "target").write_bytes(OLD)
    os.symlink("target", path)


def _dangling_link(path):
    os.symlink("nowhere", path)


def _two_names(path):
    (path.parent / "other name").write_bytes(OLD)
    os.link(path.parent / "other name", path)


def _set_user_id(path):
    path.write_bytes(OLD)
    os.chmod(path, 0o4755)


def _is_device(path, _reader):
    info = os.lstat(path)
    return stat.S_ISCHR(info.st_mode) and info.st_rdev == os.makedev(1, 3)


def _fifo_written_through(path, reader):
    reader.join(35)
    return stat.S_ISFIFO(os.lstat(path).st_mode) and reader.got == PACKED


def _link_kept_and_target_written(path, _reader):
    return os.path.islink(path) and os.readlink(path) == "target" and \
        (path.parent / "target").read_bytes() == PACKED


def _dangling_links_target_made(path, _reader):
    return os.path.islink(path) and (path.parent / "nowhere").read_bytes() == PACKED


def _both_names_hold_the_new_bytes(path, _reader):
    other = path.parent / "other name"
    return os.path.samefile(path, other) and os.stat(path).st_nlink == 2 and \
        path.read_bytes() == other.read_bytes() == PACKED


def _set_user_id_dropped(path, _reader):
    return stat.S_IMODE(os.stat(path).st_mode) == 0o755 and path.read_bytes() == PACKED


KINDS = {
    "a character device stays a device": (_device, _is_device),
    "a FIFO is written through": (_fifo, _fifo_written_through),
    "a symbolic link stays a link, its target written": (_link, _link_kept_and_target_written),
    "a dangling link's target is made": (_dangling_link, _dangling_links_target_made),
    "a file with two names keeps both": (_two_names, _both_names_hold_the_new_bytes),
    "a set-user-ID file loses that bit": (_set_user_id, _set_user_id_dropped),
}


def _by_open(path, cwd):
    with vemto.open(path, "wb") as out:
        out.write(DATA)


def _by_program(path, cwd):
    (cwd / "input").write_bytes(DATA)
    result = subprocess.run([sys.executable, "-m", "vemto", "-f", "-o", str(path), "input"], cwd=cwd,
                            capture_output=True, timeout=60)
    assert (result.returncode, result.stderr) == (0, b"")


@pytest.mark.parametrize("write", [_by_open, _by_program], ids=["vemto.open", "python3 -m vemto"])
@pytest.mark.parametrize("kind", KINDS)
def test_the_file_written_stays_what_it_was(tmp_path, kind, write):
    make, holds = KINDS[kind]
    path = tmp_path / "out.vem"
    make(path)
    reader = FifoReader(path) if stat.S_ISFIFO(os.lstat(path).st_mode) else None
    write(path, tmp_path)
    assert holds(path, reader)
    assert not [p.name for p in tmp_path.iterdir() if p.name.startswith(".vemto-")]


def test_failures_of_the_library_raise_oserror_and_leave_what_was_there(tmp_path, monkeypatch):
    _two_names(tmp_path / "out.vem")
    # The bytes for a file with two names are finished in the temporary
    # folder: none there.
    monkeypatch.setenv("TMPDIR", str(tmp_path / "missing"))
    with pytest.raises(FileNotFoundError):
        with vemto.open(tmp_path / "out.vem", "wb") as out:
            out.write(DATA)
    monkeypatch.delenv("TMPDIR")
    # A finish that fails: the temporary file taken away before it.
    (tmp_path / "target").write_bytes(OLD)
    output = vemto._vemto.Output(tmp_path / "target", 0o644, True)
    os.write(output.fileno(), PACKED)
    for temporary in tmp_path.glob(".vemto-*"):
        temporary.unlink()
    with pytest.raises(FileNotFoundError) as raised:
        output.finish()
    assert raised.value.filename == str(tmp_path / "target")
    with pytest.raises(ValueError):
        output.finish()
    assert (tmp_path / "out.vem").read_bytes() == (tmp_path / "other name").read_bytes() == OLD
    assert (tmp_path / "target").read_bytes() == OLD
    assert sorted(p.name for p in tmp_path.iterdir()) == ["other name", "out.vem", "target"]


def _appended(path, reader):
    if reader is not None:
        reader.join(35)
        return stat.S_ISFIFO(os.lstat(path).st_mode) and reader.got == PACKED
    return path.read_bytes() == OLD + PACKED


@pytest.mark.parametrize("kind", ["a FIFO is written through", "a symbolic link stays a link, its target written",
                                  "a file with two names keeps both"])
def test_appending_writes_through_what_the_path_reaches(tmp_path, kind):
    make, _ = KINDS[kind]
    path = tmp_path / "log.vem"
    make(path)
    mode = stat.S_IMODE(os.stat(path).st_mode)
    reader = FifoReader(path) if stat.S_ISFIFO(os.lstat(path).st_mode) else None
    with vemto.open(path, "ab") as out:
        out.write(DATA)
    assert _appended(path, reader)
    assert os.path.islink(path) == (kind.startswith("a symbolic link"))
    assert stat.S_IMODE(os.stat(path).st_mode) == mode
    if kind.endswith("keeps both"):
        assert os.path.samefile(path, tmp_path / "other name")


@pytest.mark.parametrize("existing", [OLD, None], ids=["an existing file cut back", "a new file removed"])
def test_a_failed_append_leaves_what_was_there(tmp_path, existing):
    if existing is not None:
        (tmp_path / "log.vem").write_bytes(existing)
    code = ("import os, vemto\n"
            "try:\n"
            "    with vemto.open('log.vem', 'ab') as f:\n"
            "        f.write(os.urandom(100_000))\n"
            "except OSError as error:\n"
            "    print(error.errno)\n")

    def limit_file_size():
        # Python ignores SIGXFSZ, so a write past the limit fails with EFBIG.
        import resource
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

    run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, timeout=60,
                         preexec_fn=limit_file_size)
    assert (run.stdout.strip(), run.stderr) == (b"27", b"")
    if existing is None:
        assert list(tmp_path.iterdir()) == []
    else:
        assert (tmp_path / "log.vem").read_bytes() == existing
