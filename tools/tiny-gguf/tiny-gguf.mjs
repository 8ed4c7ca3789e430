#!/usr/bin/env node
// A tiny llama-architecture GGUF model for tests and benchmarks: loads in
// milliseconds and generates thousands of tokens per second. Its text is
// gibberish, made only of printable ASCII, and it never ends an answer on its
// own, so a request runs to its max_tokens.
//
// Deterministic: the same bytes on every run. Dependency-free Node.
//
//   node tools/tiny-gguf/tiny-gguf.mjs OUT.gguf
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const WIDTH = 64;
const LAYERS = 2;
const HEADS = 4;
const CONTEXT = 8192;
const ALIGNMENT = 32;

// Vocabulary: <unk>, <s>, </s>, then one token per byte as "<0xNN>".
const SPECIAL = ['<unk>', '<s>', '</s>'];
const VOCAB = SPECIAL.length + 256;
const TOKEN_TYPE = { normal: 1, unknown: 2, control: 3, byte: 6 };

const CHATML =
  "{% for message in messages %}{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n' }}{% endfor %}" +
  "{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

// GGUF value types.
const T = { u32: 4, i32: 5, f32: 6, bool: 7, string: 8, array: 9 };
const GGML_F32 = 0;

class Writer {
  constructor() {
    this.chunks = [];
    this.length = 0;
  }
  bytes(array) {
    this.chunks.push(array);
    this.length += array.length;
  }
  number(kind, value) {
    const size = { u32: 4, i32: 4, u64: 8, f32: 4, u8: 1 }[kind];
    const view = new DataView(new ArrayBuffer(size));
    if (kind === 'u32') view.setUint32(0, value, true);
    if (kind === 'i32') view.setInt32(0, value, true);
    if (kind === 'u64') view.setBigUint64(0, BigInt(value), true);
    if (kind === 'f32') view.setFloat32(0, value, true);
    if (kind === 'u8') view.setUint8(0, value);
    this.bytes(new Uint8Array(view.buffer));
  }
  string(text) {
    const encoded = new TextEncoder().encode(text);
    this.number('u64', encoded.length);
    this.bytes(encoded);
  }
  pad(to) {
    const rest = (to - (this.length % to)) % to;
    this.bytes(new Uint8Array(rest));
  }
  result() {
    const out = new Uint8Array(this.length);
    let at = 0;
    for (const chunk of this.chunks) {
      out.set(chunk, at);
      at += chunk.length;
    }
    return out;
  }
}

// mulberry32: a small fixed generator, so the weights never depend on the
// platform's Math.random.
function generator(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const printable = (token) => token >= SPECIAL.length + 0x20 && token <= SPECIAL.length + 0x7e;

/**
 * @typedef {{ width: number, layers: number, heads: number }} Shape
 * @param {string | undefined} say
 * @param {Shape} shape
 */
function tensors(say, { width, layers }) {
  const feedForward = 2 * width;
  const random = generator(0x0c0ffee);
  const uniform = (scale) => (random() * 2 - 1) * scale;
  const list = [];
  const add = (name, dims, fill) => {
    const count = dims.reduce((a, b) => a * b, 1);
    const data = new Float32Array(count);
    for (let i = 0; i < count; i++) data[i] = fill(i);
    list.push({ name, dims, data });
  };
  // Dimension 0 of every embedding is a large constant that the small layers
  // barely move. After the final norm it reads as a steady positive value, and
  // the output weights use it to favour printable bytes and to keep the end
  // token (and the other control tokens) out of reach.
  add('token_embd.weight', [width, VOCAB], (i) => (i % width === 0 ? 1 : uniform(0.05)));
  for (let layer = 0; layer < layers; layer++) {
    const blk = `blk.${layer}`;
    add(`${blk}.attn_norm.weight`, [width], () => 1);
    for (const part of ['attn_q', 'attn_k', 'attn_v', 'attn_output']) {
      add(`${blk}.${part}.weight`, [width, width], () => uniform(0.02));
    }
    add(`${blk}.ffn_norm.weight`, [width], () => 1);
    add(`${blk}.ffn_gate.weight`, [width, feedForward], () => uniform(0.02));
    add(`${blk}.ffn_up.weight`, [width, feedForward], () => uniform(0.02));
    add(`${blk}.ffn_down.weight`, [feedForward, width], () => uniform(0.02));
  }
  add('output_norm.weight', [width], () => 1);
  add('output.weight', [width, VOCAB], (i) => {
    const token = Math.floor(i / width);
    if (i % width !== 0) return uniform(0.5);
    if (say !== undefined && token === SPECIAL.length + say.charCodeAt(0)) return 12;
    return printable(token) ? 1 : -2;
  });
  return list;
}

/** @param {Shape} shape */
function metadata({ width, layers, heads }) {
  const feedForward = 2 * width;
  const tokens = [...SPECIAL];
  const types = [TOKEN_TYPE.unknown, TOKEN_TYPE.control, TOKEN_TYPE.control];
  for (let byte = 0; byte < 256; byte++) {
    tokens.push(`<0x${byte.toString(16).toUpperCase().padStart(2, '0')}>`);
    types.push(TOKEN_TYPE.byte);
  }
  return [
    ['general.architecture', T.string, 'llama'],
    ['general.name', T.string, 'orvane tiny test model'],
    ['general.file_type', T.u32, 0],
    ['general.alignment', T.u32, ALIGNMENT],
    ['llama.context_length', T.u32, CONTEXT],
    ['llama.embedding_length', T.u32, width],
    ['llama.block_count', T.u32, layers],
    ['llama.feed_forward_length', T.u32, feedForward],
    ['llama.attention.head_count', T.u32, heads],
    ['llama.attention.head_count_kv', T.u32, heads],
    ['llama.rope.dimension_count', T.u32, width / heads],
    ['llama.attention.layer_norm_rms_epsilon', T.f32, 1e-5],
    ['tokenizer.ggml.model', T.string, 'llama'],
    ['tokenizer.ggml.tokens', T.array, [T.string, tokens]],
    ['tokenizer.ggml.scores', T.array, [T.f32, tokens.map(() => 0)]],
    ['tokenizer.ggml.token_type', T.array, [T.i32, types]],
    ['tokenizer.ggml.unknown_token_id', T.u32, 0],
    ['tokenizer.ggml.bos_token_id', T.u32, 1],
    ['tokenizer.ggml.eos_token_id', T.u32, 2],
    ['tokenizer.ggml.add_bos_token', T.bool, true],
    ['tokenizer.ggml.add_space_prefix', T.bool, false],
    ['tokenizer.chat_template', T.string, CHATML],
  ];
}

function writeValue(w, type, value) {
  switch (type) {
    case T.u32: return w.number('u32', value);
    case T.i32: return w.number('i32', value);
    case T.f32: return w.number('f32', value);
    case T.bool: return w.number('u8', value ? 1 : 0);
    case T.string: return w.string(value);
    case T.array: {
      const [elementType, items] = value;
      w.number('u32', elementType);
      w.number('u64', items.length);
      for (const item of items) writeValue(w, elementType, item);
      return;
    }
    default: throw new Error(`unknown GGUF type ${type}`);
  }
}

/** @returns {Uint8Array} the whole model file */
// `say`: a printable character the model then writes nearly every time, so
// that tests can tell two models' answers apart. `heads`: attention heads
// (4, of 16 values each, unless given; 2 gives heads of 32, which an 8-bit
// context needs). `width` and `layers` make a larger model (a width of 512
// in 8 layers: 21 M weights, 85 MB) that costs a processor some work a token,
// for benchmarks.
export function tinyGguf({ say, heads = HEADS, width = WIDTH, layers = LAYERS } = {}) {
  const shape = { width, layers, heads };
  const kv = metadata(shape);
  const list = tensors(say, shape);
  const w = new Writer();
  w.bytes(new TextEncoder().encode('GGUF'));
  w.number('u32', 3);
  w.number('u64', list.length);
  w.number('u64', kv.length);
  for (const [key, type, value] of kv) {
    w.string(key);
    w.number('u32', type);
    writeValue(w, type, value);
  }
  let offset = 0;
  for (const tensor of list) {
    w.string(tensor.name);
    w.number('u32', tensor.dims.length);
    for (const dim of tensor.dims) w.number('u64', dim);
    w.number('u32', GGML_F32);
    w.number('u64', offset);
    offset += Math.ceil(tensor.data.byteLength / ALIGNMENT) * ALIGNMENT;
  }
  w.pad(ALIGNMENT);
  for (const tensor of list) {
    const bytes = new Uint8Array(tensor.data.byteLength);
    const view = new DataView(bytes.buffer);
    tensor.data.forEach((value, i) => view.setFloat32(i * 4, value, true));
    w.bytes(bytes);
    w.pad(ALIGNMENT);
  }
  return w.result();
}

/** @param {string} path */
export function writeTinyGguf(path) {
  writeFileSync(path, tinyGguf());
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const out = process.argv[2];
  if (!out) {
    console.error('usage: tiny-gguf.mjs OUT.gguf');
    process.exit(2);
  }
  writeTinyGguf(out);
}
