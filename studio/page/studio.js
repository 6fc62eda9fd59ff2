'use strict';
// The studio page: settings in, the server's render out.  Every render is the
// documented GET /render request, so what the page shows is exactly what a
// script fetching the same address gets.

const $ = (id) => document.getElementById(id);
const session = Math.random().toString(36).slice(2) + Date.now().toString(36);

// The studio answers only requests that carry the token of its address. It
// is kept here, in the page alone (a cookie would go with other sites'
// requests too), and sent with every request.
const token = new URLSearchParams(location.search).get('token') || '';
const call = (address, options = {}) =>
  fetch(address, { ...options, headers: { ...(options.headers || {}), 'X-Gleamix-Token': token } });
// A refusal's reason, from its {"error": ...}.
async function reason(res) {
  const text = await res.text();
  try { return JSON.parse(text).error || text.trim(); } catch (e) { return text.trim(); }
}

// How each setting's slider moves; the number field takes any value the
// server accepts, the slider only a convenient span of them.
const sliders = {
  threshold: { min: 0, max: 1000, step: 1,
    // logarithmic from 1e-6 to 1: the useful thresholds span six decades
    toValue: (p) => Number(Math.pow(10, -6 + 6 * p / 1000).toPrecision(2)),
    toPosition: (v) => (v > 0 ? (Math.log10(v) + 6) * 1000 / 6 : 0) },
  length: { min: 0, max: 200, step: 0.5 },
  intensity: { min: -1, max: 3, step: 0.05 },
  spikes: { min: 0, max: 24, step: 1 },
  angle: { min: 0, max: 360, step: 0.5 },
  max_stars: { min: 0, max: 1000, step: 1 },
};

const state = {
  settings: [],            // from GET /settings
  mask: null,              // the mask picture, as POST /pictures gave it
  picture: null,           // {id, name, width, height}
  lastArguments: null,     // positional settings of the picture shown
  view: { scale: 1, x: 0, y: 0, fit: true, split: 0.5 },
};

function formatRange(s) {
  const bound = (v) => (v === null ? null : String(v));
  if (bound(s.min) === null && bound(s.max) === null) return 'any';
  return `${s.min} … ${s.max}`;
}

// A setting of words is a choice among them, a flag a switch.
function buildChoice(box, s) {
  const div = document.createElement('div');
  div.className = 'setting';
  const control = s.flag
    ? `<input type="checkbox" id="number-${s.name}" role="switch">`
    : `<select id="number-${s.name}">` +
      s.words.map((w) => `<option value="${w.word}">${w.word}</option>`).join('') + '</select>';
  div.innerHTML = `<div class="top"><label for="number-${s.name}">${s.name}</label>${control}</div>` +
    `<div class="meaning"></div>`;
  div.querySelector('.meaning').textContent = s.meaning;
  box.appendChild(div);
  const input = $(`number-${s.name}`);
  if (!s.flag) input.value = s.words.find((w) => w.value === s.default).word;
  input.addEventListener(s.flag ? 'change' : 'input', requestRender);
}

function settingValue(s) {
  const input = $(`number-${s.name}`);
  return s.flag ? (input.checked ? '1' : '0') : input.value.trim();
}

function buildSettings() {
  const box = $('settings');
  for (const s of state.settings) {
    if (s.flag || s.words.length) { buildChoice(box, s); continue; }
    const hint = sliders[s.name] || { min: 0, max: 100, step: 1 };
    const div = document.createElement('div');
    div.className = 'setting';
    div.innerHTML = `<div class="top"><label for="number-${s.name}">${s.name}</label>` +
      `<span class="range" id="range-${s.name}">${formatRange(s)} · default ${s.default}</span></div>` +
      `<div class="controls"><input type="range" id="slider-${s.name}" aria-label="${s.name}">` +
      `<input type="text" id="number-${s.name}" inputmode="decimal" spellcheck="false"></div>` +
      `<div class="meaning"></div>`;
    div.querySelector('.meaning').textContent = s.meaning;
    box.appendChild(div);
    const slider = $(`slider-${s.name}`), number = $(`number-${s.name}`);
    slider.min = hint.min; slider.max = hint.max; slider.step = hint.step;
    number.value = String(s.default);
    syncSlider(s.name);
    slider.addEventListener('input', (e) => {
      const p = Number(slider.value);
      number.value = String(hint.toValue ? hint.toValue(p) : p);
      number.removeAttribute('aria-invalid');
      requestRender(e.timeStamp);
    });
    number.addEventListener('input', (e) => {
      // A sign or a point alone is a number being typed, not yet a mistake.
      if (/^\s*[+-]?\.?\s*$/.test(number.value)) return;
      syncSlider(s.name);
      requestRender(e.timeStamp);
    });
  }
}

function syncSlider(name) {
  const hint = sliders[name];
  const v = Number($(`number-${name}`).value);
  if (!hint || !Number.isFinite(v)) return;
  $(`slider-${name}`).value = String(hint.toPosition ? hint.toPosition(v) : v);
}

function settingsQuery() {
  const q = new URLSearchParams();
  for (const s of state.settings) q.set(s.name, settingValue(s));
  if (state.mask) q.set('mask', state.mask.id);
  // The light alone, as --layer-only draws it; Save writes it too.
  if ($('layer').checked) q.set('layer', '1');
  return q;
}

// A mask is a picture of its own, uploaded beside the one shown: its
// lightness at each flare's centre scales the flare.
async function uploadMask(file) {
  setStatus(`uploading the mask ${file.name}…`);
  try {
    const res = await call(`/pictures?name=${encodeURIComponent(file.name)}`, {
      method: 'POST', body: file, headers: { 'Content-Type': 'application/octet-stream' } });
    if (!res.ok) { setStatus(await reason(res), true); return; }
    setMask(await res.json());
  } catch (e) {
    setStatus(String(e), true);
  }
}

function setMask(picture) {
  state.mask = picture;
  $('mask-name').textContent = picture ? picture.name : 'no mask';
  $('no-mask').hidden = !picture;
  requestRender();
}

function setStatus(text, error) {
  $('status').textContent = text;
  $('status').classList.toggle('error', !!error);
}

// Newest settings win.  Every change is sent at once, and the server gives
// up the render of this session still drawing; a view that arrives is shown
// unless a newer one is already.  At most two requests are under way: past
// that only the newest settings wait (never a queue), so that a slider being
// dragged keeps showing pictures without piling up work.
//
// The page asks for views, not the whole render: the part of the picture
// the window shows, at the size it shows it (its own pixels from 1:1 on,
// enlarged here), as RGBA drawn into a canvas.  The server draws the flares
// at full size once per settings and cuts every view from that, so a view
// at 1:1 holds exactly the pixels of the command line's file; panning and
// zooming ask for new views of the same render.
const renders = { sent: 0, shown: 0, inFlight: 0, pending: false, changedAt: 0, measuredAt: 0, latencies: [] };
const befores = { sent: 0, shown: 0, inFlight: 0, pending: false };

// `changedAt` is the time of the input event that changed a setting.
function requestRender(changedAt) {
  if (!state.picture) return;
  if (changedAt !== undefined) renders.changedAt = changedAt;
  document.body.dataset.state = 'rendering';
  setStatus('rendering…');
  if (renders.inFlight >= 2) { renders.pending = true; return; }
  sendRender();
}

function requestBefore() {
  if (!state.picture || !$('compare').checked) return;
  if (befores.inFlight >= 2) { befores.pending = true; return; }
  sendBefore();
}

function settle() {
  if (renders.inFlight === 0 && !renders.pending && document.body.dataset.state === 'rendering') {
    document.body.dataset.state = 'ready';
  }
}

// The part of the picture the view shows, and the pixels it takes there.
function wantedRegion() {
  const v = state.view, view = $('view'), { width, height } = state.picture;
  const clamp = (x, lo, hi) => Math.max(lo, Math.min(hi, x));
  const s = v.scale, dpr = window.devicePixelRatio || 1;
  const left = clamp(Math.floor(-v.x / s), 0, width - 1);
  const top = clamp(Math.floor(-v.y / s), 0, height - 1);
  const w = clamp(Math.ceil((view.clientWidth - v.x) / s), left + 1, width) - left;
  const h = clamp(Math.ceil((view.clientHeight - v.y) / s), top + 1, height) - top;
  return { left, top, width: w, height: h,
    view_width: clamp(Math.round(w * s * dpr), 1, w), view_height: clamp(Math.round(h * s * dpr), 1, h) };
}

function regionQuery(q, region) {
  for (const name of ['left', 'top', 'width', 'height', 'view_width', 'view_height']) q.set(name, String(region[name]));
  return q;
}

// Draws a view into its canvas, which then covers its region of the picture.
async function paint(name, region, res) {
  const pixels = new Uint8ClampedArray(await res.arrayBuffer());
  if (pixels.length !== region.view_width * region.view_height * 4) throw new Error('a view of the wrong size');
  const canvas = $(name);
  canvas.width = region.view_width;
  canvas.height = region.view_height;
  canvas.getContext('2d').putImageData(new ImageData(pixels, region.view_width, region.view_height), 0, 0);
  canvas.region = region;
  canvas.dataset.region = `${region.left} ${region.top} ${region.width} ${region.height}`;
  placeLayers();
}

// Calls `then` once the frame holding what was just drawn has been painted.
function afterPaint(then) {
  requestAnimationFrame(() => requestAnimationFrame(then));
}

async function sendRender() {
  const number = ++renders.sent;
  const changedAt = renders.changedAt;
  const q = settingsQuery();
  q.set('picture', state.picture.id);
  const address = `/render?${q}`;
  const region = wantedRegion();
  regionQuery(q, region);
  q.set('session', session);
  q.set('order', String(number));
  renders.inFlight++;
  try {
    const res = await call(`/view?${q}`);
    if (res.status === 409 || number < renders.shown) return;  // replaced by a newer one
    if (!res.ok) {
      const message = await reason(res);
      if (number !== renders.sent) return;
      const bad = state.settings.find((s) => message.startsWith(`${s.name} `));
      if (bad) $(`number-${bad.name}`).setAttribute('aria-invalid', 'true');
      setStatus(message, true);
      document.body.dataset.state = 'error';
      return;
    }
    if (number < renders.shown) return;
    renders.shown = number;
    await paint('after', region, res);
    $('level').textContent = res.headers.get('X-Gleamix-Level');
    $('flares').textContent = res.headers.get('X-Gleamix-Flares');
    state.lastArguments = res.headers.get('X-Gleamix-Arguments');
    updateCommand();
    document.body.dataset.rendered = address;
    if (number === renders.sent) {
      for (const s of state.settings) $(`number-${s.name}`).removeAttribute('aria-invalid');
      document.body.dataset.state = 'rendering';
      setStatus('ready');
    }
    // The first view painted since a change shows it: how long it took.
    if (changedAt > renders.measuredAt) {
      renders.measuredAt = changedAt;
      afterPaint(() => {
        const ms = performance.now() - changedAt;
        renders.latencies.push(ms);
        if (number === renders.sent) setStatus(`shown ${Math.round(ms)} ms after the change`);
      });
    }
  } catch (e) {
    setStatus(String(e), true);
    document.body.dataset.state = 'error';
  } finally {
    renders.inFlight--;
    if (renders.pending) {
      renders.pending = false;
      sendRender();
    }
    settle();
  }
}

async function sendBefore() {
  const number = ++befores.sent;
  const region = wantedRegion();
  const q = regionQuery(new URLSearchParams({ picture: state.picture.id }), region);
  befores.inFlight++;
  try {
    const res = await call(`/source-view?${q}`);
    if (!res.ok) { setStatus(await reason(res), true); return; }
    if (number < befores.shown) return;
    befores.shown = number;
    await paint('before', region, res);
  } catch (e) {
    setStatus(String(e), true);
  } finally {
    befores.inFlight--;
    if (befores.pending) {
      befores.pending = false;
      sendBefore();
    }
  }
}

// A word the shell takes as it is, else quoted.
function shellWord(s) {
  return /^[A-Za-z0-9_.\/+=:,@%-]+$/.test(s) ? s : `'${s.replace(/'/g, `'\\''`)}'`;
}

function defaultOutputName(name) {
  const base = name.replace(/^.*\//, '');
  const stem = base.includes('.') ? base.slice(0, base.lastIndexOf('.')) : base;
  return `${stem || 'picture'}_flared.png`;
}

function updateCommand() {
  if (!state.picture || !state.lastArguments) { $('command').value = ''; return; }
  $('command').value = `gleamix ${state.lastArguments} ${shellWord(state.picture.name)} ` +
    shellWord($('save-name').value.trim() || defaultOutputName(state.picture.name));
}

async function choosePicture(picture) {
  state.picture = picture;
  document.body.dataset.picture = picture.id;
  $('picture-name').textContent = `${picture.name} · ${picture.width} × ${picture.height}`;
  $('save-name').value = defaultOutputName(picture.name);
  state.view.fit = true;
  // The other picture's views are of no use: its canvases start empty.
  for (const name of ['before', 'after']) {
    const canvas = $(name);
    canvas.region = null;
    canvas.width = canvas.height = 0;
    delete canvas.dataset.region;
  }
  renders.shown = renders.sent;
  befores.shown = befores.sent;
  layout();
}

async function upload(file) {
  setStatus(`uploading ${file.name}…`);
  try {
    const res = await call(`/pictures?name=${encodeURIComponent(file.name)}`, {
      method: 'POST', body: file, headers: { 'Content-Type': 'application/octet-stream' } });
    if (!res.ok) { setStatus(await reason(res), true); return; }
    await choosePicture(await res.json());
  } catch (e) {
    setStatus(String(e), true);
  }
}

async function save(overwrite) {
  if (!state.picture) return;
  const q = settingsQuery();
  q.set('picture', state.picture.id);
  q.set('name', $('save-name').value.trim());
  if (overwrite) q.set('overwrite', '1');
  const out = $('save-status');
  out.textContent = 'saving…';
  out.classList.remove('error');
  const res = await call(`/save?${q}`, { method: 'POST' });
  const message = res.ok ? `Saved ${(await res.json()).saved}.` : await reason(res);
  if (res.status === 409 && !overwrite && q.get('name') && confirm(`${message}\nReplace it?`)) return save(true);
  out.textContent = message;
  out.classList.toggle('error', !res.ok);
  document.body.dataset.saved = res.ok ? q.get('name') : '';
}

// ---- The view: fit or 1:1, panning, the before/after split ---------------------
// Where the picture lies in the view: its top left corner at (x, y), `scale`
// view pixels to one of its own.  Asks for the views that fill it anew.
function layout() {
  const v = state.view, view = $('view');
  if (!state.picture) return;
  const { width, height } = state.picture;
  if (v.fit) {
    v.scale = Math.min(view.clientWidth / width, view.clientHeight / height);
    v.x = (view.clientWidth - width * v.scale) / 2;
    v.y = (view.clientHeight - height * v.scale) / 2;
  }
  // Enlarged, the picture's pixels stay on whole pixels of the page.
  if (v.scale >= 1) {
    v.x = Math.round(v.x);
    v.y = Math.round(v.y);
  }
  $('fit').setAttribute('aria-pressed', String(v.fit));
  $('actual').setAttribute('aria-pressed', String(v.scale === 1));
  $('zoom').textContent = `${Math.round(v.scale * 1000) / 10}%`;
  $('split').hidden = !$('compare').checked;
  placeLayers();
  requestRender();
  requestBefore();
}

// Each canvas over the part of the picture its view shows, where the view
// lies now (until a view of the new place arrives, the old one moves and
// scales with it), and the after cut at the split.
function placeLayers() {
  const v = state.view, view = $('view');
  for (const name of ['before', 'after']) {
    const canvas = $(name), r = canvas.region;
    if (!r) continue;
    canvas.style.left = `${v.x + r.left * v.scale}px`;
    canvas.style.top = `${v.y + r.top * v.scale}px`;
    canvas.style.width = `${r.width * v.scale}px`;
    canvas.style.height = `${r.height * v.scale}px`;
    canvas.classList.toggle('pixels', v.scale >= 1);
  }
  const compare = $('compare').checked;
  $('before').hidden = !compare;
  const splitX = v.split * view.clientWidth;
  $('split').style.left = `${splitX}px`;
  const after = $('after');
  const start = after.region ? v.x + after.region.left * v.scale : 0;
  after.style.clipPath = compare ? `inset(0 0 0 ${Math.max(0, splitX - start)}px)` : 'none';
}

function zoomAt(scale, cx, cy) {
  const v = state.view;
  v.fit = false;
  v.x = cx - (cx - v.x) * scale / v.scale;
  v.y = cy - (cy - v.y) * scale / v.scale;
  v.scale = scale;
  layout();
}

function setUpView() {
  const view = $('view');
  $('fit').addEventListener('click', () => { state.view.fit = true; layout(); });
  $('actual').addEventListener('click', () => zoomAt(1, view.clientWidth / 2, view.clientHeight / 2));
  $('compare').addEventListener('change', () => { placeLayers(); $('split').hidden = !$('compare').checked; requestBefore(); });
  $('layer').addEventListener('change', (e) => requestRender(e.timeStamp));
  window.addEventListener('resize', layout);
  let drag = null;
  view.addEventListener('pointerdown', (e) => {
    const onSplit = e.target.closest('#split');
    drag = { split: !!onSplit, x: e.clientX, y: e.clientY, vx: state.view.x, vy: state.view.y };
    view.setPointerCapture(e.pointerId);
    if (!onSplit) view.classList.add('dragging');
  });
  view.addEventListener('pointermove', (e) => {
    if (!drag) return;
    const v = state.view;
    if (drag.split) {
      const r = view.getBoundingClientRect();
      v.split = Math.max(0, Math.min(1, (e.clientX - r.left) / r.width));
      placeLayers();
    } else {
      v.fit = false;
      v.x = drag.vx + e.clientX - drag.x;
      v.y = drag.vy + e.clientY - drag.y;
      layout();
    }
  });
  const end = () => { drag = null; view.classList.remove('dragging'); };
  view.addEventListener('pointerup', end);
  view.addEventListener('pointercancel', end);
  view.addEventListener('wheel', (e) => {
    e.preventDefault();
    const r = view.getBoundingClientRect();
    const scale = Math.max(0.02, Math.min(32, state.view.scale * Math.pow(1.0015, -e.deltaY)));
    zoomAt(scale, e.clientX - r.left, e.clientY - r.top);
  }, { passive: false });
  for (const type of ['dragenter', 'dragover']) {
    view.addEventListener(type, (e) => { e.preventDefault(); view.classList.add('drop'); });
  }
  view.addEventListener('dragleave', () => view.classList.remove('drop'));
  view.addEventListener('drop', (e) => {
    e.preventDefault();
    view.classList.remove('drop');
    if (e.dataTransfer.files.length) upload(e.dataTransfer.files[0]);
  });
}

async function start() {
  document.body.dataset.picture = '';
  setUpView();
  $('file-input').addEventListener('change', (e) => { if (e.target.files.length) upload(e.target.files[0]); });
  $('mask-input').addEventListener('change', (e) => { if (e.target.files.length) uploadMask(e.target.files[0]); });
  $('no-mask').addEventListener('click', () => setMask(null));
  $('save').addEventListener('click', () => save(false));
  $('save-name').addEventListener('input', updateCommand);
  $('copy').addEventListener('click', async () => {
    try { await navigator.clipboard.writeText($('command').value); } catch (e) {
      $('command').select(); document.execCommand('copy');
    }
  });
  state.settings = await (await call('/settings')).json();
  buildSettings();
  const list = await (await call('/pictures')).json();
  const preferred = list.pictures.find((p) => p.id === list.preferred);
  if (preferred) {
    await choosePicture(preferred);
  } else {
    document.body.dataset.state = 'empty';
    setStatus('Open a picture, or drop one onto the view.');
  }
}

start();
