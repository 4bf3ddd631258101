"""Shared command-line handling for the simulated units' file servers."""

import argparse
import os
import signal
import sys
import threading


def parse_args(description, default_user="vax", default_password="plimbo"):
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
    p.add_argument("--sessions-per-client", type=int, default=0, metavar="N",
                   help="FTP server only: at most N sessions per client address at a time; "
                        "a further one is answered 421 and closed at once (0: no limit)")
    p.add_argument("--session-grace", type=float, default=0.3, metavar="S",
                   help="FTP server only, with --sessions-per-client: seconds a session still "
                        "counts after its connection closed (default 0.3)")
    p.add_argument("--port-file", help="also write the bound port to this file")
    p.add_argument("--exit-on-stdin-eof", action="store_true",
                   help="shut down when standard input reaches end of file (parent went away)")
    p.add_argument("--quiet", action="store_true", help="no log lines on stderr")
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
