'use strict';
// JavaScript that runs while a statement works (the logger, getters and Proxy traps of a
// parameter object, the host's functions, the error class) and calls back into the same
// connection: it meets "This database connection is busy executing a query" where the
// connection is busy, never a statement freed or rewritten under the call.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const host = require('./host.js');

const addon = host.load();
const prepare = (db, sql) => db.prepare(sql, db, false, false);
const BUSY_MESSAGE = host.errors.dbBusy.message;

// Runs `fn` and returns the message of what it threw, or 'ok'.
function outcome(fn) {
  try {
    fn();
    return 'ok';
  } catch (e) {
    return e.message;
  }
}

// The calls a callback tries against its own connection `db` and statement `statement`.
function callBacks(db, statement) {
  return {
    close: outcome(() => db.close()),
    exec: outcome(() => db.exec('SELECT 1')),
    prepare: outcome(() => prepare(db, 'SELECT 1')),
    run: outcome(() => prepare(db, 'SELECT 1').run()),
    same: outcome(() => statement.get()),
    pluck: outcome(() => statement.pluck(false)),
  };
}
const ALL_BUSY = { close: BUSY_MESSAGE, exec: BUSY_MESSAGE, prepare: BUSY_MESSAGE, run: BUSY_MESSAGE,
  same: BUSY_MESSAGE, pluck: BUSY_MESSAGE };

function fixture(options) {
  const db = host.open(addon, ':memory:', options);
  db.exec('CREATE TABLE t (a); INSERT INTO t VALUES (1), (2)');
  return db;
}

describe('a logger that calls back into its connection', () => {
  for (const [label, call] of [['run', (s) => s.run()], ['get', (s) => s.get()], ['all', (s) => s.all()],
    ['next', (s) => [...s.iterate()]]]) {
    it(`meets the busy error during ${label}, and ${label} completes`, () => {
      let seen = null;
      let statement = null;
      const db = fixture({ logger: () => { if (statement && !seen) seen = callBacks(db, statement); } });
      statement = prepare(db, 'SELECT a FROM t');
      call(statement);
      assert.deepStrictEqual(seen, ALL_BUSY);
      assert.equal(db.open, true);
      assert.deepStrictEqual(statement.pluck().all(), [1, 2]);
    });
  }
});

describe('a parameter object whose getter or trap calls back into its connection', () => {
  const cases = [
    ['a getter closing the connection', (db) => ({ get a() { db.close(); return 1; } })],
    ['a getter running the statement itself', (db, s) => ({ get a() { s.get({ a: 1 }); return 1; } })],
    ['a getter finalizing by exec', (db) => ({ get a() { db.exec('SELECT 1'); return 1; } })],
    ['a Proxy trap closing the connection', (db) => new Proxy({ a: 1 }, {
      getOwnPropertyDescriptor(target, key) { db.close(); return Reflect.getOwnPropertyDescriptor(target, key); },
    })],
    ['an array element getter closing the connection', (db) => {
      const values = [];
      Object.defineProperty(values, 0, { get() { db.close(); return 1; }, enumerable: true });
      return values;
    }, 'SELECT ? AS a'],
  ];
  for (const [label, make, sql = 'SELECT :a AS a'] of cases) {
    for (const [method, call] of [['get', (s, p) => s.get(p)], ['run', (s, p) => s.run(p)], ['all', (s, p) => s.all(p)],
      ['iterate', (s, p) => s.iterate(p)], ['bind', (s, p) => s.bind(p)]]) {
      it(`${label}: ${method} fails with the busy error and the connection stays usable`, () => {
        const db = fixture();
        const statement = prepare(db, sql);
        assert.throws(() => call(statement, make(db, statement)), { name: 'TypeError', message: BUSY_MESSAGE });
        assert.equal(db.open, true);
        assert.equal(statement.busy, false);
        assert.deepStrictEqual(statement.get(sql.includes(':a') ? { a: 5 } : 5), { a: 5 });
        db.close();
      });
    }
  }
});

describe('host functions that call back into the connection', () => {
  function withHost(overrides, fn) {
    const fns = { ...host, ...overrides };
    addon.initialize(host.SqliteError, fns.makeArray, fns.appendToArray, fns.makeRowFactory, fns.makeIteratorRecord);
    try {
      fn();
    } finally {
      host.load();
    }
  }

  it('a row factory during get and all meets the busy error', () => {
    const seen = [];
    let db = null;
    let statement = null;
    withHost({ makeRowFactory: (...names) => (...values) => {
      if (statement) seen.push(callBacks(db, statement));
      return host.makeRowFactory(...names)(...values);
    } }, () => {
      db = fixture();
      statement = prepare(db, 'SELECT a FROM t');
      statement.get();
      statement.all();
    });
    assert.deepStrictEqual(seen, [ALL_BUSY, ALL_BUSY, ALL_BUSY]);
  });

  it('the array maker and appender of all() meet the busy error', () => {
    const seen = [];
    let db = null;
    let statement = null;
    const record = () => { if (statement) seen.push(callBacks(db, statement).exec); };
    withHost({
      makeArray: (...values) => { record(); return values; },
      appendToArray: (array, ...values) => { record(); array.push(...values); },
    }, () => {
      db = host.open(addon, ':memory:');
      statement = prepare(db, 'WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 1500) SELECT i FROM s').pluck();
      assert.equal(statement.all().length, 1500);
    });
    assert.deepStrictEqual(seen, [BUSY_MESSAGE, BUSY_MESSAGE]);
  });

  it('a row factory and the record maker during next() find the connection free', () => {
    const seen = [];
    let db = null;
    let nested = false;  // the calls below build rows of their own through the same functions
    const tryOnce = (fn) => {
      if (!db || nested) return;
      nested = true;
      seen.push(outcome(fn));
      nested = false;
    };
    withHost({
      makeRowFactory: (...names) => (...values) => {
        tryOnce(() => prepare(db, 'SELECT count(*) FROM t').get());
        return host.makeRowFactory(...names)(...values);
      },
      makeIteratorRecord: (value) => {
        tryOnce(() => prepare(db, 'SELECT 1').all());
        return { value, done: false };
      },
    }, () => {
      db = fixture();
      assert.equal([...prepare(db, 'SELECT a FROM t').iterate()].length, 2);
    });
    assert.deepStrictEqual(seen, ['ok', 'ok', 'ok', 'ok']);
  });
});

describe('an error class that closes the connection while an error is reported', () => {
  for (const [label, run] of [
    ['run', (db) => prepare(db, 'INSERT INTO u VALUES (?)').run(1)],
    ['get', (db) => prepare(db, 'SELECT abs(-9223372036854775808) AS v').get()],
    ['all', (db) => prepare(db, 'SELECT abs(-9223372036854775808) AS v').all()],
    ['next', (db) => prepare(db, 'SELECT abs(-9223372036854775808) AS v').iterate().next()],
    ['prepare', (db) => prepare(db, 'SELECT * FROM missing')],
  ]) {
    it(`leaves ${label} failing with that error and the connection closed`, () => {
      let db = null;
      class ClosingError extends host.SqliteError {
        constructor(message, code) {
          super(message, code);
          db.close();
        }
      }
      addon.initialize(ClosingError, host.makeArray, host.appendToArray, host.makeRowFactory, host.makeIteratorRecord);
      try {
        db = host.open(addon, ':memory:');
        db.exec('CREATE TABLE u (a UNIQUE); INSERT INTO u VALUES (1)');
        assert.throws(() => run(db), ClosingError);
        assert.equal(db.open, false);
      } finally {
        host.load();
      }
    });
  }
});

describe('an error class that starts an iteration of the failing statement', () => {
  it('leaves the iteration its own bindings', () => {
    let statement = null;
    let iterator = null;
    class IteratingError extends host.SqliteError {
      constructor(message, code) {
        super(message, code);
        if (statement && !iterator) iterator = statement.iterate(5n);
      }
    }
    addon.initialize(IteratingError, host.makeArray, host.appendToArray, host.makeRowFactory, host.makeIteratorRecord);
    try {
      const db = host.open(addon, ':memory:');
      statement = prepare(db, 'SELECT abs(?) AS v').pluck();
      assert.throws(() => statement.get(-(2n ** 63n)), IteratingError);
      assert.deepStrictEqual(iterator.next(), { value: 5, done: false });
      assert.deepStrictEqual(iterator.next(), { value: undefined, done: true });
    } finally {
      host.load();
    }
  });
});

describe('JavaScript reached while SQLite resets or finalizes a statement with an open window group', () => {
  // A window group still open when its statement stops is cleaned up by the reset or the
  // finalization. The clean-up must run no JavaScript, or run it with the connection busy: a
  // setter inherited from Object.prototype that closes the connection there would free the
  // statement inside its own reset, one that redefines the aggregate would free the running
  // aggregate. Whatever such a setter tries must meet the busy error.
  const v8 = require('node:v8');
  const vm = require('node:vm');
  v8.setFlagsFromString('--expose-gc');
  const gc = vm.runInNewContext('gc');
  const WINDOW = 'SELECT js_win(x) OVER (ORDER BY x ROWS 1 PRECEDING) FROM t';

  function attempts(db, statement) {
    return {
      ...callBacks(db, statement),
      aggregate: outcome(() => db.aggregate(0, (a, x) => a + x, null, null, 'js_win', -1, 0, false, false)),
      function: outcome(() => db.function(() => 1, 'js_one', 0, 0, false, false)),
    };
  }
  const ALL_REFUSED = { ...ALL_BUSY, aggregate: BUSY_MESSAGE, function: BUSY_MESSAGE };

  // [how the statement stops after its first row, what that gives]
  const endings = [
    ['return() of an iteration', async (s) => {
      const iterator = s.iterate();
      return [iterator.next().value, iterator.return()];
    }, [1, { value: undefined, done: true }]],
    ['a break out of for...of', async (s) => {
      for (const v of s.iterate()) return v;
      return null;
    }, 1],
    ['get()', async (s) => s.get(), 1],
    ['the collection of a statement in the middle of an iteration', async (s, db) => {
      (() => {
        const iterator = prepare(db, WINDOW).pluck().iterate();
        iterator.next();
      })();
      for (let i = 0; i < 5; i++) {
        gc();
        await new Promise((resolve) => setImmediate(resolve));
      }
      return 'collected';
    }, 'collected'],
  ];
  for (const [label, end, expected] of endings) {
    it(`${label}: a value setter on Object.prototype meets the busy error, and nothing is freed`, async () => {
      const seen = [];
      const db = host.open(addon, ':memory:');
      db.exec('CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)');
      db.aggregate(0, (a, x) => a + x, (a, x) => a - x, null, 'js_win', -1, 0, false, false);
      const statement = prepare(db, WINDOW).pluck();
      const other = prepare(db, 'SELECT 1');
      Object.defineProperty(Object.prototype, 'value', {
        configurable: true,
        get() { return undefined; },
        set(v) { seen.push(attempts(db, other)); },
      });
      let got;
      try {
        got = await end(statement, db);
      } finally {
        delete Object.prototype.value;
      }
      assert.deepStrictEqual(got, expected);
      for (const outcomes of seen) assert.deepStrictEqual(outcomes, ALL_REFUSED);
      assert.equal(db.open, true);
      assert.deepStrictEqual(statement.all(), [1, 3, 5]);
    });
  }
});
