// The editor in headless Chromium, driven with the real mouse and keyboard:
// one editing session from opening the image to undo, each step checked
// through the API, the window image and the saved project.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { execFile } from 'node:child_process';
import http from 'node:http';
import { promisify } from 'node:util';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openPage } from './browser.mjs';

const base = process.env.LATTIFOLD_URL;
// The run's secret: API requests carry it; the page opened with it keeps it as a cookie.
const token = process.env.LATTIFOLD_TOKEN;
const auth = { 'X-Lattifold-Token': token };
const projectFile = process.env.LATTIFOLD_PROJECT;
const work = process.env.LATTIFOLD_WORK;
const layerFile = path.join(work, 'layer.png');
const lattifold = process.env.LATTIFOLD_BIN;
// Programs run without blocking the event loop: a blocked loop misses the
// kept-alive connections' idle timers, and the next request then goes out on a
// connection the editor has already closed.
const run = promisify(execFile);
const artifacts = fileURLToPath(new URL('test-results', import.meta.url));

let browser;
let page;
const consoleErrors = []; // uncaught errors, failed loads and refused content

// GET requests, tried again once when the server had closed the idle
// connection as the request went out (a test that ran a program for a while).
async function get(p) {
  try {
    return await fetch(new URL(p, base), { headers: auth });
  } catch (err) {
    if (err.cause?.code !== 'UND_ERR_SOCKET') throw err;
    return fetch(new URL(p, base), { headers: auth });
  }
}
const getJson = async (p) => (await get(p)).json();
const state = () => getJson('/api/state');
const mesh = () => getJson('/api/mesh');
const windowBytes = async () => Buffer.from(await (await get('/api/window.png')).arrayBuffer());

async function idle() {
  await page.waitForFunction(() => window.lattifoldIdle && window.lattifoldIdle(), null, { timeout: 20000 });
}

// Page coordinates of a layer position, through the server's view.
async function toPage(s, x, y) {
  const box = await page.locator('#viewport').boundingBox();
  return { x: box.x + x * s.zoom + s.panX + 0.5, y: box.y + y * s.zoom + s.panY + 0.5 };
}

const POINTS = ['point', 'up', 'right', 'down', 'left'];
// Layer pixels of point `which` of vertex (r, c) of mesh JSON.
function vertexPoint(m, s, r, c, which = 'point') {
  assert.ok(POINTS.includes(which));
  const v = m.vertices[r * m.vertexColumns + c][which];
  return { x: v[0] * s.layer.width, y: v[1] * s.layer.height };
}

// `during`, when given, runs with the mouse still down at the end of the way.
async function drag(from, dx, dy, s, during) {
  const start = await toPage(s, from.x, from.y);
  await page.mouse.move(start.x, start.y);
  await page.mouse.down();
  await page.mouse.move(start.x + dx * s.zoom, start.y + dy * s.zoom, { steps: 12 });
  if (during) await during();
  await page.mouse.up();
  await idle();
}

// Bytes where the canvas differs from the whole window the server sends now:
// the pictures that came with the mouse's events must add up to it.
async function canvasAgainstWindow() {
  await idle();
  return page.locator('#window').evaluate(async (canvas) => {
    const window = new Uint8Array(await (await fetch('/api/window.rgba')).arrayBuffer());
    const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    if (data.length !== window.length) return -1;
    let differ = 0;
    for (let i = 0; i < data.length; ++i) if (data[i] !== window[i]) ++differ;
    return differ;
  });
}


// Pixels where the canvas differs from the window drawn afresh (the frame, then
// the effect's whole drawing): what XOR drawing over the wrong picture leaves.
async function staleOnCanvas() {
  await idle();
  await page.locator('#window').evaluate((canvas) => {
    window.shownPixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
  });
  // Panned away and back with the middle button (the arrow keys would nudge a
  // selection): the server draws the window anew and the page shows it.
  const box = await page.locator('#viewport').boundingBox();
  for (const dx of [40, -40]) {
    await page.mouse.move(box.x + 200, box.y + 200);
    await page.mouse.down({ button: 'middle' });
    await page.mouse.move(box.x + 200 + dx, box.y + 200, { steps: 2 });
    await page.mouse.up({ button: 'middle' });
    await idle();
  }
  return page.locator('#window').evaluate((canvas) => {
    const fresh = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let differ = 0;
    for (let i = 0; i < fresh.length; ++i) if (fresh[i] !== window.shownPixels[i]) ++differ;
    return differ;
  });
}

function near(actual, expected, tolerance, what) {
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual} is not within ${tolerance} of ${expected}`);
}

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  browser = await launchBrowser();
  page = await openPage(browser, consoleErrors);
  await page.goto(`${base}?token=${token}`);
  await idle();
});

after(async () => {
  if (page) await page.screenshot({ path: path.join(artifacts, 'editor.png') }).catch(() => {});
  await browser?.close();
});

test('the page opens on the image with the controls', async () => {
  const s = await state();
  // Fitted to the window with a margin of 24 px and centred, though the layer is smaller than it.
  const fitted = Math.min((s.window.width - 48) / s.layer.width, (s.window.height - 48) / s.layer.height);
  near(s.zoom, fitted, 1e-9, 'fitted zoom');
  near(s.panX, (s.window.width - s.layer.width * s.zoom) / 2, 1, 'centred across');
  near(s.panY, (s.window.height - s.layer.height * s.zoom) / 2, 1, 'centred down');
  assert.equal(s.unsaved, false);
  assert.doesNotMatch(await page.title(), /•/, 'no unsaved marker before any change');
  assert.equal(await page.inputValue('#rows'), String(s.rows));
  assert.equal(await page.inputValue('#columns'), String(s.columns));
  assert.equal(await page.inputValue('#quality'), String(s.quality));
  const shown = await page.locator('#window').evaluate((canvas) => ({ w: canvas.width, h: canvas.height }));
  assert.deepEqual(shown, { w: s.window.width, h: s.window.height });
  // The layer's dark checker squares are on screen, not the window's white.
  const dark = await page.locator('#window').evaluate((canvas) => {
    const { data } = canvas.getContext('2d').getImageData(canvas.width / 2 - 20, canvas.height / 2 - 20, 40, 40);
    return data.filter((v, i) => i % 4 !== 3 && v < 64).length;
  });
  assert.ok(dark > 0, 'the frame is drawn');
  const info = await page.locator('#mesh-info').evaluate((img) => img.complete && img.naturalWidth);
  assert.ok(info > 0, 'the mesh information is drawn');
});

test('dragging a vertex moves it, changes the frame and the mesh', async () => {
  const s = await state();
  const before = await windowBytes();
  // The default mesh on the 7 x 7 grid: vertex (3, 3) at 3/7 of the layer.
  const from = { x: (3 / 7) * s.layer.width, y: (3 / 7) * s.layer.height };
  const p = await toPage(s, from.x, from.y);
  await page.mouse.move(p.x, p.y);
  await idle();
  assert.equal(await page.locator('#viewport').evaluate((el) => el.style.cursor), 'move', 'grab cursor over a vertex');

  const infoBefore = await page.getAttribute('#mesh-info', 'src');
  let during = -2;
  await drag(from, 30, 20, s, async () => { during = await canvasAgainstWindow(); });
  assert.equal(during, 0, 'the canvas mid-drag is the window');
  assert.equal(await canvasAgainstWindow(), 0, 'and after the release');
  const m = await mesh();
  assert.equal(m.vertexRows, 8);
  assert.equal(m.vertexColumns, 8);
  const moved = vertexPoint(m, s, 3, 3);
  near(moved.x, from.x + 30, 1.5, 'vertex x');
  near(moved.y, from.y + 20, 1.5, 'vertex y');
  const still = vertexPoint(m, s, 3, 4);
  near(still.x, (4 / 7) * s.layer.width, 0.01, 'neighbour x');
  assert.notDeepEqual(await windowBytes(), before, 'the window shows a new frame');
  assert.ok((await state()).canUndo);
  // The information text now counts the 7 x 7 cells of the dragged mesh.
  assert.notEqual(await page.getAttribute('#mesh-info', 'src'), infoBefore, 'the information text is drawn again');
});

test('dragging a tangent handle turns the opposite one', async () => {
  const s = await state();
  let m = await mesh();
  const vertex = vertexPoint(m, s, 3, 3);
  const right = vertexPoint(m, s, 3, 3, 'right');
  const left = vertexPoint(m, s, 3, 3, 'left');
  const leftLength = Math.hypot(left.x - vertex.x, left.y - vertex.y);

  await drag(right, 0, 25, s);
  m = await mesh();
  const right2 = vertexPoint(m, s, 3, 3, 'right');
  const left2 = vertexPoint(m, s, 3, 3, 'left');
  near(right2.x, right.x, 1.5, 'handle x');
  near(right2.y, right.y + 25, 1.5, 'handle y');
  near(vertexPoint(m, s, 3, 3).x, vertex.x, 0.01, 'the vertex stays');
  near(Math.hypot(left2.x - vertex.x, left2.y - vertex.y), leftLength, 1, 'opposite handle keeps its length');
  const angle = (p) => Math.atan2(p.y - vertex.y, p.x - vertex.x);
  // Differences of angles, brought into (-pi, pi].
  const turn = (a, b) => {
    const d = (angle(b) - angle(a)) % (2 * Math.PI);
    return d > Math.PI ? d - 2 * Math.PI : d <= -Math.PI ? d + 2 * Math.PI : d;
  };
  const turned = turn(right, right2);
  assert.ok(Math.abs(turned) > 0.1, 'the dragged handle turned');
  near(turn(left, left2), turned, 0.05, 'opposite handle turns by the same angle');
});

test('the window shows no stale drawing after drags and a click on nothing', async () => {
  const s = await state();
  const m = await mesh();
  // A vertex near the bottom right, far enough that its old edges and the new ones part.
  const from = vertexPoint(m, s, 6, 6);
  await drag(from, -40, -30, s);
  assert.equal(await staleOnCanvas(), 0, 'after a vertex drag');
  const handle = vertexPoint(await mesh(), s, 6, 6, 'down');
  await drag(handle, 15, 10, s);
  assert.equal(await staleOnCanvas(), 0, 'after a handle drag');
  // A click beside every vertex drops the selection: its marks leave the canvas.
  const empty = await toPage(s, (from.x + vertexPoint(m, s, 6, 5).x) / 2, from.y - 20);
  await page.mouse.click(empty.x, empty.y);
  assert.equal(await staleOnCanvas(), 0, 'after the selection is dropped');
  await page.keyboard.press('Control+z');
  await page.keyboard.press('Control+z');
  await idle();
  // Vertex (3, 3) selected again, as the tests below expect.
  const v33 = vertexPoint(await mesh(), s, 3, 3);
  const back = await toPage(s, v33.x, v33.y);
  await page.mouse.click(back.x, back.y);
  await idle();
});

test('zoomed far out, the view is filtered rather than picking pixels', async () => {
  const s = await state();
  // Each window pixel covers one 40-pixel square of the checker, whose light and
  // dark squares then alternate at the window's Nyquist rate: filtered, they
  // blend towards mid tones (a sharp filter keeps about half their contrast
  // there); picked, every pixel would be a whole dark square, whose brightest
  // channel is at most 0.1 of full (26).
  await page.evaluate(() => setView({ zoom: 1 / 40, panX: 20, panY: 20 }));
  await idle();
  const z = await state();
  const darkest = await page.locator('#window').evaluate((canvas, v) => {
    const w = Math.floor(v.layer.width * v.zoom), h = Math.floor(v.layer.height * v.zoom);
    const { data } = canvas.getContext('2d').getImageData(Math.ceil(v.panX) + 1, Math.ceil(v.panY) + 1, w - 2, h - 2);
    let min = 255;
    for (let i = 0; i < data.length; i += 4) min = Math.min(min, Math.max(data[i], data[i + 1], data[i + 2]));
    return min;
  }, z);
  await page.evaluate((v) => setView(v), { zoom: s.zoom, panX: s.panX, panY: s.panY });
  await idle();
  assert.ok(darkest > 36, `the darkest pixel's brightest channel is ${darkest}`);
});

test('save writes the edited mesh and the Best switch into the project', async () => {
  assert.equal((await state()).unsaved, true);
  assert.match(await page.title(), /^• /, 'the title marks unsaved changes');
  assert.match(await page.textContent('#status'), /Unsaved changes/);
  assert.equal(await page.isChecked('#best'), true, 'a new project starts with Best on');
  await page.click('#best');
  await idle();
  await page.keyboard.press('Control+s');
  await idle();
  await page.waitForFunction(() => /Saved/.test(document.getElementById('status').textContent));
  assert.equal((await state()).unsaved, false);
  assert.doesNotMatch(await page.title(), /•/, 'saved: no marker');
  const project = JSON.parse(readFileSync(projectFile, 'utf8'));
  // The project holds the mesh as mesh JSON.
  const saved = project.mesh.keyframes ? project.mesh.keyframes[0].value : project.mesh.value;
  assert.equal(saved.format, 'lattifold-mesh');
  assert.equal(saved.vertexRows, 8, 'saved vertex rows');
  assert.equal(saved.vertexColumns, 8, 'saved vertex columns');
  const m = await mesh();
  const [x, y] = m.vertices[3 * 8 + 3].point;
  const [sx, sy] = saved.vertices[3 * 8 + 3].point;
  assert.equal(Math.fround(sx), Math.fround(x));
  assert.equal(Math.fround(sy), Math.fround(y));
  assert.equal(project.best, false, 'the Best switch, turned off');
  await page.click('#best');
  await idle();
});

test('every change that save would write marks the project unsaved, and going back clears it', async () => {
  const marked = async () => ({
    unsaved: (await state()).unsaved,
    title: /^• /.test(await page.title()),
    status: /Unsaved changes/.test(await page.textContent('#status')),
  });
  const all = (on) => ({ unsaved: on, title: on, status: on });
  const softRadius = (r) => page.evaluate((radius) => postState('soft', '/api/params', { softRadius: radius }), r);
  // Each setting the project holds: a change, then the change back (given the state before).
  const settings = [
    ['Best', () => page.click('#best'), () => page.click('#best')],
    ['soft selection', () => page.check('#soft'), () => page.uncheck('#soft')],
    ['soft radius', () => page.locator('#soft-radius').fill('77').then(() => page.locator('#soft-radius').press('Enter')),
      (s) => softRadius(s.soft.radius)],
    ['rows', () => page.locator('#rows').fill('5'), (s) => page.locator('#rows').fill(String(s.rows))],
  ];
  await page.keyboard.press('Control+s');
  await page.waitForFunction(() => /Saved/.test(document.getElementById('status').textContent));
  for (const [name, change, back] of settings) {
    const was = await state();
    await change();
    await idle();
    assert.deepEqual(await marked(), all(true), `after a change of ${name}`);
    await back(was);
    await idle();
    assert.deepEqual(await marked(), all(false), `after ${name} went back`);
  }
  // The easing of a keyframe (one set for it, both taken back after).
  await page.locator('#viewport').focus();
  await page.keyboard.press('k');
  await idle();
  await page.keyboard.press('Control+s');
  await page.waitForFunction(() => /Saved/.test(document.getElementById('status').textContent));
  await page.selectOption('#easing', 'hold');
  await idle();
  assert.deepEqual(await marked(), all(true), 'after a change of easing');
  await page.locator('#viewport').focus();
  await page.keyboard.press('Control+z');
  await idle();
  assert.deepEqual(await marked(), all(false), 'after the easing was undone');
  await page.keyboard.press('Control+z');
  await idle();
  const s = await state();
  assert.deepEqual(s.keyframes, []);
  // Vertex (3, 3) selected again (the grid change dropped the selection), as the tests below expect.
  const p33 = vertexPoint(await mesh(), s, 3, 3);
  const v33 = await toPage(s, p33.x, p33.y);
  await page.mouse.click(v33.x, v33.y);
  await idle();
});

test('shift adds a vertex to the selection and both move together', async () => {
  const s = await state();
  let m = await mesh();
  const a = vertexPoint(m, s, 3, 3);
  const b = vertexPoint(m, s, 3, 4);
  const other = vertexPoint(m, s, 5, 5);
  const pb = await toPage(s, b.x, b.y);
  await page.keyboard.down('Shift');
  await page.mouse.click(pb.x, pb.y);
  await page.keyboard.up('Shift');
  await idle();

  await drag(b, 0, 30, s);
  m = await mesh();
  near(vertexPoint(m, s, 3, 3).y, a.y + 30, 1.5, 'first selected vertex');
  near(vertexPoint(m, s, 3, 4).y, b.y + 30, 1.5, 'second selected vertex');
  near(vertexPoint(m, s, 5, 5).y, other.y, 0.01, 'an unselected vertex');
});

// The canvas pixels of a window rectangle, as [r, g, b] triples.
const canvasRect = (x, y, w, h) => page.locator('#window').evaluate((canvas, r) => {
  const { data } = canvas.getContext('2d').getImageData(r.x, r.y, r.w, r.h);
  return Array.from(data).filter((v, i) => i % 4 !== 3);
}, { x: Math.round(x), y: Math.round(y), w, h });

test('every vertex shows as a point unless the view option is off', async () => {
  const s = await state();
  assert.equal(s.points, true, 'on by default');
  // Vertex (1, 1) is not selected: only the point marks it; no edge passes
  // through the pixels diagonally beside it.
  const v = vertexPoint(await mesh(), s, 1, 1);
  const at = { x: Math.floor(v.x * s.zoom + s.panX) + 1, y: Math.floor(v.y * s.zoom + s.panY) + 1 };
  const withPoints = await canvasRect(at.x, at.y, 1, 1);
  await page.uncheck('#points');
  await idle();
  assert.equal((await state()).points, false);
  const without = await canvasRect(at.x, at.y, 1, 1);
  // The host's overlay draws the point light, inside the lattice's dark edge.
  assert.deepEqual(withPoints, [255, 255, 255], 'the point');
  assert.ok(Math.min(...without) < 155, `without the point: ${without}`);
  await page.check('#points');
  await idle();
  assert.deepEqual(await canvasRect(at.x, at.y, 1, 1), withPoints);
});

test('before and after: the button and B show the layer unwarped and back', async () => {
  const s = await state();
  const m = await mesh();
  // Where vertex (3, 3) was dragged to: the warped frame differs from the layer there.
  const v = vertexPoint(m, s, 3, 3);
  const rect = [v.x * s.zoom + s.panX - 30, v.y * s.zoom + s.panY - 30, 20, 20];
  const after = await canvasRect(...rect);
  await page.click('#before');
  await idle();
  assert.equal((await state()).before, true);
  assert.equal(await page.getAttribute('#before', 'aria-pressed'), 'true');
  const before = await canvasRect(...rect);
  assert.notDeepEqual(before, after, 'the layer unwarped');
  // The layer shows without the mesh: the frame at the default mesh would be the same picture.
  await page.locator('#viewport').focus();
  await page.keyboard.press('b');
  await idle();
  assert.equal((await state()).before, false);
  assert.deepEqual(await canvasRect(...rect), after, 'the warped frame again');
});

test('reset puts the whole mesh back on the even lattice, in one undo step', async () => {
  const s = await state();
  const edited = await mesh();
  await page.click('#reset');
  await idle();
  const m = await mesh();
  assert.equal(m.vertexRows, s.rows + 1);
  for (let r = 0; r <= s.rows; ++r) {
    for (let c = 0; c <= s.columns; ++c) {
      const p = m.vertices[r * m.vertexColumns + c];
      near(p.point[0], c / s.columns, 1e-6, `x of (${r}, ${c})`);
      near(p.point[1], r / s.rows, 1e-6, `y of (${r}, ${c})`);
      if (c < s.columns) near(p.right[0], (c + 1 / 3) / s.columns, 1e-6, `right handle of (${r}, ${c})`);
    }
  }
  // The reset frame is the layer itself, as the before view shows it.
  const v = vertexPoint(edited, s, 3, 3);
  const rect = [v.x * s.zoom + s.panX - 30, v.y * s.zoom + s.panY - 30, 20, 20];
  const reset = await canvasRect(...rect);
  await page.click('#before');
  await idle();
  assert.deepEqual(await canvasRect(...rect), reset);
  await page.click('#before');
  await page.keyboard.press('Control+z');
  await idle();
  assert.deepEqual(await mesh(), edited, 'undo brings the edit back');
});

// Window position of vertex (r, c) of the present mesh.
async function vertexOnWindow(r, c) {
  const s = await state();
  const v = vertexPoint(await mesh(), s, r, c);
  return { x: v.x * s.zoom + s.panX, y: v.y * s.zoom + s.panY };
}

// A drag on the canvas between two window points, with a modifier key held.
async function boxDrag(a, b, key) {
  const box = await page.locator('#viewport').boundingBox();
  if (key) await page.keyboard.down(key);
  await page.mouse.move(box.x + a.x, box.y + a.y);
  await page.mouse.down();
  await idle();
  await page.mouse.move(box.x + b.x, box.y + b.y, { steps: 6 });
  await page.mouse.up();
  if (key) await page.keyboard.up(key);
  await idle();
}

const sorted = (list) => list.map(([r, c]) => `${r},${c}`).sort();

test('box selection: a drag on empty space selects, Shift adds, Alt removes', async () => {
  const v11 = await vertexOnWindow(1, 1), v22 = await vertexOnWindow(2, 2), v13 = await vertexOnWindow(1, 3);
  const markAt = (p) => canvasRect(Math.floor(p.x) - 2, Math.floor(p.y) - 2, 1, 1);
  // The selection's marks are filled amber by the host's overlay.
  const amber = ([r, g, b]) => r > 200 && g > 120 && b < 60;
  const unmarked = await markAt(v11);
  // From between vertices (0, 0) and (1, 1) to between (2, 2) and (3, 3).
  await boxDrag({ x: v11.x - 15, y: v11.y - 15 }, { x: v22.x + 15, y: v22.y + 15 });
  assert.deepEqual(sorted((await state()).selection), sorted([[1, 1], [1, 2], [2, 1], [2, 2]]));
  assert.ok(amber(await markAt(v11)) && !amber(unmarked), 'the effect draws its mark on a vertex of the box');
  await boxDrag({ x: v13.x - 10, y: v13.y - 10 }, { x: v13.x + 10, y: v13.y + 10 }, 'Shift');
  assert.deepEqual(sorted((await state()).selection), sorted([[1, 1], [1, 2], [2, 1], [2, 2], [1, 3]]));
  await boxDrag({ x: v11.x - 10, y: v11.y - 10 }, { x: v11.x + 10, y: v11.y + 10 }, 'Alt');
  assert.deepEqual(sorted((await state()).selection), sorted([[1, 2], [2, 1], [2, 2], [1, 3]]));
  assert.deepEqual(await markAt(v11), unmarked, 'the removed vertex has no mark');

  // The effect drags the whole selection it was given.
  const s = await state();
  const before = await mesh();
  await drag(vertexPoint(before, s, 2, 2), 12, 0, s);
  const after = await mesh();
  for (const [r, c] of [[1, 2], [2, 1], [2, 2], [1, 3]]) {
    near(vertexPoint(after, s, r, c).x, vertexPoint(before, s, r, c).x + 12, 1.5, `selected (${r}, ${c})`);
  }
  near(vertexPoint(after, s, 1, 1).x, vertexPoint(before, s, 1, 1).x, 1e-3, 'the vertex taken out stays');
  await page.keyboard.press('Control+z');
  await idle();
});

test('reset of the selected vertices only, in one undo step', async () => {
  const s = await state();
  const before = await mesh();
  await drag(vertexPoint(before, s, 2, 2), 12, 9, s);
  const moved = await mesh();
  const selected = sorted((await state()).selection);
  assert.ok(selected.length > 0);
  await page.click('#reset-selected');
  await idle();
  const m = await mesh();
  for (const [r, c] of (await state()).selection) {
    near(m.vertices[r * m.vertexColumns + c].point[0], c / s.columns, 1e-6, `x of (${r}, ${c})`);
    near(m.vertices[r * m.vertexColumns + c].point[1], r / s.rows, 1e-6, `y of (${r}, ${c})`);
  }
  assert.deepEqual(m.vertices[3 * 8 + 3], moved.vertices[3 * 8 + 3], 'a vertex outside the selection stays');
  assert.deepEqual(sorted((await state()).selection), selected, 'the selection is kept');
  await page.keyboard.press('Control+z');
  await idle();
  assert.deepEqual(await mesh(), moved);
  await page.keyboard.press('Control+z');
  await idle();
  assert.deepEqual(await mesh(), before);
});

test('numeric fields move the selected vertex and its handles, each edit one undo step', async () => {
  const s = await state();
  const before = await mesh();
  const p = await toPage(s, ...Object.values(vertexPoint(before, s, 5, 2)));
  await page.mouse.click(p.x, p.y);
  await idle();
  assert.equal(await page.textContent('#vertex-title'), 'Vertex 5, 2');
  near(Number(await page.inputValue('#point-x')), vertexPoint(before, s, 5, 2).x, 0.01, 'the field shows the point');
  const old = await vertexOnWindow(5, 2);
  const around = [old.x - 20, old.y - 20, 40, 40];
  const frame = await canvasRect(...around);
  await page.fill('#point-x', '100');
  await page.press('#point-x', 'Enter');
  await idle();
  near(vertexPoint(await mesh(), s, 5, 2).x, 100, 1e-3, 'the point in layer pixels');
  await page.fill('#right-y', '250');
  await page.press('#right-y', 'Enter');
  await idle();
  const m = await mesh();
  near(vertexPoint(m, s, 5, 2, 'right').y, 250, 1e-3, 'the right handle');
  near(vertexPoint(m, s, 5, 2).x, 100, 1e-3, 'the point stays');
  assert.notDeepEqual(await canvasRect(...around), frame, 'the frame is rendered again');
  await page.keyboard.press('Control+z');
  await idle();
  near(vertexPoint(await mesh(), s, 5, 2, 'right').y, vertexPoint(before, s, 5, 2, 'right').y, 1e-3, 'undo: the handle');
  near(vertexPoint(await mesh(), s, 5, 2).x, 100, 1e-3, 'undo takes one edit back');
  await page.keyboard.press('Control+z');
  await idle();
  assert.deepEqual(await mesh(), before);
});

test('soft selection: a vertex drag takes its neighbours along, less with distance; a circle shows the radius', async () => {
  const s = await state();
  const before = await mesh();
  const radius = 120;
  await page.check('#soft');
  await page.fill('#soft-radius', String(radius));
  await page.press('#soft-radius', 'Enter');
  await idle();
  assert.deepEqual((await state()).soft, { on: true, radius });
  // A plain click selects vertex (2, 3) alone; the circle is drawn about it.
  const a = vertexPoint(before, s, 2, 3);
  const p = await toPage(s, a.x, a.y);
  await page.mouse.click(p.x, p.y);
  await idle();
  assert.deepEqual((await state()).selection, [[2, 3]]);
  const centre = await vertexOnWindow(2, 3);
  const onRing = [centre.x + radius * s.zoom * Math.SQRT1_2 - 2, centre.y + radius * s.zoom * Math.SQRT1_2 - 2, 5, 5];
  const ring = await canvasRect(...onRing);
  await page.uncheck('#soft');
  await idle();
  assert.notDeepEqual(await canvasRect(...onRing), ring, 'the circle leaves with soft selection off');
  await page.check('#soft');
  await idle();
  assert.deepEqual(await canvasRect(...onRing), ring, 'and comes back');

  const neighbour = await vertexOnWindow(2, 4);
  const around = [neighbour.x - 15, neighbour.y - 15, 30, 30];
  const frame = await canvasRect(...around);
  await drag(a, 30, 20, s);
  const m = await mesh();
  const moved = vertexPoint(m, s, 2, 3);
  const dx = moved.x - a.x, dy = moved.y - a.y;
  near(dx, 30, 1.5, 'the dragged vertex x');
  near(dy, 20, 1.5, 'the dragged vertex y');
  // Raised cosine of the distance from the selection where the drag began.
  for (const [r, c] of [[2, 4], [3, 3], [1, 2], [1, 3], [2, 2]]) {
    for (const which of ['point', 'left', 'up']) {
      const was = vertexPoint(before, s, r, c, which);
      const d = Math.hypot(vertexPoint(before, s, r, c).x - a.x, vertexPoint(before, s, r, c).y - a.y);
      assert.ok(d < radius, `(${r}, ${c}) is inside the radius`);
      const w = 0.5 * (1 + Math.cos((Math.PI * d) / radius));
      const now = vertexPoint(m, s, r, c, which);
      near(now.x, was.x + w * dx, 0.01, `${which} x of (${r}, ${c}), weight ${w.toFixed(3)}`);
      near(now.y, was.y + w * dy, 0.01, `${which} y of (${r}, ${c})`);
    }
  }
  for (const [r, c] of [[2, 5], [0, 0], [5, 3]]) {
    assert.deepEqual(m.vertices[r * 8 + c], before.vertices[r * 8 + c], `(${r}, ${c}) is outside the radius`);
  }
  assert.notDeepEqual(await canvasRect(...around), frame, 'the frame follows the neighbour');

  // The setting is saved with the project; the drag is one undo step.
  await page.keyboard.press('Control+s');
  await page.waitForFunction(() => /Saved/.test(document.getElementById('status').textContent));
  assert.deepEqual(JSON.parse(readFileSync(projectFile, 'utf8')).softSelection, { on: true, radius });
  await page.keyboard.press('Control+z');
  await idle();
  assert.deepEqual(await mesh(), before, 'undo puts every vertex back');
  await page.uncheck('#soft');
  await idle();
  assert.equal((await state()).soft.on, false);
});

test('keyframes at two times interpolate as time is scrubbed; undo and redo', async () => {
  // Zoomed in, so the window mapping is exercised too.
  await page.locator('#viewport').focus();
  const zoomBefore = (await state()).zoom;
  await page.keyboard.press('+');
  await idle();
  let s = await state();
  near(s.zoom, zoomBefore * Math.SQRT2, 1e-6, 'zoom after +');

  await page.keyboard.press('k');
  await idle();
  assert.deepEqual((await state()).keyframes, [0]);

  await page.locator('#time').fill('1');
  await idle();
  s = await state();
  assert.equal(s.time, 1);
  await page.locator('#viewport').focus();
  await page.keyboard.press('k');
  await idle();
  assert.deepEqual((await state()).keyframes, [0, 1]);

  // A vertex that stays inside the zoomed window.
  const m0 = await mesh();
  const start = vertexPoint(m0, s, 4, 2);
  await drag(start, 40, 0, s);
  const end = vertexPoint(await mesh(), s, 4, 2);
  near(end.x, start.x + 40, 1.5, 'vertex at the second keyframe');

  // Scrub with the mouse: from the thumb at 1 s back towards the start.
  const track = await page.locator('#time').boundingBox();
  const thumbAt = (t) => track.x + 8 + (t / s.duration) * (track.width - 16);
  const y = track.y + track.height / 2;
  await page.mouse.move(thumbAt(1), y);
  await page.mouse.down();
  await page.mouse.move(thumbAt(0.5), y, { steps: 8 });
  await page.mouse.up();
  await idle();
  const scrubbed = await state();
  assert.ok(scrubbed.time > 0.2 && scrubbed.time < 0.8, `scrubbed to ${scrubbed.time}`);
  assert.equal(Number(await page.inputValue('#time')), scrubbed.time, 'the slider shows the time');
  const mid = vertexPoint(await mesh(), scrubbed, 4, 2);
  near(mid.x, start.x + (end.x - start.x) * scrubbed.time, 1, 'the mesh between the keyframes');

  await page.keyboard.press(',');
  await idle();
  assert.equal((await state()).time, 0, ', goes to the previous keyframe');
  assert.equal(await page.inputValue('#time'), '0', 'the focused time slider follows');
  near(vertexPoint(await mesh(), s, 4, 2).x, start.x, 0.01, 'the first keyframe is unchanged');
  await page.keyboard.press('.');
  await idle();
  assert.equal((await state()).time, 1, '. goes to the next keyframe');

  await page.keyboard.press('Control+z');
  await idle();
  near(vertexPoint(await mesh(), s, 4, 2).x, start.x, 0.01, 'undo takes the drag back');
  await page.keyboard.press('Control+Shift+z');
  await idle();
  near(vertexPoint(await mesh(), s, 4, 2).x, end.x, 0.01, 'redo puts it back');
  await page.keyboard.press('Control+z');
  await page.keyboard.press('Control+z');
  await idle();
  assert.deepEqual((await state()).keyframes, [0], 'undo removes the second keyframe');
});

test('the saved keyframes render with lattifold animate, as the editor exports them', async () => {
  // Redo brings back the second keyframe and the drag made there.
  await page.keyboard.press('Control+y');
  await page.keyboard.press('Control+y');
  await idle();
  assert.deepEqual((await state()).keyframes, [0, 1]);
  await page.click('#save');
  await page.waitForFunction(() => /Saved/.test(document.getElementById('status').textContent));
  await page.click('#export');
  await page.waitForFunction(() => /Exported/.test(document.getElementById('status').textContent));
  const exported = (await page.textContent('#status')).replace('Exported ', '');
  assert.equal(exported, 'shot-frame-0024.png', 'the frame at 1 s, 24 frames a second');

  const out = path.join(work, 'frame-%04d.png');
  await run(lattifold, ['animate', layerFile, '-o', out, '--project', projectFile]);
  const frame = (n) => path.join(work, `frame-${String(n).padStart(4, '0')}.png`);
  assert.ok(existsSync(frame(24)) && !existsSync(frame(25)), 'frames up to the last keyframe');
  const same = async (a, b) => {
    try {
      await run('oiiotool', [a, b, '--diff', '--fail', '0', '--warn', '0']);
      return true;
    } catch {
      return false;
    }
  };
  assert.ok(await same(frame(24), path.join(work, exported)), 'frame 24 is the exported frame');
  assert.ok(!(await same(frame(0), frame(24))), 'the mesh moves between the keyframes');
});

// A digest of every pixel on the canvas.
const canvasDigest = () => page.locator('#window').evaluate((canvas) => {
  const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
  let h = 2166136261;
  for (let i = 0; i < data.length; ++i) h = Math.imul(h ^ data[i], 16777619) >>> 0;
  return h;
});

test('easing a keyframe shapes the way to the next one, alike in the editor, the project and render', async () => {
  const s = await state();
  assert.deepEqual(s.keyframes, [0, 1]);
  assert.deepEqual(s.easings, ['linear', 'linear']);
  const at = async (t) => {
    await page.evaluate((time) => setTime(time), t);
    await idle();
    return { m: await mesh(), canvas: await canvasDigest() };
  };
  const quarter = await at(0.25); // linear: the blend at a quarter
  assert.equal(await page.isDisabled('#easing'), true, 'no keyframe here');
  await at(0);
  assert.equal(await page.isDisabled('#easing'), false);
  await page.selectOption('#easing', 'ease-in');
  await idle();
  assert.deepEqual((await state()).easings, ['ease-in', 'linear']);
  // Ease-in at half the time is t squared: the same blend, the same pixels.
  const eased = await at(0.5);
  assert.deepEqual(eased.m, quarter.m, 'the mesh at 0.5 s is the blend at a quarter');
  assert.equal(eased.canvas, quarter.canvas, 'and so is the window');
  assert.notDeepEqual((await at(0.75)).m, quarter.m);

  await page.evaluate(() => setTime(0.5));
  await idle();
  await page.click('#save');
  await page.waitForFunction(() => /Saved/.test(document.getElementById('status').textContent));
  const project = JSON.parse(readFileSync(projectFile, 'utf8'));
  assert.equal(project.mesh.keyframes[0].easing, 'ease-in');
  assert.equal(project.mesh.keyframes[1].easing, undefined, 'linear is not written');
  await page.click('#export');
  await page.waitForFunction(() => /Exported shot-frame-0012/.test(document.getElementById('status').textContent));
  const rendered = path.join(work, 'eased-12.png');
  await run(lattifold, ['render', layerFile, '-o', rendered, '--project', projectFile, '--frame', '12']);
  await run('oiiotool', [rendered, path.join(work, 'shot-frame-0012.png'), '--diff', '--fail', '0', '--warn', '0']);

  await page.locator('#viewport').focus();
  await page.keyboard.press('Control+z');
  await idle();
  assert.deepEqual((await state()).easings, ['linear', 'linear'], 'undo takes the easing back');
  assert.notDeepEqual((await at(0.5)).m, quarter.m, 'linear again');
});

test('the Rows slider changes the grid; undo puts the slider back', async () => {
  const before = await windowBytes();
  await page.locator('#rows').fill('4');
  await idle();
  assert.equal((await state()).rows, 4);
  assert.notDeepEqual(await windowBytes(), before, 'the mesh is drawn on the new grid');
  // The slider keeps the focus, as it does after the user moved it.
  await page.keyboard.press('Control+z');
  await idle();
  assert.equal((await state()).rows, 7);
  assert.equal(await page.inputValue('#rows'), '7');
  assert.equal(await page.textContent('#rows-value'), '7');
});

test('the help overlay lists the shortcuts', async () => {
  await page.keyboard.press('?');
  assert.ok(await page.locator('#help').isVisible());
  assert.match(await page.locator('#help').innerText(), /Undo/);
  await page.keyboard.press('Escape');
  assert.ok(!(await page.locator('#help').isVisible()));
});

// The token cookie serves the editor's own page only: a page on another port
// of this machine, in the same browser (which sends the cookie along, without
// an Origin), cannot load the window. The editor's address bar no longer
// shows the token, and the page still works without it.
test('another page of this machine cannot use the editor\'s cookie', async () => {
  assert.doesNotMatch(page.url(), /token/, 'the token left the address bar');
  const other = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>elsewhere</title>');
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  // A browser of its own that opened the editor (and has its cookie).
  const context = await browser.newContext();
  const own = await context.newPage();
  await own.goto(`${base}?token=${token}`);
  await own.waitForFunction(() => window.lattifoldIdle && window.lattifoldIdle(), null, { timeout: 20000 });
  const elsewhere = await context.newPage();
  try {
    await elsewhere.goto(`http://127.0.0.1:${other.address().port}/`);
    // An image shows whether the answer was a picture (a script or fetch from
    // here cannot tell an answer from a refusal).
    const loaded = await elsewhere.evaluate((editor) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve('loaded');
      img.onerror = () => resolve('refused');
      img.src = `${editor}api/window.png`;
    }), base);
    assert.equal(loaded, 'refused', 'the window picture');
  } finally {
    await context.close();
    other.close();
  }
  // The editor's own page still works with its cookie.
  await page.reload();
  await idle();
  assert.ok((await windowBytes()).length > 0);
});

test('the page logged no errors', () => {
  assert.deepEqual(consoleErrors, []);
});
