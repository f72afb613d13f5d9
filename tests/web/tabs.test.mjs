// Several pages on one editor in headless Chromium, on a server of its own
// over a 640 x 360 checkerboard: each page keeps its own view and sees the
// others' edits pushed to it; a restarted editor on the same project takes
// the open page up with the token it keeps beside the project; a handle grabbed
// zoomed far out.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, startEditor, stopEditor } from './browser.mjs';

const lattifold = process.env.LATTIFOLD_BIN;
const work = mkdtempSync(path.join(process.env.LATTIFOLD_WORK || os.tmpdir(), 'tabs-'));
const layerFile = path.join(work, 'layer.png');
const project = path.join(work, 'shot.lattifold');
const tokenFile = path.join(work, '.shot.lattifold.token');

let editor; // {server, base, auth, address}
let browser;
let context;
let first;
let second;
const consoleErrors = [];

const getJson = async (p, headers = {}) => (await fetch(new URL(p, editor.base),
  { headers: { ...editor.auth, ...headers } })).json();
const idle = (page) => page.waitForFunction(() => window.lattifoldIdle && window.lattifoldIdle(), null,
  { timeout: 20000 });
// A page's own name, under which the server keeps its window.
const pageId = (page) => page.evaluate(() => sessionStorage.getItem('lattifold-page'));
const pageState = async (page) => getJson('/api/state', { 'X-Lattifold-Page': await pageId(page) });
const canvasVersion = (page) => page.locator('#window').evaluate((c) => Number(c.dataset.version));

// Page coordinates of a layer position, through the page's own view.
async function toPage(page, s, [x, y]) {
  const box = await page.locator('#viewport').boundingBox();
  return { x: box.x + x * s.zoom + s.panX + 0.5, y: box.y + y * s.zoom + s.panY + 0.5 };
}

function vertexOf(m, s, r, c) {
  const v = m.vertices[r * m.vertexColumns + c];
  const px = ([x, y]) => [x * s.layer.width, y * s.layer.height];
  return { point: px(v.point), up: px(v.up), right: px(v.right), down: px(v.down), left: px(v.left) };
}

async function drag(page, from, by) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x + by[0], from.y + by[1], { steps: 4 });
  await page.mouse.up();
  await idle(page);
}

before(async () => {
  execFileSync('oiiotool', ['--pattern', 'checker:width=40:height=40:color1=0.1,0.1,0.1:color2=0.9,0.9,0.9',
    '640x360', '3', '-d', 'uint8', '-o', layerFile], { stdio: 'pipe' });
  // As the README starts it: no token given, one kept beside the project.
  editor = await startEditor(lattifold, [layerFile, '--project', project]);
  browser = await launchBrowser();
  // Two tabs of one browser: one cookie, two pages.
  context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  [first, second] = [await context.newPage(), await context.newPage()];
  await second.setViewportSize({ width: 1000, height: 700 });
  for (const page of [first, second]) {
    page.on('pageerror', (err) => consoleErrors.push(`uncaught: ${err.message}`));
    page.on('console', (message) => { if (message.type() === 'error') consoleErrors.push(message.text()); });

    await page.goto(editor.address);
    await idle(page);
  }
});

after(async () => {
  await browser?.close();
  await stopEditor(editor?.server);
  rmSync(work, { recursive: true, force: true });
  // The browser logs each refused connection while the editor was away.
  assert.deepEqual(consoleErrors.filter((m) => !/ERR_CONNECTION_REFUSED/.test(m)), []);
});

test('an edit in one page shows in the other within a second; each keeps its own zoom and pan', async () => {
  await first.bringToFront();
  await first.click('#zoom-in');
  await idle(first);
  const mine = await pageState(first);
  const theirs = await pageState(second);
  assert.notEqual(mine.zoom, theirs.zoom, 'two views');
  assert.notDeepEqual(mine.window, theirs.window, 'two window sizes');

  const was = await canvasVersion(first);
  const m = await getJson('/api/mesh');
  const from = vertexOf(m, theirs, 3, 3).point;
  await second.bringToFront();
  await drag(second, await toPage(second, theirs, from), [30, 20]);
  const moved = vertexOf(await getJson('/api/mesh'), theirs, 3, 3).point;
  assert.ok(Math.abs((moved[0] - from[0]) * theirs.zoom - 30) <= 2, `dragged in the second page: ${moved}`);
  // Nothing asked the first page to look: the server's push did.
  await first.waitForFunction((v) => Number(document.getElementById('window').dataset.version) > v &&
    window.lattifoldIdle(), was, { timeout: 1000 });
  const now = await pageState(first);
  assert.deepEqual([now.zoom, now.panX, now.panY], [mine.zoom, mine.panX, mine.panY], 'the first page\'s view');
  assert.equal(await first.evaluate(() => state.zoom), mine.zoom);
  assert.equal((await pageState(second)).zoom, theirs.zoom, 'the second page\'s view');
  // The first page shows its own window, drawn after the edit.
  const shown = await first.locator('#window').evaluate((c) => [c.width, c.height, Number(c.dataset.version)]);
  assert.deepEqual(shown, [now.window.width, now.window.height, now.version]);
});

test('a restarted editor on the same project takes the open page up with the token kept beside it', async () => {
  const token = editor.auth['X-Lattifold-Token'];
  assert.equal(readFileSync(tokenFile, 'utf8').trim(), token);
  assert.equal(statSync(tokenFile).mode & 0o777, 0o600, 'the user\'s alone');
  // One page from here: a page's answer cut by the stop would be said as an error.
  await second.close();
  await first.bringToFront();
  const zoom = (await pageState(first)).zoom;
  const port = Number(new URL(editor.base).port);

  await stopEditor(editor.server);
  await first.waitForFunction(() => /editor has stopped/.test(document.getElementById('status').textContent), null,
    { timeout: 5000 });
  editor = await startEditor(lattifold, [layerFile, '--project', project], port);
  assert.equal(editor.auth['X-Lattifold-Token'], token, 'the kept token');
  await first.waitForFunction(() => !document.getElementById('status').classList.contains('error'), null,
    { timeout: 5000 });
  await idle(first);
  assert.equal((await pageState(first)).zoom, zoom, 'the page\'s zoom');
  // The page goes on working: an edit from it reaches the mesh.
  const s = await pageState(first);
  const from = vertexOf(await getJson('/api/mesh'), s, 2, 2).point;
  await drag(first, await toPage(first, s, from), [20, 0]);
  const moved = vertexOf(await getJson('/api/mesh'), s, 2, 2).point;
  assert.ok(Math.abs((moved[0] - from[0]) * s.zoom - 20) <= 2, `dragged after the restart: ${moved}`);

  // A kept token that others could read is not taken again: a new one, kept as the user's alone.
  chmodSync(tokenFile, 0o644);
  await stopEditor(editor.server);
  editor = await startEditor(lattifold, [layerFile, '--project', project], port);
  assert.notEqual(editor.auth['X-Lattifold-Token'], token);
  assert.equal(readFileSync(tokenFile, 'utf8').trim(), editor.auth['X-Lattifold-Token']);
  assert.equal(statSync(tokenFile).mode & 0o777, 0o600);
  await first.waitForFunction(() => /token/.test(document.getElementById('status').textContent), null,
    { timeout: 5000 });
  // The pages' requests were refused meanwhile, as they should be.
  consoleErrors.splice(0, Infinity, ...consoleErrors.filter((m) => !/status of 403/.test(m)));
  await first.goto(editor.address);
  await idle(first);
});

test('zoomed out to 3 %, a handle of a selected vertex near its point is grabbed, not the vertex', async () => {
  await first.bringToFront();
  // A 2 x 2 grid at 1/32: its vertices 10 and 5.6 window pixels apart, each
  // handle 3.3 or 1.9 pixels from its vertex, within reach of it.
  await first.evaluate(async () => {
    await postState('rows', '/api/params', { rows: 2, columns: 2 });
    await postState('reset', '/api/reset', {});
    setView({ zoom: 1 / 32, panX: 300, panY: 300 });
  });
  await idle(first);
  const s = await pageState(first);
  assert.equal(s.zoom, 1 / 32);
  const m = await getJson('/api/mesh');
  const centre = vertexOf(m, s, 1, 1);
  const click = async (at, modifiers = []) => {
    const p = await toPage(first, s, at);
    for (const key of modifiers) await first.keyboard.down(key);
    await first.mouse.click(p.x, p.y);
    for (const key of modifiers) await first.keyboard.up(key);
    await idle(first);
  };
  // The centre vertex and its left neighbour selected; the neighbour active.
  await click(centre.point);
  await click(vertexOf(m, s, 1, 0).point, ['Shift']);
  const before = await pageState(first);
  assert.deepEqual(before.selection, [[1, 1], [1, 0]]);
  assert.deepEqual([before.active.row, before.active.column], [1, 0]);
  // The centre's up handle, 1.9 pixels above its point, dragged 10 pixels up.
  await drag(first, await toPage(first, s, centre.up), [0, -10]);
  const after = vertexOf(await getJson('/api/mesh'), s, 1, 1);
  assert.deepEqual(after.point, centre.point, 'the vertex stays');
  assert.ok(Math.abs((after.up[1] - centre.up[1]) * s.zoom + 10) <= 1.5, `the handle went up: ${after.up}`);
  await first.evaluate(() => postState('rows', '/api/params', { rows: 7, columns: 7 }));
  await idle(first);
});
