// The asking tools and prompt of --catalogue full driven by the 2.x TypeScript client over stdio,
// in the modern era and in the legacy one (2025-11-25): client2-asking-checks.js.
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { MODES, askingChecks } from './client2-asking-checks.js';
import { serverCommand, within } from './server.js';

for (const m of MODES) {
  askingChecks(
    `the 2.x client, ${m.name}, --catalogue full: asking the client`,
    (capabilities) => new Client({ name: 'mcp-demo-client2-tests', version: '1.0.0' },
      { capabilities, versionNegotiation: { mode: m.mode } }),
    (client) => within(30_000, 'connect', client.connect(
      new StdioClientTransport({ ...serverCommand(['--catalogue', 'full']), stderr: 'pipe' }))),
  );
}
