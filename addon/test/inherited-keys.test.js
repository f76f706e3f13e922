'use strict';
// Objects the addon makes and fills, made while Object.prototype carries the keys they use: as
// accessors whose setter records what it is handed, and as read-only data properties. Every object
// must come out as it does without them, its keys its own, and no setter may run.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const host = require('./host.js');

const addon = host.load();
const prepare = (db, sql) => db.prepare(sql, db, false, false);
const dir = host.tempDir();
let backups = 0;

function fixture() {
  const db = host.open(addon, ':memory:');
  db.exec('CREATE TABLE t (g, x); INSERT INTO t VALUES (1, 1), (1, 2), (2, 3), (2, 4), (3, 5)');
  return db;
}

// aggregate(start, step, inverse, result, name, argc, safeIntegers, deterministic, directOnly)
const sumOf = (db, name, options = {}) => {
  const { start = 0, step = (a, x) => a + x, inverse = null, result = null, argc = -1 } = options;
  db.aggregate(start, step, inverse, result, name, argc, 0, false, false);
};

// [what is made, keys it uses, what it comes out as given a fresh fixture, and that when it is
// fixed]
const cases = [
  ['an aggregate of one argument', ['value'], (db) => {
    sumOf(db, 'js_sum');
    return prepare(db, 'SELECT g, js_sum(x) AS s FROM t GROUP BY g').all();
  }, [{ g: 1, s: 3 }, { g: 2, s: 7 }, { g: 3, s: 5 }]],
  ['an aggregate of five arguments', ['value'], (db) => {
    sumOf(db, 'js_sum5', { step: (a, p, q, r, s, u) => a + p + q + r + s + u, argc: 5 });
    return prepare(db, 'SELECT js_sum5(x, x, x, g, 1) AS s FROM t').pluck().get();
  }, 59],
  ['an aggregate with a start function and a result function', ['value'], (db) => {
    sumOf(db, 'js_list', { start: () => [], step: (a, x) => { a.push(x); }, result: (a) => a.join('+') });
    return prepare(db, 'SELECT js_list(x) FROM t GROUP BY g').pluck().all();
  }, ['1+2', '3+4', '5']],
  ['an aggregate whose step returns nothing for a group', ['value'], (db) => {
    sumOf(db, 'js_keep', { start: null, step: (a, x) => (x > 2 ? x : undefined) });
    return prepare(db, 'SELECT js_keep(x) FROM t GROUP BY g').pluck().all();
  }, [null, 4, 5]],
  ['a window aggregate with an inverse', ['value'], (db) => {
    sumOf(db, 'js_win', { inverse: (a, x) => a - x });
    return prepare(db, 'SELECT js_win(x) OVER (ORDER BY x ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t')
      .pluck().all();
  }, [1, 3, 5, 7, 9]],
  ['a window aggregate ended early by return()', ['value'], (db) => {
    sumOf(db, 'js_win', { inverse: (a, x) => a - x });
    const iterator = prepare(db, 'SELECT js_win(x) OVER (ORDER BY x ROWS 1 PRECEDING) FROM t').pluck().iterate();
    return [iterator.next(), iterator.return(), iterator.next()];
  }, [{ value: 1, done: false }, { value: undefined, done: true }, { value: undefined, done: true }]],
  ['the column descriptions of columns()', ['name', 'column', 'table', 'database', 'type', '0', '1'],
    (db) => prepare(db, 'SELECT g, x + 1 AS y FROM t').columns(), [
      { name: 'g', column: 'g', table: 't', database: 'main', type: null },
      { name: 'y', column: null, table: null, database: null, type: null },
    ]],
  ['the progress record of a backup', ['totalPages', 'remainingPages'], (db) => {
    const backup = db.backup(db, 'main', path.join(dir, `copy-${backups++}.db`), true);
    try {
      return backup.transfer(-1);
    } finally {
      backup.close();
    }
  }],
  ['the end records of an iteration', ['value', 'done'], (db) => {
    const iterator = prepare(db, 'SELECT x FROM t WHERE g = 3').pluck().iterate();
    const stopped = prepare(db, 'SELECT x FROM t').iterate();
    return [iterator.next(), iterator.next(), iterator.next(), stopped.return(), stopped.return()];
  }, [{ value: 5, done: false }, ...Array(4).fill({ value: undefined, done: true })]],
  ['the result of run()', ['changes', 'lastInsertRowid'], (db) => prepare(db, 'INSERT INTO t VALUES (4, 6)').run(),
    { changes: 1, lastInsertRowid: 6 }],
  ['an expanded row', ['t', '$', 'g', 'x', 'c'], (db) => prepare(db, 'SELECT g, x, 1 AS c FROM t').expand().get(),
    { t: { g: 1, x: 1 }, $: { c: 1 } }],
];

// Runs `fn` with `keys` defined on Object.prototype as `kind`, and removes them before it returns.
// Returns what `fn` returned and every [key, value] the setters were handed.
function withPrototypeKeys(keys, kind, fn) {
  const seen = [];
  for (const key of keys) {
    // Descriptors without a prototype: they would inherit the keys defined before them.
    Object.defineProperty(Object.prototype, key, kind === 'setters'
      ? { __proto__: null, get: () => 'inherited', set: (v) => { seen.push([key, v]); }, configurable: true }
      : { __proto__: null, value: 'inherited', writable: false, configurable: true });
  }
  try {
    return { made: fn(), seen };
  } finally {
    for (const key of keys) delete Object.prototype[key];
  }
}

describe('objects made under keys inherited from Object.prototype', () => {
  for (const [label, keys, make, expected] of cases) {
    for (const kind of ['setters', 'read-only properties']) {
      it(`${label}: the same under ${kind}, no setter called`, () => {
        const plain = make(fixture());
        if (expected !== undefined) assert.deepStrictEqual(plain, expected);
        const { made, seen } = withPrototypeKeys(keys, kind, () => make(fixture()));
        assert.deepStrictEqual(seen, []);
        assert.deepStrictEqual(made, plain);
      });
    }
  }

  it('the module\'s exports, loaded in a fresh process: its own, no setter called', () => {
    // A fresh process: this one has loaded the module already, and a module loads once.
    const script = `
      const names = ['Database', 'Statement', 'StatementIterator', 'Backup', 'initialize'];
      const seen = [];
      for (const name of names) {
        Object.defineProperty(Object.prototype, name, { __proto__: null, configurable: true,
          get: () => 'inherited', set: () => { seen.push(name); } });
      }
      const exported = require(${JSON.stringify(host.modulePath)});
      const own = names.map((name) => typeof Object.getOwnPropertyDescriptor(exported, name)?.value);
      process.stdout.write(JSON.stringify({ seen, own }));
    `;
    const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
    assert.equal(child.status, 0, child.stderr);
    assert.deepStrictEqual(JSON.parse(child.stdout), { seen: [], own: Array(5).fill('function') });
  });
});
