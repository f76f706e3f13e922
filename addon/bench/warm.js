'use strict';
// User functions warm: one process per peer and round runs each query many times over an
// in-memory table of 200,000 rows and keeps the median time per row, so the JavaScript functions
// are compiled and the calls into them are as cheap as they get. bench.js times the same
// functions in a query run once by a fresh process; this is the other end. A benchmark, never a
// test: it fails only when a run fails.
//
// Usage: node warm.js [--build DIR] [--rounds N] [--repeats N] [--cpu N] [--divisor N]
//                     [--only q1,q2] [--markdown]
//   --build    the build folder holding addon/veltra_sqlite3.node (default: $KORVANE_BUILD_DIR,
//              else build/ at the top of the repository)
//   --rounds   processes per peer and query, the peers alternating (default 3); the table shows
//              the median of their medians
//   --repeats  runs of the query per process (default 21), the first compiling the functions
//   --cpu      the CPU every process is pinned to with taskset (default: the last one)
//   --divisor  divides the number of rows (a smoke run uses a large one)
//   --only     some of: scalar, sum, group, window
//   --markdown prints only the table, under the line naming the commit it was measured on

const { execFileSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');

// [name, label, SQL, goal as a multiple of node:sqlite's speed]. Every query returns one value,
// so its time is the calls into JavaScript and SQLite's loop around them.
const QUERIES = [
  ['scalar', 'scalar `js_add(price, qty)`', 'SELECT sum(js_add(price, qty)) AS total FROM items', 0.85],
  ['sum', 'aggregate `js_sum(qty)`, one group', 'SELECT js_sum(qty) AS total FROM items', 0.65],
  ['group', 'aggregate per group (`GROUP BY id % 100`)',
   'SELECT sum(t) AS total FROM (SELECT js_sum(qty) AS t FROM items GROUP BY id % 100)', 0.65],
  ['window', 'window aggregate with an inverse (3-row frame)',
   'SELECT sum(t) AS total FROM (SELECT js_wsum(qty) OVER (ORDER BY id ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) ' +
   'AS t FROM items)', 0.65],
];
const PEERS = ['addon', 'node'];

// One process: `child PEER QUERY ROWS REPEATS ADDON_PATH`; prints the median ns per row.
function child([peer, query, rowsText, repeatsText, addonPath]) {
  const rows = Number(rowsText);
  const repeats = Number(repeatsText);
  let db;
  if (peer === 'addon') {
    const addon = require('./host.js').load(addonPath);
    const d = new addon.Database(':memory:', ':memory:', true, false, false, 5000, undefined, undefined, undefined,
                                 undefined);
    db = {
      exec: (sql) => d.exec(sql),
      prepare: (sql) => d.prepare(sql, d, false, false),
      // Deterministic, fixed argument count, safe integers off: the fastest form of each.
      function: (name, fn) => d.function(fn, name, fn.length, 0, true, false),
      aggregate: (name, step, inverse) => d.aggregate(0, step, inverse ?? null, null, name, 1, 0, true, false),
    };
  } else {
    const { DatabaseSync } = require('node:sqlite');
    const d = new DatabaseSync(':memory:');
    db = {
      exec: (sql) => d.exec(sql),
      prepare: (sql) => d.prepare(sql),
      function: (name, fn) => d.function(name, { deterministic: true }, fn),
      aggregate: (name, step, inverse) => d.aggregate(name, { start: 0, step, inverse, deterministic: true }),
    };
  }
  db.exec('CREATE TABLE items (id INTEGER PRIMARY KEY, price REAL, qty INTEGER)');
  db.exec(`WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < ${rows}) ` +
          'INSERT INTO items (price, qty) SELECT i * 0.25, i % 1000 FROM s');
  db.function('js_add', (price, qty) => price + qty);
  db.aggregate('js_sum', (total, qty) => total + qty);
  db.aggregate('js_wsum', (total, qty) => total + qty, (total, qty) => total - qty);
  const select = db.prepare(QUERIES.find(([name]) => name === query)[2]);
  const times = [];
  let sink = 0;
  for (let r = 0; r < repeats; r++) {
    const start = process.hrtime.bigint();
    sink += select.get().total;
    times.push(Number(process.hrtime.bigint() - start) / rows);
  }
  if (Number.isNaN(sink)) console.error('unreachable');
  console.log(median(times));
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function main() {
  const { measuredCommit, parseOptions, pinning } = require('./runs.js');
  const top = path.resolve(__dirname, '..', '..');
  const options = parseOptions('warm.js', { build: process.env.KORVANE_BUILD_DIR || path.join(top, 'build'),
                                            rounds: 3, repeats: 21, cpu: null, divisor: 1, only: null,
                                            markdown: false });
  const addonPath = path.join(path.resolve(options.build), 'addon', 'veltra_sqlite3.node');
  const rounds = Math.max(1, Number(options.rounds));
  const repeats = Math.max(1, Number(options.repeats));
  const rows = Math.max(1, Math.floor(200000 / Math.max(1, Number(options.divisor))));
  const queries = QUERIES.filter(([name]) => !options.only || options.only.split(',').includes(name));
  if (queries.length === 0) {
    console.error(`warm.js: no query among ${options.only}`);
    process.exit(2);
  }
  const { cpu, pin } = pinning(options.cpu);
  // Read before the runs: what is measured is what ./run has just built from this tree.
  const commit = measuredCommit();

  const samples = {};
  for (let round = 0; round < rounds; round++) {
    for (const [query] of queries) {
      for (let k = 0; k < PEERS.length; k++) {
        const peer = PEERS[(round + k) % PEERS.length];
        const argv = [...pin, process.execPath, __filename, 'child', peer, query, String(rows), String(repeats),
                      addonPath];
        const out = execFileSync(argv[0], argv.slice(1), { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
        const ns = Number(out.trim());
        if (!(ns > 0)) throw new Error(`${peer} ${query}: unexpected output ${out}`);
        ((samples[query] ??= {})[peer] ??= []).push(ns);
      }
    }
  }

  const conditions = `Node ${process.version}, ${rows.toLocaleString('en-US')} rows in memory, ` +
    `${repeats} runs of the query per process, median of ${rounds} processes per peer, ` +
    `pinned to CPU ${pin.length ? cpu : 'none (taskset missing)'} of ${os.cpus().length}`;
  console.log(`${options.markdown ? 'User functions warm' : 'Warm'}, measured on ${commit} (${conditions}):\n`);
  console.log('| query | addon ns/row | node:sqlite ns/row | addon / node:sqlite | goal |');
  console.log('|---|---:|---:|---:|---:|');
  const misses = [];
  for (const [query, label, , goal] of queries) {
    const addon = median(samples[query].addon);
    const node = median(samples[query].node);
    console.log(`| ${label} | ${addon.toFixed(1)} | ${node.toFixed(1)} | ${(node / addon).toFixed(2)}x | ` +
                `${goal.toFixed(2)}x |`);
    if (node / addon < goal) misses.push(`${query}: below ${goal.toFixed(2)}x node:sqlite`);
  }
  if (!options.markdown) {
    console.log('');
    console.log(misses.length ? `Goals missed: ${misses.join('; ')}` : 'All goals met (against node:sqlite).');
  }
}

if (process.argv[2] === 'child') {
  child(process.argv.slice(3));
} else {
  main();
}
