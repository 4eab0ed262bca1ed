// Plays the relay's player page (relay/player.html with hls.js) in headless Chromium and checks
// that the video decodes moving pictures: the decoded frame count grows over 2 s, the picture is
// 640x480 and the playback time advances. Prints "latency=<s>", hls.js's distance behind the
// live edge, last. Environment: PLAYWRIGHT_CORE, CHROMIUM, PAGE_URL.
'use strict';

const { chromium } = require(process.env.PLAYWRIGHT_CORE);

async function main() {
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--autoplay-policy=no-user-gesture-required',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM, headless: true, args, timeout: 30000,
  });
  try {
    const page = await (await browser.newContext()).newPage();
    page.setDefaultTimeout(20000);
    await page.goto(process.env.PAGE_URL, { waitUntil: 'domcontentloaded' });
    await page.waitForFunction(() => {
      const v = document.querySelector('video');
      return v && v.readyState >= 2 && v.currentTime > 1;
    }, null, { timeout: 20000 });
    const sample = () => page.evaluate(() => {
      const v = document.querySelector('video');
      return { frames: v.getVideoPlaybackQuality().totalVideoFrames, time: v.currentTime,
        width: v.videoWidth, height: v.videoHeight,
        latency: window.relayHls ? window.relayHls.latency : null,
        status: document.getElementById('status').textContent };
    });
    const a = await sample();
    await page.waitForTimeout(2000); // a measuring window, not a synchronisation
    const b = await sample();
    const ok = b.frames - a.frames >= 25 && b.time - a.time >= 1 && b.width === 640 &&
      b.height === 480;
    console.log(`frames ${a.frames} -> ${b.frames}, time ${a.time.toFixed(2)} -> ` +
      `${b.time.toFixed(2)} s, ${b.width}x${b.height} ${b.status}`);
    console.log(`latency=${b.latency === null ? 'none' : b.latency.toFixed(2)}`);
    process.exitCode = ok ? 0 : 1;
  } finally {
    await browser.close();
  }
}

main().catch((e) => { console.error(e.message); process.exitCode = 1; });
