// The editor's timeline in headless Chromium, on a server of its own: a
// project with three mesh keyframes whose middle vertex moves across a
// 1600 x 900 plate, worked with the real mouse and keyboard.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, openPage, startEditor, stopEditor } from './browser.mjs';

const lattifold = process.env.LATTIFOLD_BIN;
const work = mkdtempSync(path.join(process.env.LATTIFOLD_WORK || os.tmpdir(), 'timeline-'));
const layerFile = path.join(work, 'plate.png');
const projectFile = path.join(work, 'shot.lattifold');
const [width, height] = [1600, 900];
// The middle vertex of a 2 x 2-cell mesh at each keyframe (0, 1 and 2 s).
const middles = [[0.3, 0.35], [0.5, 0.5], [0.7, 0.65]];

let server;
let base;
let auth;
let browser;
let page;
const consoleErrors = [];

const getJson = async (p) => (await fetch(new URL(p, base), { headers: auth })).json();
const state = () => getJson('/api/state');
const middleOf = (m) => m.vertices[4].point;
const idle = () => page.waitForFunction(() => window.lattifoldIdle && window.lattifoldIdle(), null, { timeout: 20000 });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A 3 x 3-vertex mesh: the even lattice with the middle vertex, handles and all, at (x, y).
function meshWithMiddle([x, y]) {
  const vertices = [];
  for (let r = 0; r < 3; ++r) {
    for (let c = 0; c < 3; ++c) {
      const [px, py] = r === 1 && c === 1 ? [x, y] : [c / 2, r / 2];
      const at = (dx, dy, on) => (on ? [px + dx, py + dy] : [px, py]);
      vertices.push({
        point: [px, py], up: at(0, -1 / 6, r > 0), right: at(1 / 6, 0, c < 2),
        down: at(0, 1 / 6, r < 2), left: at(-1 / 6, 0, c > 0),
      });
    }
  }
  return { format: 'lattifold-mesh', version: 1, vertexRows: 3, vertexColumns: 3, vertices };
}

async function pressKeys(keys) {
  for (const key of keys) await page.keyboard.press(key);
  await idle();
}

// The page x of time t on the track, where the slider's thumb and the marks put it.
async function trackX(t) {
  const s = await state();
  const box = await page.locator('#track').boundingBox();
  const first = s.range.first / s.frameRate, last = s.range.last / s.frameRate;
  return box.x + 8 + ((t - first) / (last - first)) * (box.width - 16);
}

async function dragMark(time, to) {
  const box = await page.locator(`#keys .key[data-time="${time}"]`).boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + box.width / 2, y);
  await page.mouse.down();
  await page.mouse.move(await trackX(to), y, { steps: 10 });
  await page.mouse.up();
  await idle();
}

before(async () => {
  execFileSync('oiiotool', ['--pattern', 'checker:width=80:height=80:color1=0.3,0.3,0.3:color2=0.6,0.6,0.6',
    `${width}x${height}`, '3', '-d', 'uint8', '-o', layerFile], { stdio: 'pipe' });
  const cells = { value: 2 };
  writeFileSync(projectFile, JSON.stringify({
    format: 'lattifold-project', version: 2, layer: 'plate.png', frameRate: 24,
    parameters: { rows: cells, columns: cells, quality: { value: 8 } },
    mesh: {
      value: meshWithMiddle(middles[0]),
      keyframes: middles.map((m, i) => ({ time: i, value: meshWithMiddle(m) })),
    },
  }));
  let address;
  ({ server, base, auth, address } = await startEditor(lattifold, [layerFile, '--project', projectFile]));
  browser = await launchBrowser();
  page = await openPage(browser, consoleErrors);
  await page.goto(address);
  await idle();
  await page.locator('#viewport').focus();
});

after(async () => {
  await browser?.close();
  await stopEditor(server);
  rmSync(work, { recursive: true, force: true });
});

// Presses 10 ms apart, faster than the server answers on this plate: each
// one counts, whatever stepped.
test('every key press counts: 24 PageDowns advance exactly 24 frames, and so on for pan, zoom and a slider', async () => {
  const s0 = await state();
  const cases = [
    { name: 'PageDown', focus: '#viewport', keys: Array(24).fill('PageDown'), got: (s) => Math.round(s.time * 24), want: 24 },
    { name: 'PageUp', focus: '#viewport', keys: Array(10).fill('PageUp'), got: (s) => Math.round(s.time * 24), want: 14 },
    { name: 'pan', focus: '#viewport', keys: Array(12).fill('ArrowLeft'), got: (s) => s.panX, want: s0.panX + 12 * 40 },
    { name: 'zoom', focus: '#viewport', keys: Array(6).fill('+'), got: (s) => Math.round(Math.log2(s.zoom / s0.zoom) * 2), want: 6 },
    { name: 'slider', focus: '#quality', keys: Array(6).fill('ArrowLeft'), got: (s) => s.quality, want: s0.quality - 6 },
  ];
  for (const c of cases) {
    await page.locator(c.focus).focus();
    for (const key of c.keys) {
      await page.keyboard.press(key);
      await sleep(10);
    }
    await idle();
    assert.equal(c.got(await state()), c.want, c.name);
  }
  await page.locator('#viewport').focus();
  await pressKeys(['0']);
});

test('a dragged mark retimes its keyframe, never past a neighbour; undo puts it back', async () => {
  await dragMark(1, 1.5);
  let s = await state();
  assert.equal(s.keyframes.length, 3);
  assert.ok(Math.abs(s.keyframes[1] - 1.5) <= 1.5 / 24, `moved to ${s.keyframes[1]}`);
  const moved = s.keyframes[1];
  await page.locator('#time').fill(String(moved));
  await idle();
  assert.deepEqual(middleOf(await getJson('/api/mesh')), middles[1], 'the keyframe took its mesh along');

  // Past the next keyframe it stops a frame short of it.
  await dragMark(moved, 2.8);
  s = await state();
  assert.deepEqual(s.keyframes.map((t) => Math.round(t * 24)), [0, 47, 48]);
  await page.locator('#viewport').focus();
  await pressKeys(['Control+z', 'Control+z']);
  assert.deepEqual((await state()).keyframes, [0, 1, 2]);
});

test('Ctrl+C and Ctrl+V copy the keyframe here to another time; Delete removes one; both undo', async () => {
  await page.locator('#viewport').focus();
  await pressKeys(['Home', 'Control+c']);
  for (let i = 0; i < 12; ++i) await page.keyboard.press('PageDown');
  await pressKeys(['Control+v']);
  let s = await state();
  assert.deepEqual(s.keyframes, [0, 0.5, 1, 2]);
  assert.deepEqual(middleOf(await getJson('/api/mesh')), middles[0], 'the pasted mesh');

  await pressKeys(['End', 'Delete']);
  s = await state();
  assert.deepEqual(s.keyframes, [0, 0.5, 1]);
  await pressKeys(['Control+z']);
  assert.deepEqual((await state()).keyframes, [0, 0.5, 1, 2], 'undo brings the deleted keyframe back');
  await pressKeys(['Control+z']);
  assert.deepEqual((await state()).keyframes, [0, 1, 2], 'undo takes the pasted keyframe away');
});

test('Space plays at about the project rate and pauses', async () => {
  await page.locator('#viewport').focus();
  await pressKeys(['Home']);
  await page.keyboard.press(' ');
  const started = Date.now();
  await sleep(300);
  assert.equal((await state()).playing, true);
  await sleep(700);
  await page.keyboard.press(' ');
  const seconds = (Date.now() - started) / 1000;
  await idle();
  const s = await state();
  assert.equal(s.playing, false);
  const frames = Math.round(s.time * 24);
  assert.ok(frames >= 0.6 * 24 * seconds && frames <= 24 * seconds + 2, `${frames} frames in ${seconds} s`);

  // While playing, the frame is the drag's reduced one; the pause brings the full frame back.
  const picture = async () => Buffer.from(await (await fetch(new URL('/api/window.png', base), { headers: auth })).arrayBuffer());
  const view = (playing) => fetch(new URL('/api/view', base),
    { method: 'POST', headers: { ...auth, 'Content-Type': 'application/json' }, body: JSON.stringify({ playing }) });
  const full = await picture();
  await view(true);
  assert.notDeepEqual(await picture(), full, 'the reduced frame while playing');
  await view(false);
  assert.deepEqual(await picture(), full, 'the full frame after');
});

test('ghosts show the previous and next keyframes where their lattices lie', async () => {
  await page.locator('#viewport').focus();
  await pressKeys(['Home', '.']);
  const s = await state();
  assert.equal(s.time, 1);
  // Three pixels a side around a layer point, in the canvas.
  const around = ([x, y]) => page.locator('#window').evaluate((canvas, p) =>
    Array.from(canvas.getContext('2d').getImageData(p.x - 1, p.y - 1, 3, 3).data),
  { x: Math.floor(x * width * s.zoom + s.panX), y: Math.floor(y * height * s.zoom + s.panY) });
  const places = { before: middles[0], after: middles[2], away: [0.85, 0.15] };
  const look = async () => Object.fromEntries(
    await Promise.all(Object.entries(places).map(async ([name, p]) => [name, await around(p)])));
  const plain = await look();
  await page.check('#ghosts');
  await idle();
  const ghosts = await look();
  assert.equal((await state()).ghosts, true);
  assert.notDeepEqual(ghosts.before, plain.before, 'the previous keyframe');
  assert.notDeepEqual(ghosts.after, plain.after, 'the next keyframe');
  assert.deepEqual(ghosts.away, plain.away, 'nothing elsewhere');
  // Red where the earlier keyframe lies, blue where the later one does.
  const redness = (px) => px.reduce((sum, v, i) => sum + (i % 4 === 0 ? v : i % 4 === 2 ? -v : 0), 0);
  assert.ok(redness(ghosts.before) > redness(plain.before), 'the earlier ghost is red');
  assert.ok(redness(ghosts.after) < redness(plain.after), 'the later ghost is blue');
  await page.uncheck('#ghosts');
  await idle();
});

test('the range and rate are the project\'s, edited in the page and saved', async () => {
  await page.fill('#first', '12');
  await page.fill('#last', '60');
  await page.fill('#rate', '12');
  await page.locator('#rate').press('Enter');
  await page.locator('#viewport').focus();
  await idle();
  const s = await state();
  assert.deepEqual([s.range, s.frameRate], [{ first: 12, last: 60 }, 12]);
  assert.equal(await page.getAttribute('#time', 'min'), '1');
  // The last frame, and a hair past it for the slider's rounding.
  const max = Number(await page.getAttribute('#time', 'max'));
  assert.ok(max >= 5 && max < 5 + 1e-6, `max ${max}`);
  await page.keyboard.press('Control+s');
  await page.waitForFunction(() => /Saved/.test(document.getElementById('status').textContent));
  const saved = JSON.parse(readFileSync(projectFile, 'utf8'));
  assert.deepEqual([saved.range, saved.frameRate], [{ first: 12, last: 60 }, 12]);
  assert.deepEqual(consoleErrors, []);
});
