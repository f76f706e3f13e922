'use strict';
// The SQLite the module links is the pinned amalgamation built with the product's options.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const host = require('./host.js');

// The product's compile-time options exactly as SQLite reports them.
const OPTIONS = [
  'ATOMIC_INTRINSICS=1', 'DEFAULT_AUTOVACUUM', 'DEFAULT_CACHE_SIZE=-16000', 'DEFAULT_FILE_FORMAT=4',
  'DEFAULT_FOREIGN_KEYS', 'DEFAULT_JOURNAL_SIZE_LIMIT=-1', 'DEFAULT_MEMSTATUS=0', 'DEFAULT_MMAP_SIZE=0',
  'DEFAULT_PAGE_SIZE=4096', 'DEFAULT_PCACHE_INITSZ=20', 'DEFAULT_RECURSIVE_TRIGGERS', 'DEFAULT_SECTOR_SIZE=4096',
  'DEFAULT_SYNCHRONOUS=2', 'DEFAULT_WAL_AUTOCHECKPOINT=1000', 'DEFAULT_WAL_SYNCHRONOUS=1',
  'DEFAULT_WORKER_THREADS=0', 'DIRECT_OVERFLOW_READ', 'DQS=0', 'ENABLE_COLUMN_METADATA', 'ENABLE_DBSTAT_VTAB',
  'ENABLE_FTS3', 'ENABLE_FTS3_PARENTHESIS', 'ENABLE_FTS4', 'ENABLE_FTS5', 'ENABLE_GEOPOLY',
  'ENABLE_MATH_FUNCTIONS', 'ENABLE_PERCENTILE', 'ENABLE_RTREE', 'ENABLE_STAT4', 'ENABLE_UPDATE_DELETE_LIMIT',
  'LIKE_DOESNT_MATCH_BLOBS', 'MALLOC_SOFT_LIMIT=1024', 'MAX_ATTACHED=10', 'MAX_COLUMN=2000',
  'MAX_COMPOUND_SELECT=500', 'MAX_DEFAULT_PAGE_SIZE=8192', 'MAX_EXPR_DEPTH=1000', 'MAX_FUNCTION_ARG=1000',
  'MAX_LENGTH=1000000000', 'MAX_LIKE_PATTERN_LENGTH=50000', 'MAX_MMAP_SIZE=0x7fff0000',
  'MAX_PAGE_COUNT=0xfffffffe', 'MAX_PAGE_SIZE=65536', 'MAX_SCHEMA=10000000', 'MAX_SQL_LENGTH=1000000000',
  'MAX_TRIGGER_DEPTH=1000', 'MAX_VARIABLE_NUMBER=32766', 'MAX_VDBE_OP=250000000', 'MAX_WORKER_THREADS=8',
  'MUTEX_PTHREADS', 'OMIT_DEPRECATED', 'OMIT_PROGRESS_CALLBACK', 'OMIT_SHARED_CACHE', 'OMIT_TCL_VARIABLE',
  'SOUNDEX', 'SYSTEM_MALLOC', 'TEMP_STORE=1', 'THREADSAFE=2', 'USE_URI',
];

describe('linked SQLite', () => {
  const addon = host.load();
  const db = host.open(addon, ':memory:');
  const reported = new Set(host.all(db, 'PRAGMA compile_options').map((r) => r.compile_options));

  for (const option of OPTIONS) {
    it(`was compiled with ${option}`, () => assert.ok(reported.has(option), `missing ${option}`));
  }

  it('was compiled with no other option (the compiler\'s name aside)', () => {
    // The checks above pass for any superset: an option added to the build fails here.
    assert.deepEqual([...reported].filter((o) => !o.startsWith('COMPILER=') && !OPTIONS.includes(o)), []);
  });

  it('is the pinned 3.55.0 amalgamation', () => {
    assert.equal(host.all(db, 'SELECT sqlite_version() AS v')[0].v, '3.55.0');
  });

  it('has the features reached through SQL', () => {
    db.exec(`CREATE VIRTUAL TABLE f5 USING fts5(body);
             CREATE VIRTUAL TABLE r USING rtree(id, x0, x1);
             CREATE VIRTUAL TABLE g USING geopoly();`);
    const row = host.all(db, `SELECT json_extract('{"a":[1,2]}', '$.a[1]') AS j, sqrt(16) AS m,
                                     soundex('Robert') AS s, percentile(value, 50) AS p
                              FROM json_each('[1,2,3]')`)[0];
    assert.deepEqual(row, { j: 2, m: 4, s: 'R163', p: 2 });
  });
});
