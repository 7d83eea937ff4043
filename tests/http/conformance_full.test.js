// The official MCP conformance suite's requirement sets, 2026-07-28 and 2025-11-25, against
// mcp-demo-http --catalogue full: one line per scenario that the set runs, required to pass, or
// pending with the section of the full catalogue that will make it pass (or why it cannot pass).
// A section that makes a scenario pass turns its line into required().
import { conformanceRequirements, pending, required } from './conformance.js';

const SUBS = pending('subs: resource subscriptions and list-changed notifications');
// The suite looks for the tool in the first page of tools/list only, which holds echo, add and
// image in both catalogues (pages are three tools long).
const FIRST_PAGE = pending('reads the first tools/list page only: echo, add and image');

conformanceRequirements('conformance suite, requirements 2026-07-28, full catalogue', {
  revision: '2026-07-28',
  args: ['--catalogue', 'full'],
  scenarios: {
    'server-stateless': required({
      'sep-2575-server-sends-prompts-list-changed-on-subscription': 'subs: list changes on subscriptions/listen',
      'sep-2575-server-sends-tools-list-changed-on-subscription': 'subs: list changes on subscriptions/listen',
    }),
    'completion-complete': required(),
    'tools-list': required(),
    'tools-call-simple-text': required(),
    'tools-call-image': required(),
    'tools-call-audio': required(),
    'tools-call-embedded-resource': required(),
    'tools-call-mixed-content': required(),
    'tools-call-error': required(),
    'tools-call-with-progress': required(),
    'server-sse-multiple-streams': required(),
    'resources-list': required(),
    'resources-read-text': required(),
    'resources-read-binary': required(),
    'resources-templates-read': required(),
    'sep-2164-resource-not-found': required(),
    'prompts-list': required(),
    'prompts-get-simple': required(),
    'prompts-get-with-args': required(),
    'prompts-get-embedded-resource': required(),
    'prompts-get-with-image': required(),
    'dns-rebinding-protection': required(),
    caching: required(),
    'input-required-result-basic-elicitation': required(),
    'input-required-result-basic-sampling': required(),
    'input-required-result-basic-list-roots': required(),
    'input-required-result-request-state': required(),
    'input-required-result-multiple-input-requests': required(),
    'input-required-result-multi-round': required(),
    'input-required-result-missing-input-response': required(),
    'input-required-result-non-tool-request': required(),
    'input-required-result-result-type': required(),
    'input-required-result-unsupported-methods': required(),
    'input-required-result-tampered-state': required(),
    'input-required-result-capability-check': required(),
    'input-required-result-ignore-extra-params': required(),
    'input-required-result-validate-input': required(),
    // Run beside the requirement set, not scored by it.
    'tasks-lifecycle': required(),
    'tasks-capability-negotiation': required(),
    'tasks-wire-fields': required(),
    'tasks-request-state-removal': required(),
    'tasks-mrtr-input': required(),
    'tasks-request-headers': required(),
    'tasks-dispatch-and-envelope': required(),
    'tasks-status-notifications': required(),
    'tasks-required-task-error': required(),
    'tasks-mrtr-composition': required(),
    'json-schema-2020-12': FIRST_PAGE,
    'http-header-validation': required(),
    'http-custom-header-server-validation': pending(
      'reads the first tools/list page only, and the server does not check Mcp-Param headers against the arguments'),
  },
});

conformanceRequirements('conformance suite, requirements 2025-11-25, full catalogue', {
  revision: '2025-11-25',
  args: ['--catalogue', 'full'],
  scenarios: {
    'server-initialize': required(),
    'logging-set-level': required(),
    ping: required(),
    'completion-complete': required(),
    'tools-list': required(),
    'tools-call-simple-text': required(),
    'tools-call-image': required(),
    'tools-call-audio': required(),
    'tools-call-embedded-resource': required(),
    'tools-call-mixed-content': required(),
    'tools-call-with-logging': required(),
    'tools-call-error': required(),
    'tools-call-with-progress': required(),
    'tools-call-sampling': required(),
    'tools-call-elicitation': required(),
    'elicitation-sep1034-defaults': required(),
    'server-sse-multiple-streams': required(),
    'elicitation-sep1330-enums': required(),
    'resources-list': required(),
    'resources-read-text': required(),
    'resources-read-binary': required(),
    'resources-templates-read': required(),
    'resources-subscribe': SUBS,
    'resources-unsubscribe': SUBS,
    'prompts-list': required(),
    'prompts-get-simple': required(),
    'prompts-get-with-args': required(),
    'prompts-get-embedded-resource': required(),
    'prompts-get-with-image': required(),
    'dns-rebinding-protection': required(),
    // Run beside the requirement set, not scored by it.
    'server-session-lifecycle': required(),
    'server-sse-polling': required(),
    'json-schema-2020-12': FIRST_PAGE,
  },
});
