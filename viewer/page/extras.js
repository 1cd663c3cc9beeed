// senvora-view's page, continued: zoom and pan of the picture with the
// sample values under the pointer, and recording to files. Uses api(),
// operation(), $ and sleep from viewer.js.
'use strict';

// ---------------------------------------------------------------- zoom and pan

const zoom = { scale: 1, x: 0, y: 0, drag: null, geometry: null, probeAt: 0, pending: null };

function applyZoom() {
  const c = $('preview');
  c.style.transformOrigin = '0 0';
  c.style.transform = zoom.scale === 1 ? '' : `translate(${zoom.x}px, ${zoom.y}px) scale(${zoom.scale})`;
  $('zoom-level').textContent = zoom.scale === 1 ? 'fit' : zoom.scale.toFixed(1) + '×';
}

// Zooms by factor about the point (px, py) of the view box.
function zoomAbout(factor, px, py) {
  const s = Math.min(64, Math.max(1, zoom.scale * factor));
  const k = s / zoom.scale;
  zoom.x = px - (px - zoom.x) * k;
  zoom.y = py - (py - zoom.y) * k;
  zoom.scale = s;
  if (s === 1) zoom.x = zoom.y = 0;
  applyZoom();
}

// The frame pixel under a pointer event, or null (geometry from the status).
function framePixel(e) {
  const g = zoom.geometry;
  if (!g) return null;
  const r = $('preview').getBoundingClientRect();
  const fx = (e.clientX - r.left) / r.width, fy = (e.clientY - r.top) / r.height;
  if (fx < 0 || fy < 0 || fx >= 1 || fy >= 1) return null;
  return { x: Math.floor(fx * g.w), y: Math.floor(fy * g.h) };
}

// Shows the samples at the pointer's pixel, asking the viewer at most five
// times a second (the latest position wins).
async function probe(p) {
  zoom.pending = p;
  if (zoom.busy) return;
  zoom.busy = true;
  try {
    while (zoom.pending) {
      const q = zoom.pending;
      zoom.pending = null;
      const wait = zoom.probeAt + 200 - performance.now();
      if (wait > 0) await sleep(wait);
      zoom.probeAt = performance.now();
      const r = await api(`api/pixel?x=${q.x}&y=${q.y}`);
      if (!r.ok) { $('pixel-value').textContent = `(${q.x}, ${q.y})`; continue; }
      const j = await r.json();
      const parts = ['value', 'Y', 'U', 'V', 'r', 'g', 'b'].filter((k) => k in j).map((k) =>
        k === 'value' ? String(j[k]) : `${k.toUpperCase()} ${j[k]}`);
      $('pixel-value').textContent = `(${j.x}, ${j.y}) ${parts.join(' ')}`;
    }
  } finally {
    zoom.busy = false;
  }
}

function wireZoom() {
  const box = $('view-box');
  box.addEventListener('wheel', (e) => {
    if ($('zoom-1to1').checked) return;
    e.preventDefault();
    const r = box.getBoundingClientRect();
    zoomAbout(e.deltaY < 0 ? 1.25 : 0.8, e.clientX - r.left, e.clientY - r.top);
  }, { passive: false });
  box.addEventListener('pointerdown', (e) => {
    if (zoom.scale === 1) return;
    zoom.drag = { x: e.clientX - zoom.x, y: e.clientY - zoom.y };
    box.setPointerCapture(e.pointerId);
  });
  box.addEventListener('pointermove', (e) => {
    if (zoom.drag) {
      zoom.x = e.clientX - zoom.drag.x;
      zoom.y = e.clientY - zoom.drag.y;
      applyZoom();
    }
    const p = framePixel(e);
    if (p) probe(p);
  });
  box.addEventListener('pointerup', () => { zoom.drag = null; });
  box.addEventListener('dblclick', () => { zoom.scale = 1; zoom.x = zoom.y = 0; applyZoom(); });
  $('zoom-in').addEventListener('click', () => zoomAbout(2, box.clientWidth / 2, box.clientHeight / 2));
  $('zoom-out').addEventListener('click', () => zoomAbout(0.5, box.clientWidth / 2, box.clientHeight / 2));
  $('zoom-1to1').addEventListener('change', () => { zoom.scale = 1; zoom.x = zoom.y = 0; applyZoom(); });
}

// ---------------------------------------------------------------- image options

// Fills the image fields from the status once (and again after a reopen),
// never while the user edits them.
let imageShown = false;
function showImage(s) {
  if (imageShown || !s.width) return;
  imageShown = true;
  $('img-width').value = s.width;
  $('img-height').value = s.height;
  $('img-format').value = s.format;
  $('img-bytes').value = String(s.pixelBytes);
}

function wireImage() {
  $('img-apply').addEventListener('click', async () => {
    const q = new URLSearchParams({ width: $('img-width').value, height: $('img-height').value,
      format: $('img-format').value, pixel_bytes: $('img-bytes').value });
    const j = await operation('api/image?' + q.toString(), $('img-message'));
    if (j.ok) imageShown = false;
  });
}

// ---------------------------------------------------------------- recording

function mb(bytes) { return (bytes / 1e6).toFixed(1) + ' MB'; }

async function recordLoop() {
  for (;;) {
    try {
      const s = await (await api('api/status')).json();
      zoom.geometry = { w: s.pictureWidth, h: s.height };
      showImage(s);
      const r = await (await api('api/record')).json();
      $('record').textContent = r.recording ? 'Stop recording' : 'Record';
      $('record').classList.toggle('recording', r.recording);
      let text = r.path ? `${r.recording ? 'recording' : 'recorded'} ${r.frames} frames` +
        (r.width ? ` of ${r.width}x${r.height}` : '') + `, ${mb(r.bytes)} into ${r.path}` : 'not recording';
      if (r.dropped) text += ` (${r.dropped} frames not written: the disk was behind)`;
      if (r.message) text += ` · ${r.message}`;
      $('record-state').textContent = text;
      showBoardRecord(await (await api('api/board-record')).json());
    } catch (e) { /* the status loop shows the outage */ }
    await sleep(500);
  }
}

// The library's recording of what the board sends (a file that
// senvora-emu --board replay=FILE plays back as a board).
function showBoardRecord(b) {
  const button = $('board-record');
  const on = b.recording || b.armed;
  button.textContent = on ? 'Stop USB recording' : 'Record USB stream';
  button.classList.toggle('recording', on);
  let text = b.armed ? `waiting for the board to open, to record into ${b.path}` : b.path ? `${b.recording ? 'recording' : 'recorded'} ${mb(b.bytes)} of USB traffic into ${b.path}` +
    (b.recording ? '' : ' (replay: senvora-emu --board replay=FILE)') : 'USB stream not recorded';
  if (b.message) text += ` · ${b.message}`;
  $('board-record-state').textContent = text;
}

function wireRecording() {
  $('record').addEventListener('click', () =>
    operation('api/record?on=' + ($('record').classList.contains('recording') ? 0 : 1), $('record-message')));
  $('board-record').addEventListener('click', () =>
    operation('api/board-record?on=' + ($('board-record').classList.contains('recording') ? 0 : 1),
      $('board-record-message')));
}

wireZoom();
wireImage();
wireRecording();
recordLoop();
