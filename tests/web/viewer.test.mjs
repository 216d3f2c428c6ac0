// The viewer page in a real Chromium (Debian's, driven by playwright-core,
// which downloads no browser), served from build-wasm/web on 127.0.0.1.
// Every picture the page shows is compared with what the native tool makes
// of the same document: the canvas's pixels, read back with getImageData,
// against `qvl flatten --alpha` (and `--exclude`, and a document that
// `qvl create` made with the opacity chosen in the page).
//
//   QVL_BUILD=build QVL_WEB=build-wasm/web node --test tests/web/
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, writeFileSync, existsSync, statSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, extname, resolve } from 'node:path';
import { chromium } from 'playwright-core';

const root = resolve(process.env.QVL_SOURCE ?? '.');
const build = resolve(process.env.QVL_BUILD ?? 'build');
const web = resolve(process.env.QVL_WEB ?? 'build-wasm/web');
const qvl = join(build, 'qvl');
const sample = join(build, 'samples', 'sample.qvl');
const work = mkdtempSync(join(tmpdir(), 'qvl-web-'));
const shots = process.env.QVL_SCREENSHOTS;  // a folder for the README's screenshots, when given

const types = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css',
  '.wasm': 'application/wasm', '.qvl': 'application/octet-stream', '.png': 'image/png' };

let server, origin, browser;
const requests = [];

function findChromium() {
  if (process.env.QVL_CHROMIUM) return process.env.QVL_CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = join(dir, name);
      if (existsSync(p)) return p;
    }
  }
  throw new Error('no chromium on PATH (scripts/deps.sh installs Debian\'s)');
}

before(async () => {
  server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const name = decodeURIComponent(url.pathname === '/' ? '/index.html' : url.pathname);
    const base = name.startsWith('/docs/') ? work : web;
    const file = join(base, name.replace(/^\/docs\//, '/'));
    if (!file.startsWith(base) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  origin = `http://127.0.0.1:${server.address().port}`;
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  browser = await chromium.launch({ executablePath: findChromium(), headless: true, args });
});

after(async () => {
  await browser?.close();
  server?.close();
  // The documents written for the tests take a gigabyte: none is kept.
  rmSync(work, { recursive: true, force: true });
  // Nothing the page asked for left this machine.
  for (const r of requests) assert.ok(r.startsWith(origin) || r.startsWith('blob:') || r.startsWith('data:'),
    `a request left 127.0.0.1: ${r}`);
});

async function page() {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, acceptDownloads: true });
  const p = await context.newPage();
  p.on('request', (r) => requests.push(r.url()));
  await p.goto(`${origin}/index.html`);
  await p.waitForSelector('body[data-ready="true"]');
  return p;
}

function run(args) {
  return execFileSync(qvl, args, { encoding: 'utf8' });
}

// RGBA bytes of a PNG, through Pillow (a reader we did not write).
function rgbaOf(png) {
  const raw = join(work, `raw-${Math.random().toString(36).slice(2)}`);
  execFileSync('/usr/bin/python3', ['-c',
    'import sys; from PIL import Image; im = Image.open(sys.argv[1]).convert("RGBA"); '
    + 'open(sys.argv[2], "wb").write(im.tobytes()); print(im.size[0], im.size[1])', png, raw]);
  return new Uint8Array(readFileSync(raw));
}

function flatten(doc, extra = []) {
  const out = join(work, `flat-${Math.random().toString(36).slice(2)}.png`);
  run(['flatten', doc, out, '--alpha', '--quiet', ...extra]);
  return rgbaOf(out);
}

async function canvasPixels(p) {
  return new Uint8Array(await p.evaluate(() => {
    const c = document.querySelector('canvas[data-qvl="composite"]');
    return Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data);
  }));
}

// A 2D canvas keeps colour premultiplied by alpha, in 8 bits: what comes
// back of a pixel is its premultiplied colour, so that is what is compared
// (within 1), with alpha exact.
function assertSamePicture(got, want, what) {
  assert.equal(got.length, want.length, `${what}: size`);
  let worst = 0, at = -1;
  for (let i = 0; i < want.length; i += 4) {
    const a = want[i + 3];
    if (got[i + 3] !== a) { worst = 255; at = i; break; }
    for (let k = 0; k < 3; ++k) {
      const d = Math.abs(Math.round((got[i + k] * a) / 255) - Math.round((want[i + k] * a) / 255));
      if (d > worst) { worst = d; at = i; }
    }
  }
  assert.ok(worst <= 1, `${what}: pixel ${at / 4} differs by ${worst} (got ${got.slice(at, at + 4)}, want ${want.slice(at, at + 4)})`);
}

async function openByInput(p, file) {
  await p.setInputFiles('#file', file);
  await p.waitForFunction(() => {
    const c = document.querySelector('canvas[data-qvl="composite"]');
    return (c.dataset.state === 'full' || c.dataset.state === 'failed') && document.body.dataset.checked
      || !document.getElementById('alert').hidden && c.dataset.state === 'empty';
  });
}

// Documents: the sample, writer-made ones (8- and 24-bit, masks, off-canvas
// layers, 32 layers) and one written byte by byte here.
function pngOf(name, w, h, mode, fill) {
  const out = join(work, name);
  execFileSync('/usr/bin/python3', ['-c', `
import sys
from PIL import Image
w, h = ${w}, ${h}
im = Image.new("${mode}", (w, h))
px = im.load()
for y in range(h):
    for x in range(w):
        v = ${fill}
        px[x, y] = v
im.save(sys.argv[1])`, out]);
  return out;
}

function writerDocuments() {
  const a = pngOf('a.png', 40, 30, 'RGBA', '((x * 7) % 256, (y * 9) % 256, (x * y) % 256, (x * 6 + y * 3) % 256)');
  const b = pngOf('b.png', 25, 35, 'RGB', '(200, (x * 10) % 256, 60)');
  const g = pngOf('g.png', 30, 20, 'LA', '((x * 8) % 256, (255 - y * 12) % 256)');
  const docs = {};
  docs.rgb = join(work, 'rgb.qvl');
  run(['create', docs.rgb, '--canvas', '64x48', '--layer', b, '--at', '-5,10', '--opacity', '70',
    '--layer', a, '--at', '30,25', '--name', 'Soft']);
  docs.gray = join(work, 'gray.qvl');
  run(['create', docs.gray, '--canvas', '50x40', '--depth', '8', '--layer', g, '--at', '10,5', '--layer', b,
    '--at', '35,30', '--opacity', '40']);
  docs.many = join(work, 'many.qvl');
  const many = ['create', docs.many, '--canvas', '80x60'];
  for (let i = 0; i < 32; ++i) many.push('--layer', i % 2 ? a : b, '--at', `${(i * 7) % 70 - 10},${(i * 5) % 50 - 8}`, '--opacity', String(30 + i * 2));
  run(many);
  return docs;
}

// A document written here, byte by byte, as the format lays it out: a
// 9 x 6 canvas with one 24-bit 7 x 5 layer without a mask at 1, 0 from the
// canvas's bottom edge at 100 %, stored bottom row first in blue, green,
// red, rows padded to 4 bytes.
function independentDocument() {
  const w = 7, h = 5, canvasW = 9, canvasH = 6;
  const row = Math.ceil((w * 3) / 4) * 4;
  const header = Buffer.alloc(10008);
  const dataOffset = 10008 + 30;
  header.writeUInt32LE(dataOffset, 8);  // locator 0: dataOffset; maskOffset 0
  header.writeUInt16LE(canvasW, 520);
  header.writeUInt16LE(canvasH, 522);
  header.writeUInt16LE(24, 524);
  header.writeInt32LE(1, 528);
  const rec = 536;  // record 0
  header.writeInt32LE(1, rec + 8);     // left
  header.writeInt32LE(0, rec + 12);    // rows up from the canvas's bottom edge
  header.write('Written here', rec + 16, 'latin1');
  header.writeInt32LE(100, rec + 288); // opacity, percent
  const signature = Buffer.alloc(30);
  signature.write('Vellumcraft Layer Version 1.0', 0, 'latin1');
  const bih = Buffer.alloc(40);
  bih.writeUInt32LE(40, 0);
  bih.writeInt32LE(w, 4);
  bih.writeInt32LE(h, 8);
  bih.writeUInt16LE(1, 12);
  bih.writeUInt16LE(24, 14);
  const rows = Buffer.alloc(row * h);
  for (let y = 0; y < h; ++y) for (let x = 0; x < w; ++x) {
    const o = y * row + x * 3;
    rows[o] = (x * 30) % 256; rows[o + 1] = (y * 50) % 256; rows[o + 2] = 200;
  }
  const file = join(work, 'independent.qvl');
  writeFileSync(file, Buffer.concat([header, signature, bih, rows]));
  return file;
}

test('the sample and writer-made documents show qvl flatten\'s picture', async () => {
  const p = await page();
  const docs = { sample, ...writerDocuments() };
  for (const [what, file] of Object.entries(docs)) {
    await openByInput(p, file);
    assert.equal(await p.getAttribute('canvas[data-qvl="composite"]', 'data-state'), 'full', what);
    assertSamePicture(await canvasPixels(p), flatten(file), what);
    if (shots && file === sample) await p.screenshot({ path: join(shots, 'viewer-sample.png') });
  }
});

test('a document written by an independent writer', async () => {
  const file = independentDocument();
  const shown = run(['show', file]);
  assert.match(shown, /Written here/);
  const p = await page();
  await openByInput(p, file);
  assertSamePicture(await canvasPixels(p), flatten(file), 'independent');
});

test('drag and drop opens a document', async () => {
  const p = await page();
  const bytes = [...readFileSync(sample)];
  await p.evaluate(async (data) => {
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(data)], 'dropped.qvl'));
    document.getElementById('stage').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, bytes);
  await p.waitForFunction(() => document.querySelector('canvas[data-qvl="composite"]').dataset.state === 'full');
  assertSamePicture(await canvasPixels(p), flatten(sample), 'dropped');
});

test('a layer toggled off gives qvl flatten --exclude of it, and an opacity qvl create of it', async () => {
  const p = await page();
  await openByInput(p, sample);
  await p.click('li[data-layer="1"] input[data-action="visible"]');
  await p.waitForFunction(() => document.querySelector('canvas[data-qvl="composite"]').dataset.state === 'full');
  await p.waitForTimeout(100);
  assertSamePicture(await canvasPixels(p), flatten(sample, ['--exclude', '1']), 'without layer 1');
  await p.click('li[data-layer="1"] input[data-action="visible"]');

  // Layer 4 at 35 %: the same as a document made with that opacity.
  const dir = join(work, 'layers');
  run(['export', sample, dir, '--quiet']);
  const manifest = JSON.parse(readFileSync(join(dir, 'document.json'), 'utf8'));
  manifest.layers.find((l) => l.index === 4 || l.file?.startsWith('04')).opacity = 35;
  writeFileSync(join(dir, 'document.json'), JSON.stringify(manifest));
  const changed = join(work, 'opacity.qvl');
  run(['create', changed, '--from', join(dir, 'document.json')]);
  await p.$eval('li[data-layer="4"] input[data-action="opacity"]', (el) => {
    el.value = '35';
    el.dispatchEvent(new Event('change'));
  });
  await p.waitForTimeout(200);
  await p.waitForFunction(() => document.querySelector('canvas[data-qvl="composite"]').dataset.state === 'full');
  assertSamePicture(await canvasPixels(p), flatten(changed), 'layer 4 at 35 %');
});

test('a damaged document, a non-document and an empty file say so', async () => {
  const p = await page();
  const cut = join(work, 'cut.qvl');
  writeFileSync(cut, readFileSync(sample).subarray(0, 12000));
  let rule = '';
  try { run(['check', cut]); } catch (e) { rule = e.stdout; }
  await openByInput(p, cut);
  const alert = await p.textContent('[role="alert"]');
  const broken = rule.split('\n').map((l) => l.trim()).find((l) => /pixels need/.test(l)) ?? '';
  assert.ok(broken.length > 0, `qvl check names no rule: ${rule}`);
  const words = broken.replace(/^.*?: /, '');
  assert.ok(alert.includes(words.slice(0, 40)), `alert '${alert}' does not say '${words}'`);
  if (shots) await p.screenshot({ path: join(shots, 'viewer-damaged.png') });

  const text = join(work, 'notes.qvl');
  writeFileSync(text, 'not a document, only words\n'.repeat(600));
  await openByInput(p, text);
  assert.match(await p.textContent('[role="alert"]'), /not a QVL document/);
  const empty = join(work, 'empty.qvl');
  writeFileSync(empty, '');
  await openByInput(p, empty);
  assert.match(await p.textContent('[role="alert"]'), /not a QVL document|empty/);
});

test('a canvas too large for the page shows its reduced picture and says so; the tab goes on', async () => {
  const small = pngOf('small.png', 64, 64, 'RGB', '(200, 40, 10)');
  const huge = join(work, 'huge.qvl');
  run(['create', huge, '--canvas', '65535x65535', '--layer', small, '--at', '1000,1000', '--quiet']);
  const p = await page();
  await p.setInputFiles('#file', huge);
  await p.waitForFunction(() => document.querySelector('canvas[data-qvl="composite"]').dataset.state === 'preview'
    && !document.getElementById('alert').hidden);
  assert.match(await p.textContent('[role="alert"]'), /larger than this page shows at full size/);
  // The preview is the host's reduced composite, as qvl flatten --size makes it.
  const want = flatten(huge, ['--size', '1024x1024']);
  assertSamePicture(await canvasPixels(p), want, 'the reduced picture');
  await openByInput(p, sample);
  assertSamePicture(await canvasPixels(p), flatten(sample), 'the next document');
});

test('?url= opens a document of the page\'s own origin', async () => {
  const context = await browser.newContext();
  const p = await context.newPage();
  p.on('request', (r) => requests.push(r.url()));
  execFileSync('cp', [sample, join(work, 'by-url.qvl')]);
  await p.goto(`${origin}/index.html?url=/docs/by-url.qvl`);
  await p.waitForFunction(() => document.querySelector('canvas[data-qvl="composite"]')?.dataset.state === 'full');
  assertSamePicture(await canvasPixels(p), flatten(sample), 'by url');
});

// The benchmark: the six-layer document of the host's benchmarks at
// QVL_WEB_BENCH_SIDE (8000 unless set; 0 skips), opened in the page: time to
// the first preview and to the full picture, as ratios to native
// `qvl flatten --size 1024x1024` and `qvl flatten` on one thread, and the
// module's memory against the document's decoded size.
test('benchmark: a large document in the browser against the native tool', async () => {
  const side = Number(process.env.QVL_WEB_BENCH_SIDE ?? 8000);
  if (!side) return;
  const big = join(work, 'big.qvl');
  execFileSync(join(build, 'bench', 'qvl_big_document'), [String(side), big]);
  const native = (args) => {
    const t = process.hrtime.bigint();
    execFileSync(qvl, args, { env: { ...process.env, QVL_THREADS: '1' } });
    return Number(process.hrtime.bigint() - t) / 1e9;
  };
  const nativeFull = native(['flatten', big, join(work, 'big.png'), '--quiet', '--max-pixels', 'none']);
  const nativePreview = native(['flatten', big, join(work, 'big-preview.png'), '--size', '1024x1024', '--quiet']);
  const p = await page();
  const t0 = Date.now();
  await p.setInputFiles('#file', big);
  await p.waitForFunction(() => ['preview', 'full'].includes(document.querySelector('canvas[data-qvl="composite"]').dataset.state), null, { timeout: 600000, polling: 20 });
  const preview = (Date.now() - t0) / 1000;
  await p.waitForFunction(() => document.querySelector('canvas[data-qvl="composite"]').dataset.state === 'full', null, { timeout: 600000, polling: 50 });
  const full = (Date.now() - t0) / 1000;
  const memory = await p.evaluate(() => window.qvlMemoryBytes?.() ?? 0);
  // What the layers decode to: colour planes and mask, width bytes a row each.
  const decoded = 6 * side * side * 4;
  const alert = await p.textContent('[role="alert"]');
  assert.equal(alert.trim(), '', `the page says: ${alert}`);
  console.log(`viewer benchmark, ${side} x ${side}, six layers (${(statSync(big).size / 2 ** 20).toFixed(0)} MiB):`);
  console.log(`  first preview ${preview.toFixed(2)} s = ${(preview / nativePreview).toFixed(2)} x qvl flatten --size 1024x1024 on one thread (${nativePreview.toFixed(2)} s)`);
  console.log(`  full picture  ${full.toFixed(2)} s = ${(full / nativeFull).toFixed(2)} x qvl flatten on one thread (${nativeFull.toFixed(2)} s)`);
  console.log(`  module memory ${(memory / 2 ** 20).toFixed(0)} MiB = ${(memory / decoded).toFixed(2)} x the document's decoded layers`);
});
