'use strict';
// Nanoseconds per call of single statement methods in long loops: the loops to profile
// (`perf record`, Node's --perf-basic-prof) when a workload of bench.js moves. It prints one
// line per loop and asserts nothing; it is not run by CTest.
//
// Usage: node calls.js ADDON_PATH [LOOP ...] [--calls N]
//   loops: run0 (run() without values), get0 (get() of a constant), run4 (run() binding four
//   values), insert, lookup, cycle5 (get() over five statements in turn), blobget (get() of a
//   row with a 16-byte blob), blobrun (run() binding a name, a number and a 16-byte Buffer);
//   default: all.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { load } = require('./host.js');

const args = process.argv.slice(2);
const callsAt = args.indexOf('--calls');
const calls = callsAt >= 0 ? Number(args.splice(callsAt, 2)[1]) : 1000000;
const [addonPath, ...chosen] = args;
if (!addonPath || !(calls > 0)) {
  console.error('usage: node calls.js ADDON_PATH [LOOP ...] [--calls N]');
  process.exit(2);
}
const addon = load(path.resolve(addonPath));
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-calls-'));
const NOTE = 'odd row with a longer note';
const INSERT = 'INSERT INTO items (name, price, qty, note) VALUES (?, ?, ?, ?)';
let sink = 0;

function open() {
  const file = path.join(dir, `calls-${Math.random().toString(36).slice(2)}.db`);
  const db = new addon.Database(file, file, false, false, false, 5000, undefined, undefined, undefined, undefined);
  for (const pragma of ['locking_mode=EXCLUSIVE', 'auto_vacuum=FULL', 'journal_mode=WAL', 'synchronous=OFF',
    'cache_size=-16000']) {
    db.exec(`PRAGMA ${pragma}`);
  }
  db.exec('CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, price REAL NOT NULL, ' +
          'qty INTEGER NOT NULL, note TEXT)');
  return { db, prepare: (sql) => db.prepare(sql, db, false, false) };
}

// Each loop gets a fresh connection and returns the nanoseconds of its `calls` timed calls.
const LOOPS = {
  run0({ prepare }) {
    const s = prepare('SELECT 1');
    return time(() => { for (let i = 0; i < calls; i++) s.run(); });
  },
  get0({ prepare }) {
    const s = prepare('SELECT 1').pluck();
    return time(() => { for (let i = 0; i < calls; i++) sink += s.get(); });
  },
  run4({ prepare }) {
    const s = prepare('SELECT ?, ?, ?, ?');
    return time(() => { for (let i = 0; i < calls; i++) s.run(`item-${i}`, i * 0.25, i % 1000, i % 2 ? NOTE : null); });
  },
  insert({ db, prepare }) {
    const s = prepare(INSERT);
    db.exec('BEGIN');
    const ns = time(() => { for (let i = 0; i < calls; i++) s.run(`item-${i}`, i * 0.25, i % 1000, i % 2 ? NOTE : null); });
    db.exec('COMMIT');
    return ns;
  },
  lookup({ db, prepare }) {
    const s = prepare(INSERT);
    db.exec('BEGIN');
    for (let i = 0; i < 1000; i++) s.run(`item-${i}`, i * 0.25, i % 1000, i % 2 ? NOTE : null);
    db.exec('COMMIT');
    const select = prepare('SELECT * FROM items WHERE id = ?');
    return time(() => { for (let i = 0; i < calls; i++) sink += select.get((i % 1000) + 1).qty; });
  },
  // BLOB rows (peer.js's `things`): get() of a row with a 16-byte blob, run() binding one.
  blobget({ db, prepare }) {
    db.exec('CREATE TABLE things (id INTEGER PRIMARY KEY, name TEXT, score REAL, data BLOB)');
    const s = prepare('INSERT INTO things (name, score, data) VALUES (?, ?, ?)');
    const data = Buffer.alloc(16, 0xab);
    for (let i = 0; i < 1000; i++) s.run(`blob-row-${String(i).padStart(11, '0')}`, i * 0.5, data);
    const select = prepare('SELECT * FROM things WHERE id = ?');
    return time(() => { for (let i = 0; i < calls; i++) sink += select.get((i % 1000) + 1).data[1]; });
  },
  blobrun({ prepare }) {
    const s = prepare('SELECT ?, ?, ?');
    const data = Buffer.alloc(16, 0xab);
    return time(() => { for (let i = 0; i < calls; i++) s.run('blob-row-00000000001', i * 0.5, data); });
  },
  cycle5({ prepare }) {
    const statements = [0, 1, 2, 3, 4].map((n) => prepare(`SELECT ${n}`).pluck());
    return time(() => { for (let i = 0; i < calls; i++) sink += statements[i % 5].get(); });
  },
};

function time(loop) {
  const start = process.hrtime.bigint();
  loop();
  return Number(process.hrtime.bigint() - start);
}

try {
  for (const name of chosen.length ? chosen : Object.keys(LOOPS)) {
    if (!LOOPS[name]) throw new Error(`unknown loop ${name}`);
    const connection = open();
    const ns = LOOPS[name](connection);
    connection.db.close();
    console.log(`${name.padEnd(8)} ${(ns / calls).toFixed(1).padStart(8)} ns per call`);
  }
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
if (Number.isNaN(sink)) console.error('unreachable');
