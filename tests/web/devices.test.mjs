// The editor worked with a finger, typed numbers and keys in headless
// Chromium, on a server of its own over a 640 x 360 checkerboard: touch drags
// and pinches, typed points, refused steps, the selection as a group, and
// what the page shows around the layer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, openPage, startEditor, stopEditor } from './browser.mjs';

const lattifold = process.env.LATTIFOLD_BIN;
const work = mkdtempSync(path.join(process.env.LATTIFOLD_WORK || os.tmpdir(), 'devices-'));
const layerFile = path.join(work, 'layer.png');

let server;
let base;
let auth;
let browser;
let page;
let touch; // the page's DevTools session, which sends touches as a touch screen does
const consoleErrors = [];
let openingPanel; // the Distortion Mesh panel as the server first draws it

const getJson = async (p) => (await fetch(new URL(p, base), { headers: auth })).json();
const state = () => getJson('/api/state');
const mesh = () => getJson('/api/mesh');
const postJson = (p, body) => fetch(new URL(p, base), {
  method: 'POST', headers: { ...auth, 'Content-Type': 'application/json' }, body: JSON.stringify(body),
});
const panel = async () => Buffer.from(await (await fetch(new URL('/api/controls.png', base), { headers: auth })).arrayBuffer());
const idle = () => page.waitForFunction(() => window.lattifoldIdle && window.lattifoldIdle(), null, { timeout: 20000 });

function near(actual, expected, tolerance, what) {
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual} is not within ${tolerance} of ${expected}`);
}

// Vertex (r, c) of the mesh JSON, its point and handles in layer pixels.
function vertexOf(m, s, r, c) {
  const v = m.vertices[r * m.vertexColumns + c];
  const px = ([x, y]) => [x * s.layer.width, y * s.layer.height];
  return { point: px(v.point), up: px(v.up), right: px(v.right), down: px(v.down), left: px(v.left) };
}

// Page coordinates of a layer position, through the server's view.
async function toPage(s, [x, y]) {
  const box = await page.locator('#viewport').boundingBox();
  return { x: box.x + x * s.zoom + s.panX + 0.5, y: box.y + y * s.zoom + s.panY + 0.5 };
}

// Fingers down, moved in `steps` steps to where `to` puts them, and lifted.
async function fingers(from, to, steps = 8) {
  const points = (k) => from.map((p, id) => {
    const q = to[id];
    return { x: p.x + ((q.x - p.x) * k) / steps, y: p.y + ((q.y - p.y) * k) / steps, id };
  });
  await touch.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: points(0) });
  for (let k = 1; k <= steps; ++k) {
    await touch.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: points(k) });
  }
  await touch.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  await idle();
}

// The default mesh back, the selection dropped, the layer fitted.
async function fresh() {
  await postJson('/api/reset', {});
  await postJson('/api/select', { x0: -5, y0: -5, x1: -4, y1: -4 });
  await page.reload();
  await idle();
}

async function click(s, at, modifiers = []) {
  const p = await toPage(s, at);
  for (const m of modifiers) await page.keyboard.down(m);
  await page.mouse.click(p.x, p.y);
  for (const m of modifiers) await page.keyboard.up(m);
  await idle();
}

before(async () => {
  execFileSync('oiiotool', ['--pattern', 'checker:width=40:height=40:color1=0.1,0.1,0.1:color2=0.9,0.9,0.9',
    '640x360', '3', '-d', 'uint8', '-o', layerFile], { stdio: 'pipe' });
  ({ server, base, auth } = await startEditor(lattifold, [layerFile, '--project', path.join(work, 'shot.lattifold')]));
  openingPanel = await panel();
  browser = await launchBrowser();
  page = await openPage(browser, consoleErrors, { hasTouch: true });
  touch = await page.context().newCDPSession(page);
  const address = `${base}?token=${auth['X-Lattifold-Token']}`;
  await page.goto(address);
  await idle();
});

after(async () => {
  await browser?.close();
  await stopEditor(server);
  rmSync(work, { recursive: true, force: true });
  assert.deepEqual(consoleErrors, []);
});

test('one finger drags a vertex as the mouse does; two pinch about their centre and pan', async () => {
  await fresh();
  let s = await state();
  const from = vertexOf(await mesh(), s, 3, 3).point;
  const start = await toPage(s, from);
  // (90, 60) window pixels: a drag the browser would have taken for a scroll.
  await fingers([start], [{ x: start.x + 90, y: start.y + 60 }]);
  const moved = vertexOf(await mesh(), s, 3, 3).point;
  near((moved[0] - from[0]) * s.zoom, 90, 3, 'finger drag across');
  near((moved[1] - from[1]) * s.zoom, 60, 3, 'finger drag down');

  // Fingers 100 px apart about a centre, spread to 200 and moved by (30, -20).
  s = await state();
  const box = await page.locator('#viewport').boundingBox();
  const c = { x: box.x + 300, y: box.y + 250 };
  const layerAt = (st, p) => [(p.x - box.x - st.panX) / st.zoom, (p.y - box.y - st.panY) / st.zoom];
  const under = layerAt(s, c);
  const c2 = { x: c.x + 30, y: c.y - 20 };
  await fingers([{ x: c.x - 50, y: c.y }, { x: c.x + 50, y: c.y }],
    [{ x: c2.x - 100, y: c2.y }, { x: c2.x + 100, y: c2.y }]);
  const after = await state();
  near(after.zoom / s.zoom, 2, 0.02, 'pinch zoom');
  const now = layerAt(after, c2);
  near(now[0], under[0], 1, 'the layer point under the fingers, across');
  near(now[1], under[1], 1, 'the layer point under the fingers, down');
  // The pinch left the mesh alone.
  assert.deepEqual(vertexOf(await mesh(), after, 3, 3).point, moved);
});

test('a typed point takes its handles along; a value out of range gives way to the last good one', async () => {
  await fresh();
  const s = await state();
  await click(s, vertexOf(await mesh(), s, 2, 2).point);
  const was = vertexOf(await mesh(), s, 2, 2);
  await page.fill('#point-x', String(was.point[0] + 25));
  await page.press('#point-x', 'Enter');
  await page.fill('#point-y', String(was.point[1] - 15));
  await page.press('#point-y', 'Enter');
  await idle();
  const now = vertexOf(await mesh(), s, 2, 2);
  for (const name of ['point', 'up', 'right', 'down', 'left']) {
    near(now[name][0] - was[name][0], 25, 0.05, `${name} across`);
    near(now[name][1] - was[name][1], -15, 0.05, `${name} down`);
  }
  const good = await page.inputValue('#point-x');
  for (const bad of ['99999', '-40000']) {
    await page.fill('#point-x', bad);
    await page.press('#point-x', 'Enter');
    await idle();
    assert.equal(await page.inputValue('#point-x'), good, `${bad} refused in the field`);
    assert.match(await page.textContent('#status'), /point must be a number/);
  }
  assert.deepEqual(vertexOf(await mesh(), s, 2, 2), now);
  // The next action that succeeds clears the message.
  await page.click('#zoom-in');
  await idle();
  assert.equal(await page.locator('#status').evaluate((el) => el.classList.contains('error')), false);
});

test('a step too far is refused as the drag goes, the mesh kept at the last good step', async () => {
  await fresh();
  const s = await state();
  const from = vertexOf(await mesh(), s, 3, 3).point;
  const start = await toPage(s, from);
  const toolbar = await page.locator('#toolbar').boundingBox();
  await page.mouse.move(start.x, start.y);
  await page.mouse.down();
  await page.mouse.move(start.x + 40, start.y + 30, { steps: 4 });
  await idle();
  const good = vertexOf(await mesh(), s, 3, 3).point;
  near((good[0] - from[0]) * s.zoom, 40, 2, 'the good step');
  // Zoomed far out, the vertex where it was on screen: 600 window pixels more
  // take it past the 30000 layer pixels the output may reach.
  const zoom = 1 / 64;
  await postJson('/api/view', { zoom, panX: good[0] * s.zoom + s.panX - good[0] * zoom,
    panY: good[1] * s.zoom + s.panY - good[1] * zoom });
  await page.mouse.move(start.x + 600, start.y + 40);
  await idle();
  assert.match(await page.textContent('#status'), /output reaches/, 'said during the drag');
  assert.equal(await page.locator('#status').evaluate((el) => el.classList.contains('error')), true);
  assert.deepEqual(vertexOf(await mesh(), s, 3, 3).point, good, 'the refused step is not kept');
  // A long message does not move the toolbar.
  assert.deepEqual(await page.locator('#toolbar').boundingBox(), toolbar);
  await page.mouse.up();
  await idle();
  assert.deepEqual(vertexOf(await mesh(), s, 3, 3).point, good, 'nor kept by the release');
});

test('three selected vertices nudge with the arrow keys and scale about their centre, each one undo step', async () => {
  await fresh();
  const s = await state();
  let m = await mesh();
  const picked = [[2, 2], [2, 4], [4, 3]];
  await click(s, vertexOf(m, s, ...picked[0]).point);
  for (const v of picked.slice(1)) await click(s, vertexOf(m, s, ...v).point, ['Shift']);
  assert.equal((await state()).selection.length, 3);
  const at = (mm) => picked.map((v) => vertexOf(mm, s, ...v));
  const start = at(m);
  await page.locator('#viewport').focus();
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Shift+ArrowDown');
  await idle();
  m = await mesh();
  at(m).forEach((v, i) => {
    near((v.point[0] - start[i].point[0]) * s.zoom, 1, 0.01, `vertex ${i} nudged across`);
    near((v.point[1] - start[i].point[1]) * s.zoom, 10, 0.01, `vertex ${i} nudged down`);
    near(v.left[0] - v.point[0], start[i].left[0] - start[i].point[0], 0.01, `vertex ${i} keeps its handle`);
  });
  const nudged = at(m);
  const centre = [0, 1].map((k) => nudged.reduce((sum, v) => sum + v.point[k], 0) / 3);
  await page.fill('#transform-scale', '150');
  await page.click('#transform-apply');
  await idle();
  at(await mesh()).forEach((v, i) => {
    for (const k of [0, 1]) {
      near(v.point[k] - centre[k], 1.5 * (nudged[i].point[k] - centre[k]), 0.05, `vertex ${i} scaled`);
    }
  });
  // Scaled, then nudged down and across: three undo steps back to the start.
  for (let k = 0; k < 3; ++k) await page.click('#undo');
  await idle();
  at(await mesh()).forEach((v, i) => near(v.point[0], start[i].point[0], 0.01, `vertex ${i} undone`));
});

test('the panel reads the grid on opening; Fit leaves a margin in a neutral dark surround', async () => {
  await fresh();
  const s = await state();
  const margin = Math.min((s.window.width - s.layer.width * s.zoom) / 2, (s.window.height - s.layer.height * s.zoom) / 2);
  assert.ok(margin >= 20, `a margin of ${margin} px`);
  const corner = await page.locator('#window').evaluate((canvas) => [...canvas.getContext('2d').getImageData(2, 2, 1, 1).data]);
  assert.deepEqual(corner.slice(0, 3), [48, 48, 48]);
  // The panel as first drawn against one drawn after the grid was set anew: the same grid.
  await postJson('/api/params', { rows: 6 });
  await postJson('/api/params', { rows: 7 });
  assert.ok(openingPanel.equals(await panel()), 'the panel names the sliders\' grid from the start');
});

test('a stopped editor is said plainly; one started again with the token takes the page up with its view', async () => {
  await fresh();
  await page.click('#zoom-in');
  await idle();
  const zoom = (await state()).zoom;
  const token = auth['X-Lattifold-Token'];
  const port = new URL(base).port;
  await stopEditor(server);
  await page.click('#zoom-in');
  await page.waitForFunction(() => /editor has stopped/.test(document.getElementById('status').textContent));
  ({ server, base, auth } = await startEditor(lattifold, [layerFile, '--project', path.join(work, 'shot.lattifold'),
    '--token', token], Number(port)));
  await page.waitForFunction(() => !document.getElementById('status').classList.contains('error'), null,
    { timeout: 5000 });
  await idle();
  const s = await state();
  near(s.zoom, zoom, 1e-9, 'the page\'s zoom');
  assert.deepEqual(await page.locator('#window').evaluate((c) => [c.width, c.height]), [s.window.width, s.window.height]);  // The browser logs each refused connection while the editor was away.
  consoleErrors.splice(0, Infinity, ...consoleErrors.filter((m) => !/ERR_CONNECTION_REFUSED/.test(m)));
});

test('a drag on a large layer is drawn from reduced frames, the release at full size', async () => {
  // 1100 x 1000: past the million pixels above which a drag renders reduced frames.
  const large = path.join(work, 'large.png');
  execFileSync('oiiotool', ['--pattern', 'checker:width=20:height=20', '1100x1000', '3', '-d', 'uint8', '-o', large],
    { stdio: 'pipe' });
  const editor = await startEditor(lattifold, [large]);
  const other = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    const scales = [];
    other.on('response', (res) => {
      const answer = res.headers()['x-lattifold-answer'];
      if (answer) scales.push([JSON.parse(res.request().postData()).type, JSON.parse(answer).frameScale]);
    });
    await other.goto(editor.address);
    await other.waitForFunction(() => window.lattifoldIdle && window.lattifoldIdle());
    const s = await (await fetch(new URL('/api/state', editor.base), { headers: editor.auth })).json();
    const box = await other.locator('#viewport').boundingBox();
    const at = { x: box.x + (3 / 7) * s.layer.width * s.zoom + s.panX + 0.5,
      y: box.y + (3 / 7) * s.layer.height * s.zoom + s.panY + 0.5 };
    await other.mouse.move(at.x, at.y);
    await other.mouse.down();
    await other.mouse.move(at.x + 30, at.y + 20, { steps: 5 });
    await other.mouse.up();
    await other.waitForFunction(() => window.lattifoldIdle());
    const drags = scales.filter(([type]) => type === 'drag');
    assert.ok(drags.length > 0 && drags.every(([, scale]) => scale === 2), `drag frames: ${JSON.stringify(scales)}`);
    assert.deepEqual(scales[scales.length - 1], ['up', 1]);
  } finally {
    await other.close();
    await stopEditor(editor.server);
  }
});
