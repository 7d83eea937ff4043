// mcp-demo-http driven through the official MCP TypeScript SDK: its Client over its Streamable
// HTTP transport, against the real binary. The checks of the stdio SDK tests, and what only HTTP
// has: sessions side by side, a dropped stream resumed, a foreign page refused.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import {
  EmptyResultSchema,
  ErrorCode,
  ListRootsRequestSchema,
  LoggingMessageNotificationSchema,
  McpError,
  ResourceUpdatedNotificationSchema,
  ToolListChangedNotificationSchema,
} from '@modelcontextprotocol/sdk/types.js';
import { startServer, within } from './server.js';

const text = (t) => ({ content: [{ type: 'text', text: t }], isError: false });

async function rejectsWith(promise, code, message) {
  await assert.rejects(promise, (error) => {
    assert.ok(error instanceof McpError, `expected an McpError, got ${error}`);
    assert.equal(error.code, code);
    assert.equal(error.message, `MCP error ${code}: ${message}`);
    return true;
  });
}

// A Client connected over Streamable HTTP. `received` collects every message the transport hands
// to the Client, in order; `fetch` replaces the transport's fetch.
async function connect(url, { capabilities = {}, setup, fetch } = {}) {
  const transport = new StreamableHTTPClientTransport(new URL(url), fetch ? { fetch } : {});
  const received = [];
  let handler;
  Object.defineProperty(transport, 'onmessage', {
    get: () => handler && ((message, extra) => {
      received.push(message);
      handler(message, extra);
    }),
    set: (h) => {
      handler = h;
    },
  });
  const client = new Client({ name: 'mcp-demo-http-sdk-tests', version: '1.0.0' }, { capabilities });
  client.onerror = () => {};  // a dropped stream is reported here; the tests look at its effects
  setup?.(client);
  await client.connect(transport);
  return { client, transport, received };
}

describe('one session through the SDK client', () => {
  let server;
  let client;
  let received;

  before(async () => {
    server = await startServer();
    ({ client, received } = await connect(server.url, {
      capabilities: { roots: {} },
      setup(c) {
        c.setRequestHandler(ListRootsRequestSchema, (_request, extra) => ({
          roots: [{ uri: `file:///tmp/root-${extra.requestId}`, name: `项目 <a&b> "${extra.requestId}"` }],
        }));
      },
    }));
  });

  after(async () => {
    await client?.close();
    assert.deepEqual(await server?.stop(), { code: 0, signal: null });
  });

  test('handshake: identity, capabilities and a session id', async () => {
    assert.deepEqual(client.getServerVersion(), { name: 'quelm-demo-zorv', title: '示例服务端（Zorv）', version: '1.0.0' });
    assert.deepEqual(client.getServerCapabilities(), { logging: {}, prompts: {}, resources: {}, tools: { listChanged: false } });
    assert.match(client.transport.sessionId, /^[0-9a-f]{32}$/);
    assert.deepEqual(await client.ping(), {});
    assert.deepEqual(await client.setLoggingLevel('debug'), {});
  });

  test('tools/list in pages of 3, 3 and 2', async () => {
    const names = [];
    let cursor;
    do {
      const page = await client.listTools(cursor === undefined ? undefined : { cursor });
      names.push(page.tools.map((t) => t.name));
      cursor = page.nextCursor;
    } while (cursor !== undefined && names.length < 4);
    assert.deepEqual(names, [['echo', 'add', 'image'], ['fail', 'slow', 'notify'], ['ask_client', 'crash']]);
  });

  test('every tool that answers', async () => {
    assert.deepEqual(await client.callTool({ name: 'echo', arguments: { text: '<b>&"中文"\u2028', times: 2 } }),
      text('<b>&"中文"\u2028 <b>&"中文"\u2028'));
    assert.deepEqual(await client.callTool({ name: 'add', arguments: { a: 0.1, b: 0.2 } }), text('0.30000000000000004'));
    assert.deepEqual(await client.callTool({ name: 'fail', arguments: {} }), {
      content: [{ type: 'text', text: 'This tool always fails (on purpose).' }],
      isError: true,
    });
    assert.deepEqual(await client.callTool({ name: 'slow', arguments: { seconds: 0.1 } }), text('slept 0.1 s'));
    const image = await client.callTool({ name: 'image', arguments: { color: 'green' } });
    assert.equal(image.content[0].mimeType, 'image/png');
    assert.equal(Buffer.from(image.content[0].data, 'base64').subarray(1, 4).toString('latin1'), 'PNG');
    assert.deepEqual(image.content[1], { type: 'text', text: '32×32 green gradient' });
  });

  test('notify: log and progress notifications step by step, before the result', async (t) => {
    const events = [];
    client.setNotificationHandler(LoggingMessageNotificationSchema, (n) => events.push(['log', n.params.data]));
    t.after(() => client.removeNotificationHandler('notifications/message'));
    const result = await client.callTool({ name: 'notify', arguments: { steps: 3 } }, undefined, {
      onprogress: (p) => events.push(['progress', p.progress, p.total]),
    });
    events.push(['result', result]);
    assert.deepEqual(events, [
      ['log', 'step 1/3'], ['progress', 1, 3],
      ['log', 'step 2/3'], ['progress', 2, 3],
      ['log', 'step 3/3'], ['progress', 3, 3],
      ['result', text('done after 3 steps')],
    ]);
  });

  test('ask_client: roots/list answered by the client’s handler, each call its own', async () => {
    const prefix = 'client answered: ';
    const results = await Promise.all([1, 2].map(() => client.callTool({ name: 'ask_client', arguments: {} })));
    const answers = results.map((r) => {
      assert.ok(r.content[0].text.startsWith(prefix), r.content[0].text);
      return JSON.parse(r.content[0].text.slice(prefix.length));
    });
    const ids = answers.map((a) => a.id).sort();
    assert.deepEqual(ids, [1001, 1002]);
    for (const a of answers) {
      assert.deepEqual(a.result.roots, [{ uri: `file:///tmp/root-${a.id}`, name: `项目 <a&b> "${a.id}"` }]);
    }
    assert.deepEqual(received.filter((m) => m.method === 'roots/list').map((m) => m.id).sort(), [1001, 1002]);
  });

  test('resources and prompts', async () => {
    assert.deepEqual(await client.readResource({ uri: 'demo://notes/购物' }), {
      contents: [{ uri: 'demo://notes/购物', mimeType: 'text/plain', text: '笔记：购物' }],
    });
    assert.equal((await client.listResourceTemplates()).resourceTemplates[0].uriTemplate, 'demo://notes/{name}');
    assert.equal((await client.getPrompt({ name: 'review', arguments: { code: 'x' } })).messages[0].content.text, '请审查这段代码：\nx');
  });

  test('errors reach the client with the server’s code and message', async () => {
    const cases = [
      ['unknown tool', () => client.callTool({ name: 'Echo', arguments: {} }), -32602, 'Unknown tool: Echo'],
      ['missing argument', () => client.callTool({ name: 'echo', arguments: {} }), -32602, 'Invalid arguments: missing argument: text'],
      ['sleep too long', () => client.callTool({ name: 'slow', arguments: { seconds: 61 } }), -32602,
        'Invalid arguments: seconds must be between 0 and 60'],
      ['unknown method', () => client.request({ method: 'demo/unknown', params: {} }, EmptyResultSchema), -32601,
        'Method not found: demo/unknown'],
      ['cursor past the end', () => client.listTools({ cursor: '9' }), -32602, 'Invalid cursor: 9'],
      ['unknown resource', () => client.readResource({ uri: 'demo://x' }), -32002, 'Resource not found: demo://x'],
    ];
    for (const [what, run, code, message] of cases) {
      await rejectsWith(run(), code, message).catch((error) => {
        error.message = `${what}: ${error.message}`;
        throw error;
      });
    }
    assert.deepEqual(await client.ping(), {});
  });
});

describe('what only HTTP has', () => {
  let server;
  before(async () => {
    server = await startServer();
  });
  after(async () => {
    assert.deepEqual(await server?.stop(), { code: 0, signal: null });
  });

  test('two sessions side by side do not see each other’s messages', async () => {
    const sessions = await Promise.all(['a', 'b'].map(() => connect(server.url)));
    try {
      assert.notEqual(sessions[0].transport.sessionId, sessions[1].transport.sessionId);
      const results = await Promise.all(sessions.map(({ client }, i) =>
        client.callTool({ name: 'notify', arguments: { steps: 2 + i } }, undefined, { onprogress: () => {} })));
      assert.deepEqual(results, [text('done after 2 steps'), text('done after 3 steps')]);
      for (const [i, { received }] of sessions.entries()) {
        const logs = received.filter((m) => m.method === 'notifications/message').map((m) => m.params.data);
        const steps = 2 + i;
        assert.deepEqual(logs, Array.from({ length: steps }, (_, k) => `step ${k + 1}/${steps}`));
        assert.equal(received.filter((m) => m.method === 'notifications/progress').length, steps);
      }
    } finally {
      await Promise.all(sessions.map(({ client }) => client.close()));
    }
  });

  test('a stream that drops after its first event is resumed, with nothing lost and nothing twice', async () => {
    // The first event stream that answers a POST is cut once the SDK has taken its priming event's
    // id; the SDK then reconnects with GET and Last-Event-ID.
    let cut = false;
    let drop;
    const taken = new Promise((resolve) => {
      drop = resolve;
    });
    const cutting = async (url, init) => {
      const response = await fetch(url, init);
      if (cut || init?.method !== 'POST' || !response.headers.get('content-type')?.startsWith('text/event-stream')) {
        return response;
      }
      cut = true;
      const reader = response.body.getReader();
      let seen = '';
      while (!seen.includes('\n\n')) {
        const { value, done } = await reader.read();
        if (done) break;
        seen += new TextDecoder().decode(value);
      }
      await reader.cancel();
      const primed = seen.slice(0, seen.indexOf('\n\n') + 2);
      const body = new ReadableStream({
        async start(controller) {
          controller.enqueue(new TextEncoder().encode(primed));
          await taken;
          controller.error(new Error('connection dropped by the test'));
        },
      });
      return new Response(body, { status: response.status, headers: response.headers });
    };
    const { client, received } = await connect(server.url, { fetch: cutting });
    try {
      const progress = [];
      const result = await within(10_000, 'the resumed call',
        client.callTool({ name: 'notify', arguments: { steps: 3 } }, undefined, {
          onprogress: (p) => progress.push(p.progress),
          onresumptiontoken: () => drop(),
        }));
      assert.ok(cut, 'the stream was not cut');
      assert.deepEqual(result, text('done after 3 steps'));
      assert.deepEqual(progress, [1, 2, 3]);
      assert.deepEqual(received.filter((m) => m.method === 'notifications/message').map((m) => m.params.data),
        ['step 1/3', 'step 2/3', 'step 3/3']);
    } finally {
      await client.close();
    }
  });

  test('a page from a foreign origin is refused', async () => {
    const response = await fetch(server.url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', Origin: 'http://evil.example' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18' } }),
    });
    assert.equal(response.status, 403);
    assert.deepEqual(await response.json(), {
      error: { code: -32000, message: 'Forbidden: Origin not allowed' }, id: null, jsonrpc: '2.0',
    });
    const transport = new StreamableHTTPClientTransport(new URL(server.url), { requestInit: { headers: { Origin: 'http://evil.example' } } });
    const client = new Client({ name: 'foreign', version: '1.0.0' });
    await assert.rejects(client.connect(transport), (error) => error.code === 403);
  });
});

describe('the end of the process', () => {
  test('crash: the call fails, the exit status is 3 and stderr says why', async () => {
    const server = await startServer();
    const { client } = await connect(server.url);
    // The call is left pending: the SDK keeps trying to resume its stream until its own time-out.
    client.callTool({ name: 'crash', arguments: {} }).catch(() => {});
    assert.deepEqual(await within(10_000, 'the exit', server.exited), { code: 3, signal: null });
    assert.match(server.stderr, /crashing on purpose\n/);
    await client.close();
  });
});

describe('subscriptions through the SDK client (--catalogue full)', () => {
  const WATCHED = 'test://watched-resource';
  let server;

  before(async () => {
    server = await startServer(['--catalogue', 'full']);
  });

  after(async () => {
    assert.deepEqual(await server?.stop(), { code: 0, signal: null });
  });

  test('a session hears of each update once, on its stream, while subscribed, whoever makes it', async () => {
    const heard = [];
    let wake;
    let listChanged;
    const listener = await connect(server.url, {
      setup(c) {
        c.setNotificationHandler(ResourceUpdatedNotificationSchema, (n) => {
          heard.push(n.params);
          wake?.();
        });
        c.setNotificationHandler(ToolListChangedNotificationSchema, () => listChanged?.());
      },
    });
    const other = await connect(server.url);
    try {
      assert.equal(listener.client.getServerCapabilities().resources.subscribe, true);
      assert.deepEqual(await listener.client.subscribeResource({ uri: WATCHED }), {});
      const first = new Promise((resolve) => { wake = resolve; });
      await other.client.callTool({ name: 'test_trigger_resource_update', arguments: {} });
      await within(5_000, 'notifications/resources/updated', first);
      assert.deepEqual(heard, [{ uri: WATCHED }]);
      const read = await listener.client.readResource({ uri: WATCHED });
      assert.match(read.contents[0].text, /^version \d+$/);

      assert.deepEqual(await listener.client.unsubscribeResource({ uri: WATCHED }), {});
      await other.client.callTool({ name: 'test_trigger_resource_update', arguments: {} });
      // Subscribed again, it hears of the next update; a list change after it comes behind
      // everything sent before it on the stream: by then, nothing came of the update unsubscribed.
      assert.deepEqual(await listener.client.subscribeResource({ uri: WATCHED }), {});
      await other.client.callTool({ name: 'test_trigger_resource_update', arguments: {} });
      const changed = new Promise((resolve) => { listChanged = resolve; });
      await other.client.callTool({ name: 'test_trigger_tool_change', arguments: {} });
      await within(5_000, 'notifications/tools/list_changed', changed);
      assert.deepEqual(heard, [{ uri: WATCHED }, { uri: WATCHED }]);
    } finally {
      await listener.client.close();
      await other.client.close();
    }
  });
});
