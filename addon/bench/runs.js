'use strict';
// What the benchmark scripts (bench.js, memory.js) share: their `--key value` options, the CPU
// their runs are pinned to and the commit their figures belong to.

const fs = require('node:fs');
const { execFileSync, spawnSync } = require('node:child_process');
const path = require('node:path');

// The options of `script` from the command line, over `defaults`, whose keys are the only ones
// accepted: `--key value`, or `--key` alone for a key whose default is false (a flag). An unknown
// or incomplete option ends the process with status 2.
function parseOptions(script, defaults) {
  const options = { ...defaults };
  for (let i = 2; i < process.argv.length; i++) {
    const key = process.argv[i].replace(/^--/, '');
    if (!process.argv[i].startsWith('--') || !(key in defaults)) {
      console.error(`${script}: unknown option ${process.argv[i]}`);
      process.exit(2);
    }
    if (defaults[key] === false) {
      options[key] = true;
    } else if (i + 1 < process.argv.length) {
      options[key] = process.argv[++i];
    } else {
      console.error(`${script}: option ${process.argv[i]} needs a value`);
      process.exit(2);
    }
  }
  return options;
}

// The last CPU this process may run on (the allowed set need not start at 0), or null.
function lastAllowedCpu() {
  try {
    const list = fs.readFileSync('/proc/self/status', 'utf8').match(/^Cpus_allowed_list:\s*(\S+)/m)[1];
    return Math.max(...list.split(',').map((range) => Number(range.split('-').pop())));
  } catch {
    return null;
  }
}

// The CPU the runs go to (`cpuOption`, else the last allowed one) and the command prefix that pins
// a run to it: empty when there is no such CPU or taskset is missing.
function pinning(cpuOption) {
  const cpu = cpuOption !== null ? Number(cpuOption) : lastAllowedCpu();
  const usable = cpu !== null && Number.isInteger(cpu) &&
    spawnSync('taskset', ['-V'], { stdio: 'ignore' }).status === 0;
  return { cpu, pin: usable ? ['taskset', '-c', String(cpu)] : [] };
}

// The commit the figures belong to: HEAD, and whether addon/ (the code measured, the benchmark
// included) differs from it.
function measuredCommit() {
  const top = path.resolve(__dirname, '..', '..');
  const git = (...args) =>
    execFileSync('git', ['-C', top, ...args], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  try {
    const hash = git('rev-parse', '--short=7', 'HEAD');
    return git('status', '--porcelain', '--', 'addon') === '' ? hash : `${hash} with uncommitted changes`;
  } catch {
    return 'an unknown commit (no git)';
  }
}

module.exports = { measuredCommit, parseOptions, pinning };
