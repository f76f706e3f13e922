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

// The two tables the workloads run on, with the rows limit.c builds: `items`, and `things`, the
// table of the outside comparison (id, 20-character name, score, 16-byte blob), whose workloads
// are named `blob-*`. Its blob is bound from a Buffer on insert and read back as a Buffer (a
// Uint8Array from node:sqlite); one Buffer is rewritten per row, so the per-row cost is the
// binding's, not the allocation of the argument. Each process runs one workload, so `insertRow`
// and `read` are the only ones their call sites see.
const blobData = Buffer.alloc(16, 0xab);
const ITEMS = {
  name: 'items',
  schema: 'CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, price REAL NOT NULL, ' +
    'qty INTEGER NOT NULL, note TEXT)',
  insert: 'INSERT INTO items (name, price, qty, note) VALUES (?, ?, ?, ?)',
  insertRow: (insert, i) => insert.run(`item-${i}`, i * 0.25, i % 1000, i % 2 ? NOTE : null),
  read: (row) => row.qty,
};
const THINGS = {
  name: 'things',
  schema: 'CREATE TABLE things (id INTEGER PRIMARY KEY, name TEXT, score REAL, data BLOB)',
  insert: 'INSERT INTO things (name, score, data) VALUES (?, ?, ?)',
  insertRow: (insert, i) => {
    blobData.writeUInt32LE(i, 0);  // limit.c builds the same bytes
    return insert.run(`blob-row-${String(i).padStart(11, '0')}`, i * 0.5, blobData);
  },
  read: (row) => row.data[1],
};

function insertRows(db, table, count) {
  const insert = db.prepare(table.insert);
  db.exec('BEGIN');
  for (let i = 0; i < count; i++) table.insertRow(insert, i);
  db.exec('COMMIT');
}

let sink = 0;

// The five workloads of one table.
function workloadsOn(table) {
  return {
    insert(db) {
      const insert = db.prepare(table.insert);
      const start = process.hrtime.bigint();
      db.exec('BEGIN');
      for (let i = 0; i < sizes.inserts; i++) table.insertRow(insert, i);
      db.exec('COMMIT');
      return [sizes.inserts, process.hrtime.bigint() - start];
    },
    lookup(db) {
      insertRows(db, table, sizes.lookups);
      const select = db.prepare(`SELECT * FROM ${table.name} WHERE id = ?`);
      let x = 12345;
      const start = process.hrtime.bigint();
      for (let i = 0; i < sizes.lookups; i++) {
        x = (Math.imul(x, 1103515245) + 12345) >>> 0;  // the same ids as limit.c
        sink += table.read(select.get(((x >>> 8) % sizes.lookups) + 1));
      }
      return [sizes.lookups, process.hrtime.bigint() - start];
    },
    all(db) {
      insertRows(db, table, sizes.allRows);
      const select = db.prepare(`SELECT * FROM ${table.name} LIMIT 1000`);
      let rows = 0;
      const start = process.hrtime.bigint();
      for (let r = 0; r < sizes.allRepeats; r++) {
        const all = select.all();
        rows += all.length;
        sink += table.read(all[all.length - 1]);
      }
      return [rows, process.hrtime.bigint() - start];
    },
    iterate(db) {
      insertRows(db, table, sizes.iterateRows);
      const select = db.prepare(`SELECT * FROM ${table.name}`);
      let rows = 0;
      const start = process.hrtime.bigint();
      for (const row of select.iterate()) {
        sink += table.read(row);
        rows++;
      }
      return [rows, process.hrtime.bigint() - start];
    },
    transactions(db) {
      const begin = db.prepare('BEGIN');
      const insert = db.prepare(table.insert);
      const commit = db.prepare('COMMIT');
      const start = process.hrtime.bigint();
      for (let i = 0; i < sizes.transactions; i++) {
        begin.run();
        table.insertRow(insert, i);
        commit.run();
      }
      return [sizes.transactions, process.hrtime.bigint() - start];
    },
  };
}

// User functions over the items fixture: one call into JavaScript per row, the query itself
// building no row objects (a single sum comes back).
function functionQuery(define, sql) {
  return (db) => {
    insertRows(db, ITEMS, sizes.functionRows);
    define(db);
    const select = db.prepare(sql);
    const start = process.hrtime.bigint();
    sink += select.get().total;
    return [sizes.functionRows, process.hrtime.bigint() - start];
  };
}
const functionWorkloads = {
  'fn-scalar': functionQuery((db) => db.function('js_add', 2, (price, qty) => price + qty),
                             'SELECT sum(js_add(price, qty)) AS total FROM items'),
  'fn-sum': functionQuery((db) => db.aggregate('js_sum', 0, (total, qty) => total + qty),
                          'SELECT js_sum(qty) AS total FROM items'),
};

const open = { addon: openAddon, node: openNode }[peerName];
const workloads = {
  ...workloadsOn(ITEMS),
  ...Object.fromEntries(Object.entries(workloadsOn(THINGS)).map(([name, run]) => [`blob-${name}`, run])),
  ...functionWorkloads,
};
const run = Object.hasOwn(workloads, workload) ? workloads[workload] : undefined;
if (!open || !run) {
  console.error(`peer.js: unknown peer ${peerName} or workload ${workload}`);
  process.exit(2);
}
const db = open();
for (const pragma of PRAGMAS) db.exec(pragma);
db.exec(ITEMS.schema);
db.exec(THINGS.schema);
const [rows, ns] = run(db);
db.close();
if (Number.isNaN(sink)) console.error('unreachable');
console.log(`${rows} ${ns}`);
