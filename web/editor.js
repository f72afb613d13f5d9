// The Lattifold editor page: shows the composition window the server draws and
// sends the user's mouse and keyboard actions to it. All state lives in the
// server; the page keeps only what it needs to draw its controls.
'use strict';

const $ = (id) => document.getElementById(id);

const ZOOM_MIN = 1 / 32;
const ZOOM_MAX = 32;
const ZOOM_STEP = Math.SQRT2;
const PAN_STEP = 40;

let state = null;          // the last state the server sent
let shownVersion = -1;     // version of the window image on screen
let shownServed = 0;       // the server's version of the picture on the canvas (0: none)
let statusIsMessage = false; // the status shows a message (saved, exported, an error), not the unsaved marker
let errorsShown = 0;         // counts the errors shown, so that a request knows whether it raised one

// ---- Talking to the server ------------------------------------------------

// This tab's name for itself: the server keeps a window (size, zoom, pan) for
// each page, and the tab keeps its name through a reload.
const PAGE = (() => {
  let id = sessionStorage.getItem('lattifold-page');
  if (!/^[0-9a-f]{16}$/.test(id || '')) {
    id = [...crypto.getRandomValues(new Uint8Array(8))].map((b) => b.toString(16).padStart(2, '0')).join('');
    sessionStorage.setItem('lattifold-page', id);
  }
  return id;
})();
const PAGE_HEADERS = { 'X-Lattifold-Page': PAGE };

// One line of fixed width: a long message is cut short (the whole of it in
// the tooltip) rather than moving the toolbar.
function setStatus(text, isError) {
  if (isError) {
    statusIsMessage = true;
    ++errorsShown;
  }
  const el = $('status');
  el.textContent = text || '';
  el.title = text || '';
  el.classList.toggle('error', !!isError);
}

// A request that did not reach the server says so plainly and the page tries
// again until an editor answers: a restarted one given the same token (the
// page's cookie) takes up the page with the view it had.
let away = false;
function failed(err) {
  if (!(err instanceof TypeError)) {
    setStatus(err.message, true);
    return;
  }
  if (away) return;
  away = true;
  setStatus('The editor has stopped: trying again…', true);
  // The stream would try again on its own; start() opens it anew.
  if (follower) follower.close();
  follower = null;
  const retry = async () => {
    try {
      const res = await fetch('/api/state', { headers: PAGE_HEADERS });
      if (res.status === 403) {
        away = false;
        setStatus('The editor was started again with another token: open the address it printed', true);
        return;
      }
      if (res.ok) {
        away = false;
        clearError();
        // Another server counts its versions afresh.
        shownVersion = -1;
        shownServed = 0;
        windowImage.wanted = -1;
        controlsVersion = -1;
        const { zoom, panX, panY } = state;
        await start({ zoom, panX, panY });
        return;
      }
    } catch (e) {
      // Still away.
    }
    setTimeout(retry, 1000);
  };
  setTimeout(retry, 1000);
}

// An error stands until the next action that succeeds.
function clearError() {
  if (!$('status').classList.contains('error')) return;
  statusIsMessage = false;
  setStatus('');
  if (state) showSaved(state);
}

// The server's own words for a refused request, such as why the effect
// refused the frame, or `what` and the status when it gave none.
async function failure(res, what) {
  const data = await res.json().catch(() => ({}));
  return new Error(data.error || `${what}: ${res.status}`);
}

async function api(method, path, body) {
  const init = { method, headers: { ...PAGE_HEADERS } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  if (!res.ok) throw await failure(res, `${method} ${path}`);
  return res.json().catch(() => ({}));
}

// Runs one request at a time; a queued request of a coalescible kind is
// replaced by a newer one of the same kind, so a fast mouse or slider never
// builds a backlog behind a slow frame.
class Channel {
  constructor() { this.queue = []; this.busy = false; this.current = null; this.settled = null; }

  // A request of this kind is queued or running.
  pending(kind) { return (this.busy && this.current === kind) || this.queued(kind); }

  // A request of this kind waits behind the one running.
  queued(kind) { return this.queue.some((item) => item.kind === kind); }

  push(kind, run, coalesce) {
    const last = this.queue[this.queue.length - 1];
    if (coalesce && last && last.kind === kind) {
      last.run = run;
    } else {
      this.queue.push({ kind, run });
    }
    this.pump();
  }

  async pump() {
    if (this.busy) return;
    const item = this.queue.shift();
    if (!item) return;
    this.busy = true;
    this.current = item.kind;
    const errors = errorsShown;
    try {
      await item.run();
      // Hovering is no action of the user's.
      if (errorsShown === errors && item.kind !== 'move') clearError();
    } catch (err) {
      failed(err);
    }
    this.busy = false;
    this.current = null;
    if (this.settled) this.settled(item.kind);
    this.pump();
  }

  idle() { return !this.busy && this.queue.length === 0; }
}

const channel = new Channel();

function post(kind, path, body, coalesce) {
  return new Promise((resolve) => {
    channel.push(kind, async () => {
      const result = await api('POST', path, body);
      resolve(result);
      return result;
    }, coalesce);
  });
}

async function postState(kind, path, body, coalesce) {
  const s = await post(kind, path, body, coalesce);
  if (s && s.window) applyState(s);
  return s;
}

// ---- The window image -----------------------------------------------------

// From a server on this machine the window comes as raw pixels: copying them
// costs less than compressing and decoding a PNG at every drag step. Across a
// network the PNG is smaller.
const RAW_WINDOW = /^(127\.|localhost$|\[::1\]$)/.test(location.hostname);

function sizeCanvas(canvas, width, height) {
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
}

function shown(served, version) {
  shownVersion = Math.max(served, version);
  shownServed = served;
  $('window').dataset.version = String(shownVersion);
}

// A raw window answer onto the canvas: the rectangle that changed since the
// picture it names as its base, or the whole picture (base 0). Answers can
// overtake each other, so a rectangle goes only over its own base and a whole
// picture only over an older one; returns whether it was shown.
async function showRaw(res, version) {
  const served = Number(res.headers.get('X-Lattifold-Version') || version);
  const base = Number(res.headers.get('X-Lattifold-Base') || 0);
  const width = Number(res.headers.get('X-Lattifold-Width'));
  const height = Number(res.headers.get('X-Lattifold-Height'));
  const [x, y, w, h] = (res.headers.get('X-Lattifold-Rect') || `0,0,${width},${height}`).split(',').map(Number);
  const pixels = new Uint8ClampedArray(await res.arrayBuffer());
  if (pixels.length !== w * h * 4) throw new Error('window image: wrong size');
  if (base !== 0 ? base !== shownServed : served < shownServed) return false;
  const canvas = $('window');
  sizeCanvas(canvas, width, height);
  if (w > 0 && h > 0) canvas.getContext('2d').putImageData(new ImageData(pixels, w, h), x, y);
  shown(served, version);
  return true;
}

const windowImage = {
  loading: false,
  wanted: -1,

  request(version) {
    this.wanted = Math.max(this.wanted, version);
    if (!this.loading) this.load();
  },

  async load() {
    this.loading = true;
    try {
      while (this.wanted > shownVersion) {
        const version = this.wanted;
        const res = await fetch(RAW_WINDOW ? `/api/window.rgba?v=${version}&since=${shownServed}`
          : `/api/window.png?v=${version}`, { headers: PAGE_HEADERS });
        if (!res.ok) throw await failure(res, 'window image');
        if (RAW_WINDOW) {
          await showRaw(res, version);
        } else {
          // Decoded off the main thread, then drawn in one step.
          const served = Number(res.headers.get('X-Lattifold-Version') || version);
          const bitmap = await createImageBitmap(await res.blob());
          const canvas = $('window');
          sizeCanvas(canvas, bitmap.width, bitmap.height);
          canvas.getContext('2d').drawImage(bitmap, 0, 0);
          bitmap.close();
          shown(served, version);
        }
      }
    } catch (err) {
      failed(err);
    }
    this.loading = false;
  },
};

// The information text follows the state (after a gesture, not during it).
let controlsVersion = -1;
function refreshControlsImage(version) {
  if (version === controlsVersion) return;
  controlsVersion = version;
  $('mesh-info').src = `/api/controls.png?v=${version}`;
}

// ---- State → controls -----------------------------------------------------

// The sliders the user is dragging: the server's answers do not move them
// under the pointer. A slider that merely has the focus follows the state.
const held = new Set();
for (const input of document.querySelectorAll('input[type=range]')) {
  input.addEventListener('pointerdown', () => held.add(input));
}
window.addEventListener('pointerup', () => held.clear());
window.addEventListener('pointercancel', () => held.clear());

// Unsaved changes show in the title and, unless a message stands there, the status.
function showSaved(s) {
  const name = s.project || 'Lattifold';
  document.title = s.unsaved ? `• ${name} — Lattifold` : `${name} — Lattifold`;
  if (!statusIsMessage || s.unsaved) {
    statusIsMessage = false;
    setStatus(s.unsaved ? 'Unsaved changes' : '');
  }
  $('save').classList.toggle('unsaved', !!s.unsaved);
}

function applyState(s) {
  const first = state === null;
  const changed = state !== null && state.unsaved !== s.unsaved;
  state = s;
  if (first || changed || !s.unsaved) showSaved(s);
  for (const name of ['rows', 'columns', 'quality']) {
    const input = $(name);
    if (first) Object.assign(input, s.sliders[name]);
    if ((!held.has(input) && !channel.queued(name)) || first) input.value = s[name];
    $(`${name}-value`).textContent = s[name];
  }
  $('best').checked = !!s.best;
  $('soft').checked = !!s.soft.on;
  if (document.activeElement !== $('soft-radius')) $('soft-radius').value = String(s.soft.radius);
  $('points').checked = !!s.points;
  $('ghosts').checked = !!s.ghosts;
  $('overlay').value = s.overlay;
  const opacity = $('overlay-opacity');
  if (!held.has(opacity) && !channel.queued('view')) opacity.value = String(Math.round(s.overlayOpacity * 100));
  opacity.disabled = s.overlay !== 'contrast';
  $('reset-selected').disabled = !s.selection || s.selection.length === 0;
  $('group').hidden = !s.selection || s.selection.length < 2;
  showVertex(s.active);
  $('before').setAttribute('aria-pressed', String(!!s.before));
  $('before').classList.toggle('on', !!s.before);
  $('zoom-label').textContent = `${Math.round(s.zoom * 100)}%`;
  $('undo').disabled = !s.canUndo;
  $('redo').disabled = !s.canRedo;
  $('save').disabled = !s.project;
  $('save').title = s.project ? `Save ${s.project} (Ctrl+S)` : 'Start the editor with --project FILE to save';

  showTimeline(s, first);

  const img = $('window');
  img.style.width = `${s.window.width}px`;
  img.style.height = `${s.window.height}px`;
  if (s.version !== shownVersion) windowImage.request(s.version);
  refreshControlsImage(s.version);
}

function keyAtCurrentTime(time = state.time) {
  const half = 0.5 / state.frameRate;
  return state.keyframes.find((t) => Math.abs(t - time) < half);
}

// ---- The timeline: the shot's range, keyframe marks ----------------------

const rangeStart = () => state.range.first / state.frameRate;
const rangeEnd = () => state.range.last / state.frameRate;
const frameOf = (t) => Math.round(t * state.frameRate);

// Where time t lies along the track, as the slider's thumb centre does (8 px in from each end).
function trackLeft(t) {
  const span = Math.max(rangeEnd() - rangeStart(), 1e-9);
  return `calc(8px + (100% - 16px) * ${(t - rangeStart()) / span})`;
}

function timeAtX(clientX) {
  const rect = $('track').getBoundingClientRect();
  const f = Math.min(1, Math.max(0, (clientX - rect.left - 8) / Math.max(1, rect.width - 16)));
  return rangeStart() + f * (rangeEnd() - rangeStart());
}

function showTimeline(s, first) {
  const time = $('time');
  time.min = String(s.range.first / s.frameRate);
  // A hair past the last frame, so that whole steps from the first reach it despite rounding.
  time.max = String((s.range.last + 1e-6) / s.frameRate);
  time.step = String(1 / s.frameRate);
  if ((!held.has(time) && !channel.queued('time')) || first) time.value = String(s.time);
  // A plate names the file of the frame shown.
  const shown = s.plate ? `  ${s.plate.file}` : '';
  $('time-value').textContent = `${s.time.toFixed(2)} s  (${Math.round(s.time * s.frameRate)})${shown}`;
  for (const [id, value] of [['first', s.range.first], ['last', s.range.last], ['rate', s.frameRate]]) {
    if (document.activeElement !== $(id)) $(id).value = String(value);
  }
  drawKeys();
}

function sendTimeline() {
  const body = { first: Number($('first').value), last: Number($('last').value), frameRate: Number($('rate').value) };
  if (Object.values(body).every(Number.isFinite)) postState('timeline', '/api/timeline', body);
}
for (const id of ['first', 'last', 'rate']) $(id).addEventListener('change', sendTimeline);

// A mark dragged along the track: the time it would land on, a whole frame
// strictly between its neighbours, so keys never pass or meet.
let markDrag = null;

function retimeTarget(index, t) {
  const keys = state.keyframes;
  let frame = Math.min(state.range.last, Math.max(state.range.first, frameOf(t)));
  if (index > 0) frame = Math.max(frame, frameOf(keys[index - 1]) + 1);
  if (index + 1 < keys.length) frame = Math.min(frame, frameOf(keys[index + 1]) - 1);
  return frame / state.frameRate;
}

function startMarkDrag(e, mark, index) {
  e.preventDefault();
  e.stopPropagation();
  mark.setPointerCapture(e.pointerId);
  const key = state.keyframes[index];
  markDrag = { key, to: key, moved: false, x: e.clientX };
  mark.classList.add('dragging');
  const move = (ev) => {
    if (Math.abs(ev.clientX - markDrag.x) > 2) markDrag.moved = true;
    if (!markDrag.moved) return;
    markDrag.to = retimeTarget(index, timeAtX(ev.clientX));
    mark.style.left = trackLeft(markDrag.to);
  };
  const end = () => {
    mark.removeEventListener('pointermove', move);
    mark.removeEventListener('pointerup', end);
    mark.removeEventListener('pointercancel', end);
    const drag = markDrag;
    markDrag = null;
    if (!drag.moved) {
      setTime(key);
    } else if (frameOf(drag.to) !== frameOf(key)) {
      // The current time goes with the key when it was at the key.
      const follow = keyAtCurrentTime() === key;
      postState('keyframe', '/api/keyframe', { time: key, action: 'move', to: drag.to })
        .then(() => { if (follow) setTime(drag.to); });
    } else {
      drawKeys();
    }
  };
  mark.addEventListener('pointermove', move);
  mark.addEventListener('pointerup', end);
  mark.addEventListener('pointercancel', end);
}

function drawKeys() {
  const keys = $('keys');
  // A mark under the pointer stays until its drag ends.
  if (!markDrag) {
    keys.textContent = '';
    state.keyframes.forEach((t, index) => {
      const mark = document.createElement('div');
      mark.className = 'key';
      mark.style.left = trackLeft(t);
      mark.title = `${t.toFixed(2)} s (${frameOf(t)}): click to go there, drag to move it`;
      mark.dataset.time = String(t);
      mark.addEventListener('pointerdown', (e) => startMarkDrag(e, mark, index));
      keys.appendChild(mark);
    });
  }
  const key = keyAtCurrentTime();
  $('key-toggle').classList.toggle('on', key !== undefined);
  // The easing of the keyframe here: it shapes the way to the next one.
  const easing = $('easing');
  easing.disabled = key === undefined;
  easing.value = key === undefined ? 'linear' : state.easings[state.keyframes.indexOf(key)];
}

// ---- Mouse in the composition window ---------------------------------------

const viewport = $('viewport');
let pressed = false;        // a gesture goes to the effect
let panning = null;         // {x, y, panX, panY} while the view is dragged
let spaceHeld = false;
let spacePanned = false;   // Space was held for a drag, not pressed to play

function modifiersOf(e) {
  const mods = [];
  if (e.shiftKey) mods.push('shift');
  if (e.altKey) mods.push('option');
  if (e.ctrlKey || e.metaKey) mods.push('command');
  return mods;
}

function windowPoint(e) {
  const rect = viewport.getBoundingClientRect();
  return { x: Math.floor(e.clientX - rect.left), y: Math.floor(e.clientY - rect.top) };
}

// A press, drag or release from a page on this machine is answered with the
// window it leaves: the picture comes with the event, not after it.
function postEvent(type, body, coalesce) {
  if (!RAW_WINDOW || type === 'move') return post(type, '/api/event', body, coalesce);
  return new Promise((resolve) => {
    channel.push(type, async () => {
      const res = await fetch(`/api/event?picture=rgba&since=${shownServed}`, {
        method: 'POST', headers: { ...PAGE_HEADERS, 'Content-Type': 'application/json' }, body: JSON.stringify(body),
      });
      if (!res.ok) throw await failure(res, 'POST /api/event');
      const answer = JSON.parse(res.headers.get('X-Lattifold-Answer'));
      await showRaw(res, answer.version);
      resolve(answer);
    }, coalesce);
  });
}

function sendEvent(type, e) {
  const p = windowPoint(e);
  const body = { type, x: p.x, y: p.y, modifiers: modifiersOf(e) };
  const coalesce = type === 'drag' || type === 'move';
  return postEvent(type, body, coalesce).then((answer) => {
    viewport.style.cursor = answer.cursorStyle || 'default';
    // A step the effect's mesh could not take: said at once; the mesh stayed at the last good step.
    if (answer.refused) setStatus(answer.refused, true);
    if (answer.version !== undefined && answer.version !== shownVersion) {
      windowImage.request(answer.version);
    }
    if (type === 'up') refreshState();
    return answer;
  });
}

// ---- Box selection: a press on nothing that the effect did not take -------

let box = null; // {x, y, mode, shown} from the press, in window pixels

function drawBox(p) {
  const el = $('box');
  const left = Math.min(box.x, p.x), top = Math.min(box.y, p.y);
  el.style.left = `${left}px`;
  el.style.top = `${top}px`;
  el.style.width = `${Math.abs(p.x - box.x)}px`;
  el.style.height = `${Math.abs(p.y - box.y)}px`;
  el.hidden = false;
}

function endBox(e) {
  const p = windowPoint(e);
  const b = box;
  box = null;
  $('box').hidden = true;
  if (!b || !b.open || (Math.abs(p.x - b.x) < 3 && Math.abs(p.y - b.y) < 3)) return;
  postState('select', '/api/select', { x0: b.x, y0: b.y, x1: p.x, y1: p.y, mode: b.mode });
}

// ---- Numeric fields of the active vertex ------------------------------------

const POINT_NAMES = ['point', 'up', 'right', 'down', 'left'];

const shownValue = (v) => String(Math.round(v * 100) / 100);

// `all`: the focused field too (after a value was refused there).
function showVertex(active, all) {
  $('vertex').hidden = !active;
  if (!active) return;
  $('vertex-title').textContent = `Vertex ${active.row}, ${active.column}`;
  POINT_NAMES.forEach((name, k) => {
    ['x', 'y'].forEach((axis, i) => {
      const input = $(`${name}-${axis}`);
      if (all || document.activeElement !== input) input.value = shownValue(active.points[k][i]);
    });
  });
}

// A number in the field's range: its step only paces the arrows.
const inRange = (el) => el.value !== '' && !el.validity.badInput && !el.validity.rangeOverflow &&
  !el.validity.rangeUnderflow;

// A typed point goes as a drag would take it (the point with its handles);
// a value the field or the server refuses gives way to the last good one.
for (const name of POINT_NAMES) {
  for (const axis of ['x', 'y']) {
    const input = $(`${name}-${axis}`);
    input.addEventListener('change', () => {
      const x = $(`${name}-x`), y = $(`${name}-y`);
      if (!inRange(x) || !inRange(y)) {
        setStatus(`${name} must be a number from ${input.min} to ${input.max}`, true);
        showVertex(state.active, true);
        return;
      }
      // A field left as shown stands for the exact value, not its rounding.
      const k = POINT_NAMES.indexOf(name);
      const value = (el, i) => (el.value === shownValue(state.active.points[k][i]) ? state.active.points[k][i]
        : Number(el.value));
      channel.push('vertex', async () => {
        try {
          applyState(await api('POST', '/api/vertex', { [name]: [value(x, 0), value(y, 1)] }));
        } catch (err) {
          showVertex(state.active, true);
          throw err;
        }
      });
    });
  }
}

// ---- The selection as a group: nudged, moved, scaled, turned about its centre ----

const hasSelection = () => !!(state && state.selection && state.selection.length > 0);
const transform = (body) => postState('transform', '/api/transform', body);

$('transform-apply').addEventListener('click', () => {
  const scale = Number($('transform-scale').value) / 100, degrees = Number($('transform-rotate').value);
  if (!inRange($('transform-scale')) || !inRange($('transform-rotate'))) {
    setStatus('Scale must be from 1 to 10000 %, Rotate from −360 to 360°', true);
    return;
  }
  transform({ scale, degrees });
});

// ---- Touch: one finger as the mouse, two to pinch and pan ----
// The page takes every touch itself (touch-action: none): the browser would
// otherwise take a drag for a scroll and cancel the gesture under it.
const touches = new Map(); // pointerId → {x, y} of the fingers down
let pinch = null;          // {distance, x, y, zoom, panX, panY} as the second finger came
let grip = null;           // the effect's gesture: its pointer, where it went down and was last, raw updates seen

function fingers() {
  const [a, b] = [...touches.values()];
  const rect = viewport.getBoundingClientRect();
  return { distance: Math.max(1, Math.hypot(a.x - b.x, a.y - b.y)),
    x: (a.x + b.x) / 2 - rect.left, y: (a.y + b.y) / 2 - rect.top };
}

function startPinch() {
  // The first finger's gesture is given back where it began, as if it had not moved.
  if (pressed && grip) {
    pressed = false;
    box = null;
    $('box').hidden = true;
    sendEvent('up', grip.down);
  }
  const now = currentView();
  pinch = { ...fingers(), zoom: now.zoom, panX: now.panX, panY: now.panY };
}

// The layer point under the fingers' first midpoint stays under their midpoint.
function movePinch() {
  const f = fingers();
  const zoom = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, pinch.zoom * (f.distance / pinch.distance)));
  const k = zoom / pinch.zoom;
  setView({ zoom, panX: f.x - (pinch.x - pinch.panX) * k, panY: f.y - (pinch.y - pinch.panY) * k });
}

// What a pointer event leaves of itself once it has been handled.
const pointerAt = (e) => ({ clientX: e.clientX, clientY: e.clientY, shiftKey: e.shiftKey, altKey: e.altKey,
  ctrlKey: e.ctrlKey, metaKey: e.metaKey });

viewport.addEventListener('pointerdown', (e) => {
  viewport.focus();
  if (e.pointerType === 'touch') {
    touches.set(e.pointerId, { x: e.clientX, y: e.clientY });
    if (touches.size === 2) {
      startPinch();
      viewport.setPointerCapture(e.pointerId);
      e.preventDefault();
      return;
    }
    if (touches.size > 2 || pinch) return;
  }
  if (pressed || panning) return;
  if (e.button === 1 || (e.button === 0 && spaceHeld)) {
    if (spaceHeld) spacePanned = true;
    const now = currentView();
    panning = { x: e.clientX, y: e.clientY, panX: now.panX, panY: now.panY };
    viewport.classList.add('panning');
  } else if (e.button === 0) {
    pressed = true;
    grip = { id: e.pointerId, down: pointerAt(e), last: pointerAt(e), raw: false };
    const p = windowPoint(e);
    const gesture = { x: p.x, y: p.y, mode: e.shiftKey ? 'add' : e.altKey ? 'remove' : 'replace', open: false };
    box = gesture;
    sendEvent('down', e).then((answer) => {
      if (box === gesture && !answer.handled) gesture.open = true;
      else if (box === gesture) box = null;
    });
  } else {
    return;
  }
  viewport.setPointerCapture(e.pointerId);
  e.preventDefault();
});

// A drag goes to the effect on the raw pointer updates where the browser has
// them: pointermove waits for the next animation frame, and every step of a
// drag would start that much later.
const RAW_MOVES = 'onpointerrawupdate' in viewport;
const dragsEffect = () => pressed && !panning && !(box && box.open);

viewport.addEventListener('pointermove', (e) => {
  if (touches.has(e.pointerId)) touches.set(e.pointerId, { x: e.clientX, y: e.clientY });
  if (pinch) {
    if (touches.has(e.pointerId)) movePinch();
    return;
  }
  if (grip && e.pointerId !== grip.id) return;
  if (grip) grip.last = pointerAt(e);
  if (panning) {
    setView({
      panX: panning.panX + (e.clientX - panning.x),
      panY: panning.panY + (e.clientY - panning.y),
    });
  } else if (pressed) {
    if (box && box.open) drawBox(windowPoint(e));
    else if (!RAW_MOVES || !grip.raw) sendEvent('drag', e);
  } else if (state && e.pointerType !== 'touch') {
    sendEvent('move', e);
  }
});
if (RAW_MOVES) {
  viewport.addEventListener('pointerrawupdate', (e) => {
    if (!dragsEffect() || !grip || e.pointerId !== grip.id) return;
    // Where the browser sends no raw updates for a kind of pointer, pointermove drives the drag.
    grip.raw = true;
    grip.last = pointerAt(e);
    sendEvent('drag', e);
  });
}

// A gesture ends where the pointer was last seen: a cancelled one's event
// carries no position (0, 0) and would throw the vertex to the corner.
function endPointer(e) {
  touches.delete(e.pointerId);
  if (pinch) {
    if (touches.size < 2) pinch = null;
    return;
  }
  if (grip && e.pointerId !== grip.id) return;
  if (panning) {
    panning = null;
    viewport.classList.toggle('panning', spaceHeld);
  } else if (pressed) {
    pressed = false;
    const at = e.type === 'pointercancel' ? grip.last : pointerAt(e);
    sendEvent('up', at);
    endBox(at);
  }
  grip = null;
}
viewport.addEventListener('pointerup', endPointer);
viewport.addEventListener('pointercancel', endPointer);
viewport.addEventListener('contextmenu', (e) => e.preventDefault());

viewport.addEventListener('wheel', (e) => {
  e.preventDefault();
  const p = windowPoint(e);
  zoomAt(e.deltaY < 0 ? ZOOM_STEP : 1 / ZOOM_STEP, p.x, p.y);
}, { passive: false });

// ---- View: zoom, pan, window size -----------------------------------------

// ---- Every key press counts ----
// Keys that step time, pan or zoom move a target kept here rather than the
// last state the server sent, so presses made while the server is busy add
// up; a target goes once every request of its kind has been answered.
const targets = { time: null, view: null };
channel.settled = (kind) => {
  if (kind in targets && !channel.pending(kind)) targets[kind] = null;
};
const currentTime = () => (targets.time !== null ? targets.time : state.time);
function currentView() {
  const { zoom, panX, panY, before, points, ghosts, playing } = state;
  return { zoom, panX, panY, before, points, ghosts, playing, ...targets.view };
}

// A view request carries every setting asked for since the last answer:
// a newer one replaces a queued one whole.
function setView(view) {
  targets.view = { ...targets.view, ...view };
  postState('view', '/api/view', { ...targets.view }, true);
}

function zoomAt(factor, cx, cy) {
  const now = currentView();
  const zoom = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, now.zoom * factor));
  const k = zoom / now.zoom;
  setView({ zoom, panX: cx - (cx - now.panX) * k, panY: cy - (cy - now.panY) * k });
}

function zoomCentred(factor) {
  zoomAt(factor, state.window.width / 2, state.window.height / 2);
}

// The layer fitted with a margin, so that its edges and the vertices on them can be grabbed.
const FIT_MARGIN = 24;
function fit() {
  const w = state.window.width, h = state.window.height;
  const zoom = Math.min(Math.max(1, w - 2 * FIT_MARGIN) / state.layer.width,
    Math.max(1, h - 2 * FIT_MARGIN) / state.layer.height, ZOOM_MAX);
  setView({
    zoom,
    panX: Math.round((w - state.layer.width * zoom) / 2),
    panY: Math.round((h - state.layer.height * zoom) / 2),
  });
}

function viewportSize() {
  return { width: Math.max(1, viewport.clientWidth), height: Math.max(1, viewport.clientHeight) };
}

let resizeTimer = 0;
window.addEventListener('resize', () => {
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(() => setView(viewportSize()), 100);
});

// ---- Parameters, time and keyframes ---------------------------------------

for (const name of ['rows', 'columns', 'quality']) {
  const input = $(name);
  input.addEventListener('input', () => { $(`${name}-value`).textContent = input.value; });
  input.addEventListener('change', () => {
    postState(name, '/api/params', { [name]: Number(input.value) }, true);
  });
}
$('best').addEventListener('change', () => postState('best', '/api/params', { best: $('best').checked }));
$('soft').addEventListener('change', () => postState('soft', '/api/params', { soft: $('soft').checked }));
$('soft-radius').addEventListener('change', () => {
  const radius = Number($('soft-radius').value);
  if (Number.isFinite(radius) && radius > 0) postState('soft', '/api/params', { softRadius: Math.min(radius, 30000) });
});

function setTime(t) {
  const clamped = Math.max(rangeStart(), Math.min(rangeEnd(), t));
  targets.time = clamped;
  postState('time', '/api/params', { time: clamped }, true);
}

// Steps of whole frames from the time asked for last.
function stepFrames(n) {
  setTime((frameOf(currentTime()) + n) / state.frameRate);
}
$('time').addEventListener('input', () => setTime(Number($('time').value)));

function toggleKeyframe() {
  const time = currentTime();
  const key = keyAtCurrentTime(time);
  const body = key === undefined ? { time, action: 'set' } : { time: key, action: 'remove' };
  postState('keyframe', '/api/keyframe', body);
}

function deleteKeyframe() {
  const key = keyAtCurrentTime(currentTime());
  if (key !== undefined) postState('keyframe', '/api/keyframe', { time: key, action: 'remove' });
}

// The server keeps what was copied: the mesh keyframe at the current time.
function copyKeyframe() {
  const time = currentTime();
  post('keyframe', '/api/keyframe', { time, action: 'copy' }).then(() => {
    statusIsMessage = true;
    setStatus(`Copied the mesh at frame ${frameOf(time)}`);
  });
}

function pasteKeyframe() {
  postState('keyframe', '/api/keyframe', { time: currentTime(), action: 'paste' });
}

function jumpKeyframe(direction) {
  const half = 0.5 / state.frameRate;
  const keys = state.keyframes;
  const now = currentTime();
  const target = direction < 0
    ? [...keys].reverse().find((t) => t < now - half)
    : keys.find((t) => t > now + half);
  if (target !== undefined) setTime(target);
}

// ---- Play -------------------------------------------------------------------

// Plays at the project's rate from the time shown, looping over the range. The
// frame due is taken from the clock; a new time goes only once the last one's
// picture is shown, so a slow frame drops the ones due meanwhile instead of
// falling behind.
const player = { on: false, startFrame: 0, startClock: 0, sent: -1 };

function setPlaying(on) {
  if (on === player.on) return;
  player.on = on;
  $('play').classList.toggle('on', on);
  $('play').setAttribute('aria-pressed', String(on));
  $('play').textContent = on ? 'Pause' : 'Play';
  setView({ playing: on });
  if (!on) return;
  player.startFrame = frameOf(currentTime());
  player.startClock = performance.now();
  player.sent = -1;
  requestAnimationFrame(playStep);
}

function playStep(now) {
  if (!player.on) return;
  const { first, last } = state.range;
  const count = last - first + 1;
  const elapsed = Math.floor(((now - player.startClock) / 1000) * state.frameRate);
  const frame = first + ((((player.startFrame - first + elapsed) % count) + count) % count);
  if (frame !== player.sent && !channel.pending('time') && !windowImage.loading) {
    player.sent = frame;
    setTime(frame / state.frameRate);
  }
  requestAnimationFrame(playStep);
}
$('play').addEventListener('click', () => setPlaying(!player.on));

$('key-toggle').addEventListener('click', toggleKeyframe);
$('easing').addEventListener('change', () => {
  const key = keyAtCurrentTime();
  if (key !== undefined) postState('keyframe', '/api/keyframe', { time: key, action: 'ease', easing: $('easing').value });
});
$('key-prev').addEventListener('click', () => jumpKeyframe(-1));
$('key-next').addEventListener('click', () => jumpKeyframe(1));

// ---- History, saving, export ----------------------------------------------

const undo = () => postState('undo', '/api/undo', {});
const redo = () => postState('redo', '/api/redo', {});

async function save() {
  if (!state.project) {
    setStatus('No project file: start the editor with --project FILE', true);
    return;
  }
  const answer = await post('save', '/api/save', {});
  await refreshState();
  statusIsMessage = true;
  setStatus(`Saved ${answer.file}`);
}

async function exportFrame() {
  const answer = await post('export', '/api/export', {});
  statusIsMessage = true;
  setStatus(`Exported ${answer.file}`);
}

$('undo').addEventListener('click', undo);
$('redo').addEventListener('click', redo);
$('save').addEventListener('click', save);
$('export').addEventListener('click', exportFrame);
$('zoom-in').addEventListener('click', () => zoomCentred(ZOOM_STEP));
$('zoom-out').addEventListener('click', () => zoomCentred(1 / ZOOM_STEP));
$('zoom-fit').addEventListener('click', fit);

const toggleBefore = () => setView({ before: !currentView().before });
$('before').addEventListener('click', toggleBefore);
$('points').addEventListener('change', () => setView({ points: $('points').checked }));
$('ghosts').addEventListener('change', () => setView({ ghosts: $('ghosts').checked }));
$('overlay').addEventListener('change', () => setView({ overlay: $('overlay').value }));
$('overlay-opacity').addEventListener('input', () => setView({ overlayOpacity: Number($('overlay-opacity').value) / 100 }));
const reset = () => postState('reset', '/api/reset', {});
$('reset').addEventListener('click', reset);
$('reset-selected').addEventListener('click', () => postState('reset', '/api/reset', { selected: true }));

// ---- Keyboard -------------------------------------------------------------

function toggleHelp(show) {
  const help = $('help');
  help.hidden = show === undefined ? !help.hidden : !show;
}
$('help-button').addEventListener('click', () => toggleHelp());
$('help-close').addEventListener('click', () => toggleHelp(false));

document.addEventListener('keydown', (e) => {
  if (!state) return;
  const mod = e.ctrlKey || e.metaKey;
  const key = e.key;
  const inSlider = e.target instanceof HTMLInputElement;
  // A field or menu that takes Space, Delete and the clipboard keys itself.
  const inText = (inSlider && e.target.type !== 'range') || e.target instanceof HTMLSelectElement;

  if (mod) {
    const lower = key.toLowerCase();
    if (lower === 'z' && !e.shiftKey) { undo(); }
    else if ((lower === 'z' && e.shiftKey) || (lower === 'y' && e.ctrlKey)) { redo(); }
    else if (lower === 's') { save(); }
    else if (lower === 'c' && !inText) { copyKeyframe(); }
    else if (lower === 'v' && !inText) { pasteKeyframe(); }
    else return;
    e.preventDefault();
    return;
  }
  if (e.altKey) return;

  switch (key) {
    case '+': case '=': zoomCentred(ZOOM_STEP); break;
    case '-': case '_': zoomCentred(1 / ZOOM_STEP); break;
    case '0': fit(); break;
    case 'k': case 'K': toggleKeyframe(); break;
    case 'b': case 'B': toggleBefore(); break;
    case ',': case '<': jumpKeyframe(-1); break;
    case '.': case '>': jumpKeyframe(1); break;
    case 'PageUp': case 'PageDown':
      // A focused slider moves itself with these keys.
      if (inSlider) return;
      stepFrames(key === 'PageUp' ? -1 : 1);
      break;
    case 'Home': case 'End':
      if (inSlider) return;
      setTime(key === 'Home' ? rangeStart()
        : state.keyframes.length ? state.keyframes[state.keyframes.length - 1] : rangeEnd());
      break;
    case 'Delete': case 'Backspace':
      if (inText) return;
      deleteKeyframe();
      break;
    case '?': toggleHelp(); break;
    case 'Escape': toggleHelp(false); break;
    case ' ':
      if (e.target instanceof HTMLButtonElement || inText) return;
      // Space alone plays and pauses (on its release); Space and a drag pans.
      if (!e.repeat) spacePanned = false;
      spaceHeld = true;
      viewport.classList.add('panning');
      break;
    case 'ArrowLeft': case 'ArrowRight': case 'ArrowUp': case 'ArrowDown': {
      if (inSlider) return;
      if (hasSelection()) {
        // The selected vertices, by 1 window pixel (Shift: 10).
        const n = e.shiftKey ? 10 : 1;
        transform({ dx: key === 'ArrowLeft' ? -n : key === 'ArrowRight' ? n : 0,
          dy: key === 'ArrowUp' ? -n : key === 'ArrowDown' ? n : 0 });
        break;
      }
      const step = e.shiftKey ? PAN_STEP * 4 : PAN_STEP;
      const dx = key === 'ArrowLeft' ? step : key === 'ArrowRight' ? -step : 0;
      const dy = key === 'ArrowUp' ? step : key === 'ArrowDown' ? -step : 0;
      const now = currentView();
      setView({ panX: now.panX + dx, panY: now.panY + dy });
      break;
    }
    default: return;
  }
  e.preventDefault();
});

document.addEventListener('keyup', (e) => {
  if (e.key === ' ' && spaceHeld) {
    spaceHeld = false;
    if (!panning) viewport.classList.remove('panning');
    if (!spacePanned && !pressed) setPlaying(!player.on);
  }
});

// ---- Start ----------------------------------------------------------------

let refreshing = 0; // state requests not yet answered
async function refreshState() {
  ++refreshing;
  try {
    applyState(await api('GET', '/api/state'));
  } finally {
    --refreshing;
  }
}

// ---- Other pages' edits ------------------------------------------------------

// The server says when another page changed the project; the state (and
// with it the picture) is fetched again, one fetch at a time, the last push
// always followed. A stream that fails asks for the state, which says
// plainly when the editor has stopped.
let follower = null;
let following = false, followAgain = false;
async function catchUp() {
  if (following) { followAgain = true; return; }
  following = true;
  try {
    do {
      followAgain = false;
      await refreshState();
    } while (followAgain);
  } catch (err) {
    failed(err);
  }
  following = false;
}

// Only a page in view follows: each stream holds one of the few connections
// a browser opens to a server, which its hidden tabs would take from the
// shown ones. A page shown again catches up at once (the stream's first message).
function follow() {
  if (follower) follower.close();
  follower = null;
  if (document.hidden) return;
  const source = new EventSource(`/api/events?page=${PAGE}`);
  follower = source;
  source.onmessage = () => { if (!away) catchUp(); };
  source.onerror = () => {
    if (away || follower !== source) return;
    // Closed for good (refused): the state tells why, and failed() retries.
    if (source.readyState === EventSource.CLOSED) follower = null;
    catchUp();
  };
}

document.addEventListener('visibilitychange', () => { if (state && !away) follow(); });

// `view`: the zoom and pan to take up again (after the editor came back).
async function start(view) {
  try {
    await refreshState();
    follow();
    // Answered, so the page has its cookie: the token leaves the address bar
    // (and the history, and anything the address is copied into).
    const address = new URL(location.href);
    if (address.searchParams.has('token')) {
      address.searchParams.delete('token');
      history.replaceState(history.state, '', address.pathname + address.search + address.hash);
    }
    await postState('view', '/api/view', { ...viewportSize(), ...view });
    // A new picture starts fitted to the window and centred, whatever its size.
    if (!view) fit();
  } catch (err) {
    failed(err);
  }
}

// Tests wait on this to know that every request the page made has been answered.
window.lattifoldIdle = () => state !== null && channel.idle() && !windowImage.loading && refreshing === 0 &&
  shownVersion >= Math.max(state.version, windowImage.wanted);

start();
