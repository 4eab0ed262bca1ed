#!/usr/bin/python3
# The two URLs that camera clients of printers and home automation ask for, read as such
# clients read them:
#   stream URL    reads PARTS parts of the multipart stream with aiohttp's multipart reader and
#                 checks that each is a whole JPEG picture (FF D8 ... FF D9)
#   snapshot URL  asks COUNT stills one after the other and checks that each decodes as a JPEG
#                 picture (Pillow), answered with image/jpeg
#   requests URL  asks COUNT stills with Python's requests, as a timelapse of printer software
#                 does (an auth tuple when credentials are given)
# With CAMERA_USER and CAMERA_PASSWORD in the environment the clients send them: aiohttp with
# BasicAuth (as Home Assistant's still camera does), requests with an auth tuple.
# Silent when every check holds; otherwise prints what failed and exits 1.
# Usage: camera-clients.py stream URL PARTS | snapshot URL COUNT | requests URL COUNT
import asyncio
import io
import os
import sys

import aiohttp
from PIL import Image

TIMEOUT = aiohttp.ClientTimeout(total=30)
USER = os.environ.get("CAMERA_USER")
PASSWORD = os.environ.get("CAMERA_PASSWORD", "")
AUTH = aiohttp.BasicAuth(USER, PASSWORD) if USER else None


def is_jpeg(data):
    return len(data) > 4 and data[:2] == b"\xff\xd8" and data[-2:] == b"\xff\xd9"


async def read_stream(url, parts):
    async with aiohttp.ClientSession(timeout=TIMEOUT, auth=AUTH) as session:
        async with session.get(url) as resp:
            if resp.status != 200:
                return "answer status {}".format(resp.status)
            reader = aiohttp.MultipartReader.from_response(resp)
            for i in range(parts):
                part = await reader.next()
                if part is None:
                    return "the stream ended after {} parts".format(i)
                if part.headers.get("Content-Type") != "image/jpeg":
                    return "part {} is {}".format(i, part.headers.get("Content-Type"))
                data = await part.read()
                if not is_jpeg(data):
                    return "part {} is no whole JPEG ({} bytes)".format(i, len(data))
    return None


async def read_snapshots(url, count):
    sizes = set()
    async with aiohttp.ClientSession(timeout=TIMEOUT, auth=AUTH) as session:
        for i in range(count):
            async with session.get(url) as resp:
                data = await resp.read()
                kind = resp.headers.get("Content-Type")
                if resp.status != 200 or kind != "image/jpeg":
                    return "snapshot {}: status {}, {}".format(i, resp.status, kind)
                if "Filename" in resp.headers:
                    return "snapshot {} names a file: {}".format(i, resp.headers["Filename"])
            if not is_jpeg(data):
                return "snapshot {} is no whole JPEG ({} bytes)".format(i, len(data))
            try:
                with Image.open(io.BytesIO(data)) as picture:
                    picture.load()  # decodes the whole picture
                    sizes.add(picture.size)
            except Exception as e:  # noqa: BLE001 - any decoder complaint is a failure
                return "snapshot {} does not decode: {}".format(i, e)
    if sizes != {(640, 480)}:
        return "picture sizes {}".format(sorted(sizes))
    return None


async def read_with_requests(url, count):
    import requests  # only this client needs it

    auth = (USER, PASSWORD) if USER else None
    for i in range(count):
        resp = requests.get(url, auth=auth, timeout=30)
        if resp.status_code != 200 or resp.headers.get("Content-Type") != "image/jpeg":
            return "still {}: status {}".format(i, resp.status_code)
        if not is_jpeg(resp.content):
            return "still {} is no whole JPEG ({} bytes)".format(i, len(resp.content))
    return None


def main():
    modes = {"stream": read_stream, "snapshot": read_snapshots, "requests": read_with_requests}
    if len(sys.argv) != 4 or sys.argv[1] not in modes:
        print("usage: camera-clients.py stream URL PARTS | snapshot URL COUNT | requests URL COUNT",
              file=sys.stderr)
        return 2
    what, url, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    read = modes[what]
    try:
        error = asyncio.run(read(url, n))
    except Exception as e:  # noqa: BLE001 - whatever the client raises fails the check
        error = "{}: {}".format(type(e).__name__, e)
    if error is not None:
        print("        " + error)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
