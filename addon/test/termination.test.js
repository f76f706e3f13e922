'use strict';
// JavaScript stopped while the addon is inside a call into it: a `vm` timeout on this thread,
// worker.terminate() and process.exit() in workers, for every kind of path from native code into
// JavaScript. The environment that is stopped must end alone, with no process abort, and a
// connection of a surviving environment must still work.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const vm = require('node:vm');
const { Worker } = require('node:worker_threads');
const host = require('./host.js');
const { kinds, initialize } = require('./fixtures/hang.js');

const addon = host.load();
const TERMINATIONS = 5;

const workerSource = `
  const { parentPort, workerData } = require('node:worker_threads');
  const host = require(workerData.host);
  const { kinds } = require(workerData.hang);
  const addon = host.load();
  const [, make] = kinds.find(([name]) => name === workerData.kind);
  const hang = workerData.exit
    ? () => { parentPort.postMessage('inside'); process.exit(3); }
    : () => { parentPort.postMessage('inside'); for (;;); };
  const { run } = make(addon, hang);
  run();
  parentPort.postMessage('returned');
`;

function startWorker(kind, exit) {
  return new Worker(workerSource, {
    eval: true,
    workerData: { kind, exit, host: path.join(__dirname, 'host.js'), hang: path.join(__dirname, 'fixtures', 'hang.js') },
  });
}

// Resolves with the first message, or rejects when the worker fails before sending one.
function firstMessage(worker) {
  return new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
    worker.once('exit', (code) => reject(new Error(`worker exited with ${code} before reaching JavaScript`)));
  });
}

describe('a vm timeout inside a call into JavaScript', () => {
  for (const [name, make] of kinds) {
    it(`from ${name} ends the script alone and leaves the connection usable`, () => {
      const { db, run } = make(addon, () => { for (;;); });
      try {
        assert.throws(() => vm.runInNewContext('run()', { run }, { timeout: 20 }), { code: 'ERR_SCRIPT_EXECUTION_TIMEOUT' });
      } finally {
        // `finally` blocks of the interrupted script did not run.
        initialize(addon, {});
      }
      assert.equal(db.open, true);
      assert.deepStrictEqual(db.prepare('SELECT 2 AS b', db, false, false).raw().get(), [2]);
      assert.deepStrictEqual(db.prepare('SELECT 3 AS c', db, false, false).all(), [{ c: 3 }]);
    });
  }
});

describe('a worker stopped inside a call into JavaScript', () => {
  for (const [name] of kinds) {
    it(`from ${name}, by worker.terminate() ${TERMINATIONS} times and by process.exit(), ends only the worker`, async () => {
      for (let i = 0; i < TERMINATIONS; i++) {
        const worker = startWorker(name, false);
        assert.equal(await firstMessage(worker), 'inside');
        assert.equal(await worker.terminate(), 1);
      }
      const exiting = startWorker(name, true);
      const code = await new Promise((resolve) => exiting.once('exit', resolve));
      assert.equal(code, 3);
      // This environment's connections still work.
      const db = host.open(addon, ':memory:');
      assert.deepStrictEqual(db.prepare('SELECT 1 AS a', db, false, false).get(), { a: 1 });
    });
  }
});
