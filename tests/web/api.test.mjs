// The editor's JSON API as scripts use it: malformed requests are refused with
// 400 and a message, nothing reaches a file the server was not started with,
// and the server keeps answering afterwards.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const base = process.env.LATTIFOLD_URL;
// The run's secret from the address the editor printed; every API request carries it.
const token = process.env.LATTIFOLD_TOKEN;
const auth = { 'X-Lattifold-Token': token };

async function request(method, path, body, headers = auth) {
  const init = { method, headers };
  if (body !== undefined) {
    init.body = typeof body === 'string' ? body : JSON.stringify(body);
    init.headers = { 'Content-Type': 'application/json', ...headers };
  }
  const res = await fetch(new URL(path, base), init);
  const text = await res.text();
  let json = null;
  try { json = JSON.parse(text); } catch { /* not JSON */ }
  return { status: res.status, json, text, type: res.headers.get('content-type') || '', headers: res.headers };
}

test('state describes the session', async () => {
  const { status, json } = await request('GET', '/api/state');
  assert.equal(status, 200);
  for (const key of ['time', 'rows', 'columns', 'quality', 'best', 'zoom', 'panX', 'panY', 'keyframes']) {
    assert.ok(key in json, `state has ${key}`);
  }
  assert.deepEqual(json.layer, { width: 640, height: 360 });
  assert.ok(json.window.width > 0 && json.window.height > 0);
  // The ranges the module declared, for the page's sliders.
  assert.deepEqual(json.sliders, { rows: { min: 1, max: 31 }, columns: { min: 1, max: 31 }, quality: { min: 1, max: 10 } });
});

test('malformed requests get 400 with an error', async () => {
  const cases = [
    ['not JSON', '/api/params', '{"rows": '],
    ['not an object', '/api/params', '[1, 2]'],
    ['unknown field', '/api/params', { rows: 3, colour: 'red' }],
    ['rows as a string', '/api/params', { rows: '7' }],
    ['rows fractional', '/api/params', { rows: 2.5 }],
    ['rows too small', '/api/params', { rows: 0 }],
    ['columns too large', '/api/params', { columns: 32 }],
    ['quality too large', '/api/params', { quality: 11 }],
    ['best not boolean', '/api/params', { best: 1 }],
    ['negative time', '/api/params', { time: -1 }],
    ['huge time', '/api/params', { time: 1e300 }],
    ['event without type', '/api/event', { x: 1, y: 1 }],
    ['event of unknown type', '/api/event', { type: 'click', x: 1, y: 1 }],
    ['event without x', '/api/event', { type: 'move', y: 1 }],
    ['event x beyond 16 bits', '/api/event', { type: 'move', x: 40000, y: 1 }],
    ['event x a string', '/api/event', { type: 'move', x: '3', y: 1 }],
    ['unknown modifier', '/api/event', { type: 'move', x: 1, y: 1, modifiers: ['control'] }],
    ['modifiers not a list', '/api/event', { type: 'move', x: 1, y: 1, modifiers: 'shift' }],
    ['zoom zero', '/api/view', { zoom: 0 }],
    ['zoom not a number', '/api/view', { zoom: 'big' }],
    ['pan too far', '/api/view', { panX: 1e9 }],
    ['window too large', '/api/view', { width: 100000 }],
    ['keyframe without action', '/api/keyframe', { time: 0 }],
    ['keyframe with unknown action', '/api/keyframe', { time: 0, action: 'toggle' }],
    ['keyframe without time', '/api/keyframe', { action: 'set' }],
    ['easing unknown', '/api/keyframe', { time: 0, action: 'ease', easing: 'bounce' }],
    ['easing missing', '/api/keyframe', { time: 0, action: 'ease' }],
    ['move without a time to go to', '/api/keyframe', { time: 0, action: 'move' }],
    ['move to a negative time', '/api/keyframe', { time: 0, action: 'move', to: -1 }],
    ['ghosts not boolean', '/api/view', { ghosts: 1 }],
    ['overlay unknown', '/api/view', { overlay: 'xor' }],
    ['overlay opacity above 1', '/api/view', { overlayOpacity: 1.5 }],
    ['frame rate zero', '/api/timeline', { frameRate: 0 }],
    ['first frame negative', '/api/timeline', { first: -1 }],
    ['last frame a fraction', '/api/timeline', { last: 2.5 }],
    ['soft radius zero', '/api/params', { softRadius: 0 }],
    ['soft not boolean', '/api/params', { soft: 'yes' }],
    ['save naming a file', '/api/save', { file: '/tmp/elsewhere.lattifold' }],
    ['export naming a file', '/api/export', { path: '../../etc/passwd' }],
    ['undo with fields', '/api/undo', { steps: 3 }],
  ];
  const before = (await request('GET', '/api/state')).json;
  for (const [name, path, body] of cases) {
    const { status, json } = await request('POST', path, body);
    assert.equal(status, 400, `${name}: status`);
    assert.equal(typeof json?.error, 'string', `${name}: error message`);
    assert.ok(json.error.length > 0, `${name}: error message`);
  }
  const after = (await request('GET', '/api/state')).json;
  assert.deepEqual(after, before, 'refused requests change nothing');
});

// node:http, since fetch will not send a Host header of our choosing.
function rawRequest(method, path, headers, body = '') {
  return new Promise((resolve, reject) => {
    const req = http.request(new URL(path, base), { method, headers: { ...auth, ...headers } }, (res) => {
      let text = '';
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, json: JSON.parse(text) }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('requests from other pages and other host names are refused', async () => {
  const own = new URL(base).host;
  const json = 'application/json';
  const cases = [
    ['another page', 'POST', { Host: own, Origin: 'http://evil.example', 'Content-Type': json }, 403],
    ['another port', 'POST', { Host: own, Origin: 'http://127.0.0.1:1', 'Content-Type': json }, 403],
    ['a rebound name', 'GET', { Host: `evil.example:${new URL(base).port}` }, 400],
    ['a form post', 'POST', { Host: own, 'Content-Type': 'text/plain' }, 400],
    ['no content type', 'POST', { Host: own }, 400],
    ['a content type that only begins as JSON', 'POST', { Host: own, 'Content-Type': 'application/jsonx' }, 400],
  ];
  for (const [name, method, headers, expected] of cases) {
    const path = method === 'POST' ? '/api/keyframe' : '/api/state';
    const res = await rawRequest(method, path, headers, method === 'POST' ? '{"time": 2, "action": "set"}' : '');
    assert.equal(res.status, expected, name);
    assert.equal(typeof res.json.error, 'string', name);
  }
  assert.deepEqual((await request('GET', '/api/state')).json.keyframes, [], 'nothing was set');
  const ok = await rawRequest('GET', '/api/state', { Host: `localhost:${new URL(base).port}`, Origin: `http://localhost:${new URL(base).port}` });
  assert.equal(ok.status, 200, 'the page itself, by any of the machine\'s names');
});

test('API requests need the run\'s token, in the query, a header or the page\'s cookie', async () => {
  const cookieName = `lattifold-token-${new URL(base).port}`;
  const cases = [
    ['no token', '/api/state', {}, 403],
    ['a wrong token', '/api/state', { 'X-Lattifold-Token': token.replace(/./, (c) => (c === '0' ? '1' : '0')) }, 403],
    ['a wrong cookie', '/api/state', { Cookie: `${cookieName}=0` }, 403],
    ['another port\'s cookie', '/api/state', { Cookie: `lattifold-token-1=${token}` }, 403],
    ['a token in the query', `/api/state?token=${token}`, {}, 200],
    ['the header', '/api/state', auth, 200],
    ['the cookie from the editor\'s page', '/api/state',
      { Cookie: `other=1; ${cookieName}=${token}`, 'Sec-Fetch-Site': 'same-origin' }, 200],
    ['the cookie from another port of this machine', '/api/window.png',
      { Cookie: `${cookieName}=${token}`, 'Sec-Fetch-Site': 'same-site' }, 403],
    ['the cookie, the page unknown', '/api/mesh', { Cookie: `${cookieName}=${token}` }, 403],
  ];
  for (const [name, path, headers, expected] of cases) {
    const res = await request('GET', path, undefined, headers);
    assert.equal(res.status, expected, name);
    if (expected !== 200) assert.match(res.json.error, /token/, name);
  }
  // The page itself needs no token; opened with it, it gets the cookie.
  assert.equal((await request('GET', '/', undefined, {})).status, 200);
  assert.equal((await request('GET', '/', undefined, {})).headers.get('set-cookie'), null);
  const page = await request('GET', `/?token=${token}`, undefined, {});
  assert.match(page.headers.get('set-cookie'), new RegExp(`^${cookieName}=${token}; Path=/; HttpOnly; SameSite=Strict`));
});

test('multi-range requests are refused', async () => {
  const many = 'bytes=' + Array(300).fill('0-100000').join(',');
  const res = await request('GET', '/api/window.png', undefined, { ...auth, Range: many });
  assert.equal(res.status, 416);
  assert.match(res.json.error, /ranges/);
  assert.ok(res.text.length < 100, 'the refusal is not cut into the ranges');
  const one = await request('GET', '/api/state', undefined, { ...auth, Range: 'bytes=0-10' });
  assert.ok(one.status === 200 || one.status === 206, 'one range is served');
});

test('request bodies are limited', async () => {
  const big = JSON.stringify({ rows: 3, pad: 'x'.repeat(200 * 1024) });
  const { status } = await request('POST', '/api/params', big);
  assert.equal(status, 413);
  assert.equal((await request('GET', '/api/state')).json.rows, 7);
});

test('only the page is served: no path reaches the disk', async () => {
  const page = await request('GET', '/');
  assert.equal(page.status, 200);
  assert.match(page.type, /text\/html/);
  assert.match(page.text, /<script src="editor.js">/);
  assert.match(page.headers.get('content-security-policy'), /default-src 'self'.*frame-ancestors 'none'/);
  assert.equal(page.headers.get('referrer-policy'), 'no-referrer', 'the address, token and all, goes nowhere');
  for (const path of ['/editor.js', '/editor.css', '/index.html']) {
    assert.equal((await request('GET', path)).status, 200, path);
  }
  for (const path of ['/etc/passwd', '/../../etc/passwd', '/%2e%2e/%2e%2e/etc/passwd', '/api/../../etc/passwd',
    '/web/index.html', '/api/nothing', '/api/%ff%fe']) {
    const res = await request('GET', path);
    assert.equal(res.status, 404, path);
    assert.doesNotMatch(res.text, /root:/, path);
  }
});

test('removing a keyframe or setting its easing where there is none is refused', async () => {
  for (const body of [{ time: 7, action: 'remove' }, { time: 7, action: 'ease', easing: 'hold' }]) {
    const { status, json } = await request('POST', '/api/keyframe', body);
    assert.equal(status, 409, body.action);
    assert.match(json.error, /keyframe/);
  }
});

test('images and the mesh are served', async () => {
  const png = await fetch(new URL('/api/window.png', base), { headers: auth });
  assert.equal(png.status, 200);
  const bytes = new Uint8Array(await png.arrayBuffer());
  assert.deepEqual([...bytes.slice(1, 4)], [0x50, 0x4e, 0x47]);
  const state = (await request('GET', '/api/state')).json;
  const view = new DataView(bytes.buffer);
  assert.equal(view.getUint32(16), state.window.width);
  assert.equal(view.getUint32(20), state.window.height);

  // The raw window is the same picture: RGBA, opaque, as the PNG holds it.
  const raw = await fetch(new URL('/api/window.rgba', base), { headers: auth });
  assert.equal(raw.status, 200);
  const { width, height } = state.window;
  assert.equal(Number(raw.headers.get('X-Lattifold-Width')), width);
  assert.equal(Number(raw.headers.get('X-Lattifold-Height')), height);
  assert.match(raw.headers.get('Server-Timing') || '', /draw;dur=/);
  const rgba = new Uint8Array(await raw.arrayBuffer());
  assert.equal(rgba.length, width * height * 4);
  const work = mkdtempSync(path.join(tmpdir(), 'lattifold-raw-'));
  const rgb = Buffer.alloc(width * height * 3);
  for (let i = 0, j = 0; i < rgba.length; i += 4, j += 3) {
    assert.equal(rgba[i + 3], 255);
    rgb[j] = rgba[i]; rgb[j + 1] = rgba[i + 1]; rgb[j + 2] = rgba[i + 2];
  }
  writeFileSync(path.join(work, 'raw.ppm'), Buffer.concat([Buffer.from(`P6 ${width} ${height} 255\n`), rgb]));
  writeFileSync(path.join(work, 'window.png'), bytes);
  execFileSync('oiiotool', [path.join(work, 'raw.ppm'), path.join(work, 'window.png'), '--diff', '--fail', '0', '--warn', '0'],
    { stdio: 'pipe' });
  rmSync(work, { recursive: true });

  // Since a picture it sent, the server sends the rectangle that changed; put
  // over that picture it makes the new one.
  const rawAt = async (since) => {
    const res = await fetch(new URL(`/api/window.rgba${since === undefined ? '' : `?since=${since}`}`, base), { headers: auth });
    return { version: Number(res.headers.get('X-Lattifold-Version')),
      rect: res.headers.get('X-Lattifold-Rect').split(',').map(Number), pixels: new Uint8Array(await res.arrayBuffer()) };
  };
  const first = await rawAt();
  assert.deepEqual(first.rect, [0, 0, width, height]);
  assert.deepEqual((await rawAt(first.version)).rect.slice(2), [0, 0], 'nothing changed');
  // A small drag of a vertex in the middle changes the picture around it.
  const at = { x: Math.round((3 / 7) * width), y: Math.round((3 / 7) * height) };
  for (const [type, dx] of [['down', 0], ['drag', 3], ['up', 3]])
    await request('POST', '/api/event', { type, x: at.x + dx, y: at.y, modifiers: [] });
  const next = await rawAt(first.version);
  const [x, y, w, h] = next.rect;
  assert.ok(w > 0 && h > 0 && w * h < width * height, `a part changed: ${next.rect}`);
  const patched = first.pixels.slice();
  for (let row = 0; row < h; ++row)
    patched.set(next.pixels.subarray(row * w * 4, (row + 1) * w * 4), ((y + row) * width + x) * 4);
  assert.deepEqual(patched, (await rawAt()).pixels);
  assert.deepEqual((await rawAt(first.version - 1)).rect, [0, 0, width, height], 'another picture: all of it');
  await request('POST', '/api/undo', {});

  // An event asked with its picture is answered with the window it leaves: the
  // rectangle changed over the picture the page names (its base), the event's
  // own answer beside it; the same pixels a window request gets afterwards.
  const shown = await rawAt();
  const event = async (type, dx, since) => {
    const res = await fetch(new URL(`/api/event?picture=rgba&since=${since}`, base), { method: 'POST',
      headers: { ...auth, 'Content-Type': 'application/json' }, body: JSON.stringify({ type, x: at.x + dx, y: at.y }) });
    assert.equal(res.status, 200);
    return { res, answer: JSON.parse(res.headers.get('X-Lattifold-Answer') || 'null') };
  };
  let step = await event('down', 0, shown.version);
  let picture = { version: Number(step.res.headers.get('X-Lattifold-Version')),
    rect: step.res.headers.get('X-Lattifold-Rect').split(',').map(Number), pixels: new Uint8Array(await step.res.arrayBuffer()) };
  assert.equal(step.answer.handled, true);
  assert.equal(Number(step.res.headers.get('X-Lattifold-Base')), shown.version);
  step = await event('drag', 4, picture.version);
  assert.equal(step.answer.version, Number(step.res.headers.get('X-Lattifold-Version')));
  assert.equal(Number(step.res.headers.get('X-Lattifold-Base')), picture.version, 'over the picture of the press');
  const [ex, ey, ew, eh] = step.res.headers.get('X-Lattifold-Rect').split(',').map(Number);
  assert.ok(ew > 0 && eh > 0, 'the drag changed the picture');
  const over = shown.pixels.slice();
  for (const [[rx, ry, rw], pixels] of [[picture.rect, picture.pixels], [[ex, ey, ew], new Uint8Array(await step.res.arrayBuffer())]]) {
    for (let row = 0; row * rw * 4 < pixels.length; ++row)
      over.set(pixels.subarray(row * rw * 4, (row + 1) * rw * 4), ((ry + row) * width + rx) * 4);
  }
  assert.deepEqual(over, (await rawAt()).pixels, 'the pictures in the answers make the window');
  // A move draws nothing: its answer is the event's alone.
  const move = await fetch(new URL('/api/event?picture=rgba', base), { method: 'POST',
    headers: { ...auth, 'Content-Type': 'application/json' }, body: JSON.stringify({ type: 'move', x: 1, y: 1 }) });
  assert.match(move.headers.get('content-type'), /json/);
  const moved = await move.json();
  assert.equal(typeof moved.cursor, 'number');
  assert.equal(moved.cursorStyle, 'default', 'the page is told which pointer to show');
  const wrong = await fetch(new URL('/api/event?picture=png', base), { method: 'POST',
    headers: { ...auth, 'Content-Type': 'application/json' }, body: JSON.stringify({ type: 'up', x: at.x + 4, y: at.y }) });
  assert.equal(wrong.status, 400);
  await request('POST', '/api/event', { type: 'up', x: at.x + 4, y: at.y });
  await request('POST', '/api/undo', {});

  const controls = await fetch(new URL('/api/controls.png', base), { headers: auth });
  assert.equal(controls.status, 200);

  const mesh = (await request('GET', '/api/mesh')).json;
  assert.equal(mesh.format, 'lattifold-mesh');
  assert.equal(mesh.vertices.length, mesh.vertexRows * mesh.vertexColumns);
});
