'use strict';
// A bounded random driver for the addon's parameter binding and value conversion (libFuzzer
// cannot link into Node). Each case prepares `SELECT <slots>` with anonymous and named
// parameters, calls it with random arguments (values spread, in arrays and in objects; numbers,
// BigInts at and beyond the 64-bit limits, strings with lone surrogates, Buffers, typed arrays,
// DataViews, detached and resizable views, symbols, class instances, proxies, getters that
// throw) and checks the outcome against a model of the binding rules: either the documented
// error (class and message, or the very value user code threw) or the row `SELECT` gives back
// for what the conversion rules say each value becomes. After every case the statement still
// works.
//
//   VELTRA_FUZZ_SEED   the PRNG seed (default 1; CI uses the default)
//   VELTRA_FUZZ_COUNT  the number of cases (default 2000)
//
// A failure prints the seed and the case number; the same seed and a count past that number
// repeat it.
const path = require('node:path');
const assert = require('node:assert/strict');
const util = require('node:util');
const host = require(path.join(__dirname, '..', 'addon', 'test', 'host.js'));

const SEED = Number(process.env.VELTRA_FUZZ_SEED || 1) >>> 0;
const COUNT = Number(process.env.VELTRA_FUZZ_COUNT || 2000);

const BAD_TYPE = ['TypeError', 'SQLite3 can only bind numbers, strings, bigints, buffers, and null'];
const TOO_BIG = ['RangeError', 'The bound string, buffer, or bigint is too big'];
const TOO_MANY = ['RangeError', 'Too many parameter values were provided'];
const TOO_FEW = ['RangeError', 'Too few parameter values were provided'];
const TWO_OBJECTS = ['TypeError', 'You cannot specify named parameters in two different objects'];
const NOT_PLAIN = ['TypeError', 'Named parameters can only be passed within plain objects'];
const NO_NAMED = ['TypeError', 'Missing named parameters'];
const missing = (name) => ['RangeError', `Missing named parameter "${name}"`];

// mulberry32: small, seedable, good enough to spread the cases.
function prng(seed) {
  let a = seed;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n) => Math.floor(next() * n);
  return { next, int, pick: (list) => list[int(list.length)], chance: (p) => next() < p };
}
const rnd = prng(SEED);

// ---- values ----

// An error that user code throws; the binder must let exactly this value through.
class Thrown extends Error {}

const LIMIT = 2n ** 63n;
function bigint() {
  const edges = [0n, 1n, -1n, LIMIT - 1n, -LIMIT, LIMIT, -LIMIT - 1n, 2n ** 64n, -(2n ** 64n), 2n ** 64n - 1n,
    2n ** 200n, -(2n ** 200n), 2n ** 53n + 1n, -(2n ** 31n)];
  const base = rnd.pick(edges);
  return base + BigInt(rnd.int(5) - 2);
}

function number() {
  return rnd.pick([0, -0, 1, -1, 1.5, 0.1, 2 ** 53, 2 ** 53 + 2, -(2 ** 63), 2 ** 64, Number.MAX_VALUE,
    Number.MIN_VALUE, Infinity, -Infinity, NaN, rnd.next() * 1e6 - 5e5, rnd.int(1000)]);
}

function string() {
  const pieces = ['a', 'é', 'ğüş', '\u{1F600}', '\0', '\uD800', '\uDFFF', '\uDBFF\uDFFF', '\uDC00\uD800', ' ', '\n',
    'x'.repeat(rnd.int(600)), '€'.repeat(rnd.int(300))];
  let s = '';
  const n = rnd.int(8);
  for (let i = 0; i < n; i++) s += rnd.pick(pieces);
  return s;
}

function bytes(n) {
  return Uint8Array.from({ length: n }, () => rnd.int(256));
}

// A view and the bytes it shows at binding time.
function view() {
  const size = rnd.pick([0, 1, 3, 8, 16, 100, 2047, 2048, 2049, 5000]);
  const raw = bytes(size + 16);
  const offset = rnd.int(9);
  const room = size + 16 - offset;
  const kinds = [
    () => Buffer.from(raw.buffer, offset, size),
    () => new Uint8Array(raw.buffer, offset, size),
    () => new DataView(raw.buffer, offset, size),
    () => new Uint16Array(raw.buffer, offset & ~1, Math.floor(size / 2)),
    () => new Int32Array(raw.buffer, offset & ~3, Math.floor(size / 4)),
    () => new Float64Array(raw.buffer, offset & ~7, Math.floor(size / 8)),
    () => new BigInt64Array(raw.buffer, offset & ~7, Math.floor(size / 8)),
    () => new Uint8ClampedArray(raw.buffer, offset, Math.min(size, room)),
    () => {
      // Detached before the call: no bytes left.
      const v = new Uint8Array(bytes(size));
      v.buffer.transfer();
      return v;
    },
    () => {
      // A length-tracking view over a resizable buffer that shrank.
      const buffer = new ArrayBuffer(size + 8, { maxByteLength: size + 64 });
      new Uint8Array(buffer).set(bytes(size + 8));
      const v = new Uint8Array(buffer, 4);
      buffer.resize(Math.floor(size / 2) + 4);
      return v;
    },
  ];
  return rnd.pick(kinds)();
}

class Params {
  constructor() { this.a = 1; }
}

// A value for a parameter slot.
function value() {
  switch (rnd.int(14)) {
    case 0: case 1: return number();
    case 2: case 3: return bigint();
    case 4: case 5: return string();
    case 6: case 7: return view();
    case 8: return rnd.pick([null, undefined]);
    case 9: return rnd.pick([true, false, Symbol('s'), () => 1, new Date(0), new Map(), new Params(), new ArrayBuffer(4)]);
    case 10: return rnd.pick([new Number(1), new String('s'), Object(1n), [1], {}, Object.create(null)]);
    case 11: return rnd.pick([2 ** 31, -1, 1e300, Number.EPSILON]);
    case 12: return LIMIT * (rnd.chance(0.5) ? 1n : -1n) - BigInt(rnd.int(2));
    default: return string().normalize();
  }
}

// A copy of the bytes a view shows now (none once its buffer is detached).
function viewBytes(v) {
  const out = Buffer.alloc(v.byteLength);
  if (v.byteLength > 0) out.set(new Uint8Array(v.buffer, v.byteOffset, v.byteLength));
  return out;
}

// What the binder makes of one value: ['row', sqlite type, value read back] or ['error', ...].
function convert(v) {
  if (v === null || v === undefined) return ['row', 'null', null];
  switch (typeof v) {
    case 'number': return Number.isNaN(v) ? ['row', 'null', null] : ['row', 'real', v];
    case 'bigint': return v >= -LIMIT && v < LIMIT ? ['row', 'integer', v] : ['error', ...TOO_BIG];
    case 'string': return ['row', 'text', v.toWellFormed()];
    case 'object':
      if (ArrayBuffer.isView(v)) return ['row', 'blob', viewBytes(v)];
      return ['error', ...BAD_TYPE];
    default: return ['error', ...BAD_TYPE];
  }
}

// ---- statements ----

// The slots of one statement as SQLite numbers them: "?" takes the next free index, a name its
// first index (":a" and "@a" are two names, both looked up as "a").
function statement() {
  const names = ['a', 'b', 'c', 'long_name_' + 'x'.repeat(rnd.int(40)), 'ünï', '_1'];
  const slots = [];
  const indexOf = new Map();
  let max = 0;
  const n = rnd.int(7);
  for (let i = 0; i < n; i++) {
    if (rnd.chance(0.5)) {
      slots.push({ token: '?', index: ++max, name: null });
    } else {
      const name = rnd.pick(names);
      const token = rnd.pick([':', '@', '$']) + name;
      if (!indexOf.has(token)) indexOf.set(token, ++max);
      slots.push({ token, index: indexOf.get(token), name });
    }
  }
  const named = [...indexOf].map(([token, index]) => ({ token, index, name: token.slice(1) }))
    .sort((x, y) => x.index - y.index);
  const sql = slots.length === 0 ? 'SELECT 1 AS one'
    : `SELECT ${slots.map((_, i) => `typeof(x${i}) AS t${i}, x${i} AS v${i}`).join(', ')} ` +
      `FROM (SELECT ${slots.map((s, i) => `${s.token} AS x${i}`).join(', ')})`;
  return { slots, named, count: max, sql };
}

// ---- arguments ----

function plainObject(st) {
  const o = rnd.chance(0.3) ? Object.create(null) : {};
  for (const name of new Set(st.named.map((pair) => pair.name))) {
    if (rnd.chance(0.08)) continue;  // a missing name
    if (rnd.chance(0.1)) {
      const thrown = new Thrown(`getter of ${name}`);
      Object.defineProperty(o, name, { get() { throw thrown; }, enumerable: true, configurable: true });
    } else if (rnd.chance(0.1)) {
      const v = value();
      Object.defineProperty(o, name, { get: () => v, enumerable: rnd.chance(0.5), configurable: true });
    } else {
      o[name] = value();
    }
  }
  if (rnd.chance(0.2)) o.extra = value();
  if (rnd.chance(0.1)) o[Symbol('k')] = 1;
  if (rnd.chance(0.1) && st.named.length > 0) {
    // The name on the prototype only: not an own property, so missing.
    const name = st.named[0].name;
    const proto = Object.assign(Object.create(null), { [name]: 1 });
    const child = Object.create(proto);
    const own = Object.getOwnPropertyDescriptors(o);
    delete own[name];
    Object.defineProperties(child, own);
    return child;
  }
  if (rnd.chance(0.05)) return new Proxy(o, {});
  if (rnd.chance(0.03)) {
    const thrown = new Thrown('trap');
    return new Proxy(o, { getOwnPropertyDescriptor() { throw thrown; } });
  }
  return o;
}

function argumentsFor(st) {
  const args = [];
  const anonymous = st.slots.filter((s) => s.name === null).length;
  // Usually the right number of values; sometimes one more or fewer.
  let values = anonymous + (rnd.chance(0.15) ? rnd.pick([-1, 1, 2]) : 0);
  while (values > 0) {
    if (rnd.chance(0.25)) {
      const k = 1 + rnd.int(Math.min(values, 3));
      const array = Array.from({ length: k }, () => value());
      if (rnd.chance(0.1)) delete array[0];  // a hole
      if (rnd.chance(0.05)) array.push([1]);  // an array inside an array
      if (rnd.chance(0.05)) {
        const thrown = new Thrown('element getter');
        Object.defineProperty(array, 0, { get() { throw thrown; } });
      }
      args.push(array);
      values -= k;
    } else {
      args.push(value());
      values--;
    }
  }
  if (st.named.length > 0 || rnd.chance(0.1)) {
    const where = rnd.int(args.length + 1);
    const object = rnd.chance(0.05) ? new Params() : plainObject(st);
    args.splice(where, 0, object);
    if (rnd.chance(0.05)) args.push(plainObject(st));  // a second object
  }
  return args;
}

// ---- the model of the binding rules ----

const isPlain = (v) => {
  const proto = Object.getPrototypeOf(v);
  return proto === null || Object.getPrototypeOf(proto) === null;
};

// The outcome of binding `args` to `st`: { row } or { error: [name, message] } or { thrown }.
function expect(st, args) {
  const bound = new Map();  // index -> conversion
  let anonymous = 0;
  const nextAnonymous = () => {
    do anonymous++; while (anonymous <= st.count && st.slots.some((s) => s.index === anonymous && s.name !== null));
    return anonymous;
  };
  const bind = (index, v) => {
    const c = convert(v);
    if (c[0] === 'error') throw { error: c.slice(1) };
    if (index > st.count) throw { error: TOO_MANY };
    bound.set(index, c);
  };
  try {
    let count = 0;
    let namedSeen = false;
    for (const arg of args) {
      const type = typeof arg;
      if (arg === null || (type !== 'object' && type !== 'function')) {
        bind(nextAnonymous(), arg);
        count++;
      } else if (ArrayBuffer.isView(arg)) {
        bind(nextAnonymous(), arg);
        count++;
      } else if (Array.isArray(arg)) {
        for (let j = 0; j < arg.length; j++) bind(nextAnonymous(), arg[j]);
        count += arg.length;
      } else if (type === 'object' && isPlain(arg)) {
        if (namedSeen) throw { error: TWO_OBJECTS };
        for (const { index, name } of st.named) {
          if (!Object.prototype.hasOwnProperty.call(arg, name)) throw { error: missing(name) };
          bind(index, arg[name]);
        }
        count += st.named.length;
        namedSeen = true;
      } else {
        if (st.named.length > 0) throw { error: NOT_PLAIN };
        bind(nextAnonymous(), arg);
        count++;
      }
    }
    if (count > st.count) throw { error: TOO_MANY };
    if (count < st.count) throw { error: namedSeen ? TOO_FEW : st.named.length > 0 ? NO_NAMED : TOO_FEW };
  } catch (e) {
    if (e instanceof Thrown) return { thrown: e };
    if (e && e.error) return { error: e.error };
    throw e;
  }
  const row = {};
  if (st.slots.length === 0) row.one = 1n;
  st.slots.forEach((s, i) => {
    const [, type, back] = bound.get(s.index);
    row[`t${i}`] = type;
    row[`v${i}`] = back;
  });
  return { row };
}

// ---- the run ----

const addon = host.load();
const db = host.open(addon, ':memory:');
const show = (v) => util.inspect(v, { depth: 3, maxStringLength: 80, maxArrayLength: 20 });

function call(stmt, how, args) {
  switch (how) {
    case 'get': return stmt.get(...args);
    case 'all': return stmt.all(...args)[0];
    case 'iterate': return [...stmt.iterate(...args)][0];
    case 'bind': return stmt.bind(...args).get();
    default: throw new Error(how);
  }
}

let errors = 0;
let rows = 0;
for (let n = 1; n <= COUNT; n++) {
  const st = statement();
  const args = argumentsFor(st);
  const how = rnd.pick(['get', 'get', 'all', 'iterate', 'bind']);
  const wanted = expect(st, args);
  const stmt = db.prepare(st.sql, db, false, false).safeIntegers();
  const where = () => `case ${n} (seed ${SEED}): ${st.sql}\n  ${how}(${show(args)})\n  expected ${show(wanted)}`;
  let got;
  try {
    got = { row: call(stmt, how, args) };
  } catch (e) {
    got = { caught: e };
  }
  if (wanted.row) {
    if (got.caught) assert.fail(`${where()}\n  threw ${show(got.caught)}`);
    assert.deepStrictEqual(got.row, wanted.row, where());
    rows++;
  } else {
    if (!got.caught) assert.fail(`${where()}\n  returned ${show(got.row)}`);
    if (wanted.thrown) {
      assert.equal(got.caught, wanted.thrown, where());
    } else {
      assert.equal(got.caught.constructor.name, wanted.error[0], `${where()}\n  threw ${show(got.caught)}`);
      assert.equal(got.caught.message, wanted.error[1], where());
    }
    errors++;
    // A failed call leaves the statement usable: the same statement binds good values next.
    if (how !== 'bind') {
      const good = [];
      for (let i = 0; i < st.count; i++) good.push(BigInt(i));
      const named = Object.fromEntries(st.named.map(({ name, index }) => [name, BigInt(index - 1)]));
      const anonymousValues = good.filter((_, i) => !st.named.some((s) => s.index === i + 1));
      const again = st.named.length > 0 ? [...anonymousValues, named] : anonymousValues;
      let row;
      try {
        row = stmt.get(...again);
      } catch (e) {
        assert.fail(`${where()}\n  then good values ${show(again)} threw ${show(e)}`);
      }
      st.slots.forEach((s, i) => assert.equal(row[`v${i}`], s.name === null ? BigInt(s.index - 1) : named[s.name], where()));
    }
  }
}
console.log(`binder: ${COUNT} cases from seed ${SEED}: ${rows} rows as converted, ${errors} documented refusals`);
