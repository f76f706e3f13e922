'use strict';
// Databases opened from a database descriptor and a journal descriptor.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const host = require('./host.js');

const addon = host.load();
const { O_RDWR, O_RDONLY, O_WRONLY, O_CREAT, O_APPEND } = fs.constants;
const REPLACED = 'The database file or its journal file was deleted or replaced while the database was open ' +
  '(the database must be reopened)';

// A database path and journal path in a fresh folder, and descriptors for them.
function pair(dir = host.tempDir(), mode = O_RDWR) {
  const db = path.join(dir, 'main.db');
  const journal = path.join(dir, 'main.fd-journal');  // not the name a by-path writer uses
  const fd = fs.openSync(db, mode | O_CREAT);
  const journalFd = fs.openSync(journal, mode | O_CREAT);
  return { dir, db, journal, fd, journalFd, close: () => { fs.closeSync(fd); fs.closeSync(journalFd); } };
}

const openFd = (p, options = {}) => host.open(addon, 'ignored.db', { fd: p.fd, journalFd: p.journalFd, ...options });
const rows = (db, sql) => host.all(db, sql);
const fileName = (db) => rows(db, 'PRAGMA database_list').find((r) => r.name === 'main').file;
// What this process has open that points into `dir`.
const fdsInto = (dir) => host.openFds().filter((fd) => {
  try { return fs.readlinkSync(`/proc/self/fd/${fd}`).startsWith(dir); } catch { return false; }
});

describe('descriptor validation', () => {
  const dir = host.tempDir();
  const file = (name, content) => {
    const p = path.join(dir, name);
    fs.writeFileSync(p, content ?? '');
    return p;
  };
  const journal = fs.openSync(file('j'), O_RDWR);
  const good = fs.openSync(file('good.db'), O_RDWR);
  const readOnly = fs.openSync(file('ro.db'), O_RDONLY);
  const writeOnly = fs.openSync(file('wo.db'), O_WRONLY);
  const append = fs.openSync(file('ap.db'), O_RDWR | O_APPEND);
  const folder = fs.openSync(dir, O_RDONLY);
  const deleted = fs.openSync(file('gone.db'), O_RDWR);
  fs.unlinkSync(path.join(dir, 'gone.db'));
  const sameAsGood = fs.openSync(path.join(dir, 'good.db'), O_RDWR);
  const walHeader = Buffer.alloc(100);
  walHeader[18] = 2;
  walHeader[19] = 2;
  const wal = fs.openSync(file('wal.db', walHeader), O_RDWR);
  const closed = 1000000;  // far above anything this process opens

  const db = (what) => `Cannot open database because the database ${what}`;
  const jr = (what) => `Cannot open database because the journal ${what}`;
  const cases = [
    ['a closed database descriptor', closed, journal, false, db('file descriptor is not open')],
    ['a folder', folder, journal, false, db('file descriptor does not refer to a regular file')],
    ['a write-only database', writeOnly, journal, false, db('file descriptor was not opened for reading')],
    ['a write-only database, read-only mode', writeOnly, journal, true, db('file descriptor was not opened for reading')],
    ['a read-only database in writable mode', readOnly, journal, false,
     db('file descriptor was not opened for writing (use the "readonly" option)')],
    ['an append-mode database', append, journal, false, db('file descriptor was opened in append mode')],
    ['an append-mode database, read-only mode', append, journal, true, db('file descriptor was opened in append mode')],
    ['a deleted database', deleted, journal, false, 'Cannot open database because the database file has been deleted'],
    ['a closed journal descriptor', good, closed, false, jr('file descriptor is not open')],
    ['a folder journal', good, folder, false, jr('file descriptor does not refer to a regular file')],
    ['a write-only journal', good, writeOnly, false, jr('file descriptor was not opened for reading')],
    ['a read-only journal in writable mode', good, readOnly, false,
     jr('file descriptor was not opened for writing (use the "readonly" option)')],
    ['an append-mode journal', good, append, false, jr('file descriptor was opened in append mode')],
    ['a deleted journal', good, deleted, false, 'Cannot open database because the journal file has been deleted'],
    ['both descriptors on one file', good, sameAsGood, false,
     'Cannot open database because the database and journal file descriptors refer to the same file'],
    ['a database in WAL mode', wal, journal, false,
     'Cannot open database from a file descriptor because it is in WAL mode'],
  ];
  for (const [label, fd, journalFd, readonly, message] of cases) {
    it(`refuses ${label}`, () => {
      const before = host.openFds();
      assert.throws(() => host.open(addon, 'x', { fd, journalFd, readonly }), { name: 'TypeError', message });
      assert.deepEqual(host.openFds(), before, 'no descriptor opened or closed');
    });
  }

  it('accepts read-only descriptors in read-only mode, and read-write ones too', () => {
    for (const fd of [readOnly, good]) host.open(addon, 'x', { fd, journalFd: journal, readonly: true }).close();
  });

  it('takes null or undefined fd as path mode without looking at journalFd', () => {
    for (const fd of [null, undefined]) host.open(addon, ':memory:', { fd, journalFd: 'anything' }).close();
  });
});

describe('a database written through descriptors', () => {
  const p = pair();
  const db = openFd(p);
  db.exec(`CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);
           WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
           INSERT INTO t(b) SELECT 'row ' || i FROM n;`);
  db.close();

  // label, a reader of the file by path: its integrity_check and its rows (count, largest b)
  const readers = [
    ['a connection opened by path', () => {
      const byPath = host.open(addon, p.db, { readonly: true });
      const [integrity] = rows(byPath, 'PRAGMA integrity_check').map((r) => r.integrity_check);
      const { n, m } = rows(byPath, 'SELECT count(*) AS n, max(b) AS m FROM t')[0];
      byPath.close();
      return [integrity, `${n}|${m}`];
    }],
    ['the sqlite3 program', () => {
      const out = spawnSync('sqlite3', [p.db, 'PRAGMA integrity_check; SELECT count(*), max(b) FROM t;'],
                            { encoding: 'utf8' });
      assert.equal(out.status, 0, out.stderr);
      return out.stdout.trim().split('\n');
    }],
  ];
  for (const [label, read] of readers) {
    it(`is a real SQLite file for ${label}`, () => assert.deepEqual(read(), ['ok', '500|row 99']));
  }

  it('reads back changes another process made to the file', () => {
    const out = spawnSync('sqlite3', [p.db, "INSERT INTO t(b) VALUES ('from the program')"], { encoding: 'utf8' });
    assert.equal(out.status, 0, out.stderr);
    const again = openFd(p, { readonly: true });
    assert.equal(rows(again, "SELECT count(*) AS n FROM t WHERE b = 'from the program'")[0].n, 1);
    again.close();
  });

  it('leaves the journal empty after a committed transaction', () => {
    const again = openFd(p);
    again.exec("BEGIN; UPDATE t SET b = b || '!'; COMMIT");
    assert.equal(fs.fstatSync(p.journalFd).size, 0);
    again.close();
  });

  it('keeps working on its duplicates after the caller closes its descriptors', () => {
    const q = pair();
    const conn = openFd(q);
    q.close();
    conn.exec('CREATE TABLE u(x); INSERT INTO u VALUES (1), (2)');
    assert.equal(rows(conn, 'SELECT sum(x) AS s FROM u')[0].s, 3);
    conn.close();
    const byPath = host.open(addon, q.db, { readonly: true });
    assert.equal(rows(byPath, 'SELECT sum(x) AS s FROM u')[0].s, 3);
  });

  it('opens an empty file as a new database', () => {
    const q = pair();
    const conn = openFd(q);
    assert.deepEqual(rows(conn, 'SELECT name FROM sqlite_master'), []);
    conn.close();
    q.close();
  });

  it('gives way to a Buffer image, leaving the descriptors\' file untouched', () => {
    const q = pair();
    const source = host.open(addon, ':memory:');
    source.exec('CREATE TABLE img(x); INSERT INTO img VALUES (42)');
    const before = fdsInto(q.dir);
    const conn = openFd(q, { buffer: source.serialize('main') });
    conn.exec('INSERT INTO img VALUES (1)');
    assert.deepEqual(rows(conn, 'SELECT x FROM img'), [{ x: 42 }, { x: 1 }]);
    conn.close();
    assert.equal(fs.fstatSync(q.fd).size, 0);
    assert.deepEqual(fdsInto(q.dir), before);
  });

  it('ignores the filename argument', () => {
    const q = pair();
    const conn = host.open(addon, path.join(q.dir, 'never-created.db'), { fd: q.fd, journalFd: q.journalFd });
    conn.exec('CREATE TABLE t(a)');
    conn.close();
    assert.ok(!fs.existsSync(path.join(q.dir, 'never-created.db')));
  });
});

describe('a hot journal', () => {
  it('is rolled back by the next connection on the pair', () => {
    const p = pair();
    const db = openFd(p);
    db.exec('CREATE TABLE t(a); INSERT INTO t VALUES (1)');
    db.close();
    // A writer that dies mid-transaction, after its small cache forced pages out to the file.
    const child = spawnSync(process.execPath, ['-e', `
      const host = require(${JSON.stringify(require.resolve('./host.js'))});
      const addon = host.load();
      const fs = require('node:fs');
      const fd = fs.openSync(${JSON.stringify(p.db)}, fs.constants.O_RDWR);
      const jfd = fs.openSync(${JSON.stringify(p.journal)}, fs.constants.O_RDWR);
      const db = host.open(addon, 'x', { fd, journalFd: jfd });
      db.exec('PRAGMA cache_size = 1; BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n ' +
              'WHERE i < 5000) INSERT INTO t SELECT i FROM n');
      process.exit(0);`], { encoding: 'utf8' });
    assert.equal(child.status, 0, child.stderr);
    assert.ok(fs.fstatSync(p.journalFd).size > 0, 'the writer left a journal');
    const again = openFd(p);
    assert.equal(rows(again, 'SELECT count(*) AS n FROM t')[0].n, 1);
    assert.equal(fs.fstatSync(p.journalFd).size, 0);
    again.close();
  });
});

describe('journal modes', () => {
  for (const sql of ['PRAGMA journal_mode=WAL', 'PRAGMA journal_mode = wal', "PRAGMA main.journal_mode='Wal'"]) {
    it(`refuses ${sql}`, () => {
      const p = pair();
      const db = openFd(p);
      assert.throws(() => db.exec(sql), (e) => e instanceof host.SqliteError && e.code === 'SQLITE_ERROR' &&
        e.message === 'journal_mode WAL is not supported for databases opened from file descriptors');
      db.close();
    });
  }
  for (const mode of ['', '=DELETE', '=TRUNCATE', '=PERSIST', '=MEMORY', '=OFF']) {
    it(`accepts PRAGMA journal_mode${mode}`, () => {
      const p = pair();
      const db = openFd(p);
      rows(db, `PRAGMA journal_mode${mode}`);
      db.exec('CREATE TABLE t(a); BEGIN; INSERT INTO t VALUES (1); COMMIT');
      assert.equal(rows(db, 'SELECT count(*) AS n FROM t')[0].n, 1);
      db.close();
    });
  }
});

describe('what a descriptor connection refuses', () => {
  it('refuses a transaction that writes the main database and a database attached by path', () => {
    const p = pair();
    const db = openFd(p);
    db.exec(`CREATE TABLE t(a); ATTACH ${JSON.stringify(path.join(p.dir, 'other.db'))} AS other;
             CREATE TABLE other.u(a)`);
    assert.throws(() => db.exec('BEGIN; INSERT INTO t VALUES (1); INSERT INTO other.u VALUES (1); COMMIT'),
                  (e) => e.code === 'SQLITE_CANTOPEN' && e.message ===
                    'Transactions that write to multiple databases are not supported by databases opened from file descriptors');
    assert.equal(db.inTransaction, false);
    // The record is used once: the next failure carries SQLite's own message.
    assert.throws(() => db.exec('SELEC'), (e) => e.message === 'near "SELEC": syntax error');
    db.close();
  });

  it('reports a file that is not a database as SQLITE_NOTADB and leaks nothing', () => {
    const p = pair();
    fs.writeSync(p.fd, Buffer.alloc(8192, 0x41), 0, 8192, 0);
    const before = fdsInto(p.dir);
    const db = openFd(p);
    assert.throws(() => db.exec('SELECT * FROM sqlite_master'),
                  (e) => e instanceof host.SqliteError && e.code === 'SQLITE_NOTADB');
    db.close();
    assert.deepEqual(fdsInto(p.dir), before);
  });

  it('refuses to attach a descriptor name', () => {
    const p = pair();
    const db = openFd(p);
    const name = fileName(db);
    assert.throws(() => db.exec(`ATTACH 'file:${name}?vfs=veltra-sqlite3-fd' AS again`), (e) => e.code === 'SQLITE_CANTOPEN');
    db.close();
  });

  for (const which of ['journal', 'db']) {
    it(`detects an unlinked ${which === 'db' ? 'database file' : 'journal'} at the next transaction`, () => {
      const p = pair();
      const db = openFd(p);
      db.exec('CREATE TABLE t(a)');
      fs.unlinkSync(p[which]);
      assert.throws(() => db.exec('INSERT INTO t VALUES (1)'),
                    (e) => e.code === 'SQLITE_CANTOPEN' && e.message === REPLACED);
      db.close();
    });
  }

  it('opens a read-only pair that reads and refuses writes', () => {
    const p = pair();
    openFd(p).exec('CREATE TABLE t(a); INSERT INTO t VALUES (1)');
    const ro = pair(p.dir, O_RDONLY);
    const db = openFd(ro, { readonly: true });
    assert.equal(rows(db, 'SELECT count(*) AS n FROM t')[0].n, 1);
    assert.throws(() => db.exec('INSERT INTO t VALUES (2)'), (e) => /^SQLITE_READONLY/.test(e.code));
    db.close();
  });
});

describe('internal names', () => {
  it('count opens process-wide, failed ones included', () => {
    const out = spawnSync(process.execPath, ['-e', `
      const host = require(${JSON.stringify(require.resolve('./host.js'))});
      const addon = host.load();
      const fs = require('node:fs');
      const dir = host.tempDir();
      const o = (n) => fs.openSync(dir + '/' + n, fs.constants.O_RDWR | fs.constants.O_CREAT);
      const fd = o('a.db'), j1 = o('a.db-journal'), j2 = o('other-journal');
      const name = (db) => host.all(db, 'PRAGMA database_list')[0].file;
      const names = [];
      const first = host.open(addon, 'x', { fd, journalFd: j1 });
      names.push(name(first));
      try { host.open(addon, 'x', { fd, journalFd: j2 }); } catch (e) { names.push(e.message); }
      names.push(name(host.open(addon, 'x', { fd, journalFd: j1 })));
      process.stdout.write(JSON.stringify([fd, names]));`], { encoding: 'utf8' });
    assert.equal(out.status, 0, out.stderr);
    const [fd, names] = JSON.parse(out.stdout);
    assert.deepEqual(names, [`fd:${fd}:0`,
      'Cannot open database because a different journal file is already being used for this database', `fd:${fd}:2`]);
  });
});

describe('descriptor hygiene', () => {
  it('closes every duplicate when the connection closes, and never the caller\'s descriptors', () => {
    const p = pair();
    const before = fdsInto(p.dir);
    const db = openFd(p);
    db.exec('CREATE TABLE t(a); BEGIN; INSERT INTO t VALUES (1); COMMIT');
    assert.ok(fdsInto(p.dir).length > before.length);
    db.close();
    assert.deepEqual(fdsInto(p.dir), before);
    fs.fstatSync(p.fd);
    fs.fstatSync(p.journalFd);
  });

  it('makes close-on-exec duplicates above the standard descriptors', () => {
    const p = pair();
    const before = new Set(host.openFds());
    const db = openFd(p);
    db.exec('CREATE TABLE t(a)');
    const added = fdsInto(p.dir).filter((fd) => !before.has(fd));
    assert.ok(added.length >= 2);
    for (const fd of added) {
      assert.ok(fd >= 3);
      const flags = parseInt(/flags:\s*(\d+)/.exec(fs.readFileSync(`/proc/self/fdinfo/${fd}`, 'utf8'))[1], 8);
      assert.ok(flags & 0o2000000, `descriptor ${fd} lacks close-on-exec`);
    }
    db.close();
  });

  it('leaks nothing when an open fails after validation', () => {
    const p = pair();
    const other = fs.openSync(path.join(p.dir, 'other-journal'), O_RDWR | O_CREAT);
    const first = openFd(p);
    const before = fdsInto(p.dir);
    assert.throws(() => openFd({ fd: p.fd, journalFd: other }), (e) => e.code === 'SQLITE_CANTOPEN' &&
      e.message === 'Cannot open database because a different journal file is already being used for this database');
    assert.deepEqual(fdsInto(p.dir), before);
    first.close();
  });

  // Closing any descriptor of a file drops every record lock the process holds on it, so the
  // duplicate a refused open made of a locked file waits until the writer's transaction ends.
  // label, the refused open's descriptors for the writer's pair `x` (connections it opens on the
  // way go to `held`)
  const refusedOpens = [
    ['its database duplicate', (x) => ({ fd: x.fd, journalFd: fs.openSync(path.join(x.dir, 'other-journal'),
                                                                          O_RDWR | O_CREAT) })],
    ['its journal duplicate, which is the locked database', (x, held) => {
      const y = pair();
      held.push(openFd(y));  // gives y's database its journal, so the next open of it is refused
      return { fd: y.fd, journalFd: x.fd };
    }],
  ];
  for (const [label, refused] of refusedOpens) {
    it(`parks a refused open's duplicate of a locked file: ${label}`, () => {
      const x = pair();
      const writer = openFd(x);
      writer.exec('CREATE TABLE t(a); BEGIN IMMEDIATE; INSERT INTO t VALUES (1)');
      const intoDb = () => host.openFds().filter((fd) => {
        try { return fs.readlinkSync(`/proc/self/fd/${fd}`) === x.db; } catch { return false; }
      }).length;
      const held = [];
      const descriptors = refused(x, held);
      const during = intoDb();
      assert.throws(() => openFd(descriptors), (e) => e.code === 'SQLITE_CANTOPEN');
      assert.equal(intoDb(), during + 1, 'the duplicate of the locked file is parked, not closed');
      writer.exec('COMMIT');
      assert.equal(intoDb(), during, 'it goes when the lock does');
      writer.close();
      for (const db of held) db.close();
    });
  }

  it('shares one file between two connections of the process', () => {
    const p = pair();
    const a = openFd(p);
    a.exec('CREATE TABLE t(a); INSERT INTO t VALUES (1)');
    const fd2 = fs.openSync(p.db, O_RDWR);
    const b = host.open(addon, 'x', { fd: fd2, journalFd: p.journalFd });
    assert.equal(rows(b, 'SELECT count(*) AS n FROM t')[0].n, 1);
    a.close();
    b.exec('INSERT INTO t VALUES (2)');
    b.close();
    fs.closeSync(fd2);
    const byPath = host.open(addon, p.db, { readonly: true });
    assert.equal(rows(byPath, 'SELECT count(*) AS n FROM t')[0].n, 2);
  });
});

describe('several threads', () => {
  it('open and write their own descriptor databases at the same time', async () => {
    const { Worker } = require('node:worker_threads');
    const dir = host.tempDir();
    const source = `
      const { workerData, parentPort } = require('node:worker_threads');
      const fs = require('node:fs');
      const host = require(workerData.host);
      const addon = host.load();
      for (let round = 0; round < 20; round++) {
        const base = workerData.dir + '/w' + workerData.id + '-' + round;
        const fd = fs.openSync(base + '.db', fs.constants.O_RDWR | fs.constants.O_CREAT);
        const jfd = fs.openSync(base + '.journal', fs.constants.O_RDWR | fs.constants.O_CREAT);
        const db = host.open(addon, 'x', { fd, journalFd: jfd });
        db.exec('CREATE TABLE t(worker, round); INSERT INTO t VALUES (' + workerData.id + ', ' + round + ')');
        db.close();
        fs.closeSync(fd);
        fs.closeSync(jfd);
      }
      parentPort.postMessage('done');`;
    const workers = Array.from({ length: 4 }, (_, id) => new Promise((resolve, reject) => {
      const w = new Worker(source, { eval: true, workerData: { id, dir, host: require.resolve('./host.js') } });
      w.on('error', reject);
      w.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`worker ${id} exited with ${code}`))));
    }));
    await Promise.all(workers);
    // Each file holds exactly its own writer's row: no open picked up another thread's descriptors.
    for (let id = 0; id < 4; id++) {
      for (let round = 0; round < 20; round++) {
        const db = host.open(addon, path.join(dir, `w${id}-${round}.db`), { readonly: true });
        assert.deepEqual(host.all(db, 'SELECT worker, round FROM t'), [{ worker: id, round }]);
        db.close();
      }
    }
    assert.deepEqual(fdsInto(dir), []);
  });
});
