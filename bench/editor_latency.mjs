// Editor latency: the time from a drag event to the new composition window
// image, on a running `lattifold edit` (see editor_latency.sh).
//
// Two figures from the same session, so they compare:
//   browser: Chromium's pointermove to the next animation frame after the page
//            shows the new image (the user's latency);
//   http:    POST /api/event then GET the window image from Node, without the
//            browser (the server's share: event, render, drawing, and for the
//            PNG the encoding), for the raw pixels and for the PNG, and the
//            event answered with its raw picture as the page on this machine
//            asks for it (one round trip); with the server's own timing of the draw
//            and its parts (the event, the render, the frame shown at the
//            view's zoom, the effect's drawing and the host's marks, the
//            window copied out as the picture, the changed rectangle cut from
//            it) and of the encoding (Server-Timing).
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
    // The drag goes out on the raw update where the browser has them, and its
    // picture can be shown before the pointermove that follows is dispatched:
    // the step's time starts at the event that sends it.
    const viewport = document.getElementById('viewport');
    const sends = 'onpointerrawupdate' in viewport ? 'pointerrawupdate' : 'pointermove';
    viewport.addEventListener(sends, (e) => {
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
  await page.evaluate(() => {
    window.latencies = [];
    window.pending = undefined;
    performance.setResourceTimingBufferSize(10000);
    performance.clearResourceTimings();
  });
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
  // The page's requests for the pictures, as Chromium timed them: the whole
  // request, the wait for the answer's first byte, and the server's own draw.
  const requests = await page.evaluate(() => performance.getEntriesByType('resource')
    .filter((e) => /\/api\/(event\?picture|window\.)/.test(e.name))
    .map((e) => ({
      fetch: e.responseEnd - e.startTime,
      firstByte: e.responseStart - e.startTime,
      draw: e.serverTiming.find((t) => t.name === 'draw')?.duration ?? NaN,
    })));
  await page.close();
  const part = (name) => +median(requests.map((r) => r[name])).toFixed(1);
  return { latencies, requests: { count: requests.length, fetch_median_ms: part('fetch'),
    first_byte_median_ms: part('firstByte'), draw_median_ms: part('draw') } };
}

// The durations a Server-Timing header names.
function serverTiming(res) {
  const out = {};
  for (const part of (res.headers.get('Server-Timing') || '').split(',')) {
    const m = /^\s*(\w+);dur=([0-9.]+)/.exec(part);
    if (m) out[m[1]] = Number(m[2]);
  }
  return out;
}

// `image`: window.rgba or window.png fetched after each event, or 'event' for
// the picture in the event's answer.
async function httpSteps(image, row) {
  const s = await getState();
  const v = vertexOnWindow(s, row, 4);
  const at = (i) => ({ x: Math.round(v.x) + 2 * i, y: Math.round(v.y) - i });
  let shown = 0;
  const event = (type, i) => api('POST', image === 'event' ? `/api/event?picture=rgba&since=${shown}` : '/api/event',
    { type, ...at(i), modifiers: [] });
  await event('down', 0);
  const times = [], timings = {};
  for (let i = 1; i <= steps; ++i) {
    const t0 = performance.now();
    const answer = await event('drag', i);
    // As the page asks: the raw window only where it changed since the last one.
    const res = image === 'event' ? answer
      : await api('GET', image === 'window.rgba' ? `/api/${image}?since=${shown}` : `/api/${image}`);
    await res.arrayBuffer();
    shown = Number(res.headers.get('X-Lattifold-Version'));
    times.push(performance.now() - t0);
    for (const [name, ms] of Object.entries(serverTiming(res))) (timings[name] ??= []).push(ms);
  }
  await event('up', steps);
  const parts = Object.entries(timings).map(([name, ms]) => [`${name}_median_ms`, +median(ms).toFixed(1)]);
  return { ...summary(times), ...Object.fromEntries(parts) };
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
try {
  const { latencies: browserTimes, requests } = await browserSteps(browser);
  const httpEvent = await httpSteps('event', 2);
  const httpRaw = await httpSteps('window.rgba', 4);
  const httpPng = await httpSteps('window.png', 5);
  const s = await getState();
  console.log(JSON.stringify({
    layer: s.layer,
    window: s.window,
    quality: s.quality,
    steps,
    browser: { ...summary(browserTimes), requests },
    http_event: httpEvent,
    http_raw: httpRaw,
    http_png: httpPng,
    target_ms: Number(process.env.TARGET_MS || 30),
  }));
} finally {
  await browser.close();
}
