// A float layer in the editor, on a server of its own: a half-float OpenEXR
// with a highlight, a mid grey and a negative band is shown clamped to the
// display, and the saved project and the exported frame keep float.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, openPage, startEditor } from './browser.mjs';

const lattifold = process.env.LATTIFOLD_BIN;
const work = mkdtempSync(path.join(process.env.LATTIFOLD_WORK || os.tmpdir(), 'float-'));
const layerFile = path.join(work, 'plate.exr');
const projectFile = path.join(work, 'plate.lattifold');
// Three bands across: red 4, 0.5 and -1; green 0.25 and blue 2 throughout, opaque.
const bands = [4, 0.5, -1];
const [width, height] = [330, 180];

let server;
let base;
let auth;
let browser;
let page;
const consoleErrors = [];

const oiio = (...args) => execFileSync('oiiotool', args, { stdio: 'pipe' }).toString();
const state = async () => (await fetch(new URL('/api/state', base), { headers: auth })).json();
const idle = () => page.waitForFunction(() => window.lattifoldIdle && window.lattifoldIdle(), null, { timeout: 20000 });

async function startFloatEditor() {
  const started = await startEditor(lattifold, [layerFile, '--project', projectFile]);
  ({ server, base, auth } = started);
  return started.address;
}

before(async () => {
  oiio('--pattern', `constant:color=${bands[0]},0.25,2,1`, `${width}x${height}`, '4',
    `--fill:color=${bands[1]},0.25,2,1`, `110x${height}+110+0`,
    `--fill:color=${bands[2]},0.25,2,1`, `110x${height}+220+0`,
    '--chnames', 'R,G,B,A', '-d', 'half', '-o', layerFile);
  const address = await startFloatEditor();
  browser = await launchBrowser();
  page = await openPage(browser, consoleErrors);
  await page.goto(address);
  await idle();
});

after(async () => {
  await browser?.close();
  if (server && server.exitCode === null) {
    const exited = new Promise((resolve) => server.on('exit', resolve));
    server.kill('SIGTERM');
    await exited;
  }
  rmSync(work, { recursive: true, force: true });
});

test('the float layer is shown clamped to the display', async () => {
  const s = await state();
  assert.deepEqual(s.layer, { width, height });
  // The middle of a cell of the default 7 x 7 grid in each band, clear of the mesh's drawing.
  const shown = [];
  for (const x of [0.5 / 7, 3.5 / 7, 6.5 / 7]) {
    const at = { x: Math.floor(x * width * s.zoom + s.panX), y: Math.floor((0.5 / 7) * height * s.zoom + s.panY) };
    shown.push(await page.locator('#window').evaluate((canvas, p) =>
      Array.from(canvas.getContext('2d').getImageData(p.x, p.y, 1, 1).data.slice(0, 3)), at));
  }
  // Red 4 and blue 2 at full scale, 0.5 half way, -1 at 0; green 0.25 a quarter.
  const expected = [[255, 64, 255], [128, 64, 255], [0, 64, 255]];
  shown.forEach((rgb, band) => rgb.forEach((v, c) =>
    assert.ok(Math.abs(v - expected[band][c]) <= 1, `band ${band} channel ${c}: ${v}, not ${expected[band][c]}`)));
});

test('save and export keep float: the exported frame is half with its highlight and negative', async () => {
  // A vertex moved, so that the frame is a warp and not the layer itself.
  await page.locator('#viewport').focus();
  const s = await state();
  const box = await page.locator('#viewport').boundingBox();
  const from = { x: box.x + (3 / 7) * width * s.zoom + s.panX + 0.5, y: box.y + (3 / 7) * height * s.zoom + s.panY + 0.5 };
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x + 12 * s.zoom, from.y + 7 * s.zoom, { steps: 8 });
  await page.mouse.up();
  await idle();
  await page.click('#save');
  await page.waitForFunction(() => /Saved/.test(document.getElementById('status').textContent));
  await page.click('#export');
  await page.waitForFunction(() => /Exported/.test(document.getElementById('status').textContent));
  const exported = path.join(work, (await page.textContent('#status')).replace('Exported ', ''));
  assert.match(path.basename(exported), /\.exr$/);
  assert.match(oiio('--info', exported), /4 channel, half openexr/);
  const stats = oiio(exported, '--printstats');
  assert.match(stats, /Stats Max: 4\.0+ /, 'the highlight');
  assert.match(stats, /Stats Min: -1\.0+ /, 'the negative');
  // The saved project renders the exported frame.
  const rendered = path.join(work, 'rendered.exr');
  execFileSync(lattifold, ['render', layerFile, '-o', rendered, '--project', projectFile], { stdio: 'pipe' });
  assert.ok(existsSync(rendered));
  assert.match(oiio('--info', rendered), /half openexr/);
  oiio(rendered, exported, '--diff', '--fail', '0', '--warn', '0');
});

test('the float page logged no errors, and its editor stops cleanly', async () => {
  assert.deepEqual(consoleErrors, []);
  const exited = new Promise((resolve) => server.on('exit', (code, signal) => resolve({ code, signal })));
  server.kill('SIGTERM');
  assert.deepEqual(await exited, { code: 0, signal: null });
});
