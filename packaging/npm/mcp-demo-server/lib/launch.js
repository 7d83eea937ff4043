// Runs one of the server binaries of this platform's package as if the user had started it:
// standard input, output and error are the launcher's own (inherited, never copied), and the
// binary's end becomes the launcher's: the same exit status, or on POSIX the same signal.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// The platform packages, one per platform that has binaries, installed as optional dependencies:
// npm installs only the one whose "os" and "cpu" match.
const PLATFORM_PACKAGES = {
  'linux-x64': 'mcp-demo-server-linux-x64',
  'win32-x64': 'mcp-demo-server-win32-x64',
};

// Signals that stop a process, passed on to the binary, which decides what they mean
// (mcp-demo-http drains its calls on the first SIGINT or SIGTERM and stops at once on a second).
const FORWARDED = ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGQUIT'];
// A terminal sends these to its whole foreground process group, the binary included.
const FROM_TERMINAL = new Set(['SIGINT', 'SIGHUP', 'SIGQUIT']);

// Whether this process is in the foreground process group of its controlling terminal: then
// Ctrl+C has reached the binary already, and passing it on would make it a second one. Linux
// only (the other platform with binaries has no such signals); false when unknown.
function inTerminalForeground() {
  try {
    const stat = fs.readFileSync('/proc/self/stat', 'utf8');
    // After the command name in parentheses: state ppid pgrp session tty_nr tpgid ...
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const pgrp = Number(fields[2]);
    const tpgid = Number(fields[5]);
    return tpgid > 0 && tpgid === pgrp;
  } catch {
    return false;
  }
}

function fail(message) {
  process.stderr.write(`mcp-demo-server: ${message}\n`);
  process.exit(1);
}

function binaryPath(name) {
  const platform = `${process.platform}-${process.arch}`;
  const pkg = PLATFORM_PACKAGES[platform];
  if (!pkg) {
    fail(`no binaries for ${platform}; there are binaries for ${Object.keys(PLATFORM_PACKAGES).join(', ')}`);
  }
  let manifest;
  try {
    manifest = require.resolve(`${pkg}/package.json`);
  } catch {
    fail(`the package ${pkg}, which holds the binaries for ${platform}, is not installed ` +
      '(it is an optional dependency: was it left out, with --omit=optional or --no-optional?)');
  }
  return path.join(path.dirname(manifest), 'bin', process.platform === 'win32' ? `${name}.exe` : name);
}

function launch(name) {
  const binary = binaryPath(name);
  const child = spawn(binary, process.argv.slice(2), { stdio: 'inherit', windowsHide: true });

  const forward = (signal) => {
    if (!(FROM_TERMINAL.has(signal) && inTerminalForeground())) child.kill(signal);
  };
  if (process.platform === 'win32') {
    // Ctrl+C and Ctrl+Break reach every process of the console, the binary included: outlive
    // it, to end with its exit status.
    for (const signal of ['SIGINT', 'SIGBREAK']) process.on(signal, () => {});
  } else {
    for (const signal of FORWARDED) process.on(signal, forward);
  }

  child.on('error', (error) => fail(`cannot start ${binary}: ${error.message}`));
  child.on('exit', (code, signal) => {
    if (signal === null) {
      process.exit(code);
    }
    // Die of the same signal: with our handlers gone the signal's default action applies again.
    for (const s of FORWARDED) process.removeListener(s, forward);
    process.kill(process.pid, signal);
    // A signal whose default is not to end the process (or one Node keeps ignoring, SIGPIPE)
    // leaves us here: end with the status a shell reports for a death by that signal.
    setTimeout(() => process.exit(128 + (os.constants.signals[signal] ?? 0)), 100);
  });
}

module.exports = { launch };
