'use strict';
// Statement iterators: the protocol, the end of an iteration in each of its ways, the guards on
// the statement and the connection while one is live, the 65535 limit, and the logger.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const host = require('./host.js');

const addon = host.load();
const prepare = (db, sql) => db.prepare(sql, db, false, false);
const DB_BUSY = host.errors.dbBusy;
const STMT_BUSY = host.errors.stmtBusy;
const DONE = { value: undefined, done: true };

function withNumbers(count) {
  const db = host.open(addon, ':memory:');
  db.exec(`CREATE TABLE n (i INTEGER PRIMARY KEY);
           WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < ${count}) INSERT INTO n SELECT i FROM s`);
  return db;
}

describe('the iterator protocol', () => {
  it('yields every row, then the final record on every later call', () => {
    const db = withNumbers(3);
    const statement = prepare(db, 'SELECT i FROM n ORDER BY i');
    const iterator = statement.iterate();
    assert.deepStrictEqual([iterator.next(), iterator.next(), iterator.next()],
                           [1, 2, 3].map((i) => ({ value: { i }, done: false })));
    assert.equal(statement.busy, true);
    const last = iterator.next();
    assert.deepStrictEqual(last, DONE);
    assert.deepStrictEqual(Object.keys(last), ['value', 'done']);
    assert.equal(statement.busy, false);
    assert.deepStrictEqual([iterator.next(), iterator.return()], [DONE, DONE]);
  });

  it('works with for-of and spreads, in every row shape', () => {
    const db = withNumbers(2);
    const statement = prepare(db, 'SELECT i FROM n ORDER BY i');
    assert.deepStrictEqual([...statement.iterate()], [{ i: 1 }, { i: 2 }]);
    assert.deepStrictEqual([...statement.pluck().iterate()], [1, 2]);
    assert.deepStrictEqual([...statement.raw().iterate()], [[1], [2]]);
    assert.deepStrictEqual([...statement.expand().iterate()], [{ n: { i: 1 } }, { n: { i: 2 } }]);
    const rows = [];
    for (const row of statement.pluck().safeIntegers().iterate()) rows.push(row);
    assert.deepStrictEqual(rows, [1n, 2n]);
  });

  it('keeps the shape and integer mode the statement had when iterate() was called', () => {
    const db = withNumbers(2);
    const statement = prepare(db, 'SELECT i FROM n ORDER BY i').pluck();
    const iterator = statement.iterate();
    assert.throws(() => statement.raw(), STMT_BUSY);
    assert.throws(() => statement.safeIntegers(), STMT_BUSY);
    assert.deepStrictEqual([...iterator], [1, 2]);
  });

  it('has the statement as its frozen property and is its own iterator', () => {
    const db = withNumbers(1);
    const statement = prepare(db, 'SELECT i FROM n');
    const iterator = statement.iterate();
    assert.equal(iterator.statement, statement);
    assert.deepStrictEqual(Object.keys(iterator), ['statement']);
    assert.equal(iterator[Symbol.iterator](), iterator);
    iterator.return();
  });

  it('cannot be constructed from JavaScript', () => {
    assert.throws(() => new addon.StatementIterator(), { name: 'TypeError', message: 'Disabled constructor' });
    assert.throws(() => addon.StatementIterator.prototype.next.call({}), { name: 'TypeError', message: 'Illegal invocation' });
  });

  it('binds the arguments of iterate(), and a failed binding leaves the statement free', () => {
    const db = withNumbers(5);
    const statement = prepare(db, 'SELECT i FROM n WHERE i > ? ORDER BY i').pluck();
    assert.throws(() => statement.iterate(true), { name: 'TypeError' });
    assert.throws(() => statement.iterate(), host.errors.tooFew);
    assert.equal(statement.busy, false);
    assert.deepStrictEqual([...statement.iterate(3)], [4, 5]);
    db.close();
  });
});

describe('ending an iteration', () => {
  it('return() in the middle frees the statement, and the next iterate() starts over', () => {
    const db = withNumbers(3);
    const statement = prepare(db, 'SELECT i FROM n ORDER BY i').pluck();
    const iterator = statement.iterate();
    iterator.next();
    assert.deepStrictEqual(iterator.return(), DONE);
    assert.equal(statement.busy, false);
    assert.deepStrictEqual(iterator.next(), DONE);
    assert.deepStrictEqual([...statement.iterate()], [1, 2, 3]);
  });

  it('breaking out of for-of ends the iteration', () => {
    const db = withNumbers(3);
    const statement = prepare(db, 'SELECT i FROM n ORDER BY i').pluck();
    for (const i of statement.iterate()) if (i === 2) break;
    assert.equal(statement.busy, false);
    db.close();
  });

  it('a step error raises the SQLite error, ends the iteration and frees the statement', () => {
    const db = withNumbers(3);
    const statement = prepare(db, 'SELECT CASE WHEN i < 3 THEN i ELSE abs(-9223372036854775808) END AS v FROM n ORDER BY i');
    const iterator = statement.pluck().iterate();
    assert.deepStrictEqual([iterator.next().value, iterator.next().value], [1, 2]);
    assert.throws(() => iterator.next(), (e) => e instanceof host.SqliteError && /integer overflow/.test(e.message));
    assert.equal(statement.busy, false);
    assert.deepStrictEqual(iterator.next(), DONE);
    db.close();
  });

  it('clears the bindings of an unbound statement, and keeps those of a bound one', () => {
    const db = withNumbers(3);
    const bound = prepare(db, 'SELECT i FROM n WHERE i >= ? ORDER BY i').pluck();
    bound.bind(2);
    assert.deepStrictEqual([...bound.iterate()], [2, 3]);
    assert.deepStrictEqual([...bound.iterate()], [2, 3]);
    assert.equal(bound.toString(), 'SELECT i FROM n WHERE i >= 2.0 ORDER BY i');
  });

  it('a row factory that throws leaves the iteration live, and it goes on with the next row', () => {
    const failure = new Error('factory');
    let calls = 0;
    const makeRowFactory = (...names) => {
      const factory = host.makeRowFactory(...names);
      return (...values) => {
        if (++calls === 1) throw failure;
        return factory(...values);
      };
    };
    addon.initialize(host.SqliteError, host.makeArray, host.appendToArray, makeRowFactory, host.makeIteratorRecord);
    try {
      const db = withNumbers(2);
      const iterator = prepare(db, 'SELECT i FROM n ORDER BY i').iterate();
      assert.throws(() => iterator.next(), (e) => e === failure);
      assert.deepStrictEqual(iterator.next(), { value: { i: 2 }, done: false });
      assert.deepStrictEqual(iterator.next(), DONE);
      db.close();
    } finally {
      host.load();
    }
  });
});

describe('guards while an iterator is live', () => {
  it('refuses a second iterator on the statement, allows one on another statement', () => {
    const db = withNumbers(2);
    const statement = prepare(db, 'SELECT i FROM n');
    const first = statement.iterate();
    assert.throws(() => statement.iterate(), STMT_BUSY);
    const other = prepare(db, 'SELECT i FROM n').iterate();
    first.return();
    other.return();
  });

  it('refuses the statement\'s own calls with "This statement is busy executing a query"', () => {
    const db = withNumbers(2);
    const statement = prepare(db, 'SELECT i FROM n');
    const iterator = statement.iterate();
    for (const call of [() => statement.run(), () => statement.get(), () => statement.all(), () => statement.bind(),
      () => statement.pluck(),
      () => statement.expand(), () => statement.raw(), () => statement.safeIntegers()]) {
      assert.throws(call, STMT_BUSY);
    }
    assert.equal(statement.columns().length, 1);
    assert.equal(statement.toString(), 'SELECT i FROM n');
    iterator.return();
  });

  it('keeps writes and close away from the connection; reads of other statements go on', () => {
    const db = withNumbers(2);
    const iterator = prepare(db, 'SELECT i FROM n').iterate();
    const insert = prepare(db, 'INSERT INTO n VALUES (NULL)');
    for (const call of [() => insert.run(), () => db.exec('SELECT 1'), () => db.close(), () => db.serialize('main')]) {
      assert.throws(call, DB_BUSY);
    }
    assert.equal(db.open, true);
    assert.deepStrictEqual(prepare(db, 'SELECT count(*) AS c FROM n').get(), { c: 2 });
    assert.deepStrictEqual(prepare(db, 'SELECT i FROM n ORDER BY i').pluck().all(), [1, 2]);
    db.unsafeMode();
    assert.equal(insert.run().changes, 1);
    assert.throws(() => db.close(), DB_BUSY);
    db.unsafeMode(false);
    // The connection could not close under the iteration, which goes on to its end.
    assert.equal(iterator.next().done, false);
    while (!iterator.next().done);
    db.close();
    assert.equal(db.open, false);
  });

  it('allows at most 65535 live iterators on a connection', () => {
    const db = host.open(addon, ':memory:');
    const iterators = [];
    for (let i = 0; i < 65535; i++) iterators.push(prepare(db, 'SELECT 1').iterate());
    const spare = prepare(db, 'SELECT 1');
    assert.throws(() => spare.iterate(), { name: 'RangeError', message: 'Too many active database iterators' });
    iterators.pop().return();
    const last = spare.iterate();
    assert.throws(() => prepare(db, 'SELECT 1').iterate(), { name: 'RangeError', message: 'Too many active database iterators' });
    last.return();
    for (const iterator of iterators) iterator.return();
    db.close();
  });
});

describe('the logger during an iteration', () => {
  it('sees the statement once, on the first next(), with its values written in', () => {
    const logged = [];
    const logging = host.open(addon, ':memory:', { logger: (sql) => logged.push(sql) });
    logging.exec('CREATE TABLE n (i); WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 10) INSERT INTO n SELECT i FROM s');
    logged.length = 0;
    const iterator = prepare(logging, 'SELECT i FROM n WHERE i > ?').iterate(0);
    assert.deepStrictEqual(logged, []);
    assert.equal([...iterator].length, 10);
    assert.deepStrictEqual(logged, ['SELECT i FROM n WHERE i > 0.0']);
  });

  it('a logger that throws ends the iteration with its own exception', () => {
    const failure = new Error('logger');
    const db = host.open(addon, ':memory:', { logger: () => { throw failure; } });
    const statement = db.prepare('SELECT 1', db, false, false);
    const iterator = statement.iterate();
    assert.throws(() => iterator.next(), (e) => e === failure);
    assert.equal(statement.busy, false);
    assert.deepStrictEqual(iterator.next(), DONE);
    db.close();
  });
});
