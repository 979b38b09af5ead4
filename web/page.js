// The page: window.zoimage (the library's calls, run in a worker) and the
// form over it. A file chosen or dropped starts the likely call at once:
// unpack for a picture, pack for anything else; the other is one press away.
'use strict';
(() => {
  const source = document.getElementById('zo-worker').textContent;
  const worker = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
  const pending = new Map();
  let nextId = 1;
  let markReady;
  let markBroken;
  const ready = new Promise((resolve, reject) => {
    markReady = resolve;
    markBroken = reject;
  });

  worker.onmessage = (event) => {
    const message = event.data;
    if (message.type === 'ready') return markReady();
    if (message.type === 'broken') return markBroken(new Error(message.message));
    const call = pending.get(message.id);
    if (!call) return;
    if (message.type === 'progress') {
      if (call.onProgress) call.onProgress(message.done, message.total);
      return;
    }
    pending.delete(message.id);
    if (message.type === 'done') {
      call.resolve(message.bytes);
    } else {
      const e = new Error(message.message);
      e.name = message.name;
      call.reject(e);
    }
  };
  worker.onerror = (event) => markBroken(new Error(event.message));

  // One call in the worker. bytes is copied, never taken from the caller,
  // unless transfer says it may be.
  function run(op, bytes, options = {}) {
    if (!(bytes instanceof Uint8Array)) {
      return Promise.reject(new TypeError('zoimage: a Uint8Array is wanted'));
    }
    return ready.then(
      () =>
        new Promise((resolve, reject) => {
          const id = nextId++;
          pending.set(id, { resolve, reject, onProgress: options.onProgress });
          worker.postMessage(
            { id, op, bytes, name: options.name || '' },
            options.transfer ? [bytes.buffer] : [],
          );
        }),
    );
  }

  window.zoimage = {
    ready,
    // file2png's bytes of a file's bytes.
    pack: (bytes) => run('pack', bytes),
    // png2file's bytes of a PNG.
    unpack: (bytes) => run('unpack', bytes),
    // grey2file's bytes of a PNG.
    grey: (bytes) => run('grey', bytes),
  };

  // The form.
  const $ = (id) => document.getElementById(id);
  const input = $('file');
  const packButton = $('pack');
  const unpackButton = $('unpack');
  const drop = $('drop');
  const status = $('status');
  const progress = $('progress');
  const error = $('error');
  const result = $('result');
  const preview = $('preview');
  let chosen = null;
  let busy = false;
  let resultUrl = null;
  let previewUrl = null;

  // Progress is shown for files over this many bytes.
  const ProgressFrom = 4 << 20;
  // A preview of more pixels than this costs more memory than it is worth.
  const PreviewPixels = 16 << 20;

  const kinds = [
    { kind: 'png', test: (b) => starts(b, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]) },
    { kind: 'jpeg', test: (b) => starts(b, [0xff, 0xd8, 0xff]) },
    { kind: 'picture', test: (b) => starts(b, [0x47, 0x49, 0x46, 0x38]) }, // GIF8
    { kind: 'picture', test: (b) => starts(b, [0x42, 0x4d]) && starts(b.subarray(6), [0, 0, 0, 0]) }, // BM, reserved 0
    {
      kind: 'picture', // RIFF....WEBP
      test: (b) => starts(b, [0x52, 0x49, 0x46, 0x46]) && starts(b.subarray(8), [0x57, 0x45, 0x42, 0x50]),
    },
  ];
  function starts(bytes, prefix) {
    return bytes.length >= prefix.length && prefix.every((v, i) => bytes[i] === v);
  }
  function kindOf(bytes) {
    const found = kinds.find((k) => k.test(bytes));
    return found ? found.kind : 'data';
  }

  // What a failure means to someone who only has the picture.
  const plainWords = {
    ENotGreyLevel:
      'The picture has a pixel that is not an exact grey, so it was changed after it was packed (recoloured, or saved lossily).',
    ENotPackedShape:
      'The picture is not of a shape file2png makes, so it was resized or cropped after it was packed.',
    EFileTooLarge: 'The file is too large to pack into one picture.',
    EOutOfMemory: 'The browser ran out of memory.',
    EPictureError: 'The browser cannot read this picture.',
    ZoImageException: 'The picture could not be read.',
    EReadError: 'The picture is cut short or damaged.',
  };
  const JpegText =
    'This is a JPEG picture. JPEG changes pixels when it saves a picture, so it cannot hold a packed file: ask for the PNG instead.';

  function megabytes(n) {
    return (n / 1048576).toFixed(1) + ' MB';
  }
  function baseName(name) {
    return name || 'file';
  }
  function unpackedName(name) {
    const png = /\.png$/i;
    if (png.test(name) && name.length > 4) return name.replace(png, '');
    return baseName(name).replace(/\.(webp|gif|bmp)$/i, '') + '.bin';
  }

  function setBusy(on) {
    busy = on;
    packButton.disabled = on || !chosen;
    unpackButton.disabled = on || !chosen;
    input.disabled = on;
  }
  function clearResult() {
    error.textContent = '';
    status.textContent = '';
    result.hidden = true;
    result.removeAttribute('href');
    result.removeAttribute('download');
    preview.hidden = true;
    preview.removeAttribute('src');
    if (resultUrl) URL.revokeObjectURL(resultUrl);
    if (previewUrl) URL.revokeObjectURL(previewUrl);
    resultUrl = previewUrl = null;
  }
  function offer(bytes, name, type) {
    resultUrl = URL.createObjectURL(new Blob([bytes], { type }));
    result.href = resultUrl;
    result.download = name;
    result.textContent = 'Save ' + name + ' (' + bytes.length.toLocaleString('en') + ' bytes)';
    result.hidden = false;
  }
  // The picture's size from its IHDR, to keep huge previews away.
  function pngPixels(png) {
    if (png.length < 24) return 0;
    const v = new DataView(png.buffer, png.byteOffset, png.byteLength);
    return v.getUint32(16) * v.getUint32(20);
  }
  function show(png, kind) {
    if (kind === 'png' && pngPixels(png) > PreviewPixels) return;
    previewUrl = URL.createObjectURL(new Blob([png], { type: kind === 'png' ? 'image/png' : '' }));
    preview.src = previewUrl;
    preview.alt = 'The picture';
    preview.hidden = false;
  }
  function fail(e) {
    const plain = plainWords[e.name] || 'Something went wrong.';
    error.textContent = plain + ' (' + e.name + ': ' + e.message + ')';
  }

  async function act(op) {
    if (!chosen || busy) return;
    const { file } = chosen;
    clearResult();
    setBusy(true);
    const big = file.size > ProgressFrom;
    const onProgress = big
      ? (done, total) => {
          if (total > 0) {
            progress.max = total;
            progress.value = done;
          } else {
            progress.removeAttribute('value');
          }
          status.textContent = (op === 'pack' ? 'Packing ' : 'Unpacking ') + file.name + ': ' + megabytes(done) + (total > 0 ? ' of ' + megabytes(total) : ' written');
        }
      : null;
    progress.hidden = !big;
    progress.removeAttribute('value');
    status.textContent = (op === 'pack' ? 'Packing ' : 'Unpacking ') + file.name + '…';
    try {
      const bytes = new Uint8Array(await file.arrayBuffer());
      const kind = kindOf(bytes);
      if (op === 'pack') {
        const png = await run('pack', bytes, { name: file.name, onProgress, transfer: true });
        offer(png, baseName(file.name) + '.png', 'image/png');
        show(png, 'png');
      } else if (kind === 'jpeg') {
        error.textContent = JpegText;
      } else {
        const call = kind === 'picture' ? 'picture' : 'grey';
        const shown = kind === 'picture' ? bytes.slice() : null;
        const out = await run(call, bytes, { onProgress, transfer: true });
        offer(out, unpackedName(file.name), 'application/octet-stream');
        if (shown) show(shown, kind);
      }
      status.textContent = error.textContent ? '' : 'Done.';
      // From the keyboard, the download is the next thing wanted.
      if (!result.hidden) result.focus();
    } catch (e) {
      status.textContent = '';
      fail(e);
    } finally {
      progress.hidden = true;
      setBusy(false);
    }
  }

  async function choose(file) {
    if (!file || busy) return;
    chosen = { file };
    clearResult();
    setBusy(false);
    const head = new Uint8Array(await file.slice(0, 16).arrayBuffer());
    const kind = kindOf(head.length >= 12 ? head : new Uint8Array(0));
    return act(kind === 'data' ? 'pack' : 'unpack');
  }

  input.addEventListener('change', () => choose(input.files[0]));
  packButton.addEventListener('click', () => act('pack'));
  unpackButton.addEventListener('click', () => act('unpack'));
  drop.addEventListener('dragover', (e) => {
    e.preventDefault();
    drop.classList.add('over');
  });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (e) => {
    e.preventDefault();
    drop.classList.remove('over');
    if (e.dataTransfer.files.length > 0) choose(e.dataTransfer.files[0]);
  });
  ready.catch((e) => {
    error.textContent = 'The page could not start its worker (' + e.message + ').';
  });
})();
