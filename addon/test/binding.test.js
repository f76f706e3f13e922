'use strict';
// Parameter binding: every accepted JavaScript type, anonymous, named and numbered parameters,
// bind() for good, and each refusal with its message and class.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const host = require('./host.js');

const addon = host.load();
const prepare = (db, sql) => db.prepare(sql, db, false, false);
const BAD_TYPE = host.errors.badType;
const TOO_BIG = host.errors.tooBig;
const TOO_MANY = host.errors.tooMany;
const TOO_FEW = host.errors.tooFew;
const missing = host.errors.missing;

// A string whose UTF-8 form is `bytes` long and ends in the 4-byte character U+1F600, so that
// the last character straddles any buffer edge it is read into.
// An ArrayBuffer whose bytes are 0, 1, 2, ...
const counting = (n) => Uint8Array.from({ length: n }, (_, i) => i).buffer;

// A string whose UTF-8 form is `bytes` long and ends in the 4-byte character U+1F600, so that
// the last character straddles any buffer edge it is read into.
const endingInEmoji = (bytes) => 'a'.repeat(bytes - 4) + '\u{1F600}';

// [label, value, SQLite type it arrives as, value read back with safe integers]
const roundTrips = [
  ['an integral number', 1, 'real', 1],
  ['a fractional number', 1.5, 'real', 1.5],
  ['-0', -0, 'real', -0],
  ['a BigInt', 5n, 'integer', 5n],
  ['the largest 64-bit BigInt', 2n ** 63n - 1n, 'integer', 2n ** 63n - 1n],
  ['the smallest 64-bit BigInt', -(2n ** 63n), 'integer', -(2n ** 63n)],
  ['a string', 'héllo', 'text', 'héllo'],
  ['an empty string', '', 'text', ''],
  ['a string with a NUL', 'a\0b', 'text', 'a\0b'],
  ...[505, 506, 507, 508, 509, 510, 511, 512, 513].map((n) => [`a ${n}-byte string ending in a 4-byte character`,
    endingInEmoji(n), 'text', endingInEmoji(n)]),
  ['a long string', 'x'.repeat(5000) + '€'.repeat(300), 'text', 'x'.repeat(5000) + '€'.repeat(300)],
  ['a Buffer', Buffer.from([1, 2, 3]), 'blob', Buffer.from([1, 2, 3])],
  ['an empty Buffer', Buffer.alloc(0), 'blob', Buffer.alloc(0)],
  ['a Buffer slice', Buffer.from([1, 2, 3, 4]).subarray(1, 3), 'blob', Buffer.from([2, 3])],
  ['a Uint16Array of three', new Uint16Array([1, 2, 3]), 'blob', Buffer.from(new Uint16Array([1, 2, 3]).buffer)],
  ['a Float64Array of two', new Float64Array([1, 2]), 'blob', Buffer.from(new Float64Array([1, 2]).buffer)],
  ['a BigInt64Array view at an offset', new BigInt64Array(counting(32), 8, 2), 'blob', Buffer.from(counting(32), 8, 16)],
  ['null', null, 'null', null],
  ['undefined', undefined, 'null', null],
];

describe('values', () => {
  const db = host.open(addon, ':memory:');
  const probe = prepare(db, 'SELECT typeof(x) AS type, x AS value FROM (SELECT ? AS x)').safeIntegers();
  for (const [label, value, type, back] of roundTrips) {
    it(`binds ${label}`, () => assert.deepStrictEqual(probe.get(value), { type, value: back }));
  }

  const refusals = [
    ['true', true, BAD_TYPE],
    ['false', false, BAD_TYPE],
    ['a symbol', Symbol('s'), BAD_TYPE],
    ['a function', () => 1, BAD_TYPE],
    ['a Date', new Date(0), BAD_TYPE],
    ['a Map', new Map(), BAD_TYPE],
    ['2^63 as a BigInt', 2n ** 63n, TOO_BIG],
    ['-2^63 - 1 as a BigInt', -(2n ** 63n) - 1n, TOO_BIG],
    ['an empty plain object', {}, TOO_FEW],
  ];
  for (const [label, value, error] of refusals) {
    it(`refuses ${label}`, () => {
      assert.throws(() => probe.get(value), error);
      assert.deepStrictEqual(probe.get(1n), { type: 'integer', value: 1n });
    });
  }
});

describe('anonymous, named and numbered parameters', () => {
  const db = host.open(addon, ':memory:');
  const two = prepare(db, 'SELECT ? AS a, ? AS b');
  const named = prepare(db, 'SELECT :a AS a, @b AS b, $c AS c');
  const numbered = prepare(db, 'SELECT ?2 AS two, ?1 AS one');
  const mixed = prepare(db, 'SELECT ? AS a, :n AS n');
  // Plain (its prototype's prototype is null), with c on its prototype.
  const inherited = Object.assign(Object.create(Object.assign(Object.create(null), { c: 3 })), { a: 1, b: 2 });
  class Params { constructor() { this.a = 1; this.b = 2; this.c = 3; } }
  const bare = Object.assign(Object.create(null), { a: 1, b: 2, c: 3 });

  const accepted = [
    ['two values', two, [1, 2], { a: 1, b: 2 }],
    ['one array of two', two, [[1, 2]], { a: 1, b: 2 }],
    ['a value and an array of one', two, [1, [2]], { a: 1, b: 2 }],
    ['an array with a hole', two, [[1, , ]], { a: 1, b: null }], // eslint-disable-line no-sparse-arrays
    ['one object with every name', named, [{ a: 1, b: 2, c: 3 }], { a: 1, b: 2, c: 3 }],
    ['an object with an extra key', named, [{ a: 1, b: 2, c: 3, d: 4 }], { a: 1, b: 2, c: 3 }],
    ['an object without a prototype', named, [bare], { a: 1, b: 2, c: 3 }],
    ['an object keyed by the numbers', numbered, [{ 1: 'x', 2: 'y' }], { two: 'y', one: 'x' }],
    ['a value, then an object', mixed, [1, { n: 2 }], { a: 1, n: 2 }],
    ['an object, then a value', mixed, [{ n: 2 }, 1], { a: 1, n: 2 }],
  ];
  for (const [label, statement, args, row] of accepted) {
    it(`accepts ${label}`, () => assert.deepStrictEqual(statement.get(...args), row));
  }

  const refused = [
    ['one value for two', two, [1], TOO_FEW],
    ['three values for two', two, [1, 2, 3], TOO_MANY],
    ['an array of three for two', two, [[1, 2, 3]], TOO_MANY],
    ['nothing for anonymous parameters', two, [], TOO_FEW],
    ['nothing for named parameters', named, [], host.errors.noNamed],
    ['an object lacking c', named, [{ a: 1, b: 2 }], missing('c')],
    ['an inherited c', named, [inherited], missing('c')],
    ['named values split over two objects', named, [{ a: 1, b: 2 }, { c: 3 }], missing('c')],
    ['a second object after a complete one', named, [{ a: 1, b: 2, c: 3 }, { a: 1 }],
      host.errors.twoObjects],
    ['a class instance for named parameters', named, [new Params()],
      host.errors.notPlain],
    ['a class instance for anonymous parameters', two, [new Params(), 1], BAD_TYPE],
    ['an anonymous value for numbered parameters', numbered, [1, 2], TOO_MANY],
    ['a value and an object that lacks the name', mixed, [1, { m: 2 }], missing('n')],
  ];
  for (const [label, statement, args, error] of refused) {
    it(`refuses ${label}`, () => assert.throws(() => statement.get(...args), error));
  }

  it('looks up named parameters by their own names, not by position', () => {
    const statement = prepare(db, 'SELECT :z AS z, :a AS a, :m AS m');
    assert.deepStrictEqual(statement.get({ m: 'm', a: 'a', z: 'z' }), { z: 'z', a: 'a', m: 'm' });
    assert.deepStrictEqual(statement.get({ a: 1, m: 2, z: 3 }), { z: 3, a: 1, m: 2 });
  });

  it('binds a statement with many named parameters', () => {
    const names = Array.from({ length: 40 }, (_, i) => `p${i}`);
    const statement = prepare(db, `SELECT ${names.map((n) => `:${n} AS ${n}`).join(', ')}`);
    const values = Object.fromEntries(names.map((n, i) => [n, i]));
    assert.deepStrictEqual(statement.get(values), values);
  });
});

describe('bind()', () => {
  const db = host.open(addon, ':memory:');

  it('fixes the values for every later call, which then refuses arguments', () => {
    const statement = prepare(db, 'SELECT ? AS a').pluck();
    assert.equal(statement.bind(7), statement);
    assert.equal(statement.get(), 7);
    assert.deepStrictEqual(statement.all(), [7]);
    assert.deepStrictEqual([...statement.iterate()], [7]);
    for (const call of [() => statement.get(1), () => statement.all(1), () => statement.run(1),
      () => statement.iterate(1)]) {
      assert.throws(call, host.errors.bound);
    }
    assert.equal(statement.get(), 7);
  });

  it('can be called once', () => {
    const statement = prepare(db, 'SELECT 1');
    statement.bind();
    assert.throws(() => statement.bind(), host.errors.bindOnce);
  });

  it('leaves the statement unbound when it fails, so it can be called again', () => {
    const statement = prepare(db, 'SELECT ? AS a, ? AS b');
    assert.throws(() => statement.bind(1, true), BAD_TYPE);
    assert.throws(() => statement.bind(1), TOO_FEW);
    assert.deepStrictEqual(statement.get(3, 4), { a: 3, b: 4 });
    statement.bind(5, 6);
    assert.deepStrictEqual(statement.get(), { a: 5, b: 6 });
  });

  it('shows the bound values in toString()', () => {
    const statement = prepare(db, 'SELECT ? AS a, ? AS b');
    assert.equal(statement.toString(), 'SELECT ? AS a, ? AS b');
    statement.bind(1, 'x');
    assert.equal(statement.toString(), "SELECT 1.0 AS a, 'x' AS b");
  });

  it('is the state of a statement prepared with the fourth flag, whose parameters stay NULL', () => {
    const statement = db.prepare('SELECT ? AS a', db, false, true);
    assert.deepStrictEqual(statement.get(), { a: null });
    assert.throws(() => statement.get(1), host.errors.bound);
    assert.throws(() => statement.bind(), host.errors.bindOnce);
  });
});

describe('text held while SQLite uses it', () => {
  const db = host.open(addon, ':memory:');
  // Lengths around every edge a copy of the text could meet (the stack buffer, the statement's
  // own room for text, which several values of one call share), ASCII and multi-byte.
  const texts = [
    '', 'a', 'ğüşiöç', '\u{1F600}'.repeat(3), 'x'.repeat(100),
    ...[505, 508, 509, 512, 513, 1020, 1500, 2040, 2044, 2048, 2052].map(endingInEmoji),
    'é'.repeat(700), 'y'.repeat(5000),
  ];

  it('keeps every value of one call apart, however many share the call', () => {
    for (const count of [2, 5, 12, texts.length]) {
      const values = texts.slice(0, count).concat(texts.slice(0, count).reverse());
      const statement = prepare(db, `SELECT ${values.map(() => '?').join(', ')}`).raw();
      assert.deepStrictEqual(statement.get(values), values, `${values.length} values`);
      // Again with other text of the same lengths: nothing of the first call shows through.
      const others = values.map((t) => t.replace(/a/g, 'b'));
      assert.deepStrictEqual(statement.get(others), others);
    }
  });

  it('keeps the text of named parameters and of rows written with it', () => {
    db.exec('CREATE TABLE notes (a TEXT, b TEXT, c TEXT)');
    const insert = prepare(db, 'INSERT INTO notes VALUES (:a, @b, $c)');
    const rows = texts.map((t, i) => ({ a: t, b: texts[(i + 5) % texts.length], c: `${i}:${t.slice(0, 9)}` }));
    for (const row of rows) insert.run(row);
    assert.deepStrictEqual(prepare(db, 'SELECT a, b, c FROM notes ORDER BY rowid').all(), rows);
  });

  it('keeps the values fixed by bind() while other statements bind their own text', () => {
    const fixed = prepare(db, 'SELECT ? AS a, ? AS b');
    fixed.bind('first value', endingInEmoji(600));
    const other = prepare(db, 'SELECT ? AS a, ? AS b').pluck();
    for (let i = 0; i < 50; i++) assert.equal(other.get(`other ${i}`, 'z'.repeat(i * 40)), `other ${i}`);
    assert.deepStrictEqual(fixed.get(), { a: 'first value', b: endingInEmoji(600) });
    assert.equal(fixed.toString(), `SELECT 'first value' AS a, '${endingInEmoji(600)}' AS b`);
  });

  it('keeps an iteration\'s text while other statements bind and a failed call came before', () => {
    db.exec(`CREATE TABLE seq (i INTEGER);
             WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 20) INSERT INTO seq SELECT i FROM s`);
    const select = prepare(db, 'SELECT ? || i AS v FROM seq ORDER BY i').pluck();
    assert.throws(() => select.all('left over', 'surplus'), TOO_MANY);
    const other = prepare(db, 'SELECT ? AS v').pluck();
    const seen = [];
    for (const v of select.iterate('row ')) {
      seen.push(v);
      assert.equal(other.get(`noise ${v} ${'n'.repeat(300)}`), `noise ${v} ${'n'.repeat(300)}`);
    }
    assert.deepStrictEqual(seen, Array.from({ length: 20 }, (_, i) => `row ${i + 1}`));
    assert.deepStrictEqual(select.all('again '), Array.from({ length: 20 }, (_, i) => `again ${i + 1}`));
  });
});

describe('blobs held while SQLite uses them', () => {
  const db = host.open(addon, ':memory:');
  const bytes = (n, seed) => Buffer.from(Array.from({ length: n }, (_, i) => (i * 7 + seed) & 255));
  // Sizes around the statement's own room, which the blobs and text of one call share.
  const sizes = [0, 1, 16, 500, 1000, 2000, 2047, 2048, 2049, 3000, 10000];

  it('keeps every blob of one call apart, beside text, however many share the call', () => {
    const values = sizes.flatMap((n, i) => [bytes(n, i), `text ${'t'.repeat(n % 700)}`]);
    const statement = prepare(db, `SELECT ${values.map(() => '?').join(', ')}`).raw();
    assert.deepStrictEqual(statement.get(values), values);
    const others = sizes.map((n, i) => bytes(n, i + 100));
    assert.deepStrictEqual(prepare(db, `SELECT ${others.map(() => '?').join(', ')}`).raw().get(...others), others);
  });

  // A later argument's getter runs after the blob was bound and before the statement runs.
  for (const n of [16, 10000]) {
    it(`keeps a ${n}-byte blob whose Buffer a later getter changes or detaches`, () => {
      const statement = prepare(db, 'SELECT ? AS a, ? AS b, :c AS c');
      const changed = bytes(n, 1);
      const detached = new Uint8Array(bytes(n, 2));
      const row = statement.get(changed, detached, {
        get c() {
          changed.fill(0xee);
          detached.buffer.transfer();
          return 1;
        },
      });
      assert.equal(detached.length, 0);
      assert.deepStrictEqual(row, { a: bytes(n, 1), b: bytes(n, 2), c: 1 });
    });
  }

  it('stores the bytes of the call: a Buffer changed afterwards changes nothing', () => {
    db.exec('CREATE TABLE kept (b BLOB)');
    const insert = prepare(db, 'INSERT INTO kept VALUES (?)');
    const buffer = bytes(16, 3);
    insert.run(buffer);
    buffer.fill(0);
    insert.run(buffer);
    assert.deepStrictEqual(prepare(db, 'SELECT b FROM kept ORDER BY rowid').pluck().all(), [bytes(16, 3), Buffer.alloc(16)]);
  });

  it('keeps the blobs of bind() and of an iteration while their Buffers change', () => {
    const small = bytes(16, 4);
    const large = bytes(5000, 5);
    const fixed = prepare(db, 'SELECT ? AS a, ? AS b').bind(small, large);
    small.fill(1);
    large.fill(1);
    const other = prepare(db, 'SELECT ? AS v').pluck();
    for (let i = 0; i < 20; i++) assert.deepStrictEqual(other.get(bytes(i * 100, i)), bytes(i * 100, i));
    assert.deepStrictEqual(fixed.get(), { a: bytes(16, 4), b: bytes(5000, 5) });

    const key = bytes(16, 6);
    const seen = [];
    for (const k of prepare(db, 'SELECT ? AS k FROM (SELECT 1 UNION ALL SELECT 2)').pluck().iterate(key)) {
      key.fill(0);
      seen.push(k);
    }
    assert.deepStrictEqual(seen, [bytes(16, 6), bytes(16, 6)]);
  });
});
