// senvora-view's page: pulls preview images one at a time (the next when the
// last is drawn), polls the status, and sends the operations of the panels.
'use strict';

const $ = (id) => document.getElementById(id);
const clientId = (() => {
  const b = new Uint8Array(12);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
})();
const token = new URLSearchParams(location.search).get('token') || '';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Every request names this page; operations carry the header that marks
// them as the page's own.
function api(path, post) {
  const headers = { 'X-Senvora-Client': clientId };
  if (token) headers['X-Senvora-Token'] = token;
  if (post) headers['X-Senvora-Request'] = '1';
  return fetch(path, { method: post ? 'POST' : 'GET', headers, cache: 'no-store' });
}

async function operation(path, messageEl) {
  const el = messageEl || $('op-message');
  view.opsStarted++;
  view.opsInFlight++;
  try {
    const r = await api(path, true);
    const j = await r.json();
    el.textContent = j.message + (j.status && !j.ok ? ' (' + j.status + ')' : '');
    el.classList.toggle('bad', !j.ok);
    return j;
  } catch (e) {
    el.textContent = 'senvora-view does not answer: is it still running?';
    el.classList.add('bad');
    return { ok: false };
  } finally {
    view.opsInFlight--;
  }
}

// ---------------------------------------------------------------- preview

const view = { seq: 0, updates: 0, rateStart: performance.now(), oneToOne: false, frameNumber: 0,
  opsStarted: 0, opsInFlight: 0 };

async function previewLoop() {
  const canvas = $('preview');
  const ctx = canvas.getContext('2d');
  const box = $('view-box');
  for (;;) {
    const dpr = window.devicePixelRatio || 1;
    const w = view.oneToOne ? 0 : Math.max(64, Math.round(box.clientWidth * dpr));
    const h = view.oneToOne ? 0 : Math.max(64, Math.round(window.innerHeight * dpr));
    try {
      const r = await api(`api/preview?w=${w}&h=${h}&after=${view.seq}`);
      if (r.status === 200) {
        const bmp = await createImageBitmap(await r.blob());
        if (canvas.width !== bmp.width || canvas.height !== bmp.height) {
          canvas.width = bmp.width;
          canvas.height = bmp.height;
        }
        canvas.style.width = view.oneToOne ? bmp.width / dpr + 'px' : '';
        ctx.drawImage(bmp, 0, 0);
        bmp.close();
        view.seq = Number(r.headers.get('X-Frame-Seq')) || view.seq;
        view.frameNumber = Number(r.headers.get('X-Frame-Number')) || 0;
        $('frame-number').textContent = view.frameNumber;
        showTime(r.headers.get('X-Frame-Time'));
        view.updates++;
      } else {
        await sleep(r.status === 204 ? 50 : 500);
      }
    } catch (e) {
      await sleep(1000);
    }
  }
}

// A frame's u64Time in 100 ns units: host time since 1970, or (larger) the
// board's clock synchronised to host time since 1601; 0 when none.
const since1601 = 116444736000000000n;
function showTime(text) {
  const el = $('timestamp');
  let t;
  try { t = BigInt(text || '0'); } catch (e) { t = 0n; }
  if (t === 0n) {
    el.textContent = '-';
    return;
  }
  const unix100ns = t > since1601 ? t - since1601 : t;
  const ms = Number(unix100ns / 10000n);
  el.textContent = new Date(ms).toISOString().replace('T', ' ').replace('Z', '');
  el.title = text + ' (100 ns units)';
}

// ---------------------------------------------------------------- status

let lastBoardList = '';

function setBanner(text, kind) {
  const b = $('banner');
  b.hidden = !text;
  b.textContent = text || '';
  b.className = 'banner' + (kind === 'warning' ? ' warning' : '');
}

async function statusLoop() {
  for (;;) {
    try {
      // A status asked for before an operation (or while one runs) would put
      // the user's fresh choice back: the settable controls then wait for
      // the next one.
      const opsBefore = view.opsStarted, settled = view.opsInFlight === 0;
      const r = await api('api/status');
      if (r.status === 403) {
        setBanner('senvora-view refuses this page (it was started again with a new access token?): ' +
          'open the URL it printed at start.', 'error');
        await sleep(1000);
        continue;
      }
      const s = await r.json();
      setBanner(s.banner, s.bannerKind);
      $('fps').textContent = s.fps.toFixed(1);
      $('delivered').textContent = s.delivered;
      $('lost').textContent = s.lost;
      $('geometry').textContent = `${s.width}x${s.height} ${s.format}` +
        (s.pixelBytes === 2 ? ` ${s.pixelBits}-bit` : '') + (s.serial ? ` · ${s.serial}` : '');
      $('stream-state').textContent = s.state;
      if (settled && view.opsInFlight === 0 && view.opsStarted === opsBefore) {
        $('trigger-mode').checked = s.trigger;
        $('bayer').value = s.bayer;
      }
      $('bayer-row').hidden = !(s.format === 'raw' || s.format === 'raw_d');
      const cs = $('control-state');
      cs.textContent = s.control === 'other' ? 'Another browser has control' :
        s.control === 'you' ? 'You have control' : '';
      $('take-control').hidden = s.control !== 'other';
      setControlsEnabled(s.control !== 'other', s.trigger);
      const now = performance.now();
      const secs = (now - view.rateStart) / 1000;
      if (secs >= 1) {
        $('preview-rate').textContent = (view.updates / secs).toFixed(1);
        view.updates = 0;
        view.rateStart = now;
      }
      if (!view.registerDefaults && s.board >= 0) {
        view.registerDefaults = true;
        $('reg-dev').value = '0x' + s.i2cAddr.toString(16).toUpperCase();
        $('reg-mode').value = String(s.i2cMode);
      }
      // The script runs at each open of the board and declares the
      // controls anew: the sliders follow.
      if (view.controlsVersion !== s.controlsVersion) {
        view.controlsVersion = s.controlsVersion;
        loadControls().catch(() => {});
      }
      if (view.openBoard !== s.board) {
        view.openBoard = s.board;
        loadBoards(false);
      }
    } catch (e) {
      setBanner('senvora-view does not answer: is it still running? The page reconnects by itself.', 'error');
    }
    await sleep(250);
  }
}

// While another browser holds control, this page's operations are off
// (watching goes on); "Take control" turns them back on.
function setControlsEnabled(on, trigger) {
  for (const el of document.querySelectorAll('aside button, aside input, aside select, #board-select, #bayer')) {
    el.disabled = !on || (el.id === 'soft-trigger' && !trigger);
  }
}

async function loadBoards(rescan) {
  try {
    const r = await api('api/boards' + (rescan ? '?rescan=1' : ''));
    const j = await r.json();
    const sel = $('board-select');
    const key = JSON.stringify(j);
    if (key === lastBoardList) return;
    lastBoardList = key;
    sel.textContent = '';
    for (const b of j.boards) {
      const o = document.createElement('option');
      o.value = b.index;
      o.dataset.serial = b.serial || '';
      o.textContent = `${b.index}: ${b.serial || '(serial unreadable)'}`;
      sel.appendChild(o);
    }
    if (j.open >= 0) sel.value = j.open;
  } catch (e) { /* the status loop shows the outage */ }
}

// ---------------------------------------------------------------- histogram

const channelColours = { R: '#ff5c5c', G: '#5cff7a', B: '#5c9dff', Y: '#e0e0e0' };

async function histogramLoop() {
  const c = $('histogram');
  const ctx = c.getContext('2d');
  for (;;) {
    try {
      const r = await api('api/histogram');
      const h = await r.json();
      ctx.clearRect(0, 0, c.width, c.height);
      ctx.globalCompositeOperation = 'lighter';
      const body = $('hist-stats').tBodies[0];
      body.textContent = '';
      for (const ch of h.channels) {
        // Square-root scale: a few full bins (black borders, clipping) keep
        // the rest visible; the log scale shows even a spike of one value
        // (the frame number's black box) beside the rest.
        const scale = $('hist-log').checked ? (n) => Math.log1p(n) : Math.sqrt;
        const peak = scale(Math.max(1, ...ch.bins));
        ctx.fillStyle = channelColours[ch.name] || '#ccc';
        ctx.globalAlpha = h.channels.length > 1 ? 0.6 : 1;
        for (let i = 0; i < 256; i++) {
          const bar = Math.round((scale(ch.bins[i]) / peak) * c.height);
          ctx.fillRect(i, c.height - bar, 1, bar);
        }
        const tr = document.createElement('tr');
        for (const v of [ch.name, ch.min, ch.max, ch.mean.toFixed(1)]) {
          const td = document.createElement('td');
          td.textContent = v;
          tr.appendChild(td);
        }
        body.appendChild(tr);
      }
      ctx.globalAlpha = 1;
      ctx.globalCompositeOperation = 'source-over';
    } catch (e) { /* the status loop shows the outage */ }
    await sleep(500);
  }
}

// ---------------------------------------------------------------- controls

async function loadControls() {
  const r = await api('api/controls');
  const j = await r.json();
  const box = $('controls');
  if (!j.controls.length) {
    if (j.script && !j.loaded) box.innerHTML = '<p class="hint">The controls appear once the board is open (the script runs on it).</p>';
    else if (j.script) box.innerHTML = '<p class="hint">The control script declares no controls (a global <code>controls</code> table).</p>';
    return;
  }
  box.textContent = '';
  for (const c of j.controls) {
    const div = document.createElement('div');
    div.className = 'control';
    const label = document.createElement('label');
    label.textContent = c.name;
    const inputs = document.createElement('div');
    inputs.className = 'inputs';
    const num = document.createElement('input');
    num.type = 'number';
    num.id = 'ctrl-' + c.func + '-value';
    num.min = c.min;
    num.max = c.max;
    num.step = c.step;
    num.value = c.value;
    const wide = c.max - c.min > 1e9;
    let range = null;
    if (isAutoToggle(c)) {
      // An on/off automatic mode: a checkbox (docs/controls.md).
      const tick = document.createElement('input');
      tick.type = 'checkbox';
      tick.id = 'ctrl-' + c.func;
      tick.checked = Number(c.value) !== 0;
      tick.addEventListener('change', () => applyControl(c.func, tick.checked ? 1 : 0));
      label.htmlFor = tick.id;
      inputs.appendChild(tick);
      div.classList.add('toggle');
      div.appendChild(label);
      div.appendChild(inputs);
      box.appendChild(div);
      continue;
    }
    if (!wide) {
      range = document.createElement('input');
      range.type = 'range';
      range.id = 'ctrl-' + c.func;
      range.min = c.min;
      range.max = c.max;
      range.step = c.step;
      range.value = c.value;
      range.addEventListener('input', () => { num.value = range.value; });
      range.addEventListener('change', () => applyControl(c.func, range.value));
      inputs.appendChild(range);
    }
    num.addEventListener('change', () => {
      if (range) range.value = num.value;
      applyControl(c.func, num.value);
    });
    inputs.appendChild(num);
    div.appendChild(label);
    div.appendChild(inputs);
    box.appendChild(div);
  }
}

// Whether a declared control is an automatic mode to show as a toggle:
// auto_exposure (or any auto_*) with the range 0 to 1.
function isAutoToggle(c) {
  return /^auto_/.test(c.func) && Number(c.min) === 0 && Number(c.max) === 1;
}

function applyControl(func, value) {
  const v = Math.round(Number(value));
  return operation(`api/control?func=${encodeURIComponent(func)}&value=${v}`);
}

// ---------------------------------------------------------------- registers

async function registerOp(write) {
  const q = new URLSearchParams({
    op: write ? 'write' : 'read',
    dev: $('reg-dev').value.trim(),
    reg: $('reg-addr').value.trim(),
    mode: $('reg-mode').value,
  });
  if (write) q.set('value', $('reg-value').value.trim());
  const j = await operation('api/register?' + q.toString(), $('reg-status'));
  if (j.ok && !write) $('reg-value').value = '0x' + Number(j.value).toString(16).toUpperCase();
  if (j.status) $('reg-status').textContent = `${write ? 'write' : 'read'}: ${j.message} · ${j.status}`;
}

// ---------------------------------------------------------------- wiring

function wire() {
  $('start').addEventListener('click', () => operation('api/stream?run=1'));
  $('stop').addEventListener('click', () => operation('api/stream?run=0'));
  $('trigger-mode').addEventListener('change', (e) => operation('api/trigger?on=' + (e.target.checked ? 1 : 0)));
  $('soft-trigger').addEventListener('click', () => operation('api/soft-trigger'));
  $('take-control').addEventListener('click', () => operation('api/take-control'));
  $('board-rescan').addEventListener('click', () => loadBoards(true));
  $('board-select').addEventListener('change', (e) => {
    // The serial picks the board even when a replug has reordered the list.
    const serial = e.target.selectedOptions[0]?.dataset.serial || '';
    operation('api/board?index=' + e.target.value + (serial ? '&serial=' + encodeURIComponent(serial) : ''));
  });
  $('bayer').addEventListener('change', (e) => operation('api/bayer?order=' + e.target.value));
  $('zoom-1to1').addEventListener('change', (e) => {
    view.oneToOne = e.target.checked;
    $('view-box').classList.toggle('one-to-one', view.oneToOne);
  });
  $('reg-read').addEventListener('click', () => registerOp(false));
  $('reg-write').addEventListener('click', () => registerOp(true));
  if (token) {
    for (const id of ['snap-png', 'snap-raw']) $(id).href += '?token=' + encodeURIComponent(token);
  }
}

wire();
loadBoards(false);
statusLoop();
previewLoop();
histogramLoop();
