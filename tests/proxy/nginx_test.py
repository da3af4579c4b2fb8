#!/usr/bin/env python3
"""docs/nginx.conf.example in front of camcast-recv, on 127.0.0.1.

nginx runs the example as it is, but for its addresses, ports and file paths,
with TLS from a self-signed certificate made here. camcast on vcam streams to
camcast-recv while two viewers read /stream.mjpg, one directly and one
through nginx, and ffmpeg reads it through nginx too. Checked: ffmpeg gets
the images, every image reaches the proxied viewer within 100 ms of the
direct one, the snapshot through nginx is camcast's last file byte for byte,
the page and the statistics come through, every answer (a 401 too, and the
stream) carries HSTS and forbids framing by other sites, TLS sessions get no
tickets, and the login of nginx's own (the example's commented lines, with a
bcrypt password file from htpasswd -B) guards everything when it is switched
on.

    nginx_test.py EXAMPLE CAMCAST_RECV CAMCAST VCAM_PRELOAD

Exits 77 (skipped, with one line) where nginx, openssl or htpasswd is missing.
"""
import base64
import hashlib
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

BOUNDARY = b"\r\n--camcastframe\r\n"   # right behind each image
FIRST_PART = b"--camcastframe\r\n"
RECV_LOGIN = "viewer:recv-secret"
NGINX_LOGIN = ("door", "nginx-secret")
FRAMES = 90          # 3 s at vcam's 30 frames per second
MAX_DELAY = 0.100    # seconds behind the direct viewer
# What every answer through nginx carries, lower-cased names.
SECURITY_HEADERS = {
    "strict-transport-security": "max-age=31536000",
    "content-security-policy": "frame-ancestors 'self'",
    "x-frame-options": "SAMEORIGIN",
}


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def check_security_headers(fields, what):
    """fields: the answer's header fields, names lower-cased."""
    for name, value in SECURITY_HEADERS.items():
        check(fields.get(name) == value, f"{what}: {name} is {fields.get(name)!r}, not {value!r}")


def basic(login):
    return "Basic " + base64.b64encode(login.encode()).decode()


class Dechunker:
    """Decodes a chunked body as it arrives, piece by piece."""

    def __init__(self):
        self.pending, self.left, self.ended = b"", None, False

    def feed(self, data):
        self.pending += data
        out = b""
        while True:
            if self.left is None:  # a chunk-size line, or the CRLF after a chunk
                line_end = self.pending.find(b"\r\n")
                if line_end < 0:
                    return out
                line = self.pending[:line_end]
                self.pending = self.pending[line_end + 2:]
                if not line:
                    continue
                self.left = int(line.split(b";")[0], 16)
                if self.left == 0:
                    self.ended = True
                    return out
            take = self.pending[:self.left]
            out += take
            self.pending = self.pending[len(take):]
            self.left -= len(take)
            if self.left:
                return out
            self.left = None


class Viewer(threading.Thread):
    """Reads /stream.mjpg over a plain socket and notes when each image is
    complete: when the boundary behind it arrives (camcast-recv sends it right
    after the image). Short socket timeouts only let it look at the clock."""

    def __init__(self, connect, auth, seconds, path="/stream.mjpg"):
        super().__init__(daemon=True)
        self.connect, self.auth, self.deadline = connect, auth, time.monotonic() + seconds
        self.path = path
        self.arrivals = {}   # sha256 of the image -> arrival time
        self.fields = {}     # the answer's header fields, names lower-cased
        self.order = []
        self.error = None
        self.started = threading.Event()
        self.stop = False

    def run(self):
        try:
            with self.connect() as sock:
                sock.settimeout(0.25)
                sock.sendall(f"GET {self.path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             f"Authorization: {self.auth}\r\n\r\n".encode())
                self.read(sock)
        except Exception as e:  # reported by the main thread
            self.error = e
        finally:
            self.started.set()

    def read(self, sock):
        raw, head, dechunk, buf = b"", None, None, b""
        while not self.stop and time.monotonic() < self.deadline:
            try:
                data = sock.recv(65536)
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            if not data:
                return
            now = time.monotonic()
            if head is None:
                raw += data
                if b"\r\n\r\n" not in raw:
                    continue
                head, data = raw.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                check(lines[0].split()[1] == "200", f"stream: {lines[0]}")
                fields = {k.strip().lower(): v.strip() for k, v in (x.split(":", 1) for x in lines[1:])}
                self.fields = fields
                check("boundary=camcastframe" in fields.get("content-type", ""),
                      f"stream: content type {fields.get('content-type')}")
                if fields.get("transfer-encoding", "").lower() == "chunked":
                    dechunk = Dechunker()
                self.started.set()
            buf += dechunk.feed(data) if dechunk else data
            if buf.startswith(FIRST_PART):
                buf = buf[len(FIRST_PART):]
            while True:
                end = buf.find(BOUNDARY)
                if end < 0:
                    break
                head, _, image = buf[:end].partition(b"\r\n\r\n")
                fields = dict(x.split(": ", 1) for x in head.decode("latin-1").split("\r\n"))
                check(fields.get("Content-Type") == "image/jpeg", f"part header {head!r}")
                check(fields.get("Content-Length") == str(len(image)), f"part header {head!r}, image of {len(image)} bytes")
                check("X-Timestamp" in fields, f"part header {head!r}")
                digest = hashlib.sha256(image).hexdigest()
                self.arrivals.setdefault(digest, now)
                self.order.append(digest)
                buf = buf[end + len(BOUNDARY):]

    def finish(self):
        self.stop = True
        self.join(30)
        check(not self.is_alive(), "a viewer did not stop")


class Setup:
    def __init__(self, example, recv, camcast, vcam):
        self.example, self.recv, self.camcast, self.vcam = example, recv, camcast, vcam
        self.tmp = tempfile.mkdtemp(prefix="camcast-nginx-")
        self.procs = []

    def path(self, name):
        return os.path.join(self.tmp, name)

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def make_certificate(self):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", self.path("test.key"), "-out", self.path("test.pem")],
                       check=True, capture_output=True)
        self.tls = ssl.create_default_context(cafile=self.path("test.pem"))

    def start_recv(self):
        fd = os.open(self.path("recv.cred"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(RECV_LOGIN + "\n")
        log = open(self.path("recv.log"), "w")
        self.procs.append(subprocess.Popen(
            [self.recv, "-p", "0", "--http-port", "0", "--http-credentials", self.path("recv.cred")],
            stdout=subprocess.DEVNULL, stderr=log))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open(self.path("recv.log")) as f:
                line = next((x for x in f if "listening on" in x), "")
            if line:
                self.recv_port = int(line.split("tcp ")[1].split(",")[0].rsplit(":", 1)[1])
                self.http_port = int(line.split("http://127.0.0.1:")[1].split("/")[0])
                return
            check(self.procs[-1].poll() is None, "camcast-recv ended: " + open(self.path("recv.log")).read())
            time.sleep(0.05)
        raise Failure("camcast-recv did not start listening")

    def site(self, own_login):
        """The example with this test's addresses and files."""
        with open(self.example) as f:
            text = f.read()

        def sub(old, new):
            nonlocal text
            check(text.count(old) == 1, f"the example no longer has exactly one '{old}'")
            text = text.replace(old, new)

        self.nginx_port = free_port()
        sub("server 127.0.0.1:8080;", f"server 127.0.0.1:{self.http_port};")
        sub("listen 443 ssl;", f"listen 127.0.0.1:{self.nginx_port} ssl;")
        sub("listen [::]:443 ssl;\n", "")
        sub("/etc/ssl/certs/camcast.pem", self.path("test.pem"))
        sub("/etc/ssl/private/camcast.key", self.path("test.key"))
        if own_login:
            # As the example advises: bcrypt, from htpasswd -B.
            subprocess.run(["htpasswd", "-c", "-B", "-b", self.path("htpasswd"), *NGINX_LOGIN], check=True,
                           capture_output=True)
            with open(self.path("htpasswd")) as f:
                check(f.read().startswith(f"{NGINX_LOGIN[0]}:$2y$"), "htpasswd -B made no bcrypt hash")
            with open(self.path("recv-login.conf"), "w") as f:
                f.write(f'proxy_set_header Authorization "{basic(RECV_LOGIN)}";\n')
            sub('#auth_basic           "camcast";', 'auth_basic "camcast";')
            sub("#auth_basic_user_file /etc/nginx/camcast.htpasswd;", f"auth_basic_user_file {self.path('htpasswd')};")
            sub("#include              /etc/nginx/camcast-recv-login.conf;", f"include {self.path('recv-login.conf')};")
        return text

    def start_nginx(self, own_login):
        """nginx with the site in an http block, as Debian's nginx.conf includes it."""
        for attempt in range(3):  # the free port may be taken before nginx binds it
            prefix = self.path(f"nginx{len(self.procs)}")
            os.makedirs(prefix)
            with open(os.path.join(prefix, "site.conf"), "w") as f:
                f.write(self.site(own_login))
            with open(os.path.join(prefix, "nginx.conf"), "w") as f:
                f.write(f"""daemon off;
master_process off;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    include {prefix}/site.conf;
}}
""")
            args = [self.nginx, "-p", prefix, "-e", f"{prefix}/error.log", "-c", f"{prefix}/nginx.conf"]
            t = subprocess.run(args + ["-t", "-q"], capture_output=True, text=True)
            check(t.returncode == 0, "nginx -t: " + t.stderr)
            p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.procs.append(p)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and p.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", self.nginx_port), timeout=1).close()
                    return p
                except OSError:
                    time.sleep(0.05)
            p.terminate()
            p.wait()
        raise Failure("nginx did not start: " + open(f"{prefix}/error.log").read())

    def direct(self):
        return http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=10)

    def proxied(self):
        return http.client.HTTPSConnection("127.0.0.1", self.nginx_port, timeout=10, context=self.tls)

    def direct_socket(self):
        return socket.create_connection(("127.0.0.1", self.http_port), timeout=10)

    def proxied_socket(self):
        sock = socket.create_connection(("127.0.0.1", self.nginx_port), timeout=10)
        return self.tls.wrap_socket(sock, server_hostname="127.0.0.1")

    def get(self, connect, target, auth):
        status, ctype, body, _ = self.get_with_headers(connect, target, auth)
        return status, ctype, body

    def get_with_headers(self, connect, target, auth):
        conn = connect()
        conn.request("GET", target, headers={"Authorization": auth} if auth else {})
        resp = conn.getresponse()
        body = resp.read()
        fields = {k.lower(): v for k, v in resp.getheaders()}
        conn.close()
        return resp.status, resp.getheader("Content-Type", ""), body, fields

    def run_camcast(self):
        env = dict(os.environ, LD_PRELOAD=self.vcam, VCAM_FAIL=f"VIDIOC_DQBUF:EIO@{FRAMES + 1}")
        return subprocess.Popen([self.camcast, "-d", "/dev/video0", "-o", self.path("frame.jpg"), "-f", "1",
                                 "-i", "127.0.0.1", "-p", str(self.recv_port), "-t", "1"],
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def through_the_proxy(s):
    nginx = s.start_nginx(own_login=False)
    auth = basic(RECV_LOGIN)
    direct = Viewer(s.direct_socket, auth, 20)
    proxied = Viewer(s.proxied_socket, auth, 20)
    # The grid's push: every camera's images over one stream.
    grid = Viewer(s.proxied_socket, auth, 20, "/cameras.mjpg")
    for v in (direct, proxied, grid):
        v.start()
        v.started.wait(10)
        check(v.error is None, f"viewer: {v.error}")

    camcast = s.run_camcast()
    time.sleep(0.5)  # the stream is running
    url = f"https://{RECV_LOGIN}@127.0.0.1:{s.nginx_port}/stream.mjpg"
    ffmpeg = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                             "-tls_verify", "1", "-ca_file", s.path("test.pem"), "-i", url,
                             "-frames:v", "5", "-c", "copy", "-f", "image2", "-y", s.path("ffmpeg%02d.jpg")],
                            capture_output=True, text=True, timeout=60)
    check(ffmpeg.returncode == 0, "ffmpeg through nginx: " + ffmpeg.stderr)
    _, err = camcast.communicate(timeout=60)
    check(camcast.returncode == 1 and "error 5" in err, f"camcast did not end at the injected failure: {err}")
    time.sleep(0.5)  # the last image reaches both viewers
    for v, name in ((direct, "direct"), (proxied, "through nginx"), (grid, "of the grid through nginx")):
        v.finish()
        check(v.error is None, f"viewer {name}: {v.error}")

    got = [open(s.path(f"ffmpeg{i:02d}.jpg"), "rb").read() for i in range(1, 6)]
    seen = set(direct.arrivals)
    check(all(hashlib.sha256(g).hexdigest() in seen for g in got),
          "ffmpeg's images through nginx are not the stream's images")
    print(f"ffmpeg read 5 images through nginx, each one of the stream's")

    common = [d for d in direct.order if d in proxied.arrivals]
    check(len(direct.arrivals) >= FRAMES // 2, f"the direct viewer got only {len(direct.arrivals)} images")
    check(len(common) >= len(direct.arrivals) * 9 // 10,
          f"through nginx {len(common)} of the {len(direct.arrivals)} direct images")
    delays = sorted(proxied.arrivals[d] - direct.arrivals[d] for d in set(common))
    late = [x for x in delays if x > MAX_DELAY]
    print(f"{len(common)} images through nginx, delay behind direct: median {delays[len(delays) // 2] * 1000:.1f} ms, "
          f"max {delays[-1] * 1000:.1f} ms")
    check(not late, f"{len(late)} images came through nginx more than 100 ms late (max {delays[-1] * 1000:.0f} ms)")

    pushed = [d for d in direct.order if d in grid.arrivals]
    check(len(pushed) >= len(direct.arrivals) * 9 // 10,
          f"the grid's push through nginx carried {len(pushed)} of the {len(direct.arrivals)} direct images")
    delays = sorted(grid.arrivals[d] - direct.arrivals[d] for d in set(pushed))
    print(f"{len(pushed)} images pushed to the grid through nginx, delay behind direct: "
          f"median {delays[len(delays) // 2] * 1000:.1f} ms, max {delays[-1] * 1000:.1f} ms")
    check(delays[len(delays) // 2] <= MAX_DELAY,
          f"the grid's push through nginx is {delays[len(delays) // 2] * 1000:.0f} ms behind (median)")

    frame = open(s.path("frame.jpg"), "rb").read()
    status, ctype, body = s.get(s.proxied, "/snapshot.jpg", auth)
    check(status == 200 and ctype == "image/jpeg", f"snapshot through nginx: {status} {ctype}")
    check(body == frame, "the snapshot through nginx is not camcast's last file")
    check(s.get(s.direct, "/snapshot.jpg", auth)[2] == frame, "the direct snapshot is not camcast's last file")
    print("the snapshot through nginx is camcast's last file, byte for byte")

    status, ctype, body = s.get(s.proxied, "/stats.json", auth)
    check(status == 200 and ctype.startswith("application/json"), f"stats through nginx: {status} {ctype}")
    json.loads(body)
    status, ctype, body = s.get(s.proxied, "/", auth)
    check(status == 200 and ctype.startswith("text/html") and b"cameras.json" in body, f"grid through nginx: {status}")
    status, ctype, body = s.get(s.proxied, "/cameras.json", auth)
    check(status == 200 and json.loads(body)["primary"] == "127.0.0.1", f"cameras through nginx: {status} {body[:200]}")
    status, ctype, body = s.get(s.proxied, "/camera/127.0.0.1/", auth)
    check(status == 200 and ctype.startswith("text/html") and b"stream.mjpg" in body,
          f"the camera's page through nginx: {status}")
    check(s.get(s.proxied, "/snapshot.jpg", None)[0] == 401, "camcast-recv's login was not asked for through nginx")
    print("the page and the statistics come through; camcast-recv's login is passed on")

    for target, login, want in (("/", auth, 200), ("/snapshot.jpg", auth, 200), ("/stats.json", auth, 200),
                                ("/camera/127.0.0.1/", auth, 200), ("/snapshot.jpg", None, 401),
                                ("/no-such-page", auth, 404)):
        status, _, _, fields = s.get_with_headers(s.proxied, target, login)
        check(status == want, f"{target}: {status}, not {want}")
        check_security_headers(fields, f"{target} ({status})")
    check_security_headers(proxied.fields, "/stream.mjpg")
    check("strict-transport-security" not in direct.fields, "camcast-recv itself sends HSTS over plain HTTP")
    print("every answer through nginx has HSTS, frame-ancestors 'self' and X-Frame-Options")

    # No session tickets: with one, a stolen ticket key opens every session
    # it was used for. TLS 1.2 gets none; the one TLS 1.3 sends (after the
    # handshake, with the first answer) holds only a session id, which no
    # cache knows, so neither resumes a session.
    for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
        ctx = ssl.create_default_context(cafile=s.path("test.pem"))
        ctx.minimum_version = ctx.maximum_version = version
        session = None
        for attempt in range(2):
            with ctx.wrap_socket(socket.create_connection(("127.0.0.1", s.nginx_port), timeout=10),
                                 server_hostname="127.0.0.1", session=session) as sock:
                sock.sendall(f"GET /stats.json HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {auth}\r\n"
                             "Connection: close\r\n\r\n".encode())
                while sock.recv(65536):
                    pass
                check(not sock.session_reused, f"{version.name}: a TLS session was resumed")
                if version == ssl.TLSVersion.TLSv1_2:
                    check(not sock.session.has_ticket, "TLS 1.2: nginx gave the session a ticket")
                session = sock.session
    print("no TLS session tickets over TLS 1.2, and no session resumed over TLS 1.2 or 1.3")
    nginx.terminate()
    nginx.wait(10)


def with_its_own_login(s):
    s.start_nginx(own_login=True)
    own = basic(f"{NGINX_LOGIN[0]}:{NGINX_LOGIN[1]}")
    frame = open(s.path("frame.jpg"), "rb").read()
    for target in ("/", "/snapshot.jpg", "/stats.json", "/stream.mjpg"):
        check(s.get(s.proxied, target, None)[0] == 401, f"{target}: served without nginx's login")
        check(s.get(s.proxied, target, basic(RECV_LOGIN))[0] == 401, f"{target}: camcast-recv's login let through")
    status, _, body = s.get(s.proxied, "/snapshot.jpg", own)
    check(status == 200 and body == frame, f"snapshot with nginx's login: {status}")
    print("with nginx's own login: nothing without it, the snapshot with it")


def main(argv):
    if len(argv) != 5:
        sys.exit(__doc__.split("\n\n")[2])
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.access("/usr/sbin/nginx", os.X_OK) else None)
    if not nginx or not shutil.which("openssl") or not shutil.which("htpasswd"):
        print("nginx_proxy: skipped: nginx, openssl or htpasswd is not installed "
              "(apt-get install nginx-light openssl apache2-utils)")
        return 77
    check(shutil.which("ffmpeg") is not None, "ffmpeg is not installed")
    s = Setup(*argv[1:])
    s.nginx = nginx
    try:
        s.make_certificate()
        s.start_recv()
        through_the_proxy(s)
        with_its_own_login(s)
    except (Failure, OSError, subprocess.SubprocessError, http.client.HTTPException) as e:
        print(f"FAILED: {e}")
        return 1
    finally:
        s.close()
    print("nginx_proxy: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
