"""Shared command-line handling for the simulated units' file servers."""

import argparse
import os
import signal
import sys
import threading


def parse_args(description, default_user="vax", default_password="plimbo", ftp=False, sftp=False):
    """The options both servers take, and the FTP-only (ftp=True) or SFTP-only (sftp=True) ones."""
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--root", required=True, help="folder served as the server's '/'")
    p.add_argument("--host", default="127.0.0.1", help="address to bind (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="port to bind; 0 picks a free one")
    p.add_argument("--user", default=default_user)
    p.add_argument("--password", default=default_password,
                   help="password; prefer --password-env so it does not show in ps")
    p.add_argument("--password-env", metavar="VAR",
                   help="read the password from this environment variable")
    p.add_argument("--rate", type=int, default=0, metavar="BYTES_PER_S",
                   help="throttle each data transfer to this rate (0: no limit)")
    p.add_argument("--read-only", action="store_true",
                   help="refuse every write, delete, rename and mkdir with a permission error")
    p.add_argument("--locked", action="append", default=[], metavar="FOLDER",
                   help="folder (relative to the root) that cannot be entered, listed or "
                        "written: every request for it is refused with a permission error")
    p.add_argument("--port-file", help="also write the bound port to this file")
    p.add_argument("--exit-on-stdin-eof", action="store_true",
                   help="shut down when standard input reaches end of file (parent went away)")
    p.add_argument("--quiet", action="store_true", help="no log lines on stderr")
    if ftp:
        p.add_argument("--sessions-per-client", type=int, default=0, metavar="N",
                       help="at most N sessions per client address at a time; "
                            "a further one is answered 421 and closed at once (0: no limit)")
        p.add_argument("--session-grace", type=float, default=0.3, metavar="S",
                       help="with --sessions-per-client: seconds a session still "
                            "counts after its connection closed (default 0.3)")
        p.add_argument("--refuse-sessions", action="store_true",
                       help="greet every session with 421 and close it (a unit refusing every client)")
        p.add_argument("--no-quit-reply", action="store_true",
                       help="never answer QUIT; the connection stays open until the client closes it")
        p.add_argument("--hang-after-listing", action="store_true",
                       help="after the first listing was answered, answer nothing more: no reply to "
                            "any command, no greeting for new sessions (a hung unit)")
        p.add_argument("--answer-421-after", action="append", default=[], metavar="COMMAND",
                       help="carry out COMMAND (e.g. DELE, STOR), then answer it 421 and close the "
                            "session; may be given more than once")
        p.add_argument("--also-host", action="append", default=[], metavar="ADDR",
                       help="also listen on ADDR, same port (several units in one process)")
        p.add_argument("--command-log", metavar="FILE",
                       help="append every command received to FILE, one line each: the server's "
                            "address, the command and its argument (passwords masked); a new "
                            "session shows as '<address> CONNECT'")
    if sftp:
        p.add_argument("--host-key", metavar="FILE",
                       help="the server's private host key (default: a fresh key per start)")
        p.add_argument("--hang-after-bytes", type=int, default=None, metavar="N",
                       help="once a session has written N bytes into files, it reads and answers "
                            "nothing more; its connection stays open (a unit hung during an upload)")
        p.add_argument("--hang-at-close", action="append", default=[], metavar="NAME",
                       help="take every byte written into a file named NAME, then never answer "
                            "its close and read nothing more from the session (a unit hung at "
                            "the end of an upload); may be given more than once")
        p.add_argument("--fail-close", action="append", default=[], metavar="NAME",
                       help="answer the close of a file named NAME that was opened for writing "
                            "with a failure (the bytes stay stored); may be given more than once")
        p.add_argument("--lose-tail", action="append", default=[], metavar="NAME",
                       help="at the close of a file named NAME opened for writing, drop its last "
                            "4096 bytes (all, when shorter) and answer OK: a unit that loses bytes "
                            "without saying so; may be given more than once")
    a = p.parse_args()
    if a.password_env:
        a.password = os.environ.get(a.password_env, "")
    a.root = os.path.abspath(a.root)
    if not os.path.isdir(a.root):
        p.error("root folder does not exist: %s" % a.root)
    return a


def announce(args, port):
    """Prints the bound port as the first line of standard output: "PORT <n>"."""
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.replace(tmp, args.port_file)
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()


def watch_stdin(on_eof):
    """Calls on_eof() from a helper thread once standard input is closed."""
    def run():
        try:
            while os.read(0, 4096):
                pass
        except OSError:
            pass
        on_eof()
    t = threading.Thread(target=run, daemon=True)
    t.start()


def install_stop_signals(on_stop):
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, lambda *_: on_stop())
