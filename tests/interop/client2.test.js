// mcp-demo driven by the 2.x TypeScript client (@modelcontextprotocol/client) over stdio, in each of
// its version negotiation modes: pinned to 2026-07-28, 'auto' (a server/discover probe, then the
// modern era) and 'legacy' (the initialize handshake). The checks of every transport
// (client2-checks.js), and the end of the process; then, with --catalogue full, the checks of the
// full catalogue (client2-full-checks.js), whose legacy handshake speaks 2025-11-25.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { MODERN, client2Checks, connect } from './client2-checks.js';
import { fullCatalogueChecks } from './client2-full-checks.js';
import { serverCommand, within } from './server.js';

const modes = [
  { name: 'pinned to 2026-07-28', mode: { pin: MODERN }, era: 'modern', version: MODERN },
  { name: "'auto'", mode: 'auto', era: 'modern', version: MODERN },
  { name: "'legacy'", mode: 'legacy', era: 'legacy', version: '2025-06-18' },
];

for (const m of modes) {
  describe(`the 2.x client, ${m.name}`, () => {
    let s;
    before(async () => {
      const client = new Client(
        { name: 'mcp-demo-client2-tests', version: '1.0.0' },
        { capabilities: { roots: {} }, versionNegotiation: { mode: m.mode } },
      );
      s = await connect(client, new StdioClientTransport({ ...serverCommand(), stderr: 'pipe' }), within, m.mode);
    });
    after(async () => {
      await s?.client.close().catch(() => {});
    });

    client2Checks(() => s, m);

    test('crash ends the process with status 3', async () => {
      const child = s.transport._process;
      const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
      await assert.rejects(s.client.callTool({ name: 'crash' }));
      assert.equal(await within(10_000, 'exit', exited), 3);
    });
  });
}

const fullModes = [
  { name: 'pinned to 2026-07-28', mode: { pin: MODERN }, era: 'modern', version: MODERN },
  { name: "'legacy'", mode: 'legacy', era: 'legacy', version: '2025-11-25' },
];

for (const m of fullModes) {
  describe(`the 2.x client, ${m.name}, --catalogue full`, () => {
    let s;
    before(async () => {
      const client = new Client(
        { name: 'mcp-demo-client2-tests', version: '1.0.0' },
        { capabilities: { roots: {} }, versionNegotiation: { mode: m.mode } },
      );
      const transport = new StdioClientTransport({ ...serverCommand(['--catalogue', 'full']), stderr: 'pipe' });
      s = await connect(client, transport, within, m.mode);
    });
    after(async () => {
      await s?.client.close().catch(() => {});
    });

    test('negotiates its revision', () => assert.equal(s.client.getNegotiatedProtocolVersion(), m.version));
    fullCatalogueChecks(() => s, m);
  });
}
