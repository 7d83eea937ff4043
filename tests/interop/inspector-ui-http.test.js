// mcp-demo-http in the MCP Inspector's web console: the console (proxy and web client, session
// token on) runs on loopback ports, headless Chromium opens it, picks the Streamable HTTP
// transport with the server's URL, connects and runs tools. Each step leaves a screenshot in the
// artifacts folder.

import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { chromium } from "playwright-core";

import { artifactsDir, chromiumArgs, chromiumPath, liveGroupMembers, startInspector } from "./inspector.js";
import { startHttpServer } from "./server.js";

const shots = artifactsDir();

describe("Inspector web console over Streamable HTTP", () => {
  let server;
  let url;
  let inspector;
  let context;
  let profile;
  let page;
  let tools;

  before(async () => {
    ({ child: server, url } = await startHttpServer());
    inspector = await startInspector();
    profile = mkdtempSync(join(tmpdir(), "mcp-demo-chromium-"));
    process.once("exit", () => rmSync(profile, { recursive: true, force: true }));
    context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      args: chromiumArgs,
      viewport: { width: 1400, height: 1300 },
    });
    page = context.pages()[0] ?? (await context.newPage());
    page.setDefaultTimeout(20_000);
  });

  after(async () => {
    try {
      await context?.close();
    } finally {
      await inspector?.stop();
      if (profile) rmSync(profile, { recursive: true, force: true });
      server?.kill("SIGKILL");
    }
    if (inspector) assert.deepEqual(liveGroupMembers(inspector.pgid), [], "Inspector processes left running");
  });

  let brokenBy = null;
  function step(name, shot, fn) {
    it(name, async (t) => {
      if (brokenBy) return t.skip(`needs "${brokenBy}", which failed`);
      try {
        await fn();
      } catch (e) {
        brokenBy = name;
        throw e;
      } finally {
        await page?.screenshot({ path: join(shots, `inspector-http-${shot}.png`) }).catch(() => {});
      }
    });
  }

  const resultHeading = () => tools.locator("h4", { hasText: "Tool Result:" });
  async function runTool(name, fields = {}) {
    await tools.getByText(name, { exact: true }).first().click();
    await tools.getByRole("heading", { name, exact: true }).waitFor();
    await resultHeading().waitFor({ state: "detached" });
    for (const [field, value] of Object.entries(fields)) {
      await tools.locator(`[id="${field}"]`).fill(value);
    }
    await tools.getByRole("button", { name: "Run Tool" }).click();
    await resultHeading().waitFor();
    return {
      heading: await resultHeading().innerText(),
      shown: await resultHeading().locator("xpath=following-sibling::div[1]").locator("pre").first().innerText(),
    };
  }

  step("connects over Streamable HTTP", "01-connected", async () => {
    await page.goto(inspector.url);
    await page.locator("#transport-type-select").click();
    await page.getByRole("option", { name: "Streamable HTTP" }).click();
    await page.locator("#sse-url-input").fill(url);
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await page.getByText("Connected", { exact: true }).waitFor();
  });

  step("lists the tools and runs echo", "02-echo", async () => {
    await page.getByRole("tab", { name: "Tools" }).click();
    tools = page.getByRole("tabpanel", { name: "Tools" });
    await tools.getByRole("button", { name: "List Tools" }).click();
    await tools.getByText("image", { exact: true }).waitFor();
    const result = await runTool("echo", { text: "你好 <b>", times: "2" });
    assert.equal(result.heading, "Tool Result: Success");
    assert.equal(result.shown, '"你好 <b> 你好 <b>"');
  });

  step("runs notify, whose notifications arrive on the call's event stream", "03-notify", async () => {
    await tools.getByRole("button", { name: "List More Tools" }).click();
    await tools.getByText("notify", { exact: true }).waitFor();
    const result = await runTool("notify", { steps: "2" });
    assert.equal(result.heading, "Tool Result: Success");
    assert.equal(result.shown, '"done after 2 steps"');
    const panel = page.locator("div", { has: page.getByRole("heading", { name: "Server Notifications" }) }).last();
    const titles = (await panel.locator("li span.font-mono").allInnerTexts()).reverse();
    assert.deepEqual(titles, [
      "1. notifications/message",
      "2. notification/progress",
      "3. notifications/message",
      "4. notification/progress",
    ]);
  });
});
