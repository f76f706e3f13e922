'use strict';
// The five host functions of `initialize`, written the way a production JavaScript layer would
// write them, for the benchmark's addon peer: rows are objects made by a factory compiled once
// per column list, arrays are plain arrays, iterator records plain objects.

class SqliteError extends Error {
  constructor(message, code) {
    super(message);
    this.code = code;
  }
}

const makeArray = (...values) => values;

function appendToArray(array, ...values) {
  for (let i = 0; i < values.length; i++) array.push(values[i]);
}

// One factory per column list: a function whose object literal V8 turns into a fixed shape.
function makeRowFactory(...names) {
  const params = names.map((_, i) => `v${i}`);
  const body = names.map((name, i) => `[${JSON.stringify(name)}]: v${i}`).join(', ');
  return new Function(...params, `return { ${body} };`);
}

const makeIteratorRecord = (value) => ({ value, done: false });

function load(addonPath) {
  const addon = require(addonPath);
  addon.initialize(SqliteError, makeArray, appendToArray, makeRowFactory, makeIteratorRecord);
  return addon;
}

module.exports = { load };
