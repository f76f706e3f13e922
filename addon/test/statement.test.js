'use strict';
// Statements: prepare and its refusals, the object's properties, run/get/all, the chunks of
// all(), row shapes, columns(), toString(), the logger, SQLite errors, and a statement whose
// connection closed or whose Database object is no longer referenced.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const v8 = require('node:v8');
const vm = require('node:vm');
const host = require('./host.js');

const addon = host.load();
const prepare = (db, sql) => db.prepare(sql, db, false, false);
const NOT_OPEN = host.errors.notOpen;
const DB_BUSY = host.errors.dbBusy;
const NO_DATA = host.errors.noData;

// A table `n` holding the integers 1..count.
function numbers(db, count) {
  db.exec(`CREATE TABLE n (i INTEGER PRIMARY KEY);
           WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < ${count})
           INSERT INTO n SELECT i FROM s WHERE ${count} > 0`);
}

describe('prepare', () => {
  const db = host.open(addon, ':memory:');

  const argumentCases = [
    ['no arguments', [], 'Expected first argument to be a string'],
    ['a number source', [1, db, false, false], 'Expected first argument to be a string'],
    ['one argument', ['SELECT 1'], 'Expected second argument to be an object'],
    ['a null database', ['SELECT 1', null, false, false], 'Expected second argument to be an object'],
    ['two arguments', ['SELECT 1', db], 'Expected third argument to be a boolean'],
    ['a number pragma mode', ['SELECT 1', db, 0, false], 'Expected third argument to be a boolean'],
    ['three arguments', ['SELECT 1', db, false], 'Expected fourth argument to be a boolean'],
    ['an undefined fourth flag', ['SELECT 1', db, false, undefined], 'Expected fourth argument to be a boolean'],
  ];
  for (const [label, args, message] of argumentCases) {
    it(`refuses ${label}`, () => assert.throws(() => db.prepare(...args), { name: 'TypeError', message }));
  }

  it('accepts a function as the database argument', () => {
    const wrapper = () => {};
    assert.equal(db.prepare('SELECT 1', wrapper, false, false).database, wrapper);
  });

  const sourceCases = [
    ['an empty source', '', 'no'],
    ['blanks and semicolons', ' ;\t;\n ', 'no'],
    ['a line comment alone', '-- nothing', 'no'],
    ['two statements', 'SELECT 1; SELECT 2', 'more'],
    ['a statement, a semicolon, a blank and a lone slash', 'SELECT 1; /', 'more'],
    ['a statement followed by a lone dash', 'SELECT 1; -', 'more'],
    ['a statement after a closed block comment', 'SELECT 1; /* c */ SELECT 2', 'more'],
  ];
  const messages = {
    no: 'The supplied SQL string contains no statements',
    more: 'The supplied SQL string contains more than one statement',
  };
  for (const [label, source, kind] of sourceCases) {
    it(`refuses ${label}`, () => assert.throws(() => prepare(db, source), { name: 'RangeError', message: messages[kind] }));
  }

  const accepted = [
    ['a semicolon and a line comment', 'SELECT 1 AS x; -- done'],
    ['several semicolons and blanks', 'SELECT 1 AS x;; ;\r\n\t'],
    ['a block comment never closed', 'SELECT 1 AS x; /* open'],
    ['a line comment ending in a line feed, then blanks', 'SELECT 1 AS x -- c\n  ;'],
    ['a NUL character, which ends the text', 'SELECT 1 AS x\0; SELECT 2'],
  ];
  for (const [label, source] of accepted) {
    it(`accepts ${label}`, () => assert.deepStrictEqual(prepare(db, source).get(), { x: 1 }));
  }

  it('raises SQLite errors through the host error class', () => {
    assert.throws(() => prepare(db, 'SELECT * FROM missing'),
                  (e) => e instanceof host.SqliteError && e.code === 'SQLITE_ERROR' && /no such table: missing/.test(e.message));
    assert.deepStrictEqual(prepare(db, 'SELECT 2 AS y').get(), { y: 2 });
  });

  it('cannot be reached by constructing Statement', () => {
    assert.throws(() => new addon.Statement(), {
      name: 'TypeError', message: 'Statements can only be constructed by the db.prepare() method' });
    assert.throws(() => addon.Statement(), { name: 'TypeError', message: "Class constructors cannot be invoked without 'new'" });
  });

  it('refuses a pragma-mode statement while an iterator is open, unless in unsafe mode', () => {
    const iterator = prepare(db, 'SELECT 1').iterate();
    assert.throws(() => db.prepare('PRAGMA user_version', db, true, false), DB_BUSY);
    assert.deepStrictEqual(prepare(db, 'SELECT 3 AS z').get(), { z: 3 });
    db.unsafeMode();
    assert.deepStrictEqual(db.prepare('PRAGMA user_version', db, true, false).get(), { user_version: 0 });
    db.unsafeMode(false);
    iterator.return();
  });
});

describe('a statement object', () => {
  const db = host.open(addon, ':memory:');
  db.exec('CREATE TABLE t (a)');
  const wrapper = { any: 'object' };
  const source = 'SELECT a FROM t';
  const statement = db.prepare(source, wrapper, false, false);

  it('has the frozen properties and the busy accessor, in order', () => {
    assert.deepStrictEqual(Object.keys(statement), ['reader', 'readonly', 'source', 'database', 'busy']);
    assert.equal(statement.reader, true);
    assert.equal(statement.readonly, true);
    assert.equal(statement.source, source);
    assert.equal(statement.database, wrapper);
    assert.equal(statement.busy, false);
    for (const key of ['reader', 'readonly', 'source', 'database']) {
      const descriptor = Object.getOwnPropertyDescriptor(statement, key);
      assert.deepStrictEqual([descriptor.writable, descriptor.enumerable, descriptor.configurable], [false, true, false]);
    }
    const busy = Object.getOwnPropertyDescriptor(statement, 'busy');
    assert.deepStrictEqual([typeof busy.get, busy.set, busy.enumerable, busy.configurable], ['function', undefined, true, false]);
    assert.throws(() => { 'use strict'; statement.reader = false; }, TypeError);
  });

  it('tells writers from readers', () => {
    const insert = prepare(db, 'INSERT INTO t VALUES (1)');
    assert.deepStrictEqual([insert.reader, insert.readonly], [false, false]);
  });

  it('refuses a receiver of another class', () => {
    const illegal = { name: 'TypeError', message: 'Illegal invocation' };
    for (const receiver of [{}, db, null, 1, prepare(db, 'SELECT 1').iterate()]) {
      assert.throws(() => addon.Statement.prototype.get.call(receiver), illegal);
      assert.throws(() => Object.getOwnPropertyDescriptor(statement, 'busy').get.call(receiver), illegal);
    }
  });
});

describe('a statement that returns no data', () => {
  const db = host.open(addon, ':memory:');
  const statement = prepare(db, 'CREATE TABLE x (a)');
  const refusals = [
    ['get', () => statement.get(), NO_DATA.message],
    ['all', () => statement.all(), NO_DATA.message],
    ['iterate', () => statement.iterate(), NO_DATA.message],
    ['pluck', () => statement.pluck(), 'The pluck() method is only for statements that return data'],
    ['expand', () => statement.expand(), 'The expand() method is only for statements that return data'],
    ['raw', () => statement.raw(), 'The raw() method is only for statements that return data'],
    ['columns', () => statement.columns(), 'The columns() method is only for statements that return data'],
  ];
  for (const [label, call, message] of refusals) {
    it(`refuses ${label}`, () => assert.throws(call, { name: 'TypeError', message }));
  }

  it('becomes a reader in pragma mode, and get() runs it and returns undefined', () => {
    const pragma = db.prepare('CREATE TABLE y (a)', db, true, false);
    assert.equal(pragma.reader, true);
    assert.equal(pragma.get(), undefined);
    assert.deepStrictEqual(prepare(db, "SELECT name FROM sqlite_schema WHERE name = 'y'").pluck().all(), ['y']);
  });
});

describe('run', () => {
  it('reports the changes of the statement itself and the last row id', () => {
    const db = host.open(addon, ':memory:');
    db.exec('CREATE TABLE t (a)');
    const insert = prepare(db, 'INSERT INTO t VALUES (?)');
    assert.deepStrictEqual(insert.run(1), { changes: 1, lastInsertRowid: 1 });
    assert.deepStrictEqual(insert.run(2), { changes: 1, lastInsertRowid: 2 });
    assert.deepStrictEqual(prepare(db, 'UPDATE t SET a = a + 1').run(), { changes: 2, lastInsertRowid: 2 });
    assert.deepStrictEqual(prepare(db, 'SELECT * FROM t').run(), { changes: 0, lastInsertRowid: 2 });
    assert.deepStrictEqual(prepare(db, 'UPDATE t SET a = 0 WHERE a > 100').run(), { changes: 0, lastInsertRowid: 2 });
    const result = insert.run(3);
    assert.deepStrictEqual(Object.keys(result), ['changes', 'lastInsertRowid']);
    const descriptor = Object.getOwnPropertyDescriptor(result, 'changes');
    assert.deepStrictEqual([descriptor.writable, descriptor.enumerable, descriptor.configurable], [true, true, true]);
  });

  it('raises a constraint failure with its extended code and leaves the connection usable', () => {
    const db = host.open(addon, ':memory:');
    db.exec('CREATE TABLE t (a UNIQUE)');
    const insert = prepare(db, 'INSERT INTO t VALUES (?)');
    insert.run(1);
    assert.throws(() => insert.run(1), (e) => e instanceof host.SqliteError && e.code === 'SQLITE_CONSTRAINT_UNIQUE');
    assert.deepStrictEqual(insert.run(2), { changes: 1, lastInsertRowid: 2 });
  });

  it('refuses to run while an iterator of the connection is open, unless in unsafe mode', () => {
    const db = host.open(addon, ':memory:');
    db.exec('CREATE TABLE t (a)');
    const iterator = prepare(db, 'SELECT 1').iterate();
    const insert = prepare(db, 'INSERT INTO t VALUES (1)');
    assert.throws(() => insert.run(), DB_BUSY);
    db.unsafeMode();
    assert.equal(insert.run().changes, 1);
    iterator.return();
  });
});

describe('get and all', () => {
  const db = host.open(addon, ':memory:');
  numbers(db, 3);

  it('get returns the first row, or undefined when there is none', () => {
    assert.deepStrictEqual(prepare(db, 'SELECT i FROM n ORDER BY i').get(), { i: 1 });
    assert.equal(prepare(db, 'SELECT i FROM n WHERE i > 10').get(), undefined);
  });

  it('get and all start from the first row on every call', () => {
    const statement = prepare(db, 'SELECT i FROM n ORDER BY i').pluck();
    assert.equal(statement.get(), 1);
    assert.equal(statement.get(), 1);
    assert.deepStrictEqual(statement.all(), [1, 2, 3]);
    assert.deepStrictEqual(statement.all(), [1, 2, 3]);
  });

  it('raises an error met while stepping and leaves the connection usable', () => {
    const statement = prepare(db, 'SELECT CASE WHEN i < 3 THEN i ELSE abs(-9223372036854775808) END AS v FROM n ORDER BY i DESC');
    for (const call of [() => statement.all(), () => statement.get(), () => statement.run()]) {
      assert.throws(call, (e) => e instanceof host.SqliteError && /integer overflow/.test(e.message));
    }
    assert.deepStrictEqual(prepare(db, 'SELECT count(*) AS c FROM n').get(), { c: 3 });
  });
});

describe('the chunks in which all() hands rows to the host', () => {
  const cases = [[0, [0], []], [1, [1], []], [1023, [1023], []], [1024, [1024], []], [1025, [1024], [1]],
    [2049, [1024], [1024, 1]], [2500, [1024], [1024, 452]]];
  for (const [count, made, appended] of cases) {
    it(`uses one maker call and appender calls of ${JSON.stringify(appended)} rows for ${count} rows`, () => {
      const calls = { made: [], appended: [] };
      const makeArray = (...values) => {
        calls.made.push(values.length);
        return values;
      };
      const appendToArray = (array, ...values) => {
        calls.appended.push(values.length);
        array.push(...values);
      };
      addon.initialize(host.SqliteError, makeArray, appendToArray, host.makeRowFactory, host.makeIteratorRecord);
      try {
        const db = host.open(addon, ':memory:');
        numbers(db, count);
        calls.made.length = 0;
        const rows = prepare(db, 'SELECT i FROM n ORDER BY i').pluck().all();
        assert.deepStrictEqual(calls, { made, appended });
        assert.deepStrictEqual(rows, Array.from({ length: count }, (_, i) => i + 1));
      } finally {
        host.load();
      }
    });
  }
});

describe('row shape switches', () => {
  const db = host.open(addon, ':memory:');
  // [calls in order, the shape of SELECT 1 AS a afterwards]
  const cases = [
    [[['pluck']], 1],
    [[['pluck'], ['pluck', false]], { a: 1 }],
    [[['pluck'], ['raw', false]], 1],
    [[['pluck'], ['raw', true]], [1]],
    [[['raw'], ['expand']], { $: { a: 1 } }],
    [[['expand'], ['expand', false]], { a: 1 }],
    [[['raw'], ['pluck', false]], [1]],
  ];
  for (const [calls, shape] of cases) {
    it(`${calls.map(([m, t]) => `${m}(${t ?? ''})`).join('.')} gives ${JSON.stringify(shape)}`, () => {
      const statement = prepare(db, 'SELECT 1 AS a');
      for (const [method, toggle] of calls) {
        assert.equal(toggle === undefined ? statement[method]() : statement[method](toggle), statement);
      }
      assert.deepStrictEqual(statement.get(), shape);
    });
  }

  for (const method of ['pluck', 'expand', 'raw', 'safeIntegers']) {
    it(`${method} refuses a toggle that is not a boolean`, () => {
      assert.throws(() => prepare(db, 'SELECT 1')[method](1), host.errors.notBoolean);
    });
  }
});

describe('columns', () => {
  const db = host.open(addon, ':memory:');
  db.exec('CREATE TABLE t (a INTEGER, b)');

  it('describes table columns and expressions', () => {
    assert.deepStrictEqual(prepare(db, 'SELECT a AS first, b, 1 AS x FROM t').columns(), [
      { name: 'first', column: 'a', table: 't', database: 'main', type: 'INTEGER' },
      { name: 'b', column: 'b', table: 't', database: 'main', type: null },
      { name: 'x', column: null, table: null, database: null, type: null },
    ]);
  });

  it('neither steps nor binds', () => {
    assert.equal(prepare(db, 'SELECT ? AS p').columns().length, 1);
  });
});

describe('the logger', () => {
  it('sees each run with its values written in, before the statement runs', () => {
    const logged = [];
    const db = host.open(addon, ':memory:', { logger: (sql) => logged.push(sql) });
    db.exec('CREATE TABLE t (a)');
    logged.length = 0;
    prepare(db, 'INSERT INTO t VALUES (?)').run('x');
    prepare(db, 'SELECT a FROM t WHERE a = ?').get('x');
    prepare(db, 'SELECT a FROM t WHERE a = ?').all('y');
    assert.deepStrictEqual(logged, ["INSERT INTO t VALUES ('x')", "SELECT a FROM t WHERE a = 'x'",
      "SELECT a FROM t WHERE a = 'y'"]);
  });

  it('stops the run when it throws: its exception propagates and the statement does not run', () => {
    const failure = new Error('logger');
    let fail = false;
    const db = host.open(addon, ':memory:', { logger: () => { if (fail) throw failure; } });
    db.exec('CREATE TABLE t (a)');
    const insert = prepare(db, 'INSERT INTO t VALUES (1)');
    fail = true;
    for (const call of [() => insert.run(), () => prepare(db, 'SELECT 1').get(), () => prepare(db, 'SELECT 1').all()]) {
      assert.throws(call, (e) => e === failure);
    }
    fail = false;
    assert.deepStrictEqual(prepare(db, 'SELECT count(*) AS n FROM t').get(), { n: 0 });
  });
});

describe('after the connection closed', () => {
  const db = host.open(addon, ':memory:');
  const statement = prepare(db, 'SELECT ? AS a');
  statement.bind(1);
  db.close();

  const refusals = [['run', () => statement.run()], ['get', () => statement.get()], ['all', () => statement.all()],
    ['iterate', () => statement.iterate()], ['columns', () => statement.columns()]];
  for (const [label, call] of refusals) {
    it(`${label} raises "The database connection is not open"`, () => assert.throws(call, NOT_OPEN));
  }

  it('reads busy as false, gives its source from toString and still switches shapes', () => {
    assert.equal(statement.busy, false);
    assert.equal(statement.toString(), 'SELECT ? AS a');
    assert.equal(statement.pluck().raw().safeIntegers(), statement);
  });

  it('refuses prepare', () => assert.throws(() => prepare(db, 'SELECT 1'), NOT_OPEN));
});

describe('the Database object of a statement', () => {
  it('stays alive while the statement is referenced, so the connection is not closed under it', async () => {
    v8.setFlagsFromString('--expose-gc');
    const gc = vm.runInNewContext('gc');
    const statement = (() => {
      const db = host.open(addon, ':memory:');
      return db.prepare('SELECT 42 AS a', {}, false, false);
    })();
    for (let i = 0; i < 5; i++) {
      gc();
      await new Promise((resolve) => setImmediate(resolve));
    }
    assert.deepStrictEqual(statement.get(), { a: 42 });
  });
});
