// Runs one of the server binaries of this platform's package as if the user had started it:
// standard input, output and error are the launcher's own (inherited, never copied), and the
// binary's end becomes the launcher's: the same exit status, or on POSIX the same signal. The
// binary does not outlive the launcher's reason to run: when the launcher is asked to end, or
// whoever started it goes away, the binary is asked to end and the launcher waits for it.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// The platform packages, one per platform that has binaries, installed as optional dependencies:
// npm installs only the one whose "os" and "cpu" match.
const PLATFORM_PACKAGES = {
  'linux-x64': 'mcp-demo-server-linux-x64',
  'linux-arm64': 'mcp-demo-server-linux-arm64',
  'win32-x64': 'mcp-demo-server-win32-x64',
};

// Signals that ask a process to end, and what the binary is sent for each. mcp-demo-http drains
// its calls on the first SIGINT or SIGTERM and stops at once on a second; it does not take SIGHUP,
// which here means that whoever started the launcher is gone (a closed terminal, a process
// manager's hang-up): the binary gets SIGTERM for it, so that it drains as well.
const PASSED_ON = { SIGINT: 'SIGINT', SIGTERM: 'SIGTERM', SIGHUP: 'SIGTERM', SIGQUIT: 'SIGQUIT' };
// A terminal sends these to its whole foreground process group, the binary included.
const FROM_TERMINAL = new Set(['SIGINT', 'SIGHUP', 'SIGQUIT']);
// How often the launcher looks whether whoever started it is still there.
const PARENT_CHECK_MS = 500;

// The fields of /proc/PID/stat after the command name in parentheses: state ppid pgrp session
// tty_nr tpgid ...; null where there is no /proc (Windows) or no such process.
function procStat(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  } catch {
    return null;
  }
}

// Whether this process is in the foreground process group of its controlling terminal: then
// Ctrl+C has reached the binary already, and passing it on would make it a second one. Linux
// only (Windows has no such signals); false when unknown.
function inTerminalForeground() {
  const fields = procStat('self');
  if (fields === null) return false;
  const pgrp = Number(fields[2]);
  const tpgid = Number(fields[5]);
  return tpgid > 0 && tpgid === pgrp;
}

// The ties from the launcher up to the process that started it, each [pid, the pid of its parent
// at start]: once one is cut, nobody waits for the binary any more. The first is the launcher's
// own. npx (npm exec) and npm run start a command through a shell, `sh -c` with the command, which
// npm also gives as npm_lifecycle_script; npm passes SIGTERM on to that shell, which dies of it,
// but not SIGHUP, after which the shell lives on, waiting for the launcher. So when the parent is
// such a shell, its tie to npm counts too (Linux, through /proc).
function ties() {
  const own = [process.pid, process.ppid];
  const script = process.env.npm_lifecycle_script;
  if (script === undefined) return [own];
  let shell;
  try {
    shell = fs.readFileSync(`/proc/${process.ppid}/cmdline`, 'utf8').split('\0');
  } catch {
    return [own];
  }
  const npm = Number(procStat(process.ppid)?.[1]);
  if (shell[1] !== '-c' || !shell[2]?.startsWith(script) || !npm) return [own];
  return [own, [process.ppid, npm]];
}

// Whether a tie is cut: the process has another parent now, or has ended. POSIX gives an orphan
// to another parent at once (init or a subreaper); Windows does not, and there the parent itself
// must be found ended.
function cut([pid, parent]) {
  const now = pid === process.pid ? process.ppid : Number(procStat(pid)?.[1]);
  if (now !== parent) return true;
  if (process.platform !== 'win32') return false;
  try {
    process.kill(parent, 0);
    return false;
  } catch (error) {
    return error.code === 'ESRCH';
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
  const watched = ties();

  // The handlers are in place before the binary starts: a signal that comes as soon as it runs
  // (Ctrl+C once its ready line shows) would otherwise end the launcher by its default action, and
  // the terminal would then hang up on the binary, cutting its calls. They run from the event loop,
  // once `child` is set.
  let child;
  // Whether the binary has been asked to end, by a signal passed on or by the terminal's.
  let asked = false;
  const onSignal = (signal) => {
    if (!(FROM_TERMINAL.has(signal) && inTerminalForeground())) child.kill(PASSED_ON[signal]);
    asked = true;
  };
  if (process.platform === 'win32') {
    // Ctrl+C and Ctrl+Break reach every process of the console, the binary included: outlive
    // it, to end with its exit status.
    for (const signal of ['SIGINT', 'SIGBREAK']) process.on(signal, () => { asked = true; });
  } else {
    for (const signal of Object.keys(PASSED_ON)) process.on(signal, onSignal);
  }
  child = spawn(binary, process.argv.slice(2), { stdio: 'inherit', windowsHide: true });
  // Once whoever started the launcher has gone, nobody waits for the binary any more: unless it
  // is ending already, it is asked to, as by SIGTERM (Windows has no such request from outside:
  // there it is ended), and the launcher goes on waiting for it. A second request would cut its
  // drain short.
  const watch = setInterval(() => {
    if (!watched.some(cut)) return;
    clearInterval(watch);
    if (!asked) child.kill('SIGTERM');
    asked = true;
  }, PARENT_CHECK_MS);

  child.on('error', (error) => fail(`cannot start ${binary}: ${error.message}`));
  child.on('exit', (code, signal) => {
    clearInterval(watch);
    if (signal === null) {
      process.exit(code);
    }
    // Die of the same signal: with our handlers gone the signal's default action applies again.
    for (const s of Object.keys(PASSED_ON)) process.removeListener(s, onSignal);
    process.kill(process.pid, signal);
    // A signal whose default is not to end the process (or one Node keeps ignoring, SIGPIPE)
    // leaves us here: end with the status a shell reports for a death by that signal.
    setTimeout(() => process.exit(128 + (os.constants.signals[signal] ?? 0)), 100);
  });
}

module.exports = { launch };
