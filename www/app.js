// The camera page: the live picture from /live (reconnected when the stream breaks), a
// snapshot from /snap saved under the typed file name, the focus measure of /camera, and once
// a second the service's /state: "camera offline" over the picture while the camera is away,
// and how many live streams and waiting snapshots there are.
'use strict';

const live = document.getElementById('live');
const streamState = document.getElementById('stream-state');

function setState(el, text, cls) {
  el.textContent = text;
  el.className = el.className.replace(/\b(ok|bad)\b/g, '').trim() + (cls ? ' ' + cls : '');
}

// The stream is one long answer; the img reports load for its first picture and error when
// the connection breaks. After a break it asks again with a fresh address.
live.addEventListener('load', () => setState(streamState, 'live', 'ok'));
live.addEventListener('error', () => {
  setState(streamState, 'stream lost, reconnecting…', 'bad');
  setTimeout(() => { live.src = '/live?t=' + Date.now(); }, 1000);
});

// A fetch that gives up after ms milliseconds (the camera may deliver no picture).
function fetchWithin(url, ms) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), ms);
  return fetch(url, { cache: 'no-store', signal: ctl.signal })
    .finally(() => clearTimeout(timer));
}

const snapForm = document.getElementById('snap-form');
const snapButton = document.getElementById('snap');
const snapResult = document.getElementById('snap-result');
const snapshot = document.getElementById('snapshot');
let snapshotUrl = null;

snapForm.addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const name = document.getElementById('filename').value.trim();
  if (name === '' || name.includes('/') || name === '.' || name === '..') {
    setState(snapResult, 'Type a file name without "/".', 'bad');
    return;
  }
  let url = '/snap?filename=' + encodeURIComponent(name);
  if (document.getElementById('correction').checked) url += '&mode=correction';
  snapButton.disabled = true;
  setState(snapResult, 'taking snapshot…', '');
  try {
    const res = await fetchWithin(url, 5000);
    const blob = await res.blob();
    if (!res.ok || blob.size === 0) throw new Error('HTTP ' + res.status);
    if (snapshotUrl) URL.revokeObjectURL(snapshotUrl);
    snapshotUrl = URL.createObjectURL(new Blob([blob], { type: 'image/jpeg' }));
    snapshot.src = snapshotUrl;
    snapshot.hidden = false;
    const saved = res.headers.get('Filename') || name;
    setState(snapResult, 'Saved as ' + saved + ' (' + blob.size + ' bytes)', 'ok');
  } catch (e) {
    setState(snapResult, 'No snapshot: ' + (e.name === 'AbortError' ? 'no picture within 5 s' : e.message), 'bad');
  } finally {
    snapButton.disabled = false;
  }
});

const focusButton = document.getElementById('focus');
const focusResult = document.getElementById('focus-result');

focusButton.addEventListener('click', async () => {
  focusButton.disabled = true;
  setState(focusResult, 'measuring…', '');
  try {
    const res = await fetchWithin('/camera?focus=1', 5000);
    const text = await res.text();
    let shown = text;
    try {
      const answer = JSON.parse(text);
      if (answer && answer.measure !== undefined) shown = 'measure: ' + answer.measure;
    } catch (_) { /* shown as it came */ }
    setState(focusResult, shown, res.ok ? 'ok' : 'bad');
  } catch (e) {
    setState(focusResult, 'No answer: ' + e.message, 'bad');
  } finally {
    focusButton.disabled = false;
  }
});

const cameraOffline = document.getElementById('camera-offline');
const watchers = document.getElementById('watchers');

// A frozen picture may be a slow network or an unplugged camera; /state tells them apart.
async function pollState() {
  try {
    const res = await fetchWithin('/state', 900);
    const state = await res.json();
    cameraOffline.hidden = !(state.camera && state.camera.online === false);
    const c = state.clients || {};
    watchers.textContent = 'live streams: ' + c.live + ' · snapshots waiting: ' + c.snap;
  } catch (_) {
    watchers.textContent = 'camera state unknown';
  } finally {
    setTimeout(pollState, 1000);
  }
}
pollState();
