// A plate sequence in the editor, on a server of its own: the timeline runs
// over the plate's frames 1001-1003 from its first, and scrubbing shows each
// plate frame under the warp.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, openPage, startEditor, stopEditor } from './browser.mjs';

const lattifold = process.env.LATTIFOLD_BIN;
const work = mkdtempSync(path.join(process.env.LATTIFOLD_WORK || os.tmpdir(), 'plate-'));
const [width, height] = [140, 84];
// Plate frame n is one flat colour: red steps up with the frame.
const red = (n) => (n - 1000) * 0.25;

let server;
let base;
let auth;
let browser;
let page;
const consoleErrors = [];

const state = async () => (await fetch(new URL('/api/state', base), { headers: auth })).json();
const idle = () => page.waitForFunction(() => window.lattifoldIdle && window.lattifoldIdle(), null, { timeout: 20000 });

// The window's colour in the middle of the grid's first cell, clear of the mesh's drawing.
async function shownRed() {
  const s = await state();
  const at = { x: Math.floor((0.5 / 7) * width * s.zoom + s.panX), y: Math.floor((0.5 / 7) * height * s.zoom + s.panY) };
  return page.locator('#window').evaluate((canvas, p) => canvas.getContext('2d').getImageData(p.x, p.y, 1, 1).data[0], at);
}

before(async () => {
  for (const n of [1001, 1002, 1003])
    execFileSync('oiiotool', ['--pattern', `constant:color=${red(n)},0.5,0.1`, `${width}x${height}`, '3',
      '-d', 'uint8', '-o', path.join(work, `shot.${n}.png`)], { stdio: 'pipe' });
  const started = await startEditor(lattifold, [path.join(work, 'shot.####.png')]);
  ({ server, base, auth } = started);
  browser = await launchBrowser();
  page = await openPage(browser, consoleErrors);
  await page.goto(started.address);
  await idle();
});

after(async () => {
  await browser?.close();
  await stopEditor(server);
  rmSync(work, { recursive: true, force: true });
});

test('the timeline runs over the plate frames, and scrubbing shows each one', async () => {
  const s = await state();
  assert.equal(s.plate.first, 1001);
  assert.equal(s.plate.last, 1003);
  assert.equal(s.time, 1001 / s.frameRate, 'the plate\'s first frame is shown first');
  const slider = page.locator('#time');
  assert.equal(Number(await slider.getAttribute('min')), s.plate.start);
  for (const n of [1001, 1002, 1003]) {
    if (n > 1001) {
      await slider.focus();
      await page.keyboard.press('ArrowRight');
      await idle();
    }
    const now = await state();
    assert.equal(now.plate.frame, n);
    assert.match(await page.textContent('#time-value'), new RegExp(`\\(${n}\\)\\s+shot\\.${n}\\.png`));
    const shown = await shownRed();
    assert.ok(Math.abs(shown - Math.round(red(n) * 255)) <= 1, `frame ${n}: red ${shown}`);
  }
  // Home goes back to the plate's first frame, not to time 0.
  await page.locator('#viewport').focus();
  await page.keyboard.press('Home');
  await idle();
  assert.equal((await state()).plate.frame, 1001);
  assert.ok(Math.abs((await shownRed()) - 64) <= 1);
});

test('export writes the plate frame shown, as render draws it', async () => {
  await page.locator('#time').focus();
  await page.keyboard.press('ArrowRight');
  await idle();
  assert.equal((await state()).plate.frame, 1002);
  await page.click('#save');
  await page.waitForFunction(() => /Saved/.test(document.getElementById('status').textContent));
  await page.click('#export');
  await page.waitForFunction(() => /Exported/.test(document.getElementById('status').textContent));
  const exported = path.join(work, (await page.textContent('#status')).replace('Exported ', ''));
  const rendered = path.join(work, 'rendered.png');
  execFileSync(lattifold, ['render', path.join(work, 'shot.1002.png'), '-o', rendered, '--project',
    path.join(work, 'shot.lattifold'), '--frame', '1002'], { stdio: 'pipe' });
  execFileSync('oiiotool', [rendered, exported, '--diff', '--fail', '0', '--warn', '0'], { stdio: 'pipe' });
});

test('the plate page logged no errors, and its editor stops cleanly', async () => {
  assert.deepEqual(consoleErrors, []);
  const exited = new Promise((resolve) => server.on('exit', (code, signal) => resolve({ code, signal })));
  server.kill('SIGTERM');
  assert.deepEqual(await exited, { code: 0, signal: null });
});
