// The checks of the 2.x TypeScript client (@modelcontextprotocol/client) against the asking tools
// and prompt of --catalogue full, through the client's own handlers of elicitation, sampling and
// roots: in the legacy era the server's requests reach them, in the modern era the client fulfils
// each input_required result with them and retries (bringing back the requestState), so every
// check holds in both. On every transport: stdio (tests/interop/client2-asking.test.js) and
// Streamable HTTP (tests/http/client2-asking.test.js). It imports no package, so either suite can
// load it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

export const MODERN = '2026-07-28';
export const MODES = [
  { name: 'pinned to 2026-07-28', mode: { pin: MODERN }, era: 'modern' },
  { name: "'legacy'", mode: 'legacy', era: 'legacy' },
];

const text = (result) => result.content.filter((c) => c.type === 'text').map((c) => c.text).join('\n');

// What the client's user puts in a form field: its default, else its first choice, else a value of
// its type (the strings by the field's name).
const STRINGS = { name: 'Ann', color: 'teal', context: 'a code review', username: 'ann', email: 'ann@example.com' };
function fill(name, field) {
  if ('default' in field) return field.default;
  if (field.enum) return field.enum[0];
  if (field.oneOf) return field.oneOf[0].const;
  if (field.type === 'array') return [field.items.enum ? field.items.enum[0] : field.items.anyOf[0].const];
  if (field.type === 'boolean') return true;
  if (field.type === 'integer' || field.type === 'number') return 1;
  return STRINGS[name];
}

// A Client made by `makeClient(capabilities)`, connected by `open(client)`, whose handlers answer
// as a user and a model would and count what they were asked.
export function askingChecks(name, makeClient, open) {
  describe(name, () => {
    const asked = [];
    let client;
    before(async () => {
      client = makeClient({ elicitation: { form: {}, url: {} }, sampling: {}, roots: {} });
      client.setRequestHandler('elicitation/create', async (request) => {
        const { message, mode, requestedSchema } = request.params;
        asked.push(`elicitation: ${message}`);
        if (mode === 'url') return { action: 'accept' };
        const fields = Object.entries(requestedSchema.properties);
        return { action: 'accept', content: Object.fromEntries(fields.map(([k, field]) => [k, fill(k, field)])) };
      });
      client.setRequestHandler('sampling/createMessage', async (request) => {
        asked.push(`sampling: ${request.params.messages[0].content.text}`);
        return { role: 'assistant', content: { type: 'text', text: 'Paris.' }, model: 'demo-model', stopReason: 'endTurn' };
      });
      client.setRequestHandler('roots/list', async () => {
        asked.push('roots');
        return { roots: [{ uri: 'file:///work', name: 'work' }] };
      });
      await open(client);
    });
    after(async () => {
      await client?.close().catch(() => {});
    });

    const call = async (tool, args = {}) => {
      asked.length = 0;
      return text(await client.callTool({ name: tool, arguments: args }));
    };

    test('one question of each kind', async () => {
      assert.equal(await call('test_input_required_result_elicitation'), 'Hello, Ann!');
      assert.deepEqual(asked, ['elicitation: What is your name?']);
      assert.equal(await call('test_input_required_result_sampling'), 'LLM response: Paris.');
      assert.deepEqual(asked, ['sampling: What is the capital of France?']);
      assert.equal(await call('test_input_required_result_list_roots'), 'Client roots: file:///work');
      assert.equal(await call('test_sampling', { prompt: 'Say hi' }), 'LLM response: Paris.');
      assert.deepEqual(asked, ['sampling: Say hi']);
      assert.equal(await call('test_elicitation', { message: 'Who are you?' }),
        'User response: action=accept, content={"email":"ann@example.com","username":"ann"}');
      assert.equal(await call('test_elicitation_url'), 'URL elicitation: action=accept');
    });

    test('several questions at once, and rounds carried by requestState', async () => {
      assert.equal(await call('test_input_required_result_multiple_inputs'),
        'name: Ann; greeting: Paris.; roots: file:///work');
      assert.equal(asked.length, 3);
      assert.equal(await call('test_input_required_result_multi_round'), 'Hello, Ann! Your favorite color is teal.');
      assert.deepEqual(asked, ['elicitation: Step 1: What is your name?', 'elicitation: Step 2: What is your favorite color?']);
      assert.match(await call('test_input_required_result_request_state'), /^state-ok: .*action=accept, content=\{"ok":true\}/);
    });

    test('forms with defaults and with every kind of enum', async () => {
      assert.equal(await call('test_elicitation_sep1034_defaults'), 'Elicitation completed: action=accept, content=' +
        '{"age":30,"name":"John Doe","score":95.5,"status":"active","verified":true}');
      assert.equal(await call('test_elicitation_sep1330_enums'), 'Elicitation completed: action=accept, content=' +
        '{"legacyEnum":"opt1","titledMulti":["value1"],"titledSingle":"value1","untitledMulti":["option1"],"untitledSingle":"option1"}');
    });

    test('the prompt asks for its context', async () => {
      asked.length = 0;
      const prompt = await client.getPrompt({ name: 'test_input_required_result_prompt' });
      // A legacy prompts/get cannot wait for the client: it says that no context was given.
      const expected = client.getProtocolEra() === 'modern'
        ? 'Use this context in your answer: a code review'
        : 'No context was given: answer in general terms.';
      assert.equal(prompt.messages[0].content.text, expected);
    });
  });
}
