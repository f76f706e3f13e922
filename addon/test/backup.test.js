'use strict';
// Online backup: Database.backup, Backup.transfer and Backup.close.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const host = require('./host.js');

const addon = host.load();
const NOTOPEN = host.errors.notOpen;
const DBBUSY = host.errors.dbBusy;

// A source with `n` rows spread over many pages (4096-byte pages, about 1 KiB a row).
function source(n = 200) {
  const db = host.open(addon, ':memory:');
  db.exec(`CREATE TABLE t(i INTEGER PRIMARY KEY, pad BLOB);
           WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${n})
           INSERT INTO t SELECT i, randomblob(1000) FROM n;`);
  return db;
}
const dest = (name = 'copy.db') => path.join(host.tempDir(), name);
const backup = (db, file, unlink = false, schema = 'main') => db.backup(db, schema, file, unlink);
const countIn = (file) => {
  const db = host.open(addon, file, { readonly: true });
  const n = host.all(db, 'SELECT count(*) AS n FROM t')[0].n;
  assert.equal(host.all(db, 'PRAGMA integrity_check')[0].integrity_check, 'ok');
  db.close();
  return n;
};

describe('Database.backup', () => {
  const db = host.open(addon, ':memory:');
  const cases = [
    [[], 'Expected first argument to be an object'],
    [[null, 'main', 'x', false], 'Expected first argument to be an object'],
    [[db], 'Expected second argument to be a string'],
    [[db, 'main'], 'Expected third argument to be a string'],
    [[db, 'main', 'x'], 'Expected fourth argument to be a boolean'],
    [[db, 'main', 'x', 1], 'Expected fourth argument to be a boolean'],
  ];
  for (const [args, message] of cases) {
    it(`refuses (${args.length} arguments) with "${message}"`, () => {
      assert.throws(() => db.backup(...args), { name: 'TypeError', message });
    });
  }

  it('accepts a function as the first argument and keeps it as `database`', () => {
    const fn = () => {};
    const b = db.backup(fn, 'main', dest(), false);
    assert.equal(b.database, fn);
    const d = Object.getOwnPropertyDescriptor(b, 'database');
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [false, true, false]);
    b.close();
  });

  it('is refused to JavaScript calling the class itself', () => {
    assert.throws(() => new addon.Backup(), { name: 'TypeError', message: 'Disabled constructor' });
    assert.throws(() => addon.Backup(), { name: 'TypeError', message: "Class constructors cannot be invoked without 'new'" });
  });

  it('refuses a closed connection and a busy one, and allows an open iterator', () => {
    const closed = host.open(addon, ':memory:');
    closed.close();
    assert.throws(() => backup(closed, dest()), NOTOPEN);
    const src = source(3);
    const it = src.prepare('SELECT i FROM t', src, false, false).iterate();
    it.next();
    const b = backup(src, dest());
    assert.equal(b.transfer(-1).remainingPages, 0);
    b.close();
    it.return();
    // Busy: the logger runs while the connection executes a statement.
    let inner;
    const logged = host.open(addon, ':memory:', { logger: () => { try { backup(logged, dest()); } catch (e) { inner = e; } } });
    logged.exec('SELECT 1');
    assert.equal(inner?.message, DBBUSY.message);
  });

  it('raises SQLite\'s message for an unknown schema, leaving no destination connection open', () => {
    const src = source(1);
    const file = dest();
    const before = host.openFds().length;
    assert.throws(() => backup(src, file, false, 'nosuch'),
                  (e) => e instanceof host.SqliteError && e.code === 'SQLITE_ERROR' && /unknown database nosuch/.test(e.message));
    assert.equal(host.openFds().length, before);
  });

  it('raises the destination\'s open error', () => {
    const src = source(1);
    assert.throws(() => backup(src, path.join(host.tempDir(), 'missing', 'copy.db')),
                  (e) => e instanceof host.SqliteError && e.code === 'SQLITE_CANTOPEN');
  });

  it('ends with its connection, removing the unfinished destinations marked unlink', () => {
    // A statement prepared between the backups draws from the same id counter: closing the
    // connection still ends every backup.
    const src = source(1);
    const files = [dest(), dest(), dest()];
    const bs = files.map((f) => backup(src, f, true));
    src.prepare('SELECT 1', src, false, false);
    src.close();
    for (const b of bs) assert.throws(() => b.transfer(1), NOTOPEN);
    for (const f of files) assert.ok(!fs.existsSync(f), 'unfinished destinations marked unlink are removed');
  });
});

describe('Backup.transfer', () => {
  it('copies in steps and reports the counts', () => {
    const src = source();
    const file = dest();
    const b = backup(src, file);
    const first = b.transfer(0);
    assert.deepEqual(Object.keys(first), ['totalPages', 'remainingPages']);
    assert.ok(first.totalPages > 10);
    assert.equal(first.remainingPages, first.totalPages);
    const second = b.transfer(5);
    assert.equal(second.remainingPages, first.totalPages - 5);
    assert.equal(b.transfer(-1).remainingPages, 0);
    b.close();
    assert.equal(countIn(file), 200);
  });

  it('refuses a pages argument that is not a 32-bit integer', () => {
    const b = backup(source(1), dest());
    for (const bad of [undefined, 1.5, 2 ** 31, '1', -0]) {
      assert.throws(() => b.transfer(bad), { name: 'TypeError', message: 'Expected first argument to be a 32-bit signed integer' });
    }
    b.close();
  });

  it('copies an attached schema and the temp schema', () => {
    const src = source(2);
    const attachedFile = dest('attached.db');
    src.exec(`ATTACH '${attachedFile}' AS other; CREATE TABLE other.t(x); INSERT INTO other.t VALUES (1), (2), (3);
              CREATE TEMP TABLE t(x); INSERT INTO temp.t VALUES (9)`);
    for (const [schema, n] of [['other', 3], ['temp', 1]]) {
      const file = dest();
      const b = backup(src, file, false, schema);
      b.transfer(-1);
      b.close();
      assert.equal(countIn(file), n, schema);
    }
  });

  it('returns the counts when the destination is locked by another process (SQLITE_BUSY)', async () => {
    const src = source(5);
    const file = dest();
    fs.writeFileSync(file, '');
    const other = spawn('sqlite3', [file], { stdio: ['pipe', 'ignore', 'inherit'] });
    const exited = new Promise((r) => other.once('exit', r));
    try {
      other.stdin.write('CREATE TABLE x(y); BEGIN EXCLUSIVE;\n');
      await host.until(() => host.locksOf(other.pid, file).some((l) => l.type === 'WRITE'), 'the program\'s lock');
      const b = backup(src, file);
      // Nothing was read yet, so SQLite has no counts to give: the step reports 0 and 0.
      assert.deepEqual(b.transfer(-1), { totalPages: 0, remainingPages: 0 });
      other.stdin.end('COMMIT;\n');
      await exited;
      assert.equal(b.transfer(-1).remainingPages, 0);
      b.close();
      assert.equal(countIn(file), 5);
    } finally {
      other.stdin.end();
      await exited;
    }
  });

  it('returns the counts while the source connection holds its own write transaction', () => {
    const dir = host.tempDir();
    const src = host.open(addon, path.join(dir, 'src.db'));
    src.exec('CREATE TABLE t(x); INSERT INTO t VALUES (1)');
    const b = backup(src, path.join(dir, 'copy.db'));
    src.exec('BEGIN; INSERT INTO t VALUES (2)');
    assert.deepEqual(b.transfer(-1), { totalPages: 0, remainingPages: 0 });
    src.exec('COMMIT');
    assert.equal(b.transfer(-1).remainingPages, 0);
    b.close();
    assert.equal(countIn(path.join(dir, 'copy.db')), 2);
  });

  it('reports a failed step by its primary code', () => {
    // A destination whose page size cannot change while it is in WAL mode: SQLITE_READONLY.
    const src = host.open(addon, ':memory:');
    src.exec('PRAGMA page_size = 8192; CREATE TABLE t(x); INSERT INTO t VALUES (1)');
    const file = dest();
    const w = host.open(addon, file);
    w.exec('PRAGMA journal_mode = WAL; CREATE TABLE y(z)');
    const b = backup(src, file);
    assert.throws(() => b.transfer(-1), (e) => e instanceof host.SqliteError && e.code === 'SQLITE_READONLY' &&
                  e.message === 'attempt to write a readonly database');
    b.close();
    w.close();
  });
});

describe('Backup.close', () => {
  const cases = [
    ['unfinished, unlink true', 3, true, false],
    ['unfinished, unlink false', 3, false, true],
    ['finished, unlink true', -1, true, true],
  ];
  for (const [label, pages, unlink, kept] of cases) {
    it(`${kept ? 'keeps' : 'removes'} the destination: ${label}`, () => {
      const file = dest();
      const b = backup(source(), file, unlink);
      b.transfer(pages);
      assert.equal(b.close(), b);
      assert.equal(fs.existsSync(file), kept);
    });
  }

  it('does nothing the second time and returns the backup again', () => {
    const b = backup(source(1), dest());
    assert.equal(b.close(), b);
    assert.equal(b.close(), b);
    assert.throws(() => b.transfer(1), { name: 'TypeError', message: 'The backup has been closed' });
  });

  it('checks the receiver', () => {
    const b = backup(source(1), dest());
    for (const method of ['transfer', 'close']) {
      assert.throws(() => addon.Backup.prototype[method].call({}, 1), { name: 'TypeError', message: 'Illegal invocation' });
    }
    b.close();
  });
});

describe('lifetimes', () => {
  it('keep the source alive while a backup refers to it', () => {
    // A backup whose source object was dropped must still reach a live connection: transfer
    // after many collections works and copies everything.
    const file = dest();
    const child = spawnSync(process.execPath, ['--expose-gc', '-e', `
      const host = require(${JSON.stringify(require.resolve('./host.js'))});
      const addon = host.load();
      let b;
      (() => {
        const db = host.open(addon, ':memory:');
        db.exec('CREATE TABLE t(i); INSERT INTO t VALUES (1), (2)');
        b = db.backup({}, 'main', ${JSON.stringify(file)}, false);
      })();
      for (let i = 0; i < 5; i++) global.gc();
      const r = b.transfer(-1);
      b.close();
      console.log(r.remainingPages);`], { encoding: 'utf8' });
    assert.equal(child.status, 0, child.stderr);
    assert.equal(child.stdout.trim(), '0');
    assert.equal(countIn(file), 2);
  });

  it('remove an unfinished destination marked unlink when the backup is collected', () => {
    const file = dest();
    const child = spawnSync(process.execPath, ['--expose-gc', '-e', `
      const host = require(${JSON.stringify(require.resolve('./host.js'))});
      const addon = host.load();
      const db = host.open(addon, ':memory:');
      db.exec('CREATE TABLE t(i); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) ' +
              'INSERT INTO t SELECT randomblob(1000) FROM n');
      (() => { db.backup(db, 'main', ${JSON.stringify(file)}, true).transfer(1); })();
      setImmediate(() => { for (let i = 0; i < 5; i++) global.gc(); setImmediate(() => {
        console.log(require('node:fs').existsSync(${JSON.stringify(file)}));
      }); });`], { encoding: 'utf8' });
    assert.equal(child.status, 0, child.stderr);
    assert.equal(child.stdout.trim(), 'false');
  });

  it('end with the environment of a worker that exits mid-backup', async () => {
    const { Worker } = require('node:worker_threads');
    const file = dest();
    const w = new Worker(`
      const { workerData } = require('node:worker_threads');
      const host = require(workerData.host);
      const addon = host.load();
      const db = host.open(addon, ':memory:');
      db.exec('CREATE TABLE t(i); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) ' +
              'INSERT INTO t SELECT randomblob(1000) FROM n');
      globalThis.keep = db.backup(db, 'main', workerData.file, true);
      globalThis.keep.transfer(2);`, { eval: true, workerData: { host: require.resolve('./host.js'), file } });
    await new Promise((resolve, reject) => { w.on('error', reject); w.on('exit', resolve); });
    assert.ok(!fs.existsSync(file), 'the environment clean-up closed the backup and removed its destination');
  });
});
