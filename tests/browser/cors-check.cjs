// Reads the camera from a web page of another origin in headless Chromium, as printer web pages
// do: (a) fetch(..., {mode: 'cors'}) of "/?action=stream" and whole parts counted by their
// Content-Length, (b) a crossorigin="anonymous" still of "/?action=snapshot" drawn on a canvas
// whose pixels are read back; then the same through the page's own nginx under /webcam/ (the
// same-origin recipe). With credentials (CAMERA_USER, CAMERA_PASSWORD: the service asks for
// them) it checks instead (c) an <img> of the stream with the credentials given to the
// browser, and a cors fetch that sends an Authorization header (which needs the preflight).
// Environment: PLAYWRIGHT_CORE, CHROMIUM, PAGE_URL (a page of the other origin), CAMERA_URL
// (the service's base URL), CAMERA_USER and CAMERA_PASSWORD (optional).
'use strict';

const { chromium } = require(process.env.PLAYWRIGHT_CORE);

const pageUrl = process.env.PAGE_URL;
const camera = process.env.CAMERA_URL;
const user = process.env.CAMERA_USER || '';
const password = process.env.CAMERA_PASSWORD || '';
let failures = 0;

function check(ok, what) {
  console.log((ok ? '  ok      ' : '  FAILED  ') + what);
  if (!ok) failures++;
  return ok;
}

// In the page: reads the multipart stream at url and counts the whole JPEG parts it finds by
// each part's Content-Length, up to want parts or 10 s. The count, or the error's text.
function countParts(args) {
  const [url, want, headers] = args;
  return (async () => {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), 10000);
    try {
      const resp = await fetch(url, { mode: 'cors', headers, signal: controller.signal });
      if (!resp.ok) return 'status ' + resp.status;
      const reader = resp.body.getReader();
      let buf = new Uint8Array(0);
      let parts = 0;
      const text = new TextDecoder('latin1');
      while (parts < want) {
        const { value, done } = await reader.read();
        if (done) break;
        const next = new Uint8Array(buf.length + value.length);
        next.set(buf);
        next.set(value, buf.length);
        buf = next;
        for (;;) {
          const head = text.decode(buf.subarray(0, Math.min(buf.length, 4096)));
          const m = /Content-Length: *(\d+)\r\n(?:[^\r\n]*\r\n)*?\r\n/i.exec(head);
          if (!m) break;
          const start = m.index + m[0].length;
          const end = start + Number(m[1]);
          if (buf.length < end) break;
          if (buf[start] === 0xff && buf[start + 1] === 0xd8 && buf[end - 2] === 0xff &&
              buf[end - 1] === 0xd9) parts++;
          buf = buf.slice(end);
        }
      }
      controller.abort();
      return parts;
    } catch (e) {
      return String(e);
    } finally {
      clearTimeout(timer);
    }
  })();
}

// In the page: a crossorigin="anonymous" image of url drawn on a canvas, its pixels read back
// (a tainted canvas throws). "640x480 read", or the error's text.
function drawStill(url) {
  return new Promise((resolve) => {
    const img = new Image();
    img.crossOrigin = 'anonymous';
    img.onload = () => {
      try {
        const c = document.createElement('canvas');
        c.width = img.naturalWidth;
        c.height = img.naturalHeight;
        const g = c.getContext('2d');
        g.drawImage(img, 0, 0);
        const px = g.getImageData(0, 0, c.width, c.height).data;
        let lit = 0;
        for (let i = 0; i < px.length; i += 4) if (px[i] + px[i + 1] + px[i + 2] > 0) lit++;
        resolve(lit > 0 ? c.width + 'x' + c.height + ' read' : 'all black');
      } catch (e) {
        resolve(String(e));
      }
    };
    img.onerror = () => resolve('the image did not load');
    img.src = url;
  });
}

async function main() {
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM, headless: true, args, timeout: 30000,
  });
  try {
    const options = { viewport: { width: 700, height: 520 } };
    if (user) options.httpCredentials = { username: user, password, origin: camera };
    const context = await browser.newContext(options);
    const page = await context.newPage();
    page.setDefaultTimeout(15000);
    const blocked = [];
    page.on('console', (m) => { if (/CORS|blocked/i.test(m.text())) blocked.push(m.text()); });
    await page.goto(pageUrl, { waitUntil: 'domcontentloaded' });
    const stamp = Date.now();
    if (!user) {
      let r = await page.evaluate(countParts, [camera + '/?action=stream&timestamp=' + stamp, 10, {}]);
      check(r === 10, 'another origin reads 10 whole parts of /?action=stream with a cors fetch (' +
        r + ')');
      r = await page.evaluate(drawStill, camera + '/?action=snapshot&cacheBust=' + stamp);
      check(r === '640x480 read',
        'another origin draws a crossorigin still of /?action=snapshot and reads its pixels (' +
        r + ')');
      r = await page.evaluate(countParts, ['/webcam/?action=stream', 10, {}]);
      check(r === 10, 'the page\'s nginx /webcam/ passes 10 whole parts of the stream (' + r + ')');
      r = await page.evaluate(drawStill, '/webcam/?action=snapshot');
      check(r === '640x480 read', 'the page\'s nginx /webcam/ passes a still (' + r + ')');
    } else {
      await page.setContent('<img id="cam" alt="camera" src="' + camera + '/?action=stream">');
      const decoded = await page.waitForFunction(() => {
        const i = document.getElementById('cam');
        return i.naturalWidth === 640 && i.naturalHeight === 480;
      }, null, { timeout: 10000 }).then(() => true, () => false);
      check(decoded, 'with credentials given, an <img> of /?action=stream decodes at 640x480');
      await page.goto(pageUrl, { waitUntil: 'domcontentloaded' });
      const auth = { Authorization: 'Basic ' + Buffer.from(user + ':' + password).toString('base64') };
      const r = await page.evaluate(countParts, [camera + '/?action=stream&timestamp=' + stamp, 5, auth]);
      check(r === 5, 'a cors fetch with an Authorization header (preflight first) reads 5 parts (' +
        r + ')');
    }
    check(blocked.length === 0, 'Chromium reports no blocked request' +
      (blocked.length ? ': ' + blocked[0] : ''));
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(failures === 0 ? 0 : 1), (e) => {
  console.log('  FAILED  ' + (e && e.stack ? e.stack : e));
  process.exit(1);
});
