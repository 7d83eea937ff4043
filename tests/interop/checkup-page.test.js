// The check-up page of mcp-demo-http in headless Chromium, with scripts off: a well-behaved session
// and a faulty one (a request without its session id, a modern ping), and the page shows each
// client with its verdicts and the faulty one's exchange. The screenshot is left in the artifacts
// folder (checkup-page-top.png is the README's docs/checkup-page.png).

import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { chromium } from "playwright-core";

import { artifactsDir, chromiumArgs, chromiumPath } from "./inspector.js";
import { startHttpServer } from "./server.js";

const MODERN = "2026-07-28";

let server;
let url;
let context;
let profile;

before(async () => {
  ({ child: server, url } = await startHttpServer());
  profile = mkdtempSync(join(tmpdir(), "mcp-demo-chromium-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: chromiumArgs,
    javaScriptEnabled: false,
    viewport: { width: 1300, height: 1600 },
  });
});

after(async () => {
  try {
    await context?.close();
  } finally {
    if (profile) rmSync(profile, { recursive: true, force: true });
    server?.kill("SIGKILL");
  }
});

// POSTs over one kept-alive connection (Node's fetch keeps its connection between requests).
function post(body, headers = {}) {
  return fetch(url, {
    method: "POST",
    headers: { "Content-Type": "application/json", Accept: "application/json, text/event-stream", ...headers },
    body: JSON.stringify(body),
  });
}

test("the page shows each client's verdicts, and the exchange of a broken rule", async () => {
  const init = await post({ jsonrpc: "2.0", id: 1, method: "initialize", params: {
    protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "sloppy-client", version: "0.9" } } });
  const session = init.headers.get("mcp-session-id");
  await init.text();
  const legacy = { "Mcp-Session-Id": session, "MCP-Protocol-Version": "2025-06-18" };
  await (await post({ jsonrpc: "2.0", method: "notifications/initialized" }, legacy)).text();
  await (await post({ jsonrpc: "2.0", id: 2, method: "tools/list" }, legacy)).text();
  await (await post({ jsonrpc: "2.0", id: 3, method: "tools/list" }, { "MCP-Protocol-Version": "2025-06-18" })).text();
  await (await post({ jsonrpc: "2.0", id: 1, method: "ping", params: { _meta: {
    "io.modelcontextprotocol/protocolVersion": MODERN, "io.modelcontextprotocol/clientCapabilities": {},
    "io.modelcontextprotocol/clientInfo": { name: "modern-pinger", version: "2.0" } } } },
  { "MCP-Protocol-Version": MODERN, "Mcp-Method": "ping" })).text();

  const page = context.pages()[0] ?? (await context.newPage());
  try {
    const response = await page.goto(new URL("/checkup", url).href);
    assert.equal(response.status(), 200);
    const headings = await page.locator("h2").allTextContents();
    assert.deepEqual(headings, ["modern-pinger 2.0", "sloppy-client 0.9"]);
    const sloppy = page.locator("section.client").nth(1);
    const row = sloppy.locator("tr#session-header");
    assert.equal(await row.getAttribute("class"), "broken");
    assert.match(await row.locator("pre").textContent(), /> POST \/mcp without Mcp-Session-Id\n> \{"jsonrpc":"2.0","id":3/);
    assert.equal(await sloppy.locator("tr#initialize-first").getAttribute("class"), "kept");
    assert.equal(await sloppy.locator("tr.broken").count(), 1);
    const pinger = page.locator("section.client").first();
    assert.equal(await pinger.locator("tr#no-removed-method").getAttribute("class"), "broken");
    assert.match(await pinger.locator("p").textContent(), /era: modern, transport: http/);
  } finally {
    await page.screenshot({ path: join(artifactsDir(), "checkup-page.png"), fullPage: true }).catch(() => {});
    // The top of it, as the README shows it.
    await page.screenshot({ path: join(artifactsDir(), "checkup-page-top.png"), clip: { x: 0, y: 0, width: 1300, height: 1000 } })
      .catch(() => {});
  }
});
