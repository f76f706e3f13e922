'use strict';
// I/O failures under a database opened from descriptors: each case runs in a child process with
// the faultfs library preloaded (fixtures/faultfs.c), which fails chosen pread, pwrite, fsync and
// ftruncate calls on the database or journal file. The connection must report the failure as
// SQLite's error for it, roll the failed transaction back, and go on working on a sound file
// once the fault is gone.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const host = require('./host.js');

const addon = host.load();
const shim = process.env.VELTRA_FAULTFS || path.join(path.dirname(host.modulePath), 'test', 'faultfs.so');
const ROWS = 300;
const root = host.tempDir();

// A database of ROWS rows (some 20 pages) in a fresh folder, and its empty journal.
function fixture() {
  const dir = fs.mkdtempSync(path.join(root, 'case-'));
  const db = path.join(dir, 'main.db');
  const journal = path.join(dir, 'main.fd-journal');
  const fd = fs.openSync(db, 'w+');
  const journalFd = fs.openSync(journal, 'w+');
  const conn = host.open(addon, 'x', { fd, journalFd });
  conn.exec(`CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);
             WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${ROWS})
             INSERT INTO t(b) SELECT printf('row %d %.200c', i, 'x') FROM n;`);
  conn.close();
  fs.closeSync(fd);
  fs.closeSync(journalFd);
  return { dir, db, journal };
}

// Runs one case in a child with faultfs preloaded. A rule is [call, 'db' | 'journal', offset,
// skip, count, action] (see faultfs.c).
function runCase(f, { rules, sql, prepare = [] }) {
  const ids = {};
  for (const which of ['db', 'journal']) {
    const st = fs.statSync(f[which], { bigint: true });
    ids[which] = `${st.dev} ${st.ino}`;
  }
  const config = {
    db: f.db, journal: f.journal, rulesFile: path.join(f.dir, 'faults'), prepare, sql,
    rules: rules.map(([call, which, ...rest]) => `${call} ${ids[which]} ${rest.join(' ')}`),
  };
  const preload = [process.env.LD_PRELOAD, shim].filter(Boolean).join(':');
  const child = spawnSync(process.execPath, [path.join(__dirname, 'fixtures', 'fault-child.js'), JSON.stringify(config)],
                          { encoding: 'utf8', env: { ...process.env, LD_PRELOAD: preload, VELTRA_FAULTS: config.rulesFile } });
  assert.equal(child.status, 0, child.stderr);
  return JSON.parse(child.stdout);
}

const UPDATE = 'UPDATE t SET b = upper(b)';
const ioError = (code) => ({ name: 'SqliteError', code, message: 'disk I/O error' });
const FULL = { name: 'SqliteError', code: 'SQLITE_FULL', message: 'database or disk is full' };
const before = { n: ROWS, upper: 0 };
const updated = { n: ROWS, upper: ROWS };

describe('I/O faults under a descriptor connection', () => {
  // label, rules, prepare, sql, the error the statement raises (null: none), what t then holds
  const cases = [
    ['ENOSPC writing the journal', [['pwrite', 'journal', 0, 0, -1, 'ENOSPC']], [], UPDATE, FULL, before],
    ['EDQUOT writing the journal', [['pwrite', 'journal', 0, 0, -1, 'EDQUOT']], [], UPDATE, FULL, before],
    ['ENOSPC writing the database at commit', [['pwrite', 'db', 0, 0, -1, 'ENOSPC']], [],
     `BEGIN; ${UPDATE}; COMMIT`, FULL, before],
    ['a write that moves no byte', [['pwrite', 'db', 0, 0, -1, 'zero']], [], UPDATE, FULL, before],
    ['EIO writing the database', [['pwrite', 'db', 0, 0, -1, 'EIO']], [], UPDATE, ioError('SQLITE_IOERR_WRITE'),
     before],
    ['EIO on the first page written to the database only', [['pwrite', 'db', 0, 0, 1, 'EIO']], [], UPDATE,
     ioError('SQLITE_IOERR_WRITE'), before],
    ['EIO syncing the journal', [['fsync', 'journal', 0, 0, -1, 'EIO']], [], UPDATE, ioError('SQLITE_IOERR_FSYNC'),
     before],
    ['EIO syncing the database', [['fsync', 'db', 0, 0, -1, 'EIO']], [], UPDATE, ioError('SQLITE_IOERR_FSYNC'), before],
    // SQLite shrinks the file only after the commit point; the error then says that the file
    // kept its free pages at the end, and the deletion stands.
    ['EIO truncating the database as it shrinks, after the commit', [['ftruncate', 'db', 0, 0, -1, 'EIO']], [],
     'DELETE FROM t WHERE a > 10', ioError('SQLITE_IOERR_TRUNCATE'), { n: 10, upper: 0 }],
    ['EIO truncating the journal in journal_mode TRUNCATE', [['ftruncate', 'journal', 0, 0, -1, 'EIO']],
     ['PRAGMA journal_mode = TRUNCATE'], UPDATE, ioError('SQLITE_IOERR_TRUNCATE'), before],
    ['EIO emptying the journal at commit in journal_mode DELETE', [['ftruncate', 'journal', 0, 0, -1, 'EIO']], [],
     UPDATE, ioError('SQLITE_IOERR_DELETE'), before],
    ['EIO reading the database', [['pread', 'db', 4096, 0, -1, 'EIO']], [], UPDATE, ioError('SQLITE_IOERR_READ'),
     before],
    ['reads of at most 100 bytes a call', [['pread', 'db', 0, 0, -1, 'partial:100']], [], UPDATE, null, updated],
    ['writes of at most 100 bytes a call', [['pwrite', 'db', 0, 0, -1, 'partial:100'],
                                            ['pwrite', 'journal', 0, 0, -1, 'partial:100']], [], UPDATE, null, updated],
    ['EINTR on the first read, write, sync and truncate',
     [['pread', 'db', 0, 0, 1, 'EINTR'], ['pwrite', 'db', 0, 0, 1, 'EINTR'], ['pwrite', 'journal', 0, 0, 1, 'EINTR'],
      ['fsync', 'db', 0, 0, 1, 'EINTR'], ['fsync', 'journal', 0, 0, 1, 'EINTR'],
      ['ftruncate', 'journal', 0, 0, 1, 'EINTR']], [], UPDATE, null, updated],
  ];
  for (const [label, rules, prepare, sql, error, content] of cases) {
    it(`survives ${label}`, () => {
      const f = fixture();
      const report = runCase(f, { rules, prepare, sql });
      assert.ok(report.hits.length === rules.length && report.hits.every((n) => n > 0),
                `every rule met a call: ${report.hits}`);
      assert.deepEqual(report.error, error);
      assert.equal(report.inTransaction, false, 'the failed transaction is over');
      assert.equal(report.integrity, 'ok');
      assert.deepEqual(report.content, content, 'what committed before the fault is intact, the rest rolled back');
      assert.equal(report.afterWrite, 1, 'the same connection writes again');
      // The next writer finds no hot journal and the same rows.
      assert.equal(fs.statSync(f.journal).size, 0);
      const byPath = host.open(addon, f.db, { readonly: true });
      assert.equal(host.all(byPath, 'PRAGMA integrity_check')[0].integrity_check, 'ok');
      assert.equal(host.all(byPath, 'SELECT count(*) AS n FROM t')[0].n, content.n + 1);
      byPath.close();
    });
  }
});
