// The checks of the 2.x TypeScript client (@modelcontextprotocol/client) against the server started
// with --catalogue full, on every transport: stdio (tests/interop/client2.test.js) and Streamable
// HTTP (tests/http/client2.test.js). Each tool, resource, prompt and completion of the features
// section, through the client's own methods, which check what comes back against the schemas of
// its era (and a structured result against the tool's outputSchema). It imports no package, so
// either suite can load it.
import assert from 'node:assert/strict';
import { test } from 'node:test';

const LOG_LEVEL = 'io.modelcontextprotocol/logLevel';
const text = (result) => result.content.filter((c) => c.type === 'text').map((c) => c.text).join('\n');

// The tests, in the describe block that calls this; `session()` gives the record of
// client2-checks.js's `connect` once the block's `before` has run; `m.era` is 'modern' or 'legacy'.
export function fullCatalogueChecks(session, m) {
  test('lists the eight tools and then the full sections, across the pages of three', async () => {
    const { tools } = await session().client.listTools();
    assert.equal(tools.length, 49);
    assert.deepEqual(tools.slice(23, 30).map((t) => t.name), ['greet', 'slow_compute', 'failing_job', 'protocol_error_job',
      'confirm_delete', 'multi_input', 'test_tool_with_task']);
    assert.deepEqual([tools[30].name, tools[44].name], ['test_elicitation', 'test_streaming_elicitation']);
    assert.deepEqual(tools.slice(0, 8).map((t) => t.name), ['echo', 'add', 'image', 'fail', 'slow', 'notify', 'ask_client', 'crash']);
    const structured = tools.find((t) => t.name === 'test_structured_output');
    assert.deepEqual(structured.outputSchema.required, ['city', 'temperature', 'conditions', 'humidity']);
    assert.equal(tools.find((t) => t.name === 'test_image_content').icons[0].mimeType, 'image/svg+xml');
    assert.equal(tools.find((t) => t.name === 'test_simple_text').annotations.readOnlyHint, true);
  });

  test('a client that does not declare the Tasks extension gets no task: a plain call, or -32021', async () => {
    const { client } = session();
    assert.equal(text(await client.callTool({ name: 'slow_compute', arguments: { seconds: 0 } })), 'slept 0 s');
    await assert.rejects(client.callTool({ name: 'failing_job', arguments: {} }), (error) => error.code === -32021);
  });

  test('content of every type', async () => {
    const { client } = session();
    const call = (name) => client.callTool({ name, arguments: {} });
    assert.equal(text(await call('test_simple_text')), 'This is a simple text response for testing.');
    const image = (await call('test_image_content')).content[0];
    assert.equal(Buffer.from(image.data, 'base64').subarray(1, 4).toString(), 'PNG');
    const audio = (await call('test_audio_content')).content[0];
    assert.deepEqual([audio.type, audio.mimeType, Buffer.from(audio.data, 'base64').subarray(8, 12).toString()], ['audio', 'audio/wav', 'WAVE']);
    assert.deepEqual((await call('test_embedded_resource')).content[0].resource.uri, 'test://embedded-resource');
    const mixed = (await call('test_multiple_content_types')).content;
    assert.deepEqual(mixed.map((c) => c.type), ['text', 'image', 'resource']);
    assert.deepEqual(JSON.parse(mixed[2].resource.text), { test: 'data', value: 123 });
    const links = (await call('test_resource_link')).content.filter((c) => c.type === 'resource_link');
    for (const link of links) assert.ok((await client.readResource({ uri: link.uri })).contents.length === 1, link.uri);
    const annotated = (await call('test_content_annotations')).content;
    assert.deepEqual(annotated.map((c) => c.annotations.audience), [['user'], ['assistant']]);
    const failed = await call('test_error_handling');
    assert.equal(failed.isError, true);
  });

  test('structured output matches its schema, and comes as text too', async () => {
    const result = await session().client.callTool({ name: 'test_structured_output', arguments: { city: 'Bergen' } });
    assert.deepEqual(result.structuredContent, { city: 'Bergen', temperature: 22.5, conditions: 'Partly cloudy', humidity: 65 });
    assert.deepEqual(JSON.parse(text(result)), result.structuredContent);
  });

  test('logging and progress while a call runs', async () => {
    const s = session();
    s.logs.length = 0;
    const meta = m.era === 'modern' ? { [LOG_LEVEL]: 'info' } : undefined;
    await s.client.callTool({ name: 'test_tool_with_logging', arguments: {}, _meta: meta });
    assert.deepEqual(s.logs.map((l) => l.data), ['Tool execution started', 'Tool processing data', 'Tool execution completed']);
    // What the server sent, as the transport delivered it: the client may hand its progress
    // callback only what it still waits for.
    const from = s.received.length;
    await s.client.callTool({ name: 'test_tool_with_progress', arguments: {} }, { onprogress: () => {} });
    const progress = s.received.slice(from).filter((x) => x.method === 'notifications/progress');
    assert.deepEqual(progress.map((x) => [x.params.progress, x.params.total]), [[0, 100], [50, 100], [100, 100]]);
  });

  test('the test:// resources and the template', async () => {
    const { client } = session();
    const { resources } = await client.listResources();
    assert.deepEqual(resources.map((r) => r.uri),
      ['demo://readme', 'test://static-text', 'test://static-binary', 'test://watched-resource']);
    const { resourceTemplates } = await client.listResourceTemplates();
    assert.deepEqual(resourceTemplates.map((r) => r.uriTemplate), ['demo://notes/{name}', 'test://template/{id}/data']);
    assert.equal((await client.readResource({ uri: 'test://static-text' })).contents[0].text, 'This is the content of the static text resource.');
    const blob = (await client.readResource({ uri: 'test://static-binary' })).contents[0].blob;
    assert.equal(Buffer.from(blob, 'base64').subarray(1, 4).toString(), 'PNG');
    const data = (await client.readResource({ uri: 'test://template/123/data' })).contents[0];
    assert.deepEqual(JSON.parse(data.text), { id: '123', templateTest: true, data: 'Data for ID: 123' });
  });

  test('the prompts', async () => {
    const { client } = session();
    const { prompts } = await client.listPrompts();
    assert.deepEqual(prompts.map((p) => p.name),
      ['review', 'test_simple_prompt', 'test_prompt_with_arguments', 'test_prompt_with_embedded_resource', 'test_prompt_with_image',
        'test_input_required_result_prompt']);
    const filled = await client.getPrompt({ name: 'test_prompt_with_arguments', arguments: { arg1: 'hello', arg2: 'world' } });
    assert.equal(filled.messages[0].content.text, "Prompt with arguments: arg1='hello', arg2='world'");
    const embedded = await client.getPrompt({ name: 'test_prompt_with_embedded_resource', arguments: { resourceUri: 'test://x' } });
    assert.deepEqual(embedded.messages.map((x) => x.content.type), ['resource', 'text']);
    const image = await client.getPrompt({ name: 'test_prompt_with_image' });
    assert.deepEqual(image.messages.map((x) => x.content.type), ['image', 'text']);
    await assert.rejects(client.getPrompt({ name: 'test_prompt_with_arguments', arguments: { arg1: 'x' } }),
      (e) => e.code === -32602 && /missing argument: arg2/.test(e.message));
  });

  test('completions for prompt and template arguments', async () => {
    const { client } = session();
    const prompt = await client.complete({ ref: { type: 'ref/prompt', name: 'review' }, argument: { name: 'language', value: 'py' } });
    assert.deepEqual(prompt.completion, { values: ['Python'], total: 1, hasMore: false });
    const template = await client.complete({ ref: { type: 'ref/resource', uri: 'test://template/{id}/data' }, argument: { name: 'id', value: '4' } });
    assert.deepEqual(template.completion.values, ['42']);
    await assert.rejects(client.complete({ ref: { type: 'ref/prompt', name: 'nope' }, argument: { name: 'a', value: '' } }),
      (e) => e.code === -32602 && /Unknown prompt: nope/.test(e.message));
  });
}
