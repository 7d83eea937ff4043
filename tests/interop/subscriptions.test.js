// Subscriptions of the full catalogue through the official TypeScript SDK's Client over stdio: it
// subscribes to test://watched-resource, hears of each update once while subscribed, reads the new
// version, and hears of a list change. Run: MCP_DEMO_BINARY=/path/to/mcp-demo node --test subscriptions.test.js
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  ResourceUpdatedNotificationSchema,
  ToolListChangedNotificationSchema,
} from '@modelcontextprotocol/sdk/types.js';
import { connect, within } from './server.js';

const WATCHED = 'test://watched-resource';

// The notifications of one kind, and a promise of the next one.
class Heard {
  constructor() {
    this.all = [];
    this.waiting = [];
  }
  add(notification) {
    this.all.push(notification);
    this.waiting.shift()?.(notification);
  }
  next(what) {
    return within(5_000, what, new Promise((resolve) => this.waiting.push(resolve)));
  }
}

describe('subscriptions through the SDK client over stdio (--catalogue full)', () => {
  let session;
  const updates = new Heard();
  const toolLists = new Heard();

  before(async () => {
    session = await connect({
      args: ['--catalogue', 'full'],
      setup: (client) => {
        client.setNotificationHandler(ResourceUpdatedNotificationSchema, (n) => updates.add(n));
        client.setNotificationHandler(ToolListChangedNotificationSchema, (n) => toolLists.add(n));
      },
    });
  });

  after(async () => {
    await session?.close();
  });

  test('the server offers subscriptions and list changes', () => {
    const capabilities = session.client.getServerCapabilities();
    assert.equal(capabilities.resources.subscribe, true);
    assert.equal(capabilities.tools.listChanged, true);
  });

  test('each update is heard once while subscribed, and the read gives the new version', async () => {
    const client = session.client;
    const listed = await client.listResources();
    assert.ok(listed.resources.some((r) => r.uri === WATCHED), JSON.stringify(listed));
    const before = (await client.readResource({ uri: WATCHED })).contents[0].text;

    assert.deepEqual(await client.subscribeResource({ uri: WATCHED }), {});
    const heard = updates.next('notifications/resources/updated');
    const changed = await client.callTool({ name: 'test_trigger_resource_update', arguments: {} });
    assert.equal(changed.isError, false);
    assert.deepEqual((await heard).params, { uri: WATCHED });
    const now = (await client.readResource({ uri: WATCHED })).contents[0].text;
    assert.notEqual(now, before);
    assert.match(changed.content[0].text, new RegExp(`version ${now.split(' ')[1]}$`));

    assert.deepEqual(await client.unsubscribeResource({ uri: WATCHED }), {});
    await client.callTool({ name: 'test_trigger_resource_update', arguments: {} });
    // The list change that follows comes after anything the update would have sent.
    const listChanged = toolLists.next('notifications/tools/list_changed');
    await client.callTool({ name: 'test_trigger_tool_change', arguments: {} });
    await listChanged;
    assert.equal(updates.all.length, 1, JSON.stringify(updates.all));
  });

  test('a resource that does not exist cannot be subscribed to', async () => {
    await assert.rejects(session.client.subscribeResource({ uri: 'test://no-such-resource' }), (error) => {
      assert.equal(error.code, -32002);
      assert.match(error.message, /Resource not found: test:\/\/no-such-resource/);
      return true;
    });
  });
});
