'use strict';
// Locking of descriptor databases: between connections of one process (one thread or several)
// and against other processes that use SQLite's ordinary POSIX locking (the sqlite3 program,
// a second Node process opening the file by path or by descriptors).
const { after, describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const host = require('./host.js');

const addon = host.load();
const { O_RDWR, O_RDONLY, O_CREAT } = fs.constants;
const REPLACED = 'The database file or its journal file was deleted or replaced while the database was open ' +
  '(the database must be reopened)';
const RESERVED_BYTE = 0x40000001;
const PENDING_BYTE = 0x40000000;
const HOST = JSON.stringify(require.resolve('./host.js'));

// A database file and the journal file SQLite itself would use for it, so that descriptor
// connections and connections by path agree on the journal.
function files(dir = host.tempDir()) {
  const db = path.join(dir, 'main.db');
  const journal = `${db}-journal`;
  fs.closeSync(fs.openSync(db, O_RDWR | O_CREAT));
  return { dir, db, journal };
}

// A descriptor connection on `f` through descriptors of its own (as a second caller would
// have), busy timeout 0 unless given.
function openFd(f, options = {}) {
  const mode = options.readonly ? O_RDONLY : O_RDWR;
  const fd = fs.openSync(f.db, mode);
  const journalFd = fs.openSync(f.journal, mode | O_CREAT);
  const db = host.open(addon, 'x', { fd, journalFd, timeout: 0, ...options });
  fs.closeSync(fd);
  fs.closeSync(journalFd);
  return db;
}

// The same, with the caller keeping its descriptors until `close`: a caller that closes a
// descriptor of the file drops every POSIX lock the process holds on it, so it must not while
// another connection of the process may hold one.
function openKept(f) {
  const fd = fs.openSync(f.db, O_RDWR);
  const journalFd = fs.openSync(f.journal, O_RDWR | O_CREAT);
  return {
    db: host.open(addon, 'x', { fd, journalFd, timeout: 0 }),
    close: () => { fs.closeSync(fd); fs.closeSync(journalFd); },
  };
}

const rows = (db, sql) => host.all(db, sql);
// Makes table t(x) and closes the connection, so that the next open starts a new inode.
const create = (f) => {
  const db = openFd(f);
  db.exec('CREATE TABLE t(x)');
  db.close();
};
const count = (db) => rows(db, 'SELECT count(*) AS n FROM t')[0].n;
const isBusy = (e) => e.code === 'SQLITE_BUSY';
const fdsOn = (file) => host.openFds().filter((fd) => {
  try { return fs.readlinkSync(`/proc/self/fd/${fd}`) === file; } catch { return false; }
}).length;

const { locksOf, until } = host;
const holds = (pid, file, type, byte) =>
  locksOf(pid, file).some((l) => l.type === type && l.start <= byte && byte <= l.end);
const OWN = process.pid;

// A second process that runs `setup` on a connection, holds what it took until told to go on,
// then runs `finish` and exits. `how` opens the connection: 'path' or 'fd'.
// Second processes still running; a test that fails while one holds its locks must not leave
// it waiting for input, which would keep this file from ending.
const children = new Set();
after(() => { for (const child of children) child.kill('SIGKILL'); });
function track(child) {
  children.add(child);
  child.once('exit', () => children.delete(child));
  return child;
}

async function nodeHolder(f, how, setup, finish) {
  // A writer by path keeps the journal file in place (TRUNCATE): in DELETE mode it would unlink
  // the file that descriptor connections hold, which they then refuse as replaced.
  const open = how === 'path'
    ? `host.open(addon, ${JSON.stringify(f.db)}, { timeout: 0 }); db.exec('PRAGMA journal_mode = TRUNCATE')`
    : `host.open(addon, 'x', { timeout: 0, fd: fs.openSync(${JSON.stringify(f.db)}, fs.constants.O_RDWR),
         journalFd: fs.openSync(${JSON.stringify(f.journal)}, fs.constants.O_RDWR | fs.constants.O_CREAT) })`;
  const child = track(spawn(process.execPath, ['-e', `
    const fs = require('node:fs');
    const host = require(${HOST});
    const addon = host.load();
    let db;
    db = ${open};
    db.exec(${JSON.stringify(setup)});
    process.stdout.write('held\\n');
    process.stdin.once('data', () => {
      db.exec(${JSON.stringify(finish)});
      db.close();
      process.exit(0);
    });`], { stdio: ['pipe', 'pipe', 'inherit'] }));
  await new Promise((resolve, reject) => {
    child.stdout.once('data', resolve);
    child.once('exit', (code) => reject(new Error(`holder exited early with ${code}`)));
  });
  return release(child);
}

// The sqlite3 program holding the locks that `sql` leaves it with; seen through /proc/locks.
async function cliHolder(f, sql, type, byte) {
  const child = track(spawn('sqlite3', [f.db], { stdio: ['pipe', 'ignore', 'inherit'] }));
  child.stdin.write(`.timeout 5000\nPRAGMA journal_mode = TRUNCATE; ${sql}\n`);
  await until(() => holds(child.pid, f.db, type, byte), `the sqlite3 program to hold ${type} at ${byte}`);
  return release(child, 'COMMIT;\n.quit\n');
}

function release(child, input = 'go\n') {
  const done = new Promise((resolve) => child.once('exit', resolve));
  return { pid: child.pid, finish: async () => { child.stdin.end(input); assert.equal(await done, 0); } };
}

// One statement in a second process, without waiting for locks; its exit status and output.
function cli(f, sql) {
  return spawnSync('sqlite3', ['-cmd', '.timeout 0', f.db, sql], { encoding: 'utf8' });
}

describe('two descriptor connections of one process on one file', () => {
  it('keep two writers apart: the second BEGIN IMMEDIATE is busy and no commit is lost', () => {
    const f = files();
    const a = openFd(f);
    const b = openFd(f);
    a.exec('CREATE TABLE t(who)');
    a.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES ('a')");
    assert.throws(() => b.exec('BEGIN IMMEDIATE'), isBusy);
    a.exec('COMMIT');
    b.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES ('b'); COMMIT");
    assert.deepEqual(rows(a, 'SELECT who FROM t ORDER BY who'), [{ who: 'a' }, { who: 'b' }]);
    a.close();
    b.close();
    const out = cli(f, 'PRAGMA integrity_check; SELECT count(*) FROM t;');
    assert.equal(out.stdout, 'ok\n2\n');
  });

  it('read at the same time, and a writer cannot commit while the other reads', () => {
    const f = files();
    const a = openFd(f);
    const b = openFd(f);
    a.exec('CREATE TABLE t(x); INSERT INTO t VALUES (1)');
    b.exec('BEGIN');
    assert.equal(count(b), 1);  // b holds SHARED now
    assert.equal(count(a), 1);  // and a reads beside it
    assert.throws(() => a.exec('INSERT INTO t VALUES (2)'), isBusy);  // EXCLUSIVE refused
    assert.equal(count(b), 1);
    b.exec('COMMIT');
    a.exec('INSERT INTO t VALUES (2)');
    assert.equal(count(b), 2);
    a.close();
    b.close();
  });

  it('keep new readers out while a writer waits at PENDING for the last reader to go', () => {
    const f = files();
    const a = openFd(f);
    const b = openFd(f);
    const c = openFd(f);
    a.exec('CREATE TABLE t(x)');
    b.exec('BEGIN');
    count(b);
    a.exec('BEGIN; INSERT INTO t VALUES (1)');
    assert.throws(() => a.exec('COMMIT'), isBusy);  // a is left at PENDING
    assert.throws(() => count(c), isBusy);           // so no new reader starts
    b.exec('COMMIT');
    a.exec('COMMIT');
    assert.equal(count(c), 1);
    for (const db of [a, b, c]) db.close();
  });

  it('let a writable connection write after a read-only one opened the file first', () => {
    const f = files();
    create(f);
    const ro = openFd(f, { readonly: true });
    assert.equal(count(ro), 0);
    const rw = openFd(f);
    rw.exec('BEGIN EXCLUSIVE; INSERT INTO t VALUES (1); COMMIT');
    assert.equal(count(ro), 1);
    ro.close();
    rw.close();
  });

  it('keep a reader\'s lock when a writable lock descriptor replaces the read-only one', () => {
    const f = files();
    create(f);
    const ro = openFd(f, { readonly: true });
    ro.exec('BEGIN');
    assert.equal(count(ro), 0);  // SHARED, taken through the read-only descriptor
    const rw = openKept(f);
    assert.notEqual(cli(f, 'BEGIN EXCLUSIVE;').status, 0, 'the reader\'s lock still stands for other processes');
    ro.exec('COMMIT');
    rw.db.exec('BEGIN EXCLUSIVE; INSERT INTO t VALUES (1); COMMIT');
    assert.deepEqual(locksOf(OWN, f.db), [], 'nothing is left on the old descriptor');
    ro.close();
    rw.db.close();
    rw.close();
  });

  it('keep a lock of one connection when the other closes, parking its descriptor until then', () => {
    const f = files();
    const a = openFd(f);
    const b = openFd(f);
    a.exec('CREATE TABLE t(x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1)');
    const during = fdsOn(f.db);
    b.close();
    assert.equal(fdsOn(f.db), during, 'b\'s database descriptor waits while a holds its lock');
    // The lock is really still there for other processes.
    assert.notEqual(cli(f, 'BEGIN IMMEDIATE;').status, 0);
    a.exec('COMMIT');
    assert.equal(fdsOn(f.db), during - 1, 'it is closed exactly when the last lock goes');
    assert.equal(cli(f, 'BEGIN IMMEDIATE; COMMIT;').status, 0);
    a.close();
    assert.equal(fdsOn(f.db), 0);
  });
});

describe('worker threads', () => {
  it('lose no update when four threads increment one counter through descriptors', async () => {
    const { Worker } = require('node:worker_threads');
    const f = files();
    const setup = openFd(f);
    setup.exec('CREATE TABLE c(n); INSERT INTO c VALUES (0)');
    setup.close();
    const source = `
      const { workerData } = require('node:worker_threads');
      const fs = require('node:fs');
      const host = require(workerData.host);
      const addon = host.load();
      const fd = fs.openSync(workerData.db, fs.constants.O_RDWR);
      const journalFd = fs.openSync(workerData.journal, fs.constants.O_RDWR);
      // The busy timeout only guards against a hang: four threads take turns on one lock, and
      // on a loaded machine a thread can wait long for its turn.
      const db = host.open(addon, 'x', { fd, journalFd, timeout: 120000 });
      for (let i = 0; i < 50; i++) {
        db.exec('BEGIN IMMEDIATE');
        const n = host.all(db, 'SELECT n FROM c')[0].n;
        db.exec('UPDATE c SET n = ' + (n + 1) + '; COMMIT');
      }
      db.close();`;
    await Promise.all(Array.from({ length: 4 }, () => new Promise((resolve, reject) => {
      const w = new Worker(source, { eval: true, workerData: { host: require.resolve('./host.js'), ...f } });
      w.on('error', reject);
      w.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`worker exited with ${code}`))));
    })));
    const db = host.open(addon, f.db, { readonly: true });
    assert.equal(rows(db, 'SELECT n FROM c')[0].n, 200);
    db.close();
  });

  // Node closes the descriptors that a worker thread opened when that thread ends, and any close
  // of a descriptor of the file drops every lock of the process on it: a connection of another
  // thread then writes without a lock while other processes write too (lost commits). A worker
  // that only borrows descriptors opened by a thread that lives on leaves the locks alone.
  for (const { opener, kept } of [{ opener: 'the worker itself', kept: false },
                                  { opener: 'the main thread', kept: true }]) {
    it(`the process ${kept ? 'keeps' : 'loses'} its RESERVED lock when a worker ends whose descriptors ` +
       `${opener} opened`, async () => {
      const { Worker } = require('node:worker_threads');
      const f = files();
      create(f);
      const a = openKept(f);
      a.db.exec('BEGIN IMMEDIATE');
      assert.ok(holds(OWN, f.db, 'WRITE', RESERVED_BYTE));
      const handed = kept ? { fd: fs.openSync(f.db, O_RDWR), journalFd: fs.openSync(f.journal, O_RDWR) } : {};
      const source = `
        const { workerData } = require('node:worker_threads');
        const fs = require('node:fs');
        const host = require(workerData.host);
        const addon = host.load();
        const fd = workerData.fd ?? fs.openSync(workerData.db, fs.constants.O_RDWR);
        const journalFd = workerData.journalFd ?? fs.openSync(workerData.journal, fs.constants.O_RDWR);
        const db = host.open(addon, 'x', { fd, journalFd, timeout: 0 });
        host.all(db, 'SELECT count(*) FROM t');
        db.close();`;
      await new Promise((resolve, reject) => {
        const w = new Worker(source, { eval: true, workerData: { host: require.resolve('./host.js'), ...f, ...handed } });
        w.on('error', reject);
        w.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`worker exited with ${code}`))));
      });
      assert.equal(holds(OWN, f.db, 'WRITE', RESERVED_BYTE), kept);
      a.db.exec('ROLLBACK');
      a.db.close();
      a.close();
      if (kept) {
        fs.closeSync(handed.fd);
        fs.closeSync(handed.journalFd);
      }
    });
  }
});

describe('against another process', () => {
  for (const how of ['path', 'fd']) {
    it(`a second Node process (${how}) cannot write while a descriptor connection holds RESERVED`, async () => {
      const f = files();
      const a = openFd(f);
      a.exec("CREATE TABLE t(who); BEGIN IMMEDIATE; INSERT INTO t VALUES ('parent')");
      const open = how === 'path' ? `host.open(addon, ${JSON.stringify(f.db)}, { timeout: 0 })`
        : `host.open(addon, 'x', { timeout: 0, fd: fs.openSync(${JSON.stringify(f.db)}, 2),
                                   journalFd: fs.openSync(${JSON.stringify(f.journal)}, 2) })`;
      const child = spawnSync(process.execPath, ['-e', `
        const fs = require('node:fs');
        const host = require(${HOST});
        const addon = host.load();
        const db = ${open};
        try { db.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES ('child'); COMMIT"); console.log('wrote'); }
        catch (e) { console.log(e.code); }`], { encoding: 'utf8' });
      assert.equal(child.stdout.trim(), 'SQLITE_BUSY', child.stderr);
      a.exec('COMMIT');
      assert.deepEqual(rows(a, 'SELECT who FROM t'), [{ who: 'parent' }]);
      a.close();
    });

    it(`a descriptor connection cannot write while a second Node process (${how}) holds RESERVED, and ` +
       'loses none of its rows', async () => {
      const f = files();
      const a = openFd(f);
      a.exec('CREATE TABLE t(who)');
      const other = await nodeHolder(f, how, "BEGIN IMMEDIATE; INSERT INTO t VALUES ('child')", 'COMMIT');
      assert.throws(() => a.exec('BEGIN IMMEDIATE'), isBusy);
      await other.finish();
      a.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES ('parent'); COMMIT");
      assert.deepEqual(rows(a, 'SELECT who FROM t ORDER BY who'), [{ who: 'child' }, { who: 'parent' }]);
      a.close();
    });

    it(`a descriptor connection cannot read while a second Node process (${how}) holds EXCLUSIVE`, async () => {
      const f = files();
      openFd(f).exec('CREATE TABLE t(who)');
      const other = await nodeHolder(f, how, "BEGIN EXCLUSIVE; INSERT INTO t VALUES ('child')", 'COMMIT');
      const a = openFd(f);
      assert.throws(() => count(a), isBusy);
      await other.finish();
      assert.equal(count(a), 1);
      a.close();
    });
  }

  it('the sqlite3 program sees RESERVED and EXCLUSIVE of a descriptor connection', () => {
    const f = files();
    const a = openFd(f);
    a.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1); BEGIN IMMEDIATE; INSERT INTO t VALUES (2)");
    assert.ok(holds(OWN, f.db, 'WRITE', RESERVED_BYTE));
    let out = cli(f, 'SELECT count(*) FROM t;');
    assert.equal(out.stdout, '1\n', 'readers go on beside RESERVED');
    out = cli(f, 'INSERT INTO t VALUES (3);');
    assert.match(out.stderr, /database is locked/);
    a.exec('COMMIT; BEGIN EXCLUSIVE');
    out = cli(f, 'SELECT count(*) FROM t;');
    assert.match(out.stderr, /database is locked/);
    a.exec('COMMIT');
    assert.deepEqual(locksOf(OWN, f.db), [], 'every lock is gone after the transaction');
    assert.equal(cli(f, 'SELECT count(*) FROM t;').stdout, '2\n');
    a.close();
  });

  it('a descriptor connection honours RESERVED and EXCLUSIVE of the sqlite3 program', async () => {
    const f = files();
    const a = openFd(f);
    a.exec('CREATE TABLE t(x); INSERT INTO t VALUES (1)');
    let other = await cliHolder(f, 'BEGIN IMMEDIATE; INSERT INTO t VALUES (2);', 'WRITE', RESERVED_BYTE);
    // Once the program's journal is not empty, only the reserved-lock test keeps it from being
    // taken for a hot journal, which would make this read busy. (The lock comes before the write.)
    await until(() => fs.statSync(f.journal).size > 0, 'the program\'s journal');
    assert.equal(count(a), 1);
    assert.throws(() => a.exec('INSERT INTO t VALUES (3)'), isBusy);
    await other.finish();
    other = await cliHolder(f, 'BEGIN EXCLUSIVE;', 'WRITE', PENDING_BYTE);
    assert.throws(() => count(a), isBusy);
    await other.finish();
    assert.equal(count(a), 2);
    a.close();
  });
});

describe('a file deleted or replaced while open', () => {
  const cases = [
    ['the database unlinked', (f) => fs.unlinkSync(f.db)],
    ['the database replaced by rename', (f) => { fs.writeFileSync(`${f.db}.new`, ''); fs.renameSync(`${f.db}.new`, f.db); }],
    ['the journal unlinked', (f) => fs.unlinkSync(f.journal)],
    ['the journal replaced by rename', (f) => {
      fs.writeFileSync(`${f.journal}.new`, ''); fs.renameSync(`${f.journal}.new`, f.journal);
    }],
  ];
  for (const [label, change] of cases) {
    it(`fails the next read transaction with the replacement message and leaves no lock (${label})`, () => {
      const f = files();
      const a = openFd(f);
      a.exec('CREATE TABLE t(x)');
      const ino = fs.statSync(f.db).ino;
      change(f);
      assert.throws(() => count(a), (e) => e.code === 'SQLITE_CANTOPEN' && e.message === REPLACED);
      assert.deepEqual(locksOf(OWN, ino), []);
      a.close();
    });
  }

  it('fails a step up from SHARED once the file was replaced during a read', () => {
    const f = files();
    const a = openFd(f);
    a.exec('CREATE TABLE t(x); BEGIN');
    count(a);
    fs.unlinkSync(f.db);
    assert.throws(() => a.exec('INSERT INTO t VALUES (1)'),
                  (e) => e.code === 'SQLITE_CANTOPEN' && e.message === REPLACED);
    a.exec('ROLLBACK');
    a.close();
  });
});

describe('a file that is one connection\'s database and another\'s journal', () => {
  // Such an open used to succeed, and its first commit truncated the other database to 0
  // bytes without an error for anyone.
  const cases = [
    ['a journal that is an open database', (x, y) => ({ fd: y.db, journalFd: x.db }),
     'Cannot open database because its journal file is a database that is already open'],
    ['a database that is an open database\'s journal', (x) => ({ fd: x.journal, journalFd: `${x.db}-other` }),
     'Cannot open database because the database file is the journal file of a database that is already open'],
    ['a journal that already serves another database', (x, y) => ({ fd: y.db, journalFd: x.journal }),
     'Cannot open database because its journal file is already being used for a different database'],
  ];
  for (const [label, pick, message] of cases) {
    it(`is refused: ${label}`, () => {
      const x = files();
      const y = files();
      const a = openFd(x);
      a.exec('CREATE TABLE t(x); INSERT INTO t VALUES (1)');
      const chosen = pick(x, y);
      const fd = fs.openSync(chosen.fd, O_RDWR);
      const journalFd = fs.openSync(chosen.journalFd, O_RDWR | O_CREAT);
      assert.throws(() => host.open(addon, 'x', { fd, journalFd }),
                    (e) => e.code === 'SQLITE_CANTOPEN' && e.message === message);
      fs.closeSync(fd);
      fs.closeSync(journalFd);
      a.exec('INSERT INTO t VALUES (2)');
      assert.equal(count(a), 2);
      a.close();
      assert.equal(cli(x, 'PRAGMA integrity_check; SELECT count(*) FROM t;').stdout, 'ok\n2\n');
    });
  }
});

describe('a connection by path beside a descriptor connection in one process', () => {
  // SQLite's own unix VFS keeps its locks in a table this VFS cannot see, and POSIX drops every
  // lock a process holds on a file when any of its descriptors of that file is closed.
  const byPath = (f) => {
    const db = host.open(addon, f.db, { timeout: 0 });
    db.exec('PRAGMA journal_mode = TRUNCATE');
    return db;
  };

  for (const first of ['path', 'fd']) {
    it(`keeps the two writers apart (${first} first) and loses no commit`, () => {
      const f = files();
      const p = byPath(f);
      const d = openKept(f);
      p.exec('CREATE TABLE t(who)');
      const [a, b] = first === 'path' ? [p, d.db] : [d.db, p];
      a.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES ('first')");
      assert.throws(() => b.exec('BEGIN IMMEDIATE'), isBusy);
      assert.throws(() => b.exec("INSERT INTO t VALUES ('second')"), isBusy);
      a.exec('COMMIT');
      b.exec("INSERT INTO t VALUES ('second')");
      assert.deepEqual(rows(p, 'SELECT who FROM t ORDER BY who'), [{ who: 'first' }, { who: 'second' }]);
      p.close();
      d.db.close();
      d.close();
    });
  }

  it('keeps the descriptor connection\'s lock when a connection by path on the file closes', () => {
    const f = files();
    const d = openKept(f);
    d.db.exec('CREATE TABLE t(x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1)');
    const p = host.open(addon, f.db, { timeout: 0 });
    p.close();
    assert.notEqual(cli(f, 'BEGIN IMMEDIATE;').status, 0, 'the RESERVED lock is still held');
    d.db.exec('COMMIT');
    d.db.close();
    d.close();
  });

  it('keeps the lock of a connection by path when a descriptor connection on the file closes', () => {
    const f = files();
    const p = byPath(f);
    p.exec('CREATE TABLE t(x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1)');
    const d = openKept(f);
    const withD = fdsOn(f.db);
    d.db.close();
    assert.equal(fdsOn(f.db), withD, 'the closed connection\'s descriptors wait while the path connection holds a lock');
    assert.notEqual(cli(f, 'BEGIN IMMEDIATE;').status, 0, 'the RESERVED lock is still held');
    p.exec('COMMIT');
    assert.equal(fdsOn(f.db), withD - 2, 'and close when its lock goes');
    p.close();
    d.close();
    assert.equal(fdsOn(f.db), 0);
  });

  it('sees the path connection\'s RESERVED lock in its reserved-lock test', () => {
    // With a journal left behind and no RESERVED lock seen, a reader would take the journal for
    // a hot one and try to roll it back, which the writer's SHARED lock makes busy.
    const f = files();
    const p = byPath(f);
    p.exec('CREATE TABLE t(x); INSERT INTO t VALUES (1); BEGIN IMMEDIATE; INSERT INTO t VALUES (2)');
    assert.ok(fs.statSync(f.journal).size > 0);
    const d = openKept(f);
    assert.equal(count(d.db), 1);
    p.exec('COMMIT');
    assert.equal(count(d.db), 2);
    p.close();
    d.db.close();
    d.close();
  });
});
