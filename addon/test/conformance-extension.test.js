'use strict';
// loadExtension with a real library: the default entry point when none is given, a named one,
// an entry point that refuses, and the SQL function load_extension, which stays off.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const host = require('./host.js');

const addon = host.load();
const library = process.env.VELTRA_TEST_EXTENSION;

describe('loadExtension of a library', { skip: library ? false : 'VELTRA_TEST_EXTENSION is not set' }, () => {
  const loaded = [
    ['without an entry point, through the one SQLite derives from the file name', [library]],
    ['with that entry point named', [library, 'sqlite3_probeext_init']],
  ];
  for (const [label, args] of loaded) {
    it(`loads ${label}`, () => {
      const db = host.open(addon, ':memory:');
      assert.equal(db.loadExtension(...args), undefined);
      assert.deepEqual(host.all(db, 'SELECT 1 AS one'), [{ one: 1 }]);
      db.close();
    });
  }

  const refused = [
    ['an entry point that reports an error', 'probeext_refuse', /error during initialization/],
    ['the general entry point, which this library lacks', 'sqlite3_extension_init', /sqlite3_extension_init/],
  ];
  for (const [label, entryPoint, message] of refused) {
    it(`raises a SQLite error for ${label}`, () => {
      const db = host.open(addon, ':memory:');
      assert.throws(() => db.loadExtension(library, entryPoint),
                    (e) => e instanceof host.SqliteError && e.code === 'SQLITE_ERROR' && message.test(e.message));
      db.close();
    });
  }

  it('leaves the SQL function load_extension off after a load', () => {
    const db = host.open(addon, ':memory:');
    db.loadExtension(library);
    assert.throws(() => db.exec(`SELECT load_extension('${library.replaceAll("'", "''")}')`),
                  (e) => e instanceof host.SqliteError && /not authorized/.test(e.message));
    db.close();
  });
});
