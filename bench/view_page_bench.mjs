// The real page's preview rate: headless Chromium shows senvora-view's page
// for a few seconds and reports what the page itself counts.
//   node view_page_bench.mjs URL CHROMIUM SECONDS   (NODE_PATH: tests/browser/node_modules)
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(path.join(process.env.NODE_PATH, 'index.js'));
const { chromium } = require('playwright-core');
const [url, executablePath, seconds] = process.argv.slice(2);

const browser = await chromium.launch({
  executablePath,
  args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
});
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(url);
  await page.waitForFunction(() => Number(document.getElementById('frame-number').textContent) > 0);
  // Every preview image the page receives, it draws.
  let drawn = 0;
  page.on('response', (r) => { if (r.url().includes('/api/preview') && r.status() === 200) drawn++; });
  const t0 = Date.now();
  await new Promise((r) => setTimeout(r, Number(seconds) * 1000));
  const last = await page.locator('#frame-number').textContent();
  const dt = (Date.now() - t0) / 1000;
  const canvas = await page.evaluate(() => [document.getElementById('preview').width, document.getElementById('preview').height]);
  console.log(JSON.stringify({ images_per_s: drawn / dt, canvas, last_frame: Number(last) }));
} finally {
  await browser.close();
}
