'use strict';
// Which refusal a call meets when several apply at once (arguments, connection state, the
// statement's own state, in their fixed order), the private constructors when JavaScript runs
// inside a creating call, how the host's functions are called and which generation of them
// builds what, and JavaScript that ends an iteration or closes the connection while a row or a
// description is being built.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const host = require('./host.js');

const addon = host.load();
const prepare = (db, sql) => db.prepare(sql, db, false, false);
const NOT_OPEN = host.errorText(host.errors.notOpen);
const DB_BUSY = host.errorText(host.errors.dbBusy);
const STMT_BUSY = host.errorText(host.errors.stmtBusy);
const NO_DATA = host.errorText(host.errors.noData);
const NOT_BOOLEAN = host.errorText(host.errors.notBoolean);
const BIND_ONCE = host.errorText(host.errors.bindOnce);
const onlyForData = (method) => `TypeError: The ${method}() method is only for statements that return data`;

// The class and message of what `fn` throws, or 'ok'.
function outcome(fn) {
  try {
    fn();
    return 'ok';
  } catch (e) {
    return `${e.constructor.name}: ${e.message}`;
  }
}

describe('a closed connection and a second fault', () => {
  const db = host.open(addon, ':memory:');
  db.exec('CREATE TABLE t (a)');
  const writer = prepare(db, 'INSERT INTO t VALUES (?)');
  const reader = prepare(db, 'SELECT a FROM t WHERE a = ?');
  const bound = prepare(db, 'SELECT ? AS a').bind(1);
  db.close();

  const cases = [
    ['get on a statement without data', () => writer.get(), NO_DATA],
    ['all on a statement without data', () => writer.all(), NO_DATA],
    ['iterate on a statement without data', () => writer.iterate(), NO_DATA],
    ['columns on a statement without data', () => writer.columns(), onlyForData('columns')],
    ['pluck with a bad toggle on a statement without data', () => writer.pluck(1), onlyForData('pluck')],
    ['run with a value that cannot be bound', () => writer.run(true), NOT_OPEN],
    ['get with a value that cannot be bound', () => reader.get(true), NOT_OPEN],
    ['get with arguments on a bound statement', () => bound.get(1), NOT_OPEN],
    ['iterate with arguments on a bound statement', () => bound.iterate(1), NOT_OPEN],
    ['bind on a bound statement', () => bound.bind(), BIND_ONCE],
    ['bind with a value that cannot be bound', () => reader.bind(true), NOT_OPEN],
    ['raw with a bad toggle', () => reader.raw(1), NOT_BOOLEAN],
    ['exec with a number', () => db.exec(1), 'TypeError: Expected first argument to be a string'],
    ['serialize with a number', () => db.serialize(1), 'TypeError: Expected first argument to be a string'],
    ['loadExtension with a number entry point', () => db.loadExtension('x', 1),
      'TypeError: Expected second argument to be a string'],
    ['unsafeMode with a number', () => db.unsafeMode(1), NOT_OPEN],
    ['prepare with a number for pragma mode', () => db.prepare('SELECT 1', db, 1, false),
      'TypeError: Expected third argument to be a boolean'],
    ['prepare of an empty source', () => prepare(db, ''), NOT_OPEN],
    ['prepare of two statements', () => prepare(db, 'SELECT 1; SELECT 2'), NOT_OPEN],
  ];
  for (const [label, call, expected] of cases) {
    it(`${label} gives ${expected}`, () => assert.equal(outcome(call), expected));
  }
});

describe('a busy connection and a second fault', () => {
  // Everything below runs inside the logger, while the connection runs an INSERT; an iterator of
  // `locked` is live, so unsafe mode is on for the INSERT to start at all.
  const seen = new Map();
  let armed = false;
  let cases = [];
  const db = host.open(addon, ':memory:', {
    logger: () => {
      if (!armed) return;
      armed = false;
      for (const [label, call] of cases) seen.set(label, outcome(call));
    },
  });
  db.exec('CREATE TABLE t (a)');
  const writer = prepare(db, 'INSERT INTO t VALUES (1)');
  const reader = prepare(db, 'SELECT 2');
  const locked = prepare(db, 'SELECT 1');
  const iterator = locked.iterate();
  cases = [
    ['pluck with a bad toggle on a statement without data', () => writer.pluck(1), onlyForData('pluck')],
    ['pluck with a bad toggle', () => reader.pluck(1), DB_BUSY],
    ['safeIntegers with a bad toggle on a locked statement', () => locked.safeIntegers(1), DB_BUSY],
    ['columns on a statement without data', () => writer.columns(), onlyForData('columns')],
    ['get on a statement without data', () => writer.get(), NO_DATA],
    ['iterate on a statement without data', () => writer.iterate(), NO_DATA],
    ['iterate', () => reader.iterate(), DB_BUSY],
    ['next of a live iterator', () => iterator.next(), DB_BUSY],
    ['return of a live iterator', () => iterator.return(), DB_BUSY],
    ['bind on a locked statement', () => locked.bind(), DB_BUSY],
    ['exec with a number', () => db.exec(1), 'TypeError: Expected first argument to be a string'],
    ['unsafeMode with a number', () => db.unsafeMode(1), NOT_BOOLEAN],
    ['defaultSafeIntegers', () => db.defaultSafeIntegers(false), 'ok'],
    ['close', () => db.close(), DB_BUSY],
  ];
  db.unsafeMode();
  armed = true;
  writer.run();

  for (const [label, , expected] of cases) {
    it(`${label} gives ${expected}`, () => assert.equal(seen.get(label), expected));
  }

  it('leaves the iteration live after refusing its next and return', () => {
    assert.equal(locked.busy, true);
    assert.deepStrictEqual(iterator.next(), { value: { 1: 1 }, done: false });
    iterator.return();
  });
});

describe('a locked statement and a second fault', () => {
  const db = host.open(addon, ':memory:');
  const statement = prepare(db, 'SELECT 1 AS a').bind();
  const iterator = statement.iterate();
  const cases = [
    ['safeIntegers with a bad toggle', () => statement.safeIntegers(1), STMT_BUSY],
    ['expand with a bad toggle', () => statement.expand(1), STMT_BUSY],
    ['bind on a bound statement', () => statement.bind(), BIND_ONCE],
    ['get with arguments on a bound statement', () => statement.get(1), STMT_BUSY],
    ['iterate with arguments on a bound statement', () => statement.iterate(1), STMT_BUSY],
    ['run, while the connection counts an iterator', () => statement.run(), STMT_BUSY],
    ['columns', () => statement.columns(), 'ok'],
  ];
  for (const [label, call, expected] of cases) {
    it(`${label} gives ${expected}`, () => assert.equal(outcome(call), expected));
  }
  it('still iterates afterwards', () => assert.deepStrictEqual([...iterator], [{ a: 1 }]));
});

describe('private constructors called while a creating call runs', () => {
  // A getter of a parameter runs while iterate() builds its iterator: a constructor reached from
  // there must not take iterate()'s call, whose `this` is a Statement, as its own creating call.
  const nested = [
    ['new Statement()', () => new addon.Statement(),
      'TypeError: Statements can only be constructed by the db.prepare() method'],
    ['new StatementIterator()', () => new addon.StatementIterator(), 'TypeError: Disabled constructor'],
  ];
  // [label, SQL, the arguments of iterate() around a getter, the first row, or the refusal of iterate()]
  const sources = [
    ['a named parameter', 'SELECT :a AS a', (get) => [{ get a() { return get(); } }], { a: 7 }],
    ['an array element', 'SELECT ? AS a', (get) => {
      const values = [];
      Object.defineProperty(values, 0, { get, enumerable: true });
      return [values];
    }, { a: 7 }],
    // iterate()'s arguments look like a prepare's (a source, an object, two booleans), and the
    // getter runs before the booleans are refused.
    ['arguments shaped like prepare', 'SELECT ? AS a, :b AS b', (get) => ['SELECT 1', { get b() { return get(); } }, false,
      false], host.errorText(host.errors.badType)],
  ];
  for (const [label, construct, message] of nested) {
    for (const [source, sql, args, expected] of sources) {
      it(`${label} from ${source} during iterate() is refused`, () => {
        const db = host.open(addon, ':memory:');
        const statement = prepare(db, sql);
        let inner = null;
        let iterator = null;
        const result = outcome(() => {
          iterator = statement.iterate(...args(() => {
            inner = outcome(construct);
            return 7;
          }));
        });
        assert.equal(inner, message);
        if (typeof expected === 'string') {
          assert.equal(result, expected);
          assert.equal(statement.busy, false);
        } else {
          assert.deepStrictEqual(iterator.next(), { value: expected, done: false });
          iterator.return();
        }
        assert.equal(outcome(construct), message);
        db.close();
      });
    }
  }

  it('prepare on another connection from such a getter builds its own statement', () => {
    const db = host.open(addon, ':memory:');
    const other = host.open(addon, ':memory:');
    let made = null;
    const iterator = prepare(db, 'SELECT :a AS a').iterate({ get a() { made = prepare(other, 'SELECT 5 AS b'); return 1; } });
    assert.ok(made instanceof addon.Statement);
    assert.equal(made.database, other);
    assert.deepStrictEqual(made.get(), { b: 5 });
    assert.deepStrictEqual(iterator.next(), { value: { a: 1 }, done: false });
    assert.equal(iterator.statement.database, db);
    iterator.return();
  });
});

describe('the host functions as the addon calls them', () => {
  // This file is strict, so a function sees the receiver it was called with, not the global object.
  it('calls each of them with this undefined, and the error class with new and two strings', () => {
    const receivers = {};
    const record = (name, fn) => function recorded(...args) {
      receivers[name] = this;
      return fn(...args);
    };
    let construction = null;
    class RecordingError extends host.SqliteError {
      constructor(...args) {
        super(...args);
        construction = [new.target === RecordingError, args.length, ...args.map((a) => typeof a)];
      }
    }
    addon.initialize(RecordingError, record('makeArray', host.makeArray), record('appendToArray', host.appendToArray),
                     record('makeRowFactory', (...names) => record('row factory', host.makeRowFactory(...names))),
                     record('makeIteratorRecord', host.makeIteratorRecord));
    try {
      const db = host.open(addon, ':memory:', { logger: record('logger', () => {}) });
      prepare(db, 'WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 1100) SELECT i FROM s').all();
      [...prepare(db, 'SELECT 1 AS a').iterate()];
      assert.throws(() => db.exec('SELEC'), RecordingError);
      assert.deepStrictEqual(construction, [true, 2, 'string', 'string']);
      assert.deepStrictEqual(Object.keys(receivers).sort(),
                             ['appendToArray', 'logger', 'makeArray', 'makeIteratorRecord', 'makeRowFactory', 'row factory']);
      for (const [name, receiver] of Object.entries(receivers)) assert.equal(receiver, undefined, name);
    } finally {
      host.load();
    }
  });
});

describe('host functions replaced by a later initialize', () => {
  // Each maker tags what it makes, so a value shows which generation of the functions made it.
  const generation = (tag) => ({
    makeArray: (...values) => Object.assign(values, { tag }),
    appendToArray: (array, ...values) => {
      array.push(...values);
      array.appendedBy = tag;
    },
    makeRowFactory: (...names) => (...values) => ({ tag, ...Object.fromEntries(names.map((n, i) => [n, values[i]])) }),
    makeIteratorRecord: (value) => ({ value, done: false, tag }),
  });
  const install = (fns) => addon.initialize(host.SqliteError, fns.makeArray, fns.appendToArray, fns.makeRowFactory,
                                            fns.makeIteratorRecord);

  it('build the rows of an earlier statement with its own makers, and everything else with the new ones', () => {
    install(generation('old'));
    try {
      const db = host.open(addon, ':memory:');
      const raw = prepare(db, 'WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 1025) SELECT i FROM s')
        .raw();
      const objects = prepare(db, 'SELECT 1 AS a');
      install(generation('new'));
      const rows = raw.all();
      assert.deepStrictEqual([rows.tag, rows.appendedBy, rows[0].tag, rows[1024].tag], ['new', 'new', 'old', 'old']);
      assert.equal(objects.get().tag, 'old');
      const record = objects.iterate().next();
      assert.deepStrictEqual([record.tag, record.value.tag], ['new', 'old']);
      assert.equal(prepare(db, 'SELECT 1 AS a').get().tag, 'new');
    } finally {
      host.load();
    }
  });
});

describe('host code that ends the iteration from inside next()', () => {
  // In next() the connection is free while the host's functions run, so they may end the
  // iteration, and then close the connection, which finalizes the statement.
  const ends = [
    ['return()', (db, iterator) => iterator.return()],
    ['return() and close()', (db, iterator) => {
      iterator.return();
      db.close();
    }],
  ];
  const where = [
    ['the row-factory maker', (end) => ({ makeRowFactory: (...names) => { end(); return host.makeRowFactory(...names); } })],
    ['the row factory', (end) => ({ makeRowFactory: (...names) => (...values) => {
      end();
      return host.makeRowFactory(...names)(...values);
    } })],
    ['the record maker', (end) => ({ makeIteratorRecord: (value) => { end(); return host.makeIteratorRecord(value); } })],
  ];
  for (const [place, overrides] of where) {
    for (const [label, end] of ends) {
      it(`${label} in ${place} still gives the row that was read`, () => {
        let db = null;
        let iterator = null;
        let armed = true;
        const fns = { ...host, ...overrides(() => { if (armed && iterator) { armed = false; end(db, iterator); } }) };
        addon.initialize(host.SqliteError, fns.makeArray, fns.appendToArray, fns.makeRowFactory, fns.makeIteratorRecord);
        try {
          db = host.open(addon, ':memory:');
          db.exec("CREATE TABLE t (a, b); INSERT INTO t VALUES ('first', 1), ('second', 2)");
          iterator = prepare(db, 'SELECT a, b FROM t ORDER BY b').iterate();
          assert.deepStrictEqual(iterator.next(), { value: { a: 'first', b: 1 }, done: false });
          assert.equal(armed, false);
          assert.deepStrictEqual(iterator.next(), { value: undefined, done: true });
        } finally {
          host.load();
        }
      });
    }
  }
});

describe('setters inherited from Object.prototype', () => {
  it('are not run for the keys of an expanded row, which are its own properties', () => {
    const db = host.open(addon, ':memory:');
    db.exec("CREATE TABLE t (a, b); INSERT INTO t VALUES ('first', 1)");
    const iterator = prepare(db, 'SELECT a, b FROM t').expand().iterate();
    let ran = false;
    Object.defineProperty(Object.prototype, 'a', { configurable: true, set() { ran = true; } });
    try {
      assert.deepStrictEqual(iterator.next(), { value: { t: { a: 'first', b: 1 } }, done: false });
    } finally {
      delete Object.prototype.a;
    }
    assert.equal(ran, false);
    iterator.return();
    db.close();
  });

  it('that would close the connection are not run for the column descriptions, which are their own properties', () => {
    const db = host.open(addon, ':memory:');
    db.exec('CREATE TABLE t (a INTEGER, b TEXT)');
    const statement = prepare(db, 'SELECT a, b FROM t');
    let ran = false;
    Object.defineProperty(Object.prototype, 'name', { configurable: true, set() { ran = true; db.close(); } });
    try {
      assert.deepStrictEqual(statement.columns(), [
        { name: 'a', column: 'a', table: 't', database: 'main', type: 'INTEGER' },
        { name: 'b', column: 'b', table: 't', database: 'main', type: 'TEXT' },
      ]);
    } finally {
      delete Object.prototype.name;
    }
    assert.equal(ran, false);
    assert.equal(db.open, true);
  });
});
