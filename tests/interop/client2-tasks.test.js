// The task tools of --catalogue full driven by the 2.x TypeScript client with its own Tasks support
// (@modelcontextprotocol/ext-tasks), over stdio (mcp-demo) and Streamable HTTP (mcp-demo-http), in
// the modern era: a task-backed call is answered with a task, which the package follows to its end
// with tasks/get, answers with tasks/update when it asks for input, and ends with tasks/cancel.
//
// The package's requester session runs tools/call and tasks/* of a 2026-07-28 server through a
// request path of the host's (`rawDispatch`), since the Client's own request path checks results
// against the core schemas, which have no task. Here that path is the connected transport itself:
// each such request goes out with an id of its own, and its response is taken off the transport
// before the Client sees it. The Client declares the extension through `extensions`, so its own
// requests carry it too; ext-tasks 0.2.3 ships no ClientExtension object, so the test has its own.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { createApplicationInputHandler, createTaskSessionFromClient } from '@modelcontextprotocol/ext-tasks/client';
import { MODERN } from './client2-checks.js';
import { serverCommand, startHttpServer, within } from './server.js';

const TASKS = 'io.modelcontextprotocol/tasks';
const CLIENT_INFO = { name: 'mcp-demo-client2-tasks-tests', version: '1.0.0' };
const CAPABILITIES = { elicitation: { form: {} } };

const tasksExtension = {
  id: TASKS,
  setup(ctx) {
    ctx.acceptResultType('tools/call', 'task');
  },
};

const text = (result) => result.content.filter((c) => c.type === 'text').map((c) => c.text).join('\n');

// ext-tasks 0.2.3 checks a completed task's `result` against the 2026-07-28 CallToolResult, whose
// `resultType` it requires, and fails the task with "Protocol value failed schema validation" when
// it is absent. The server sends the tool's result as the call itself would have had it, without a
// `resultType` of its own, which is the shape of the completed tasks/get in the extension's own
// example (its `result` typed as any object):
//   <- {"resultType":"complete","status":"completed","taskId":"…",…,
//       "result":{"content":[{"text":"slept 1 s","type":"text"}],"isError":false}}
// The package is stricter than the extension here, so the test gives the inner result the
// "complete" that a missing resultType means, and everything after it is the package's own work.
function withInnerResultType(result) {
  if (result?.status !== 'completed' || typeof result.result !== 'object' || 'resultType' in result.result) return result;
  return { ...result, result: { resultType: 'complete', ...result.result } };
}

// The request path of the task session over `transport`, already connected: sends each request
// with an id the Client never uses and resolves with its response. `wire` keeps every message of
// the path, both ways, for the assertions and for a failure's message.
function rawDispatcher(transport, wire) {
  const pending = new Map();
  let next = 0;
  const deliver = transport.onmessage;
  transport.onmessage = (message, extra) => {
    const answer = typeof message?.id === 'string' ? pending.get(message.id) : undefined;
    if (answer === undefined) return deliver(message, extra);
    pending.delete(message.id);
    wire.push({ dir: 'in', message });
    return answer(message.error ? { kind: 'error', error: message.error } : { kind: 'result', result: withInnerResultType(message.result) });
  };
  return async (request, options = {}) => {
    const id = `tasks-${++next}`;
    const message = { ...request, jsonrpc: '2.0', id };
    const answered = new Promise((resolve, reject) => {
      pending.set(id, resolve);
      options.signal?.addEventListener('abort', () => {
        pending.delete(id);
        reject(options.signal.reason);
      }, { once: true });
    });
    wire.push({ dir: 'out', message });
    await transport.send(message);
    return answered;
  };
}

const transports = [
  {
    name: 'stdio',
    open: async () => ({ transport: new StdioClientTransport({ ...serverCommand(['--catalogue', 'full']), stderr: 'pipe' }) }),
  },
  {
    name: 'HTTP',
    open: async () => {
      const server = await startHttpServer(['--catalogue', 'full']);
      return { transport: new StreamableHTTPClientTransport(new URL(server.url)), stop: () => server.child.kill('SIGKILL') };
    },
  },
];

for (const t of transports) {
  describe(`the 2.x client with ext-tasks over ${t.name}, pinned to 2026-07-28, --catalogue full`, () => {
    let opened;
    let client;
    let session;
    const wire = [];
    const asked = [];
    // Each elicitation a task asks: accepted, its boolean fields true, its strings 'Ann'.
    const onInputRequest = createApplicationInputHandler({
      elicitation: async (request, context) => {
        asked.push({ message: request.params.message, delivery: context.delivery, taskId: context.taskId });
        const fields = Object.entries(request.params.requestedSchema.properties);
        return { action: 'accept', content: Object.fromEntries(fields.map(([k, f]) => [k, f.type === 'boolean' ? true : 'Ann'])) };
      },
      sampling: async () => assert.fail('no task tool samples'),
      roots: async () => assert.fail('no task tool lists roots'),
    });

    before(async () => {
      opened = await t.open();
      client = new Client(CLIENT_INFO, { capabilities: CAPABILITIES, extensions: [tasksExtension], versionNegotiation: { mode: { pin: MODERN } } });
      await within(30_000, 'connect', client.connect(opened.transport));
      assert.deepEqual(client.getServerCapabilities().extensions?.[TASKS], {});
      session = createTaskSessionFromClient(client, {
        endpointId: `mcp-demo-${t.name}`,
        rawDispatch: rawDispatcher(opened.transport, wire),
        v2RequestFraming: { protocolVersion: MODERN, clientInfo: CLIENT_INFO, clientCapabilities: CAPABILITIES },
        onInputRequest,
      });
    });
    after(async () => {
      await session?.close().catch(() => {});
      await client?.close().catch(() => {});
      opened?.stop?.();
    });

    // Runs `name` through the task session and waits for its outcome; returns the outcome, the
    // execution's kind and the methods the path sent for it.
    const settle = async (name, args) => {
      const from = wire.length;
      const execution = await session.callTool(name, args);
      const { outcome } = await within(60_000, `${name} settles`, execution.settle());
      const sent = wire.slice(from).filter((w) => w.dir === 'out').map((w) => w.message.method);
      return { kind: execution.kind, outcome, sent, wire: wire.slice(from) };
    };
    const exchange = (w, outcome) => `${outcome?.error ? `${outcome.error.message} (${outcome.error.cause?.message ?? ''})\n` : ''}${JSON.stringify(w.map(({ dir, message }) => [dir, message]), null, 1)}`;

    test('a task tool answers with a task, which the client follows to its result', async () => {
      const r = await settle('slow_compute', { seconds: 1 });
      assert.equal(r.kind, 'task', exchange(r.wire));
      assert.equal(r.outcome.status, 'completed', exchange(r.wire, r.outcome));
      assert.equal(text(r.outcome.result), 'slept 1 s');
      assert.equal(r.sent[0], 'tools/call');
      assert.ok(r.sent.slice(1).every((m) => m === 'tasks/get') && r.sent.length > 1, exchange(r.wire));
      const created = r.wire.find((w) => w.dir === 'in').message.result;
      assert.deepEqual([created.resultType, created.status, created.ttlMs], ['task', 'working', 600_000]);
      assert.equal(r.outcome.task?.status, 'completed');
      // Never a task, though the extension is declared: the same call gives the result at once.
      const greet = await settle('greet', { name: 'Ann' });
      assert.deepEqual([greet.kind, greet.outcome.status, text(greet.outcome.result)], ['immediate', 'completed', 'Hello, Ann!']);
    });

    test('a tool error completes the task with isError; a JSON-RPC error fails it', async () => {
      const toolError = await settle('failing_job', {});
      assert.equal(toolError.outcome.status, 'completed', exchange(toolError.wire));
      assert.equal(toolError.outcome.result.isError, true);
      const failed = await settle('protocol_error_job', {});
      assert.equal(failed.kind, 'task');
      assert.equal(failed.outcome.status, 'failed', exchange(failed.wire));
      assert.equal(failed.outcome.error.code, -32603);
    });

    test('input asked mid-task is answered by the handler through tasks/update', async () => {
      asked.length = 0;
      const r = await settle('confirm_delete', { filename: 'notes.txt' });
      assert.equal(r.outcome.status, 'completed', exchange(r.wire, r.outcome));
      assert.equal(text(r.outcome.result), 'Deleted notes.txt');
      assert.deepEqual(asked.map((a) => [a.message, a.delivery]), [['Delete notes.txt?', 'task-update']]);
      assert.ok(r.sent.includes('tasks/update'), exchange(r.wire));
      // Two questions at once, both answered.
      asked.length = 0;
      const two = await settle('multi_input', {});
      assert.equal(two.outcome.status, 'completed', exchange(two.wire));
      assert.deepEqual(asked.map((a) => a.message).sort(), ['Go on?', 'What is your name?']);
    });

    test('input gathered before the task, then the task', async () => {
      asked.length = 0;
      const r = await settle('test_tool_with_task', {});
      assert.equal(r.outcome.status, 'completed', exchange(r.wire, r.outcome));
      assert.match(text(r.outcome.result), /Ann/);
      assert.deepEqual(asked.map((a) => [a.message, a.delivery]), [['What is your name?', 'request-retry']]);
    });

    test('a cancel ends a running task as cancelled', async () => {
      const from = wire.length;
      const execution = await session.callTool('slow_compute', { seconds: 30 });
      assert.equal(execution.kind, 'task');
      await within(10_000, 'cancel', execution.cancel());
      const { outcome } = await within(10_000, 'cancelled task settles', execution.settle());
      assert.equal(outcome.status, 'cancelled', exchange(wire.slice(from)));
      assert.ok(wire.slice(from).some((w) => w.dir === 'out' && w.message.method === 'tasks/cancel'));
    });
  });
}
