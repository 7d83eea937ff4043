// The client check-up against well-behaved clients: the 2.x TypeScript client in both eras and the
// 1.x SDK's client, each through the checks of its other tests, leave mcp-demo-http's /checkup.json
// with no rule broken, and the report matches its documented schema (schema/checkup.schema.json).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import { createRequire } from 'node:module';
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { Client as Client1 } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport as Transport1 } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { ListRootsRequestSchema } from '@modelcontextprotocol/sdk/types.js';
import { MODES as ASKING_MODES, askingChecks } from '../interop/client2-asking-checks.js';
import { MODERN, client2Checks, connect } from '../interop/client2-checks.js';
import { startServer, within } from './server.js';

const schema = JSON.parse(readFileSync(new URL('../../schema/checkup.schema.json', import.meta.url)));
// The SDK's own JSON Schema validator (ajv 8, which the SDK depends on), for the 2020-12 dialect.
const Ajv2020 = createRequire(createRequire(import.meta.url).resolve('@modelcontextprotocol/sdk/package.json'))(
  'ajv/dist/2020.js').default;
const validate = new Ajv2020({ allErrors: true, strict: true, strictRequired: false }).compile(schema);

// The report, checked against its schema.
async function checkup(server) {
  const response = await fetch(new URL('/checkup.json', server.url));
  assert.equal(response.status, 200);
  const report = await response.json();
  assert.ok(validate(report), JSON.stringify(validate.errors, null, 2));
  return report;
}

// Every check broken by any client, with its evidence, as text: empty when none is.
const broken = (report) =>
  report.clients
    .flatMap((c) => c.checks.filter((k) => k.verdict === 'broken').map((k) => `${c.name}: ${k.id}\n${k.evidence.join('\n')}`))
    .join('\n\n');

const kept = (client) => client.checks.filter((k) => k.verdict === 'kept').map((k) => k.id);

// A proxy in front of the server that breaks the connection of the first POST whose body `cuts`
// picks, once the server's answer has given its first event id (the stream's priming event): the
// client sees its stream break before the answer, and the server sees its connection close.
async function cuttingProxy(target, cuts) {
  const upstream = new URL(target);
  let cut = false;
  const proxy = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const cutting = !cut && req.method === 'POST' && cuts(body.toString());
      if (cutting) cut = true;
      const out = http.request(
        { host: upstream.hostname, port: upstream.port, path: req.url, method: req.method,
          headers: { ...req.headers, host: upstream.host } },
        (answer) => {
          res.writeHead(answer.statusCode, answer.headers);
          answer.on('data', (data) => {
            if (!cutting || !/^id: /m.test(data.toString())) return res.write(data);
            out.destroy();
            // The event reaches the client before its connection ends.
            res.write(data, () => setTimeout(() => res.destroy(), 50));
          });
          answer.on('end', () => res.end());
          answer.on('error', () => res.destroy());
        });
      out.on('error', () => res.destroy());
      out.end(body);
    });
  });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${proxy.address().port}/mcp`, close: () => proxy.close() };
}

const modes = [
  { name: 'pinned to 2026-07-28', mode: { pin: MODERN }, era: 'modern', version: MODERN },
  { name: "'auto'", mode: 'auto', era: 'modern', version: MODERN },
  { name: "'legacy'", mode: 'legacy', era: 'legacy', version: '2025-06-18' },
];

for (const m of modes) {
  describe(`the check-up of the 2.x client over HTTP, ${m.name}`, () => {
    let server;
    let s;
    before(async () => {
      server = await startServer();
      const client = new Client(
        { name: 'mcp-demo-checkup-client2', version: '1.0.0' },
        { capabilities: { roots: {} }, versionNegotiation: { mode: m.mode } },
      );
      s = await connect(client, new StreamableHTTPClientTransport(new URL(server.url)), within, m.mode);
    });
    after(async () => {
      await s?.client.close().catch(() => {});
      assert.deepEqual(await server?.stop(), { code: 0, signal: null });
    });

    client2Checks(() => s, m);

    test('a call aborted is cancelled as its era says: by closing its stream, or with notifications/cancelled',
      async () => {
        const aborted = new AbortController();
        const call = s.client.callTool({ name: 'slow', arguments: { seconds: 30 } }, { signal: aborted.signal });
        await new Promise((resolve) => setTimeout(resolve, 300));
        aborted.abort('enough');
        await assert.rejects(call);
        const id = m.era === 'legacy' ? 'cancel-in-flight' : 'cancel-by-closing';
        // The server sees the stream close a moment later.
        for (let i = 0; i < 100; i++) {
          const mine = (await checkup(server)).clients.filter((c) => c.name === 'mcp-demo-checkup-client2');
          if (mine.some((c) => kept(c).includes(id))) return;
          await new Promise((resolve) => setTimeout(resolve, 100));
        }
        assert.fail(`${id} not kept`);
      });

    test('the check-up finds no rule broken', async () => {
      if (m.era === 'legacy') await s.transport.terminateSession();
      const report = await checkup(server);
      assert.equal(broken(report), '');
      const mine = report.clients.filter((c) => c.name === 'mcp-demo-checkup-client2');
      assert.ok(mine.length >= 1, JSON.stringify(report.clients.map((c) => c.name)));
      const all = new Set(mine.flatMap(kept));
      const expected =
        m.era === 'legacy'
          ? ['initialize-first', 'initialized-before-requests', 'answer-to-server-request', 'roots-result',
             'session-header', 'delete-at-end', 'cancel-in-flight']
          : ['modern-meta', 'modern-client-info', 'no-removed-method', 'retry-new-id', 'retry-request-state',
             'retry-input-keys', 'cancel-by-closing'];
      for (const id of ['jsonrpc-2.0', 'request-id-type', 'request-id-unique', 'cursor-unchanged', 'pages-followed',
                      ...expected])
        assert.ok(all.has(id), `${id} kept: ${[...all]}`);
    });
  });
}

describe('the check-up of the 1.x SDK client over HTTP', () => {
  let server;
  before(async () => {
    server = await startServer();
  });
  after(async () => {
    assert.deepEqual(await server?.stop(), { code: 0, signal: null });
  });

  test('pages, a call, roots asked, and DELETE at the end: nothing broken', async () => {
    const client = new Client1({ name: 'mcp-demo-checkup-sdk1', version: '1.0.0' }, { capabilities: { roots: {} } });
    client.setRequestHandler(ListRootsRequestSchema, async () => ({ roots: [{ uri: 'file:///tmp', name: 'tmp' }] }));
    const transport = new Transport1(new URL(server.url));
    await within(30_000, 'connect', client.connect(transport));
    let cursor;
    do {
      const page = await client.listTools(cursor ? { cursor } : undefined);
      cursor = page.nextCursor;
    } while (cursor);
    await client.callTool({ name: 'echo', arguments: { text: 'hi' } });
    await client.callTool({ name: 'ask_client' });
    await transport.terminateSession();
    await client.close();
    const report = await checkup(server);
    assert.equal(broken(report), '');
    assert.equal(report.clients.length, 1);
    const [c] = report.clients;
    assert.deepEqual([c.name, c.era, c.transport], ['mcp-demo-checkup-sdk1', 'legacy', 'http']);
    assert.equal(c.counts.broken, 0);
    for (const id of ['initialize-first', 'initialized-before-requests', 'answer-to-server-request', 'roots-result',
                      'session-header', 'delete-at-end'])
      assert.ok(kept(c).includes(id), `${id} kept: ${kept(c)}`);
  });

  test('a faulty client\'s verdict, with its evidence, matches the schema too', async () => {
    const post = (body, headers = {}) =>
      fetch(server.url, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', ...headers },
        body: JSON.stringify(body),
      });
    await post({ jsonrpc: '2.0', id: 1, method: 'tools/list', params: {
      _meta: { 'io.modelcontextprotocol/protocolVersion': MODERN, 'io.modelcontextprotocol/clientCapabilities': {},
               'io.modelcontextprotocol/logLevel': 'loud',
               'io.modelcontextprotocol/clientInfo': { name: 'faulty', version: '0' } } } },
    { 'MCP-Protocol-Version': MODERN, 'Mcp-Method': 'tools/list' });
    const report = await checkup(server);
    const faulty = report.clients.find((c) => c.name === 'faulty');
    assert.deepEqual(faulty.checks.filter((k) => k.verdict === 'broken').map((k) => k.id), ['log-level-valid']);
  });

  test('advice, with its evidence, matches the schema, and is no failure', async () => {
    const list = (id) => fetch(server.url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream',
                 'MCP-Protocol-Version': MODERN, 'Mcp-Method': 'prompts/list' },
      body: JSON.stringify({ jsonrpc: '2.0', id, method: 'prompts/list', params: {
        _meta: { 'io.modelcontextprotocol/protocolVersion': MODERN, 'io.modelcontextprotocol/clientCapabilities': {},
                 'io.modelcontextprotocol/clientInfo': { name: 'eager', version: '0' } } } }),
    }).then((r) => r.text());
    await list(1);
    await list(2);
    const report = await checkup(server);
    const eager = report.clients.find((c) => c.name === 'eager');
    assert.deepEqual(eager.checks.filter((k) => k.verdict !== 'kept' && k.verdict !== 'not exercised').map((k) => k.id),
      ['fresh-not-refetched']);
    assert.deepEqual([eager.counts.broken, eager.counts.advice], [0, 1]);
  });
});

// The asking tools of the full catalogue, in each era: every answer the 2.x client gives over HTTP
// has the shape of its result and the capability it needs declared.
for (const m of ASKING_MODES) {
  let server;
  askingChecks(
    `the check-up of the 2.x client over HTTP, ${m.name}, --catalogue full: asking the client`,
    (capabilities) => new Client({ name: 'mcp-demo-checkup-client2', version: '1.0.0' },
      { capabilities, versionNegotiation: { mode: m.mode } }),
    async (client) => {
      server = await startServer(['--catalogue', 'full']);
      await within(30_000, 'connect', client.connect(new StreamableHTTPClientTransport(new URL(server.url))));
    },
  );
  test(`the check-up of the 2.x client over HTTP, ${m.name}, --catalogue full: no rule broken`, async () => {
    const report = await checkup(server);
    assert.deepEqual(await server.stop(), { code: 0, signal: null });
    assert.equal(broken(report), '');
    const all = new Set(report.clients.filter((c) => c.name === 'mcp-demo-checkup-client2').flatMap(kept));
    const capabilities = m.era === 'legacy' ? 'capabilities-negotiated' : 'capabilities-declared';
    for (const id of ['elicitation-result', 'sampling-result', 'roots-result', capabilities])
      assert.ok(all.has(id), `${id} kept: ${[...all]}`);
  });
}

describe('a legacy stream broken before its answer, resumed by the clients with Last-Event-ID', () => {
  let server;
  before(async () => {
    server = await startServer();
  });
  after(async () => {
    assert.deepEqual(await server?.stop(), { code: 0, signal: null });
  });

  const clients = [
    ['the 1.x SDK client', 'mcp-demo-resume-sdk1',
      (name, url) => [new Client1({ name, version: '1.0.0' }, { capabilities: {} }), new Transport1(url)]],
    ["the 2.x client, 'legacy'", 'mcp-demo-resume-client2',
      (name, url) => [new Client({ name, version: '1.0.0' }, { capabilities: {}, versionNegotiation: { mode: 'legacy' } }),
        new StreamableHTTPClientTransport(url)]],
  ];
  for (const [what, name, make] of clients) {
    test(`${what} gets its answer, and keeps the rule`, async () => {
      const proxy = await cuttingProxy(server.url, (body) => body.includes('"slow"'));
      try {
        const [client, transport] = make(name, new URL(proxy.url));
        await within(30_000, 'connect', client.connect(transport));
        const result = await within(30_000, 'the resumed call',
          client.callTool({ name: 'slow', arguments: { seconds: 1.5 } }));
        assert.equal(result.content[0].text, 'slept 1.5 s');
        await transport.terminateSession();
        await client.close();
      } finally {
        proxy.close();
      }
      const report = await checkup(server);
      const mine = report.clients.find((c) => c.name === name);
      assert.equal(broken({ clients: [mine] }), '');
      assert.ok(kept(mine).includes('resume-last-event-id'), kept(mine));
    });
  }
});
