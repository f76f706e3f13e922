'use strict';
// Runs the workloads through the three peers (this addon, node:sqlite, the C limit), alternating
// the peers run by run, each run a fresh process on a fresh database file pinned to one CPU, and
// prints a Markdown table of medians and ratios. A benchmark, never a test: it fails only when a
// peer fails to run.
//
// Usage: node bench.js [--build DIR] [--rounds N] [--cpu N] [--divisor N] [--only w1,w2] [--markdown]
//   --build    the build folder holding addon/veltra_sqlite3.node and addon/bench/korvane_bench_limit
//              (default: $KORVANE_BUILD_DIR, else build/ at the top of the repository)
//   --rounds   runs per peer and workload (default 5); the table shows the median
//   --cpu      the CPU every run is pinned to with taskset (default: the last one)
//   --divisor  divides the workload sizes (a smoke run uses a large one)
//   --markdown prints only the tables in the form the READMEs hold them, each under the line that
//              names the commit it was measured on (marked "with uncommitted changes" when addon/
//              differs from that commit)

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { measuredCommit, parseOptions, pinning } = require('./runs.js');

const top = path.resolve(__dirname, '..', '..');
const options = parseOptions('bench.js', { build: process.env.KORVANE_BUILD_DIR || path.join(top, 'build'),
                                           rounds: 5, cpu: null, divisor: 1, only: null,
                                           markdown: false });
const build = path.resolve(options.build);
const rounds = Math.max(1, Number(options.rounds));
const divisor = Math.max(1, Number(options.divisor));
const addonPath = path.join(build, 'addon', 'veltra_sqlite3.node');
const limitPath = path.join(build, 'addon', 'bench', 'korvane_bench_limit');
const peerScript = path.join(__dirname, 'peer.js');

// [name, label, goal as a multiple of node:sqlite's rows per second, or null for none]. Inserts and
// one-row transactions are bounded by the fixed cost of a Node-API call (README: "Where the time
// goes"), user functions by the call into JavaScript. The reads of BLOB rows have no goal: their
// rows report where they stand.
const TABLES = [
  ['Plain rows', [
    ['insert', '200,000 prepared inserts in one transaction', 0.95],
    ['lookup', '200,000 point lookups by primary key (object rows)', 1.3],
    ['all', 'all() of 1,000 rows as objects, 200 times', 1.3],
    ['iterate', 'iterating 200,000 rows as objects', 1.3],
    ['transactions', '10,000 one-row transactions', 0.95],
  ]],
  // The same workloads on rows that carry a 16-byte BLOB (table `things`, peer.js).
  ['BLOB rows', [
    ['blob-insert', 'BLOB rows: 200,000 inserts in one transaction', 0.95],
    ['blob-lookup', 'BLOB rows: 200,000 gets by primary key (object rows)', null],
    ['blob-all', 'BLOB rows: all() of 1,000 rows, 200 times', null],
    ['blob-iterate', 'BLOB rows: iterating 200,000 rows', null],
    ['blob-transactions', 'BLOB rows: 10,000 one-row transactions', 0.95],
  ]],
  // User functions: one call into JavaScript per row (peer.js).
  ['User functions', [
    ['fn-scalar', 'deterministic scalar function of two arguments over 200,000 rows', 0.85],
    ['fn-sum', 'JavaScript sum aggregate over 200,000 rows', 0.65],
  ]],
].map(([title, rows]) => [title, rows.filter(([name]) => !options.only || options.only.split(',').includes(name))])
  .filter(([, rows]) => rows.length > 0);
const WORKLOADS = TABLES.flatMap(([, rows]) => rows);
const PEERS = ['addon', 'node', 'c'];
const PRAGMAS = 'locking_mode=EXCLUSIVE, auto_vacuum=FULL, journal_mode=WAL, synchronous=OFF, ' +
  'cache_size=-16000';

const { cpu, pin } = pinning(options.cpu);
// Read before the runs: what is measured is what ./run has just built from this tree.
const commit = measuredCommit();

function runOnce(peer, workload, dir) {
  const dbPath = path.join(dir, `${peer}-${workload}.db`);
  const command = peer === 'c'
    ? [limitPath, workload, dbPath, String(divisor)]
    : [process.execPath, peerScript, peer, workload, dbPath, String(divisor), addonPath];
  const argv = [...pin, ...command];
  let out;
  try {
    out = execFileSync(argv[0], argv.slice(1), { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
  } finally {
    for (const suffix of ['', '-wal', '-shm', '-journal']) fs.rmSync(dbPath + suffix, { force: true });
  }
  const [rows, ns] = out.trim().split(/\s+/).map(Number);
  if (!(rows > 0) || !(ns > 0)) throw new Error(`${peer} ${workload}: unexpected output ${out}`);
  return { rows, ns };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-bench-'));
const samples = {};
try {
  for (let round = 0; round < rounds; round++) {
    for (const [workload] of WORKLOADS) {
      // Rotate the order of the peers each round so that none always runs first or last.
      for (let k = 0; k < PEERS.length; k++) {
        const peer = PEERS[(round + k) % PEERS.length];
        const { rows, ns } = runOnce(peer, workload, dir);
        ((samples[workload] ??= {})[peer] ??= []).push(rows / (ns / 1e9));
      }
    }
  }
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}

const fmt = (n) => Math.round(n).toLocaleString('en-US');
const ratio = (a, b) => (a / b).toFixed(2) + 'x';
const conditions = `Node ${process.version}, ${rounds} runs per peer and workload, medians, ` +
  `pinned to CPU ${pin.length ? cpu : 'none (taskset missing)'} of ${os.cpus().length}` +
  (divisor > 1 ? `, sizes divided by ${divisor}` : '');
if (!options.markdown) {
  console.log(`SQLite pragmas on every connection: ${PRAGMAS}`);
  console.log(`Measured on ${commit}: ${conditions}`);
}
const misses = [];
for (const [title, rows] of TABLES) {
  console.log('');
  if (options.markdown) console.log(`${title}, measured on ${commit} (${conditions}):\n`);
  console.log('| workload | addon rows/s | node:sqlite rows/s | C rows/s | addon / node:sqlite | addon / C | ' +
              'node:sqlite / C | goal |');
  console.log('|---|---:|---:|---:|---:|---:|---:|---:|');
  for (const [workload, label, goal] of rows) {
    const m = Object.fromEntries(PEERS.map((p) => [p, median(samples[workload][p])]));
    console.log(`| ${label} | ${fmt(m.addon)} | ${fmt(m.node)} | ${fmt(m.c)} | ${ratio(m.addon, m.node)} | ` +
                `${ratio(m.addon, m.c)} | ${ratio(m.node, m.c)} | ${goal === null ? '-' : `${goal.toFixed(2)}x`} |`);
    if (goal !== null && m.addon < goal * m.node) misses.push(`${workload}: below ${goal.toFixed(2)}x node:sqlite`);
    if ((workload === 'insert' || workload === 'lookup') && m.addon < 0.5 * m.c)
      misses.push(`${workload}: more than 2x slower than C`);
  }
}
if (!options.markdown) {
  console.log('');
  console.log(misses.length ? `Goals missed: ${misses.join('; ')}`
    : 'All goals met (the goal column, against node:sqlite; within 2x of C on insert and lookup).');
}
