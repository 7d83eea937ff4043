// Starts mcp-demo-http on a free port for the tests with real clients, and stops it.
import { spawn } from 'node:child_process';
import { accessSync, constants } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// MCP_DEMO_HTTP_BINARY, when set, is taken relative to the working directory; the default is the
// binary of the default build preset.
export function serverBinary() {
  const configured = process.env.MCP_DEMO_HTTP_BINARY;
  const binary = configured ? path.resolve(configured) : path.resolve(here, '../../build/default/mcp-demo-http');
  try {
    accessSync(binary, constants.X_OK);
  } catch {
    throw new Error(
      `mcp-demo-http not found or not executable at ${binary}: build it (cmake --preset default && ` +
        'cmake --build build/default) or point MCP_DEMO_HTTP_BINARY at it');
  }
  return binary;
}

// Resolves with the promise's value, or rejects once `ms` have passed without it.
export function within(ms, what, promise) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// A running server: `url` of its endpoint, `stderr` so far, `exited` resolving with
// { code, signal }, and stop() which asks it to end (SIGTERM; SIGINT under Wine) and waits for the exit.
export async function startServer(args = []) {
  // MCP_DEMO_LAUNCHER, when set, runs the binary ("wine" for the Windows build).
  const launcher = process.env.MCP_DEMO_LAUNCHER;
  const command = launcher ? [launcher, serverBinary()] : [serverBinary()];
  const child = spawn(command[0], [...command.slice(1), '--listen', '127.0.0.1:0', ...args], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const server = { child, stderr: '' };
  server.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const ready = new Promise((resolve, reject) => {
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => {
      server.stderr += text;
      const m = /ready at (http:\/\/\S+)\n/.exec(server.stderr);
      if (m) resolve(m[1]);
    });
    child.once('exit', (code) => reject(new Error(`mcp-demo-http exited (${code}) before its ready line: ${server.stderr}`)));
  });
  server.url = await within(10_000, 'the ready line of mcp-demo-http', ready);
  server.stop = async () => {
    // Windows has no SIGTERM; Wine turns SIGINT into Ctrl-C, the Windows build's request to end.
    if (child.exitCode === null && child.signalCode === null) child.kill(launcher ? 'SIGINT' : 'SIGTERM');
    const exit = await within(10_000, 'mcp-demo-http to exit', server.exited).catch((error) => {
      child.kill('SIGKILL');
      throw error;
    });
    // A sanitizer build reports on standard error.
    if (server.stderr.includes('Sanitizer')) throw new Error(`mcp-demo-http reported:\n${server.stderr}`);
    return exit;
  };
  return server;
}
