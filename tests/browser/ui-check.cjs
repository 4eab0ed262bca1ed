// Opens the example UI of a running usb-camera-sim in headless Chromium and checks what a
// person would: the live picture decodes at 640 x 480 and moves, a snapshot arrives as a JPEG
// under the typed name, the focus button shows the measure, and after an unplug and a replug
// of the simulated camera the picture moves again on the same page, with "camera offline" over
// it while the camera is away (from /state) and gone after the replug; "/?action=stream", the
// URL camera clients ask for, decodes and moves in an <img> too. Writes a screenshot.
// Environment: PLAYWRIGHT_CORE (module folder), CHROMIUM (browser), BASE_URL, SIM_PID,
// SCREENSHOT (output file; SCREENSHOT_SHOWN, when set, is its name in messages), SNAP_NAME
// (file name typed for the snapshot).
'use strict';

const { chromium } = require(process.env.PLAYWRIGHT_CORE);

const base = process.env.BASE_URL;
const simPid = Number(process.env.SIM_PID);
const snapName = process.env.SNAP_NAME || 'browser-test.jpg';
let failures = 0;

function check(ok, what) {
  console.log((ok ? '  ok      ' : '  FAILED  ') + what);
  if (!ok) failures++;
  return ok;
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

async function livePicture(page, selector) {
  return page.locator(selector).screenshot({ timeout: 5000 });
}

// Whether the picture (the UI's live picture unless another element is named) changes within
// ms (compared every 200 ms).
async function moves(page, ms, selector = '#live') {
  const first = await livePicture(page, selector);
  for (let waited = 0; waited < ms; waited += 200) {
    await pause(200);
    if (!first.equals(await livePicture(page, selector))) return true;
  }
  return false;
}

// The stream under the URL camera clients ask for, "/?action=stream", in an <img> of a page of
// its own (as a dashboard would show it): it decodes at 640 x 480 and moves. The page is closed
// afterwards, which ends that stream.
async function cameraClientStream(browser) {
  const page = await browser.newPage({ viewport: { width: 700, height: 520 } });
  try {
    await page.setContent('<img id="cam" alt="camera" src="' + base + '/?action=stream">');
    const decoded = await page.waitForFunction(() => {
      const i = document.getElementById('cam');
      return i.complete && i.naturalWidth === 640 && i.naturalHeight === 480;
    }, null, { timeout: 10000 }).then(() => true, () => false);
    check(decoded, 'an <img> of /?action=stream decodes at 640x480');
    check(await moves(page, 3000, '#cam'), 'the /?action=stream picture changes over time');
  } finally {
    await page.close();
  }
}

// Waits up to ms for the picture to stand still for 1.2 s (no frame arrives).
async function freezes(page, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (!(await moves(page, 1200))) return true;
  }
  return false;
}

async function main() {
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  // A fresh profile folder is made by the launcher for this run and removed afterwards.
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM, headless: true, args, timeout: 30000,
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1010, height: 700 } });
    page.setDefaultTimeout(10000);
    await page.goto(base + '/index.html', { waitUntil: 'domcontentloaded' });
    check((await page.title()) === 'USB camera', 'the UI page is served');

    const decoded = await page.waitForFunction(() => {
      const i = document.getElementById('live');
      return i.complete && i.naturalWidth === 640 && i.naturalHeight === 480;
    }, null, { timeout: 10000 }).then(() => true, () => false);
    check(decoded, 'the live picture decodes at 640x480');
    check(await moves(page, 3000), 'the live picture changes over time');
    await cameraClientStream(browser);

    // Snapshot under a typed name.
    await page.fill('#filename', snapName);
    const [res] = await Promise.all([
      page.waitForResponse((r) => r.url().includes('/snap?'), { timeout: 10000 }),
      page.click('#snap'),
    ]);
    const body = await res.body();
    check(res.headers()['content-type'] === 'image/jpeg', 'the snapshot answer is image/jpeg');
    check(res.headers()['filename'] === snapName, 'the snapshot answer names ' + snapName);
    check(body.length > 1000 && body[0] === 0xff && body[1] === 0xd8 &&
          body[body.length - 2] === 0xff && body[body.length - 1] === 0xd9,
          'the snapshot is a whole JPEG picture (' + body.length + ' bytes)');
    const shown = await page.waitForFunction((name) => {
      const i = document.getElementById('snapshot');
      const t = document.getElementById('snap-result').textContent;
      return !i.hidden && i.complete && i.naturalWidth === 640 && t.includes(name);
    }, snapName).then(() => true, () => false);
    check(shown, 'the page shows the snapshot and its name');

    await page.click('#focus');
    const focus = await page.waitForFunction(
      () => document.getElementById('focus-result').textContent.startsWith('measure: '),
    ).then(() => true, () => false);
    check(focus, 'the focus button shows the measure: ' +
          await page.textContent('#focus-result'));

    const counted = await page.waitForFunction(
      () => /live streams: [1-9]/.test(document.getElementById('watchers').textContent),
    ).then(() => true, () => false);
    check(counted, 'the page counts its own live stream: ' +
          await page.textContent('#watchers'));
    check(await page.isHidden('#camera-offline'), 'no offline notice while the camera delivers');

    // Unplug and replug the simulated camera: the same page picks the picture up again.
    if (check(simPid > 0, 'the service process is known')) {
      process.kill(simPid, 'SIGUSR1');
      const notice = await page.waitForSelector('#camera-offline', { state: 'visible', timeout: 8000 })
        .then(() => true, () => false);
      check(notice, 'after the unplug "camera offline" shows over the picture');
      check(notice && (await page.textContent('#camera-offline')) === 'camera offline',
            'the notice reads "camera offline"');
      check(await freezes(page, 6000), 'after the unplug the picture stands still');
      process.kill(simPid, 'SIGUSR2');
      // The notice first: its going would itself count as a change of the picture.
      const gone = await page.waitForSelector('#camera-offline', { state: 'hidden', timeout: 15000 })
        .then(() => true, () => false);
      check(gone, 'after the replug the offline notice is gone');
      check(await moves(page, 15000), 'after the replug the picture moves again on the same page');
    }

    await page.screenshot({ path: process.env.SCREENSHOT });
    // The path as seen outside the test's mount namespace, where the file really is.
    console.log('screenshot: ' + (process.env.SCREENSHOT_SHOWN || process.env.SCREENSHOT));
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(failures === 0 ? 0 : 1), (e) => {
  console.log('  FAILED  ' + (e && e.stack ? e.stack : e));
  process.exit(1);
});
