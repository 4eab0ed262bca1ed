#!/usr/bin/env python3
"""Bounded viewers of the relay, on the Python standard library alone (asyncio).

  viewers.py hls URL N SECONDS
      N viewers that behave like a player: each reloads the playlist every 0.5 s and fetches
      every segment it has not fetched yet, once. Prints one JSON object: per-viewer counts,
      the sequence numbers every viewer missed (a gap between the first and the last it saw),
      HTTP errors, bytes of the segments new after the first playlist, and the age of each new segment's first frame when the segment
      arrived (arrival time minus its EXT-X-PROGRAM-DATE-TIME, the time the relay read that
      frame from the board).
  viewers.py mjpeg URL N SECONDS [--direct BOARD_URL] [--stall K]
      N readers of a multipart JPEG stream (plus K that read its head and then nothing). Each
      picture's frame number is taken from its "usb-camera-sim frame=<n>" comment; with
      --direct, one more reader reads the board itself and the added latency of each frame is
      its arrival through URL minus its arrival from the board. Prints one JSON object.
Every connection has a time bound; the whole run ends at SECONDS plus 10 s at the latest.
"""
import asyncio
import datetime
import json
import re
import sys
import time
import urllib.parse

FRAME_RE = re.compile(rb"usb-camera-sim frame=(\d+)")


async def http_get(url, timeout=5.0):
    """One GET with Connection: close; returns (status, body)."""
    u = urllib.parse.urlsplit(url)
    path = u.path or "/"
    if u.query:
        path += "?" + u.query
    reader, writer = await asyncio.wait_for(
        asyncio.open_connection(u.hostname, u.port or 80), timeout)
    try:
        writer.write(f"GET {path} HTTP/1.1\r\nHost: {u.netloc}\r\nConnection: close\r\n\r\n"
                     .encode())
        data = await asyncio.wait_for(reader.read(-1), timeout)
    finally:
        writer.close()
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
    return status, body


def parse_playlist(text):
    """[(sequence, name, program-date-time or None, duration)] of a media playlist."""
    seq = 0
    out = []
    pdt = None
    duration = 0.0
    for line in text.splitlines():
        if line.startswith("#EXT-X-MEDIA-SEQUENCE:"):
            seq = int(line.split(":", 1)[1])
        elif line.startswith("#EXT-X-PROGRAM-DATE-TIME:"):
            value = line.split(":", 1)[1].replace("+0000", "+00:00")
            pdt = datetime.datetime.fromisoformat(value).timestamp()
        elif line.startswith("#EXTINF:"):
            duration = float(line.split(":", 1)[1].split(",", 1)[0])
        elif line and not line.startswith("#"):
            out.append((seq, line, pdt, duration))
            seq += 1
            pdt = None
    return out


async def hls_viewer(base, playlist_url, deadline, stats):
    got = {}
    errors = 0
    nbytes = 0
    ages = []
    first_list = True
    seconds_new = 0.0
    while time.time() < deadline:
        try:
            status, body = await http_get(playlist_url)
            if status != 200:
                errors += 1
            else:
                for seq, name, pdt, duration in parse_playlist(body.decode()):
                    if seq in got:
                        continue
                    status, seg = await http_get(urllib.parse.urljoin(playlist_url, name))
                    if status != 200 or not seg.startswith(b"\x47"):
                        errors += 1
                        continue
                    got[seq] = name
                    # Bytes of new segments only: the backlog is a one-off per viewer.
                    if not first_list:
                        nbytes += len(seg)
                        seconds_new += duration
                    # The first playlist's segments are a backlog; later ones are new.
                    if pdt is not None and not first_list:
                        ages.append(time.time() - pdt)
                first_list = False
        except (OSError, asyncio.TimeoutError, ValueError):
            errors += 1
        await asyncio.sleep(0.5)
    seqs = sorted(got)
    # The first segments a viewer sees are the playlist's backlog; all after are new ones.
    missed = [s for s in range(seqs[0], seqs[-1] + 1) if s not in got] if seqs else []
    stats.append({"segments": len(seqs), "missed": missed, "errors": errors, "bytes": nbytes,
                  "seconds_new": seconds_new,
                  "ages": ages, "first": seqs[0] if seqs else None,
                  "last": seqs[-1] if seqs else None})


async def run_hls(url, n, seconds):
    deadline = time.time() + seconds
    stats = []
    await asyncio.wait_for(asyncio.gather(*(hls_viewer(None, url, deadline, stats)
                                            for _ in range(n))), seconds + 10)
    ages = sorted(a for s in stats for a in s["ages"])
    return {
        "viewers": n,
        "seconds": seconds,
        "segments_min": min(s["segments"] for s in stats),
        "segments_max": max(s["segments"] for s in stats),
        "viewers_with_gaps": sum(1 for s in stats if s["missed"]),
        "errors": sum(s["errors"] for s in stats),
        # Bytes per second of video, of the segments new to each viewer.
        "bytes_per_viewer_per_s": sum(s["bytes"] for s in stats) /
        max(sum(s["seconds_new"] for s in stats), 1e-9),
        "segment_age_median_s": ages[len(ages) // 2] if ages else None,
        "segment_age_max_s": ages[-1] if ages else None,
    }


async def mjpeg_reader(url, deadline, arrivals, counts, stall=False):
    """Reads parts until the deadline; arrivals[frame] = time its bytes were all in."""
    u = urllib.parse.urlsplit(url)
    path = (u.path or "/") + ("?" + u.query if u.query else "")
    frames = 0
    nbytes = 0
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection(u.hostname, u.port or 80), 5)
        writer.write(f"GET {path} HTTP/1.1\r\nHost: {u.netloc}\r\n\r\n".encode())
        if stall:
            await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 5)
            while time.time() < deadline:
                await asyncio.sleep(0.2)
            writer.close()
            return
        buf = b""
        while time.time() < deadline:
            chunk = await asyncio.wait_for(reader.read(65536), 5)
            if not chunk:
                break
            nbytes += len(chunk)
            buf += chunk
            now = time.time()
            # A picture is whole once its end marker is in.
            while True:
                m = FRAME_RE.search(buf)
                if not m:
                    buf = buf[-64:]
                    break
                end = buf.find(b"\xff\xd9", m.end())
                if end < 0:
                    buf = buf[m.start() - 4:] if m.start() >= 4 else buf
                    break
                if arrivals is not None:
                    arrivals.setdefault(int(m.group(1)), now)
                frames += 1
                buf = buf[end + 2:]
        writer.close()
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
        pass
    counts.append((frames, nbytes))


async def run_mjpeg(url, n, seconds, direct, stall):
    deadline = time.time() + seconds
    relayed = {}
    board = {}
    counts = []
    tasks = [mjpeg_reader(url, deadline, relayed if i == 0 else None, counts)
             for i in range(n)]
    tasks += [mjpeg_reader(url, deadline, None, [], stall=True) for _ in range(stall)]
    if direct:
        tasks.append(mjpeg_reader(direct, deadline, board, []))
    await asyncio.wait_for(asyncio.gather(*tasks), seconds + 10)
    lat = sorted(relayed[f] - board[f] for f in relayed if f in board)
    frames = [c[0] for c in counts]
    return {
        "viewers": n,
        "seconds": seconds,
        "frames_min": min(frames) if frames else 0,
        "frames_max": max(frames) if frames else 0,
        "bytes_per_viewer_per_s": sum(c[1] for c in counts) / max(n, 1) / seconds,
        "matched_frames": len(lat),
        "added_latency_median_s": lat[len(lat) // 2] if lat else None,
        "added_latency_max_s": lat[-1] if lat else None,
    }


def main():
    args = sys.argv[1:]
    if len(args) < 4 or args[0] not in ("hls", "mjpeg"):
        print(__doc__, file=sys.stderr)
        return 2
    mode, url, n, seconds = args[0], args[1], int(args[2]), float(args[3])
    if mode == "hls":
        result = asyncio.run(run_hls(url, n, seconds))
    else:
        opts = dict(zip(args[4::2], args[5::2]))
        result = asyncio.run(run_mjpeg(url, n, seconds, opts.get("--direct"),
                                       int(opts.get("--stall", 0))))
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
