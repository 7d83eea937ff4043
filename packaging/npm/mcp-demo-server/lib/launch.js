// Runs one of the server binaries of this platform's package as if the user had started it:
// standard input, output and error are the launcher's own (inherited, never copied), and the
// binary's end becomes the launcher's: the same exit status, or on POSIX the same signal.
'use strict';

const { spawn } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');

// The platform packages, one per platform that has binaries, installed as optional dependencies:
// npm installs only the one whose "os" and "cpu" match.
const PLATFORM_PACKAGES = {
  'linux-x64': 'mcp-demo-server-linux-x64',
  'win32-x64': 'mcp-demo-server-win32-x64',
};

// Signals a terminal or a supervisor sends to the process it started (the launcher); each is
// passed on to the binary, which decides what it means (mcp-demo-http drains on SIGTERM).
const FORWARDED = ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGQUIT'];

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
    child.kill(signal);
  };
  if (process.platform !== 'win32') {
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
