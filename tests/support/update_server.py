#!/usr/bin/env python3
"""A driven update server for tests and the demo: HTTP and HTTPS on loopback.

    update_server.py --dir DIR [--watch-stdin]

Listens on ephemeral ports, plain HTTP and HTTPS on 127.0.0.1, 127.0.0.2 and [::1], plus three
HTTPS listeners on 127.0.0.1 that present a bad certificate (for another host, expired, issued by
an untrusted CA). On start it prints one line per listener, "NAME HOST PORT", then "ready".
NAME is http, https, https-wrong-host, https-expired or https-untrusted. It stops on SIGTERM, and
with --watch-stdin also when its standard input closes.

DIR receives:
  pki/                 the test certificates, made with the openssl command on first start
  root/                a system root for MACOS_SYSTEM_ROOT: the two keychain files hold the test
                       CAs (System/Library/Keychains/SystemRootCertificates.keychain the first,
                       Library/Keychains/System.keychain the second, which issues the
                       certificate of 127.0.0.2)
  routes.json          read on every request (replace it atomically): {"/path": ROUTE, ...}
  requests.jsonl       one JSON object per request: server, method, path, query, headers,
                       client address, connection number and the request's number on it

A request's path (without the query) picks its route: the exact path, else the longest route
key ending in "/" that prefixes it. No route: 404. ROUTE members, all optional:
  status               response status (default 200)
  headers              [[name, value], ...] added to the head
  body                 text of the body
  file                 a file whose bytes are the body
  folder               a folder; the rest of the path below the route key names the file
  size                 a generated body of this many bytes (byte i is i % 251)
  location             Location header value; location_length N makes "/" followed by N-1 "a"
  gzip                 true: the body is gzip-compressed and sent with Content-Encoding: gzip
  content_length       the Content-Length to announce (a number or text), whatever is sent
  no_content_length    true: no Content-Length, the body ends when the connection closes
  chunked              true: chunked transfer coding
  truncate_after       send only this many body bytes, then close the connection
  stall_before_head    seconds to wait before sending anything
  stall_after_bytes    [N, seconds]: after N body bytes, wait that long
  close_early          true: close the connection without answering
  header_line_length   N: one more header line "X-Filler: aaa..." of N bytes (without its CRLF)
  endless_header_lines N: after the status line, header lines of N bytes each until the client
                       goes; the head never ends
  trailer_lines        [N, length]: with chunked, N trailer lines of that length after the last
                       chunk
  endless_trailer_lines
                       N: with chunked, trailer lines of N bytes each after the last chunk until
                       the client goes; the body never ends
"""
import argparse
import gzip
import http.server
import json
import os
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

PATTERN = bytes(i % 251 for i in range(251 * 261))  # 65,511 bytes, a whole number of cycles


def generated(offset, length):
    """length bytes of the pattern starting at offset."""
    out = bytearray()
    start = offset % 251
    while len(out) < length:
        piece = PATTERN[start:start + (length - len(out))]
        out += piece
        start = 0
    return bytes(out)


def filler_line(name, length):
    """A header or trailer line of exactly length bytes, without its CRLF."""
    prefix = name.encode() + b": "
    return prefix + b"a" * max(0, length - len(prefix))


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_pki(pki):
    """Test CAs and certificates; kept when already made."""
    if os.path.exists(os.path.join(pki, "done")):
        return
    os.makedirs(pki, exist_ok=True)
    loopback_san = "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2,IP:::1"

    def key(name):
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", name + ".key", cwd=pki)

    def ca(name):
        key(name)
        openssl("req", "-x509", "-new", "-key", name + ".key", "-subj", "/CN=" + name, "-days", "3650",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                "-out", name + ".pem", cwd=pki)

    def leaf(name, issuer, san, dates=None):
        key(name)
        openssl("req", "-new", "-key", name + ".key", "-subj", "/CN=" + name, "-out", name + ".csr", cwd=pki)
        with open(os.path.join(pki, name + ".ext"), "w") as ext:
            ext.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" + san + "\n")
        if dates is None:
            openssl("x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey", issuer + ".key",
                    "-CAcreateserial", "-days", "825", "-extfile", name + ".ext", "-out", name + ".pem", cwd=pki)
            return
        # Fixed past dates need the ca command and its small database.
        db = os.path.join(pki, name + "-db")
        os.makedirs(db, exist_ok=True)
        open(os.path.join(db, "index.txt"), "w").close()
        with open(os.path.join(db, "serial"), "w") as serial:
            serial.write("1000\n")
        with open(os.path.join(pki, name + ".cnf"), "w") as cnf:
            cnf.write(f"""[ca]
default_ca = test
[test]
database = {db}/index.txt
serial = {db}/serial
new_certs_dir = {db}
default_md = sha256
policy = anything
copy_extensions = none
[anything]
commonName = supplied
""")
        openssl("ca", "-batch", "-config", name + ".cnf", "-cert", issuer + ".pem", "-keyfile", issuer + ".key",
                "-startdate", dates[0], "-enddate", dates[1], "-extfile", name + ".ext", "-in", name + ".csr",
                "-out", name + ".pem", "-notext", cwd=pki)

    ca("test-root-ca")
    ca("test-system-ca")
    ca("untrusted-ca")
    leaf("loopback", "test-root-ca", loopback_san)
    leaf("loopback-system", "test-system-ca", loopback_san)
    leaf("wrong-host", "test-root-ca", "subjectAltName=DNS:wrong.example")
    leaf("expired", "test-root-ca", loopback_san, ("20200101000000Z", "20200201000000Z"))
    leaf("untrusted", "untrusted-ca", loopback_san)
    open(os.path.join(pki, "done"), "w").close()


def place_keychains(pki, root):
    for keychain, ca in (("System/Library/Keychains/SystemRootCertificates.keychain", "test-root-ca"),
                         ("Library/Keychains/System.keychain", "test-system-ca")):
        path = os.path.join(root, keychain)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(os.path.join(pki, ca + ".pem"), "rb") as src, open(path, "wb") as dst:
            dst.write(src.read())


class State:
    def __init__(self, directory):
        self.routes_path = os.path.join(directory, "routes.json")
        self.log_path = os.path.join(directory, "requests.jsonl")
        self.lock = threading.Lock()
        self.connections = 0

    def routes(self):
        try:
            with open(self.routes_path) as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def next_connection(self):
        with self.lock:
            self.connections += 1
            return self.connections

    def record(self, entry):
        line = json.dumps(entry) + "\n"
        with self.lock:
            with open(self.log_path, "a") as log:
                log.write(line)
                log.flush()


def find_route(routes, path):
    if path in routes:
        return routes[path], ""
    best = None
    for key in routes:
        if key.endswith("/") and path.startswith(key) and (best is None or len(key) > len(best)):
            best = key
    if best is None:
        return None, ""
    return routes[best], path[len(best):]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "update-test-server"
    sys_version = ""

    def setup(self):
        super().setup()
        self.connection_number = self.server.state.next_connection()
        self.requests_on_connection = 0

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.requests_on_connection += 1
        parsed = urllib.parse.urlsplit(self.path)
        client = self.client_address
        self.server.state.record({
            "server": self.server.name,
            "host": self.server.host,
            "method": self.command,
            "target": self.path,
            "path": parsed.path,
            "query": parsed.query,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "client": f"{client[0]}:{client[1]}",
            "connection": self.connection_number,
            "request_on_connection": self.requests_on_connection,
        })
        route, rest = find_route(self.server.state.routes(), parsed.path)
        if route is None:
            route = {"status": 404, "body": "not found\n"}
        try:
            self.answer(route, rest)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def body_of(self, route, rest):
        """(length, read(offset, count), open file or None), or None when there is no such file."""
        path = None
        if "file" in route:
            path = route["file"]
        elif "folder" in route:
            path = os.path.normpath(os.path.join(route["folder"], urllib.parse.unquote(rest)))
            if not path.startswith(os.path.normpath(route["folder"]) + os.sep):
                return None
        if path is not None:
            if not os.path.isfile(path):
                return None
            f = open(path, "rb")
            return os.fstat(f.fileno()).st_size, lambda offset, count: os.pread(f.fileno(), count, offset), f
        if "size" in route:
            return route["size"], generated, None
        data = route.get("body", "").encode()
        return len(data), lambda offset, count: data[offset:offset + count], None

    def answer(self, route, rest):
        if route.get("stall_before_head"):
            time.sleep(route["stall_before_head"])
        if route.get("close_early"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        status = route.get("status", 200)
        source = self.body_of(route, rest)
        if source is None:
            status, source = 404, (10, lambda offset, count: b"not found\n"[offset:offset + count], None)
        length, read, file = source
        if route.get("gzip"):
            data = gzip.compress(read(0, length))
            length, read, file = len(data), lambda offset, count: data[offset:offset + count], None
        try:
            self.send_head_and_body(route, status, length, read, file)
        finally:
            if file is not None:
                file.close()

    def send_head_and_body(self, route, status, length, read, file):
        self.send_response(status)
        if route.get("endless_header_lines"):
            self.flush_headers()
            block = (filler_line("X-Filler", route["endless_header_lines"]) + b"\r\n") * 64
            while True:
                self.wfile.write(block)
        if "header_line_length" in route:
            self.send_header("X-Filler", filler_line("X-Filler", route["header_line_length"])[len("X-Filler: "):].decode())
        if "location" in route:
            self.send_header("Location", route["location"])
        if "location_length" in route:
            self.send_header("Location", "/" + "a" * (route["location_length"] - 1))
        if route.get("gzip"):
            self.send_header("Content-Encoding", "gzip")
        for name, value in route.get("headers", []):
            self.send_header(name, value)
        chunked = route.get("chunked", False)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif route.get("no_content_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(route.get("content_length", length)))
        self.end_headers()

        limit = route.get("truncate_after", length)
        stall = route.get("stall_after_bytes")
        plain = limit == length and stall is None and not chunked and "content_length" not in route
        if plain and file is not None and self.server.tls is None:
            # The kernel copies the file: the server is not what a download benchmark measures.
            self.wfile.flush()
            self.connection.sendfile(file, 0, length)
            return
        sent = 0
        while sent < min(length, limit):
            if stall is not None and sent == stall[0]:
                self.wfile.flush()
                time.sleep(stall[1])
                stall = None
            end = min(length, limit, sent + 65536)
            if stall is not None and sent < stall[0] < end:
                end = stall[0]
            piece = read(sent, end - sent)
            if chunked:
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            else:
                self.wfile.write(piece)
            sent = end
        if stall is not None and sent == stall[0]:
            self.wfile.flush()
            time.sleep(stall[1])
        if sent < length or "content_length" in route:
            # Cut short, or the announced length may be false: end the connection so the
            # client sees where the bytes stop.
            if chunked and sent == length:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if chunked:
            self.wfile.write(b"0\r\n")
            count, line_length = route.get("trailer_lines", (0, 0))
            for number in range(count):
                self.wfile.write(filler_line("X-Trailer-%d" % number, line_length) + b"\r\n")
            if route.get("endless_trailer_lines"):
                number = 0
                while True:
                    block = b""
                    for _ in range(64):
                        number += 1
                        block += filler_line("X-Trailer-%d" % number, route["endless_trailer_lines"]) + b"\r\n"
                    self.wfile.write(block)
            self.wfile.write(b"\r\n")
        self.wfile.flush()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, name, host, state, tls):
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.name, self.host, self.state, self.tls = name, host, state, tls
        super().__init__((host, 0), Handler)

    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[0], self.server_address[1]

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, never on the accepting one.
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                request.close()
                return
        super().finish_request(request, client_address)


def tls_context(pki, name):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(pki, name + ".pem"), os.path.join(pki, name + ".key"))
    return context


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--watch-stdin", action="store_true", help="also stop when standard input closes")
    args = parser.parse_args()
    directory = os.path.abspath(args.dir)
    pki = os.path.join(directory, "pki")
    make_pki(pki)
    place_keychains(pki, os.path.join(directory, "root"))
    state = State(directory)

    listeners = [("http", host, None) for host in ("127.0.0.1", "127.0.0.2", "::1")]
    listeners += [("https", "127.0.0.1", "loopback"), ("https", "127.0.0.2", "loopback-system"),
                  ("https", "::1", "loopback"), ("https-wrong-host", "127.0.0.1", "wrong-host"),
                  ("https-expired", "127.0.0.1", "expired"), ("https-untrusted", "127.0.0.1", "untrusted")]
    servers = []
    for name, host, cert in listeners:
        server = Server(name, host, state, tls_context(pki, cert) if cert else None)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        print(name, host, server.server_address[1])
    print("ready", flush=True)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    if args.watch_stdin:
        threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    stop.wait()


if __name__ == "__main__":
    main()
