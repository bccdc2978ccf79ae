#!/usr/bin/env python3
"""Serves the development page (devpage/) on http://localhost:3001, the development origin
that development builds of Dossarim load.

  devpage-server.py [--port 3001] [--portal-info FILE] [--inject FILE]... [--check]

Listens on the loopback addresses only (127.0.0.1, and ::1 where the system has IPv6).
  /portal.json   the content of FILE, read at each request: which portal the window talks
                 to (404 while FILE is missing)
  --inject FILE  inlines FILE as a script at the end of index.html (test drivers)
  --check        only tells whether the port is free
Prints "ready" on standard output once it accepts connections. Exit status 3, with one line
on standard error, when the port is taken. Ends on SIGINT, SIGTERM or SIGHUP, or when the
process that started it ends.
"""

import argparse
import ctypes
import errno
import functools
import http.server
import os
import signal
import socket
import sys
import threading

PORT_TAKEN = 3
DEVPAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "devpage")
STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


class Handler(http.server.SimpleHTTPRequestHandler):
    portal_info = None  # file answered as /portal.json, read at each request; None: 404
    injected = b""  # script elements added to index.html

    def end_headers(self):
        # The page is edited while the window runs: a reload must show the new files.
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/portal.json":
            return self.send_bytes(self.read_portal_info(), "application/json")
        if self.injected and path in ("/", "/index.html"):
            with open(os.path.join(self.directory, "index.html"), "rb") as page:
                html = page.read()
            html = html.replace(b"</body>", self.injected + b"</body>", 1)
            return self.send_bytes(html, "text/html; charset=utf-8")
        return super().do_GET()

    def read_portal_info(self):
        try:
            with open(self.portal_info, "rb") as info:
                return info.read()
        except (TypeError, OSError):
            return None

    def send_bytes(self, body, content_type):
        if body is None:
            return self.send_error(404)
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        return None

    def log_message(self, format, *args):  # quiet: the terminal belongs to the program
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, family, address, handler):
        self.address_family = family
        super().__init__(address, handler, bind_and_activate=False)

    def server_bind(self):
        if self.address_family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        super().server_bind()


def end_with_parent():
    """Asks the kernel for SIGTERM when the parent ends, so no server outlives its script."""
    parent = os.getppid()
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_PDEATHSIG = 1
    if libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0) != 0 or os.getppid() != parent:
        sys.exit(1)


def bind_all(port, handler):
    """The servers on 127.0.0.1 and ::1; exits with PORT_TAKEN when either is in use."""
    servers = []
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        server = Server(family, (host, port), handler)
        try:
            server.server_bind()
            server.server_activate()
        except OSError as error:
            server.server_close()
            if error.errno == errno.EADDRINUSE:
                for other in servers:
                    other.server_close()
                print(f"port {port} is already in use", file=sys.stderr)
                sys.exit(PORT_TAKEN)
            if family == socket.AF_INET6 and error.errno in (errno.EADDRNOTAVAIL,
                                                              errno.EAFNOSUPPORT):
                continue  # no IPv6 loopback here: 127.0.0.1 is enough
            raise
        servers.append(server)
    return servers


def main():
    parser = argparse.ArgumentParser(description="Serves the Dossarim development page.")
    parser.add_argument("--port", type=int, default=3001)
    parser.add_argument("--portal-info", help="file answered as /portal.json")
    parser.add_argument("--inject", action="append", default=[],
                        help="script file inlined at the end of index.html")
    parser.add_argument("--check", action="store_true", help="only test that the port is free")
    options = parser.parse_args()

    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)  # the server threads inherit it
    end_with_parent()

    Handler.portal_info = options.portal_info
    for name in options.inject:
        with open(name, "rb") as script:
            Handler.injected += b"<script>\n" + script.read() + b"\n</script>\n"

    servers = bind_all(options.port, functools.partial(Handler, directory=DEVPAGE))
    if options.check:
        for server in servers:
            server.server_close()
        return
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in servers]
    for thread in threads:
        thread.start()
    print("ready", flush=True)
    signal.sigwait(STOP_SIGNALS)
    for server in servers:
        server.shutdown()
        server.server_close()


if __name__ == "__main__":
    main()
