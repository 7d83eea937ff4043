// mcp-demo-http driven by the 2.x TypeScript client (@modelcontextprotocol/client) over its
// Streamable HTTP transport, in the modern era: pinned to 2026-07-28, and 'auto' (a server/discover
// probe, then the modern era). The checks of every transport (../interop/client2-checks.js), among
// them ask_client through the client's own fulfilment of an input_required result, and what modern
// HTTP adds: one POST per request with its metadata headers, and no session. Then the checks of the
// full catalogue (../interop/client2-full-checks.js) against --catalogue full, in the modern era and
// in the legacy one, whose sessions speak 2025-11-25.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { MODERN, client2Checks, connect } from '../interop/client2-checks.js';
import { fullCatalogueChecks } from '../interop/client2-full-checks.js';
import { startServer, within } from './server.js';

const modes = [
  { name: 'pinned to 2026-07-28', mode: { pin: MODERN }, era: 'modern', version: MODERN },
  { name: "'auto'", mode: 'auto', era: 'modern', version: MODERN },
];

for (const m of modes) {
  describe(`the 2.x client over HTTP, ${m.name}`, () => {
    let server;
    let s;
    // The headers of every HTTP request the client made and of its answer, with the JSON-RPC method.
    const exchanges = [];

    before(async () => {
      server = await startServer();
      const transport = new StreamableHTTPClientTransport(new URL(server.url), {
        fetch: async (url, init) => {
          const response = await fetch(url, init);
          const method = init?.body ? JSON.parse(init.body).method : undefined;
          exchanges.push({ verb: init?.method, method, sent: new Headers(init?.headers), answer: response.headers });
          return response;
        },
      });
      const client = new Client(
        { name: 'mcp-demo-http-client2-tests', version: '1.0.0' },
        { capabilities: { roots: {} }, versionNegotiation: { mode: m.mode } },
      );
      s = await connect(client, transport, within, m.mode);
    });
    after(async () => {
      await s?.client.close().catch(() => {});
      assert.deepEqual(await server?.stop(), { code: 0, signal: null });
    });

    client2Checks(() => s, m);

    test('ask_client takes two POSTs: the input_required result, then the retry with the answer', async () => {
      const before = exchanges.length;
      await s.client.callTool({ name: 'ask_client' });
      assert.deepEqual(exchanges.slice(before).map((x) => x.method), ['tools/call', 'tools/call']);
    });

    test('every exchange was a POST with its metadata headers, and none had a session', () => {
      assert.ok(exchanges.length > 10);
      for (const x of exchanges) {
        const what = `${x.verb} ${x.method}`;
        assert.equal(x.verb, 'POST', what);
        assert.equal(x.sent.get('mcp-protocol-version'), MODERN, what);
        assert.equal(x.sent.get('mcp-method'), x.method, what);
        assert.equal(x.sent.get('mcp-session-id'), null, what);
        assert.equal(x.answer.get('mcp-session-id'), null, what);
      }
      assert.ok(exchanges.filter((x) => x.method === 'tools/call').every((x) => x.sent.get('mcp-name') !== null));
    });
  });
}

const fullModes = [
  { name: 'pinned to 2026-07-28', mode: { pin: MODERN }, era: 'modern', version: MODERN },
  { name: "'legacy'", mode: 'legacy', era: 'legacy', version: '2025-11-25' },
];

for (const m of fullModes) {
  describe(`the 2.x client over HTTP, ${m.name}, --catalogue full`, () => {
    let server;
    let s;
    before(async () => {
      server = await startServer(['--catalogue', 'full']);
      const client = new Client(
        { name: 'mcp-demo-http-client2-tests', version: '1.0.0' },
        { capabilities: { roots: {} }, versionNegotiation: { mode: m.mode } },
      );
      s = await connect(client, new StreamableHTTPClientTransport(new URL(server.url)), within, m.mode);
    });
    after(async () => {
      await s?.client.close().catch(() => {});
      assert.deepEqual(await server?.stop(), { code: 0, signal: null });
    });

    test('negotiates its revision', () => assert.equal(s.client.getNegotiatedProtocolVersion(), m.version));
    fullCatalogueChecks(() => s, m);
  });
}
