'use strict';
// What the calls of user functions and aggregates keep alive: a call's JavaScript values are let
// go when it returns, however many calls one statement makes. (A group that fails lets go of its
// value at once: functions.test.js, "references held by definitions".)
//
// The values are large (2 MiB each) and counted after a full collection made inside the user's
// own function, so what a count measures is what the addon still holds at that moment; the
// other objects of the process move the count by far less than half a value.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const v8 = require('node:v8');
const host = require('./host.js');

v8.setFlagsFromString('--expose-gc');
const gc = require('node:vm').runInNewContext('gc');

const addon = host.load();
const prepare = (db, sql) => db.prepare(sql, db, false, false);
// function(fn, name, argc, safeIntegers, deterministic, directOnly)
const defineFunction = (db, name, fn, argc) => db.function(fn, name, argc, 0, false, false);
// aggregate(start, step, inverse, result, name, argc, safeIntegers, deterministic, directOnly)
const defineAggregate = (db, name, { start = null, step, inverse = null, result = null, argc }) =>
  db.aggregate(start, step, inverse, result, name, argc, 0, false, false);

const SIZE = 2 << 20;
const ROWS = 72;
// Rows 1 to the parameter, all in one sqlite3_step: the outer max() takes them all before the first
// row.
const series = 'WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < ?)';

let made = 0;
// A new string of SIZE bytes on the V8 heap, different each time: repeat() makes a rope of shared
// pieces, which reading a character flattens into one string of its own (a string made from a
// Buffer this large would live outside the heap).
function bigString() {
  made++;
  const s = String.fromCharCode(0x61 + (made % 26)).repeat(SIZE);
  s.charCodeAt(0);
  return s;
}

// Counts values of SIZE bytes alive, against the figure when the counter was made: on the V8
// heap (strings), or in ArrayBuffers (Buffers; a second collection finishes the first one's
// sweep of their memory).
function counter(where) {
  const measure = where === 'buffers'
    ? () => { gc(); gc(); return process.memoryUsage().arrayBuffers; }
    : () => { gc(); return v8.getHeapStatistics().used_heap_size; };
  const base = measure();
  let most = 0;
  let calls = 0;
  return {
    // Called inside the user's function, right after it made its new value; counts at every
    // third call, which is often enough to see values pile up and keeps the collections few.
    probe() {
      if (calls++ % 3 === 0) most = Math.max(most, Math.round((measure() - base) / SIZE));
    },
    get most() { return most; },
  };
}

describe('values alive at once while one statement calls a function many times', () => {
  // [path, where the values live, the most that may be alive at once during a call (the value
  // the call just made, and for an aggregate the group's value it replaces), definition, query]
  const cases = [
    ['a scalar returning a new string', 'heap', 1,
      (db, c) => defineFunction(db, 'f', () => { const s = bigString(); c.probe(); return s; }, 1),
      `${series} SELECT max(length(f(i))) FROM s`],
    ['a scalar returning 20 characters of a new string', 'heap', 1,
      (db, c) => defineFunction(db, 'f', () => { const s = bigString().slice(7, 27); c.probe(); return s; }, 1),
      `${series} SELECT max(length(f(i))) FROM s`],
    ['a scalar returning a one-byte view of a new Buffer', 'buffers', 1,
      (db, c) => defineFunction(db, 'f', () => { const b = Buffer.alloc(SIZE).subarray(0, 1); c.probe(); return b; }, 1),
      `${series} SELECT max(length(f(i))) FROM s`],
    ...[1, 4, 5, 6].map((argc) => [`an aggregate step of ${argc} argument${argc > 1 ? 's' : ''} returning a new string`,
      'heap', 2,
      (db, c) => defineAggregate(db, 'agg', { start: '', step: () => { const s = bigString(); c.probe(); return s; },
        result: (acc) => acc.length, argc }),
      `${series} SELECT agg(${Array(argc).fill('i').join(', ')}) FROM s`]),
    ['an aggregate step of five arguments returning a new object', 'heap', 2,
      (db, c) => defineAggregate(db, 'agg', { start: null, step: () => { const o = { s: bigString() }; c.probe(); return o; },
        result: (acc) => acc.s.length, argc: 5 }),
      `${series} SELECT agg(i, i, i, i, i) FROM s`],
    ['a group\'s start value', 'heap', 1,
      (db, c) => defineAggregate(db, 'agg', { start: () => { const s = bigString(); c.probe(); return s; },
        step: () => undefined, result: (acc) => acc.length, argc: 1 }),
      `${series} SELECT max(v) FROM (SELECT agg(i) AS v FROM s GROUP BY i)`],
    ['a group\'s start value as its final value', 'heap', 1,
      (db, c) => defineAggregate(db, 'agg', { start: () => { const s = bigString(); c.probe(); return s; },
        step: () => undefined, argc: 1 }),
      `${series} SELECT max(length(v)) FROM (SELECT agg(i) AS v FROM s GROUP BY i)`],
    ['a group\'s final value made by its result, 20 characters of a new string', 'heap', 1,
      (db, c) => defineAggregate(db, 'agg', { start: 0, step: () => undefined,
        result: () => { const s = bigString().slice(7, 27); c.probe(); return s; }, argc: 1 }),
      `${series} SELECT max(length(v)) FROM (SELECT agg(i) AS v FROM s GROUP BY i)`],
    ['a window value made by the result, 20 characters of a new string', 'heap', 1,
      (db, c) => defineAggregate(db, 'agg', { start: 0, step: (acc, x) => acc + x, inverse: (acc, x) => acc - x,
        result: () => { const s = bigString().slice(7, 27); c.probe(); return s; }, argc: 1 }),
      `${series} SELECT max(length(v)) FROM (SELECT agg(i) OVER (ORDER BY i ROWS 2 PRECEDING) AS v FROM s)`],
    ...[1, 5].map((argc) => [`an inverse step of ${argc} argument${argc > 1 ? 's' : ''} returning a new string`,
      'heap', 2,
      (db, c) => defineAggregate(db, 'agg', { start: '', step: () => undefined,
        inverse: () => { const s = bigString(); c.probe(); return s; }, result: (acc) => acc.length, argc }),
      `${series} SELECT max(v) FROM (SELECT agg(${Array(argc).fill('i').join(', ')}) OVER (ORDER BY i ROWS 2 PRECEDING) AS v FROM s)`]),
  ];
  for (const [label, where, most, define, sql] of cases) {
    it(`${label}: at most ${most}`, () => {
      const db = host.open(addon, ':memory:');
      let c = { probe() {} };
      define(db, { probe: () => c.probe() });
      const query = prepare(db, sql).pluck();
      query.get(3);  // compiles what the query runs before the count starts
      c = counter(where);
      query.get(ROWS);
      assert.ok(c.most <= most, `${c.most} values alive at once`);
      db.close();
    });
  }
});
