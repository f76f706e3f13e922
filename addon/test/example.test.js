'use strict';
// The README's example of using the addon (addon/examples/first-row.js): it runs as written and
// prints what its comments say, and the README shows the file itself, not a copy that drifts.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const host = require('./host.js');

const example = path.join(__dirname, '..', 'examples', 'first-row.js');
const readme = path.join(__dirname, '..', '..', 'README.md');

describe('the README example', () => {
  it('runs in a folder of its own and prints the row and the error its comments name', () => {
    const result = spawnSync(process.execPath, [example], {
      env: { ...process.env, VELTRA_SQLITE3_MODULE: host.modulePath }, encoding: 'utf8', cwd: host.tempDir(),
    });
    assert.equal(result.status, 0, result.stderr);
    assert.equal(result.stderr, '');
    assert.equal(result.stdout, "{ id: 1, name: 'Korvane' }\nSQLITE_ERROR no such table: nowhere\n");
  });

  it('is in the README verbatim', () => {
    const source = fs.readFileSync(example, 'utf8');
    assert.ok(fs.readFileSync(readme, 'utf8').includes('```js\n' + source + '```\n'),
              'README.md holds addon/examples/first-row.js as a js block');
  });
});
