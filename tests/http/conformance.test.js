// The official MCP conformance suite against mcp-demo-http. Every server scenario of the pinned
// suite is either required to pass here or listed with the reason it cannot: those call tools,
// resources, prompts or methods that exist only in the suite's own fixture server.
import { conformanceSuite } from './conformance.js';

const REQUIRED = [
  'server-initialize',
  'ping',
  'logging-set-level',
  'tools-list',
  'resources-list',
  'prompts-list',
  'server-sse-multiple-streams',
  'server-sse-polling',
  'dns-rebinding-protection',
];

const FIXTURE_TOOL = "calls a tool of the suite's fixture server, not in this catalogue";
const FIXTURE_RESOURCE = "reads a resource of the suite's fixture server (test://...)";
const FIXTURE_PROMPT = "gets a prompt of the suite's fixture server";
const NEEDS_FIXTURES = {
  'completion-complete': "completion/complete on the fixture server's prompt; the server has no completions",
  'tools-call-simple-text': FIXTURE_TOOL,
  'tools-call-image': FIXTURE_TOOL,
  'tools-call-audio': FIXTURE_TOOL,
  'tools-call-embedded-resource': FIXTURE_TOOL,
  'tools-call-mixed-content': FIXTURE_TOOL,
  'tools-call-with-logging': FIXTURE_TOOL,
  'tools-call-error': FIXTURE_TOOL,
  'tools-call-with-progress': FIXTURE_TOOL,
  'tools-call-sampling': FIXTURE_TOOL,
  'tools-call-elicitation': FIXTURE_TOOL,
  'json-schema-2020-12': "looks for a fixture tool's 2020-12 schema in tools/list",
  'elicitation-sep1034-defaults': FIXTURE_TOOL,
  'elicitation-sep1330-enums': FIXTURE_TOOL,
  'resources-read-text': FIXTURE_RESOURCE,
  'resources-read-binary': FIXTURE_RESOURCE,
  'resources-templates-read': FIXTURE_RESOURCE,
  'resources-subscribe': "subscribes to a fixture resource; the server offers no subscriptions",
  'resources-unsubscribe': "unsubscribes from a fixture resource; the server offers no subscriptions",
  'prompts-get-simple': FIXTURE_PROMPT,
  'prompts-get-with-args': FIXTURE_PROMPT,
  'prompts-get-embedded-resource': FIXTURE_PROMPT,
  'prompts-get-with-image': FIXTURE_PROMPT,
};

conformanceSuite('conformance suite', {
  pkg: '@modelcontextprotocol/conformance',
  required: Object.fromEntries(REQUIRED.map((scenario) => [scenario, {}])),
  needsFixtures: NEEDS_FIXTURES,
});
