// mcp-demo driven through the official MCP TypeScript SDK: its Client over its stdio transport,
// against the real binary. Run: MCP_DEMO_BINARY=/path/to/mcp-demo node --test sdk.test.js
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { performance } from 'node:perf_hooks';
import v8 from 'node:v8';
import vm from 'node:vm';
import zlib from 'node:zlib';
import {
  EmptyResultSchema,
  ErrorCode,
  LATEST_PROTOCOL_VERSION,
  ListRootsRequestSchema,
  LoggingMessageNotificationSchema,
  McpError,
} from '@modelcontextprotocol/sdk/types.js';
import { connect, within } from './server.js';

const SERVER_REVISIONS = ['2025-06-18', '2025-03-26', '2024-11-05'];

const CATALOGUE = [
  {
    name: 'echo',
    title: '回声',
    description: 'Repeat a text a number of times.',
    inputSchema: {
      type: 'object',
      properties: {
        text: { type: 'string', description: '要重复的文字' },
        times: { type: 'integer', minimum: 1, maximum: 10, default: 1 },
      },
      required: ['text'],
    },
  },
  {
    name: 'add',
    title: '加法',
    description: 'Add two numbers.',
    inputSchema: { type: 'object', properties: { a: { type: 'number' }, b: { type: 'number' } }, required: ['a', 'b'] },
  },
  {
    name: 'image',
    title: '生成图片',
    description: 'Return a small PNG gradient in the given colour.',
    inputSchema: {
      type: 'object',
      properties: { color: { type: 'string', enum: ['red', 'green', 'blue'] } },
      required: ['color'],
    },
  },
  {
    name: 'fail',
    title: '报错',
    description: 'Always report a tool error (isError).',
    inputSchema: { type: 'object', properties: {} },
  },
  {
    name: 'slow',
    title: '慢调用',
    description: 'Sleep before answering (to try timeouts).',
    inputSchema: {
      type: 'object',
      properties: { seconds: { type: 'number', minimum: 0, maximum: 60 } },
      required: ['seconds'],
    },
  },
  {
    name: 'notify',
    title: '推送通知',
    description: 'Send log and progress notifications while working.',
    inputSchema: { type: 'object', properties: { steps: { type: 'integer', minimum: 1, maximum: 10, default: 3 } } },
  },
  {
    name: 'ask_client',
    title: '反向请求',
    description: 'Ask the client for its roots (a server-to-client request) and report the answer.',
    inputSchema: { type: 'object', properties: {} },
  },
  {
    name: 'crash',
    title: '崩溃',
    description: 'Exit the server process (to try restarts).',
    inputSchema: { type: 'object', properties: {} },
  },
];

const text = (t) => ({ content: [{ type: 'text', text: t }], isError: false });

// Checks that `promise` fails as an McpError with this code and the server's message; the SDK
// puts "MCP error <code>: " in front of the message it received.
async function rejectsWith(promise, code, message) {
  await assert.rejects(promise, (error) => {
    assert.ok(error instanceof McpError, `expected an McpError, got ${error}`);
    assert.equal(error.code, code);
    assert.equal(error.message, `MCP error ${code}: ${message}`);
    return true;
  });
}

// JSON.stringify, which the SDK writes messages with, cannot produce a number beyond the double
// range. JSON.rawJSON can; Node 20 has it only behind a V8 flag, which reaches contexts that
// are created after the flag is set.
function rawJSON() {
  if (typeof JSON.rawJSON === 'function') return JSON.rawJSON;
  v8.setFlagsFromString('--harmony-json-parse-with-source');
  const fromNewContext = vm.runInNewContext('JSON.rawJSON');
  return typeof fromNewContext === 'function' ? fromNewContext : undefined;
}

describe('one connection through the SDK client', () => {
  let s;
  let client;

  before(async () => {
    s = await connect({
      capabilities: { roots: {} },
      setup(c) {
        // Each answer names the request it answers, so that concurrent calls can be told apart.
        c.setRequestHandler(ListRootsRequestSchema, (_request, extra) => ({
          roots: [{ uri: `file:///tmp/root-${extra.requestId}`, name: `项目 <a&b> "${extra.requestId}"` }],
        }));
      },
    });
    client = s.client;
  });

  after(async () => {
    await s?.close();
  });

  test('handshake: identity, capabilities, instructions and the negotiated revision', async () => {
    assert.deepEqual(client.getServerVersion(), { name: 'quelm-demo-zorv', title: '示例服务端（Zorv）', version: '1.0.0' });
    assert.deepEqual(client.getServerCapabilities(), {
      logging: {},
      prompts: {},
      resources: {},
      tools: { listChanged: false },
    });
    assert.equal(client.getInstructions(), 'A demo server written in Zorv: try echo, image, notify and ask_client.');

    // The SDK asks for its newest revision; a revision the server does not know gets the
    // server's default, which the SDK accepts.
    const initialize = s.sent().find((m) => m.method === 'initialize');
    assert.equal(initialize.params.protocolVersion, LATEST_PROTOCOL_VERSION);
    const expected = SERVER_REVISIONS.includes(LATEST_PROTOCOL_VERSION) ? LATEST_PROTOCOL_VERSION : '2025-06-18';
    assert.equal(s.negotiated, expected);
    assert.equal(s.received().find((m) => m.id === initialize.id).result.protocolVersion, expected);

    assert.deepEqual(await client.ping(), {});
    assert.deepEqual(await client.setLoggingLevel('debug'), {});
    await s.stderrSays('demo MCP server (Zorv) ready\n');
  });

  test('tools/list: following nextCursor gives the catalogue in pages of 3, 3 and 2', async () => {
    const pages = [];
    let cursor;
    do {
      const page = await client.listTools(cursor === undefined ? undefined : { cursor });
      pages.push({ cursor, names: page.tools.map((t) => t.name) });
      assert.ok(pages.length <= 3, `more pages than expected: ${JSON.stringify(pages)}`);
      // The page as it was on the wire, not only as the SDK's schemas let it through.
      const request = s.sent().findLast((m) => m.method === 'tools/list');
      const onWire = s.received().find((m) => m.id === request.id).result;
      assert.deepEqual(page, onWire);
      for (const tool of onWire.tools) {
        assert.deepEqual(tool, CATALOGUE.find((c) => c.name === tool.name));
      }
      cursor = page.nextCursor;
    } while (cursor !== undefined);

    assert.deepEqual(pages, [
      { cursor: undefined, names: ['echo', 'add', 'image'] },
      { cursor: '3', names: ['fail', 'slow', 'notify'] },
      { cursor: '6', names: ['ask_client', 'crash'] },
    ]);
  });

  test('echo repeats its text, and texts survive the round trip unchanged', async () => {
    const cases = [
      [{ text: 'ab' }, 'ab'],
      [{ text: 'ab', times: 3 }, 'ab ab ab'],
      [{ text: '', times: 3 }, '  '],
      [{ text: 'x', times: null }, 'x'],
      [{ text: '<b>&"中文"\n\u2028', times: 2 }, '<b>&"中文"\n\u2028 <b>&"中文"\n\u2028'],
    ];
    for (const [args, expected] of cases) {
      assert.deepEqual(await client.callTool({ name: 'echo', arguments: args }), text(expected), JSON.stringify(args));
    }
  });

  test('add writes the sum in plain decimal, overflow included', async () => {
    const cases = [
      [1.5, 2, '3.5'],
      [0.1, 0.2, '0.30000000000000004'],
      [1e21, 0, '1000000000000000000000'],
      [1e-7, 0, '0.0000001'],
      [Number.MAX_VALUE, Number.MAX_VALUE, '+Inf'],
    ];
    for (const [a, b, expected] of cases) {
      assert.deepEqual(await client.callTool({ name: 'add', arguments: { a, b } }), text(expected), `${a} + ${b}`);
    }
  });

  test('add refuses a number beyond the double range, quoting it as sent', async (t) => {
    const raw = rawJSON();
    if (!raw) {
      t.skip('this Node cannot write a number beyond the double range');
      return;
    }
    await rejectsWith(
      client.callTool({ name: 'add', arguments: { a: raw('1e400'), b: 1 } }),
      ErrorCode.InvalidParams,
      'Invalid arguments: numbers::parseDouble: parsing "1e400": value out of range',
    );
    assert.ok(s.wire.some((w) => w.dir === 'out' && w.line.includes('"a":1e400')), s.wireText());
  });

  test('image: a 32×32 RGB PNG gradient in the named colour, then its caption', async () => {
    const colours = ['red', 'green', 'blue'];
    const results = await Promise.all(colours.map((color) => client.callTool({ name: 'image', arguments: { color } })));
    for (const [channel, color] of colours.entries()) {
      const result = results[channel];
      assert.equal('isError' in result, false);
      assert.equal(result.content.length, 2);
      const [image, caption] = result.content;
      assert.deepEqual(caption, { type: 'text', text: `32×32 ${color} gradient` });
      assert.equal(image.type, 'image');
      assert.equal(image.mimeType, 'image/png');

      const png = Buffer.from(image.data, 'base64');
      assert.equal(png.toString('base64'), image.data, 'the data is canonical Base64');
      assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
      const ihdr = png.subarray(8, 33);
      assert.equal(ihdr.toString('latin1', 4, 8), 'IHDR');
      assert.equal(ihdr.readUInt32BE(8), 32, 'width');
      assert.equal(ihdr.readUInt32BE(12), 32, 'height');
      assert.deepEqual([...ihdr.subarray(16, 21)], [8, 2, 0, 0, 0], 'depth 8, RGB, no interlace');

      const idatLength = png.readUInt32BE(33);
      assert.equal(png.toString('latin1', 37, 41), 'IDAT');
      assert.deepEqual([...png.subarray(45 + idatLength)], [0, 0, 0, 0, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82]);
      const rows = zlib.inflateSync(png.subarray(41, 41 + idatLength));
      assert.equal(rows.length, 32 * 97);
      for (let y = 0; y < 32; y++) {
        assert.equal(rows[y * 97], 0, `filter byte of row ${y}`);
        for (let x = 0; x < 32; x++) {
          const pixel = [...rows.subarray(y * 97 + 1 + 3 * x, y * 97 + 4 + 3 * x)];
          const expected = [40, 40, 40];
          expected[channel] = 60 + 6 * x;
          assert.deepEqual(pixel, expected, `${color} pixel ${x},${y}`);
        }
      }
    }
  });

  test('fail answers with a result flagged isError, not with an error', async () => {
    assert.deepEqual(await client.callTool({ name: 'fail', arguments: {} }), {
      content: [{ type: 'text', text: 'This tool always fails (on purpose).' }],
      isError: true,
    });
  });

  test('slow answers after its sleep, and a call made meanwhile is answered first', async () => {
    const order = [];
    const started = performance.now();
    const slow = client.callTool({ name: 'slow', arguments: { seconds: 0.3 } }).then((r) => {
      order.push('slow');
      return { result: r, elapsed: performance.now() - started };
    });
    const echo = client.callTool({ name: 'echo', arguments: { text: 'meanwhile' } }).then((r) => {
      order.push('echo');
      return r;
    });
    const [slowDone, echoResult] = await Promise.all([slow, echo]);
    assert.deepEqual(slowDone.result, text('slept 0.3 s'));
    assert.deepEqual(echoResult, text('meanwhile'));
    assert.ok(slowDone.elapsed >= 250, `slow answered after ${slowDone.elapsed} ms`);
    assert.deepEqual(order, ['echo', 'slow']);
  });

  test('notify: log and progress notifications step by step, before the result', async (t) => {
    const events = [];
    client.setNotificationHandler(LoggingMessageNotificationSchema, (n) => events.push(['log', n.params]));
    t.after(() => client.removeNotificationHandler('notifications/message'));

    const started = performance.now();
    const result = await client.callTool({ name: 'notify', arguments: { steps: 3 } }, undefined, {
      onprogress: (p) => events.push(['progress', p]),
    });
    const elapsed = performance.now() - started;
    events.push(['result', result]);

    const log = (k) => ['log', { level: 'info', logger: 'demo', data: `step ${k}/3` }];
    const progress = (k) => ['progress', { progress: k, total: 3 }];
    assert.deepEqual(
      events,
      [log(1), progress(1), log(2), progress(2), log(3), progress(3), ['result', text('done after 3 steps')]],
      s.wireText(),
    );
    assert.ok(elapsed >= 100, `three steps of 50 ms took ${elapsed} ms`);

    // The progress token is the one the SDK chose for the request, sent back as it came.
    const request = s.sent().findLast((m) => m.method === 'tools/call' && m.params.name === 'notify');
    const tokens = s.received().filter((m) => m.method === 'notifications/progress').map((m) => m.params.progressToken);
    assert.deepEqual(tokens, Array(3).fill(request.params._meta.progressToken));
  });

  test('notify without a progress callback sends log notifications only', async (t) => {
    const logs = [];
    client.setNotificationHandler(LoggingMessageNotificationSchema, (n) => logs.push(n.params.data));
    t.after(() => client.removeNotificationHandler('notifications/message'));
    const progressBefore = s.received().filter((m) => m.method === 'notifications/progress').length;

    assert.deepEqual(await client.callTool({ name: 'notify', arguments: { steps: 2 } }), text('done after 2 steps'));
    assert.deepEqual(logs, ['step 1/2', 'step 2/2']);
    const progressAfter = s.received().filter((m) => m.method === 'notifications/progress').length;
    assert.equal(progressAfter, progressBefore, s.wireText());
  });

  test('ask_client reports the client’s answer to roots/list, each call its own', async () => {
    const prefix = 'client answered: ';
    // What the client wrote in answer to the server's request with this id.
    const answerTo = (id) =>
      s.wire.find((w) => {
        const m = w.dir === 'out' && JSON.parse(w.line);
        return m && m.id === id && m.method === undefined;
      })?.line;
    const reported = (result) => {
      assert.equal(result.isError, false);
      assert.equal(result.content.length, 1);
      const reportedText = result.content[0].text;
      assert.ok(reportedText.startsWith(prefix), reportedText);
      return reportedText;
    };

    // The first request the server makes carries the id 1001.
    const first = reported(await client.callTool({ name: 'ask_client', arguments: {} }));
    assert.deepEqual(s.received().filter((m) => m.method === 'roots/list'), [
      { jsonrpc: '2.0', id: 1001, method: 'roots/list', params: {} },
    ]);
    assert.equal(first, prefix + answerTo(1001), s.wireText());
    assert.deepEqual(JSON.parse(first.slice(prefix.length)).result.roots, [
      { uri: 'file:///tmp/root-1001', name: '项目 <a&b> "1001"' },
    ]);

    // Two at once: each call reports the answer to its own request.
    const both = await Promise.all([1, 2].map(() => client.callTool({ name: 'ask_client', arguments: {} })));
    const texts = both.map(reported);
    const ids = texts.map((t) => JSON.parse(t.slice(prefix.length)).id).sort();
    assert.deepEqual(ids, [1002, 1003]);
    for (const [i, id] of ids.entries()) {
      assert.ok(texts.includes(prefix + answerTo(id)), `answer ${i} to ${id}\n${s.wireText()}`);
    }
  });

  test('resources: the list, the template, the readme and notes', async () => {
    assert.deepEqual(await client.listResources(), {
      resources: [{ uri: 'demo://readme', name: 'readme', title: '说明', mimeType: 'text/markdown' }],
    });
    assert.deepEqual(await client.listResourceTemplates(), {
      resourceTemplates: [{ uriTemplate: 'demo://notes/{name}', name: 'note', title: '笔记', mimeType: 'text/plain' }],
    });
    assert.deepEqual(await client.readResource({ uri: 'demo://readme' }), {
      contents: [{ uri: 'demo://readme', mimeType: 'text/markdown', text: '# 示例服务端\n\n用来试用 MCP 调试台。' }],
    });
    for (const name of ['shopping', '购物 50%/a b', '']) {
      const uri = `demo://notes/${name}`;
      assert.deepEqual(await client.readResource({ uri }), {
        contents: [{ uri, mimeType: 'text/plain', text: `笔记：${name}` }],
      });
    }
    for (const uri of ['demo://notes', 'demo://readme/', 'DEMO://readme']) {
      await rejectsWith(client.readResource({ uri }), -32002, `Resource not found: ${uri}`);
    }
  });

  test('prompts: the list, the review prompt filled in, and its errors', async () => {
    assert.deepEqual(await client.listPrompts(), {
      prompts: [
        {
          name: 'review',
          title: '代码审查',
          description: 'Ask for a review of a code snippet.',
          arguments: [
            { name: 'code', description: '要审查的代码', required: true },
            { name: 'language', description: '语言', required: false },
          ],
        },
      ],
    });
    const review = (body) => ({ description: 'Code review', messages: [{ role: 'user', content: { type: 'text', text: body } }] });
    assert.deepEqual(
      await client.getPrompt({ name: 'review', arguments: { code: 'SELECT 1', language: 'SQL' } }),
      review('请审查这段SQL代码：\nSELECT 1'),
    );
    assert.deepEqual(await client.getPrompt({ name: 'review', arguments: { code: 'a < b && c' } }), review('请审查这段代码：\na < b && c'));

    await rejectsWith(client.getPrompt({ name: 'Review', arguments: { code: 'x' } }), ErrorCode.InvalidParams, 'Unknown prompt: Review');
    await rejectsWith(client.getPrompt({ name: 'review' }), ErrorCode.InvalidParams, 'missing argument: code');
    await rejectsWith(
      client.getPrompt({ name: 'review', arguments: { language: 'SQL' } }),
      ErrorCode.InvalidParams,
      'missing argument: code',
    );
  });

  test('errors reach the client as McpErrors with the server’s code and message', async () => {
    const cases = [
      ['unknown tool', () => client.callTool({ name: 'Echo', arguments: { text: 'x' } }), -32602, 'Unknown tool: Echo'],
      ['missing argument', () => client.callTool({ name: 'echo', arguments: {} }), -32602, 'Invalid arguments: missing argument: text'],
      ['times out of bounds', () => client.callTool({ name: 'echo', arguments: { text: 'x', times: 11 } }), -32602,
        'Invalid arguments: times must be between 1 and 10'],
      ['times not an integer', () => client.callTool({ name: 'echo', arguments: { text: 'x', times: 2.5 } }), -32602,
        'Invalid arguments: times must be an integer'],
      ['digits in a string', () => client.callTool({ name: 'add', arguments: { a: '1', b: 2 } }), -32602,
        'Invalid arguments: a must be a number'],
      ['colour in other case', () => client.callTool({ name: 'image', arguments: { color: 'Red' } }), -32602,
        'Invalid arguments: unknown color: Red'],
      ['sleep too long', () => client.callTool({ name: 'slow', arguments: { seconds: 61 } }), -32602,
        'Invalid arguments: seconds must be between 0 and 60'],
      ['no steps', () => client.callTool({ name: 'notify', arguments: { steps: 0 } }), -32602,
        'Invalid arguments: steps must be between 1 and 10'],
      ['unknown method', () => client.request({ method: 'demo/unknown', params: {} }, EmptyResultSchema), -32601,
        'Method not found: demo/unknown'],
      ['cursor past the end', () => client.listTools({ cursor: '9' }), -32602, 'Invalid cursor: 9'],
      ['cursor not a number', () => client.listTools({ cursor: 'abc' }), -32602, 'Invalid cursor: abc'],
    ];
    for (const [what, run, code, message] of cases) {
      await rejectsWith(run(), code, message).catch((error) => {
        error.message = `${what}: ${error.message}`;
        throw error;
      });
    }
    // None of them disturbed the connection.
    assert.deepEqual(await client.ping(), {});
  });
});

describe('the end of the server process', () => {
  test('closing the connection: the running call is still answered, then the exit status is 0', async (t) => {
    const s = await connect();
    t.after(() => s.close());

    // callTool has written the request before it returns, so the request precedes the end of
    // input. The SDK's close ends the server's stdin and keeps reading its stdout until the
    // process is gone, so the answer written while the server drains still reaches the call.
    const call = s.client.callTool({ name: 'slow', arguments: { seconds: 0.2 } });
    const settled = call.then((result) => ({ result }), (error) => ({ error }));
    assert.ok(s.sent().some((m) => m.params?.name === 'slow'));
    const exit = await s.close();
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.deepEqual(await settled, { result: text('slept 0.2 s') }, s.wireText());
    await s.stderrSays('demo MCP server (Zorv) ready\n');
    assert.equal(s.stderr, 'demo MCP server (Zorv) ready\n');
  });

  test('crash: the connection closes, the exit status is 3 and stderr says why', async (t) => {
    const s = await connect();
    t.after(() => s.close());

    const call = s.client.callTool({ name: 'crash', arguments: {} });
    await within(10_000, 'the transport to close', s.closed);
    await rejectsWith(call, ErrorCode.ConnectionClosed, 'Connection closed');
    assert.deepEqual(await within(10_000, 'the server to exit', s.exited), { code: 3, signal: null });
    await s.stderrSays('crashing on purpose\n');

    const id = s.sent().find((m) => m.params?.name === 'crash').id;
    assert.equal(s.received().filter((m) => m.id === id).length, 0, s.wireText());
  });
});
