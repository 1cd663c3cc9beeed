// Browser tests of senvora-view, one scenario per run (SENVORA_SCENARIO),
// started by harness.py, which owns the emulated boards and serves
// SENVORA_HARNESS_URL for the checks against them.
import { createRequire } from 'node:module';
import path from 'node:path';
import assert from 'node:assert/strict';

const require = createRequire(path.join(process.env.NODE_PATH, 'index.js'));
const { chromium } = require('playwright-core');

const base = process.env.SENVORA_VIEW_URL;
const harness = process.env.SENVORA_HARNESS_URL;
const out = process.env.SENVORA_ARTEFACTS;
const scenario = process.env.SENVORA_SCENARIO;

async function board(what, params = {}) {
  const q = new URLSearchParams(params).toString();
  const r = await fetch(harness + what + (q ? '?' + q : ''), { method: 'POST' });
  return r.json();
}

// Waits until fn returns something true, and returns that. The limit only
// ends a wait for what will never come: a sanitizer build on two busy CPUs
// takes many times longer than a plain one, and a passing wait ends as soon
// as its condition holds, so the limit is generous.
async function until(what, fn, ms = 90000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const frameNumber = (page) => page.locator('#frame-number').textContent().then((t) => Number(t) || 0);

async function openPage(browser, url, waitForPicture = true) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  context.setDefaultTimeout(90000); // clicks and reads: the same headroom as until()
  const page = await context.newPage();
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(url);
  if (waitForPicture) await until('the first preview image', async () => (await frameNumber(page)) > 0);
  return { context, page, errors };
}

// Shows the picture at 1:1 and returns a screenshot of it once a new image
// has been drawn after the change that the caller made.
async function pictureShot(page, file) {
  // Three new images: the page asks for one image at a time, so the first
  // may have been asked for before the change. (Frame numbers may leap
  // ahead: the preview shows the newest frame, not every frame.)
  let shown = await frameNumber(page);
  for (let k = 0; k < 3; k++) {
    const before = shown;
    await until('a newer image', async () => (shown = await frameNumber(page)) !== before);
  }
  // The canvas's own pixels: a clip of its size at its (rounded) place.
  const box = await page.locator('#preview').boundingBox();
  const size = await page.evaluate(() => [document.getElementById('preview').width, document.getElementById('preview').height]);
  await page.screenshot({ path: file, clip: { x: Math.round(box.x), y: Math.round(box.y), width: size[0], height: size[1] } });
  return file;
}

// Picks a colour filter and waits until the viewer has taken it (the page
// sends it to the viewer, which renders the images it serves after that
// with it).
async function chooseBayer(page, order) {
  const taken = page.waitForResponse((r) => r.url().includes('api/bayer'));
  await page.locator('#bayer').selectOption(order);
  const r = await taken;
  assert.ok(r.ok(), `the viewer refused the filter ${order}: ${r.status()}`);
}

async function basic(browser) {
  const { page, errors } = await openPage(browser, base);

  // Board selector: both boards, the first open.
  await until('the board list', async () => (await page.locator('#board-select option').count()) === 2);
  assert.match(await page.locator('#board-select option:checked').textContent(), /VIEWTEST-A/);

  // The picture: grey exactly the pattern's bytes (within JPEG loss), then
  // demosaicked with the colours of the pattern's filter positions.
  await page.locator('#zoom-1to1').check();
  await chooseBayer(page, 'none');
  const grey = await board('compare-grey', { path: await pictureShot(page, path.join(out, 'grey.png')) });
  assert.ok(!grey.error, grey.error);
  assert.ok(grey.meanAbsDiff < 6 && grey.maxAbsDiff < 64, 'grey picture differs: ' + JSON.stringify(grey));
  await chooseBayer(page, 'rggb');
  const colour = await board('compare-colour', { path: await pictureShot(page, path.join(out, 'colour.png')) });
  for (const [region, c] of Object.entries(colour)) {
    for (let k = 0; k < 3; k++)
      assert.ok(Math.abs(c.shown[k] - c.expected[k]) < 16,
        `${region}: channel ${'RGB'[k]} shows ${c.shown[k].toFixed(1)}, the pattern has ${c.expected[k].toFixed(1)}`);
  }

  // The exposure slider sends the control's register write.
  const slider = page.locator('#ctrl-exposure');
  await slider.waitFor({ timeout: 90000 });
  await board('clear-log');
  await slider.fill('1234');
  const writes = await until('the exposure register write', async () => {
    const log = await board('log', { request: 0xE1 });
    return log.some((r) => r.index === 0x3501) ? log : null;
  });
  assert.deepEqual(writes.map((r) => [r.type, r.value, r.index, r.data, r.status]),
    [[0x40, 0x3600, 0x3501, '04d2', 0]]);

  // A control whose script fails: its error on the page. The exposure
  // operation's answer comes first (a late one would replace the message).
  await until('the exposure operation to finish', async () => (await page.evaluate('view.opsInFlight')) === 0);
  await page.locator('#ctrl-gain').fill('3');
  await until('the script error', async () =>
    /gain failed: .*this sensor has no gain register/.test(await page.locator('#op-message').textContent()));

  // Register panel: the value read back, and the I2C status of an absent device.
  await page.locator('#reg-addr').fill('0x3501');
  await page.locator('#reg-read').click();
  await until('the register value', async () => (await page.locator('#reg-value').inputValue()) === '0x4D2');
  assert.match(await page.locator('#reg-status').textContent(), /USB_CAMERA_NO_ERROR/);
  // (The 32-bit family returns the board's I2C status byte: 7, no acknowledge.)
  await page.locator('#reg-dev').fill('0x50');
  await page.locator('#reg-mode').selectOption('4');
  await page.locator('#reg-read').click();
  await until('the NACK status', async () =>
    /did not acknowledge.*I2C status 7/.test(await page.locator('#reg-status').textContent()));

  // Snapshots: the full frame, byte for byte a frame the board sent.
  for (const kind of ['raw', 'png']) {
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#snap-' + kind).click()]);
    const file = path.join(out, 'snapshot.' + kind);
    await download.saveAs(file);
    assert.match(download.suggestedFilename(), new RegExp('^senvora_VIEWTEST-A_\\d+\\.' + kind + '$'));
    const check = await board('check-snapshot', { path: file, kind });
    assert.ok(check.equal, `${kind} snapshot differs from pattern frame ${check.n}: ` + JSON.stringify(check));
  }

  // Trigger mode: no frames until a software trigger, then one per trigger.
  // Status answers held back: the one asked for before the click arrives
  // after it, and must not put the checkbox back.
  const slowStatus = async (route) => {
    const answer = await route.fetch().catch(() => null);
    await new Promise((r) => setTimeout(r, 400));
    if (answer) await route.fulfill({ response: answer }).catch(() => {});
    else await route.abort().catch(() => {});
  };
  await page.route('**/api/status*', slowStatus);
  await page.waitForRequest((r) => r.url().includes('api/status'));
  await page.locator('#trigger-mode').check();
  await new Promise((r) => setTimeout(r, 600));
  assert.ok(await page.locator('#trigger-mode').isChecked(), 'a status from before the click unchecked trigger mode');
  await page.unroute('**/api/status*', slowStatus);
  await until('trigger mode', async () => (await page.locator('#stream-state').textContent()) === 'trigger');
  const quiet = async () => {
    const n = await frameNumber(page);
    await new Promise((r) => setTimeout(r, 700));
    return (await frameNumber(page)) === n ? n : null;
  };
  await until('the stream to pause', quiet);
  // Frame numbers count from 1 again when the stream restarts in trigger
  // mode: trigger i brings frame i (a free-running frame the page had not
  // drawn yet may come first, under its old number), then nothing more.
  for (let i = 1; i <= 2; i++) {
    await page.locator('#soft-trigger').click();
    await until(`triggered frame ${i}`, async () => (await frameNumber(page)) === i);
    assert.equal(await until('the stream to pause', quiet), i, 'one frame per trigger');
  }
  await page.locator('#trigger-mode').uncheck();
  await until('free-running again', async () => (await page.locator('#stream-state').textContent()) === 'streaming');

  // Unplug: the banner; replug without permission: that banner; permission
  // given: the same board streams again.
  const banner = () => page.locator('#banner').isVisible().then(async (v) => (v ? page.locator('#banner').textContent() : ''));
  await board('unplug');
  await until('the unplug banner', async () => /disconnected/.test(await banner()));
  await page.screenshot({ path: path.join(out, 'unplugged.png') });
  await board('replug', { access: 0 });
  await until('the permission banner', async () => /Permission denied.*udev rules/.test(await banner()));
  await board('set-access', { allowed: 1 });
  await until('the banner to go', async () => (await banner()) === '');
  const back = await frameNumber(page);
  await until('frames after the replug', async () => (await frameNumber(page)) > back);

  // The board selector opens the other board.
  const other = await page.locator('#board-select option', { hasText: 'VIEWTEST-B' }).getAttribute('value');
  await page.locator('#board-select').selectOption(other);
  await until('the other board', async () => /VIEWTEST-B/.test(await page.locator('#geometry').textContent()));
  const b0 = await frameNumber(page);
  await until('frames of the other board', async () => (await frameNumber(page)) > b0);

  await page.screenshot({ path: path.join(out, 'screenshot.png') });
  assert.deepEqual(errors, [], 'console errors');
}

// The access token, and several browsers on one server.
async function token(browser) {
  const url = new URL(base);
  const good = url.searchParams.get('token');
  assert.match(good, /^[0-9a-f]{64}$/);
  const origin = url.origin + '/';

  // Refused: no token, a wrong token, and the API without one.
  const context = await browser.newContext();
  for (const bad of [origin, origin + '?token=' + good.replace(/.$/, (c) => (c === '0' ? '1' : '0'))]) {
    const r = await context.request.get(bad);
    assert.equal(r.status(), 403, bad);
    assert.match(await r.text(), /token/);
  }
  assert.equal((await context.request.get(origin + 'api/status')).status(), 403);
  assert.equal((await context.request.get(origin + 'api/snapshot.raw')).status(), 403);
  assert.equal((await context.request.post(origin + 'api/stream?run=0',
    { headers: { 'X-Senvora-Request': '1', 'X-Senvora-Client': 'x' } })).status(), 403);

  // Accepted with the printed URL: pictures and operations work.
  const { page, errors } = await openPage(browser, base);

  // A second browser watches too, but the first holds control until the
  // second takes it over.
  const second = await openPage(browser, base);
  await page.locator('#stop').click();
  await until('the stream to stop', async () => (await page.locator('#stream-state').textContent()) === 'stopped');
  await page.locator('#start').click();
  await until('the second browser to see the holder', async () =>
    /Another browser has control/.test(await second.page.locator('#control-state').textContent()));
  assert.ok(await second.page.locator('#stop').isDisabled());
  const n2 = await frameNumber(second.page);
  await until('pictures on the second browser', async () => (await frameNumber(second.page)) > n2);
  await second.page.locator('#take-control').click();
  await until('control to move', async () =>
    /Another browser has control/.test(await page.locator('#control-state').textContent()) &&
    /You have control/.test(await second.page.locator('#control-state').textContent()));
  await page.locator('#take-control').click();
  await until('control to come back', async () =>
    /You have control/.test(await page.locator('#control-state').textContent()));
  assert.deepEqual(second.errors, [], 'console errors of the second browser');

  await page.locator('#stop').click();
  await until('the stream to stop', async () => (await page.locator('#stream-state').textContent()) === 'stopped');
  await page.locator('#start').click();
  const n = await frameNumber(page);
  await until('frames again', async () => (await frameNumber(page)) > n);
  await page.screenshot({ path: path.join(out, 'screenshot.png') });
  assert.deepEqual(errors, [], 'console errors');
}

async function mismatch(browser) {
  const { page, errors } = await openPage(browser, base, false);
  await until('the size banner', async () =>
    /do not have the size set: frames of 76800 bytes arrive; 640x480 raw.*needs 307200 bytes/.test(
    (await page.locator('#banner').textContent()) || ''));
  assert.ok(await page.locator('#banner').isVisible());
  assert.equal(await frameNumber(page), 0, 'no frame of the wrong size is shown');
  await page.screenshot({ path: path.join(out, 'screenshot.png') });

  // The size the board sends, given on the page: the board is reopened and
  // its pictures come.
  await until('the image fields', async () => (await page.locator('#img-width').inputValue()) === '640');
  await page.locator('#img-width').fill('320');
  await page.locator('#img-height').fill('240');
  await page.locator('#img-apply').click();
  await until('the reopen', async () => /reopening the board with 320x240 raw/.test(
    await page.locator('#img-message').textContent()));
  await until('pictures of the right size', async () => (await frameNumber(page)) > 0);
  await until('the banner to go', async () => !(await page.locator('#banner').isVisible()));
  assert.match(await page.locator('#geometry').textContent(), /320x240 raw/);
  await page.screenshot({ path: path.join(out, 'reopened.png') });
  assert.deepEqual(errors, [], 'console errors');
}

// The mean of the picture's grey histogram once it is within 4 % of want
// (frames made before a change are still on their way), else null.
async function meanNear(page, want) {
  const text = await page.locator('#hist-stats tbody tr td:nth-child(4)').first().textContent().catch(() => '');
  const mean = Number(text);
  return text && Math.abs(mean - want) <= 0.04 * want ? mean : null;
}

// The emulated sensor's script: the sliders change the picture (exposure
// and gain scale its brightness), Auto exposure is a toggle, and the
// histogram has a log scale.
async function controls(browser) {
  const { page, errors } = await openPage(browser, base);
  await chooseBayer(page, 'none');
  const base0 = await until('the histogram', async () => Number(
    await page.locator('#hist-stats tbody tr td:nth-child(4)').first().textContent().catch(() => '')) || null);
  const auto = page.locator('#ctrl-auto_exposure');
  assert.equal(await auto.getAttribute('type'), 'checkbox', 'Auto exposure is a toggle');
  const steps = [
    ['#ctrl-exposure', '500', 0.5],
    ['#ctrl-analog_gain', '24', 0.75],
    ['#ctrl-exposure', '250', 0.375],
    ['#ctrl-analog_gain', '16', 0.25],
  ];
  for (const [slider, value, factor] of steps) {
    await page.locator(slider).fill(value);
    await until(`the mean at ${factor} x after ${slider} = ${value}`, () => meanNear(page, base0 * factor));
  }
  await auto.check();
  await until('the mean with auto exposure', () => meanNear(page, base0));
  await auto.uncheck();
  await until('the mean without it', () => meanNear(page, base0 * 0.25));
  await page.locator('#hist-log').check();

  // Zoom in (the wheel over the picture) and read a pixel's value under the
  // pointer: the pattern's own sample, scaled by the exposure (x 0.25).
  const box = await page.locator('#view-box').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, -300);
  await until('the zoom', async () => (await page.locator('#zoom-level').textContent()) !== 'fit');
  await page.mouse.move(box.x + box.width / 2 + 3, box.y + box.height / 2 + 3);
  const probe = await until('the pixel value', async () => {
    const m = /^\((\d+), (\d+)\) (\d+)$/.exec(await page.locator('#pixel-value').textContent());
    return m ? m.slice(1).map(Number) : null;
  });
  const expected = await board('pixel', { x: probe[0], y: probe[1] });
  assert.equal(probe[2], Math.floor(expected.value * 0.25), `pixel (${probe[0]}, ${probe[1]})`);

  // Record: frames counted on the page, PNG files of the frame's size.
  await page.locator('#record').click();
  await until('frames recorded', async () => {
    const m = /recording (\d+) frames of 640x480/.exec(await page.locator('#record-state').textContent());
    return m && Number(m[1]) >= 10;
  });
  await page.screenshot({ path: path.join(out, 'screenshot.png') });
  await page.locator('#record').click();
  const state = await until('the recording to end', async () => {
    const t = await page.locator('#record-state').textContent();
    return /^recorded (\d+) frames/.test(t) ? t : null;
  });
  const dir = / into (\S+)/.exec(state)[1];
  const files = await board('check-recording', { path: dir });
  assert.ok(!files.error, files.error);
  assert.equal(files.count, Number(/^recorded (\d+)/.exec(state)[1]), state);
  assert.deepEqual(files.sizes, [[640, 480]]);
  assert.equal(files.first, 'frame_000000.png');

  // Record the USB stream: the board is reopened recording, the page shows
  // the file growing and, once stopped, how to replay it.
  await page.locator('#board-record').click();
  await until('USB traffic recorded', async () => {
    const m = /^recording ([\d.]+) MB of USB traffic into \S+\.rec$/.exec(
      await page.locator('#board-record-state').textContent());
    return m && Number(m[1]) >= 2;
  });
  await page.locator('#board-record').click();
  const usb = await until('the USB recording to end', async () => {
    const t = await page.locator('#board-record-state').textContent();
    return /^recorded [\d.]+ MB of USB traffic into \S+\.rec \(replay: senvora-emu --board replay=FILE\)$/.test(t) ? t : null;
  });
  assert.equal(await page.locator('#board-record').textContent(), 'Record USB stream', usb);
  await until('pictures after the reopen', async () => (await page.locator('#stream-state').textContent()) === 'streaming');
  await page.screenshot({ path: path.join(out, 'usb-recorded.png') });
  assert.deepEqual(errors, [], 'console errors');
}

// A 500 frames/s board: the page keeps working (pictures change, timers
// run, buttons act). How fast belongs to the benchmark (bench/view_bench.py);
// the bounds here only catch a page that stops responding.
async function fast(browser) {
  const { page, errors } = await openPage(browser, base);
  await new Promise((r) => setTimeout(r, 1500));
  const fps = await until('the frame rate', async () => Number(await page.locator('#fps').textContent()));
  const n0 = await frameNumber(page);
  await until('the picture to change', async () => (await frameNumber(page)) > n0);
  const lag = await page.evaluate(() => new Promise((resolve) => {
    const t = performance.now();
    setTimeout(() => resolve(performance.now() - t), 0);
  }));
  assert.ok(lag < 1000, `a timer ran ${lag} ms late`);
  await page.locator('#stop').click();
  await until('the stream to stop', async () => (await page.locator('#stream-state').textContent()) === 'stopped');
  await page.locator('#start').click();
  await until('the stream to run', async () => (await page.locator('#stream-state').textContent()) === 'streaming');
  const n1 = await frameNumber(page);
  await until('pictures after the restart', async () => (await frameNumber(page)) !== n1);
  console.log(`capture ${fps} frames/s, timer lag ${lag.toFixed(1)} ms`);
  await page.screenshot({ path: path.join(out, 'screenshot.png') });
  assert.deepEqual(errors, [], 'console errors');
}

const browser = await chromium.launch({
  executablePath: process.env.SENVORA_CHROMIUM,
  args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
});
try {
  await { basic, token, mismatch, fast, controls }[scenario](browser);
  console.log(`${scenario}: passed`);
} catch (e) {
  console.error(`${scenario}: FAILED: ${e.stack || e}`);
  process.exitCode = 1;
} finally {
  await browser.close();
}
