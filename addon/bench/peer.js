'use strict';
// One timed run of one workload through one JavaScript peer: `addon` (veltra_sqlite3 through the
// test host layer) or `node` (Node's built-in node:sqlite). The C peer is limit.c; the three run
// the same SQL on the same fixture with the same pragmas, so only the binding's cost differs.
//
// Usage: node peer.js PEER WORKLOAD DB_PATH DIVISOR [ADDON_PATH]
// Prints one line: the workload's row count and the nanoseconds of its timed part.

const PRAGMAS = [
  'PRAGMA locking_mode=EXCLUSIVE',
  'PRAGMA auto_vacuum=FULL',
  'PRAGMA journal_mode=WAL',
  'PRAGMA synchronous=OFF',
  'PRAGMA cache_size=-16000',
];
const SCHEMA = 'CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, price REAL NOT NULL, ' +
  'qty INTEGER NOT NULL, note TEXT)';
const INSERT = 'INSERT INTO items (name, price, qty, note) VALUES (?, ?, ?, ?)';
const NOTE = 'odd row with a longer note';

const [peerName, workload, dbPath, divisorText, addonPath] = process.argv.slice(2);
const divisor = Math.max(1, Number(divisorText) || 1);
const sizes = {
  inserts: Math.floor(200000 / divisor),
  lookups: Math.floor(200000 / divisor),
  allRows: 1000,
  allRepeats: Math.max(1, Math.floor(200 / divisor)),
  iterateRows: Math.floor(200000 / divisor),
  transactions: Math.floor(10000 / divisor),
  functionRows: Math.floor(200000 / divisor),
};

// Each peer gives exec(sql) and prepare(sql) -> statement with run/get/all/iterate.
function openAddon() {
  const addon = require('./host.js').load(addonPath);
  const db = new addon.Database(dbPath, dbPath, false, false, false, 5000, undefined, undefined,
                                undefined, undefined);
  return {
    exec: (sql) => db.exec(sql),
    prepare: (sql) => db.prepare(sql, db, false, false),
    close: () => db.close(),
    // Deterministic, fixed argument count, safe integers off: the fastest form of each.
    function: (name, argc, fn) => db.function(fn, name, argc, 0, true, false),
    aggregate: (name, start, step) => db.aggregate(start, step, null, null, name, 1, 0, true, false),
  };
}

function openNode() {
  const { DatabaseSync } = require('node:sqlite');
  const db = new DatabaseSync(dbPath);
  return {
    exec: (sql) => db.exec(sql),
    prepare: (sql) => db.prepare(sql),
    close: () => db.close(),
    function: (name, argc, fn) => db.function(name, { deterministic: true }, fn),
    aggregate: (name, start, step) => db.aggregate(name, { start, step, deterministic: true }),
  };
}

function insertRows(db, count) {
  const insert = db.prepare(INSERT);
  db.exec('BEGIN');
  for (let i = 0; i < count; i++) insert.run(`item-${i}`, i * 0.25, i % 1000, i % 2 ? NOTE : null);
  db.exec('COMMIT');
}

let sink = 0;

const workloads = {
  insert(db) {
    const insert = db.prepare(INSERT);
    const start = process.hrtime.bigint();
    db.exec('BEGIN');
    for (let i = 0; i < sizes.inserts; i++)
      insert.run(`item-${i}`, i * 0.25, i % 1000, i % 2 ? NOTE : null);
    db.exec('COMMIT');
    return [sizes.inserts, process.hrtime.bigint() - start];
  },
  lookup(db) {
    insertRows(db, sizes.lookups);
    const select = db.prepare('SELECT * FROM items WHERE id = ?');
    let x = 12345;
    const start = process.hrtime.bigint();
    for (let i = 0; i < sizes.lookups; i++) {
      x = (Math.imul(x, 1103515245) + 12345) >>> 0;  // the same ids as limit.c
      const row = select.get(((x >>> 8) % sizes.lookups) + 1);
      sink += row.qty;
    }
    return [sizes.lookups, process.hrtime.bigint() - start];
  },
  all(db) {
    insertRows(db, sizes.allRows);
    const select = db.prepare('SELECT * FROM items LIMIT 1000');
    let rows = 0;
    const start = process.hrtime.bigint();
    for (let r = 0; r < sizes.allRepeats; r++) {
      const all = select.all();
      rows += all.length;
      sink += all[all.length - 1].qty;
    }
    return [rows, process.hrtime.bigint() - start];
  },
  iterate(db) {
    insertRows(db, sizes.iterateRows);
    const select = db.prepare('SELECT * FROM items');
    let rows = 0;
    const start = process.hrtime.bigint();
    for (const row of select.iterate()) {
      sink += row.qty;
      rows++;
    }
    return [rows, process.hrtime.bigint() - start];
  },
  transactions(db) {
    const begin = db.prepare('BEGIN');
    const insert = db.prepare(INSERT);
    const commit = db.prepare('COMMIT');
    const start = process.hrtime.bigint();
    for (let i = 0; i < sizes.transactions; i++) {
      begin.run();
      insert.run(`item-${i}`, i * 0.25, i % 1000, i % 2 ? NOTE : null);
      commit.run();
    }
    return [sizes.transactions, process.hrtime.bigint() - start];
  },
};

// BLOB rows: the table of the outside comparison, (id, 20-character name, score, 16-byte blob),
// the blob bound from a Buffer on insert and read back as a Buffer (a Uint8Array from
// node:sqlite). One Buffer is rewritten per row, so the per-row cost is the binding's, not
// the allocation of the argument.
const BLOB_SCHEMA = 'CREATE TABLE things (id INTEGER PRIMARY KEY, name TEXT, score REAL, data BLOB)';
const BLOB_INSERT = 'INSERT INTO things (name, score, data) VALUES (?, ?, ?)';
const blobData = Buffer.alloc(16, 0xab);
const blobName = (i) => `blob-row-${String(i).padStart(11, '0')}`;
function blobOf(i) {
  blobData.writeUInt32LE(i, 0);  // limit.c builds the same bytes
  return blobData;
}

function insertBlobRows(db, count) {
  const insert = db.prepare(BLOB_INSERT);
  db.exec('BEGIN');
  for (let i = 0; i < count; i++) insert.run(blobName(i), i * 0.5, blobOf(i));
  db.exec('COMMIT');
}

const blobWorkloads = {
  'blob-insert'(db) {
    const insert = db.prepare(BLOB_INSERT);
    const start = process.hrtime.bigint();
    db.exec('BEGIN');
    for (let i = 0; i < sizes.inserts; i++) insert.run(blobName(i), i * 0.5, blobOf(i));
    db.exec('COMMIT');
    return [sizes.inserts, process.hrtime.bigint() - start];
  },
  'blob-lookup'(db) {
    insertBlobRows(db, sizes.lookups);
    const select = db.prepare('SELECT * FROM things WHERE id = ?');
    let x = 12345;
    const start = process.hrtime.bigint();
    for (let i = 0; i < sizes.lookups; i++) {
      x = (Math.imul(x, 1103515245) + 12345) >>> 0;
      sink += select.get(((x >>> 8) % sizes.lookups) + 1).data[1];
    }
    return [sizes.lookups, process.hrtime.bigint() - start];
  },
  'blob-all'(db) {
    insertBlobRows(db, sizes.allRows);
    const select = db.prepare('SELECT * FROM things LIMIT 1000');
    let rows = 0;
    const start = process.hrtime.bigint();
    for (let r = 0; r < sizes.allRepeats; r++) {
      const all = select.all();
      rows += all.length;
      sink += all[all.length - 1].data[1];
    }
    return [rows, process.hrtime.bigint() - start];
  },
  'blob-iterate'(db) {
    insertBlobRows(db, sizes.iterateRows);
    const select = db.prepare('SELECT * FROM things');
    let rows = 0;
    const start = process.hrtime.bigint();
    for (const row of select.iterate()) {
      sink += row.data[1];
      rows++;
    }
    return [rows, process.hrtime.bigint() - start];
  },
  'blob-transactions'(db) {
    const begin = db.prepare('BEGIN');
    const insert = db.prepare(BLOB_INSERT);
    const commit = db.prepare('COMMIT');
    const start = process.hrtime.bigint();
    for (let i = 0; i < sizes.transactions; i++) {
      begin.run();
      insert.run(blobName(i), i * 0.5, blobOf(i));
      commit.run();
    }
    return [sizes.transactions, process.hrtime.bigint() - start];
  },
};

// User functions over the items fixture: one call into JavaScript per row, the query itself
// building no row objects (a single sum comes back).
const functionWorkloads = {
  'fn-scalar'(db) {
    insertRows(db, sizes.functionRows);
    db.function('js_add', 2, (price, qty) => price + qty);
    const select = db.prepare('SELECT sum(js_add(price, qty)) AS total FROM items');
    const start = process.hrtime.bigint();
    sink += select.get().total;
    return [sizes.functionRows, process.hrtime.bigint() - start];
  },
  'fn-sum'(db) {
    insertRows(db, sizes.functionRows);
    db.aggregate('js_sum', 0, (total, qty) => total + qty);
    const select = db.prepare('SELECT js_sum(qty) AS total FROM items');
    const start = process.hrtime.bigint();
    sink += select.get().total;
    return [sizes.functionRows, process.hrtime.bigint() - start];
  },
};

const open = { addon: openAddon, node: openNode }[peerName];
const run = workloads[workload] ?? blobWorkloads[workload] ?? functionWorkloads[workload];
if (!open || !run) {
  console.error(`peer.js: unknown peer ${peerName} or workload ${workload}`);
  process.exit(2);
}
const db = open();
for (const pragma of PRAGMAS) db.exec(pragma);
db.exec(SCHEMA);
db.exec(BLOB_SCHEMA);
const [rows, ns] = run(db);
db.close();
if (Number.isNaN(sink)) console.error('unreachable');
console.log(`${rows} ${ns}`);
