#!/usr/bin/python3
"""The SFTP server's hangs hold: a request that --hang-after-bytes or --hang-at-close leaves
unanswered stays unanswered, and its connection open, while Python's garbage collector runs
(a hung request whose task nothing refers to is collected, and the client then hears an
error instead of nothing)."""

import asyncio
import gc
import os
import sys
import tempfile
import unittest
import warnings

SOURCE = os.environ.get("TQ_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                         "..", "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "tools", "fileservers"))
warnings.filterwarnings("ignore")

import asyncssh  # noqa: E402
import sftp_server  # noqa: E402

# How long a hung request is watched, with a full collection after each pause.
COLLECTIONS = 20
PAUSE = 0.1
HANG_AFTER = 64 * 1024
PAYLOAD = b"x" * (2 * HANG_AFTER)


async def _write(f):
    await f.write(PAYLOAD)


async def _write_then_close(f):
    await f.write(PAYLOAD)
    await f.close()


class HangsHoldAcrossGarbageCollection(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="tq-sftp-hang-")
        self.root = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    async def _watch(self, options, act):
        """Starts the server with `options`, has a client `act` on a file until it hangs and
        collects garbage while it waits. The outcome: None while the request still waits on an
        open connection, else what ended it."""
        server = await sftp_server.start_server(self.root, port=0, **options)
        port = server.sockets[0].getsockname()[1]
        ended = None
        try:
            conn = await asyncssh.connect("127.0.0.1", port, username="vax", password="plimbo",
                                          known_hosts=None, client_keys=None, agent_path=None)
            sftp = await conn.start_sftp_client()
            f = await sftp.open("/hung.bin", "wb")
            request = asyncio.ensure_future(act(f))
            closed = asyncio.ensure_future(conn.wait_closed())
            for _ in range(COLLECTIONS):
                await asyncio.sleep(PAUSE)
                gc.collect()
                if request.done():
                    ended = "the request ended: %r" % (request.exception() or request.result(),)
                    break
                if closed.done():
                    ended = "the connection closed"
                    break
            request.cancel()
            closed.cancel()
            conn.abort()
            await asyncio.gather(request, closed, return_exceptions=True)
        finally:
            server.close()
            await server.wait_closed()
        return ended

    def test_hung_requests_stay_unanswered(self):
        cases = [
            ("hang after bytes: a write", {"hang_after_bytes": HANG_AFTER}, _write),
            ("hang at close: the close", {"hang_at_close": ["hung.bin"]}, _write_then_close),
        ]
        for what, options, act in cases:
            with self.subTest(what):
                self.assertIsNone(asyncio.run(self._watch(options, act)))
                self.assertGreaterEqual(os.path.getsize(os.path.join(self.root, "hung.bin")), HANG_AFTER)


if __name__ == "__main__":
    unittest.main()
