'use strict';
// The descriptor VFS seen from outside its own opens: names it serves only inside a descriptor
// open, other names it hands to the base VFS, and the age of the error texts it records.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const host = require('./host.js');

const addon = host.load();
const { O_RDWR, O_CREAT } = fs.constants;
const REPLACED = 'The database file or its journal file was deleted or replaced while the database was open ' +
  '(the database must be reopened)';

function descriptorDatabase(dir = host.tempDir()) {
  const file = path.join(dir, 'main.db');
  const fd = fs.openSync(file, O_RDWR | O_CREAT);
  const journalFd = fs.openSync(path.join(dir, 'main.fd-journal'), O_RDWR | O_CREAT);
  const db = host.open(addon, 'ignored', { fd, journalFd });
  return { dir, file, db, name: host.all(db, 'PRAGMA database_list')[0].file };
}

describe('descriptor names opened by path', () => {
  const { db, name } = descriptorDatabase();
  const cases = [
    ['the name of an open descriptor database', name],
    ['a descriptor name never given out', 'fd:99:123456'],
  ];
  for (const [label, target] of cases) {
    it(`refuses ${label} with SQLITE_CANTOPEN`, () => {
      assert.throws(() => host.open(addon, `file:${target}?vfs=veltra-sqlite3-fd`),
                    (e) => e instanceof host.SqliteError && e.code === 'SQLITE_CANTOPEN');
    });
  }

  it('leaves the descriptor database working', () => {
    db.exec('CREATE TABLE t(a); INSERT INTO t VALUES (1)');
    assert.deepEqual(host.all(db, 'SELECT a FROM t'), [{ a: 1 }]);
  });
});

describe('other names through the descriptor VFS', () => {
  it('go to the base VFS: a file by path with its journal, temporary tables and the clock', () => {
    const dir = host.tempDir();
    const file = path.join(dir, 'plain.db');
    const db = host.open(addon, `file:${file}?vfs=veltra-sqlite3-fd`);
    db.exec(`CREATE TABLE t(a); BEGIN; INSERT INTO t VALUES (1); COMMIT;
             CREATE TEMP TABLE big(b); INSERT INTO big SELECT randomblob(200000) FROM (SELECT 1 UNION SELECT 2)`);
    assert.deepEqual(host.all(db, "SELECT count(*) AS n, julianday('now') > 2451545 AS now FROM big"), [{ n: 2, now: 1 }]);
    db.close();
    assert.deepEqual(fs.readdirSync(dir), ['plain.db'], 'the journal was deleted through the base VFS');
    const again = host.open(addon, file, { readonly: true });
    assert.deepEqual(host.all(again, 'SELECT a FROM t'), [{ a: 1 }]);
    again.close();
  });

  it('serve the temporary tables of a descriptor connection', () => {
    const { db } = descriptorDatabase();
    db.exec('CREATE TEMP TABLE scratch(a); INSERT INTO scratch SELECT randomblob(200000) FROM (SELECT 1 UNION SELECT 2)');
    assert.deepEqual(host.all(db, 'SELECT count(*) AS n FROM temp.scratch'), [{ n: 2 }]);
    db.close();
  });
});

describe('an error text recorded by the VFS', () => {
  // serialize() reads the database without advancing the operation counter and reports no SQLite
  // error, so the text it makes the VFS record belongs to no failure that is ever reported.
  it('recorded during an earlier operation is not shown for a later failure with the same code', () => {
    const { db, file } = descriptorDatabase();
    db.exec('CREATE TABLE t(a)');
    fs.unlinkSync(file);
    assert.throws(() => db.serialize('main'), { name: 'Error', message: 'Out of memory' });
    const missing = path.join(host.tempDir(), 'no', 'such', 'folder.db');
    assert.throws(() => db.exec(`ATTACH ${JSON.stringify(missing)} AS other`),
                  (e) => e.code === 'SQLITE_CANTOPEN' && e.message === `unable to open database: ${missing}`);
    // A failure of the operation that records it does carry it.
    assert.throws(() => db.exec('SELECT * FROM t'), (e) => e.code === 'SQLITE_CANTOPEN' && e.message === REPLACED);
    db.close();
  });
});

describe('the number in a descriptor name', () => {
  it('is not taken by an open that the descriptor checks refuse', () => {
    const out = spawnSync(process.execPath, ['-e', `
      const fs = require('node:fs');
      const host = require(${JSON.stringify(require.resolve('./host.js'))});
      const addon = host.load();
      const dir = host.tempDir();
      const open = (name, flags) => fs.openSync(dir + '/' + name, flags | fs.constants.O_CREAT);
      const { O_RDWR, O_WRONLY } = fs.constants;
      const journalFd = open('j', O_RDWR);
      try { host.open(addon, 'x', { fd: open('w.db', O_WRONLY), journalFd }); } catch (e) { console.log(e.message); }
      const fd = open('a.db', O_RDWR);
      const db = host.open(addon, 'x', { fd, journalFd });
      console.log(host.all(db, 'PRAGMA database_list')[0].file === 'fd:' + fd + ':0');`], { encoding: 'utf8' });
    assert.equal(out.status, 0, out.stderr);
    assert.deepEqual(out.stdout.trim().split('\n'),
                     ['Cannot open database because the database file descriptor was not opened for reading', 'true']);
  });
});

describe('transactions over the main database and another one', () => {
  // Only a second database with a journal of its own needs a super-journal, which a descriptor
  // connection refuses; these commit.
  const cases = [
    ['a temporary table', 'CREATE TEMP TABLE other(b)', 'temp.other'],
    ['an attached in-memory database', "ATTACH ':memory:' AS mem; CREATE TABLE mem.other(b)", 'mem.other'],
  ];
  for (const [label, setUp, other] of cases) {
    it(`commit when the other one is ${label}`, () => {
      const { db, dir } = descriptorDatabase();
      db.exec(`CREATE TABLE t(a); ${setUp}`);
      db.exec(`BEGIN; INSERT INTO t VALUES (1); INSERT INTO ${other} VALUES (2); COMMIT`);
      assert.deepEqual(host.all(db, `SELECT (SELECT count(*) FROM t) AS main, (SELECT count(*) FROM ${other}) AS other`),
                       [{ main: 1, other: 1 }]);
      assert.equal(fs.statSync(path.join(dir, 'main.fd-journal')).size, 0);
      db.close();
    });
  }
});

describe('descriptor arguments', () => {
  // A number as fd chooses descriptor mode; both numbers must then be non-negative 32-bit integers.
  const message = 'Expected file descriptors to be non-negative 32-bit integers';
  const cases = [
    ['fd -0', -0, 0],
    ['fd 2^31', 2 ** 31, 0],
    ['fd NaN', NaN, 0],
    ['journalFd -0', 0, -0],
    ['journalFd as a string', 0, '1'],
    ['journalFd null', 0, null],
    ['journalFd undefined', 0, undefined],
    ['journalFd as a BigInt', 0, 1n],
  ];
  for (const [label, fd, journalFd] of cases) {
    it(`refuses ${label}`, () => {
      assert.throws(() => host.open(addon, ':memory:', { fd, journalFd }), { name: 'TypeError', message });
    });
  }

  it('takes an fd that is not a number, even an object, as path mode', () => {
    for (const fd of ['3', 3n, { valueOf: () => 3 }]) host.open(addon, ':memory:', { fd, journalFd: -1 }).close();
  });
});
