'use strict';
// Value conversion from SQLite to JavaScript and the four row shapes, through get, all and
// iterate, in both integer modes; the row factory's life across re-preparation.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const host = require('./host.js');

const addon = host.load();
const prepare = (db, sql) => db.prepare(sql, db, false, false);

// [label, SQL expression, value without safe integers, value with them]
const values = [
  ['a small INTEGER', '42', 42, 42n],
  ['an INTEGER beyond 2^53', '9007199254740993', 9007199254740992, 9007199254740993n],
  ['the smallest INTEGER', '-9223372036854775808', -9223372036854775808, -9223372036854775808n],
  ['a REAL', '1.5', 1.5, 1.5],
  ['a REAL -0.0', '-0.0', -0, -0],
  ['an integral REAL', 'CAST(7 AS REAL)', 7, 7],
  ['ASCII TEXT longer than a word', "'abcdefghijklmnopq'", 'abcdefghijklmnopq', 'abcdefghijklmnopq'],
  ['TEXT with a character past ASCII after eight bytes', "'abcdefgh€'", 'abcdefgh€', 'abcdefgh€'],
  ['TEXT with a character past ASCII in the last word', "'abcdefghij€'", 'abcdefghij€', 'abcdefghij€'],
  ['TEXT with an embedded NUL', "'a' || char(0) || 'b'", 'a\0b', 'a\0b'],
  ['an empty TEXT', "''", '', ''],
  ['a BLOB', "x'00ff10'", Buffer.from([0, 255, 16]), Buffer.from([0, 255, 16])],
  ['a zero-length BLOB', "x''", Buffer.alloc(0), Buffer.alloc(0)],
  ['NULL', 'NULL', null, null],
];

// [shape, switch it on, wrap a value of the column named v the way the shape returns it]
const shapes = [
  ['object rows', (s) => s, (v) => ({ v })],
  ['plucked rows', (s) => s.pluck(), (v) => v],
  ['raw rows', (s) => s.raw(), (v) => [v]],
  ['expanded rows', (s) => s.expand(), (v) => ({ $: { v } })],
];

const readers = [
  ['get', (s) => s.get()],
  ['all', (s) => s.all()[0]],
  ['iterate', (s) => {
    const iterator = s.iterate();
    const { value } = iterator.next();
    iterator.return();
    return value;
  }],
];

describe('values by storage class, integer mode and row shape', () => {
  const db = host.open(addon, ':memory:');
  for (const [label, sql, plain, safe] of values) {
    for (const [shape, apply, wrap] of shapes) {
      for (const [reader, read] of readers) {
        it(`${label} as ${shape} through ${reader}`, () => {
          const statement = apply(prepare(db, `SELECT ${sql} AS v`));
          assert.deepStrictEqual(read(statement), wrap(plain));
          assert.deepStrictEqual(read(statement.safeIntegers()), wrap(safe));
          assert.deepStrictEqual(read(statement.safeIntegers(false)), wrap(plain));
        });
      }
    }
  }

  it('gives a zero-length BLOB as a Buffer, never null', () => {
    const value = prepare(db, "SELECT x'' AS v").pluck().get();
    assert.ok(Buffer.isBuffer(value));
    assert.equal(value.length, 0);
  });

  it('copies a BLOB: the Buffer does not change when the statement moves on', () => {
    db.exec("CREATE TABLE blobs (b BLOB); INSERT INTO blobs VALUES (x'0102'), (x'0304')");
    const iterator = prepare(db, 'SELECT b FROM blobs').pluck().iterate();
    const first = iterator.next().value;
    iterator.next();
    iterator.return();
    assert.deepStrictEqual(first, Buffer.from([1, 2]));
  });
});

describe('the safe-integer mode of a new statement', () => {
  it('follows the connection default at preparation and keeps it afterwards', () => {
    const db = host.open(addon, ':memory:');
    db.defaultSafeIntegers();
    const safe = prepare(db, 'SELECT 5 AS v').pluck();
    db.defaultSafeIntegers(false);
    const plain = prepare(db, 'SELECT 5 AS v').pluck();
    assert.equal(safe.get(), 5n);
    assert.equal(plain.get(), 5);
  });

  it('gives lastInsertRowid in the same mode', () => {
    const db = host.open(addon, ':memory:');
    db.exec('CREATE TABLE t (a)');
    const insert = prepare(db, 'INSERT INTO t VALUES (1)');
    assert.deepStrictEqual(insert.run(), { changes: 1, lastInsertRowid: 1 });
    assert.deepStrictEqual(insert.safeIntegers().run(), { changes: 1, lastInsertRowid: 2n });
  });
});

describe('expanded rows', () => {
  const db = host.open(addon, ':memory:');
  db.exec("CREATE TABLE a (x, y); CREATE TABLE b (x); INSERT INTO a VALUES (1, 2); INSERT INTO b VALUES ('b')");

  it('gathers the columns of each table and puts expressions under "$"', () => {
    const row = prepare(db, 'SELECT a.x, b.x, a.y, 1 + 1 AS y FROM a, b').expand().get();
    assert.deepStrictEqual(row, { a: { x: 1, y: 2 }, b: { x: 'b' }, $: { y: 2 } });
  });

  it('keeps the later of two columns with the same table and name', () => {
    const row = prepare(db, 'SELECT a.x, a.y AS x FROM a').expand().get();
    assert.deepStrictEqual(row, { a: { x: 2 } });
  });
});

describe('wide rows', () => {
  const db = host.open(addon, ':memory:');
  for (const width of [16, 17, 40]) {
    const names = Array.from({ length: width }, (_, i) => `c${i}`);
    const sql = `SELECT ${names.map((n, i) => `${i} AS ${n}`).join(', ')}`;
    it(`builds a row of ${width} columns`, () => {
      const statement = prepare(db, sql);
      assert.deepStrictEqual(statement.get(), Object.fromEntries(names.map((n, i) => [n, i])));
      assert.deepStrictEqual(statement.raw().get(), names.map((_, i) => i));
    });
  }
});

// Host functions that count their calls, installed for one test and then replaced by the
// standard ones again.
function withCountingHost(fn) {
  const calls = { factories: [], rows: 0 };
  const makeRowFactory = (...names) => {
    calls.factories.push(names);
    const factory = host.makeRowFactory(...names);
    return (...values) => {
      calls.rows++;
      return factory(...values);
    };
  };
  addon.initialize(host.SqliteError, host.makeArray, host.appendToArray, makeRowFactory, host.makeIteratorRecord);
  try {
    fn(calls);
  } finally {
    host.load();
  }
}

describe('the row factory', () => {
  it('is made once per preparation and serves every object row', () => {
    withCountingHost((calls) => {
      const db = host.open(addon, ':memory:');
      db.exec('CREATE TABLE t (a, b); INSERT INTO t VALUES (1, 2), (3, 4)');
      const statement = prepare(db, 'SELECT * FROM t');
      statement.get();
      statement.all();
      [...statement.iterate()];
      assert.deepStrictEqual(calls.factories, [['a', 'b']]);
      assert.equal(calls.rows, 5);
    });
  });

  it('is made again from the new column names after SQLite re-prepared the statement', () => {
    withCountingHost((calls) => {
      const db = host.open(addon, ':memory:');
      db.exec('CREATE TABLE t (a); INSERT INTO t VALUES (1)');
      const statement = prepare(db, 'SELECT * FROM t');
      assert.deepStrictEqual(statement.get(), { a: 1 });
      db.exec('ALTER TABLE t ADD COLUMN b DEFAULT 2');
      assert.deepStrictEqual(statement.get(), { a: 1, b: 2 });
      assert.deepStrictEqual(calls.factories, [['a'], ['a', 'b']]);
    });
  });

  it('receives repeated column names as they are', () => {
    withCountingHost((calls) => {
      const db = host.open(addon, ':memory:');
      assert.deepStrictEqual(prepare(db, 'SELECT 1 AS x, 2 AS x').get(), { x: 2 });
      assert.deepStrictEqual(calls.factories, [['x', 'x']]);
    });
  });

  it('keeps the functions that were current when the statement was prepared', () => {
    const db = host.open(addon, ':memory:');
    const before = prepare(db, 'SELECT 1 AS a');
    withCountingHost((calls) => {
      assert.deepStrictEqual(before.get(), { a: 1 });
      assert.deepStrictEqual(calls.factories, []);
    });
  });
});

describe('host functions that throw while rows are built', () => {
  const failure = new Error('from the host');
  const cases = [
    ['the row-factory maker', (s) => s.get(), { makeRowFactory: () => { throw failure; } }],
    ['a row factory', (s) => s.get(), { makeRowFactory: () => () => { throw failure; } }],
    ['the array maker of a raw row', (s) => s.raw().get(), { makeArray: () => { throw failure; } }],
    ['the array maker of all()', (s) => s.pluck().all(), { makeArray: () => { throw failure; } }],
    ['the appender of all()', (s) => s.pluck().all(), { appendToArray: () => { throw failure; } }],
    ['the row factory during all()', (s) => s.all(), { makeRowFactory: () => () => { throw failure; } }],
    ['the iterator record maker', (s) => {
      const iterator = s.iterate();
      try {
        iterator.next();
      } finally {
        iterator.return();
      }
    }, { makeIteratorRecord: () => { throw failure; } }],
  ];
  for (const [label, run, overrides] of cases) {
    it(`lets the exception of ${label} through unchanged and leaves the connection usable`, () => {
      const fns = { ...host, ...overrides };
      addon.initialize(host.SqliteError, fns.makeArray, fns.appendToArray, fns.makeRowFactory, fns.makeIteratorRecord);
      const db = host.open(addon, ':memory:');
      try {
        db.exec('CREATE TABLE t (a); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) INSERT INTO t SELECT i FROM n');
        const statement = prepare(db, 'SELECT a FROM t');
        assert.throws(() => run(statement), (e) => e === failure);
      } finally {
        host.load();
      }
      assert.equal(db.inTransaction, false);
      assert.deepStrictEqual(prepare(db, 'SELECT count(*) AS n FROM t').get(), { n: 1500 });
      db.close();
    });
  }

  it('asks the maker again for the next row after it threw', () => {
    let fail = true;
    const makeRowFactory = (...names) => {
      if (fail) throw failure;
      return host.makeRowFactory(...names);
    };
    addon.initialize(host.SqliteError, host.makeArray, host.appendToArray, makeRowFactory, host.makeIteratorRecord);
    try {
      const db = host.open(addon, ':memory:');
      const statement = prepare(db, 'SELECT 1 AS a');
      assert.throws(() => statement.get(), (e) => e === failure);
      fail = false;
      assert.deepStrictEqual(statement.get(), { a: 1 });
    } finally {
      host.load();
    }
  });
});

describe('BLOB values as Buffers', () => {
  const db = host.open(addon, ':memory:');
  const bytes = (n, seed) => Buffer.from(Array.from({ length: n }, (_, i) => (i * 13 + seed) & 255));
  // Sizes around the ways a Buffer is made: copied in a loop, copied at once, made by Node-API.
  const sizes = [1, 16, 128, 129, 4095, 4096, 4097, 70000];
  db.exec('CREATE TABLE b (n INTEGER, v BLOB)');
  const insert = prepare(db, 'INSERT INTO b VALUES (?, ?)');
  for (const n of sizes) insert.run(n, bytes(n, n));
  const select = prepare(db, 'SELECT v FROM b ORDER BY n').pluck();
  const expected = sizes.map((n) => bytes(n, n));

  // Each value is a Buffer of its own: offset 0 in an ArrayBuffer of exactly its length.
  const assertOwnBuffers = (values) => {
    assert.deepStrictEqual(values, expected);
    for (const v of values) {
      assert.ok(Buffer.isBuffer(v));
      assert.equal(v.byteOffset, 0);
      assert.equal(v.buffer.byteLength, v.length);
    }
  };

  for (const [reader, read] of [
    ['get', () => sizes.map((n) => prepare(db, 'SELECT v FROM b WHERE n = ?').pluck().get(n))],
    ['all', () => select.all()],
    ['iterate', () => [...select.iterate()]],
  ]) {
    it(`gives every size as a fresh Buffer through ${reader}`, () => {
      const first = read();
      assertOwnBuffers(first);
      for (const v of first) v.fill(0);
      assertOwnBuffers(read());
    });
  }

  it('makes Buffers the same after globals and prototypes were replaced', () => {
    const saved = {
      construct: Reflect.construct,
      set: Object.getOwnPropertyDescriptor(Object.getPrototypeOf(Uint8Array.prototype), 'set'),
      Uint8Array: globalThis.Uint8Array,
    };
    let values;
    try {
      Reflect.construct = () => { throw new Error('replaced'); };
      Object.defineProperty(Object.getPrototypeOf(Uint8Array.prototype), 'set', { value() { throw new Error('replaced'); } });
      globalThis.Uint8Array = function Replaced() { throw new Error('replaced'); };
      values = select.all();
    } finally {
      Reflect.construct = saved.construct;
      Object.defineProperty(Object.getPrototypeOf(saved.Uint8Array.prototype), 'set', saved.set);
      globalThis.Uint8Array = saved.Uint8Array;
    }
    assertOwnBuffers(values);
  });
});

describe('names that are "__proto__"', () => {
  // [label, SQL, expanded row]; each key must be an own property holding its value
  const cases = [
    ['an alias', 'SELECT 7 AS "__proto__", 8 AS other', { $: { ['__proto__']: 7, other: 8 } }],
    ['a table', 'SELECT x FROM "__proto__"', { ['__proto__']: { x: 1 } }],
    ['a table and a column', 'SELECT "__proto__" FROM "__proto__"', { ['__proto__']: { ['__proto__']: 2 } }],
  ];
  for (const [label, sql, expected] of cases) {
    it(`${label} is kept in an expanded row as an own property`, () => {
      const db = host.open(addon, ':memory:');
      db.exec('CREATE TABLE "__proto__" (x, "__proto__"); INSERT INTO "__proto__" VALUES (1, 2)');
      const row = prepare(db, sql).expand().get();
      const plain = JSON.parse(JSON.stringify(row, (k, v) => v));
      assert.deepStrictEqual(Object.getPrototypeOf(row), Object.prototype);
      for (const [key, inner] of Object.entries(expected)) {
        assert.ok(Object.hasOwn(row, key), key);
        for (const [name, v] of Object.entries(inner)) {
          assert.ok(Object.hasOwn(row[key], name), name);
          assert.equal(row[key][name], v);
        }
      }
      assert.deepStrictEqual(Object.keys(plain), Object.keys(expected));
    });
  }
});
