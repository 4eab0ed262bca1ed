#!/usr/bin/env python3
"""The end-to-end answers of one running usb-camera on 127.0.0.1:8329, for scripts/e2e-uclibc.

  e2e_libc_check.py fetch OUT_DIR FRAMES_DIR [--readers N --seconds S]
      Waits (bounded) for the service and its first frame, then saves the answers of /camera, /state and /snap and,
      from N concurrent /live readers over S seconds, the stream's head, each reader's part
      count and rate, and the set of pictures it carried, to OUT_DIR, with the values that are
      bound to the moment (times, uptime, the fill-time stamp in each picture) zeroed.
  e2e_libc_check.py compare DIR_A DIR_B MIN_FPS
      Compares two saved runs byte for byte; prints one line per answer and exits non-zero on any
      difference or on a reader below MIN_FPS.
"""
import hashlib
import json
import os
import re
import socket
import sys
import threading
import time

PORT = 8329
CLOCK_SEGMENT = re.compile(rb"\xff\xfe\x00\x16CLK:\d{16}")


def request(path, timeout=20.0):
    """The whole answer to one GET: its head and Content-Length bytes (or up to the close)."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
        s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        data = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            head, sep, body = data.partition(b"\r\n\r\n")
            if sep:
                cl = re.search(rb"(?im)^content-length:\s*(\d+)", head)
                if cl and len(body) >= int(cl.group(1)):
                    break
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        return data


def wait_up(seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if request("/camera", 2.0).startswith(b"HTTP/1."):
                return True
        except OSError:
            pass
        time.sleep(0.2)
    return False


def wait_first_frame(seconds):
    """Bounded wait for the camera's first frame: a bare /camera answers before the capture has
    delivered one, and /state says "online":true only once it has."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if re.search(rb'"online"\s*:\s*true', request("/state", 5.0)):
                return True
        except OSError:
            pass
        time.sleep(0.2)
    return False


def normalise(data):
    """Times and uptime zeroed: the headers Date, Last-Modified and X-Timestamp, the numbers of
    the JSON keys of time and uptime and of the frame count since the start ("captured"), and
    the fill-time stamp inside a picture."""
    data = CLOCK_SEGMENT.sub(b"\xff\xfe\x00\x16CLK:" + b"0" * 16, data)
    data = re.sub(rb"(?im)^(date|last-modified|x-timestamp): [^\r\n]*",
                  lambda m: m.group(1) + b": -", data)
    data = re.sub(rb'"(uptime[a-z_]*|time[a-z_]*|[a-z_]*_ms|[a-z_]*seconds[a-z_]*|captured)":\s*[0-9.]+',
                  lambda m: b'"' + m.group(1) + b'":0', data, flags=re.I)
    return data


def split_answer(data):
    head, _, body = data.partition(b"\r\n\r\n")
    return head, body


def live_reader(seconds, result):
    parts = []
    head = b""
    try:
        s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        s.sendall(b"GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        buf = b""
        end = time.monotonic() + seconds
        started = None
        while time.monotonic() < end:
            chunk = s.recv(262144)
            if not chunk:
                break
            buf += chunk
            if not head:
                if b"\r\n\r\n" not in buf:
                    continue
                head, _, buf = buf.partition(b"\r\n\r\n")
                started = time.monotonic()
            # Parts: boundary line, part headers, blank line, Content-Length bytes.
            while True:
                m = re.search(rb"\r\n\r\n", buf)
                if not m:
                    break
                part_head = buf[:m.start()]
                cl = re.search(rb"(?i)content-length:\s*(\d+)", part_head)
                if not cl:
                    break
                n = int(cl.group(1))
                if len(buf) < m.end() + n:
                    break
                body = buf[m.end():m.end() + n]
                buf = buf[m.end() + n:]
                parts.append((normalise(part_head.strip(b"\r\n")), normalise(body)))
        s.close()
        result["elapsed"] = time.monotonic() - (started or time.monotonic())
    except OSError as e:
        result["error"] = str(e)
    result["head"] = normalise(head)
    result["parts"] = parts


def fetch(out, frames, readers, seconds):
    os.makedirs(out, exist_ok=True)
    if not wait_up(90):
        print("the service did not answer within 90 s", file=sys.stderr)
        return 1
    if not wait_first_frame(60):
        print("the camera delivered no frame within 60 s (/state not online)", file=sys.stderr)
        return 1
    for name in ("camera", "state", "snap"):
        with open(os.path.join(out, name), "wb") as f:
            f.write(normalise(request("/" + name)))
    results = [{} for _ in range(readers)]
    threads = [threading.Thread(target=live_reader, args=(seconds, r)) for r in results]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 30)
    pictures = {}
    for name in sorted(os.listdir(frames)):
        with open(os.path.join(frames, name), "rb") as f:
            pictures[hashlib.sha256(normalise(f.read())).hexdigest()] = name
    summary = {"readers": []}
    part_heads = set()
    seen = set()
    for r in results:
        parts = r.get("parts", [])
        unknown = 0
        for ph, body in parts[1:]:  # the first may be a partial wait
            part_heads.add(re.sub(rb"(?i)content-length:\s*\d+", b"Content-Length: N", ph))
            digest = hashlib.sha256(CLOCK_SEGMENT.sub(b"", body)).hexdigest()
            stamped = hashlib.sha256(body).hexdigest()
            if stamped in pictures or digest in pictures:
                seen.add(pictures.get(stamped) or pictures.get(digest))
            else:
                seen.add("unknown:" + stamped)
                unknown += 1
        elapsed = r.get("elapsed") or seconds
        summary["readers"].append({"parts": len(parts), "fps": round(len(parts) / elapsed, 1),
                                   "unknown": unknown, "error": r.get("error", "")})
    with open(os.path.join(out, "live-head"), "wb") as f:
        f.write(results[0].get("head", b""))
    with open(os.path.join(out, "live-part-heads"), "wb") as f:
        f.write(b"\n--\n".join(sorted(part_heads)))
    with open(os.path.join(out, "live-pictures"), "w") as f:
        f.write("\n".join(sorted(seen)) + "\n")
    with open(os.path.join(out, "live-readers.json"), "w") as f:
        json.dump(summary, f, indent=1)
    return 0


def compare(a, b, min_fps):
    bad = 0
    for name in ("camera", "state", "snap", "live-head", "live-part-heads"):
        with open(os.path.join(a, name), "rb") as fa, open(os.path.join(b, name), "rb") as fb:
            da, db = fa.read(), fb.read()
        same = da == db
        bad += not same
        print(f"{name}: {'same' if same else 'DIFFERENT'} ({len(da)} / {len(db)} bytes)")
    for d in (a, b):
        with open(os.path.join(d, "live-readers.json")) as f:
            readers = json.load(f)["readers"]
        with open(os.path.join(d, "live-pictures")) as f:
            pictures = f.read().split()
        fps = [r["fps"] for r in readers]
        unknown = sum(r["unknown"] for r in readers) + sum(1 for p in pictures
                                                             if p.startswith("unknown:"))
        errors = [r["error"] for r in readers if r["error"]]
        ok = min(fps) >= min_fps and unknown == 0 and not errors
        bad += not ok
        print(f"{os.path.basename(d)} live: {len(readers)} readers, fps min {min(fps)} max "
              f"{max(fps)}, {len(pictures)} distinct pictures of the folder, "
              f"{unknown} not from it{', errors: ' + '; '.join(errors) if errors else ''}"
              f" -> {'ok' if ok else 'FAILED'}")
    return 1 if bad else 0


def main(argv):
    if len(argv) >= 4 and argv[1] == "fetch":
        readers, seconds = 10, 5.0
        if "--readers" in argv:
            readers = int(argv[argv.index("--readers") + 1])
        if "--seconds" in argv:
            seconds = float(argv[argv.index("--seconds") + 1])
        return fetch(argv[2], argv[3], readers, seconds)
    if len(argv) == 5 and argv[1] == "compare":
        return compare(argv[2], argv[3], float(argv[4]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
