// The viewer page: opens a QVL document in this tab through the module and
// the host's composite compiled to WebAssembly (qvl.js, qvl.wasm), and shows
// the composite, its layers and what a check of it finds. Nothing leaves the
// machine: the document is read from the file the user picks or drops (or
// from a ?url= of this page's own origin) and kept in this tab only.
//
// For tests and tools, the page can be judged from outside: the composite is
// drawn into <canvas data-qvl="composite"> at 1:1 (zoom and pan are a CSS
// transform of it), whose data-state says "empty", "preview" or "full"; a
// message about the document is the element with role="alert".
import createQvl from './qvl.js';

const $ = (id) => document.getElementById(id);
const composite = document.querySelector('canvas[data-qvl="composite"]');
const stage = $('stage');
const view = $('view');
const alertBox = $('alert');

// Canvases above this many pixels get a reduced preview first.
const kPreviewAbove = 2048 * 2048;
const kPreviewSide = 1024;

let qvl = null;
let doc = null;           // what open() said of the document
let hidden = new Set();   // layer indices toggled off
let solo = null;          // the one layer shown alone, or null
let opacity = new Map();  // layer index -> 0..255 chosen here
let showing = 'composite';  // or 'mask'
let zoom = { scale: 1, x: 0, y: 0 };

composite.dataset.state = 'empty';

function say(message) {
  alertBox.textContent = message;
  alertBox.hidden = !message;
}

function frame() {
  return new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
}

// Reads the document into the module's memory, which takes it over: a
// file a piece at a time straight into place (no second copy of it in the
// tab), bytes already in the tab copied once.
async function openInModule(from, name) {
  const size = from instanceof Blob ? from.size : from.length;
  const at = qvl._malloc(Math.max(size, 1));
  if (!at) return { ok: false, kind: 'limit', message: `${name}: not enough memory in this tab for the document` };
  if (from instanceof Blob) {
    const reader = from.stream().getReader();
    let offset = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      qvl.HEAPU8.set(value.subarray(0, Math.min(value.length, size - offset)), at + offset);
      offset += value.length;
    }
  } else {
    qvl.HEAPU8.set(from, at);
  }
  return JSON.parse(qvl.open(at, size, name));
}

function visibleLayers() {
  if (!doc) return [];
  const shown = doc.layers.filter((l) => l.shown).map((l) => l.index);
  if (solo !== null) return shown.filter((i) => i === solo);
  return shown.filter((i) => !hidden.has(i));
}

function request(extra) {
  const r = { layers: visibleLayers(), opacity: [...opacity.entries()] };
  return Object.assign(r, extra);
}

// The last picture the module made, as ImageData over its memory (no copy).
function picture(answer) {
  const px = qvl.pixels();
  return new ImageData(new Uint8ClampedArray(px.buffer, px.byteOffset, px.length), answer.width, answer.height);
}

function draw(canvas, answer) {
  canvas.width = answer.width;
  canvas.height = answer.height;
  canvas.getContext('2d').putImageData(picture(answer), 0, 0);
  qvl.releasePixels();
}

// The largest canvas the page makes at 1:1: what browsers' canvases take
// and the host's pixel limit for full-size work alike.
const kMaxCanvasPixels = 16384 * 16384;

async function renderComposite() {
  if (!doc) return;
  showing = 'composite';
  const pixels = doc.width * doc.height;
  const big = pixels > kPreviewAbove;
  if (big) {
    const answer = JSON.parse(qvl.render(request({ width: kPreviewSide, height: kPreviewSide, fit: 1 })));
    if (!answer.ok) return fail(answer);
    if (pixels > kMaxCanvasPixels) {
      // Too large to show at 1:1: the preview is what the page shows, drawn
      // at the canvas's size by a CSS scale, and the page says why.
      draw(composite, answer);
      composite.style.width = `${doc.width}px`;
      composite.style.height = `${doc.height}px`;
      composite.dataset.state = 'preview';
      say(`${doc.name}: the canvas of ${doc.width} × ${doc.height} pixels is larger than this page shows at full size `
        + `(${kMaxCanvasPixels / 2 ** 20} megapixels); shown reduced to ${answer.width} × ${answer.height}`);
      return;
    }
    // The preview is drawn at the canvas's size by the browser until the
    // full picture replaces it.
    const preview = document.createElement('canvas');
    draw(preview, answer);
    composite.width = doc.width;
    composite.height = doc.height;
    const ctx = composite.getContext('2d');
    ctx.imageSmoothingEnabled = true;
    ctx.drawImage(preview, 0, 0, doc.width, doc.height);
    composite.dataset.state = 'preview';
    await frame();
  }
  const answer = JSON.parse(qvl.render(request({})));
  if (!answer.ok) return fail(answer);
  composite.style.width = composite.style.height = '';
  draw(composite, answer);
  composite.dataset.state = 'full';
  if (!doc.damage && answer.warnings.length === 0 && (!doc.checked || doc.sound)) say('');
}

function fail(answer) {
  say(answer.message);
  composite.dataset.state = composite.dataset.state === 'preview' ? 'preview' : 'failed';
}

function applyZoom() {
  view.style.transform = `translate(${zoom.x}px, ${zoom.y}px) scale(${zoom.scale})`;
  $('zoom-level').textContent = doc ? `${Math.round(zoom.scale * 100)} %` : '';
}

function zoomFit() {
  if (!doc) return;
  const r = stage.getBoundingClientRect();
  const s = Math.min(r.width / doc.width, r.height / doc.height, 1) || 1;
  zoom = { scale: s, x: (r.width - doc.width * s) / 2, y: (r.height - doc.height * s) / 2 };
  applyZoom();
}

function zoomAt(factor, cx, cy) {
  const s = Math.min(Math.max(zoom.scale * factor, 1 / 256), 64);
  zoom.x = cx - ((cx - zoom.x) * s) / zoom.scale;
  zoom.y = cy - ((cy - zoom.y) * s) / zoom.scale;
  zoom.scale = s;
  applyZoom();
}

function facts() {
  const dl = $('facts');
  dl.replaceChildren();
  const add = (term, text) => {
    const dt = document.createElement('dt');
    dt.textContent = term;
    const dd = document.createElement('dd');
    dd.textContent = text;
    dl.append(dt, dd);
  };
  add('File', doc.name);
  add('Canvas', `${doc.width} × ${doc.height}`);
  add('Depth', `${doc.depth}-bit`);
  add('Layers', String(doc.layerCount));
  if (!doc.checked) {
    add('Check', 'checking…');
    return;
  }
  const problems = doc.problems.map((p) => (p.layer === null ? p.text : `layer ${p.layer}: ${p.text}`));
  add('Check', doc.sound ? 'sound: every rule of the format is kept' : problems.join('; '));
}

function thumbnail(index) {
  const answer = JSON.parse(qvl.render({ layers: [index], width: 48, height: 48, fit: 1 }));
  const c = document.createElement('canvas');
  c.className = 'thumb';
  c.setAttribute('aria-hidden', 'true');
  if (answer.ok) draw(c, answer);
  return c;
}

function button(text, label, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  b.setAttribute('aria-label', label);
  b.addEventListener('click', onClick);
  return b;
}

function layerPanel() {
  const list = $('layers');
  list.replaceChildren();
  for (const l of [...doc.layers].reverse()) {
    const li = document.createElement('li');
    li.dataset.layer = String(l.index);
    li.append(l.shown ? thumbnail(l.index) : document.createElement('span'));
    const text = document.createElement('div');
    const name = document.createElement('div');
    name.className = 'name';
    name.textContent = `${l.index} ${l.name}`;
    const meta = document.createElement('div');
    meta.className = 'meta';
    meta.textContent = l.shown
      ? `${l.width} × ${l.height} at ${l.left}, ${l.top} · ${l.opacityPercent} % · ${l.hasMask ? 'mask' : 'no mask'}`
      : `not shown: ${l.notShown ?? 'no pixels'}`;
    text.append(name, meta);
    li.append(text);
    if (l.shown) {
      const actions = document.createElement('div');
      actions.className = 'actions';
      const visible = document.createElement('input');
      visible.type = 'checkbox';
      visible.checked = !hidden.has(l.index);
      visible.setAttribute('aria-label', `Show layer ${l.index} ${l.name}`);
      visible.dataset.action = 'visible';
      visible.addEventListener('change', () => {
        if (visible.checked) hidden.delete(l.index);
        else hidden.add(l.index);
        li.classList.toggle('hidden-layer', !visible.checked);
        renderComposite();
      });
      const slider = document.createElement('input');
      slider.type = 'range';
      slider.min = '0';
      slider.max = '100';
      slider.value = String(l.opacityPercent);
      slider.setAttribute('aria-label', `Opacity of layer ${l.index} ${l.name}, percent`);
      slider.dataset.action = 'opacity';
      slider.addEventListener('change', () => {
        // Percent as a document stores it: 0..255, halves rounded up.
        opacity.set(l.index, Math.floor((Number(slider.value) * 255 + 50) / 100));
        renderComposite();
      });
      actions.append(
        visible,
        button('Solo', `Show layer ${l.index} ${l.name} alone`, () => {
          solo = solo === l.index ? null : l.index;
          renderComposite();
        }),
        slider,
      );
      if (l.hasMask) actions.append(button('Mask', `View the mask of layer ${l.index} ${l.name}`, () => viewMask(l.index)));
      actions.append(button('PNG', `Download layer ${l.index} ${l.name} as PNG`, () => downloadLayer(l)));
      li.append(actions);
    }
    list.append(li);
  }
}

function viewMask(index) {
  if (showing === 'mask') return renderComposite();
  const answer = JSON.parse(qvl.layer(index, true));
  if (!answer.ok) return say(answer.message);
  const c = document.createElement('canvas');
  draw(c, answer);
  const ctx = composite.getContext('2d');
  composite.width = doc.width;
  composite.height = doc.height;
  const l = doc.layers[index];
  ctx.drawImage(c, l.left, l.top);
  composite.dataset.state = 'mask';
  showing = 'mask';
}

function save(canvas, name) {
  canvas.toBlob((blob) => {
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = name;
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 1000);
  }, 'image/png');
}

function stem() {
  return (doc?.name ?? 'document').replace(/\.[^.]*$/, '');
}

function downloadLayer(l) {
  const answer = JSON.parse(qvl.layer(l.index, false));
  if (!answer.ok) return say(answer.message);
  const c = document.createElement('canvas');
  draw(c, answer);
  save(c, `${stem()}-${String(l.index).padStart(2, '0')}.png`);
}

async function openFile(from, name) {
  say('');
  hidden = new Set();
  solo = null;
  opacity = new Map();
  composite.dataset.state = 'empty';
  delete document.body.dataset.checked;
  const info = await openInModule(from, name);
  for (const id of ['zoom-fit', 'zoom-100', 'download']) $(id).disabled = !info.ok;
  if (!info.ok) {
    doc = null;
    composite.width = composite.height = 0;
    $('facts').replaceChildren();
    $('layers').replaceChildren();
    say(info.message);
    return;
  }
  doc = info;
  $('drop-hint').hidden = true;
  facts();
  layerPanel();
  if (doc.damage) say(doc.damage);
  if (doc.width * doc.height <= kMaxCanvasPixels) {
    composite.width = doc.width;
    composite.height = doc.height;
  }
  zoomFit();
  await renderComposite();
  // The check reads every row: after the picture is shown.
  await frame();
  const checked = JSON.parse(qvl.check());
  if (!checked.ok) return say(checked.message);
  Object.assign(doc, checked, { checked: true });
  facts();
  if (!doc.damage && !doc.sound) say(`${doc.name}: ${doc.problems.map((p) => p.text).join('; ')}`);
  document.body.dataset.checked = 'true';
}

async function openBlob(file) {
  await openFile(file, file.name);
}

function wire() {
  $('file').addEventListener('change', (e) => {
    const f = e.target.files[0];
    if (f) openBlob(f);
  });
  stage.addEventListener('dragover', (e) => {
    e.preventDefault();
    stage.classList.add('over');
  });
  stage.addEventListener('dragleave', () => stage.classList.remove('over'));
  stage.addEventListener('drop', (e) => {
    e.preventDefault();
    stage.classList.remove('over');
    const f = e.dataTransfer.files[0];
    if (f) openBlob(f);
  });
  $('zoom-fit').addEventListener('click', zoomFit);
  $('zoom-100').addEventListener('click', () => {
    const r = stage.getBoundingClientRect();
    zoomAt(1 / zoom.scale, r.width / 2, r.height / 2);
  });
  stage.addEventListener('wheel', (e) => {
    if (!doc) return;
    e.preventDefault();
    const r = stage.getBoundingClientRect();
    zoomAt(Math.exp(-e.deltaY / 400), e.clientX - r.left, e.clientY - r.top);
  }, { passive: false });
  // Pan with one pointer, pinch with two.
  const pointers = new Map();
  let pinch = null;
  stage.addEventListener('pointerdown', (e) => {
    stage.setPointerCapture(e.pointerId);
    pointers.set(e.pointerId, { x: e.clientX, y: e.clientY });
  });
  stage.addEventListener('pointermove', (e) => {
    const p = pointers.get(e.pointerId);
    if (!p || !doc) return;
    if (pointers.size === 1) {
      zoom.x += e.clientX - p.x;
      zoom.y += e.clientY - p.y;
      applyZoom();
    } else if (pointers.size === 2) {
      const [a, b] = [...pointers.values()];
      const d = Math.hypot(a.x - b.x, a.y - b.y);
      if (pinch && d > 0) {
        const r = stage.getBoundingClientRect();
        zoomAt(d / pinch, (a.x + b.x) / 2 - r.left, (a.y + b.y) / 2 - r.top);
      }
      pinch = d;
    }
    p.x = e.clientX;
    p.y = e.clientY;
  });
  const up = (e) => {
    pointers.delete(e.pointerId);
    pinch = null;
  };
  stage.addEventListener('pointerup', up);
  stage.addEventListener('pointercancel', up);
  stage.addEventListener('keydown', (e) => {
    if (!doc) return;
    const r = stage.getBoundingClientRect();
    const step = 40;
    const keys = {
      '+': () => zoomAt(1.25, r.width / 2, r.height / 2),
      '=': () => zoomAt(1.25, r.width / 2, r.height / 2),
      '-': () => zoomAt(0.8, r.width / 2, r.height / 2),
      '0': zoomFit,
      '1': () => zoomAt(1 / zoom.scale, r.width / 2, r.height / 2),
      ArrowLeft: () => { zoom.x += step; applyZoom(); },
      ArrowRight: () => { zoom.x -= step; applyZoom(); },
      ArrowUp: () => { zoom.y += step; applyZoom(); },
      ArrowDown: () => { zoom.y -= step; applyZoom(); },
    };
    if (keys[e.key]) {
      e.preventDefault();
      keys[e.key]();
    }
  });
  const backdrop = () => {
    const colour = $('backdrop').value === 'colour';
    $('backdrop-colour').disabled = !colour;
    stage.classList.toggle('checker', !colour);
    composite.style.backgroundColor = colour ? $('backdrop-colour').value : '';
  };
  $('backdrop').addEventListener('change', backdrop);
  $('backdrop-colour').addEventListener('input', backdrop);
  backdrop();
  $('download').addEventListener('click', () => save(composite, `${stem()}.png`));
}

async function main() {
  wire();
  qvl = await createQvl();
  // The module's memory, for the page's benchmark.
  window.qvlMemoryBytes = () => qvl.HEAPU8.length;
  document.body.dataset.ready = 'true';
  const url = new URLSearchParams(location.search).get('url');
  if (url) {
    const target = new URL(url, location.href);
    if (target.origin !== location.origin) {
      say(`${url}: only documents of this page's own origin are opened by address`);
      return;
    }
    const response = await fetch(target);
    if (!response.ok) {
      say(`${url}: ${response.status} ${response.statusText}`);
      return;
    }
    await openFile(new Uint8Array(await response.arrayBuffer()), decodeURIComponent(target.pathname.split('/').pop()));
  }
}

main();
