'use strict';
// A bounded stress run of the descriptor VFS's locking: writers in several Node processes (each
// with several worker threads, every thread on descriptors of its own) and sqlite3 programs
// write one database file at the same time. Each writer commits `iterations` transactions,
// each inserting one counted row and incrementing a shared counter (a read-modify-write, so a
// lost or overwritten commit shows as a wrong counter). At the end the file must pass
// PRAGMA integrity_check and hold exactly the committed rows. Not a timed test: it measures
// nothing and runs as long as it takes.
//
//   node addon/stress/locking.js [--processes P] [--writers W] [--cli C] [--iterations K]
//                                [--module path/to/veltra_sqlite3.node]
//
// P Node processes with W writer threads each, and C sqlite3 programs; (P * W + C) * K rows.
// Exit code 0 when everything holds, 1 otherwise.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { Worker, isMainThread, workerData } = require('node:worker_threads');

const host = require('../test/host.js');

function options(argv) {
  const o = { processes: 2, writers: 4, cli: 2, iterations: 200, module: null, child: null };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    if (!(key in o)) throw new Error(`unknown option ${argv[i]}`);
    o[key] = key === 'module' || key === 'child' ? argv[i + 1] : Number(argv[i + 1]);
  }
  return o;
}

// One transaction: a counted row and the counter, under a write lock taken up front.
const transaction = (writer, seq) =>
  `BEGIN IMMEDIATE; INSERT INTO rows VALUES ('${writer}', ${seq}); UPDATE counter SET n = n + 1; COMMIT;`;

// A writer thread: its own descriptors and its own connection through the descriptor VFS.
function writerThread() {
  const { fd, journalFd, name, iterations } = workerData;
  const addon = host.load();
  const db = host.open(addon, 'x', { fd, journalFd, timeout: 60000 });
  for (let seq = 0; seq < iterations; seq++) db.exec(transaction(name, seq));
  db.close();
}

// A Node process of W writer threads. The descriptors are opened here, on the main thread, and
// stay open until the process ends: Node closes the descriptors that a worker thread opened
// when that thread ends, and closing any descriptor of the file drops every POSIX lock of the
// process on it, also those that another thread's connection still relies on.
async function childProcess(o) {
  const descriptors = Array.from({ length: o.writers }, () => ({
    fd: fs.openSync(o.db, fs.constants.O_RDWR),
    journalFd: fs.openSync(`${o.db}-journal`, fs.constants.O_RDWR | fs.constants.O_CREAT),
  }));
  await Promise.all(descriptors.map(({ fd, journalFd }, w) => new Promise((resolve, reject) => {
    const worker = new Worker(__filename, {
      workerData: { fd, journalFd, name: `node${o.child}-thread${w}`, iterations: o.iterations },
    });
    worker.on('error', reject);
    worker.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`writer thread exited with ${code}`))));
  })));
}

function run(command, args, input, env) {
  return new Promise((resolve) => {
    const child = spawn(command, args, { stdio: ['pipe', 'ignore', 'pipe'], env });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('exit', (code) => resolve({ code, stderr }));
    child.stdin.end(input);
  });
}

async function main(o) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'veltra-stress-'));
  const db = path.join(dir, 'stress.db');
  // The programs keep the journal file in place (TRUNCATE), as descriptor connections hold it.
  const setup = await run('sqlite3', [db], 'CREATE TABLE rows(writer TEXT, seq INTEGER); ' +
                          'CREATE TABLE counter(n INTEGER); INSERT INTO counter VALUES (0);');
  if (setup.code !== 0) throw new Error(setup.stderr);
  fs.closeSync(fs.openSync(`${db}-journal`, 'a'));

  const env = { ...process.env };
  if (o.module) env.VELTRA_SQLITE3_MODULE = path.resolve(o.module);
  const started = Date.now();
  const runs = [];
  for (let p = 0; p < o.processes; p++) {
    runs.push(run(process.execPath, [__filename, '--child', String(p), '--db', db, '--writers', String(o.writers),
                                     '--iterations', String(o.iterations)], '', env));
  }
  for (let c = 0; c < o.cli; c++) {
    let script = '.bail on\n.timeout 60000\nPRAGMA journal_mode = TRUNCATE;\n';
    for (let seq = 0; seq < o.iterations; seq++) script += `${transaction(`cli${c}`, seq)}\n`;
    runs.push(run('sqlite3', [db], script, env));
  }
  const results = await Promise.all(runs);
  const seconds = (Date.now() - started) / 1000;

  const writers = o.processes * o.writers + o.cli;
  const expected = writers * o.iterations;
  const addon = host.load();
  const check = host.open(addon, db, { readonly: true });
  const [{ integrity }] = host.all(check, 'SELECT integrity_check AS integrity FROM pragma_integrity_check');
  const [counts] = host.all(check, `SELECT count(*) AS rows, count(DISTINCT writer || ':' || seq) AS distinctRows,
                                           count(DISTINCT writer) AS writers, (SELECT n FROM counter) AS counter
                                    FROM rows`);
  check.close();
  const failed = results.filter((r) => r.code !== 0);
  const ok = failed.length === 0 && integrity === 'ok' && counts.rows === expected &&
    counts.distinctRows === expected && counts.counter === expected && counts.writers === writers;
  console.log(`processes ${o.processes} x writer threads ${o.writers} through the descriptor VFS, ` +
              `sqlite3 programs ${o.cli}, iterations ${o.iterations}`);
  console.log(`expected rows ${expected}; rows ${counts.rows}, distinct ${counts.distinctRows}, ` +
              `counter ${counts.counter}, writers ${counts.writers}; integrity_check ${integrity}; ` +
              `${seconds.toFixed(1)} s`);
  for (const r of failed) console.log(`a writer failed (exit ${r.code}): ${r.stderr.trim()}`);
  console.log(ok ? 'OK' : 'FAILED');
  fs.rmSync(dir, { recursive: true, force: true });
  return ok ? 0 : 1;
}

if (!isMainThread) {
  writerThread();
} else {
  const argv = process.argv.slice(2);
  const dbAt = argv.indexOf('--db');
  const db = dbAt >= 0 ? argv.splice(dbAt, 2)[1] : null;
  const o = options(argv);
  if (o.child !== null) {
    childProcess({ ...o, db }).catch((e) => { console.error(e); process.exit(1); });
  } else {
    main(o).then((code) => process.exit(code), (e) => { console.error(e); process.exit(1); });
  }
}
