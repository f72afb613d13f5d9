// The mesh as the page shows it over any picture, in headless Chromium on a
// server of its own: a layer of black, mid-grey and white bands, where
// inverted lines would vanish over the grey and a selected vertex's handle
// lines, lying on the lattice, would invert it back. And the reduced frames of
// a drag on a large zone plate, filtered as the resting view is.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, openPage, startEditor, stopEditor } from './browser.mjs';

const lattifold = process.env.LATTIFOLD_BIN;
const work = mkdtempSync(path.join(process.env.LATTIFOLD_WORK || os.tmpdir(), 'overlay-'));
const layerFile = path.join(work, 'bands.png');

let editor;
let browser;
let page;
const consoleErrors = [];

const api = (e, p, body) => fetch(new URL(p, e.base), body === undefined ? { headers: e.auth } : {
  method: 'POST', headers: { ...e.auth, 'Content-Type': 'application/json' }, body: JSON.stringify(body),
});
const state = async () => (await api(editor, '/api/state')).json();
const idle = () => page.waitForFunction(() => window.lattifoldIdle && window.lattifoldIdle(), null, { timeout: 20000 });

before(async () => {
  // Bands of 120 x 120: black, mid-grey, white.
  execFileSync('oiiotool', ['--pattern', 'constant:color=0,0,0', '120x120', '3',
    '--pattern', 'constant:color=0.5,0.5,0.5', '120x120', '3', '--pattern', 'constant:color=1,1,1', '120x120', '3',
    '--mosaic', '3x1', '-d', 'uint8', '-o', layerFile], { stdio: 'pipe' });
  editor = await startEditor(lattifold, [layerFile]);
  // Lattice lines every 60 layer pixels: at 60 over black, 180 over grey, 300 over white.
  await api(editor, '/api/params', { rows: 2, columns: 6 });
  browser = await launchBrowser();
  page = await openPage(browser, consoleErrors);
  await page.goto(editor.address);
  await idle();
});

after(async () => {
  await browser?.close();
  await stopEditor(editor?.server);
  rmSync(work, { recursive: true, force: true });
  assert.deepEqual(consoleErrors, []);
});

// The window pixels of the column through layer point (x, y), from two window
// pixels above to two below, or of the row through it, as [r, g, b] each.
async function across(s, [x, y], vertical) {
  const h = Math.floor(x * s.zoom + s.panX), v = Math.floor(y * s.zoom + s.panY);
  const r = vertical ? { x: h, y: v - 2, w: 1, h: 5 } : { x: h - 2, y: v, w: 5, h: 1 };
  return page.locator('#window').evaluate((canvas, q) => {
    const { data } = canvas.getContext('2d').getImageData(q.x, q.y, q.w, q.h);
    const out = [];
    for (let i = 0; i < data.length; i += 4) out.push([data[i], data[i + 1], data[i + 2]]);
    return out;
  }, r);
}

// The largest difference of a channel between two runs of pixels.
const margin = (a, b) => Math.max(...a.flatMap((p, i) => p.map((c, k) => Math.abs(c - b[i][k]))));

// Places on the lattice lines, away from the vertices: a vertical line over
// each band, and the horizontal one through the middle row over each.
const lines = {
  'black, vertical': [[60, 30], false], 'grey, vertical': [[180, 90], false], 'white, vertical': [[300, 30], false],
  'black, horizontal': [[30, 60], true], 'grey, horizontal': [[150, 60], true], 'white, horizontal': [[330, 60], true],
};
// The right handle's line of vertex (1, 3), at (180, 60) over the grey: it
// lies on the horizontal lattice line.
const handleLine = [[190, 60], true];

async function look(places) {
  const s = await state();
  const out = {};
  for (const [name, [at, vertical]] of Object.entries(places)) out[name] = await across(s, at, vertical);
  return out;
}

async function setView(change) {
  await change();
  await idle();
}

test('the lattice and a selected vertex\'s handle lines show over black, mid-grey and white', async () => {
  const places = { ...lines, handle: handleLine };
  await setView(() => page.click('#before'));
  const plain = await look(places);
  await setView(() => page.click('#before'));
  const s = await state();
  assert.equal(s.overlay, 'contrast', 'the contrasted overlay by default');
  await page.mouse.click(...Object.values(await page.locator('#window').evaluate((canvas, p) => {
    const r = canvas.getBoundingClientRect();
    return { x: r.left + p.x + 0.5, y: r.top + p.y + 0.5 };
  }, { x: Math.floor(180 * s.zoom + s.panX), y: Math.floor(60 * s.zoom + s.panY) })));
  await idle();
  assert.deepEqual((await state()).selection, [[1, 3]]);
  const shown = await look(places);
  for (const name of Object.keys(places)) {
    assert.ok(margin(shown[name], plain[name]) >= 100, `${name}: ${JSON.stringify(shown[name])} over ${JSON.stringify(plain[name])}`);
  }
  // The handle's line is the selection's amber, not the lattice's white.
  assert.ok(shown.handle.some(([r, g, b]) => r > 200 && g > 120 && b < 60), JSON.stringify(shown.handle));

  // Half the opacity, half the difference; none, the plain picture.
  await setView(() => page.locator('#overlay-opacity').fill('50'));
  assert.equal((await state()).overlayOpacity, 0.5);
  const half = await look(lines);
  for (const name of Object.keys(lines)) {
    const ratio = margin(half[name], plain[name]) / margin(shown[name], plain[name]);
    assert.ok(ratio > 0.4 && ratio < 0.6, `${name} at half opacity: ${ratio}`);
  }
  await setView(() => page.locator('#overlay-opacity').fill('0'));
  assert.deepEqual(await look(places), plain);
  await setView(() => page.locator('#overlay-opacity').fill('100'));

  // The effect's own drawing is there as ever: inverted, so over grey the
  // lattice barely shows and the handle's line cancels the lattice's.
  await setView(() => page.selectOption('#overlay', 'effect'));
  assert.equal((await state()).overlay, 'effect');
  const inverted = await look(places);
  assert.ok(margin(inverted['grey, vertical'], plain['grey, vertical']) <= 2, 'inverted grey');
  assert.deepEqual(inverted.handle, plain.handle, 'two inversions');
  assert.ok(margin(inverted['black, vertical'], plain['black, vertical']) >= 250, 'inverted black');
  await setView(() => page.selectOption('#overlay', 'contrast'));
});

// Peak signal-to-noise ratio of two pictures, as oiiotool measures it.
function psnr(a, b) {
  let output = '';
  try {
    output = execFileSync('oiiotool', [a, b, '--diff'], { stdio: 'pipe' }).toString();
  } catch (err) {
    output = String(err.stdout); // it fails when the pictures differ
  }
  const m = /Peak SNR = *([0-9.]+|inf)/.exec(output);
  assert.ok(m, output);
  return m[1] === 'inf' ? Infinity : Number(m[1]);
}

test('while a vertex drags on a large zone plate, the reduced frame is filtered as the resting view is', async () => {
  // A zone plate of 2049 x 2049 (over four million pixels: a drag renders it
  // at a third): rings up to the layer's Nyquist frequency at the corners.
  const n = 2049, k = Math.PI / (2 * n);
  const ppm = Buffer.alloc(n * n * 3);
  for (let y = 0; y < n; ++y) {
    for (let x = 0; x < n; ++x) {
      ppm.fill(Math.round(127.5 + 127.5 * Math.cos(k * ((x - n / 2) ** 2 + (y - n / 2) ** 2))), (y * n + x) * 3,
        (y * n + x) * 3 + 3);
    }
  }
  const zone = path.join(work, 'zone.png');
  writeFileSync(path.join(work, 'zone.ppm'), Buffer.concat([Buffer.from(`P6 ${n} ${n} 255\n`), ppm]));
  execFileSync('oiiotool', [path.join(work, 'zone.ppm'), '-d', 'uint8', '-o', zone], { stdio: 'pipe' });
  const w = 600;
  const reference = path.join(work, 'reference.png');
  execFileSync('oiiotool', [zone, '--resize:filter=lanczos3', `${w}x${w}`, '-o', reference], { stdio: 'pipe' });
  const plate = await startEditor(lattifold, [zone]);
  try {
    // The layer fills the window; no overlay over it.
    await api(plate, '/api/view', { width: w, height: w, zoom: w / n, panX: 0, panY: 0, points: false,
      overlayOpacity: 0 });
    const view = async (name) => {
      const file = path.join(work, `${name}.png`);
      writeFileSync(file, Buffer.from(await (await api(plate, '/api/window.png')).arrayBuffer()));
      return psnr(file, reference);
    };
    // A press on vertex (3, 3) and a drag step that does not move it.
    const at = { x: Math.round((3 / 7) * w), y: Math.round((3 / 7) * w), modifiers: [] };
    await api(plate, '/api/event', { type: 'down', ...at });
    const step = await (await api(plate, '/api/event', { type: 'drag', ...at })).json();
    assert.equal(step.frameScale, 3, 'the reduced frame');
    const dragging = await view('dragging');
    await api(plate, '/api/event', { type: 'up', ...at });
    const resting = await view('resting');
    assert.ok(dragging >= resting - 3, `dragging ${dragging} dB, resting ${resting} dB`);
  } finally {
    await stopEditor(plate.server);
  }
});
