'use strict';
// Binding at the edges of its rules: which objects count as plain, what an array or a buffer
// among named parameters does, views of every kind, lengths beyond 32 bits, and the text of a
// statement whose parameters were fixed from the start.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const vm = require('node:vm');
const host = require('./host.js');

const addon = host.load();
const prepare = (db, sql) => db.prepare(sql, db, false, false);
const BAD_TYPE = host.errors.badType;
const TOO_BIG = host.errors.tooBig;
const TOO_MANY = host.errors.tooMany;
const TOO_FEW = host.errors.tooFew;
const NOT_PLAIN = host.errors.notPlain;
const MISSING = host.errors.noNamed;

describe('which arguments bind named parameters', () => {
  const db = host.open(addon, ':memory:');
  const named = prepare(db, 'SELECT :a AS a');
  const mixed = prepare(db, 'SELECT ? AS x, :a AS a');
  const deep = Object.assign(Object.create(Object.create(Object.create(null))), { a: 1 });

  const accepted = [
    ['an object of another realm', named, [vm.runInNewContext('({ a: 1 })')], { a: 1 }],
    ['an object whose prototype has a null prototype', named, [Object.assign(Object.create(Object.create(null)), { a: 1 })],
      { a: 1 }],
    ['an array of one and an object, for a mixed statement', mixed, [[1], { a: 2 }], { x: 1, a: 2 }],
  ];
  for (const [label, statement, args, row] of accepted) {
    it(`accepts ${label}`, () => assert.deepStrictEqual(statement.get(...args), row));
  }

  const refused = [
    ['an object two prototypes from null', named, [deep], NOT_PLAIN],
    ['a function', named, [() => 1], NOT_PLAIN],
    ['a Buffer, which is an anonymous value', named, [Buffer.from('x')], TOO_MANY],
    ['an array, whose elements are anonymous values', named, [[1]], TOO_MANY],
    ['only the object, for a mixed statement', mixed, [{ a: 2 }], TOO_FEW],
    ['only the value, for a mixed statement', mixed, [1], MISSING],
    ['an object inside an array', mixed, [[1, { a: 2 }]], BAD_TYPE],
    ['an array inside an array', mixed, [[[1]], { a: 2 }], BAD_TYPE],
  ];
  for (const [label, statement, args, error] of refused) {
    it(`refuses ${label}`, () => {
      assert.throws(() => statement.get(...args), error);
      assert.deepStrictEqual(named.get({ a: 3 }), { a: 3 }, 'the statement binds afresh afterwards');
    });
  }
});

describe('views as blobs', () => {
  const db = host.open(addon, ':memory:');
  const probe = prepare(db, 'SELECT typeof(x) AS type, hex(x) AS hex FROM (SELECT ? AS x)');
  const bytes = Uint8Array.from([1, 2, 3, 4, 5, 6, 7, 8]).buffer;
  const cases = [
    ['a DataView over part of its buffer', new DataView(bytes, 2, 3), '030405'],
    ['an Int8Array', new Int8Array(bytes, 6), '0708'],
    ['a Uint8ClampedArray', new Uint8ClampedArray(bytes, 0, 1), '01'],
    ['an Int32Array', new Int32Array(bytes, 4, 1), '05060708'],
    ['a Float32Array', new Float32Array(bytes), '0102030405060708'],
    ['a BigUint64Array', new BigUint64Array(bytes), '0102030405060708'],
    ['an empty Float64Array', new Float64Array(0), ''],
  ];
  for (const [label, view, hex] of cases) {
    it(`binds ${label} as its ${hex.length / 2} bytes`, () => {
      assert.deepStrictEqual(probe.get(view), { type: 'blob', hex });
    });
  }
});

describe('values beyond the length limit', () => {
  const db = host.open(addon, ':memory:');
  const probe = prepare(db, 'SELECT length(?) AS n');
  // Buffer.allocUnsafe leaves the pages untouched, so even the largest of these costs no memory.
  const cases = [
    ['one byte past the limit', 536870889],
    ['2^31 bytes, negative as a signed 32-bit count', 2 ** 31],
    ['2^32 + 1 bytes, a single byte when cut to 32 bits', 2 ** 32 + 1],
  ];
  for (const [label, length] of cases) {
    it(`refuses a buffer of ${label}`, (t) => {
      let buffer;
      try {
        buffer = Buffer.allocUnsafe(length);
      } catch {
        t.skip('this machine cannot reserve the buffer');
        return;
      }
      assert.throws(() => probe.get(buffer), TOO_BIG);
      assert.deepStrictEqual(probe.get(Buffer.alloc(3)), { n: 3 });
    });
  }
});

describe('toString of a statement bound from the start', () => {
  const db = host.open(addon, ':memory:');
  const cases = [
    ['SELECT ? AS a, :b AS b', 'SELECT NULL AS a, NULL AS b'],
    ['SELECT 1 AS a', 'SELECT 1 AS a'],
  ];
  for (const [source, text] of cases) {
    it(`gives ${JSON.stringify(text)} for ${JSON.stringify(source)}`, () => {
      const statement = db.prepare(source, db, false, true);
      assert.equal(statement.toString(), text);
      assert.equal(statement.source, source);
    });
  }
});

describe('anonymous values around named and numbered slots', () => {
  const db = host.open(addon, ':memory:');
  const between = prepare(db, 'SELECT ? AS x, :a AS a, ? AS y');
  // ?3 leaves the indexes 1 and 2 without a name; the bare ? after it takes index 4.
  const gaps = prepare(db, 'SELECT ?3 AS c, ? AS d');
  const numbered = prepare(db, 'SELECT ?2 AS b');
  const cases = [
    ['values on both sides of a named slot', between, [1, 3, { a: 2 }], { x: 1, a: 2, y: 3 }],
    ['an array on both sides of a named slot', between, [[1, 3], { a: 2 }], { x: 1, a: 2, y: 3 }],
    ['the object first', between, [{ a: 2 }, 1, 3], { x: 1, a: 2, y: 3 }],
    ['too few values around a named slot', between, [1, { a: 2 }], TOO_FEW],
    ['values for the unnamed indexes below a numbered one', gaps, [1, 2, 4, { 3: 3 }], { c: 3, d: 4 }],
    ['only the bare parameter of such a statement', gaps, [4, { 3: 3 }], TOO_FEW],
    ['an unnamed index below a numbered one', numbered, [1, { 2: 2 }], { b: 2 }],
    ['only the numbered value, leaving an index below it', numbered, [{ 2: 2 }], TOO_FEW],
  ];
  for (const [label, statement, args, expected] of cases) {
    it(`${expected.name ? 'refuses' : 'binds'} ${label}`, () => {
      if (expected.name) assert.throws(() => statement.get(...args), expected);
      else assert.deepStrictEqual(statement.get(...args), expected);
    });
  }
});
