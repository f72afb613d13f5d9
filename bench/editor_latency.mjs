// Editor latency: the time from a drag event to the new composition window
// image, on a running `lattifold edit` (see editor_latency.sh).
//
// Two figures from the same session, so they compare:
//   browser: Chromium's pointermove to the next animation frame after the page
//            shows the new image (the user's latency);
//   http:    POST /api/event then GET /api/window.png from Node, without the
//            browser (the server's share: event, render, drawing, PNG).
// Each step waits for its image before the next, so no step queues behind one
// another. Prints one JSON object.
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/web/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const base = process.env.LATTIFOLD_URL;
// The run's secret: API requests carry it; the page opened with it keeps it as a cookie.
const token = process.env.LATTIFOLD_TOKEN;
const auth = { 'X-Lattifold-Token': token };
const steps = Number(process.env.STEPS || 40);
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const summary = (xs) => ({
  median_ms: +median(xs).toFixed(1),
  min_ms: +Math.min(...xs).toFixed(1),
  max_ms: +Math.max(...xs).toFixed(1),
});

async function api(method, p, body) {
  const init = { method, headers: auth };
  if (body !== undefined) {
    init.headers = { ...auth, 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  const res = await fetch(new URL(p, base), init);
  if (!res.ok) throw new Error(`${method} ${p}: ${res.status} ${await res.text()}`);
  return res;
}
const getState = async () => (await api('GET', '/api/state')).json();

// Window position of the default grid's vertex (row, column) of a 7 x 7 mesh.
function vertexOnWindow(s, row, column) {
  return {
    x: (column / 7) * s.layer.width * s.zoom + s.panX,
    y: (row / 7) * s.layer.height * s.zoom + s.panY,
  };
}

async function browserSteps(browser) {
  const page = await browser.newPage({ viewport: { width: 1920, height: 1080 } });
  await page.goto(`${base}?token=${token}`);
  const idle = () => page.waitForFunction(() => window.lattifoldIdle && window.lattifoldIdle(), null,
    { timeout: 30000, polling: 1 });
  await idle();
  await page.evaluate(() => {
    window.latencies = [];
    window.pending = undefined;
    const img = document.getElementById('window');
    document.getElementById('viewport').addEventListener('pointermove', (e) => {
      if (window.pending === undefined) window.pending = e.timeStamp;
    }, true);
    new MutationObserver(() => {
      const since = window.pending;
      if (since === undefined) return;
      requestAnimationFrame(() => {
        window.latencies.push(performance.now() - since);
        window.pending = undefined;
      });
    }).observe(img, { attributes: true, attributeFilter: ['data-version'] });
  });
  const s = await getState();
  const box = await page.locator('#viewport').boundingBox();
  const v = vertexOnWindow(s, 3, 3);
  const start = { x: box.x + v.x + 0.5, y: box.y + v.y + 0.5 };
  await page.mouse.move(start.x, start.y);
  await idle();
  await page.evaluate(() => { window.latencies = []; window.pending = undefined; });
  await page.mouse.down();
  await idle();
  for (let i = 1; i <= steps; ++i) {
    await page.mouse.move(start.x + 2 * i, start.y + i);
    await page.waitForFunction(() => window.pending === undefined && window.lattifoldIdle(), null,
      { timeout: 30000, polling: 1 });
  }
  await page.mouse.up();
  await idle();
  const latencies = await page.evaluate(() => window.latencies);
  await page.close();
  return latencies;
}

async function httpSteps() {
  const s = await getState();
  const v = vertexOnWindow(s, 4, 4);
  const at = (i) => ({ x: Math.round(v.x) + 2 * i, y: Math.round(v.y) - i });
  const event = (type, i) => api('POST', '/api/event', { type, ...at(i), modifiers: [] });
  await event('down', 0);
  const times = [];
  for (let i = 1; i <= steps; ++i) {
    const t0 = performance.now();
    await event('drag', i);
    await (await api('GET', '/api/window.png')).arrayBuffer();
    times.push(performance.now() - t0);
  }
  await event('up', steps);
  return times;
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
try {
  const browserTimes = await browserSteps(browser);
  const httpTimes = await httpSteps();
  const s = await getState();
  console.log(JSON.stringify({
    layer: s.layer,
    window: s.window,
    quality: s.quality,
    steps,
    browser: summary(browserTimes),
    http: summary(httpTimes),
    target_ms: Number(process.env.TARGET_MS || 30),
  }));
} finally {
  await browser.close();
}
