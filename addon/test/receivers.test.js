'use strict';
// Method receivers once the `this` check has seen them: a receiver that passed before must
// keep meeting its own native object, and one that never carried the class's tag must still be
// refused, however warm the check's memory of earlier receivers is.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const v8 = require('node:v8');
const vm = require('node:vm');
const host = require('./host.js');

const addon = host.load();
const ILLEGAL = { name: 'TypeError', message: 'Illegal invocation' };
const prepare = (db, sql) => db.prepare(sql, db, false, false);

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

describe('receivers after successful calls', () => {
  it('refuses receivers without the tag right after calls on tagged ones', () => {
    const db = host.open(addon, ':memory:');
    const statement = prepare(db, 'SELECT 1 AS x');
    const iterator = prepare(db, 'SELECT 2 AS y').iterate();
    // Warm every class's memory with the real receivers first.
    assert.deepStrictEqual([db.open, statement.get(), statement.busy], [true, { x: 1 }, false]);
    assert.deepStrictEqual(iterator.next(), { value: { y: 2 }, done: false });
    const get = addon.Statement.prototype.get;
    const next = addon.StatementIterator.prototype.next;
    const exec = addon.Database.prototype.exec;
    const busy = Object.getOwnPropertyDescriptor(statement, 'busy').get;
    const open = Object.getOwnPropertyDescriptor(db, 'open').get;
    const strangers = [
      ['a plain object', {}],
      ['an object inheriting from the statement', Object.create(statement)],
      ['an object inheriting from the iterator', Object.create(iterator)],
      ['an object inheriting from the database', Object.create(db)],
      ['a primitive', 7],
      ['nothing', undefined],
    ];
    for (const [label, receiver] of strangers) {
      assert.throws(() => get.call(receiver), ILLEGAL, `get on ${label}`);
      assert.throws(() => busy.call(receiver), ILLEGAL, `busy on ${label}`);
      assert.throws(() => next.call(receiver), ILLEGAL, `next on ${label}`);
      assert.throws(() => exec.call(receiver, 'SELECT 1'), ILLEGAL, `exec on ${label}`);
      assert.throws(() => open.call(receiver), ILLEGAL, `open on ${label}`);
      // The real receivers still pass between the refusals.
      assert.deepStrictEqual(statement.get(), { x: 1 });
    }
    // Each class refuses the others' receivers, all of them seen before.
    for (const receiver of [db, iterator]) assert.throws(() => get.call(receiver), ILLEGAL);
    for (const receiver of [db, statement]) assert.throws(() => next.call(receiver), ILLEGAL);
    for (const receiver of [statement, iterator]) assert.throws(() => exec.call(receiver, 'SELECT 1'), ILLEGAL);
    assert.deepStrictEqual(iterator.next(), { value: undefined, done: true });
    db.close();
  });

  it('hands every receiver its own statement when more of them take turns than are remembered', () => {
    const db = host.open(addon, ':memory:');
    const statements = Array.from({ length: 9 }, (_, i) => prepare(db, `SELECT ${i} AS n`).pluck());
    const orders = [
      [0, 1, 2, 0, 1, 2, 0, 1, 2],
      [0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 2, 3, 4, 5, 6, 7, 8],
      [8, 0, 8, 1, 8, 2, 8, 3, 7, 7, 6, 5, 4, 3, 4, 5],
      // four taking turns one way, then the other: every remembered successor is stale
      [0, 1, 2, 3, 0, 1, 2, 3, 3, 2, 1, 0, 3, 2, 1, 0, 0, 0, 2, 0, 2],
    ];
    for (const order of orders) {
      assert.deepStrictEqual(order.map((i) => statements[i].get()), order, `order ${order}`);
    }
    db.close();
  });

  it('serves new receivers correctly after the remembered ones were collected', () => {
    const db = host.open(addon, ':memory:');
    const churn = () => {
      for (let i = 0; i < 6; i++) assert.equal(prepare(db, `SELECT ${i}`).pluck().get(), i);
    };
    churn();
    gc();
    gc();
    for (let round = 0; round < 3; round++) {
      const statements = [10, 11, 12].map((n) => prepare(db, `SELECT ${n}`).pluck());
      assert.deepStrictEqual(statements.map((s) => s.get()), [10, 11, 12]);
      churn();
      gc();
    }
    db.close();
  });
});
