#!/usr/bin/env python3
"""camcast-recv's UDP receive buffer and the datagrams the kernel dropped.

camcast-recv on 127.0.0.1 says at start what receive buffer the kernel
granted. Then it is stopped (SIGSTOP) while images of one datagram each
(camcast's own JPEG file from vcam) arrive faster than any queue holds;
after SIGCONT and one more image, /stats.json's datagrams_dropped_by_kernel
must be exactly the images sent that never became one, and /metrics'
camcast_recv_kernel_dropped_datagrams_total the same number.

    kernel_drops_test.py CAMCAST_RECV CAMCAST VCAM_PRELOAD
"""
import os
import re
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import Failure, Rig, check, main_of, wait_until  # noqa: E402

SENT = 3000


def run(recv, camcast, vcam):
    with Rig("kdrop") as rig:
        # One image from vcam, small enough for one datagram.
        p, jpeg = rig.camcast(camcast, vcam, "127.0.0.1", 9, frames=1)  # port 9: discard
        p.wait(30)
        with open(jpeg, "rb") as f:
            image = f.read()
        check(0 < len(image) < 8500, f"vcam's image is {len(image)} bytes, not one datagram")

        rx = rig.receiver(recv, ["-a", "127.0.0.1", "-p", "0", "--no-tcp", "--http-port", "0"], "recv")
        log = rx.log_text()
        granted = re.search(r"UDP receive buffer: (\d+) (KiB|MiB)", log)
        check(granted, f"camcast-recv does not say what receive buffer it got: {log}")
        size = int(granted.group(1)) << (20 if granted.group(2) == "MiB" else 10)
        with open("/proc/sys/net/core/rmem_max") as f:
            rmem_max = int(f.read())
        if os.geteuid() == 0:
            check(size == 4 << 20, f"as root it got {size} bytes, not the 4 MiB asked")
        else:
            check(size >= min(4 << 20, rmem_max // 2), f"it got {size} bytes; rmem_max is {rmem_max}")
            if size < 4 << 20:
                check("rmem_max" in log, f"a buffer under 4 MiB comes without the hint: {log}")
        print(f"receive buffer granted: {size >> 10} KiB")

        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        datagram = (0).to_bytes(4, "big") + image
        os.kill(rx.proc.pid, signal.SIGSTOP)
        try:
            for _ in range(SENT):
                s.sendto(datagram, ("127.0.0.1", rx.udp_port))
        finally:
            os.kill(rx.proc.pid, signal.SIGCONT)
        # What was queued is read; the drop count comes with the next datagram.
        wait_until("the queued images were not read", lambda: rx.json()["images_complete"] > 0, 5)
        time.sleep(0.5)
        s.sendto(datagram, ("127.0.0.1", rx.udp_port))
        s.close()

        def settled():
            st = rx.json()
            return st if st["images_complete"] + st["datagrams_dropped_by_kernel"] == SENT + 1 else None

        try:
            st = wait_until("images and kernel drops do not add up to what was sent", settled, 5)
        except Failure:
            st = rx.json()
            raise Failure(f"{st['images_complete']} images + {st['datagrams_dropped_by_kernel']} "
                                 f"dropped by the kernel != {SENT + 1} sent")
        check(st["datagrams_dropped_by_kernel"] > 0, "nothing was dropped: the test proves nothing")
        check(st["images_dropped"] == 0, f"{st['images_dropped']} images dropped by the receiver itself")
        metric = next((line for line in rx.get("/metrics").decode().splitlines()
                       if line.startswith("camcast_recv_kernel_dropped_datagrams_total ")), None)
        check(metric == f"camcast_recv_kernel_dropped_datagrams_total {st['datagrams_dropped_by_kernel']}",
              f"/metrics says {metric!r}; /stats.json {st['datagrams_dropped_by_kernel']}")
        print(f"{SENT + 1} sent: {st['images_complete']} images, {st['datagrams_dropped_by_kernel']} "
              f"dropped by the kernel")


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__.split("\n\n")[2])
    return main_of(lambda: run(*argv[1:]), "kernel drops")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
