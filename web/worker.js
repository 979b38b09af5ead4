// The page's worker: runs the library's calls off the page's thread, one at
// a time, in the order asked. A message { id, op, bytes, name } is answered
// with progress messages, then { type: 'done', id, bytes } or
// { type: 'failed', id, name, message }, the failure's class and message.
'use strict';

// The module decodes its inlined WebAssembly itself when there is no fetch
// to ask for it: not even a data: URL is requested.
self.fetch = undefined;

let current = 0;
const loaded = ZoModule({
  onProgress(done, total) {
    postMessage({ type: 'progress', id: current, done, total });
  },
}).then((m) => {
  m._ZoStartup();
  return m;
});

// A failure of the page itself, named as the library names its own.
function failure(name, message) {
  const e = new Error(message);
  e.name = name;
  return e;
}

// The bytes of a result (copied out of the module's memory), or its failure.
function take(m, result) {
  const at = (result >>> 0) >>> 2;
  const words = m.HEAPU32;
  try {
    if (words[at] !== 0) {
      const data = words[at + 1];
      return m.HEAPU8.slice(data, data + words[at + 2]);
    }
    throw failure(m.UTF8ToString(words[at + 3]), m.UTF8ToString(words[at + 4]));
  } finally {
    m._ZoRelease();
  }
}

// bytes copied into the module's memory, from malloc.
function place(m, bytes) {
  const p = m._malloc(Math.max(bytes.length, 1)) >>> 0;
  if (p === 0) throw failure('EOutOfMemory', 'Out of memory');
  m.HEAPU8.set(bytes, p);
  return p;
}

function withText(m, text, body) {
  const size = m.lengthBytesUTF8(text) + 1;
  const p = m._malloc(size) >>> 0;
  m.stringToUTF8(text, p, size);
  try {
    return body(p);
  } finally {
    m._free(p);
  }
}

function pack(m, bytes, name) {
  return withText(m, name, (text) => {
    take(m, m._ZoCheckPack(text, bytes.length));
    // Taken over by the call, which frees it once the picture is made.
    return take(m, m._ZoPack(text, place(m, bytes), bytes.length));
  });
}

function fromPNG(m, call, bytes) {
  const p = place(m, bytes);
  try {
    return take(m, call(p, bytes.length));
  } finally {
    m._free(p);
  }
}

// grey2file of a picture the browser decodes: its samples as stored, with no
// colour conversion and no premultiplied alpha.
async function fromPicture(m, bytes) {
  let bitmap;
  try {
    bitmap = await createImageBitmap(new Blob([bytes]), {
      colorSpaceConversion: 'none',
      premultiplyAlpha: 'none',
    });
  } catch (e) {
    throw failure('EPictureError', 'The browser cannot decode this picture');
  }
  const { width, height } = bitmap;
  const canvas = new OffscreenCanvas(width, height);
  const context = canvas.getContext('2d', { willReadFrequently: true });
  context.drawImage(bitmap, 0, 0);
  bitmap.close();
  const rgba = context.getImageData(0, 0, width, height).data;
  const p = place(m, rgba);
  try {
    return take(m, m._ZoGreyRGBA(p, width, height));
  } finally {
    m._free(p);
  }
}

let queue = Promise.resolve();
loaded.then(
  () => postMessage({ type: 'ready' }),
  (e) => postMessage({ type: 'broken', message: String(e) }),
);

onmessage = (event) => {
  const { id, op, bytes, name } = event.data;
  queue = queue.then(async () => {
    current = id;
    try {
      const m = await loaded;
      let out;
      if (op === 'pack') out = pack(m, bytes, name || '');
      else if (op === 'unpack') out = fromPNG(m, m._ZoUnpack, bytes);
      else if (op === 'grey') out = fromPNG(m, m._ZoGrey, bytes);
      else if (op === 'picture') out = await fromPicture(m, bytes);
      else throw failure('EInvalidOp', 'Invalid operation');
      postMessage({ type: 'done', id, bytes: out }, [out.buffer]);
    } catch (e) {
      postMessage({ type: 'failed', id, name: e.name, message: e.message });
    }
  });
};
