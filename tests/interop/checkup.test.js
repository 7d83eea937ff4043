// The client check-up over stdio against well-behaved clients: mcp-demo --checkup FILE.json
// --checkup-fail under the 2.x TypeScript client in each of its modes, through the checks of its
// other tests, and under the 1.x SDK's client, exits 0 with no rule broken, and the report it writes
// matches its documented schema (schema/checkup.schema.json).
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { createRequire } from 'node:module';
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { Client as Client1 } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport as Transport1 } from '@modelcontextprotocol/sdk/client/stdio.js';
import {
  CreateMessageRequestSchema,
  ElicitRequestSchema,
  ListRootsRequestSchema,
} from '@modelcontextprotocol/sdk/types.js';
import { MODES as ASKING_MODES, askingChecks } from './client2-asking-checks.js';
import { MODERN, client2Checks, connect } from './client2-checks.js';
import { serverCommand, within } from './server.js';

const schema = JSON.parse(readFileSync(new URL('../../schema/checkup.schema.json', import.meta.url)));
// The SDK's own JSON Schema validator (ajv 8, which the SDK depends on), for the 2020-12 dialect.
const Ajv2020 = createRequire(createRequire(import.meta.url).resolve('@modelcontextprotocol/sdk/package.json'))(
  'ajv/dist/2020.js').default;
const validate = new Ajv2020({ allErrors: true, strict: true, strictRequired: false }).compile(schema);

const scratch = mkdtempSync(path.join(tmpdir(), 'mcp-demo-checkup-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

// The report of one client, checked against the schema.
function reportOf(file) {
  const report = JSON.parse(readFileSync(file, 'utf8'));
  assert.ok(validate(report), JSON.stringify(validate.errors, null, 2));
  assert.equal(report.clients.length, 1);
  return report.clients[0];
}

// Closes the client, waits for the server's exit and reads its report: the exit status, the
// summary line and the one client's record, checked against the schema.
async function finish(client, transport, file) {
  const child = transport._process;
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  let stderr = '';
  transport.stderr?.on('data', (chunk) => { stderr += chunk; });
  await client.close();
  const status = await within(20_000, 'the exit', exited);
  return { status, stderr, record: reportOf(file) };
}

const broken = (record) =>
  record.checks.filter((k) => k.verdict === 'broken').map((k) => `${k.id}\n${k.evidence.join('\n')}`).join('\n\n');
const kept = (record) => record.checks.filter((k) => k.verdict === 'kept').map((k) => k.id);

const modes = [
  { name: 'pinned to 2026-07-28', mode: { pin: MODERN }, era: 'modern', version: MODERN },
  { name: "'auto'", mode: 'auto', era: 'modern', version: MODERN },
  { name: "'legacy'", mode: 'legacy', era: 'legacy', version: '2025-06-18' },
];

for (const [i, m] of modes.entries()) {
  describe(`the check-up of the 2.x client over stdio, ${m.name}`, () => {
    const file = path.join(scratch, `client2-${i}.json`);
    let s;
    before(async () => {
      const client = new Client(
        { name: 'mcp-demo-checkup-client2', version: '1.0.0' },
        { capabilities: { roots: {} }, versionNegotiation: { mode: m.mode } },
      );
      const transport = new StdioClientTransport({
        ...serverCommand(['--checkup', file, '--checkup-fail']),
        stderr: 'pipe',
      });
      s = await connect(client, transport, within, m.mode);
    });

    client2Checks(() => s, m);

    test('the process exits 0 and its report finds no rule broken', async () => {
      const { status, record } = await finish(s.client, s.transport, file);
      assert.equal(broken(record), '');
      assert.equal(status, 0);
      assert.deepEqual([record.name, record.transport], ['mcp-demo-checkup-client2', 'stdio']);
      const expected =
        m.era === 'legacy'
          ? ['initialize-first', 'initialized-before-requests', 'answer-to-server-request', 'roots-result']
          : ['modern-meta', 'modern-client-info', 'no-removed-method', 'retry-new-id', 'retry-request-state',
             'retry-input-keys'];
      for (const id of ['jsonrpc-2.0', 'request-id-type', 'request-id-unique', 'cursor-unchanged', 'pages-followed',
                      ...expected])
        assert.ok(kept(record).includes(id), `${id} kept: ${kept(record)}`);
    });
  });
}

test('the check-up of the 1.x SDK client over stdio: a session with roots asked breaks nothing', async () => {
  const file = path.join(scratch, 'sdk1.json');
  const client = new Client1({ name: 'mcp-demo-checkup-sdk1', version: '1.0.0' }, { capabilities: { roots: {} } });
  client.setRequestHandler(ListRootsRequestSchema, async () => ({ roots: [{ uri: 'file:///tmp' }] }));
  const transport = new Transport1({ ...serverCommand(['--checkup', file, '--checkup-fail']), stderr: 'pipe' });
  await within(30_000, 'connect', client.connect(transport));
  let cursor;
  do {
    const page = await client.listTools(cursor ? { cursor } : undefined);
    cursor = page.nextCursor;
  } while (cursor);
  await client.callTool({ name: 'ask_client' });
  const { status, stderr, record } = await finish(client, transport, file);
  assert.equal(broken(record), '');
  assert.equal(status, 0);
  assert.match(stderr, /check-up: \d+ kept, 0 broken, \d+ not exercised/);
  assert.equal(record.era, 'legacy');
});

// The asking tools of the full catalogue, in each era: every answer the 2.x client gives has the
// shape of its result and the capability it needs declared.
for (const [i, m] of ASKING_MODES.entries()) {
  const file = path.join(scratch, `client2-asking-${i}.json`);
  let exited;
  askingChecks(
    `the check-up of the 2.x client, ${m.name}, --catalogue full: asking the client`,
    (capabilities) => new Client({ name: 'mcp-demo-checkup-client2', version: '1.0.0' },
      { capabilities, versionNegotiation: { mode: m.mode } }),
    async (client) => {
      const transport = new StdioClientTransport({
        ...serverCommand(['--catalogue', 'full', '--checkup', file, '--checkup-fail']),
        stderr: 'pipe',
      });
      await within(30_000, 'connect', client.connect(transport));
      const child = transport._process;
      exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
    },
  );
  test(`the check-up of the 2.x client, ${m.name}, --catalogue full: no rule broken`, async () => {
    const status = await within(20_000, 'the exit', exited);
    const record = reportOf(file);
    assert.equal(broken(record), '');
    assert.equal(status, 0);
    const capabilities = m.era === 'legacy' ? 'capabilities-negotiated' : 'capabilities-declared';
    for (const id of ['elicitation-result', 'sampling-result', 'roots-result', capabilities])
      assert.ok(kept(record).includes(id), `${id} kept: ${kept(record)}`);
  });
}

test('the check-up of the 1.x SDK client over stdio, --catalogue full: its answers to elicitation and sampling break nothing', async () => {
  const file = path.join(scratch, 'sdk1-full.json');
  const client = new Client1({ name: 'mcp-demo-checkup-sdk1', version: '1.0.0' },
    { capabilities: { roots: {}, sampling: {}, elicitation: {} } });
  client.setRequestHandler(ListRootsRequestSchema, async () => ({ roots: [{ uri: 'file:///tmp' }] }));
  client.setRequestHandler(CreateMessageRequestSchema, async () =>
    ({ role: 'assistant', content: { type: 'text', text: 'Paris.' }, model: 'demo-model', stopReason: 'endTurn' }));
  client.setRequestHandler(ElicitRequestSchema, async () => ({ action: 'accept', content: { username: 'ann', email: 'ann@example.com' } }));
  const transport = new Transport1({ ...serverCommand(['--catalogue', 'full', '--checkup', file, '--checkup-fail']), stderr: 'pipe' });
  await within(30_000, 'connect', client.connect(transport));
  await client.callTool({ name: 'test_sampling', arguments: { prompt: 'Say hi' } });
  await client.callTool({ name: 'test_elicitation', arguments: { message: 'Who are you?' } });
  await client.callTool({ name: 'ask_client' });
  const { status, record } = await finish(client, transport, file);
  assert.equal(broken(record), '');
  assert.equal(status, 0);
  for (const id of ['elicitation-result', 'sampling-result', 'roots-result', 'capabilities-negotiated'])
    assert.ok(kept(record).includes(id), `${id} kept: ${kept(record)}`);
});

test('the check-up of the 2.x client over stdio, pinned to 2026-07-28: a list asked for twice while fresh is fetched once', async () => {
  const file = path.join(scratch, 'client2-fresh.json');
  const client = new Client({ name: 'mcp-demo-checkup-client2', version: '1.0.0' },
    { capabilities: { roots: {} }, versionNegotiation: { mode: { pin: MODERN } } });
  const transport = new StdioClientTransport({ ...serverCommand(['--checkup', file, '--checkup-fail']), stderr: 'pipe' });
  await within(30_000, 'connect', client.connect(transport));
  // The client keeps the result for its ttlMs (an hour): the second call is answered from its cache,
  // so nothing is fetched again and no advice is given.
  await client.listPrompts();
  await client.listPrompts();
  const { status, stderr, record } = await finish(client, transport, file);
  assert.equal(broken(record), '');
  assert.equal(status, 0);
  assert.equal(record.checks.find((k) => k.id === 'fresh-not-refetched').verdict, 'not exercised');
  assert.equal(record.counts.advice, 0);
  assert.match(stderr, / 0 broken, \d+ not exercised, 0 advice/);
});
