#!/usr/bin/env python3
"""camcast-recv's /metrics and /healthz, read by Prometheus' own tools.

camcast-recv on 127.0.0.1 with a login and camcast on vcam sending to it.
Checked:

- /healthz answers 503 before the first camera, 200 while a camera is
  online and 503 once it is offline, without a login, and says nothing else;
- /metrics asks for the login like every other endpoint;
- `promtool check metrics` finds nothing wrong in the live output, which has
  every metric of a camera and of the receiver;
- a Prometheus server started here (temporary storage, scraping 127.0.0.1
  every second) returns over its query API an image count and an online
  gauge that agree with /stats.json, while the camera is online and after it
  went offline;
- on a second receiver (--allow 127.0.0.1/32, -o, -d, --max-disk), after a
  TCP image cut off mid-record, a datagram and a connection from 127.0.0.2,
  images written, one whose write failed and, with the slow file system of
  tests/hostile preloaded (SLOW_FS_PRELOAD), images dropped from the file
  queue: each total that /stats.json gives is the number /metrics gives,
  and the case made it non-zero.

    metrics_test.py CAMCAST_RECV CAMCAST VCAM_PRELOAD

Exits 77 (skipped, with one line) where prometheus or promtool is missing.
"""
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import Rig, Skip, check, free_port, main_of, wait_until  # noqa: E402

LOGIN = ("viewer", "metrics-secret")
FRAMES = 150  # 5 s: Prometheus scrapes a few times while camcast sends
CAMERA_METRICS = [
    "camcast_recv_camera_images_total", "camcast_recv_camera_drops_total",
    "camcast_recv_camera_fragments_lost_total", "camcast_recv_camera_received_bytes_total",
    "camcast_recv_camera_fps", "camcast_recv_camera_online",
    "camcast_recv_camera_last_image_timestamp_seconds",
]
RECEIVER_METRICS = [
    "camcast_recv_viewers", "camcast_recv_http_connections", "camcast_recv_memory_used_bytes",
    "camcast_recv_memory_limit_bytes", "camcast_recv_senders_refused_total",
    "camcast_recv_datagrams_rejected_total", "camcast_recv_kernel_dropped_datagrams_total",
]


def samples(text):
    """{(name, labels text): value} of the exposition text."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        key, value = line.rsplit(" ", 1)
        name, _, labels = key.partition("{")
        out[(name, labels.rstrip("}"))] = float(value)
    return out


def start_prometheus(rig, rx):
    port = free_port()
    with open(rig.path("prometheus.yml"), "w") as f:
        f.write(f"""global:
  scrape_interval: 1s
  scrape_timeout: 900ms
scrape_configs:
  - job_name: camcast
    basic_auth: {{ username: {LOGIN[0]}, password: {LOGIN[1]} }}
    static_configs:
      - targets: ["127.0.0.1:{rx.http_port}"]
""")
    p = rig.spawn(["prometheus", f"--config.file={rig.path('prometheus.yml')}",
                   f"--storage.tsdb.path={rig.path('tsdb')}", f"--web.listen-address=127.0.0.1:{port}",
                   "--log.level=warn"],
                  log=rig.path("prometheus.log"))

    def query(expr):
        url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
        try:
            with urllib.request.urlopen(url, timeout=5) as r:
                data = json.load(r)
        except OSError:
            check(p.poll() is None, "prometheus ended: " + open(rig.path("prometheus.log")).read()[-2000:])
            return None
        check(data.get("status") == "success", f"query {expr}: {data}")
        return data["data"]["result"]

    return query


def scalar(result):
    return float(result[0]["value"][1]) if result else None


# The receiver's totals in /metrics against /stats.json: (metric with its
# labels, path in /stats.json, whether the scenario makes it non-zero).
TOTALS = [(f'camcast_recv_drops_total{{cause="{c}"}}', f"drops.{c}", c == "cut_off")
          for c in ("gap", "repeat", "out_of_order", "not_jpeg", "too_large", "cut_off")] + [
    ("camcast_recv_datagrams_not_allowed_total", "datagrams_not_allowed", True),
    ("camcast_recv_connections_not_allowed_total", "connections_not_allowed", True),
    ("camcast_recv_kernel_dropped_datagrams_total", "datagrams_dropped_by_kernel", False),
    ("camcast_recv_images_total", "images_complete", True),
    ("camcast_recv_fragments_lost_total", "fragments_lost", False),
    ("camcast_recv_connections_refused_total", "connections_refused", True),
    ("camcast_recv_senders_forgotten_total", "senders_forgotten", False),
    ('camcast_recv_senders{transport="udp"}', "udp_senders", False),
    ('camcast_recv_senders{transport="tcp"}', "tcp_senders", False),
    ("camcast_recv_files_written_total", "files.written", True),
    ("camcast_recv_files_dropped_total", "files.dropped", "slow"),  # with the slow file system
    ("camcast_recv_files_failed_total", "files.failed", True),
    ("camcast_recv_files_queued", "files.queued", False),
    ("camcast_recv_files_disk_used_bytes", "files.disk_bytes", True),
]


NOT_ALLOWED = 3


def at(doc, path):
    for part in path.split("."):
        doc = doc[part]
    return doc


def receiver_totals(rig, recv, camcast, vcam):
    """The second receiver's scenario, then TOTALS checked."""
    p, jpeg = rig.camcast(camcast, vcam, "127.0.0.1", 9, frames=1, name="one")  # port 9: discard
    check(p.wait(30) == 1, "camcast did not end after its one image")
    with open(jpeg, "rb") as f:
        image = f.read()
    check(0 < len(image) < 8500, f"vcam's image is {len(image)} bytes, not one datagram")
    slow_fs = os.environ.get("SLOW_FS_PRELOAD")
    os.makedirs(rig.path("slow"))
    latest, control = rig.path("slow/latest.jpg"), rig.path("slow-delay")
    env = dict(os.environ, LD_PRELOAD=slow_fs, SLOW_FS_DIR=rig.path("slow"),
               SLOW_FS_CONTROL=control, SLOW_FS_DELAY_MS="0") if slow_fs else None
    rx = rig.receiver(recv, ["-a", "127.0.0.1", "-p", "0", "--http-port", "0", "--allow", "127.0.0.1/32",
                             "-o", latest, "-d", rig.path("images"), "--max-disk", "10M"], "totals",
                      env=env)
    files = lambda: rx.json()["files"]  # noqa: E731
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    datagram = (0).to_bytes(4, "big") + image
    try:
        # Written, in -o and -d.
        udp.sendto(datagram, ("127.0.0.1", rx.udp_port))
        wait_until("the first image was not written", lambda: files()["written"] == 1, 10)
        # -o's place taken by a folder: that write fails.
        os.remove(latest)
        os.mkdir(latest)
        udp.sendto(datagram, ("127.0.0.1", rx.udp_port))
        wait_until("the write into a folder did not fail", lambda: files()["failed"] == 1, 10)
        os.rmdir(latest)
        if slow_fs:
            # Each write and rename of -o takes 300 ms: of ten images at once,
            # one is being written, four wait, and the older ones are dropped.
            with open(control, "w") as f:
                f.write("300")
            for _ in range(10):
                udp.sendto(datagram, ("127.0.0.1", rx.udp_port))
            wait_until("no image was dropped from the file queue", lambda: files()["dropped"] > 0, 10)
            with open(control, "w") as f:
                f.write("0")
        else:
            print("SLOW_FS_PRELOAD not given (no slow file system in this build): "
                  "files.dropped compared, not made non-zero")
        wait_until("the file queue did not empty", lambda: files()["queued"] == 0, 15)
    finally:
        udp.close()
    # Datagrams and a connection from an address that --allow turns away
    # (as many datagrams as no other total here counts).
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.2", 0))
        for _ in range(NOT_ALLOWED):
            s.sendto(datagram, ("127.0.0.1", rx.udp_port))
    with socket.socket() as s:
        s.bind(("127.0.0.2", 0))
        s.connect(("127.0.0.1", rx.tcp_port))
        wait_until("the connection from 127.0.0.2 was not turned away",
                   lambda: rx.json()["connections_not_allowed"] == 1, 10)
    # A TCP image cut off: the connection closes in the middle of its first record.
    with socket.create_connection(("127.0.0.1", rx.tcp_port)) as s:
        s.sendall((0).to_bytes(4, "big") + (8500).to_bytes(4, "big") + image[:1000])
        wait_until("the TCP sender did not show up", lambda: any(
            x["transport"] == "tcp" for x in rx.json()["senders"]), 10)
    wait_until("the cut-off image was not counted", lambda: rx.json()["drops"]["cut_off"] == 1, 10)
    # A TCP record longer than a fragment may be: that connection is refused.
    with socket.create_connection(("127.0.0.1", rx.tcp_port)) as s:
        s.sendall((0).to_bytes(4, "big") + (9000).to_bytes(4, "big"))
        wait_until("the bad record's connection was not refused",
                   lambda: rx.json()["connections_refused"] == 1, 10)

    # Nothing arrives any more: the two documents hold the same moment.
    st = rx.json()
    status, _, body = rx.request("/metrics")
    check(status == 200, f"/metrics: {status}")
    lint = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True)
    check(lint.returncode == 0, "promtool check metrics: " + (lint.stdout + lint.stderr).decode())
    got = samples(body.decode())
    for metric, path, nonzero in TOTALS:
        name, _, labels = metric.partition("{")
        key = (name, labels.rstrip("}"))
        check(key in got, f"/metrics lacks {metric}")
        check(got[key] == at(st, path), f"{metric} is {got[key]}, /stats.json's {path} {at(st, path)}")
        if nonzero is True or (nonzero == "slow" and slow_fs):
            check(got[key] > 0, f"{metric} is 0: the case did not make it")
        print(f"{metric} = {got[key]:g}, as /stats.json's {path}")
    check(st["datagrams_not_allowed"] == NOT_ALLOWED,
          f"datagrams_not_allowed {st['datagrams_not_allowed']}, not {NOT_ALLOWED}")


def run(recv, camcast, vcam):
    if not shutil.which("promtool") or not shutil.which("prometheus"):
        raise Skip("prometheus or promtool is not installed (apt-get install prometheus)")
    with Rig("metrics") as rig:
        fd = os.open(rig.path("login"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(f"{LOGIN[0]}:{LOGIN[1]}\n")
        rx = rig.receiver(recv, ["-a", "127.0.0.1", "-p", "0", "--http-port", "0", "--camera-timeout", "3",
                                 "--http-credentials", rig.path("login")], "recv")
        rx.auth = "Basic " + base64.b64encode(f"{LOGIN[0]}:{LOGIN[1]}".encode()).decode()

        def healthz():
            status, headers, body = rx.request("/healthz", auth="Basic bm9ib2R5Og==")  # a wrong login
            check(body == b"", f"/healthz says {body[:100]!r}")
            return status

        check(healthz() == 503, "/healthz before any camera is not 503")
        status, _, _ = rx.request("/metrics", auth="Basic bm9ib2R5Og==")
        check(status == 401, f"/metrics with a wrong login: {status}")
        query = start_prometheus(rig, rx)
        wait_until("Prometheus did not scrape camcast-recv", lambda: scalar(query("up") or []) == 1, 30,
                   step=0.25)

        p, _ = rig.camcast(camcast, vcam, "127.0.0.1", rx.udp_port, frames=FRAMES)
        wait_until("/healthz did not turn 200 with a camera online", lambda: healthz() == 200, 10)
        status, headers, body = rx.request("/metrics")
        check(status == 200, f"/metrics: {status}")
        check(headers.get("content-type", "").startswith("text/plain; version=0.0.4"),
              f"/metrics content type {headers.get('content-type')}")
        lint = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True)
        check(lint.returncode == 0, "promtool check metrics: " + (lint.stdout + lint.stderr).decode())
        text = body.decode()
        got = samples(text)
        names = {n for n, _ in got}
        for m in CAMERA_METRICS + RECEIVER_METRICS:
            check(m in names, f"/metrics lacks {m}")
        for m in CAMERA_METRICS:
            check(any(n == m and 'camera="127.0.0.1"' in labels for n, labels in got),
                  f"{m} has no camera=\"127.0.0.1\"")
        print(f"promtool check metrics: the live output ({len(got)} samples) passes")

        images = 'camcast_recv_camera_images_total{camera="127.0.0.1"}'
        online = 'camcast_recv_camera_online{camera="127.0.0.1"}'
        # While camcast sends: the gauge says online, as /stats.json does.
        wait_until("Prometheus' online gauge did not rise to 1",
                   lambda: scalar(query(online) or []) == 1, 20, step=0.25)
        check(p.poll() is None and rx.json()["cameras"][0]["online"],
              "camcast ended before Prometheus saw the camera online")
        print("Prometheus: online 1 while camcast sends, as /stats.json says")

        check(p.wait(60) == 1, "camcast did not end at the injected failure")
        wait_until("the camera's images did not reach the count camcast sent",
                   lambda: rx.json()["cameras"][0]["images"] == FRAMES, 5)
        wait_until("Prometheus did not get the image count of /stats.json",
                   lambda: scalar(query(images) or []) == FRAMES, 20, step=0.25)
        print(f"Prometheus: {FRAMES} images once camcast ended, as /stats.json says")

        # The camera goes offline after --camera-timeout: the gauge follows.
        wait_until("the camera did not go offline", lambda: not rx.json()["cameras"][0]["online"], 10)
        check(healthz() == 503, "/healthz is not 503 with no camera online")
        wait_until("Prometheus' online gauge did not fall to 0", lambda: scalar(query(online) or []) == 0, 10,
                   step=0.25)
        st = rx.json()
        check(scalar(query(images)) == st["cameras"][0]["images"] == FRAMES,
              f"images: Prometheus {query(images)}, /stats.json {st['cameras'][0]['images']}")
        check(scalar(query("up")) == 1, "Prometheus' scrape of camcast-recv is not up")
        print("Prometheus: online 0 once the camera is offline, as /stats.json says; /healthz 503")

        receiver_totals(rig, recv, camcast, vcam)


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__.split("\n\n")[3])
    return main_of(lambda: run(*argv[1:]), "metrics")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
