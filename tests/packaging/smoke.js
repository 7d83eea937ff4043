// A smoke check of one installed way of starting the server, through the MCP SDK's client:
// initialize, tools/list across its three pages, echo, and crash, which must end the process with
// status 3. Prints what it saw, one line per step; exits 1 at the first step that goes wrong.
//
//   node smoke.js stdio COMMAND [ARG...]   the stdio server, started by the SDK's stdio client
//   node smoke.js http COMMAND [ARG...]    mcp-demo-http, started with --listen 127.0.0.1:0 and
//                                          reached at the URL of its ready line
//   node smoke.js process COMMAND [ARG...] (Linux) how the command runs the binary: whether it
//                                          stays in between, whether the binary has the same
//                                          standard streams, and how a signal ends the command
//   node smoke.js exec COMMAND [ARG...]    the same, and the command must become the binary
import { spawn } from 'node:child_process';
import { readFileSync, readlinkSync } from 'node:fs';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

// Generous: the first start of a Windows binary under Wine sets up its prefix.
const START_MS = Number(process.env.SMOKE_START_MS ?? 120_000);
const STEP_MS = 20_000;

const PAGES = [
  ['echo', 'add', 'image'],
  ['fail', 'slow', 'notify'],
  ['ask_client', 'crash'],
];

function within(ms, what, promise) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

function say(line) {
  process.stdout.write(`  ${line}\n`);
}

// The checks that are the same over both transports, on a connected client.
async function conversation(client) {
  const info = client.getServerVersion();
  check(info?.name === 'quelm-demo-zorv', `unexpected serverInfo ${JSON.stringify(info)}`);
  say(`initialize: ${info.name} ${info.version}, capabilities ${Object.keys(client.getServerCapabilities()).join(' ')}`);

  const pages = [];
  let cursor;
  do {
    const page = await within(STEP_MS, 'tools/list', client.listTools(cursor === undefined ? {} : { cursor }));
    pages.push({ names: page.tools.map((t) => t.name), next: page.nextCursor });
    cursor = page.nextCursor;
    check(pages.length <= PAGES.length, `more than ${PAGES.length} pages of tools`);
  } while (cursor !== undefined);
  const names = pages.map((p) => p.names);
  check(JSON.stringify(names) === JSON.stringify(PAGES), `tools/list pages ${JSON.stringify(names)}`);
  say(`tools/list: ${pages.map((p) => `[${p.names.join(' ')}]${p.next ? ` next ${p.next}` : ''}`).join(', ')}`);

  const echo = await within(STEP_MS, 'echo', client.callTool({ name: 'echo', arguments: { text: 'hi', times: 2 } }));
  check(echo.isError === false && echo.content?.[0]?.text === 'hi hi', `echo answered ${JSON.stringify(echo)}`);
  say(`echo: ${JSON.stringify(echo.content[0].text)}`);
}

// The command's end as text: "exit status N" or "signal NAME".
const ending = ({ code, signal }) => (signal ? `signal ${signal}` : `exit status ${code}`);

function exitOf(child) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  }
  return new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
}

async function crash(client, exited, stderr) {
  // The server dies without answering. Over stdio the SDK fails the call when the pipe closes;
  // over HTTP it reports the broken event stream as a transport error and leaves the call
  // pending while it tries to resume. Either comes after whatever the server sent before dying.
  let answered;
  const settled = new Promise((resolve) => {
    client.onerror = resolve;
    client.callTool({ name: 'crash', arguments: {} }).then((result) => {
      answered = result;
      resolve();
    }, resolve);
  });
  const end = await within(STEP_MS, 'the end of the process after crash', exited);
  await within(STEP_MS, 'the crash call to fail or the connection to break', settled);
  check(answered === undefined, `crash was answered: ${JSON.stringify(answered)}`);
  check(end.code === 3 && end.signal === null, `after crash the process ended with ${ending(end)}, not exit status 3`);
  check(stderr().includes('crashing on purpose'), `stderr lacks "crashing on purpose": ${JSON.stringify(stderr())}`);
  say(`crash: ${ending(end)}, stderr "crashing on purpose", no answer`);
}

async function stdio(command, args) {
  const transport = new StdioClientTransport({ command, args, stderr: 'pipe' });
  let stderr = '';
  transport.stderr.setEncoding('utf8');
  transport.stderr.on('data', (text) => {
    stderr += text;
  });
  // The child process is private to the transport; its exit status is what crash is about.
  let exited;
  const start = transport.start.bind(transport);
  transport.start = async () => {
    await start();
    check(transport._process, 'cannot reach the child process of StdioClientTransport: the SDK has changed');
    exited = exitOf(transport._process);
  };
  const client = new Client({ name: 'mcp-demo-packaging-smoke', version: '1.0.0' });
  try {
    await within(START_MS, 'initialize', client.connect(transport));
    await conversation(client);
    check(stderr.includes('demo MCP server (Zorv) ready'), `no ready line on stderr: ${JSON.stringify(stderr)}`);
    await crash(client, exited, () => stderr);
  } finally {
    await transport.close().catch(() => {});
  }
}

// Starts the command in its own process group, so that a failed check can end all of it (npx
// runs the launcher through a shell, which runs the binary).
function startGroup(command, args, stdio) {
  const child = spawn(command, args, { stdio, detached: true });
  const killGroup = () => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // Already gone.
    }
  };
  return { child, killGroup };
}

async function http(command, args) {
  const { child, killGroup } = startGroup(command, [...args, '--listen', '127.0.0.1:0'], ['ignore', 'ignore', 'pipe']);
  const exited = exitOf(child);
  let stderr = '';
  child.stderr.setEncoding('utf8');
  const url = new Promise((resolve, reject) => {
    child.stderr.on('data', (text) => {
      stderr += text;
      const ready = /demo MCP server \(Zorv\) ready at (http:\/\/127\.0\.0\.1:\d+\/mcp)/.exec(stderr);
      if (ready) resolve(ready[1]);
    });
    child.on('error', reject);
    exited.then((end) => reject(new Error(`ended with ${ending(end)} before its ready line: ${JSON.stringify(stderr)}`)));
  });
  const client = new Client({ name: 'mcp-demo-packaging-smoke', version: '1.0.0' });
  try {
    const where = await within(START_MS, 'the ready line on stderr', url);
    say(`ready at ${where}`);
    await within(START_MS, 'initialize', client.connect(new StreamableHTTPClientTransport(new URL(where))));
    await conversation(client);
    await crash(client, exited, () => stderr);
  } finally {
    await client.close().catch(() => {});
    killGroup();
  }
}

// --- process: Linux only, through /proc -----------------------------------------------------

const exeName = (pid) => path.basename(readlinkSync(`/proc/${pid}/exe`));

function descendants(pid) {
  let children = [];
  try {
    children = readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return [];
  }
  return children.flatMap((c) => [c, ...descendants(c)]);
}

// Starts the command with pipes for its standard streams and waits for the ready line; resolves
// with the started process and the pid of the mcp-demo binary under it (or itself).
async function startServer(command, args) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  const exited = exitOf(child);
  await within(START_MS, 'the ready line', new Promise((resolve, reject) => {
    child.stderr.on('data', (text) => {
      stderr += text;
      if (stderr.includes('demo MCP server (Zorv) ready')) resolve();
    });
    exited.then((end) => reject(new Error(`ended with ${ending(end)} before its ready line: ${JSON.stringify(stderr)}`)));
  }));
  const binary = [child.pid, ...descendants(child.pid)].find((pid) => exeName(pid) === 'mcp-demo');
  check(binary, `no mcp-demo process under ${command}`);
  return { child, exited, binary };
}

async function processChecks(command, args, { mustExec = false } = {}) {
  let run = await startServer(command, args);
  check(!mustExec || run.binary === run.child.pid,
    `${command} stays as a process of its own (pid ${run.child.pid}) above the binary (pid ${run.binary})`);
  const between = run.binary === run.child.pid ? 'none (the command became the binary)' :
    [run.child.pid, ...descendants(run.child.pid)].filter((p) => p !== run.binary).map(exeName).join(' → ');
  say(`processes between client and binary: ${between}`);
  for (const fd of [0, 1, 2]) {
    const ours = readlinkSync(`/proc/${run.child.pid}/fd/${fd}`);
    const its = readlinkSync(`/proc/${run.binary}/fd/${fd}`);
    check(ours === its, `fd ${fd} of the binary is ${its}, not the command's ${ours}: copied, not inherited`);
  }
  say('standard input, output and error: the binary holds the same pipes (inherited)');
  const sigset = (pid, field) => /^(\w+):\s*([0-9a-f]+)$/m.exec(
    readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(field)))[2];
  // Started directly, mcp-demo ignores no signal. Node and Python ignore SIGPIPE (Python also
  // SIGXFSZ), and an ignored signal stays ignored across exec.
  const ignored = sigset(run.binary, 'SigIgn');
  check(/^0+$/.test(ignored), `the binary runs with signals ignored (SigIgn ${ignored})`);
  say('the binary runs with no signal ignored, as when started directly');

  // A signal to the command reaches the binary, and the command ends as the binary did.
  process.kill(run.child.pid, 'SIGTERM');
  let end = await within(STEP_MS, 'the end after SIGTERM', run.exited);
  check(end.signal === 'SIGTERM', `SIGTERM to the command: it ended with ${ending(end)}`);
  say(`SIGTERM to the command: the binary ends, the command ends with ${ending(end)}`);

  // A death of the binary by a signal is the command's death by the same signal.
  run = await startServer(command, args);
  process.kill(run.binary, 'SIGKILL');
  end = await within(STEP_MS, 'the end after SIGKILL', run.exited);
  check(end.signal === 'SIGKILL', `the binary killed by SIGKILL: the command ended with ${ending(end)}`);
  say(`binary killed by SIGKILL: the command ends with ${ending(end)}`);
}

const [mode, command, ...args] = process.argv.slice(2);
const modes = { stdio, http, process: processChecks, exec: (c, a) => processChecks(c, a, { mustExec: true }) };
if (!modes[mode] || !command) {
  process.stderr.write('usage: node smoke.js stdio|http|process|exec COMMAND [ARG...]\n');
  process.exit(2);
}
try {
  await modes[mode](command, args);
} catch (error) {
  process.stdout.write(`  FAILED: ${error.message}\n`);
  process.exit(1);
}
process.exit(0);
