// The asking tools and prompt of --catalogue full driven by the 2.x TypeScript client over
// Streamable HTTP, in the modern era and in the legacy one (2025-11-25):
// ../interop/client2-asking-checks.js.
import assert from 'node:assert/strict';
import { after } from 'node:test';
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { MODES, askingChecks } from '../interop/client2-asking-checks.js';
import { startServer, within } from './server.js';

const servers = [];
after(async () => {
  for (const server of servers) assert.deepEqual(await server.stop(), { code: 0, signal: null });
});

for (const m of MODES) {
  askingChecks(
    `the 2.x client over HTTP, ${m.name}, --catalogue full: asking the client`,
    (capabilities) => new Client({ name: 'mcp-demo-http-client2-tests', version: '1.0.0' },
      { capabilities, versionNegotiation: { mode: m.mode } }),
    async (client) => {
      const server = await startServer(['--catalogue', 'full']);
      servers.push(server);
      await within(30_000, 'connect', client.connect(new StreamableHTTPClientTransport(new URL(server.url))));
    },
  );
}
