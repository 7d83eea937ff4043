// The checks of the 2.x TypeScript client (@modelcontextprotocol/client) against the server that
// hold on every transport: stdio (tests/interop/client2.test.js) and Streamable HTTP
// (tests/http/client2.test.js). Only what the era changes differs: how bad arguments come back, and
// how ask_client reaches the client. It imports no package, so either suite can load it.
import assert from 'node:assert/strict';
import { test } from 'node:test';

export const MODERN = '2026-07-28';
const SERVER_INFO = { name: 'quelm-demo-zorv', title: '示例服务端（Zorv）', version: '1.0.0' };
const ROOTS = [{ uri: 'file:///tmp/project', name: 'project' }];
const LOG_LEVEL = 'io.modelcontextprotocol/logLevel';

// Connects `client` (a Client made with the roots capability and `mode`'s version negotiation) over
// `transport`, and returns its record: `received` keeps every message the server sent after the
// connection, `logs` the params of its log notifications, `rootsAsked` counts roots/list.
export async function connect(client, transport, within, mode) {
  const session = { client, transport, received: [], logs: [], rootsAsked: 0 };
  client.setRequestHandler('roots/list', async () => {
    session.rootsAsked += 1;
    return { roots: ROOTS };
  });
  client.setNotificationHandler('notifications/message', (n) => session.logs.push(n.params));
  await within(30_000, `connect (${JSON.stringify(mode)})`, client.connect(transport));
  const deliver = transport.onmessage;
  transport.onmessage = (message, extra) => {
    session.received.push(message);
    deliver(message, extra);
  };
  return session;
}

const text = (result) => result.content.filter((c) => c.type === 'text').map((c) => c.text).join('\n');

// The tests, in the describe block that calls this; `session()` gives the record of `connect` once
// the block's `before` has run. `m.era` is 'modern' or 'legacy', `m.version` the revision expected.
export function client2Checks(session, m) {
  test('negotiates its era and learns who the server is', () => {
    const { client } = session();
    assert.equal(client.getProtocolEra(), m.era);
    assert.equal(client.getNegotiatedProtocolVersion(), m.version);
    assert.deepEqual(client.getServerVersion(), SERVER_INFO);
  });

  test('lists the eight tools across the pages of three', async () => {
    const { tools } = await session().client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      ['echo', 'add', 'image', 'fail', 'slow', 'notify', 'ask_client', 'crash'],
    );
  });

  test('echo, add, image, fail and slow answer as ever', async () => {
    const { client } = session();
    assert.equal(text(await client.callTool({ name: 'echo', arguments: { text: '回声', times: 2 } })), '回声 回声');
    assert.equal(text(await client.callTool({ name: 'add', arguments: { a: 1.5, b: 2 } })), '3.5');
    const image = await client.callTool({ name: 'image', arguments: { color: 'green' } });
    assert.equal(image.content[0].mimeType, 'image/png');
    assert.equal(Buffer.from(image.content[0].data, 'base64').subarray(1, 4).toString(), 'PNG');
    assert.equal(image.content[1].text, '32×32 green gradient');
    const failed = await client.callTool({ name: 'fail' });
    assert.equal(failed.isError, true);
    assert.equal(text(failed), 'This tool always fails (on purpose).');
    assert.equal(text(await client.callTool({ name: 'slow', arguments: { seconds: 0.05 } })), 'slept 0.05 s');
  });

  test('bad arguments: a tool error in the modern era, a JSON-RPC error in the legacy one', async () => {
    const { client } = session();
    const call = client.callTool({ name: 'echo', arguments: { times: 2 } });
    if (m.era === 'modern') {
      const result = await call;
      assert.equal(result.isError, true);
      assert.equal(text(result), 'Invalid arguments: missing argument: text');
    } else {
      await assert.rejects(call, (e) => e.code === -32602 && /Invalid arguments: missing argument: text/.test(e.message));
    }
    await assert.rejects(client.callTool({ name: 'nope' }), (e) => e.code === -32602 && /Unknown tool: nope/.test(e.message));
  });

  test('notify sends its log messages with a logLevel of info', async () => {
    const s = session();
    s.logs.length = 0;
    const result = await s.client.callTool({ name: 'notify', arguments: { steps: 2 }, _meta: { [LOG_LEVEL]: 'info' } });
    assert.equal(text(result), 'done after 2 steps');
    assert.deepEqual(s.logs.map((l) => l.data), ['step 1/2', 'step 2/2']);
  });

  if (m.era === 'modern') {
    test('notify sends no log message without a logLevel, or with one above info', async () => {
      const s = session();
      s.logs.length = 0;
      assert.equal(text(await s.client.callTool({ name: 'notify', arguments: { steps: 1 } })), 'done after 1 steps');
      const warning = { name: 'notify', arguments: { steps: 1 }, _meta: { [LOG_LEVEL]: 'warning' } };
      assert.equal(text(await s.client.callTool(warning)), 'done after 1 steps');
      assert.deepEqual(s.logs, []);
    });
  }

  test('ask_client reports the roots the client gave', async () => {
    const s = session();
    s.rootsAsked = 0;
    const result = await s.client.callTool({ name: 'ask_client' });
    assert.equal(result.isError, false);
    const answer = JSON.parse(text(result).replace(/^client answered: /, ''));
    // Modern: the client's result for roots/list, from the retry; legacy: its whole response.
    assert.deepEqual(m.era === 'modern' ? answer : answer.result, { roots: ROOTS });
    assert.equal(s.rootsAsked, 1);
  });

  test('resources, templates and prompts', async () => {
    const { client } = session();
    const { resources } = await client.listResources();
    assert.deepEqual(resources.map((r) => r.uri), ['demo://readme']);
    const { resourceTemplates } = await client.listResourceTemplates();
    assert.deepEqual(resourceTemplates.map((r) => r.uriTemplate), ['demo://notes/{name}']);
    const note = await client.readResource({ uri: 'demo://notes/x' });
    assert.equal(note.contents[0].text, '笔记：x');
    await assert.rejects(client.readResource({ uri: 'demo://none' }), (e) =>
      e.code === (m.era === 'modern' ? -32602 : -32002) && /Resource not found: demo:\/\/none/.test(e.message));
    const prompt = await client.getPrompt({ name: 'review', arguments: { code: 'x', language: 'C' } });
    assert.equal(prompt.messages[0].content.text, '请审查这段C代码：\nx');
  });

  test('the server sent requests only in the legacy era', () => {
    const { received } = session();
    const requests = received.filter((msg) => msg.method !== undefined && msg.id !== undefined);
    assert.deepEqual(requests.map((r) => r.method), m.era === 'modern' ? [] : ['roots/list']);
    if (m.era === 'modern') {
      for (const msg of received.filter((x) => x.result)) assert.deepEqual(msg.result._meta?.['io.modelcontextprotocol/serverInfo'], SERVER_INFO);
    }
  });
}
