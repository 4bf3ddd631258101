#!/usr/bin/python3
"""A real FTP server (pyftpdlib) serving one folder, as a simulated unit's file server.

    /usr/bin/python3 tools/fileservers/ftp_server.py --root DIR [--host 127.0.0.1] [--port 0]
        [--user vax --password-env VAR] [--rate BYTES_PER_S] [--read-only] [--locked FOLDER]
        [--sessions-per-client N [--session-grace S]] [--refuse-sessions] [--no-quit-reply]
        [--hang-after-listing] [--answer-421-after COMMAND] [--also-host ADDR] [--command-log FILE]
        [--port-file FILE] [--exit-on-stdin-eof] [--quiet]

The first line on standard output is "PORT <n>" once the server listens. SIGTERM, SIGINT
or SIGHUP (or end of standard input with --exit-on-stdin-eof) close every connection and
end the process with status 0. Passive data connections use the same address.
"""

import logging
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import announce, install_stop_signals, parse_args, watch_stdin  # noqa: E402

from pyftpdlib.authorizers import DummyAuthorizer  # noqa: E402
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler, logger  # noqa: E402
from pyftpdlib.servers import FTPServer  # noqa: E402

from pyftpdlib.handlers import DTPHandler  # noqa: E402
from pyftpdlib.ioloop import timer  # noqa: E402


class SteadyThrottledDTP(ThrottledDTPHandler):
    """Keeps every data connection at about `rate` bytes/s from its first byte on.

    pyftpdlib's own throttle only starts sleeping after a whole second's worth of data,
    which lets short transfers through at full speed; this one paces each chunk.
    """
    rate = 0

    def __init__(self, sock, cmd_channel):
        super().__init__(sock, cmd_channel)
        self._start = None
        self._moved = 0
        chunk = max(1024, min(65536, self.rate // 20))
        self.ac_in_buffer_size = chunk
        self.ac_out_buffer_size = chunk

    def recv(self, buffer_size):
        chunk = DTPHandler.recv(self, buffer_size)
        self._pace(len(chunk))
        return chunk

    def send(self, data):
        n = DTPHandler.send(self, data)
        self._pace(n)
        return n

    def _pace(self, n):
        if not n or self.rate <= 0:
            return
        now = timer()
        if self._start is None:
            self._start = now
        self._moved += n
        delay = self._start + self._moved / self.rate - now
        if delay > 0.001:
            def wake():
                self.add_channel(events=self.ioloop.READ if self.receive else self.ioloop.WRITE)
            self.del_channel()
            self._cancel_throttler()
            self._throttler = self.ioloop.call_later(delay, wake, _errback=self.handle_error)


READ_PERMS = "elr"           # cwd, list, retrieve
ALL_PERMS = "elradfmwMT"     # plus append, delete, mkdir, rename, store, chmod, mtime


DEFAULT_SESSION_GRACE = 0.3  # seconds a closed session still counts


def limit_sessions(handler, per_client, grace=DEFAULT_SESSION_GRACE):
    """A handler class that serves at most `per_client` sessions per client address at a
    time, as units whose server takes one session per client. A session counts from its
    connection until the connection is closed and `grace` seconds more have passed (a unit
    lets go of a session a little after its end). A connection over the limit is answered
    "421" at once and closed, as units and vsftpd do."""
    sessions = {}

    class SessionLimitedHandler(handler):
        _counted = False

        def handle(self):
            ip = self.remote_ip
            if sessions.get(ip, 0) >= per_client:
                self.respond("421 There are too many connections from your internet address.")
                self.close_when_done()
                return
            sessions[ip] = sessions.get(ip, 0) + 1
            self._counted = True
            super().handle()

        def close(self):
            if self._counted:
                self._counted = False
                ip = self.remote_ip

                def release():
                    sessions[ip] -= 1

                if grace > 0:
                    self.ioloop.call_later(grace, release)
                else:
                    release()
            super().close()

    return SessionLimitedHandler


LISTING_COMMANDS = ("LIST", "NLST", "MLSD")


def log_commands(handler, path):
    """A handler class that appends every command it receives to the file `path`, one line
    each: the server's address, the command and its argument ("127.0.0.1 DELE old.pkg"; a
    password shows as "PASS ******"); a new session shows as "<address> CONNECT"."""

    def append(line):
        with open(path, "a") as f:
            f.write(line + "\n")

    class LoggingHandler(handler):
        def handle(self):
            append("%s CONNECT" % self.socket.getsockname()[0])
            super().handle()

        def pre_process_command(self, line, cmd, arg):
            shown = "PASS ******" if cmd == "PASS" else (cmd + (" " + arg if arg else ""))
            append("%s %s" % (self.socket.getsockname()[0], shown))
            super().pre_process_command(line, cmd, arg)

    return LoggingHandler


def misbehave(handler, refuse_sessions=False, no_quit_reply=False, hang_after_listing=False,
              answer_421_after=()):
    """A handler class for the faults a unit shows when it is hung or refuses:

    refuse_sessions: every session is greeted "421" and closed at once (a unit that refuses
        every client);
    no_quit_reply: QUIT is never answered and the connection stays open (the client must
        close it);
    hang_after_listing: once a listing's data has been sent and answered, the server stops
        answering: no command of any session gets a reply and new sessions get no greeting
        (the connections stay open);
    answer_421_after: these commands (e.g. "DELE") are carried out, then answered "421" and
        the session is closed, as a unit that shuts a session down right after a change.
    """
    state = {"hung": False}
    after = {c.upper() for c in answer_421_after}

    class MisbehavingHandler(handler):
        def handle(self):
            if refuse_sessions:
                self.respond("421 Service not available, closing control connection.")
                self.close_when_done()
                return
            if state["hung"]:
                return  # no greeting: the client waits
            super().handle()

        def pre_process_command(self, line, cmd, arg):
            if state["hung"]:
                return
            if no_quit_reply and cmd == "QUIT":
                return
            self._refuse_reply = cmd in after
            super().pre_process_command(line, cmd, arg)

        def respond(self, resp, logfun=logger.debug):
            if state["hung"]:
                return
            if getattr(self, "_refuse_reply", False) and not resp.startswith("1"):
                # The command ran; its final answer is a refusal and the session ends.
                self._refuse_reply = False
                super().respond("421 Service not available, closing control connection.", logfun)
                self.close_when_done()
                return
            super().respond(resp, logfun)
            if hang_after_listing and resp.startswith("226") and getattr(self, "_listing", False):
                state["hung"] = True

        def ftp_LIST(self, path):
            self._listing = True
            return super().ftp_LIST(path)

        def ftp_NLST(self, path):
            self._listing = True
            return super().ftp_NLST(path)

        def ftp_MLSD(self, path):
            self._listing = True
            return super().ftp_MLSD(path)

    return MisbehavingHandler


def make_server(root, host="127.0.0.1", port=0, user="vax", password="plimbo",
                rate=0, read_only=False, quiet=True, ioloop=None, locked=(), sessions_per_client=0,
                session_grace=DEFAULT_SESSION_GRACE, refuse_sessions=False, no_quit_reply=False,
                hang_after_listing=False, answer_421_after=(), command_log=None):
    """Builds an FTPServer; importable so that one process can serve several units."""
    auth = DummyAuthorizer()
    auth.add_user(user, password, root, perm=READ_PERMS if read_only else ALL_PERMS)
    for folder in locked:
        path = os.path.join(root, folder.strip("/"))
        # pyftpdlib cannot take an empty permission string: leave only "append".
        auth.override_perm(user, path, "a", recursive=True)

    handler = type("UnitFTPHandler", (FTPHandler,), {})
    handler.authorizer = auth
    handler.banner = "unit file server ready"
    handler.masquerade_address = None
    handler.permit_foreign_addresses = False
    # Refused logins answer at once: tests and the scanner's retries stay quick.
    handler.auth_failed_timeout = 0
    if rate > 0:
        dtp = type("UnitThrottledDTP", (SteadyThrottledDTP,), {})
        dtp.rate = rate
        handler.dtp_handler = dtp
        handler.use_sendfile = False  # sendfile() would bypass the throttle
    if sessions_per_client > 0:
        handler = limit_sessions(handler, sessions_per_client, session_grace)
    if refuse_sessions or no_quit_reply or hang_after_listing or answer_421_after:
        handler = misbehave(handler, refuse_sessions, no_quit_reply, hang_after_listing,
                            answer_421_after)
    if command_log:
        handler = log_commands(handler, command_log)
    server = FTPServer((host, port), handler, ioloop=ioloop)
    server.max_cons = 256
    server.max_cons_per_ip = 0
    return server


def main():
    args = parse_args("FTP server for a simulated unit", ftp=True)
    logging.basicConfig(level=logging.CRITICAL if args.quiet else logging.INFO,
                        stream=sys.stderr, format="ftp %(message)s")
    options = dict(locked=args.locked, sessions_per_client=args.sessions_per_client,
                   session_grace=args.session_grace, refuse_sessions=args.refuse_sessions,
                   no_quit_reply=args.no_quit_reply, hang_after_listing=args.hang_after_listing,
                   answer_421_after=args.answer_421_after, command_log=args.command_log)
    server = make_server(args.root, args.host, args.port, args.user, args.password,
                         args.rate, args.read_only, args.quiet, **options)
    # Further addresses on the same port and I/O loop (several units in one process); each
    # address has its own faults' state.
    others = [make_server(args.root, host, server.address[1], args.user, args.password,
                          args.rate, args.read_only, args.quiet, ioloop=server.ioloop, **options)
              for host in args.also_host]
    announce(args, server.address[1])

    def on_signal():
        raise SystemExit(0)

    install_stop_signals(on_signal)
    if args.exit_on_stdin_eof:
        watch_stdin(lambda: os.kill(os.getpid(), 15))
    try:
        server.serve_forever(handle_exit=False)
    except (SystemExit, KeyboardInterrupt):
        pass
    finally:
        for other in others:
            other.close()
        server.close_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
