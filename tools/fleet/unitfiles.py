"""The real FTP and SFTP servers of the simulated units (tools/fileservers, in-process).

Every unit gets a root folder <workdir>/units/<MAC>/ holding "A:/", "C:/" and "update/"
(plus the files of its fleet-file "tree"); FTP serves the root as "/", so the scanner's
"/A:/update/" and "/C:/log/" paths exist, and SFTP serves the same root, so "/update/"
exists. Both listen on the unit's own address, FTP on port 21 and SFTP on port 22.
"""

import asyncio
import os
import sys
import threading
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fileservers"))

import ftp_server  # noqa: E402
import sftp_server  # noqa: E402
import asyncssh  # noqa: E402

from pyftpdlib.ioloop import IOLoop  # noqa: E402

FTP_PORT = 21
SFTP_PORT = 22


def make_root(workdir, unit):
    root = os.path.join(workdir, "units", unit["mac"].replace(":", ""))
    for sub in ("A:/update", "A:/log", "C:/log", "update"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    for rel, content in unit["files"].get("tree", {}).items():
        rel = rel.lstrip("/")
        parts = rel.split("/")
        if any(p in ("", ".", "..") for p in parts[:-1]) or parts[-1] in (".", ".."):
            raise ValueError("bad path in files.tree: %r" % rel)
        path = os.path.join(root, *parts)
        if rel.endswith("/"):
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = content.encode() if isinstance(content, str) else bytes(content)
        with open(path, "wb") as f:
            f.write(data)
    return root


class FtpPool:
    """The FTP servers of the fleet: one pyftpdlib I/O loop and thread per unit, so that
    servers start and stop independently (a unit that changes its address restarts its own)."""

    def __init__(self):
        self.servers = {}
        self.lock = threading.Lock()

    def start_server(self, key, root, host, user, password, rate, read_only, locked):
        ioloop = IOLoop()
        server = ftp_server.make_server(root, host, FTP_PORT, user, password, rate, read_only,
                                        True, ioloop=ioloop, locked=locked)
        stop = threading.Event()

        def run():
            try:
                while not stop.is_set():
                    ioloop.loop(timeout=0.1, blocking=False)
                    if not ioloop.socket_map:
                        stop.wait(0.05)
            except Exception:  # noqa: BLE001 - any failure ends this unit's FTP server
                # A loop being stopped may raise on its way out: nothing to report then.
                # Otherwise the unit has lost its FTP server: say so, with the cause.
                if not stop.is_set():
                    sys.stderr.write("fleet: the FTP server of unit %s (%s) ended: %s"
                                     % (key, host, traceback.format_exc()))
                    sys.stderr.flush()
            finally:
                try:
                    ioloop.close()
                except Exception:  # noqa: BLE001
                    pass

        thread = threading.Thread(target=run, name="ftp-" + key, daemon=True)
        with self.lock:
            self.servers[key] = (server, stop, thread)
        thread.start()

    def stop_server(self, key):
        with self.lock:
            entry = self.servers.pop(key, None)
        if entry is None:
            return
        _server, stop, thread = entry
        stop.set()
        thread.join(5)

    def close(self):
        for key in list(self.servers):
            self.stop_server(key)


class SftpServers:
    """asyncssh SFTP servers on the fleet's asyncio loop; calls on_upload(key, path)
    when a file opened for writing is closed."""

    def __init__(self, host_key):
        self.host_key = host_key
        self.servers = {}

    async def start_server(self, key, root, host, user, password, rate, read_only, locked,
                           on_upload, hang_at_close=(), fail_close=()):
        base = sftp_server.make_sftp_factory(root, rate, read_only, locked,
                                             hang_at_close=hang_at_close, fail_close=fail_close)

        class UnitSFTP(base):
            def __init__(self, chan):
                super().__init__(chan)
                self._written = {}

            def open(self, path, pflags, attrs):
                f = super().open(path, pflags, attrs)
                if pflags & (asyncssh.FXF_WRITE | asyncssh.FXF_APPEND | asyncssh.FXF_CREAT):
                    p = path.decode("utf-8", "replace") if isinstance(path, bytes) else path
                    self._written[id(f)] = p
                return f

            async def close(self, file_obj):
                p = self._written.pop(id(file_obj), None)
                await super().close(file_obj)  # a close answered with a failure is no upload
                if p is not None:
                    on_upload(key, p)

        # reuse_address: asyncssh leaves SO_REUSEADDR off, so a connection of the unit's last
        # session still in TIME_WAIT would keep the server from coming back after a reboot.
        server = await asyncssh.listen(
            host, SFTP_PORT, reuse_address=True,
            server_host_keys=[self.host_key],
            server_factory=sftp_server.make_ssh_server_class(user, password),
            sftp_factory=UnitSFTP,
            allow_scp=False, agent_forwarding=False, x11_forwarding=False,
            allow_pty=False, process_factory=None, login_timeout=30)
        self.servers[key] = server

    async def stop_server(self, key):
        server = self.servers.pop(key, None)
        if server is not None:
            server.close()
            try:
                await asyncio.wait_for(server.wait_closed(), 3)
            except asyncio.TimeoutError:
                pass

    async def close(self):
        for key in list(self.servers):
            await self.stop_server(key)
