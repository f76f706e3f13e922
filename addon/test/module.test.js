'use strict';
// Loading the module, `initialize`, the `this` check of every method and the error class.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const host = require('./host.js');

const addon = host.load();

describe('module exports', () => {
  it('exposes the classes and initialize', () => {
    for (const name of ['Database', 'Statement', 'StatementIterator', 'Backup', 'initialize']) {
      assert.equal(typeof addon[name], 'function', name);
    }
  });

  it('gives Database exactly its prototype methods, in order', () => {
    // A missing, extra or moved method fails: the names are compared whole, symbols included.
    const own = Reflect.ownKeys(addon.Database.prototype).filter((k) => k !== 'constructor');
    assert.deepEqual(own, ['prepare', 'exec', 'backup', 'serialize', 'function', 'aggregate', 'table', 'loadExtension',
                           'close', 'defaultSafeIntegers', 'unsafeMode']);
  });

  it('refuses to call a class without new', () => {
    for (const name of ['Database', 'Statement', 'StatementIterator', 'Backup']) {
      assert.throws(() => addon[name](), { name: 'TypeError', message: "Class constructors cannot be invoked without 'new'" },
                    name);
    }
  });
});

describe('private constructors', () => {
  const cases = [
    ['Statement', 'Statements can only be constructed by the db.prepare() method'],
    ['StatementIterator', 'Disabled constructor'],
    ['Backup', 'Disabled constructor'],
  ];
  for (const [name, message] of cases) {
    it(`new ${name}() from JavaScript is refused`, () => {
      assert.throws(() => new addon[name](), { name: 'TypeError', message });
    });
  }

  it('are still built by their creating methods afterwards', () => {
    const db = host.open(addon, ':memory:');
    assert.throws(() => new addon.Statement());
    const statement = db.prepare('SELECT 1 AS one', db, false, false);
    assert.ok(statement instanceof addon.Statement);
    assert.deepEqual(statement.all(), [{ one: 1 }]);
  });
});

describe('method receivers', () => {
  const db = host.open(addon, ':memory:');
  const statement = db.prepare('SELECT 1', db, false, false);
  const receivers = [
    ['a plain object', {}],
    ['a statement', statement],
    ['a primitive', 42],
    ['nothing', undefined],
    ['an object inheriting from a database', Object.create(db)],
  ];
  const exec = addon.Database.prototype.exec;
  const getter = (name) => Object.getOwnPropertyDescriptor(db, name).get;
  for (const [label, receiver] of receivers) {
    it(`exec with this = ${label} is an illegal invocation`, () => {
      assert.throws(() => exec.call(receiver, 'SELECT 1'), { name: 'TypeError', message: 'Illegal invocation' });
    });
    it(`the open accessor with this = ${label} is an illegal invocation`, () => {
      assert.throws(() => getter('open').call(receiver), { name: 'TypeError', message: 'Illegal invocation' });
    });
  }

  it('lets a closed connection through to its own state check', () => {
    const closed = host.open(addon, ':memory:');
    closed.close();
    assert.throws(() => exec.call(closed, 'SELECT 1'), { message: host.errors.notOpen.message });
  });
});

describe('initialize', () => {
  const f = () => {};
  const cases = [
    ['no arguments', [], 'Expected first argument to be a function'],
    ['four functions', [f, f, f, f], 'Expected fifth argument to be a function'],
    ['a number third', [f, f, 3, f, f], 'Expected third argument to be a function'],
    ['null first', [null, f, f, f, f], 'Expected first argument to be a function'],
    ['an object second', [f, {}, f, f, f], 'Expected second argument to be a function'],
    ['undefined fourth', [f, f, f, undefined, f], 'Expected fourth argument to be a function'],
  ];
  for (const [label, args, message] of cases) {
    it(`refuses ${label}`, () => assert.throws(() => addon.initialize(...args), { name: 'TypeError', message }));
  }

  it('stores nothing when a later argument fails', () => {
    class Other extends Error {}
    assert.throws(() => addon.initialize(Other, f, f, f));
    const db = host.open(addon, ':memory:');
    assert.throws(() => db.exec('SELECT * FROM missing'), host.SqliteError);
  });

  it('takes classes as functions and replaces all five for later calls', () => {
    class Replacement extends Error {
      constructor(message, code) {
        super(message);
        this.code = code;
        this.replaced = true;
      }
    }
    addon.initialize(Replacement, host.makeArray, host.appendToArray, host.makeRowFactory, host.makeIteratorRecord);
    try {
      const db = host.open(addon, ':memory:');
      assert.throws(() => db.exec('SELECT * FROM missing'), (e) => e instanceof Replacement && e.replaced);
    } finally {
      host.load();
    }
  });
});

describe('SQLite errors', () => {
  const db = host.open(addon, ':memory:');
  db.exec('CREATE TABLE t(a UNIQUE NOT NULL, b CHECK (b > 0), c REFERENCES t(a))');
  db.exec('INSERT INTO t VALUES (1, 1, NULL)');
  const cases = [
    ['a unique violation', 'INSERT INTO t VALUES (1, 1, NULL)', 'SQLITE_CONSTRAINT_UNIQUE',
     'UNIQUE constraint failed: t.a'],
    ['a not-null violation', 'INSERT INTO t VALUES (NULL, 1, NULL)', 'SQLITE_CONSTRAINT_NOTNULL',
     'NOT NULL constraint failed: t.a'],
    ['a check violation', 'INSERT INTO t VALUES (2, -1, NULL)', 'SQLITE_CONSTRAINT_CHECK', 'CHECK constraint failed: b > 0'],
    ['a foreign key violation', 'INSERT INTO t VALUES (3, 1, 99)', 'SQLITE_CONSTRAINT_FOREIGNKEY',
     'FOREIGN KEY constraint failed'],
    ['a syntax error', 'SELEC 1', 'SQLITE_ERROR', 'near "SELEC": syntax error'],
  ];
  for (const [label, sql, code, message] of cases) {
    it(`reports ${label} as ${code}`, () => {
      assert.throws(() => db.exec(sql), (e) => {
        assert.ok(e instanceof host.SqliteError);
        assert.equal(e.code, code);
        assert.equal(e.message, message);
        return true;
      });
    });
  }

  it('hands the exception of a throwing error class to the caller', () => {
    const boom = new Error('error class threw');
    const f = host.makeArray;
    addon.initialize(function Throwing() { throw boom; }, f, host.appendToArray, host.makeRowFactory,
                     host.makeIteratorRecord);
    try {
      assert.throws(() => db.exec('SELEC 1'), (e) => e === boom);
    } finally {
      host.load();
    }
  });
});

// Each case runs in a fresh process: the URI setting applies once per process.
function runChild(env, script) {
  const result = spawnSync(process.execPath, ['-e', script], {
    env: { ...process.env, ...env }, encoding: 'utf8', cwd: host.tempDir(),
  });
  assert.equal(result.status, 0, result.stderr);
  return result.stdout.trim();
}

describe('SQLITE_USE_URI', () => {
  // With URIs on, "file:x.db?mode=memory" opens an in-memory database and creates no file. The
  // build turns them on by default; only exactly "0" or "1" changes that.
  const probe = `
    const fs = require('node:fs');
    const host = require(${JSON.stringify(require.resolve('./host.js'))});
    const addon = host.load();
    const db = host.open(addon, 'file:x.db?mode=memory');
    db.exec('CREATE TABLE t(a)');
    process.stdout.write(fs.readdirSync('.').length ? 'file' : 'uri');`;
  const cases = [['1', 'uri'], ['0', 'file'], ['true', 'uri'], ['00', 'uri'], ['0 ', 'uri'], ['', 'uri'],
                 [undefined, 'uri']];
  for (const [value, expected] of cases) {
    it(`${JSON.stringify(value)} gives ${expected} names`, () => {
      const env = { SQLITE_USE_URI: value };
      if (value === undefined) delete env.SQLITE_USE_URI;
      const base = { ...process.env };
      delete base.SQLITE_USE_URI;
      const result = spawnSync(process.execPath, ['-e', probe], {
        env: { ...base, ...env }, encoding: 'utf8', cwd: host.tempDir(),
      });
      assert.equal(result.status, 0, result.stderr);
      assert.equal(result.stdout, expected);
    });
  }

  it('is applied only by the first environment of the process', () => {
    // The main thread applies "0"; a worker started after the variable changed to "1" must not.
    const out = runChild({ SQLITE_USE_URI: '0' }, `
      const { Worker } = require('node:worker_threads');
      const host = require(${JSON.stringify(require.resolve('./host.js'))});
      host.load();
      process.env.SQLITE_USE_URI = '1';
      const w = new Worker(${JSON.stringify(probe)}, { eval: true, stdout: true });
      let text = '';
      w.stdout.on('data', (d) => { text += d; });
      w.on('exit', () => process.stdout.write(text));`);
    assert.equal(out, 'file');
  });
});

describe('before initialize', () => {
  it('reports a SQLite failure as a plain Error with the SQLite message', () => {
    const out = runChild({}, `
      const host = require(${JSON.stringify(require.resolve('./host.js'))});
      const addon = host.loadRaw();
      const db = host.open(addon, ':memory:');
      try { db.exec('SELEC 1'); } catch (e) {
        process.stdout.write(JSON.stringify([e.constructor.name, e.message, e.code ?? null]));
      }`);
    assert.deepEqual(JSON.parse(out), ['Error', 'near "SELEC": syntax error', null]);
  });
});
