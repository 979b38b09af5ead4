// The page in Debian's chromium, opened from file://, beside the programs of
// the Linux build: its calls and its form give the programs' bytes and
// failures, it asks the network for nothing, and it names its downloads.
// Then it prints (never asserts) its time beside the programs' on one core.
//   node page_test.mjs PAGE.html LINUX_BUILD WORK_DIR
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import puppeteer from 'puppeteer-core';

const [pagePath, linuxBuild, work] = process.argv.slice(2);
const tool = (name) => path.join(linuxBuild, 'tools', name);
const at = (name) => path.join(work, name);
let failures = 0;

function check(ok, what) {
  if (!ok) {
    failures++;
    console.log('FAILED: ' + what);
  }
}
const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');

// A program's outcome: its output's digest, or the report's class and message.
function native(program, input, output, core0 = false) {
  fs.rmSync(output, { force: true });
  const args = [tool(program), input, output];
  const r = core0
    ? spawnSync('taskset', ['-c', '0', ...args], { encoding: 'latin1' })
    : spawnSync(args[0], args.slice(1), { encoding: 'latin1' });
  if (r.status === 0) return { bytes: sha(fs.readFileSync(output)) };
  const line = r.stdout.split('\r\n')[1] || r.stdout;
  return { failure: line };
}

// Makes the test's files: the table's, a WebP-lossless and a resized
// re-encoding, a cut PNG, a JPEG.
function makeFiles() {
  fs.mkdirSync(work, { recursive: true });
  const headers = [];
  let total = 0;
  const want = 32 << 20;
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      if (total >= want) return;
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile() && e.name.endsWith('.h')) {
        const b = fs.readFileSync(p);
        headers.push(b);
        total += b.length;
      }
    }
  };
  walk('/usr/include');
  const files = {
    empty: Buffer.alloc(0),
    'one.byte': Buffer.from([0x5a]),
    'prime.bin': randomBytes(65521),
    'mebibyte.bin': randomBytes(1 << 20),
    'headers.h': Buffer.concat(headers).subarray(0, want),
  };
  for (const [name, bytes] of Object.entries(files)) fs.writeFileSync(at(name), bytes);
  const small = randomBytes(30000); // 150 x 200 pixels
  fs.writeFileSync(at('small.bin'), small);
  execFileSync(tool('file2png'), [at('small.bin'), at('small.bin.png')]);
  execFileSync('cwebp', ['-quiet', '-lossless', at('small.bin.png'), '-o', at('small.webp')]);
  execFileSync('convert', [at('small.bin.png'), '-resize', '148x200!', '-colorspace', 'Gray', at('resized.png')]);
  execFileSync('convert', [at('small.bin.png'), '-quality', '100', at('small.jpg')]);
  execFileSync('convert', [at('small.bin.png'), at('small.gif')]);
  execFileSync('convert', [at('small.bin.png'), 'BMP3:' + at('small.bmp')]);
  execFileSync(tool('file2png'), [at('mebibyte.bin'), at('cut.png')]);
  const whole = fs.readFileSync(at('cut.png'));
  fs.writeFileSync(at('cut.png'), whole.subarray(0, whole.length >> 1));
  return Object.keys(files);
}

// In the page: the file at a path, as the page's own input gets it.
async function load(page, file) {
  const input = await page.$('#zo-test-input');
  await input.uploadFile(file);
}

// In the page: call(bytes of the loaded file), its digest or failure, and its time.
async function call(page, op, file) {
  await load(page, file);
  return page.evaluate(async (op) => {
    const file = document.getElementById('zo-test-input').files[0];
    const bytes = new Uint8Array(await file.arrayBuffer());
    const start = performance.now();
    try {
      const out = await window.zoimage[op](bytes);
      const ms = performance.now() - start;
      const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', out));
      return { bytes: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join(''), ms };
    } catch (e) {
      return { failure: e.name + ' : ' + e.message, isError: e instanceof Error };
    }
  }, op);
}

// Through the form: chooses the file, waits for the outcome, and returns the
// download's name and digest, or the error's text.
async function form(page, file, button) {
  const clear = () =>
    page.evaluate(() => {
      document.getElementById('result').hidden = true;
      document.getElementById('error').textContent = '';
    });
  // Done: a download or an error shown, and the form free again.
  const done = () =>
    page.waitForFunction(() => {
      const shown = !document.getElementById('result').hidden || document.getElementById('error').textContent !== '';
      return shown && !document.getElementById('file').disabled;
    });
  await clear();
  const input = await page.$('input#file');
  await input.uploadFile(file);
  await done();
  if (button) {
    await clear();
    await page.click(button);
    await done();
  }
  return page.evaluate(async () => {
    const error = document.getElementById('error').textContent;
    const a = document.getElementById('result');
    if (error !== '' || a.hidden) return { error };
    const out = new Uint8Array(await (await fetch(a.href)).arrayBuffer());
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', out));
    return {
      name: a.download,
      bytes: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join(''),
      preview: !document.getElementById('preview').hidden,
    };
  });
}

async function main() {
  const table = makeFiles();
  // A small /dev/shm (a container's) must not end the browser.
  const args = ['--disable-dev-shm-usage'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
  const page = await browser.newPage();
  const pageUrl = pathToFileURL(path.resolve(pagePath)).href;
  // Every request the page makes, its own file aside, is recorded and refused.
  const requests = [];
  await page.setRequestInterception(true);
  page.on('request', (r) => {
    if (r.url() === pageUrl) return r.continue();
    requests.push(r.url().slice(0, 80));
    return r.abort();
  });
  const consoleErrors = [];
  page.on('pageerror', (e) => consoleErrors.push(String(e)));
  await page.goto(pageUrl);
  await page.evaluate(() => window.zoimage.ready);
  await page.evaluate(() => {
    const input = document.createElement('input');
    input.type = 'file';
    input.id = 'zo-test-input';
    input.hidden = true;
    document.body.append(input);
  });

  // The API on the table of files: pack against file2png, unpack against
  // png2file and grey against grey2file, on file2png's own pictures.
  for (const name of table) {
    const input = at(name);
    const png = at(name + '.png');
    const expected = {
      pack: native('file2png', input, png),
      unpack: native('png2file', png, at(name + '.back')),
      grey: native('grey2file', png, at(name + '.grey')),
    };
    for (const op of ['pack', 'unpack', 'grey']) {
      const got = await call(page, op, op === 'pack' ? input : png);
      const want = expected[op];
      check(
        got.bytes === want.bytes && got.failure === want.failure,
        `${op} of ${name}: ${JSON.stringify(got)} against ${JSON.stringify(want)}`,
      );
      if (got.failure) check(got.isError, `${op} of ${name} rejects with an Error`);
    }
  }

  // Failures in the API: a cut PNG and a resized picture, as the programs report them.
  for (const [op, program, file] of [
    ['unpack', 'png2file', 'cut.png'],
    ['grey', 'grey2file', 'cut.png'],
    ['grey', 'grey2file', 'resized.png'],
  ]) {
    const want = native(program, at(file), at(file + '.out'));
    const got = await call(page, op, at(file));
    check(want.failure && got.failure === want.failure, `${op} of ${file}: ${got.failure} against ${want.failure}`);
  }

  // The form: what it starts by itself, what it names the download, what it
  // says. A file chosen again is no change: no case follows one of its file.
  const small = sha(fs.readFileSync(at('small.bin')));
  const packed = sha(fs.readFileSync(at('small.bin.png')));
  const cases = [
    { file: 'small.bin', name: 'small.bin.png', bytes: packed, preview: true },
    { file: 'small.jpg', button: '#pack', name: 'small.jpg.png' },
    { file: 'small.bin.png', name: 'small.bin', bytes: small },
    { file: 'small.webp', name: 'small.bin', bytes: small, preview: true },
    { file: 'small.bin.png', button: '#pack', name: 'small.bin.png.png' },
    { file: 'small.gif', name: 'small.bin', bytes: small },
    { file: 'small.bmp', name: 'small.bin', bytes: small },
    { file: 'resized.png', error: 'ENotPackedShape: Picture of 148 x 200 pixels is not the shape of a packed file' },
    { file: 'cut.png', error: native('grey2file', at('cut.png'), at('cut.out')).failure.replace(' : ', ': ') },
    { file: 'small.jpg', error: 'JPEG changes pixels' },
  ];
  for (const c of cases) {
    const got = await form(page, at(c.file), c.button);
    const what = `the form on ${c.file}${c.button ? ' with ' + c.button : ''}: ${JSON.stringify(got)}`;
    if (c.error) {
      check(got.error && got.error.includes(c.error), what);
    } else {
      check(got.name === c.name && (!c.bytes || got.bytes === c.bytes), what);
      if (c.preview) check(got.preview, what + ': no preview');
    }
  }
  // Progress, for a large file: what the status line said on the way.
  await page.evaluate(() => {
    window.zoStatusSeen = [];
    new MutationObserver(() => window.zoStatusSeen.push(document.getElementById('status').textContent)).observe(
      document.getElementById('status'),
      { childList: true, characterData: true, subtree: true },
    );
  });
  for (const [file, said] of [
    ['headers.h', /^Packing headers\.h: \d+\.\d MB written$/],
    ['headers.h.png', /^Unpacking headers\.h\.png: \d+\.\d MB of 22\.9 MB$/],
  ]) {
    await page.evaluate(() => (window.zoStatusSeen = []));
    await form(page, at(file));
    const seen = await page.evaluate(() => window.zoStatusSeen);
    check(seen.some((t) => said.test(t)), `progress of ${file}: ${seen.slice(0, 4).join(' | ')}`);
  }
  check(requests.length === 0, 'requests: ' + requests.join(', '));
  check(consoleErrors.length === 0, 'errors on the page: ' + consoleErrors.join('; '));

  // Measured, never asserted: 32 MiB of C headers against the programs on one core.
  const headersPng = at('headers.h.png');
  const time = (program, input, output) => {
    const start = process.hrtime.bigint();
    native(program, input, output, true);
    return Number(process.hrtime.bigint() - start) / 1e6;
  };
  const packMs = time('file2png', at('headers.h'), headersPng);
  const unpackMs = time('png2file', headersPng, at('headers.back'));
  const pagePack = await call(page, 'pack', at('headers.h'));
  const pageUnpack = await call(page, 'unpack', headersPng);
  console.log(
    `32 MiB of C headers: pack ${pagePack.ms.toFixed(0)} ms in the page, ${packMs.toFixed(0)} ms by ` +
      `file2png on one core (${(pagePack.ms / packMs).toFixed(2)} x); unpack ${pageUnpack.ms.toFixed(0)} ms, ` +
      `${unpackMs.toFixed(0)} ms by png2file (${(pageUnpack.ms / unpackMs).toFixed(2)} x)`,
  );
  if (process.env.ZO_WEB_LARGEST === '1') {
    // The largest file file2png packs, once.
    const largest = at('largest.bin');
    const fd = fs.openSync(largest, 'w');
    const block = fs.readFileSync(at('headers.h'));
    let left = 268435455;
    while (left > 0) {
      const n = Math.min(left, block.length);
      fs.writeSync(fd, block, 0, n);
      left -= n;
    }
    fs.closeSync(fd);
    const got = await call(page, 'pack', largest);
    const want = native('file2png', largest, at('largest.png'));
    console.log(
      `268,435,455 bytes: ${got.failure ? 'failed: ' + got.failure : 'packed in ' + got.ms.toFixed(0) + ' ms'}` +
        `, ${got.bytes === want.bytes ? 'the same bytes as file2png' : 'NOT the bytes of file2png'}`,
    );
    fs.rmSync(largest);
    fs.rmSync(at('largest.png'), { force: true });
  }
  // How it looks, on a phone and on a desktop (a change of viewport reloads
  // the page: last).
  for (const [name, width, height] of [['phone', 390, 844], ['desktop', 1280, 800]]) {
    await page.setViewport({ width, height, isMobile: name === 'phone', hasTouch: name === 'phone' });
    await page.evaluate(() => window.zoimage.ready);
    await form(page, at('small.bin'));
    await page.screenshot({ path: at(`screenshot-${name}.png`), fullPage: true });
  }
  console.log(`page: ${fs.statSync(pagePath).size} bytes; screenshots in ${work}`);
  await browser.close();
  if (failures > 0) {
    console.log('the page in chromium: failed');
    process.exit(1);
  }
  console.log('the page in chromium: passed');
}

main().catch((e) => {
  console.log(e);
  process.exit(1);
});
