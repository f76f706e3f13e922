'use strict';
// What JavaScript sees of the addon's objects: the attributes of the prototype methods and of
// the properties the addon defines, and the order of the keys of the objects it builds (which
// deepStrictEqual does not look at).
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const host = require('./host.js');

const addon = host.load();
const prepare = (db, sql) => db.prepare(sql, db, false, false);
const attributes = (object, key) => {
  const d = Object.getOwnPropertyDescriptor(object, key);
  return { writable: d.writable, enumerable: d.enumerable, configurable: d.configurable, type: typeof d.value };
};

describe('the exports', () => {
  it('are the classes and initialize, in the order they are set', () => {
    assert.deepStrictEqual(Object.keys(addon), ['Database', 'Statement', 'StatementIterator', 'Backup', 'initialize']);
  });

  const classes = [
    ['Database', ['prepare', 'exec', 'backup', 'serialize', 'function', 'aggregate', 'table', 'loadExtension',
      'close', 'defaultSafeIntegers', 'unsafeMode']],
    ['Statement', ['run', 'get', 'all', 'iterate', 'bind', 'pluck', 'expand', 'raw', 'safeIntegers', 'columns',
      'toString']],
    ['StatementIterator', ['next', 'return', Symbol.iterator]],
    ['Backup', ['transfer', 'close']],
  ];
  for (const [name, methods] of classes) {
    it(`give ${name} prototype methods that are writable, enumerable and configurable`, () => {
      const proto = addon[name].prototype;
      assert.deepStrictEqual(Reflect.ownKeys(proto).filter((k) => k !== 'constructor'), methods);
      for (const key of methods) {
        assert.deepStrictEqual(attributes(proto, key), { writable: true, enumerable: true, configurable: true,
          type: 'function' }, String(key));
      }
    });
  }
});

describe('objects the addon builds', () => {
  const db = host.open(addon, ':memory:');
  db.exec('CREATE TABLE a (x INTEGER, y); CREATE TABLE b (x); INSERT INTO a VALUES (1, 2); INSERT INTO b VALUES (3)');

  it('give the iterator a frozen statement property', () => {
    const statement = prepare(db, 'SELECT 1');
    const iterator = statement.iterate();
    assert.deepStrictEqual(attributes(iterator, 'statement'), { writable: false, enumerable: true, configurable: false,
      type: 'object' });
    assert.throws(() => { iterator.statement = null; }, TypeError);
    assert.throws(() => { delete iterator.statement; }, TypeError);
    assert.equal(iterator.statement, statement);
    iterator.return();
  });

  it('end an iteration with a plain record whose properties are writable, enumerable and configurable', () => {
    const iterator = prepare(db, 'SELECT 1').iterate();
    const record = iterator.return();
    assert.equal(Object.getPrototypeOf(record), Object.prototype);
    for (const key of ['value', 'done']) {
      assert.deepStrictEqual(attributes(record, key), { writable: true, enumerable: true, configurable: true,
        type: key === 'done' ? 'boolean' : 'undefined' }, key);
    }
  });

  it('list the description of a column as name, column, table, database, type', () => {
    const [column] = prepare(db, 'SELECT x FROM a').columns();
    assert.deepStrictEqual(Object.keys(column), ['name', 'column', 'table', 'database', 'type']);
    assert.equal(Object.getPrototypeOf(column), Object.prototype);
  });

  it('list the tables of an expanded row in column order, with "$" where its first column falls', () => {
    const row = prepare(db, 'SELECT b.x, 1 AS one, a.y, a.x FROM a, b').expand().get();
    assert.deepStrictEqual(Object.keys(row), ['b', '$', 'a']);
    assert.deepStrictEqual(Object.keys(row.a), ['y', 'x']);
  });
});

describe('exec over comments and empty statements', () => {
  const cases = [
    ['a block comment and a semicolon between two statements', 'CREATE TABLE p(x); /* note */; CREATE TABLE q(x)',
      ['p', 'q']],
    ['a line comment between two statements', 'CREATE TABLE p(x); -- note\n CREATE TABLE q(x)', ['p', 'q']],
    ['a trailing line comment', 'CREATE TABLE p(x); -- the end', ['p']],
    ['a trailing comment that is never closed', 'CREATE TABLE p(x); /* the end', ['p']],
  ];
  for (const [label, sql, tables] of cases) {
    it(`runs every statement around ${label}`, () => {
      const db = host.open(addon, ':memory:');
      assert.equal(db.exec(sql), undefined);
      assert.deepStrictEqual(host.all(db, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name")
        .map((r) => r.name), tables);
      db.close();
    });
  }
});

describe('the timeout argument', () => {
  // A second connection of the process holds the write lock; the timeout is how long SQLite
  // retries before it gives up with SQLITE_BUSY. Only the lower bound of the wait is asserted.
  it('makes SQLite retry a locked database for that long before SQLITE_BUSY', () => {
    const timeout = 200;
    const file = path.join(host.tempDir(), 'locked.db');
    const holder = host.open(addon, file);
    holder.exec('CREATE TABLE t(a); BEGIN IMMEDIATE');
    const waiter = host.open(addon, file, { timeout });
    const start = process.hrtime.bigint();
    assert.throws(() => waiter.exec('BEGIN IMMEDIATE'), (e) => e instanceof host.SqliteError && e.code === 'SQLITE_BUSY');
    const waited = Number(process.hrtime.bigint() - start) / 1e6;
    assert.ok(waited >= timeout * 0.75, `waited ${waited} ms`);
    holder.exec('COMMIT');
    waiter.exec('BEGIN IMMEDIATE; COMMIT');
    holder.close();
    waiter.close();
  });
});

describe('text beyond ASCII at every place the addon makes a string', () => {
  const name = 'çağ_é€😀';  // two-byte, three-byte and four-byte UTF-8 characters
  const seen = [];
  const db = host.open(addon, ':memory:', { logger: (text) => seen.push(text) });
  db.exec(`CREATE TABLE "t_${name}" ("c_${name}" TEXT); INSERT INTO "t_${name}" VALUES ('v_${name}')`);
  const select = `SELECT "c_${name}" FROM "t_${name}"`;
  const cases = [
    ['an object row', () => Object.entries(prepare(db, select).get()), [[`c_${name}`, `v_${name}`]]],
    ['an expanded row', () => prepare(db, select).expand().get(), { [`t_${name}`]: { [`c_${name}`]: `v_${name}` } }],
    ['a column description', () => {
      const [c] = prepare(db, select).columns();
      return [c.name, c.column, c.table];
    }, [`c_${name}`, `c_${name}`, `t_${name}`]],
    ['a named parameter', () => prepare(db, `SELECT :p_${name} AS v`).pluck().get({ [`p_${name}`]: 1 }), 1],
    ['a missing named parameter', () => {
      try {
        prepare(db, `SELECT :p_${name} AS v`).get({});
      } catch (e) {
        return e.message;
      }
    }, `Missing named parameter "p_${name}"`],
    ['a SQLite error message', () => {
      try {
        prepare(db, `SELECT * FROM "missing_${name}"`);
      } catch (e) {
        return e.message;
      }
    }, `no such table: missing_${name}`],
    ['the text of a bound statement', () => prepare(db, 'SELECT ? AS v').bind(`v_${name}`).toString(),
      `SELECT 'v_${name}' AS v`],
    ['the logger\'s text', () => {
      seen.length = 0;
      prepare(db, 'SELECT ? AS v').get(`v_${name}`);
      return seen;
    }, [`SELECT 'v_${name}' AS v`]],
    ['the source property', () => prepare(db, `SELECT 'v_${name}' AS v`).source, `SELECT 'v_${name}' AS v`],
  ];
  for (const [label, read, expected] of cases) {
    it(`keeps every character in ${label}`, () => assert.deepStrictEqual(read(), expected));
  }
});
