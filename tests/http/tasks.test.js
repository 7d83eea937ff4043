// The Tasks extension's scenarios of the conformance suite (0.2.0-alpha.12) against
// mcp-demo-http --catalogue full: every check of each passes (tasks-status-notifications only
// reports itself skipped, by the suite's own choice).
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { checks } from './conformance.js';
import { startServer } from './server.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const entry = path.join(here, 'node_modules/conformance2/dist/index.js');

const SCENARIOS = [
  'tasks-capability-negotiation',
  'tasks-dispatch-and-envelope',
  'tasks-lifecycle',
  'tasks-mrtr-composition',
  'tasks-mrtr-input',
  'tasks-request-headers',
  'tasks-request-state-removal',
  'tasks-required-task-error',
  'tasks-status-notifications',
  'tasks-wire-fields',
];

describe('conformance suite, the Tasks extension, --catalogue full', () => {
  let server;
  let results;

  before(async () => {
    server = await startServer(['--catalogue', 'full', '--replica', 'r1']);
    results = await mkdtemp(path.join(tmpdir(), 'mcp-demo-tasks-'));
  });

  after(async () => {
    await rm(results, { recursive: true, force: true });
    assert.deepEqual(await server?.stop(), { code: 0, signal: null });
  });

  for (const scenario of SCENARIOS) {
    test(scenario, async () => {
      const found = await checks(entry, server.url, scenario, path.join(results, scenario), []);
      assert.ok(found.length > 0, `${scenario}: no checks ran`);
      const bad = found.filter((c) => c.status === 'FAILURE' || c.status === 'WARNING');
      assert.deepEqual(bad, [], JSON.stringify(bad, null, 2));
    });
  }
});
