// Starts mcp-demo under the SDK's stdio client and records what crosses the pipes, so that
// tests can look at the wire and at the process itself (its stderr and its exit status).
import { spawn } from 'node:child_process';
import { accessSync, constants, existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const here = path.dirname(fileURLToPath(import.meta.url));

// MCP_DEMO_BINARY, when set, is taken relative to the working directory; the default is the
// binary of the default build preset.
export function serverBinary() {
  const configured = process.env.MCP_DEMO_BINARY;
  const binary = configured ? path.resolve(configured) : path.resolve(here, '../../build/default/mcp-demo');
  try {
    accessSync(binary, constants.X_OK);
  } catch {
    throw new Error(
      `mcp-demo not found or not executable at ${binary}: build it (cmake --preset default && ` +
        'cmake --build build/default) or point MCP_DEMO_BINARY at it');
  }
  return binary;
}

// The command that starts the server: the binary, run through MCP_DEMO_LAUNCHER when that is set
// ("wine" for the Windows build), which then gets this process's whole environment (the Wine
// prefix and WINEDEBUG) where the SDK would pass only a few variables.
export function serverCommand(args = []) {
  const launcher = process.env.MCP_DEMO_LAUNCHER;
  return launcher
    ? { command: launcher, args: [serverBinary(), ...args], env: process.env }
    : { command: serverBinary(), args };
}

// Starts mcp-demo-http (MCP_DEMO_HTTP_BINARY, taken relative to the working directory, else the
// default build's) on a free loopback port with `args`, and resolves with the process and its URL
// once it says where it listens: { child, url }.
export async function startHttpServer(args = []) {
  const configured = process.env.MCP_DEMO_HTTP_BINARY;
  const binary = configured ? path.resolve(configured) : path.resolve(here, '../../build/default/mcp-demo-http');
  if (!existsSync(binary)) throw new Error(`mcp-demo-http not found at ${binary} (set MCP_DEMO_HTTP_BINARY)`);
  const child = spawn(binary, ['--listen', '127.0.0.1:0', ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  const url = await within(30_000, 'mcp-demo-http start', new Promise((resolve, reject) => {
    child.stderr.setEncoding('utf8').on('data', (s) => {
      stderr += s;
      const m = /ready at (http:\/\/\S+)\n/.exec(stderr);
      if (m) resolve(m[1]);
    });
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`mcp-demo-http exited (${code}): ${stderr}`)));
  }));
  return { child, url };
}

// Resolves with the promise's value, or rejects once `ms` have passed without it.
export function within(ms, what, promise) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// One server process driven by one SDK Client.
//
// `setup` runs on the Client before it connects, for request and notification handlers; `args` are
// the server's.
// The session keeps:
//   wire        every line in both directions, in the order seen: { dir: 'in' | 'out', line }
//   stderr      everything the server wrote to standard error so far
//   negotiated  the protocol revision the SDK settled on during connect
//   closed      resolves when the transport reports that the connection is gone
//   exited      resolves with { code, signal } when the process has ended
export async function connect({ capabilities = {}, setup, args = [] } = {}) {
  const transport = new StdioClientTransport({ ...serverCommand(args), stderr: 'pipe' });
  const session = new Session(transport);
  const client = new Client({ name: 'mcp-demo-sdk-tests', version: '1.0.0' }, { capabilities });
  session.client = client;
  setup?.(client);
  try {
    await client.connect(transport);
  } catch (error) {
    await session.close();
    throw error;
  }
  return session;
}

class Session {
  constructor(transport) {
    this.transport = transport;
    this.wire = [];
    this.stderr = '';
    this.negotiated = undefined;
    this.stderrWaiters = new Set();

    transport.stderr.setEncoding('utf8');
    transport.stderr.on('data', (text) => {
      this.stderr += text;
      for (const check of this.stderrWaiters) check();
    });

    // The Client hands the agreed revision to transports that want it (the HTTP ones put it
    // in a header); here it is only noted.
    transport.setProtocolVersion = (version) => {
      this.negotiated = version;
    };

    // The SDK writes each message as JSON.stringify of it plus a line feed.
    const send = transport.send.bind(transport);
    transport.send = (message, options) => {
      this.wire.push({ dir: 'out', line: JSON.stringify(message) });
      return send(message, options);
    };

    // The Client chains a handler that was set before it connects.
    this.closed = new Promise((resolve) => {
      transport.onclose = resolve;
    });

    // The child process is private to the transport, which forgets it when it closes; take
    // hold of it as soon as it exists, to read stdout lines as sent and the exit status.
    const start = transport.start.bind(transport);
    let exited;
    this.exited = new Promise((resolve) => {
      exited = resolve;
    });
    transport.start = async () => {
      await start();
      const child = transport._process;
      if (!child || child.pid !== transport.pid) {
        throw new Error('cannot reach the child process of StdioClientTransport: the SDK has changed');
      }
      this.child = child;
      if (child.exitCode !== null || child.signalCode !== null) {
        exited({ code: child.exitCode, signal: child.signalCode });
      } else {
        child.once('exit', (code, signal) => exited({ code, signal }));
      }
      // The transport reads the same stream as Buffers: leave its encoding alone.
      let pending = Buffer.alloc(0);
      child.stdout.on('data', (chunk) => {
        pending = Buffer.concat([pending, chunk]);
        let end;
        while ((end = pending.indexOf(0x0a)) >= 0) {
          this.wire.push({ dir: 'in', line: pending.toString('utf8', 0, end) });
          pending = pending.subarray(end + 1);
        }
      });
    };
  }

  // Lines the server sent, each parsed.
  received() {
    return this.wire.filter((w) => w.dir === 'in').map((w) => JSON.parse(w.line));
  }

  // Lines the client sent, each parsed.
  sent() {
    return this.wire.filter((w) => w.dir === 'out').map((w) => JSON.parse(w.line));
  }

  // The whole conversation, one line per message, for assertion messages.
  wireText() {
    return this.wire.map((w) => `${w.dir === 'in' ? '<-' : '->'} ${w.line}`).join('\n');
  }

  // Resolves once standard error holds `text`.
  stderrSays(text, ms = 10_000) {
    let check;
    const seen = new Promise((resolve) => {
      check = () => {
        if (this.stderr.includes(text)) resolve();
      };
      this.stderrWaiters.add(check);
      check();
    });
    return within(ms, `stderr to say ${JSON.stringify(text)} (it says ${JSON.stringify(this.stderr)})`, seen)
      .finally(() => this.stderrWaiters.delete(check));
  }

  // Ends the connection (the SDK closes the server's stdin and, if it lingers, signals it)
  // and resolves with how the process ended.
  async close(ms = 10_000) {
    await this.client?.close().catch(() => {});
    await this.transport.close().catch(() => {});
    if (!this.child) return undefined;
    try {
      return await within(ms, 'server exit', this.exited);
    } catch (error) {
      this.child.kill('SIGKILL');
      throw error;
    }
  }
}
