// The official MCP conformance suite for the 2026-07-28 revision (stateless HTTP) against
// mcp-demo-http. Every server scenario the suite tags 2026-07-28 is either required to pass here or
// listed with the reason it cannot: those call tools, resources and prompts that exist only in the
// suite's own fixture server.
import { conformanceSuite } from './conformance.js';

// Each required scenario, with the checks in it that the suite itself reports as not testable on
// this catalogue (they call a fixture tool by name); every other check must pass.
const REQUIRED = {
  'server-stateless': {
    'sep-2575-server-rejects-undeclared-capability': 'calls test_missing_capability, which needs a capability the client lacks',
    'sep-2575-missing-capability-http-400': 'the same call to test_missing_capability',
    'sep-2575-http-server-no-independent-requests-on-stream': 'calls test_streaming_elicitation',
    'sep-2575-server-no-log-without-loglevel': 'calls test_logging_tool',
  },
  'tools-list': {},
  'server-sse-multiple-streams': {},
  'resources-list': {},
  'prompts-list': {},
  'sep-2164-resource-not-found': {},
  'dns-rebinding-protection': {},
  caching: {},
  'http-header-validation': {},
  'input-required-result-unsupported-methods': {},
};

const FIXTURE_TOOL = "calls a tool of the suite's fixture server (test_*), not in this catalogue";
const FIXTURE_RESOURCE = "reads a resource of the suite's fixture server (test://...)";
const FIXTURE_PROMPT = "gets a prompt of the suite's fixture server (test_*)";
const NEEDS_FIXTURES = {
  'completion-complete': "completion/complete on the fixture server's prompt; the server has no completions",
  'tools-call-simple-text': FIXTURE_TOOL,
  'tools-call-image': FIXTURE_TOOL,
  'tools-call-audio': FIXTURE_TOOL,
  'tools-call-embedded-resource': FIXTURE_TOOL,
  'tools-call-mixed-content': FIXTURE_TOOL,
  'tools-call-error': FIXTURE_TOOL,
  'tools-call-with-progress': FIXTURE_TOOL,
  'json-schema-2020-12': "looks for a fixture tool's 2020-12 schema in tools/list",
  'resources-read-text': FIXTURE_RESOURCE,
  'resources-read-binary': FIXTURE_RESOURCE,
  'resources-templates-read': FIXTURE_RESOURCE,
  'prompts-get-simple': FIXTURE_PROMPT,
  'prompts-get-with-args': FIXTURE_PROMPT,
  'prompts-get-embedded-resource': FIXTURE_PROMPT,
  'prompts-get-with-image': FIXTURE_PROMPT,
  'http-custom-header-server-validation': 'needs a tool with an x-mcp-header parameter; no tool here has one',
  'input-required-result-basic-elicitation': FIXTURE_TOOL,
  'input-required-result-basic-sampling': FIXTURE_TOOL,
  'input-required-result-basic-list-roots': FIXTURE_TOOL,
  'input-required-result-request-state': FIXTURE_TOOL,
  'input-required-result-multiple-input-requests': FIXTURE_TOOL,
  'input-required-result-multi-round': FIXTURE_TOOL,
  'input-required-result-missing-input-response': FIXTURE_TOOL,
  'input-required-result-non-tool-request': FIXTURE_PROMPT,
  'input-required-result-result-type': FIXTURE_TOOL,
  'input-required-result-tampered-state': FIXTURE_TOOL,
  'input-required-result-capability-check': FIXTURE_TOOL,
  'input-required-result-ignore-extra-params': FIXTURE_TOOL,
  'input-required-result-validate-input': FIXTURE_TOOL,
};

conformanceSuite('conformance suite, 2026-07-28', {
  pkg: 'conformance2',
  options: ['--spec-version', '2026-07-28'],
  required: REQUIRED,
  needsFixtures: NEEDS_FIXTURES,
});
