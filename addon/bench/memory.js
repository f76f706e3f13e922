'use strict';
// Peak resident memory, each figure a fresh process pinned to one CPU: all() and iteration over
// the BLOB rows of peer.js for the addon and node:sqlite at two row counts, and two loops of the
// addon that hold native memory V8 cannot see by itself (serialize() of a 20 MB database,
// connections opened from 20 MB images and dropped without close()). A benchmark, never a
// test: it fails only when a run fails.
//
// Usage: node memory.js [--build DIR] [--cpu N] [--divisor N]
//   --divisor  divides the row counts, the image size and the loop counts (a smoke run)

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { measuredCommit, parseOptions, pinning } = require('./runs.js');

const PRAGMAS = ['locking_mode=EXCLUSIVE', 'auto_vacuum=FULL', 'journal_mode=WAL', 'synchronous=OFF',
  'cache_size=-16000'];
const BLOB_SCHEMA = 'CREATE TABLE things (id INTEGER PRIMARY KEY, name TEXT, score REAL, data BLOB)';

function openAddon(addonPath, file, image) {
  const addon = require('./host.js').load(addonPath);
  const db = new addon.Database(file, file, false, false, false, 5000, undefined, image, undefined, undefined);
  return { db, prepare: (sql) => db.prepare(sql, db, false, false), addon };
}

function openNode(file) {
  const { DatabaseSync } = require('node:sqlite');
  const db = new DatabaseSync(file);
  return { db, prepare: (sql) => db.prepare(sql) };
}

const mb = (kb) => kb / 1024;
const peakMb = () => mb(process.resourceUsage().maxRSS);

// One measurement in this process; prints the peak resident memory in MB.
async function child([what, peer, file, count, addonPath]) {
  const n = Number(count);
  if (what === 'fixture') {
    const { db, prepare } = openAddon(addonPath, file);
    for (const p of PRAGMAS) db.exec(`PRAGMA ${p}`);
    db.exec(BLOB_SCHEMA);
    const insert = prepare('INSERT INTO things (name, score, data) VALUES (?, ?, ?)');
    const data = Buffer.alloc(16, 0xab);
    db.exec('BEGIN');
    for (let i = 0; i < n; i++) {
      data.writeUInt32LE(i, 0);
      insert.run(`blob-row-${String(i).padStart(11, '0')}`, i * 0.5, data);
    }
    db.exec('COMMIT');
    db.close();
    return;
  }
  if (what === 'all' || what === 'iterate') {
    const { db, prepare } = peer === 'addon' ? openAddon(addonPath, file) : openNode(file);
    for (const p of PRAGMAS) db.exec(`PRAGMA ${p}`);
    const select = prepare('SELECT * FROM things');
    let sink = 0;
    if (what === 'all') {
      const rows = select.all();
      sink += rows.length + rows[rows.length - 1].data[1];
    } else {
      for (const row of select.iterate()) sink += row.data[1];
    }
    db.close();
    console.log(`${peakMb().toFixed(0)} ${sink}`);
    return;
  }
  // The native-memory loops: `n` times, synchronously or yielding to the event loop each time.
  const yielding = peer === 'yield';
  const tick = () => new Promise((resolve) => setImmediate(resolve));
  const { db, addon } = openAddon(addonPath, ':memory:');
  db.exec('CREATE TABLE t (b BLOB)');
  const imageBytes = Number(file);
  db.exec(`WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < ${Math.ceil(imageBytes / 4000)})
           INSERT INTO t SELECT randomblob(4000) FROM s`);
  const image = db.serialize('main');
  let sink = 0;
  for (let i = 0; i < n; i++) {
    if (what === 'serialize') {
      sink += db.serialize('main').length;
    } else {
      const dropped = new addon.Database(':memory:', 'image', true, false, false, 5000, undefined, image,
                                         undefined, undefined);
      sink += dropped.open ? 1 : 0;
    }
    if (yielding) await tick();
  }
  console.log(`${peakMb().toFixed(0)} ${sink} ${mb(image.length / 1024).toFixed(0)}`);
}

function main() {
  const top = path.resolve(__dirname, '..', '..');
  const options = parseOptions('memory.js', { build: process.env.KORVANE_BUILD_DIR || path.join(top, 'build'),
                                              cpu: null, divisor: 1 });
  const divisor = Math.max(1, Number(options.divisor));
  const addonPath = path.join(path.resolve(options.build), 'addon', 'veltra_sqlite3.node');
  const { cpu, pin } = pinning(options.cpu);
  const commit = measuredCommit();  // before the runs, as bench.js does
  const run = (...args) => {
    const argv = [...pin, process.execPath, __filename, '--child', ...args.map(String), addonPath];
    return execFileSync(argv[0], argv.slice(1), { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] })
      .trim().split(/\s+/).map(Number);
  };

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-memory-'));
  const fmt = (n) => Math.round(n).toLocaleString('en-US');
  try {
    console.log(`Measured on ${commit}: Node ${process.version}, peak resident memory (MB) of one fresh ` +
                'process per figure, ' +
                `pinned to CPU ${pin.length ? cpu : 'none'}${divisor > 1 ? `, sizes divided by ${divisor}` : ''}`);
    console.log('');
    console.log('| BLOB rows | addon all() | node:sqlite all() | addon iterate | node:sqlite iterate |');
    console.log('|---:|---:|---:|---:|---:|');
    for (const count of [100000, 1000000].map((c) => Math.floor(c / divisor))) {
      const file = path.join(dir, `rows-${count}.db`);
      run('fixture', 'addon', file, count);
      const cells = [];
      for (const what of ['all', 'iterate']) for (const peer of ['addon', 'node']) cells.push(run(what, peer, file, count)[0]);
      console.log(`| ${fmt(count)} | ${cells.map(fmt).join(' | ')} |`);
      fs.rmSync(file, { force: true });
    }
    const imageBytes = Math.floor(20e6 / divisor);
    const loops = Math.max(2, Math.floor(200 / divisor));
    console.log('');
    console.log(`| addon, ${loops} times, image of ${(imageBytes / 1e6).toFixed(1)} MB | synchronous loop | loop that yields |`);
    console.log('|---|---:|---:|');
    for (const [what, label] of [['serialize', 'serialize()'], ['drop', 'new Database(image) dropped without close()']]) {
      const cells = ['sync', 'yield'].map((mode) => run(what, mode, imageBytes, loops)[0]);
      console.log(`| ${label} | ${cells.map(fmt).join(' | ')} |`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

if (process.argv[2] === '--child') {
  child(process.argv.slice(3)).catch((error) => {
    console.error(error);
    process.exit(1);
  });
} else {
  main();
}
