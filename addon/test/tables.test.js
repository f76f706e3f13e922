'use strict';
// JavaScript virtual tables: registration checks, a table-valued function with parameters and
// constraints, eponymous and created tables, rows and their conversion, the errors of a factory,
// generator or iterator that throws or yields the wrong shape.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const host = require('./host.js');

const addon = host.load();
const prepare = (db, sql) => db.prepare(sql, db, false, false);
const BUSY = host.errors.dbBusy.message;

function fresh() {
  return host.open(addon, ':memory:');
}

// A generate_series-like module: parameters (start, stop, step) as hidden columns, then value.
// `calls` records the generator's arguments.
function series(db, { eponymous = true, name = 'series', calls = [], safe = 0 } = {}) {
  db.table(() => [
    'CREATE TABLE x (start HIDDEN, stop HIDDEN, step HIDDEN, value)',
    function* generate(start, stop, step) {
      calls.push([start, stop, step]);
      const from = start ?? 0;
      const to = stop ?? 4;
      const by = step ?? 1;
      for (let v = from; v <= to; v += by) yield [start, stop, step, v];
    },
    ['start', 'stop', 'step'],
    safe,
    false,
  ], name, eponymous);
  return calls;
}

describe('Database.table checks', () => {
  const cases = [
    [[], 'Expected first argument to be a function'],
    [[() => [], 1], 'Expected second argument to be a string'],
    [[() => [], 't'], 'Expected third argument to be a boolean'],
  ];
  for (const [args, message] of cases) {
    it(`throws "${message}"`, () => {
      assert.throws(() => fresh().table(...args), { name: 'TypeError', message });
    });
  }

  it('refuses on a closed connection and while an iterator is open, even in unsafe mode', () => {
    const db = fresh();
    db.unsafeMode();
    const iterator = prepare(db, 'SELECT 1').iterate();
    assert.throws(() => series(db), { name: 'TypeError', message: BUSY });
    iterator.return();
    db.close();
    assert.throws(() => series(db), host.errors.notOpen);
  });
});

describe('a table-valued function with parameters', () => {
  // [label, query, generator arguments, values]
  const cases = [
    ['no constraint', 'SELECT value FROM series', [[undefined, undefined, undefined]], [0, 1, 2, 3, 4]],
    ['one parameter by WHERE', 'SELECT value FROM series WHERE start = 3', [[3, undefined, undefined]], [3, 4]],
    ['later parameters first in the WHERE clause', 'SELECT value FROM series WHERE step = 2 AND start = 1',
     [[1, undefined, 2]], [1, 3]],
    ['function syntax', 'SELECT value FROM series(1, 5, 2)', [[1, 5, 2]], [1, 3, 5]],
    ['an ordinary column constrained by SQLite', 'SELECT value FROM series(0, 9) WHERE value > 6', [[0, 9, undefined]], [7, 8, 9]],
    ['LIMIT and OFFSET applied by SQLite', 'SELECT value FROM series(0, 9) LIMIT 2 OFFSET 3', [[0, 9, undefined]], [3, 4]],
    ['= NULL: no rows and no generator call', 'SELECT value FROM series WHERE start = NULL', [], []],
  ];
  for (const [label, sql, calls, values] of cases) {
    it(label, () => {
      const db = fresh();
      const seen = series(db);
      assert.deepStrictEqual(prepare(db, sql).pluck().all(), values);
      assert.deepStrictEqual(seen, calls);
    });
  }

  it('a bound NULL for a parameter gives no rows without calling the generator', () => {
    const db = fresh();
    const seen = series(db);
    assert.deepStrictEqual(prepare(db, 'SELECT value FROM series WHERE start = ?').pluck().all(null), []);
    assert.deepStrictEqual(seen, []);
  });

  it('a second = on the same parameter feeds nothing and is tested by SQLite', () => {
    const db = fresh();
    const seen = series(db);
    const query = prepare(db, 'SELECT value FROM series WHERE start = ? AND start = ?').pluck();
    // SQLite sees that 1 = 2 fails before it scans at all.
    assert.deepStrictEqual(query.all(1, 2), []);
    assert.deepStrictEqual(query.all(2, 2), [2, 3, 4]);
    assert.deepStrictEqual(seen, [[2, undefined, undefined]]);
  });

  it('the rows carry the parameter columns first, and the rowid counts per scan', () => {
    const db = fresh();
    series(db);
    const rows = prepare(db, 'SELECT start, stop, step, value, rowid FROM series(1, 3)').raw().all();
    assert.deepStrictEqual(rows, [[1, 3, null, 1, 1], [1, 3, null, 2, 2], [1, 3, null, 3, 3]]);
    // A join scans it again per outer row, each scan numbered from 1.
    const joined = prepare(db, 'SELECT a.value, b.rowid FROM series(1, 2) a, series(1, 2) b').raw().all();
    assert.deepStrictEqual(joined, [[1, 1], [1, 2], [2, 1], [2, 2]]);
  });

  // [operator SQL, the message]
  const refused = ['start > 1', 'start IS 1', "start LIKE 'x'", 'start <> 1', 'start IN (1, 2) OR start < 0'];
  for (const where of refused) {
    it(`WHERE ${where} fails at prepare time`, () => {
      const db = fresh();
      series(db);
      assert.throws(() => prepare(db, `SELECT value FROM series WHERE ${where}`), {
        code: 'SQLITE_ERROR',
        message: 'virtual table parameter "start" can only be constrained by the \'=\' operator',
      });
    });
  }

  // [safe-integer element of the definition, connection default when the table connects, BigInt]
  const modes = [[0, true, false], [1, false, true], [2, false, false], [2, true, true]];
  for (const [safe, connectionDefault, big] of modes) {
    it(`parameter values with safe integers ${safe} and the default ${connectionDefault} when it connects`, () => {
      const db = fresh();
      const seen = [];
      db.table(() => ['CREATE TABLE x (p HIDDEN, v)', (p) => { seen.push(p); return [][Symbol.iterator](); }, ['p'], safe,
        false], 'probe', true);
      db.defaultSafeIntegers(connectionDefault);
      const statement = prepare(db, 'SELECT * FROM probe(9007199254740993)');
      db.defaultSafeIntegers(!connectionDefault);
      statement.all();
      assert.deepStrictEqual(seen, [big ? 9007199254740993n : 9007199254740992]);
    });
  }

  it('the generator may take more than four parameters', () => {
    const db = fresh();
    const names = ['a', 'b', 'c', 'd', 'e', 'f'];
    db.table(() => [`CREATE TABLE x (${names.map((n) => `${n} HIDDEN`).join(', ')}, total)`,
      function* (...args) { yield [...args, args.reduce((s, v) => s + (v ?? 0), 0)]; }, names, 0, false], 'six', true);
    assert.equal(prepare(db, 'SELECT total FROM six(1, 2, 3, 4, 5, 6)').pluck().get(), 21);
  });
});

describe('modules', () => {
  it('an eponymous module needs no CREATE VIRTUAL TABLE and refuses one', () => {
    const db = fresh();
    series(db);
    assert.equal(prepare(db, 'SELECT count(*) FROM series').pluck().get(), 5);
    assert.throws(() => db.exec('CREATE VIRTUAL TABLE s USING series'), { code: 'SQLITE_ERROR' });
  });

  it('a created module exists only after CREATE VIRTUAL TABLE, whose arguments reach the factory as raw text', () => {
    const db = fresh();
    const factoryCalls = [];
    db.table((...args) => {
      factoryCalls.push(args);
      return ['CREATE TABLE x (arg)', function* () { for (const a of args.slice(3)) yield [a]; }, [], 0, false];
    }, 'echo', false);
    assert.throws(() => prepare(db, 'SELECT * FROM echo'), { code: 'SQLITE_ERROR', message: 'no such table: echo' });
    db.exec("CREATE VIRTUAL TABLE mine USING echo(1, 'two', three four)");
    assert.deepStrictEqual(factoryCalls, [['echo', 'main', 'mine', '1', "'two'", 'three four']]);
    assert.deepStrictEqual(prepare(db, 'SELECT arg FROM mine').pluck().all(), ['1', "'two'", 'three four']);
  });

  it('a second registration under the same name replaces the module', () => {
    const db = fresh();
    db.table(() => ['CREATE TABLE x (v)', function* () { yield ['old']; }, [], 0, false], 'm', true);
    assert.equal(prepare(db, 'SELECT v FROM m').pluck().get(), 'old');
    db.table(() => ['CREATE TABLE x (v)', function* () { yield ['new']; }, [], 0, false], 'm', true);
    assert.equal(prepare(db, 'SELECT v FROM m').pluck().get(), 'new');
  });

  it('a direct-only table is refused inside a view', () => {
    const db = fresh();
    db.table(() => ['CREATE TABLE x (v)', function* () { yield [1]; }, [], 0, true], 'direct', true);
    assert.equal(prepare(db, 'SELECT v FROM direct').pluck().get(), 1);
    db.exec('CREATE VIEW v AS SELECT v FROM direct');
    assert.throws(() => prepare(db, 'SELECT * FROM v'), { code: 'SQLITE_ERROR', message: /unsafe use of virtual table/ });
  });

  it('more than 32 parameters are refused when the table connects, 32 work', () => {
    const db = fresh();
    const table = (count) => () => {
      const names = Array.from({ length: count }, (_, i) => `p${i}`);
      return [`CREATE TABLE x (${names.map((n) => `${n} HIDDEN`).join(', ')}, v)`,
        function* (...args) { yield [...args, args.filter((a) => a !== undefined).length]; }, names, 0, false];
    };
    db.table(table(32), 'wide', true);
    assert.equal(prepare(db, 'SELECT v FROM wide WHERE p31 = 1 AND p0 = 2').pluck().get(), 2);
    db.table(table(33), 'wider', true);
    assert.throws(() => prepare(db, 'SELECT v FROM wider'), {
      code: 'SQLITE_ERROR', message: 'virtual table "wider" has 33 parameters, more than the 32 allowed',
    });
  });

  it('a declaration SQLite rejects is reported with the table name', () => {
    const db = fresh();
    db.table(() => ['CREATE TABLE x (', function* () {}, [], 0, false], 'broken', true);
    assert.throws(() => prepare(db, 'SELECT * FROM broken'), { code: 'SQLITE_ERROR', message: 'failed to declare virtual table "broken"' });
  });
});

describe('rows', () => {
  const rowsOf = (db, rows) => {
    db.table(() => ['CREATE TABLE x (a, b)', function* () { yield* rows; }, [], 1, false], 'r', true);
    db.defaultSafeIntegers(true);
    return prepare(db, 'SELECT typeof(a), a, typeof(b), b FROM r').raw().all();
  };

  it('convert each element, and a short row gives NULL', () => {
    const db = fresh();
    assert.deepStrictEqual(rowsOf(db, [[1, 2n], ['t', Buffer.from([1])], [null], []]), [
      ['real', 1, 'integer', 2n],
      ['text', 't', 'blob', Buffer.from([1])],
      ['null', null, 'null', null],
      ['null', null, 'null', null],
    ]);
  });

  // [label, row, error class, message]
  const invalid = [
    ['an invalid value', [{}], TypeError, 'Virtual table module "r" yielded an invalid value'],
    ['a BigInt beyond 64 bits', [2n ** 64n], RangeError, 'Virtual table module "r" yielded a bigint that was too big'],
    ['a row that is not an array', 5, TypeError, 'Virtual table module "r" yielded a row that is not an array'],
  ];
  for (const [label, row, type, message] of invalid) {
    it(`${label} fails the statement with the module's prefix`, () => {
      const db = fresh();
      assert.throws(() => rowsOf(db, [row]), (e) => e.constructor === type && e.message === message);
      assert.throws(() => db.exec('SELECT * FROM missing'), { message: 'no such table: missing' });
    });
  }
});

describe('exceptions and wrong shapes', () => {
  class Mine extends Error {}
  const error = new Mine('from JavaScript');
  // [label, factory]
  const throwing = [
    ['a factory that throws', () => { throw error; }],
    ['a generator that throws', () => ['CREATE TABLE x (v)', () => { throw error; }, [], 0, false]],
    ['an iterator whose next throws', () => ['CREATE TABLE x (v)', () => ({ next() { throw error; } }), [], 0, false]],
    ['a generator that throws after a row', () => ['CREATE TABLE x (v)', function* () { yield [1]; throw error; }, [], 0, false]],
  ];
  const runners = [
    ['all', (db) => prepare(db, 'SELECT v FROM t').all()],
    ['get', (db) => prepare(db, 'SELECT v FROM t').get()],
    ['exec', (db) => db.exec('SELECT v FROM t')],
    ['an iterator', (db) => [...prepare(db, 'SELECT v FROM t').iterate()]],
  ];
  for (const [label, factory] of throwing) {
    for (const [runner, run] of runners) {
      if (label.endsWith('after a row') && runner === 'get') continue;  // get reads one row only
      it(`${label} reaches ${runner} unchanged`, () => {
        const db = fresh();
        db.table(factory, 't', true);
        assert.throws(() => run(db), (e) => e === error);
        assert.throws(() => db.exec('SELECT * FROM missing'), { message: 'no such table: missing' });
      });
    }
  }

  it('a factory that throws makes CREATE VIRTUAL TABLE throw it', () => {
    const db = fresh();
    db.table(() => { throw error; }, 'm', false);
    assert.throws(() => db.exec('CREATE VIRTUAL TABLE t USING m'), (e) => e === error);
  });

  // [label, factory, message]
  const shapes = [
    ['a factory result that is not an array', () => ({}), 'Virtual table module "t" did not return a table definition array'],
    ['a definition with a missing generator', () => ['CREATE TABLE x (v)', null, [], 0, false],
     'Virtual table module "t" returned an invalid table definition'],
    ['a parameter name that is not a string', () => ['CREATE TABLE x (v)', () => [], [1], 0, false],
     'Virtual table module "t" returned a parameter name that is not a string'],
    ['a generator result without next', () => ['CREATE TABLE x (v)', () => 5, [], 0, false],
     'Virtual table module "t" did not return an iterator from its generator'],
    ['an iterator result that is not an object', () => ['CREATE TABLE x (v)', () => ({ next: () => 1 }), [], 0, false],
     'Virtual table module "t" yielded an iterator result that is not an object'],
  ];
  for (const [label, factory, message] of shapes) {
    it(`${label} is a TypeError that reaches the caller`, () => {
      const db = fresh();
      db.table(factory, 't', true);
      assert.throws(() => prepare(db, 'SELECT v FROM t').all(), { name: 'TypeError', message });
      assert.throws(() => db.exec('SELECT * FROM missing'), { message: 'no such table: missing' });
    });
  }

  it('"next" is looked up only once per scan', () => {
    const db = fresh();
    let lookups = 0;
    db.table(() => ['CREATE TABLE x (v)', () => {
      let n = 0;
      return {
        get next() {
          lookups++;
          return () => (n < 2 ? { done: false, value: [n++] } : { done: true });
        },
      };
    }, [], 0, false], 't', true);
    assert.deepStrictEqual(prepare(db, 'SELECT v FROM t').pluck().all(), [0, 1]);
    assert.equal(lookups, 1);
  });
});

// A "done" that is not a boolean would end the scan early (a truthy one) or take the end for a
// row (a missing one) without a word: it fails the statement instead, naming the table.
describe('"done" that is not a boolean', () => {
  // [label, the iterator results after one good row]
  const results = [
    ['the string "no"', { done: 'no', value: [2] }],
    ['the number 1', { done: 1 }],
    ['the number 0', { done: 0, value: [2] }],
    ['null', { done: null, value: [2] }],
    ['missing', { value: [2] }],
    ['missing at the end', {}],
  ];
  const runners = [
    ['all', (db, sql) => prepare(db, sql).all()],
    ['iterate', (db, sql) => [...prepare(db, sql).iterate()]],
    ['exec', (db, sql) => db.exec(sql)],
  ];
  const generator = (result) => () => {
    let n = 0;
    return { next: () => (n++ === 0 ? { done: false, value: [1] } : result) };
  };
  for (const [label, result] of results) {
    for (const [runner, run] of runners) {
      it(`${label} is a TypeError from ${runner}`, () => {
        const db = fresh();
        db.table(() => ['CREATE TABLE x (v)', generator(result), [], 0, false], 'm', false);
        db.exec('CREATE VIRTUAL TABLE numbers USING m');
        assert.throws(() => run(db, 'SELECT v FROM numbers'), {
          name: 'TypeError',
          message: 'Virtual table "numbers" yielded an iterator result whose "done" is not a boolean',
        });
        assert.throws(() => db.exec('SELECT * FROM missing'), { message: 'no such table: missing' });
      });
    }
  }

  it('on the first result of a scan fails an eponymous table under its own name', () => {
    const db = fresh();
    db.table(() => ['CREATE TABLE x (v)', () => ({ next: () => ({ done: 'yes' }) }), [], 0, false], 'e', true);
    assert.throws(() => prepare(db, 'SELECT v FROM e').get(), {
      name: 'TypeError', message: 'Virtual table "e" yielded an iterator result whose "done" is not a boolean',
    });
  });
});

describe('callbacks that call back into their connection', () => {
  it('a factory and a generator get the busy error', () => {
    const db = fresh();
    const errors = [];
    const attempt = () => {
      try { db.close(); } catch (e) { errors.push(e.message); }
    };
    db.table(() => {
      attempt();
      return ['CREATE TABLE x (v)', function* () { attempt(); yield [1]; }, [], 0, false];
    }, 't', true);
    assert.deepStrictEqual(prepare(db, 'SELECT v FROM t').pluck().all(), [1]);
    assert.deepStrictEqual(errors, [BUSY, BUSY]);
    assert.equal(db.open, true);
  });
});
