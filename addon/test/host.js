'use strict';
// The test host layer: loads the built module and supplies the five functions of `initialize`
// the way a host's JavaScript layer would. Written for the addon's tests only.
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');

// A relative VELTRA_SQLITE3_MODULE is taken from the current folder, not as a package name.
const modulePath = process.env.VELTRA_SQLITE3_MODULE
  ? path.resolve(process.env.VELTRA_SQLITE3_MODULE)
  : path.join(__dirname, '..', '..', 'build', 'addon', 'veltra_sqlite3.node');
// Child processes of the tests inherit it absolute: some run in a temporary folder.
if (process.env.VELTRA_SQLITE3_MODULE) process.env.VELTRA_SQLITE3_MODULE = modulePath;

class SqliteError extends Error {
  constructor(message, code) {
    super(message);
    this.name = 'SqliteError';
    this.code = code;
  }
}

function makeArray(...values) {
  return values;
}

function appendToArray(array, ...rows) {
  for (const row of rows) array.push(row);
}

// Repeated column names: the later column wins, as with plain property assignment. Keys are
// defined, not assigned, so that a column named "__proto__" is a value like any other.
function makeRowFactory(...names) {
  return (...values) => {
    const row = {};
    for (let i = 0; i < names.length; i++) {
      Object.defineProperty(row, names[i], { value: values[i], writable: true, enumerable: true, configurable: true });
    }
    return row;
  };
}

function makeIteratorRecord(row) {
  return { value: row, done: false };
}

// The addon's refusals that the suites expect, each the { name, message } that assert.throws
// takes; a suite wanting the bare text reads `.message`, one wanting "TypeError: ..." uses
// errorText().
const refusal = (name, message) => Object.freeze({ name, message });
const errors = Object.freeze({
  notOpen: refusal('TypeError', 'The database connection is not open'),
  dbBusy: refusal('TypeError', 'This database connection is busy executing a query'),
  stmtBusy: refusal('TypeError', 'This statement is busy executing a query'),
  noData: refusal('TypeError', 'This statement does not return data. Use run() instead'),
  notBoolean: refusal('TypeError', 'Expected first argument to be a boolean'),
  bound: refusal('TypeError', 'This statement already has bound parameters'),
  bindOnce: refusal('TypeError', 'The bind() method can only be invoked once per statement object'),
  badType: refusal('TypeError', 'SQLite3 can only bind numbers, strings, bigints, buffers, and null'),
  tooBig: refusal('RangeError', 'The bound string, buffer, or bigint is too big'),
  tooMany: refusal('RangeError', 'Too many parameter values were provided'),
  tooFew: refusal('RangeError', 'Too few parameter values were provided'),
  notPlain: refusal('TypeError', 'Named parameters can only be passed within plain objects'),
  noNamed: refusal('TypeError', 'Missing named parameters'),
  twoObjects: refusal('TypeError', 'You cannot specify named parameters in two different objects'),
  // A named parameter that the given object lacks.
  missing: (name) => refusal('RangeError', `Missing named parameter "${name}"`),
});

// "TypeError: message", the form of a refusal that some suites compare.
function errorText({ name, message }) {
  return `${name}: ${message}`;
}

// The module without `initialize` having run (for tests of that state).
function loadRaw() {
  return require(modulePath);
}

// The module, initialised with this layer's five functions.
function load() {
  const addon = loadRaw();
  addon.initialize(SqliteError, makeArray, appendToArray, makeRowFactory, makeIteratorRecord);
  return addon;
}

// new Database with the ten positional arguments, from named options.
function open(addon, filename, options = {}) {
  const o = {
    name: filename,
    memory: filename === ':memory:',
    readonly: false,
    fileMustExist: false,
    timeout: 5000,
    logger: null,
    buffer: null,
    fd: null,
    journalFd: null,
    ...options,
  };
  return new addon.Database(filename, o.name, o.memory, o.readonly, o.fileMustExist, o.timeout, o.logger, o.buffer,
                            o.fd, o.journalFd);
}

// All rows of `sql` as objects (pragma mode on, so pragmas that return nothing still work).
function all(db, sql) {
  return db.prepare(sql, db, true, false).all();
}

// A fresh temporary folder, removed when the process exits.
function tempDir(prefix = 'veltra-test-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The descriptors this process has open, as numbers (Linux /proc).
function openFds() {
  return fs.readdirSync('/proc/self/fd').map(Number).sort((a, b) => a - b);
}

// The record locks that process `pid` holds on `file` (a path, or the inode number of a file
// that is gone), from /proc/locks: [{ type: 'READ' | 'WRITE', start, end }].
function locksOf(pid, file) {
  const ino = typeof file === 'number' ? file : fs.statSync(file).ino;
  return fs.readFileSync('/proc/locks', 'utf8').split('\n').map((line) => line.trim().split(/\s+/))
    .filter((f) => f.length >= 8 && Number(f[4]) === pid && Number(f[5].split(':')[2]) === ino)
    .map((f) => ({ type: f[3], start: Number(f[6]), end: f[7] === 'EOF' ? Infinity : Number(f[7]) }));
}

// Resolves once `predicate()` is true, polling every 5 ms. The limit is a net against a hang
// only: another process taking a lock may be slow to start on a loaded machine.
async function until(predicate, what, limitMs = 120000) {
  const end = Date.now() + limitMs;
  for (;;) {
    if (predicate()) return;
    if (Date.now() >= end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

module.exports = {
  modulePath, SqliteError, makeArray, appendToArray, makeRowFactory, makeIteratorRecord, errors, errorText,
  load, loadRaw, open, all, tempDir, openFds, locksOf, until,
};
