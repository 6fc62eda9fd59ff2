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
};

const state = {
  settings: [],            // from GET /settings
  picture: null,           // {id, name, width, height}
  shownUrl: null,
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
    slider.addEventListener('input', () => {
      const p = Number(slider.value);
      number.value = String(hint.toValue ? hint.toValue(p) : p);
      number.removeAttribute('aria-invalid');
      requestRender();
    });
    number.addEventListener('input', () => {
      // A sign or a point alone is a number being typed, not yet a mistake.
      if (/^\s*[+-]?\.?\s*$/.test(number.value)) return;
      syncSlider(s.name);
      requestRender();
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
  return q;
}

function setStatus(text, error) {
  $('status').textContent = text;
  $('status').classList.toggle('error', !!error);
}

// Newest settings win.  Every change is sent at once, and the server cancels
// the render of this session still drawing; a picture that arrives is shown
// unless a newer one is already.  At most two requests are under way: past
// that only the newest settings wait (never a queue), so that a slider being
// dragged keeps showing pictures without piling up work.
const renders = { sent: 0, shown: 0, inFlight: 0, pending: false };

function requestRender() {
  if (!state.picture) return;
  document.body.dataset.state = 'rendering';
  setStatus('rendering…');
  if (renders.inFlight >= 2) { renders.pending = true; return; }
  sendRender();
}

function settle() {
  if (renders.inFlight === 0 && !renders.pending && document.body.dataset.state === 'rendering') {
    document.body.dataset.state = 'ready';
  }
}

async function sendRender() {
  const number = ++renders.sent;
  const q = settingsQuery();
  q.set('picture', state.picture.id);
  const address = `/render?${q}`;
  q.set('session', session);
  q.set('order', String(number));
  renders.inFlight++;
  const started = performance.now();
  try {
    const res = await call(`/render?${q}`);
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
    const url = URL.createObjectURL(await res.blob());
    // Decoded aside, so that a newer picture decoded sooner is not covered.
    const probe = new Image();
    probe.src = url;
    await probe.decode().catch(() => {});
    if (number < renders.shown) { URL.revokeObjectURL(url); return; }
    renders.shown = number;
    showAfter(url);
    $('level').textContent = res.headers.get('X-Gleamix-Level');
    $('flares').textContent = res.headers.get('X-Gleamix-Flares');
    state.lastArguments = res.headers.get('X-Gleamix-Arguments');
    updateCommand();
    document.body.dataset.rendered = address;
    if (number === renders.sent) {
      for (const s of state.settings) $(`number-${s.name}`).removeAttribute('aria-invalid');
      setStatus(`rendered in ${Math.round(performance.now() - started)} ms`);
      document.body.dataset.state = 'rendering';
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

function showAfter(url) {
  $('after').src = url;
  if (state.shownUrl) URL.revokeObjectURL(state.shownUrl);
  state.shownUrl = url;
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
  layout();
  $('before').src = `/source?picture=${encodeURIComponent(picture.id)}&token=${encodeURIComponent(token)}`;
  await requestRender();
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
function layout() {
  const v = state.view, view = $('view'), stage = $('stage');
  if (!state.picture) return;
  const { width, height } = state.picture;
  if (v.fit) {
    v.scale = Math.min(view.clientWidth / width, view.clientHeight / height);
    v.x = (view.clientWidth - width * v.scale) / 2;
    v.y = (view.clientHeight - height * v.scale) / 2;
  }
  stage.style.width = `${width}px`;
  stage.style.height = `${height}px`;
  stage.style.transform = `translate(${v.x}px, ${v.y}px) scale(${v.scale})`;
  stage.classList.toggle('pixels', v.scale >= 1);
  $('fit').setAttribute('aria-pressed', String(v.fit));
  $('actual').setAttribute('aria-pressed', String(v.scale === 1));
  $('zoom').textContent = `${Math.round(v.scale * 1000) / 10}%`;
  const compare = $('compare').checked;
  $('split').hidden = !compare;
  const splitX = v.split * view.clientWidth;
  $('split').style.left = `${splitX}px`;
  const cut = Math.max(0, Math.min(width, (splitX - v.x) / v.scale));
  $('after').style.clipPath = compare ? `inset(0 0 0 ${cut}px)` : 'none';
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
  $('compare').addEventListener('change', layout);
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
    } else {
      v.fit = false;
      v.x = drag.vx + e.clientX - drag.x;
      v.y = drag.vy + e.clientY - drag.y;
    }
    layout();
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
