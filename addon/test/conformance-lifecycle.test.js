'use strict';
// Objects that go away before their connection: statements collected while it stays open, an
// iterator dropped in the middle of its rows, and an environment that ends during an iteration.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');
const { Worker } = require('node:worker_threads');
const host = require('./host.js');

const addon = host.load();
v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');
const BUSY = host.errors.dbBusy;

async function collect() {
  for (let i = 0; i < 5; i++) {
    gc();
    await new Promise((resolve) => setImmediate(resolve));
  }
}

describe('statements collected while their connection is open', () => {
  it('leave the connection and its other statements working, and close cleanly', async () => {
    const db = host.open(addon, ':memory:');
    db.exec('CREATE TABLE t(a); INSERT INTO t VALUES (1), (2)');
    const kept = db.prepare('SELECT a FROM t ORDER BY a', db, false, false).pluck();
    (() => {
      for (let i = 0; i < 200; i++) db.prepare('SELECT a FROM t WHERE a > ?', db, false, false).get(i);
    })();
    await collect();
    assert.deepEqual(kept.all(), [1, 2]);
    db.close();
    assert.equal(kept.busy, false);
    assert.throws(() => kept.all(), host.errors.notOpen);
  });
});

describe('an iterator dropped in the middle of its rows', () => {
  it('leaves its statement locked and the connection counting it', async () => {
    const db = host.open(addon, ':memory:');
    db.exec('CREATE TABLE t(a); INSERT INTO t VALUES (1), (2)');
    const statement = db.prepare('SELECT a FROM t', db, false, false);
    (() => statement.iterate().next())();
    await collect();
    assert.equal(statement.busy, true);
    assert.throws(() => statement.get(), host.errors.stmtBusy);
    assert.throws(() => db.close(), BUSY);
    assert.throws(() => db.exec('SELECT 1'), BUSY);
    db.unsafeMode();
    db.exec('INSERT INTO t VALUES (3)');
    assert.deepEqual(db.prepare('SELECT count(*) AS n FROM t', db, false, false).get(), { n: 3 });
    assert.equal(db.open, true);
  });
});

describe('an environment that ends during an iteration', () => {
  // The worker leaves one iterator in the middle of its rows and drops another; its connections
  // could not be closed from JavaScript, and the environment's clean-up closes them anyway.
  const source = `
    const { workerData } = require('node:worker_threads');
    const fs = require('node:fs');
    const host = require(workerData.host);
    const addon = host.load();
    const fd = fs.openSync(workerData.dir + '/fd.db', fs.constants.O_RDWR | fs.constants.O_CREAT);
    const journalFd = fs.openSync(workerData.dir + '/fd.journal', fs.constants.O_RDWR | fs.constants.O_CREAT);
    const byFd = host.open(addon, 'x', { fd, journalFd });
    fs.closeSync(fd);
    fs.closeSync(journalFd);
    const byPath = host.open(addon, workerData.dir + '/path.db');
    globalThis.keep = [byFd, byPath].map((db) => {
      db.exec('CREATE TABLE t(a); INSERT INTO t VALUES (1), (2)');
      db.prepare('SELECT a FROM t', db, false, false).iterate().next();
      const live = db.prepare('SELECT a FROM t', db, false, false).iterate();
      live.next();
      return live;
    });`;

  it('closes the connections and their files', async () => {
    const dir = host.tempDir();
    await new Promise((resolve, reject) => {
      const worker = new Worker(source, { eval: true, workerData: { dir, host: require.resolve('./host.js') } });
      worker.on('error', reject);
      worker.on('exit', resolve);
    });
    const into = host.openFds().filter((fd) => {
      try { return fs.readlinkSync(`/proc/self/fd/${fd}`).startsWith(dir); } catch { return false; }
    });
    assert.deepEqual(into, []);
    for (const name of ['fd.db', 'path.db']) {
      const db = host.open(addon, path.join(dir, name));
      db.exec('INSERT INTO t VALUES (3)');
      assert.deepEqual(host.all(db, 'SELECT count(*) AS n FROM t'), [{ n: 3 }], name);
      db.close();
    }
  });
});
