'use strict';
// Database: construction in each mode, the methods, the accessors and the state checks.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const host = require('./host.js');

const addon = host.load();
const NOT_OPEN = host.errors.notOpen;
const BUSY = host.errors.dbBusy;
// The rows 1 to n of a table s(i), for an INSERT that follows.
const SERIES = (n) => `WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < ${n})`;
const count = (db, table) => host.all(db, `SELECT count(*) AS n FROM ${table}`)[0].n;

describe('constructor arguments', () => {
  const valid = [':memory:', 'x', true, false, false, 5000, null, null, null, null];
  const withArg = (i, v) => valid.map((a, j) => (j === i ? v : a));
  const cases = [
    ['no arguments', [], 'Expected first argument to be a string'],
    ['a number filename', withArg(0, 1), 'Expected first argument to be a string'],
    ['an undefined name', withArg(1, undefined), 'Expected second argument to be a string'],
    ['a string memory', withArg(2, 'yes'), 'Expected third argument to be a boolean'],
    ['a number readonly', withArg(3, 0), 'Expected fourth argument to be a boolean'],
    ['a null fileMustExist', withArg(4, null), 'Expected fifth argument to be a boolean'],
    ['a fractional timeout', withArg(5, 1.5), 'Expected sixth argument to be a 32-bit signed integer'],
    ['a timeout above 2^31-1', withArg(5, 2147483648), 'Expected sixth argument to be a 32-bit signed integer'],
    ['a timeout below -2^31', withArg(5, -2147483649), 'Expected sixth argument to be a 32-bit signed integer'],
    ['a -0 timeout', withArg(5, -0), 'Expected sixth argument to be a 32-bit signed integer'],
    ['a NaN timeout', withArg(5, NaN), 'Expected sixth argument to be a 32-bit signed integer'],
    ['an Infinity timeout', withArg(5, Infinity), 'Expected sixth argument to be a 32-bit signed integer'],
    ['a BigInt timeout', withArg(5, 1n), 'Expected sixth argument to be a 32-bit signed integer'],
    ['a string timeout', withArg(5, '1'), 'Expected sixth argument to be a 32-bit signed integer'],
    ['six arguments', valid.slice(0, 6), 'Expected a seventh argument'],
    ['seven arguments', valid.slice(0, 7), 'Expected a eighth argument'],
    ['eight arguments', valid.slice(0, 8), 'Expected a ninth argument'],
    ['nine arguments', valid.slice(0, 9), 'Expected a tenth argument'],
    ['fd -1', withArg(8, -1), 'Expected file descriptors to be non-negative 32-bit integers'],
    ['fd 1.5', withArg(8, 1.5), 'Expected file descriptors to be non-negative 32-bit integers'],
    ['a negative journalFd', [...valid.slice(0, 8), 0, -1], 'Expected file descriptors to be non-negative 32-bit integers'],
    ['a filename holding NUL', withArg(0, 'a\0b.db'), 'Expected first argument to be a string without NUL characters'],
  ];
  for (const [label, args, message] of cases) {
    it(`refuses ${label}`, () => assert.throws(() => new addon.Database(...args), { name: 'TypeError', message }));
  }

  it('accepts the 32-bit bounds and explicit undefined for the presence-checked arguments', () => {
    for (const timeout of [0, 1.0, 2147483647, -2147483648]) {
      const db = new addon.Database(':memory:', 'x', true, false, false, timeout, undefined, undefined, undefined,
                                    undefined);
      db.close();
    }
  });

  it('leaves no file behind for a NUL-cut name', () => {
    const dir = host.tempDir();
    assert.throws(() => host.open(addon, path.join(dir, 'a\0b.db')));
    assert.deepEqual(fs.readdirSync(dir), []);
  });
});

describe('the new object', () => {
  const db = host.open(addon, ':memory:', { name: 'the name', memory: true, readonly: false });

  it('has memory, readonly, name, open, inTransaction in that order', () => {
    assert.deepEqual(Object.keys(db), ['memory', 'readonly', 'name', 'open', 'inTransaction']);
  });

  it('freezes its data properties', () => {
    'use strict';
    assert.throws(() => { db.name = 'other'; }, TypeError);
    assert.throws(() => { delete db.memory; }, TypeError);
    assert.equal(db.name, 'the name');
    const d = Object.getOwnPropertyDescriptor(db, 'readonly');
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [false, true, false]);
  });

  it('gives getter-only accessors', () => {
    const d = Object.getOwnPropertyDescriptor(db, 'open');
    assert.equal(typeof d.get, 'function');
    assert.equal(d.set, undefined);
    assert.deepEqual([d.enumerable, d.configurable], [true, false]);
  });

  it('does not choose memory mode from the memory flag', () => {
    const dir = host.tempDir();
    const file = path.join(dir, 'flag.db');
    const d = host.open(addon, file, { memory: true });
    d.exec('CREATE TABLE t(a)');
    d.close();
    assert.ok(fs.existsSync(file));
  });
});

describe('open modes', () => {
  const dir = host.tempDir();
  const existing = path.join(dir, 'existing.db');
  {
    const db = host.open(addon, existing);
    db.exec('CREATE TABLE t(a); INSERT INTO t VALUES (1)');
    db.close();
  }

  it('creates a missing file by default', () => {
    const file = path.join(dir, 'created.db');
    host.open(addon, file).close();
    assert.ok(fs.existsSync(file));
  });

  it('refuses a missing file with fileMustExist', () => {
    assert.throws(() => host.open(addon, path.join(dir, 'missing.db'), { fileMustExist: true }),
                  (e) => e instanceof host.SqliteError && e.code === 'SQLITE_CANTOPEN');
    assert.ok(!fs.existsSync(path.join(dir, 'missing.db')));
  });

  it('ignores fileMustExist when read-only and refuses a missing file', () => {
    assert.throws(() => host.open(addon, path.join(dir, 'missing2.db'), { readonly: true, fileMustExist: false }),
                  (e) => e.code === 'SQLITE_CANTOPEN');
  });

  it('reads but does not write a read-only connection', () => {
    const db = host.open(addon, existing, { readonly: true });
    assert.equal(count(db, 't'), 1);
    assert.throws(() => db.exec('INSERT INTO t VALUES (2)'), (e) => e.code === 'SQLITE_READONLY');
    db.close();
  });

  it('reports a directory or a path under a missing folder as SQLITE_CANTOPEN', () => {
    for (const bad of [path.join(dir, 'no', 'such', 'folder.db'), dir]) {
      assert.throws(() => host.open(addon, bad), (e) => e instanceof host.SqliteError && /^SQLITE_CANTOPEN/.test(e.code),
                    bad);
    }
  });

  it('leaves no descriptor behind when an open fails', () => {
    const before = host.openFds();
    for (const [file, options] of [[path.join(dir, 'missing.db'), { fileMustExist: true }],
                                   [path.join(dir, 'missing.db'), { readonly: true }], [dir, {}]]) {
      assert.throws(() => host.open(addon, file, options));
    }
    const corrupt = Buffer.alloc(1024, 0x41);
    host.open(addon, ':memory:', { buffer: corrupt }).close();
    assert.deepEqual(host.openFds(), before);
  });

  it('reports a file that is not a database at first use', () => {
    const junk = path.join(dir, 'junk.db');
    fs.writeFileSync(junk, Buffer.alloc(4096, 0x41));
    const db = host.open(addon, junk);
    assert.throws(() => db.exec('SELECT * FROM sqlite_master'), (e) => e.code === 'SQLITE_NOTADB');
    db.close();
  });

  it('applies the fixed settings: defensive mode and the length limit', () => {
    const db = host.open(addon, ':memory:');
    assert.throws(() => db.exec("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'x'"));
    assert.throws(() => db.exec(`SELECT zeroblob(${536870888 + 1})`), (e) => e.code === 'SQLITE_TOOBIG');
    db.close();
  });
});

describe('serialized images', () => {
  const source = host.open(addon, ':memory:');
  source.exec("CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'one'), (2, 'two')");
  const image = source.serialize('main');

  it('round-trips through a Buffer', () => {
    assert.ok(Buffer.isBuffer(image));
    assert.equal(image.subarray(0, 16).toString('latin1'), 'SQLite format 3\0');
    const copy = host.open(addon, ':memory:', { buffer: image });
    assert.deepEqual(host.all(copy, 'SELECT a, b FROM t ORDER BY a'), [{ a: 1, b: 'one' }, { a: 2, b: 'two' }]);
    copy.exec('INSERT INTO t VALUES (3, 3)');
    assert.equal(count(copy, 't'), 3);
    assert.equal(count(source, 't'), 2, 'the image is a copy');
  });

  it('keeps the bytes of a Buffer that is a view into a larger one', () => {
    const big = Buffer.alloc(image.length + 100, 0x55);
    image.copy(big, 50);
    const view = big.subarray(50, 50 + image.length);
    const copy = host.open(addon, ':memory:', { buffer: view });
    assert.equal(count(copy, 't'), 2);
  });

  // The image length is the view's byte length, whatever the element size or kind of view.
  for (const View of [DataView, Float16Array, Float64Array, Uint16Array, Uint8Array]) {
    it(`reads a whole image from a ${View.name}`, () => {
      const bytes = image.buffer.slice(image.byteOffset, image.byteOffset + image.length);
      const copy = host.open(addon, ':memory:', { buffer: new View(bytes) });
      assert.equal(count(copy, 't'), 2);
    });
  }

  it('opens a read-only image that refuses writes', () => {
    const copy = host.open(addon, ':memory:', { buffer: image, readonly: true });
    assert.equal(count(copy, 't'), 2);
    assert.throws(() => copy.exec('INSERT INTO t VALUES (3, 3)'), (e) => e.code === 'SQLITE_READONLY');
  });

  it('starts an empty database from an empty Buffer', () => {
    const copy = host.open(addon, ':memory:', { buffer: Buffer.alloc(0) });
    assert.deepEqual(host.all(copy, 'SELECT name FROM sqlite_master'), []);
    copy.exec('CREATE TABLE u(x)');
  });

  it('reads a corrupt image as a SQLite error, not a crash', () => {
    const corrupt = Buffer.from(image);
    corrupt.fill(0xff, 100);
    const copy = host.open(addon, ':memory:', { buffer: corrupt });
    assert.throws(() => host.all(copy, 'SELECT * FROM t'), (e) => e instanceof host.SqliteError && /^SQLITE_(CORRUPT|NOTADB)/.test(e.code));
  });

  it('ignores a buffer argument that is not a Buffer', () => {
    const db = host.open(addon, ':memory:', { buffer: 'not a buffer' });
    assert.deepEqual(host.all(db, 'SELECT name FROM sqlite_master'), []);
  });

  it('serializes an attached schema and refuses a missing one with "Out of memory"', () => {
    const db = host.open(addon, ':memory:');
    db.exec("ATTACH ':memory:' AS aux; CREATE TABLE aux.u(x); INSERT INTO aux.u VALUES (7)");
    const aux = db.serialize('aux');
    assert.equal(count(host.open(addon, ':memory:', { buffer: aux }), 'u'), 1);
    assert.throws(() => db.serialize('nope'), { name: 'Error', message: 'Out of memory' });
    assert.throws(() => db.serialize(), { name: 'TypeError', message: 'Expected first argument to be a string' });
  });

  it('serializes an empty database to an empty or header-only Buffer', () => {
    const empty = host.open(addon, ':memory:').serialize('main');
    assert.ok(Buffer.isBuffer(empty));
  });

  // Each kind of "main": SQLite's own memory, an image opened from a Buffer, a file.
  for (const [kind, open] of [
    ['an in-memory database', () => host.open(addon, ':memory:')],
    ['a database opened from an image', () => host.open(addon, ':memory:', { buffer: image })],
    ['a database file', () => host.open(addon, path.join(host.tempDir(), 'serialize.db'))],
  ]) {
    it(`gives a Buffer of its own for ${kind}: later writes do not reach it, its changes do not reach the database`, () => {
      const db = open();
      db.exec('CREATE TABLE IF NOT EXISTS t(a, b); DELETE FROM t; INSERT INTO t VALUES (1, 2)');
      const first = db.serialize('main');
      const kept = Buffer.from(first);
      db.exec(`${SERIES(2000)} INSERT INTO t SELECT i, i FROM s`);
      assert.deepEqual(first, kept);
      first.fill(0);
      assert.equal(count(db, 't'), 2001);
      assert.equal(count(host.open(addon, ':memory:', { buffer: kept }), 't'), 1);
      assert.equal(count(host.open(addon, ':memory:', { buffer: db.serialize('main') }), 't'), 2001);
    });
  }

  // The image lives in memory V8 allocates and counts: it is freed by the collection that finds
  // its Buffer unreachable, not by a finalizer left for a later turn of the event loop. Measured
  // in a process of its own: in this one, other tests' ArrayBuffers swept after the first reading
  // would make the count drop by more than the images add.
  it('counts an image among the ArrayBuffers while it lives and frees it at its collection', () => {
    const child = spawnSync(process.execPath, ['--expose-gc', '-e', `
      const host = require(${JSON.stringify(require.resolve('./host.js'))});
      const addon = host.load();
      const db = host.open(addon, ':memory:');
      db.exec(${JSON.stringify(`CREATE TABLE big (b BLOB); ${SERIES(1000)} INSERT INTO big SELECT randomblob(4000) FROM s`)});
      const held = () => process.memoryUsage().arrayBuffers;
      global.gc();
      const before = held();
      let images = [1, 2, 3, 4].map(() => db.serialize('main'));
      const size = images[0].length;
      const living = held() - before;
      images = null;
      global.gc();
      global.gc();
      console.log(JSON.stringify({ size, living, freed: held() - before }));`], { encoding: 'utf8' });
    assert.equal(child.status, 0, child.stderr);
    const { size, living, freed } = JSON.parse(child.stdout);
    // The process holds a few kilobytes of ArrayBuffers of its own, against images of 4 MB.
    assert.ok(size > 4e6, `image of ${size} bytes`);
    assert.ok(living >= 4 * size - size / 8, `the images count while they live (${living} for 4 of ${size})`);
    assert.ok(freed < size / 8, `the images are freed by the collection (${freed} left)`);
  });
});

describe('exec', () => {
  const fresh = () => {
    const db = host.open(addon, ':memory:');
    db.exec('CREATE TABLE t(a)');
    return db;
  };

  it('runs nothing for empty text or blanks and semicolons', () => {
    const db = fresh();
    for (const sql of ['', ' ', ';;; \t\n\r\v\f;']) assert.equal(db.exec(sql), undefined);
  });

  it('stops at the failing statement: earlier ones stay done, later ones never run', () => {
    const db = fresh();
    assert.throws(() => db.exec('INSERT INTO t VALUES (1); INSERT INTO nope VALUES (2); INSERT INTO t VALUES (3)'),
                  (e) => e.code === 'SQLITE_ERROR' && e.message === 'no such table: nope');
    assert.deepEqual(host.all(db, 'SELECT a FROM t'), [{ a: 1 }]);
  });

  it('ignores text after an embedded NUL', () => {
    const db = fresh();
    db.exec('INSERT INTO t VALUES (1);\0 this is not SQL');
    assert.equal(count(db, 't'), 1);
  });

  it('reports a failure while stepping', () => {
    const db = fresh();
    db.exec('CREATE UNIQUE INDEX ta ON t(a); INSERT INTO t VALUES (1)');
    assert.throws(() => db.exec('INSERT INTO t VALUES (1)'), (e) => e.code === 'SQLITE_CONSTRAINT_UNIQUE');
    db.exec('INSERT INTO t VALUES (2)');
  });

  it('refuses a non-string and a closed connection', () => {
    const db = fresh();
    assert.throws(() => db.exec(), { name: 'TypeError', message: 'Expected first argument to be a string' });
    db.close();
    assert.throws(() => db.exec('SELECT 1'), NOT_OPEN);
  });
});

describe('the logger', () => {
  it('receives each statement with its bound values, once, before it runs', () => {
    const seen = [];
    const db = host.open(addon, ':memory:', { logger: (text) => seen.push(text) });
    db.exec('CREATE TABLE t(a);  INSERT INTO t VALUES (1)');
    assert.deepEqual(seen, ['CREATE TABLE t(a);', 'INSERT INTO t VALUES (1)']);
  });

  it('stops exec when it throws: its exception propagates and the statement does not run', () => {
    const boom = new Error('logger failed');
    let calls = 0;
    const db = host.open(addon, ':memory:', {
      logger: (text) => { calls++; if (/INSERT/.test(text)) throw boom; },
    });
    assert.throws(() => db.exec('CREATE TABLE t(a); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)'), (e) => e === boom);
    assert.equal(calls, 2);
    // The connection is usable again, and its next failure is SQLite's own.
    assert.throws(() => db.exec('SELEC'), (e) => e instanceof host.SqliteError);
    assert.equal(count(db, 't'), 0);
  });

  it('is ignored when it is not a function', () => {
    const db = host.open(addon, ':memory:', { logger: 'not a function' });
    db.exec('SELECT 1');
  });

  it('marks the connection busy while it runs', () => {
    let inner;
    const db = host.open(addon, ':memory:', {
      logger: () => { try { db.exec('SELECT 2'); } catch (e) { inner = e; } },
    });
    db.exec('SELECT 1');
    assert.equal(inner?.message, BUSY.message);
    assert.throws(() => { db.close(); db.exec('SELECT 1'); }, NOT_OPEN);
  });
});

describe('loadExtension', () => {
  const db = host.open(addon, ':memory:');
  const cases = [
    ['no arguments', [], 'Expected first argument to be a string'],
    ['an explicit undefined entry point', ['x', undefined], 'Expected second argument to be a string'],
    ['a number entry point', ['x', 1], 'Expected second argument to be a string'],
    ['a file name holding NUL', ['/tmp/x\0y'], 'Expected first argument to be a string without NUL characters'],
    ['an entry point holding NUL', ['/tmp/x', 'a\0b'], 'Expected second argument to be a string without NUL characters'],
  ];
  for (const [label, args, message] of cases) {
    it(`refuses ${label}`, () => assert.throws(() => db.loadExtension(...args), { name: 'TypeError', message }));
  }

  it('reports a missing library as a SQLite error with the loader message', () => {
    assert.throws(() => db.loadExtension('/nonexistent/extension'),
                  (e) => e instanceof host.SqliteError && e.code === 'SQLITE_ERROR' && /nonexistent/.test(e.message));
  });

  it('reports a library without the entry point', () => {
    const libm = ['/lib/x86_64-linux-gnu/libm.so.6', '/usr/lib/x86_64-linux-gnu/libm.so.6'].find(fs.existsSync);
    assert.throws(() => db.loadExtension(libm, 'no_such_entry_point'),
                  (e) => e instanceof host.SqliteError && /no_such_entry_point/.test(e.message));
  });

  it('keeps the SQL function load_extension off', () => {
    assert.throws(() => db.exec("SELECT load_extension('/nonexistent/extension')"), (e) => /not authorized/.test(e.message));
  });

  it('refuses a closed connection', () => {
    const closed = host.open(addon, ':memory:');
    closed.close();
    assert.throws(() => closed.loadExtension('x'), NOT_OPEN);
  });
});

describe('modes and state', () => {
  it('closes once; a second close does nothing', () => {
    const db = host.open(addon, ':memory:');
    assert.equal(db.open, true);
    assert.equal(db.close(), undefined);
    assert.equal(db.close(), undefined);
    assert.equal(db.open, false);
    assert.equal(db.inTransaction, false);
  });

  it('reports inTransaction inside an explicit transaction', () => {
    const db = host.open(addon, ':memory:');
    assert.equal(db.inTransaction, false);
    db.exec('BEGIN');
    assert.equal(db.inTransaction, true);
    db.exec('COMMIT');
    assert.equal(db.inTransaction, false);
    db.exec('BEGIN');
    db.close();
    assert.equal(db.inTransaction, false);
  });

  it('switches defaultSafeIntegers even when closed, and checks its argument', () => {
    const db = host.open(addon, ':memory:');
    db.close();
    assert.equal(db.defaultSafeIntegers(), undefined);
    assert.equal(db.defaultSafeIntegers(false), undefined);
    assert.throws(() => db.defaultSafeIntegers(1), host.errors.notBoolean);
  });

  it('copies the safe-integer default into new statements', () => {
    const db = host.open(addon, ':memory:');
    db.defaultSafeIntegers();
    assert.equal(host.all(db, 'SELECT 1 AS v')[0].v, 1n);
    db.defaultSafeIntegers(false);
    assert.equal(host.all(db, 'SELECT 1 AS v')[0].v, 1);
  });

  it('checks unsafeMode: closed first, then the argument; it turns defensive mode off and on', () => {
    const db = host.open(addon, ':memory:');
    assert.throws(() => db.unsafeMode(1), host.errors.notBoolean);
    db.exec('CREATE TABLE t(a)');
    db.unsafeMode();
    db.exec("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = sql WHERE name = 't'; PRAGMA writable_schema = OFF");
    db.unsafeMode(false);
    assert.throws(() => db.exec("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = sql WHERE name = 't'"));
    db.close();
    assert.throws(() => db.unsafeMode('not looked at'), NOT_OPEN);
  });

  it('refuses every SQL method on a closed connection', () => {
    const db = host.open(addon, ':memory:');
    db.close();
    assert.throws(() => db.exec('SELECT 1'), NOT_OPEN);
    assert.throws(() => db.serialize('main'), NOT_OPEN);
    assert.throws(() => db.loadExtension('x'), NOT_OPEN);
  });
});

describe('open iterators', () => {
  const withIterator = () => {
    const db = host.open(addon, ':memory:');
    db.exec('CREATE TABLE t(a); INSERT INTO t VALUES (1), (2)');
    const iterator = db.prepare('SELECT a FROM t', db, false, false).iterate();
    iterator.next();
    return [db, iterator];
  };

  it('make exec, serialize, loadExtension and close refuse', () => {
    const [db, iterator] = withIterator();
    assert.throws(() => db.exec('SELECT 1'), BUSY);
    assert.throws(() => db.serialize('main'), BUSY);
    assert.throws(() => db.loadExtension('x'), BUSY);
    assert.throws(() => db.close(), BUSY);
    assert.equal(db.open, true);
    iterator.return();
    db.close();
  });

  it('let exec through in unsafe mode, but not serialize, loadExtension or close', () => {
    const [db, iterator] = withIterator();
    db.unsafeMode(true);
    db.exec('INSERT INTO t VALUES (3)');
    assert.throws(() => db.serialize('main'), BUSY);
    assert.throws(() => db.loadExtension('x'), BUSY);
    assert.throws(() => db.close(), BUSY);
    iterator.return();
  });
});
