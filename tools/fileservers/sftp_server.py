#!/usr/bin/python3
"""A real SFTP server (asyncssh) serving one folder, as a simulated unit's file server.

    /usr/bin/python3 tools/fileservers/sftp_server.py --root DIR [--host 127.0.0.1] [--port 0]
        [--user vax --password-env VAR] [--rate BYTES_PER_S] [--read-only] [--locked FOLDER]
        [--hang-after-bytes N] [--hang-at-close NAME] [--fail-close NAME] [--lose-tail NAME]
        [--host-key FILE]
        [--port-file FILE] [--exit-on-stdin-eof] [--quiet]

The client sees DIR as "/". Only password logins for the one user are accepted, only the
SFTP subsystem is offered (no shell, no forwarding). The first line on standard output is
"PORT <n>" once the server listens. SIGTERM, SIGINT or SIGHUP (or end of standard input
with --exit-on-stdin-eof) close the listener and every session and end with status 0.
Without --host-key a fresh ed25519 host key is made at start-up. With --hang-after-bytes N
a session that has written N bytes into files stops: it reads and answers nothing more, and its
connection stays open (a unit hung during an upload). With --hang-at-close NAME a session
takes every byte of a file NAME it writes and then stops at the file's close: the close is
never answered and nothing more is read. With --fail-close NAME the close of a file NAME
opened for writing is answered with a failure (the bytes stay stored). With --lose-tail NAME
the close of a file NAME drops the file's last 4096 bytes and is answered OK (a fault of the
client's concern: it must find the file shorter than what it sent).

Writes store every byte or fail: a write that cannot store all its bytes (a full disk) is
answered with the error, and so is the close of that file, as a unit's server does.
"""

import asyncio
import hmac
import logging
import os
import sys
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
warnings.filterwarnings("ignore")  # asyncssh's import warns about legacy ciphers

from common import announce, parse_args, watch_stdin  # noqa: E402

import asyncssh  # noqa: E402


class _Throttle:
    """One token bucket per open file: sleeps so that data moves at about `rate` bytes/s."""

    def __init__(self, rate):
        self.rate = rate
        self.start = None
        self.moved = 0

    async def take(self, n):
        if self.rate <= 0:
            return
        now = time.monotonic()
        if self.start is None:
            self.start = now
        self.moved += n
        due = self.start + self.moved / self.rate
        if due > now:
            await asyncio.sleep(due - now)


def _hang(connection):
    """Stops reading the connection for good: the client's requests, its channel and session
    closes and its disconnect stay unanswered, as with a hung unit (the kernel still takes
    bytes until its buffers are full)."""
    transport = getattr(connection, "_transport", None)
    if transport is None:
        raise RuntimeError("asyncssh's connection has no transport to pause")
    transport.pause_reading()


# The requests that are never answered (--hang-after-bytes, --hang-at-close): each waits on a
# future kept here, so that the garbage collector cannot end its task (a task that only an
# unreferenced future refers to is collected, and its session then fails instead of hanging).
_never_answered = set()


async def _wait_forever():
    """The one way a request hangs: waits until its task is cancelled (the server's end)."""
    future = asyncio.get_running_loop().create_future()
    _never_answered.add(future)
    try:
        await future
    finally:
        _never_answered.discard(future)


def _write_all(file_obj, offset, data):
    """Writes every byte of `data` at `offset`; a write that stores nothing more (a full
    disk that took part of the bytes) raises, as the next write would."""
    view = memoryview(data)
    done = 0
    while done < len(view):
        file_obj.seek(offset + done)
        n = file_obj.write(view[done:])
        if not n:
            raise asyncssh.SFTPFailure("not every byte was stored")
        done += n
    return done


# What --lose-tail drops of a file at its close.
LOST_TAIL = 4096


def make_sftp_factory(root, rate=0, read_only=False, locked=(), hang_after_bytes=None,
                      hang_at_close=(), fail_close=(), lose_tail=()):
    denied = asyncssh.SFTPError

    def refuse(*_a, **_k):
        raise denied(asyncssh.FX_PERMISSION_DENIED, "permission denied")

    locked_paths = [os.path.normpath(os.path.join(root, f.strip("/"))) for f in locked]

    class UnitSFTPServer(asyncssh.SFTPServer):
        def __init__(self, chan):
            super().__init__(chan, chroot=root)
            self._throttles = {}
            self._bytes_written = 0
            self._writing = {}  # files open for writing: their names
            self._lost = set()  # files that did not store every byte written to them

        def map_path(self, path):
            local = super().map_path(path)
            real = os.path.normpath(local.decode() if isinstance(local, bytes) else local)
            for lp in locked_paths:
                if real == lp or real.startswith(lp + os.sep):
                    refuse()
            return local

        def open(self, path, pflags, attrs):
            writes = asyncssh.FXF_WRITE | asyncssh.FXF_APPEND | asyncssh.FXF_CREAT | asyncssh.FXF_TRUNC
            if read_only and (pflags & writes):
                refuse()
            f = super().open(path, pflags, attrs)
            self._throttles[id(f)] = _Throttle(rate)
            if pflags & writes:
                name = path.decode("utf-8", "replace") if isinstance(path, bytes) else path
                self._writing[id(f)] = os.path.basename(name)
            return f

        async def close(self, file_obj):
            self._throttles.pop(id(file_obj), None)
            name = self._writing.pop(id(file_obj), None)
            lost = id(file_obj) in self._lost
            self._lost.discard(id(file_obj))
            if name is not None and name in hang_at_close:
                _hang(self.connection)
                await _wait_forever()  # never answered
            if name is not None and name in lose_tail:
                file_obj.truncate(max(0, os.fstat(file_obj.fileno()).st_size - LOST_TAIL))
            super().close(file_obj)
            if lost:
                raise asyncssh.SFTPFailure("not every byte was stored")
            if name is not None and name in fail_close:
                raise asyncssh.SFTPFailure("close failed")

        async def read(self, file_obj, offset, size):
            data = super().read(file_obj, offset, size)
            t = self._throttles.get(id(file_obj))
            if t:
                await t.take(len(data))
            return data

        async def write(self, file_obj, offset, data):
            t = self._throttles.get(id(file_obj))
            if t:
                await t.take(len(data))
            try:
                result = _write_all(file_obj, offset, data)
            except (OSError, asyncssh.SFTPError):
                self._lost.add(id(file_obj))
                raise
            self._bytes_written += len(data)
            if hang_after_bytes is not None and self._bytes_written >= hang_after_bytes:
                _hang(self.connection)
                await _wait_forever()  # never answered
            return result

    if read_only:
        for name in ("remove", "rename", "posix_rename", "mkdir", "rmdir", "setstat",
                     "fsetstat", "symlink", "link"):
            setattr(UnitSFTPServer, name, refuse)
    return UnitSFTPServer


def make_ssh_server_class(user, password):
    class UnitSSHServer(asyncssh.SSHServer):
        def begin_auth(self, username):
            return True

        def password_auth_supported(self):
            return True

        def validate_password(self, username, pw):
            ok_user = hmac.compare_digest(username.encode(), user.encode())
            ok_pw = hmac.compare_digest(pw.encode(), password.encode())
            return ok_user and ok_pw

    return UnitSSHServer


async def start_server(root, host="127.0.0.1", port=0, user="vax", password="plimbo",
                       rate=0, read_only=False, host_key=None, locked=(), hang_after_bytes=None,
                       hang_at_close=(), fail_close=(), lose_tail=()):
    """Starts listening; importable so that one process can serve several units."""
    key = asyncssh.read_private_key(host_key) if host_key else \
        asyncssh.generate_private_key("ssh-ed25519")
    # reuse_address: asyncssh leaves SO_REUSEADDR off, so a server started again on the port
    # of one that had sessions would fail while those connections are in TIME_WAIT.
    return await asyncssh.listen(
        host, port, reuse_address=True,
        server_host_keys=[key],
        server_factory=make_ssh_server_class(user, password),
        sftp_factory=make_sftp_factory(root, rate, read_only, locked, hang_after_bytes,
                                       hang_at_close, fail_close, lose_tail),
        allow_scp=False,
        agent_forwarding=False, x11_forwarding=False,
        allow_pty=False, process_factory=None,
        login_timeout=30)


async def amain(args):
    server = await start_server(args.root, args.host, args.port, args.user, args.password,
                                args.rate, args.read_only, args.host_key, args.locked,
                                args.hang_after_bytes, args.hang_at_close, args.fail_close,
                                args.lose_tail)
    port = server.sockets[0].getsockname()[1]
    announce(args, port)

    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    import signal
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        loop.add_signal_handler(s, stop.set)
    if args.exit_on_stdin_eof:
        watch_stdin(lambda: loop.call_soon_threadsafe(stop.set))
    await stop.wait()
    server.close()
    try:
        await asyncio.wait_for(server.wait_closed(), 5)
    except asyncio.TimeoutError:
        pass


def main():
    args = parse_args("SFTP server for a simulated unit", sftp=True)
    logging.basicConfig(level=logging.CRITICAL if args.quiet else logging.INFO,
                        stream=sys.stderr, format="sftp %(message)s")
    if args.quiet:
        asyncssh.set_log_level(logging.CRITICAL)
    asyncio.run(amain(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
