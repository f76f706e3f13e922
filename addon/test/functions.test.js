'use strict';
// User functions and aggregates: argument checks, value conversions both ways in every
// safe-integer mode, results against SQLite's own aggregates and window functions, refusals,
// the user's exceptions arriving unchanged, and callbacks that call back into the connection.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const host = require('./host.js');

const addon = host.load();
const prepare = (db, sql) => db.prepare(sql, db, false, false);
const value = (db, sql, ...params) => prepare(db, sql).pluck().get(...params);
const BUSY = host.errors.dbBusy.message;
const NOT_OPEN = host.errors.notOpen.message;

function fresh() {
  return host.open(addon, ':memory:');
}

// function(fn, name, argc, safeIntegers, deterministic, directOnly)
const defineFunction = (db, name, fn, { argc = -1, safe = 0, deterministic = false, directOnly = false } = {}) =>
  db.function(fn, name, argc, safe, deterministic, directOnly);
// aggregate(start, step, inverse, result, name, argc, safeIntegers, deterministic, directOnly)
const defineAggregate = (db, name, { start = null, step, inverse = null, result = null, argc = -1, safe = 0 } = {}) =>
  db.aggregate(start, step, inverse, result, name, argc, safe, false, false);

describe('argument checks', () => {
  const fn = () => 1;
  // [method, arguments, message], in the order the checks run
  const cases = [
    ['function', [], 'Expected first argument to be a function'],
    ['function', [1, 'f', 0, 0, false, false], 'Expected first argument to be a function'],
    ['function', [fn], 'Expected second argument to be a string'],
    ['function', [fn, 'f'], 'Expected third argument to be a 32-bit signed integer'],
    ['function', [fn, 'f', 1.5], 'Expected third argument to be a 32-bit signed integer'],
    ['function', [fn, 'f', 0, -0], 'Expected fourth argument to be a 32-bit signed integer'],
    ['function', [fn, 'f', 0, 0, 1], 'Expected fifth argument to be a boolean'],
    ['function', [fn, 'f', 0, 0, false, undefined], 'Expected sixth argument to be a boolean'],
    ['aggregate', [], 'Expected a first argument'],
    ['aggregate', [undefined, 1], 'Expected second argument to be a function'],
    ['aggregate', [undefined, fn], 'Expected a third argument'],
    ['aggregate', [undefined, fn, undefined], 'Expected a fourth argument'],
    ['aggregate', [undefined, fn, undefined, undefined], 'Expected fifth argument to be a string'],
    ['aggregate', [0, fn, null, null, 'a', 2 ** 31], 'Expected sixth argument to be a 32-bit signed integer'],
    ['aggregate', [0, fn, null, null, 'a', 0, '1'], 'Expected seventh argument to be a 32-bit signed integer'],
    ['aggregate', [0, fn, null, null, 'a', 0, 0, 0], 'Expected eighth argument to be a boolean'],
    ['aggregate', [0, fn, null, null, 'a', 0, 0, false], 'Expected ninth argument to be a boolean'],
  ];
  for (const [method, args, message] of cases) {
    it(`${method}(${args.length} arguments) throws "${message}"`, () => {
      const db = fresh();
      assert.throws(() => db[method](...args), { name: 'TypeError', message });
    });
  }

  it('a receiver that is not a Database is an illegal invocation, before the arguments', () => {
    const db = fresh();
    for (const method of ['function', 'aggregate']) {
      assert.throws(() => db[method].call({}), { name: 'TypeError', message: 'Illegal invocation' });
    }
  });

  it('a closed connection refuses after the arguments passed', () => {
    const db = fresh();
    db.close();
    assert.throws(() => defineFunction(db, 'f', fn), { name: 'TypeError', message: NOT_OPEN });
    assert.throws(() => defineAggregate(db, 'a', { step: fn }), { name: 'TypeError', message: NOT_OPEN });
  });

  it('an open iterator makes both refuse, even in unsafe mode', () => {
    const db = fresh();
    db.unsafeMode();
    const iterator = prepare(db, 'SELECT 1 UNION ALL SELECT 2').iterate();
    iterator.next();
    assert.throws(() => defineFunction(db, 'f', fn), { name: 'TypeError', message: BUSY });
    assert.throws(() => defineAggregate(db, 'a', { step: fn }), { name: 'TypeError', message: BUSY });
    iterator.return();
    defineFunction(db, 'f', fn);
  });
});

describe('values passed to a function', () => {
  // [label, SQL, seen without safe integers, seen with them]
  const cases = [
    ['an INTEGER', '42', 42, 42n],
    ['an INTEGER beyond 2^53', '9007199254740993', 9007199254740992, 9007199254740993n],
    ['a REAL', '1.5', 1.5, 1.5],
    ['a TEXT with an embedded NUL', "'a' || char(0) || 'é'", 'a\0é', 'a\0é'],
    ['a BLOB', "x'00ff'", Buffer.from([0, 255]), Buffer.from([0, 255])],
    ['a zero-length BLOB', "x''", Buffer.alloc(0), Buffer.alloc(0)],
    ['NULL', 'NULL', null, null],
  ];
  // [label, safeIntegers argument, connection default at definition, uses safe integers]
  const modes = [
    ['safeIntegers 0', 0, true, false],
    ['safeIntegers 1', 1, false, true],
    ['safeIntegers 2 with the default off', 2, false, false],
    ['safeIntegers 2 with the default on', 2, true, true],
  ];
  for (const [mode, safe, connectionDefault, expectSafe] of modes) {
    for (const [label, sql, plain, big] of cases) {
      it(`${label} with ${mode}`, () => {
        const db = fresh();
        db.defaultSafeIntegers(connectionDefault);
        let seen;
        defineFunction(db, 'probe', (v) => { seen = v; }, { argc: 1, safe });
        // The default changed after definition changes nothing.
        db.defaultSafeIntegers(!connectionDefault);
        value(db, `SELECT probe(${sql})`);
        assert.deepStrictEqual(seen, expectSafe ? big : plain);
      });
    }
  }

  it('every argument in order, with no argument, four and five (past the fixed array) and varargs', () => {
    const db = fresh();
    defineFunction(db, 'list', (...args) => JSON.stringify(args));
    assert.equal(value(db, 'SELECT list()'), '[]');
    assert.equal(value(db, 'SELECT list(1, 2, 3, 4)'), '[1,2,3,4]');
    assert.equal(value(db, "SELECT list(1, 'b', 3, 4, 5, 6.5)"), '[1,"b",3,4,5,6.5]');
  });

  it('a fixed argument count is enforced by SQLite, and each count is its own function', () => {
    const db = fresh();
    defineFunction(db, 'two', (a, b) => a * b, { argc: 2 });
    defineFunction(db, 'two', (a) => -a, { argc: 1 });
    assert.equal(value(db, 'SELECT two(3, 4)'), 12);
    assert.equal(value(db, 'SELECT two(3)'), -3);
    assert.throws(() => value(db, 'SELECT two(1, 2, 3)'), { code: 'SQLITE_ERROR', message: /wrong number of arguments/ });
  });

  it('is called with this undefined', () => {
    const db = fresh();
    let self = 'unset';
    defineFunction(db, 'me', function () { self = this; });
    value(db, 'SELECT me()');
    assert.equal(self, undefined);
  });
});

describe('values returned by a function', () => {
  const typeAndValue = (db, name) => prepare(db, `SELECT typeof(${name}()) AS t, ${name}() AS v`).raw().get();
  // [label, returned, SQL type, SQL value read back with safe integers]
  const cases = [
    ['an integral number becomes a REAL', 5, 'real', 5],
    ['a BigInt becomes an INTEGER', 5n, 'integer', 5n],
    ['the largest 64-bit BigInt', 2n ** 63n - 1n, 'integer', 2n ** 63n - 1n],
    ['a string keeps an embedded NUL', 'a\0b', 'text', 'a\0b'],
    ['a Buffer', Buffer.from([1, 2]), 'blob', Buffer.from([1, 2])],
    ['an empty Buffer is a zero-length BLOB', Buffer.alloc(0), 'blob', Buffer.alloc(0)],
    ['a Uint16Array of three elements is six bytes', new Uint16Array([1, 2, 3]), 'blob', Buffer.from(new Uint16Array([1, 2, 3]).buffer)],
    ['null', null, 'null', null],
    ['undefined', undefined, 'null', null],
  ];
  for (const [label, returned, type, expected] of cases) {
    it(label, () => {
      const db = fresh();
      db.defaultSafeIntegers(true);
      defineFunction(db, 'give', () => returned);
      assert.deepStrictEqual(typeAndValue(db, 'give'), [type, expected]);
    });
  }

  // [label, returned, error class, message suffix]
  const refused = [
    ['true', true, TypeError, ' an invalid value'],
    ['an object', {}, TypeError, ' an invalid value'],
    ['a symbol', Symbol('s'), TypeError, ' an invalid value'],
    ['2n ** 63n', 2n ** 63n, RangeError, ' a bigint that was too big'],
  ];
  for (const [label, returned, type, suffix] of refused) {
    it(`${label} fails the statement with the function's prefix`, () => {
      const db = fresh();
      defineFunction(db, 'bad', () => returned);
      assert.throws(() => value(db, 'SELECT bad()'), (e) => {
        assert.equal(e.constructor, type);
        assert.equal(e.message, `User-defined function bad() returned${suffix}`);
        return true;
      });
      // The flag was consumed: the next failure is SQLite's own.
      assert.throws(() => value(db, 'SELECT * FROM missing'), { code: 'SQLITE_ERROR', message: 'no such table: missing' });
    });
  }
});

describe('exceptions thrown by callbacks', () => {
  class Mine extends Error {}
  // [label, define a function "boom" on db that throws `error`]
  const throwers = [
    ['a scalar function', (db, error) => defineFunction(db, 'boom', () => { throw error; })],
    ['an aggregate step', (db, error) => defineAggregate(db, 'boom', { start: 0, step: () => { throw error; } })],
    ['an aggregate start factory', (db, error) => defineAggregate(db, 'boom', { start: () => { throw error; }, step: (a) => a })],
    ['an aggregate result', (db, error) => defineAggregate(db, 'boom', { start: 0, step: (a) => a, result: () => { throw error; } })],
  ];
  // [label, run SQL that calls boom(x) over t]
  const runners = [
    ['run', (db) => db.prepare('INSERT INTO u SELECT boom(x) FROM t', db, false, false).run()],
    ['get', (db) => prepare(db, 'SELECT boom(x) FROM t').get()],
    ['all', (db) => prepare(db, 'SELECT boom(x) FROM t').all()],
    ['exec', (db) => db.exec('SELECT boom(x) FROM t')],
    ['an iterator', (db) => [...prepare(db, 'SELECT boom(x) FROM t').iterate()]],
  ];
  for (const [label, define] of throwers) {
    for (const [runner, run] of runners) {
      it(`from ${label} reach ${runner} unchanged`, () => {
        const db = fresh();
        db.exec('CREATE TABLE t (x); INSERT INTO t VALUES (1), (2); CREATE TABLE u (y)');
        const error = new Mine('from the callback');
        define(db, error);
        assert.throws(() => run(db), (e) => e === error);
        // The connection is free again and reports its next error normally.
        assert.throws(() => db.exec('SELECT * FROM missing'), { code: 'SQLITE_ERROR' });
        assert.equal(value(db, 'SELECT count(*) FROM t'), 2);
      });
    }
  }

  it('a thrown primitive arrives as itself', () => {
    const db = fresh();
    defineFunction(db, 'boom', () => { throw 42; });
    assert.throws(() => value(db, 'SELECT boom()'), (e) => e === 42);
  });

  it('an exception in an inverse step arrives unchanged', () => {
    const db = fresh();
    db.exec('CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)');
    const error = new Mine('inverse');
    defineAggregate(db, 'w', { start: 0, step: (a, x) => a + x, inverse: () => { throw error; } });
    assert.throws(() => prepare(db, 'SELECT w(x) OVER (ROWS 1 PRECEDING) FROM t').all(), (e) => e === error);
  });
});

describe('aggregates', () => {
  const data = [[1, 'a', 3], [1, 'b', 1], [2, 'c', 4], [2, 'd', 1], [2, 'e', 5], [3, 'f', 9]];
  function withData() {
    const db = fresh();
    db.exec('CREATE TABLE t (g INTEGER, s TEXT, n INTEGER)');
    const insert = db.prepare('INSERT INTO t VALUES (?, ?, ?)', db, false, false);
    for (const row of data) insert.run(...row);
    defineAggregate(db, 'js_sum', { start: 0, step: (acc, n) => acc + n, inverse: (acc, n) => acc - n, argc: 1 });
    defineAggregate(db, 'js_concat', {
      start: () => [],
      step: (acc, s) => { acc.push(s); },
      inverse: (acc) => { acc.shift(); },
      result: (acc) => (acc.length > 0 ? acc.join(',') : null),
      argc: 1,
    });
    return db;
  }
  const same = (db, ours, theirs) =>
    assert.deepStrictEqual(prepare(db, ours).raw().all(), prepare(db, theirs).raw().all());

  // [label, query with the JavaScript aggregates, the same with SQLite's]
  const queries = [
    ['sum per group', 'SELECT g, js_sum(n) FROM t GROUP BY g', 'SELECT g, CAST(sum(n) AS REAL) FROM t GROUP BY g'],
    ['group_concat per group', 'SELECT g, js_concat(s) FROM t GROUP BY g', "SELECT g, group_concat(s, ',') FROM t GROUP BY g"],
    ['sum over a sliding frame', 'SELECT js_sum(n) OVER (ORDER BY s ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING) FROM t',
     'SELECT CAST(sum(n) OVER (ORDER BY s ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING) AS REAL) FROM t'],
    ['sum per partition, running', 'SELECT js_sum(n) OVER (PARTITION BY g ORDER BY s) FROM t',
     'SELECT CAST(sum(n) OVER (PARTITION BY g ORDER BY s) AS REAL) FROM t'],
    ['group_concat over a sliding frame',
     'SELECT js_concat(s) OVER (ORDER BY s ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) FROM t',
     "SELECT group_concat(s, ',') OVER (ORDER BY s ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) FROM t"],
    ['group_concat over a frame that leaves rows behind',
     'SELECT js_concat(s) OVER (ORDER BY s ROWS BETWEEN 1 FOLLOWING AND 2 FOLLOWING) FROM t',
     "SELECT group_concat(s, ',') OVER (ORDER BY s ROWS BETWEEN 1 FOLLOWING AND 2 FOLLOWING) FROM t"],
  ];
  for (const [label, ours, theirs] of queries) {
    it(`${label} matches SQLite's own`, () => same(withData(), ours, theirs));
  }

  it('over zero rows gives result(start), calling a start factory once', () => {
    const db = fresh();
    db.exec('CREATE TABLE t (n)');
    let starts = 0;
    defineAggregate(db, 'a', { start: () => { starts++; return 7; }, step: (acc) => acc + 1, result: (acc) => acc * 2 });
    assert.equal(value(db, 'SELECT a(n) FROM t'), 14);
    assert.equal(starts, 1);
    defineAggregate(db, 'b', { start: 'plain', step: (acc) => acc });
    assert.equal(value(db, 'SELECT b(n) FROM t'), 'plain');
  });

  it('a step returning undefined keeps the accumulator, null carries null forward', () => {
    const db = fresh();
    db.exec('CREATE TABLE t (n); INSERT INTO t VALUES (1), (2), (3)');
    defineAggregate(db, 'keep', { start: 10, step: () => undefined });
    defineAggregate(db, 'nul', { start: 10, step: (acc, n) => (n === 2 ? null : acc), result: (acc) => String(acc) });
    assert.equal(value(db, 'SELECT keep(n) FROM t'), 10);
    assert.equal(value(db, 'SELECT nul(n) FROM t'), 'null');
  });

  it('a start object is shared by every group and every execution', () => {
    const db = fresh();
    db.exec('CREATE TABLE t (g, n); INSERT INTO t VALUES (1, 1), (2, 2)');
    const shared = { seen: [] };
    defineAggregate(db, 'collect', { start: shared, step: (acc, n) => { acc.seen.push(n); }, result: (acc) => acc.seen.length });
    assert.deepStrictEqual(prepare(db, 'SELECT collect(n) FROM t GROUP BY g').pluck().all(), [1, 2]);
    assert.equal(value(db, 'SELECT collect(n) FROM t'), 4);
    assert.deepStrictEqual(shared.seen, [1, 2, 1, 2]);
  });

  it('a result that is not a function leaves the accumulator as the result', () => {
    const db = fresh();
    db.exec('CREATE TABLE t (n); INSERT INTO t VALUES (1), (2)');
    defineAggregate(db, 'a', { start: 0n, step: (acc, n) => acc + BigInt(n), result: 'ignored' });
    db.defaultSafeIntegers(true);
    assert.equal(value(db, 'SELECT a(n) FROM t'), 3n);
  });

  it('without an inverse function it is no window function', () => {
    const db = fresh();
    db.exec('CREATE TABLE t (n); INSERT INTO t VALUES (1), (2)');
    defineAggregate(db, 'plain', { start: 0, step: (acc, n) => acc + n, inverse: null });
    assert.equal(value(db, 'SELECT plain(n) FROM t'), 3);
    assert.throws(() => prepare(db, 'SELECT plain(n) OVER (ROWS 1 PRECEDING) FROM t'), {
      code: 'SQLITE_ERROR', message: 'plain() may not be used as a window function',
    });
  });

  it('steps receive the accumulator then the converted arguments, with safe integers as asked', () => {
    const db = fresh();
    db.exec('CREATE TABLE t (a, b, c, d, e); INSERT INTO t VALUES (1, 2, 3, 4, 5)');
    let seen;
    db.aggregate('acc', (...args) => { seen = args; }, null, null, 'five', 5, 1, false, false);
    value(db, 'SELECT five(a, b, c, d, e) FROM t');
    assert.deepStrictEqual(seen, ['acc', 1n, 2n, 3n, 4n, 5n]);
  });

  // Steps of up to four SQL arguments and steps of more take different ways into JavaScript.
  for (const count of [0, 1, 2, 4, 5, 6]) {
    it(`steps and inverses of ${count} arguments see the accumulator and exactly those arguments`, () => {
      const db = fresh();
      const columns = Array.from({ length: count }, (_, i) => `c${i}`);
      db.exec(`CREATE TABLE t (k${columns.map((c) => `, ${c}`).join('')})`);
      for (let k = 1; k <= 3; k++) {
        db.exec(`INSERT INTO t VALUES (${[k, ...columns.map((_, i) => k * 10 + i)].join(', ')})`);
      }
      const calls = [];
      defineAggregate(db, 'trace', {
        start: () => [],
        step(acc, ...args) { calls.push(['step', this, arguments.length, ...args]); return [...acc, args]; },
        inverse(acc, ...args) { calls.push(['inverse', this, arguments.length, ...args]); return acc.slice(1); },
        result: (acc) => JSON.stringify(acc),
        argc: count,
      });
      const rows = prepare(db, `SELECT trace(${columns.join(', ')}) OVER (ORDER BY k ROWS 1 PRECEDING) FROM t`)
        .pluck().all();
      const row = (k) => columns.map((_, i) => k * 10 + i);
      assert.deepStrictEqual(rows, [[row(1)], [row(1), row(2)], [row(2), row(3)]].map((r) => JSON.stringify(r)));
      assert.deepStrictEqual(calls, [
        ['step', undefined, count + 1, ...row(1)], ['step', undefined, count + 1, ...row(2)],
        ['inverse', undefined, count + 1, ...row(1)], ['step', undefined, count + 1, ...row(3)],
      ]);
    });
  }

  it('groups in progress at once each keep their own value', () => {
    const db = fresh();
    db.exec('CREATE TABLE t (g, n); INSERT INTO t VALUES (1, 1), (1, 2), (2, 10), (2, 20), (3, 100)');
    defineAggregate(db, 'js_sum', { start: () => 0, step: (acc, n) => acc + n, argc: 1 });
    // The subquery's group starts and ends while the outer group is in progress.
    assert.deepStrictEqual(
      prepare(db, 'SELECT g, js_sum(n), (SELECT js_sum(n) FROM t AS u WHERE u.g <= t.g) FROM t GROUP BY g').raw().all(),
      [[1, 3, 3], [2, 30, 33], [3, 100, 133]]);
  });

  // [label, the aggregate's parts; each fails on its third group]
  const failing = [
    ['a step', { step: (acc, n) => { if (n === 3) throw new Error('no'); return acc + n; }, argc: 1 }],
    ['a step of five arguments', { step: (acc, n) => { if (n === 3) throw new Error('no'); return acc + n; }, argc: 5 }],
    ['a result', { step: (acc, n) => acc + n, result: (acc) => { if (acc === 3) throw new Error('no'); return acc; }, argc: 1 }],
    ['a conversion', { step: (acc, n) => acc + n, result: (acc) => (acc === 3 ? {} : acc), argc: 1 }],
  ];
  for (const [label, parts] of failing) {
    it(`after ${label} that throws, the aggregate starts every later group afresh`, () => {
      const db = fresh();
      db.exec('CREATE TABLE t (g); INSERT INTO t VALUES (1), (2), (3), (4)');
      defineAggregate(db, 'agg', { start: () => 0, ...parts });
      const args = parts.argc === 5 ? 'g, g, g, g, g' : 'g';
      assert.throws(() => prepare(db, `SELECT agg(${args}) FROM t GROUP BY g`).pluck().all());
      assert.deepStrictEqual(prepare(db, `SELECT agg(${args}) FROM t WHERE g != 3 GROUP BY g`).pluck().all(), [1, 2, 4]);
      assert.deepStrictEqual(prepare(db, `SELECT agg(${args}) FROM t WHERE g != 3`).pluck().all(), [7]);
    });
  }

  it('a result that cannot be converted fails the statement with the prefix', () => {
    const db = fresh();
    defineAggregate(db, 'agg', { start: 0, step: (a) => a, result: () => ({}) });
    assert.throws(() => value(db, 'SELECT agg(1)'), { name: 'TypeError', message: 'User-defined function agg() returned an invalid value' });
  });
});

describe('definitions', () => {
  it('a later definition with the same name and argument count replaces the earlier one', () => {
    const db = fresh();
    defineFunction(db, 'f', () => 'old', { argc: 0 });
    assert.equal(value(db, 'SELECT f()'), 'old');
    defineFunction(db, 'f', () => 'new', { argc: 0 });
    assert.equal(value(db, 'SELECT f()'), 'new');
    defineAggregate(db, 'f', { start: 'aggregate', step: (a) => a, argc: 0 });
    assert.equal(value(db, 'SELECT f()'), 'aggregate');
  });

  it('deterministic functions may index expressions, others may not', () => {
    const db = fresh();
    db.exec('CREATE TABLE t (x)');
    defineFunction(db, 'det', (x) => x, { argc: 1, deterministic: true });
    defineFunction(db, 'nondet', (x) => x, { argc: 1 });
    db.exec('CREATE INDEX i1 ON t (det(x))');
    assert.throws(() => db.exec('CREATE INDEX i2 ON t (nondet(x))'), { code: 'SQLITE_ERROR', message: /non-deterministic/ });
  });

  it('direct-only functions are refused inside views', () => {
    const db = fresh();
    defineFunction(db, 'direct', () => 1, { argc: 0, directOnly: true });
    assert.equal(value(db, 'SELECT direct()'), 1);
    db.exec('CREATE VIEW v AS SELECT direct() AS x');
    assert.throws(() => value(db, 'SELECT x FROM v'), { code: 'SQLITE_ERROR', message: 'unsafe use of direct()' });
  });

  // [label, define, ...]: SQLite refuses these as misuse without recording an error on the
  // connection, which still holds the earlier one.
  const misuse = [
    ['an argument count of 1001', (db) => defineFunction(db, 'f', () => 1, { argc: 1001 })],
    ['an argument count of -2', (db) => defineFunction(db, 'f', () => 1, { argc: -2 })],
    ['a name of 256 bytes', (db) => defineFunction(db, 'f'.repeat(256), () => 1)],
    ['an aggregate with an argument count of 1001', (db) => defineAggregate(db, 'a', { step: (x) => x, argc: 1001 })],
  ];
  for (const [label, define] of misuse) {
    it(`${label} is refused with SQLite's text for misuse, not the connection's earlier error`, () => {
      const db = fresh();
      assert.throws(() => db.exec('SELECT * FROM missing'), { message: 'no such table: missing' });
      assert.throws(() => define(db), (e) => {
        assert.ok(e instanceof host.SqliteError);
        assert.equal(e.code, 'SQLITE_MISUSE');
        assert.equal(e.message, 'bad parameter or other API misuse');
        return true;
      });
    });
  }

  it('a name of 255 bytes is accepted', () => {
    const db = fresh();
    const name = 'f'.repeat(255);
    defineFunction(db, name, () => 'long', { argc: 0 });
    assert.equal(value(db, `SELECT ${name}()`), 'long');
  });
});

describe('callbacks that call back into their connection', () => {
  // [label, what the callback does with db]; each must meet the busy error while SQLite is inside it
  const actions = [
    ['closes it', (db) => db.close()],
    ['redefines the running function', (db) => defineFunction(db, 'cb', () => 0, { argc: 1 })],
    ['defines an aggregate', (db) => defineAggregate(db, 'other', { step: (a) => a })],
    ['prepares a statement', (db) => db.prepare('SELECT 1', db, false, false)],
    ['runs exec', (db) => db.exec('SELECT 1')],
    ['registers a virtual table', (db) => db.table(() => [], 'vt', true)],
  ];
  // [label, define "cb" to run `act`]
  const kinds = [
    ['a scalar function', (db, act) => defineFunction(db, 'cb', (x) => { act(); return x; }, { argc: 1 })],
    ['an aggregate step', (db, act) => defineAggregate(db, 'cb', { start: 0, step: () => { act(); }, argc: 1 })],
    ['an aggregate result', (db, act) => defineAggregate(db, 'cb', { start: 0, step: (a) => a, result: () => { act(); return 1; }, argc: 1 })],
  ];
  for (const [kind, define] of kinds) {
    for (const [label, action] of actions) {
      it(`${kind} that ${label} gets the busy error, and the statement goes on`, () => {
        const db = fresh();
        db.exec('CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)');
        const errors = [];
        define(db, () => {
          try {
            action(db);
          } catch (e) {
            errors.push(e);
          }
        });
        prepare(db, 'SELECT cb(x) FROM t').all();
        assert.ok(errors.length > 0);
        for (const e of errors) assert.equal(e.message, BUSY);
        assert.equal(db.open, true);
        assert.deepStrictEqual(prepare(db, 'SELECT x FROM t').pluck().all(), [1, 2]);
      });
    }
  }

  it('during an iterator step too', () => {
    const db = fresh();
    db.exec('CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)');
    const errors = [];
    defineFunction(db, 'cb', (x) => {
      try { db.close(); } catch (e) { errors.push(e.message); }
      return x;
    }, { argc: 1 });
    assert.deepStrictEqual([...prepare(db, 'SELECT cb(x) AS v FROM t').pluck().iterate()], [1, 2]);
    assert.deepStrictEqual(errors, [BUSY, BUSY]);
  });

  it('a function may use another connection meanwhile', () => {
    const db = fresh();
    const other = fresh();
    other.exec("CREATE TABLE names (id, name); INSERT INTO names VALUES (1, 'one')");
    const lookup = other.prepare('SELECT name FROM names WHERE id = ?', other, false, false).pluck();
    defineFunction(db, 'name_of', (id) => lookup.get(id), { argc: 1 });
    assert.equal(value(db, 'SELECT name_of(1)'), 'one');
  });
});

describe('many calls in one step (their handles share scopes, a batch at a time)', () => {
  // Rows 1..n as `s(i)`, more than one batch of calls (128) several times over.
  const N = 1000;
  const series = (n) => `WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < ${n})`;
  const total = (n) => (n * (n + 1)) / 2;
  // [label, run with a fresh connection: each returns what it checks]
  const cases = [
    ['a scalar function over many rows, read back through get, all, iterate and exec', (db) => {
      defineFunction(db, 'f', (x) => x * 2, { argc: 1 });
      const sql = `${series(N)} SELECT sum(f(i)) FROM s`;
      let side = 0;
      defineFunction(db, 'side', (x) => { side += x; return null; }, { argc: 1 });
      db.exec(`${series(N)} SELECT side(f(i)) FROM s`);
      return [value(db, sql), prepare(db, `${series(N)} SELECT f(i) FROM s`).pluck().all().length,
        [...prepare(db, `${series(N)} SELECT f(i) AS v FROM s`).pluck().iterate()].at(-1), side];
    }, [2 * total(N), N, 2 * N, 2 * total(N)]],
    ['values made per call stay right while a nested query on another connection batches its own', (db) => {
      const other = fresh();
      defineFunction(other, 'g', (x) => x + 1, { argc: 1 });
      const inner = other.prepare(`${series(300)} SELECT sum(g(i) * ?) FROM s`, other, false, false).pluck();
      defineFunction(db, 'f', (x) => inner.get(x) + x, { argc: 1 });
      return value(db, `${series(300)} SELECT sum(f(i)) FROM s`);
    }, total(300) * (total(300) + 300) + total(300)],
    ['a nested query with a logger and a virtual table', (db) => {
      const logged = [];
      const other = host.open(addon, ':memory:', { logger: (sql) => logged.push(sql) });
      other.table(() => ['CREATE TABLE x (v)', function* () { for (let i = 1; i <= 200; i++) yield [i]; }, [], 0, false],
        'nums', true);
      defineFunction(other, 'g', (x) => x * 3, { argc: 1 });
      const inner = other.prepare('SELECT sum(g(v)) FROM nums', other, false, false).pluck();
      defineFunction(db, 'f', () => inner.get(), { argc: 1 });
      return [value(db, `${series(150)} SELECT sum(f(i)) FROM s`), logged.length];
    }, [150 * 3 * total(200), 150]],
    ['nested iterations left with a window aggregate in progress, which their return finalizes', (db) => {
      const other = fresh();
      let finals = 0;
      defineAggregate(other, 'w', { start: 0, step: (t, x) => t + x, inverse: (t, x) => t - x,
        result: (t) => { finals++; return { t }.t; }, argc: 1 });
      const inner = other.prepare(`${series(5)} SELECT w(i) OVER (ORDER BY i ROWS 1 PRECEDING) AS v FROM s`, other,
        false, false).pluck();
      defineFunction(db, 'f', (x) => {
        const iterator = inner.iterate();
        const first = iterator.next().value;
        iterator.return();
        return first + x;
      }, { argc: 1 });
      return [value(db, `${series(N)} SELECT sum(f(i)) FROM s`), finals >= N];
    }, [N + total(N), true]],
    ['a function that calls back into its own connection at every call', (db) => {
      const errors = new Set();
      defineFunction(db, 'f', (x) => {
        try { db.exec('SELECT 1'); } catch (e) { errors.add(e.message); }
        return x;
      }, { argc: 1 });
      return [value(db, `${series(N)} SELECT sum(f(i)) FROM s`), [...errors]];
    }, [total(N), [BUSY]]],
    ['an exception thrown past the first batches, then the connection again', (db) => {
      defineFunction(db, 'f', (x) => { if (x === 700) throw new Error('seven hundred'); return x; }, { argc: 1 });
      const error = outcomeOf(() => value(db, `${series(N)} SELECT sum(f(i)) FROM s`));
      return [error, value(db, `${series(699)} SELECT sum(f(i)) FROM s`)];
    }, ['seven hundred', total(699)]],
    ['aggregates: steps, inverses, values and results over many rows and groups', (db) => {
      defineAggregate(db, 'js_sum', { start: 0, step: (t, x) => t + x, inverse: (t, x) => t - x, argc: 1 });
      defineAggregate(db, 'js_sum6', { start: 0, step: (t, a, b, c, d, e, f) => t + a + b + c + d + e + f, argc: 6 });
      return [
        value(db, `${series(N)} SELECT js_sum(i) FROM s`),
        value(db, `${series(N)} SELECT sum(t) FROM (SELECT js_sum(i) OVER (ORDER BY i ROWS 2 PRECEDING) AS t FROM s)`),
        value(db, `${series(N)} SELECT sum(t) FROM (SELECT js_sum(i) AS t FROM s GROUP BY i % 7)`),
        value(db, `${series(N)} SELECT js_sum6(i, i, i, i, i, i) FROM s`),
      ];
    }, [total(N), 3 * total(N) - 2 * N - (N - 1), total(N), 6 * total(N)]],
    ['text and BLOB values of a batch\'s size and more, both ways', (db) => {
      const big = 'x'.repeat(40000);
      defineFunction(db, 'f', (text, blob) => `${text.length}:${blob.length}:${text[text.length - 1]}`, { argc: 2 });
      defineFunction(db, 'g', (n) => (n % 2 ? big + n : Buffer.alloc(n % 100000, n & 0xff)), { argc: 1 });
      const rows = prepare(db, `${series(300)} SELECT f(printf('%.*c', i * 300, 'y'), zeroblob(i * 100)) FROM s`)
        .pluck().all();
      const lengths = prepare(db, `${series(300)} SELECT length(g(i)) FROM s`).pluck().all();
      return [rows[299], lengths[0], lengths[1]];
    }, ['90000:30000:y', 40001, 2]],
    ['an iterator left open while other statements batch their calls', (db) => {
      defineFunction(db, 'f', (x) => x + 1, { argc: 1 });
      const iterator = prepare(db, `${series(N)} SELECT f(i) AS v FROM s`).pluck().iterate();
      const seen = [];
      for (let k = 0; k < 150; k++) seen.push(iterator.next().value);
      const other = value(db, `${series(N)} SELECT sum(f(i)) FROM s`);
      seen.push(iterator.next().value);
      iterator.return();
      return [seen.at(-1), other, value(db, `${series(N)} SELECT sum(f(i)) FROM s`)];
    }, [152, total(N) + N, total(N) + N]],
  ];
  for (const [label, run, expected] of cases) {
    it(label, () => assert.deepStrictEqual(run(fresh()), expected));
  }
});

// The message of what `fn` threw; fails the test when it did not throw.
function outcomeOf(fn) {
  try {
    fn();
  } catch (e) {
    return e.message;
  }
  assert.fail('did not throw');
}

describe('references held by definitions', () => {
  require('node:v8').setFlagsFromString('--expose-gc');
  const gc = require('node:vm').runInNewContext('gc');
  // Resolves true once `register(object)`'s object has been collected.
  async function collected(make) {
    let done = false;
    const registry = new FinalizationRegistry(() => { done = true; });
    make((object) => registry.register(object, 'held'));
    for (let i = 0; i < 20 && !done; i++) {
      gc();
      await new Promise((resolve) => setImmediate(resolve));
    }
    return done;
  }
  // Made out here: a closure made beside `held` would share its scope and keep it alive.
  const one = () => 1;
  const identity = (x) => x;
  const fail = () => { throw new Error('no'); };
  const invalid = { name: 'TypeError', message: 'User-defined function a() returned an invalid value' };
  // [what fails, the aggregate's parts, query over t (k = 1..3), what the statement throws]: the
  // group's value must go when the statement fails, with no later call of the aggregate.
  const failedGroups = [
    ['a step of one argument throws', { step: fail, argc: 1 }, 'SELECT a(k) FROM t', { message: 'no' }],
    ['a step of five arguments throws', { step: fail, argc: 5 }, 'SELECT a(k, k, k, k, k) FROM t', { message: 'no' }],
    ['an inverse of one argument throws', { step: identity, inverse: fail, result: one, argc: 1 },
      'SELECT a(k) OVER (ORDER BY k ROWS 1 PRECEDING) FROM t', { message: 'no' }],
    ['an inverse of five arguments throws', { step: identity, inverse: fail, result: one, argc: 5 },
      'SELECT a(k, k, k, k, k) OVER (ORDER BY k ROWS 1 PRECEDING) FROM t', { message: 'no' }],
    ['the result throws', { step: identity, result: fail, argc: 1 }, 'SELECT a(k) FROM t', { message: 'no' }],
    ['the result is no SQL value', { step: identity, result: () => ({}), argc: 1 }, 'SELECT a(k) FROM t', invalid],
    ['the result is a BigInt beyond 64 bits', { step: identity, result: () => 2n ** 64n, argc: 1 }, 'SELECT a(k) FROM t',
      { name: 'RangeError', message: 'User-defined function a() returned a bigint that was too big' }],
    ['the group\'s own value is no SQL value', { step: identity, argc: 1 }, 'SELECT a(k) FROM t', invalid],
    ['a window result throws', { step: identity, inverse: identity, result: fail, argc: 1 },
      'SELECT a(k) OVER (ORDER BY k ROWS 1 PRECEDING) FROM t', { message: 'no' }],
    ['a window result is no SQL value', { step: identity, inverse: identity, result: () => ({}), argc: 1 },
      'SELECT a(k) OVER (ORDER BY k ROWS 1 PRECEDING) FROM t', invalid],
  ];
  // [label, define with `held` reachable only from the definition, then let go of it]
  const cases = [
    ['a replaced function', (db, register) => {
      const held = {};
      register(held);
      defineFunction(db, 'f', () => held, { argc: 0 });
      defineFunction(db, 'f', one, { argc: 0 });
    }],
    ['a replaced aggregate with its start, inverse and result', (db, register) => {
      const held = {};
      register(held);
      defineAggregate(db, 'a', { start: held, step: () => held, inverse: () => held, result: () => held, argc: 1 });
      defineAggregate(db, 'a', { step: identity, argc: 1 });
    }],
    ['a closed connection\'s functions and virtual tables', (db, register) => {
      const held = {};
      register(held);
      defineFunction(db, 'f', () => held);
      db.table(() => ['CREATE TABLE x (v)', function* () { yield [held]; }, [], 0, false], 't', true);
      db.prepare('SELECT * FROM t', db, false, false);
      db.close();
    }],
    ['the accumulator of a group whose step threw', (db, register) => {
      defineAggregate(db, 'a', { start: () => { const held = {}; register(held); return held; },
        step: () => { throw new Error('no'); }, argc: 1 });
      assert.throws(() => prepare(db, 'SELECT a(1)').get(), { message: 'no' });
    }],
    ['the accumulator of a group whose result threw, at the aggregate\'s next call', (db, register) => {
      let starts = 0;
      defineAggregate(db, 'a', { start: () => { if (starts++ > 0) return 0; const held = {}; register(held); return held; },
        step: () => undefined, result: (acc) => { if (typeof acc === 'object') throw new Error('no'); return acc; }, argc: 1 });
      assert.throws(() => prepare(db, 'SELECT a(1)').get(), { message: 'no' });
      assert.equal(value(db, 'SELECT a(1)'), 0);
    }],
    ['the accumulators of finished groups', (db, register) => {
      defineAggregate(db, 'a', { start: () => { const held = {}; register(held); return held; }, step: () => undefined,
        result: () => 1, argc: 1 });
      db.exec('CREATE TABLE t (g); INSERT INTO t VALUES (1), (2)');
      prepare(db, 'SELECT a(g) FROM t GROUP BY g').all();
    }],
    ...failedGroups.map(([failure, parts, sql, error]) => [`the value of a group when ${failure}, at once`,
      (db, register) => {
        db.exec('CREATE TABLE t (k); INSERT INTO t VALUES (1), (2), (3)');
        defineAggregate(db, 'a', { start: () => { const held = {}; register(held); return held; }, ...parts });
        assert.throws(() => prepare(db, sql).all(), error);
      }]),
  ];
  for (const [label, define] of cases) {
    it(`are released for ${label}`, async () => {
      const db = fresh();
      assert.equal(await collected((register) => define(db, register)), true);
    });
  }
});

describe('closing the connection', () => {
  it('releases its functions, and the closed connection keeps refusing', () => {
    const db = fresh();
    defineFunction(db, 'f', () => 1);
    defineAggregate(db, 'a', { step: (x) => x });
    db.close();
    assert.throws(() => defineFunction(db, 'f', () => 1), { message: NOT_OPEN });
  });
});
