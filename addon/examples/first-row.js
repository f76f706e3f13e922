'use strict';
// The smallest host layer of veltra_sqlite3 (the five functions of `initialize`), then one
// database, one statement and one row.
const path = require('node:path');

const addon = require(process.env.VELTRA_SQLITE3_MODULE
  ? path.resolve(process.env.VELTRA_SQLITE3_MODULE)
  : path.join(__dirname, '..', '..', 'build', 'addon', 'veltra_sqlite3.node'));

// The five functions of `initialize`, in its order. SQLite's failures are thrown as
// `new SqliteError(message, resultCodeName)`.
class SqliteError extends Error {
  constructor(message, code) {
    super(message);
    this.name = 'SqliteError';
    this.code = code;
  }
}
// A raw row, and the array that all() returns (its first 1024 rows).
function makeArray(...values) { return values; }
// all()'s further rows, up to 1024 at a time.
function appendToArray(array, ...rows) { array.push(...rows); }
// Called with a statement's column names; the function it returns makes one row object.
function makeRowFactory(...names) {
  return (...values) => Object.fromEntries(names.map((name, i) => [name, values[i]]));
}
// One result of iterate()'s iterator; the last one, done, the addon makes itself.
function makeIteratorRecord(row) { return { value: row, done: false }; }
addon.initialize(SqliteError, makeArray, appendToArray, makeRowFactory, makeIteratorRecord);

// filename, name, memory, readonly, fileMustExist, timeout (ms), logger, buffer, fd, journalFd
const db = new addon.Database(':memory:', ':memory:', true, false, false, 5000, null, null, null, null);
db.exec("CREATE TABLE apis (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO apis (name) VALUES ('Korvane')");

// source, the statement's database, pragma mode, parameters bound for good
const byId = db.prepare('SELECT id, name FROM apis WHERE id = ?', db, false, false);
console.log(byId.get(1)); // { id: 1, name: 'Korvane' }

try {
  db.exec('SELECT * FROM nowhere');
} catch (error) {
  console.log(error.code, error.message); // SQLITE_ERROR no such table: nowhere
}
db.close();
