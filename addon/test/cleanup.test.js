'use strict';
// What an environment leaves behind when it goes: every connection it opened is closed by the
// module's clean-up hook, whatever its statements and transactions were doing.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');
const { Worker } = require('node:worker_threads');
const host = require('./host.js');

const addon = host.load();
const fdsInto = (dir) => host.openFds().filter((fd) => {
  try { return fs.readlinkSync(`/proc/self/fd/${fd}`).startsWith(dir); } catch { return false; }
});

// The worker opens a connection by path and one from descriptors, leaves a statement and a
// write transaction open on each, and then ends in the way given.
const workerSource = `
  const { workerData, parentPort } = require('node:worker_threads');
  const fs = require('node:fs');
  const host = require(workerData.host);
  const addon = host.load();
  const byPath = host.open(addon, workerData.dir + '/path.db');
  const fd = fs.openSync(workerData.dir + '/fd.db', fs.constants.O_RDWR | fs.constants.O_CREAT);
  const journalFd = fs.openSync(workerData.dir + '/fd.journal', fs.constants.O_RDWR | fs.constants.O_CREAT);
  const byFd = host.open(addon, 'x', { fd, journalFd });
  fs.closeSync(fd);
  fs.closeSync(journalFd);
  const live = [];
  for (const db of [byPath, byFd]) {
    db.exec('CREATE TABLE t(a); INSERT INTO t VALUES (1); BEGIN; INSERT INTO t VALUES (2)');
    live.push(db.prepare('SELECT a FROM t', db, false, false));
  }
  globalThis.keep = live;
  parentPort.postMessage('ready');
  if (workerData.end === 'exit') process.exit(0);
  if (workerData.end === 'throw') throw new Error('worker failed');
  // 'return': the event loop runs dry; 'terminate': the parent stops it from outside.
  if (workerData.end === 'terminate') setInterval(() => {}, 1000);
`;

function runWorker(dir, end) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(workerSource, { eval: true, workerData: { dir, end, host: require.resolve('./host.js') } });
    worker.on('message', () => { if (end === 'terminate') worker.terminate(); });
    worker.on('error', (e) => { if (end !== 'throw') reject(e); });
    worker.on('exit', resolve);
  });
}

describe('a worker that loaded the module', () => {
  for (const end of ['return', 'exit', 'throw', 'terminate']) {
    it(`closes its connections when it ends by ${end}`, async () => {
      const dir = host.tempDir();
      await runWorker(dir, end);
      assert.deepEqual(fdsInto(dir), [], 'every descriptor of both connections is closed');
      for (const [name, options] of [['path.db', {}], ['fd.db', {}]]) {
        const db = host.open(addon, path.join(dir, name), options);
        // The open transaction was rolled back, not left as a hot journal for the next opener.
        assert.deepEqual(host.all(db, 'SELECT a FROM t'), [{ a: 1 }], name);
        db.close();
      }
      assert.equal(fs.statSync(path.join(dir, 'fd.journal')).size, 0);
      assert.ok(!fs.existsSync(path.join(dir, 'path.db-journal')));
    });
  }

  it('leaves the main thread\'s connections alone', async () => {
    const dir = host.tempDir();
    const mine = host.open(addon, path.join(dir, 'mine.db'));
    mine.exec('CREATE TABLE t(a)');
    await runWorker(dir, 'return');
    assert.equal(mine.open, true);
    mine.exec('INSERT INTO t VALUES (1)');
    mine.close();
  });
});

describe('a connection collected while open', () => {
  it('is closed by its finalizer', async () => {
    v8.setFlagsFromString('--expose-gc');
    const gc = vm.runInNewContext('gc');
    const dir = host.tempDir();
    (() => {
      const db = host.open(addon, path.join(dir, 'dropped.db'));
      db.exec('CREATE TABLE t(a); BEGIN; INSERT INTO t VALUES (1)');
      db.prepare('SELECT a FROM t', db, false, false);
    })();
    for (let i = 0; i < 10 && fdsInto(dir).length > 0; i++) {
      gc();
      await new Promise((resolve) => setImmediate(resolve));
    }
    assert.deepEqual(fdsInto(dir), []);
  });
});
