// mcp-demo in the MCP Inspector's web console, the way its users drive it: the
// Inspector (proxy and web client) runs on loopback ports with its session token
// on, headless Chromium opens the console, connects to the server over STDIO and
// runs tools. Each step leaves a screenshot in the artifacts folder.

import assert from "node:assert/strict";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { chromium } from "playwright-core";

import {
  artifactsDir,
  binaryPath,
  chromiumArgs,
  chromiumPath,
  liveGroupMembers,
  startInspector,
} from "./inspector.js";

const shots = artifactsDir();

describe("Inspector web console", () => {
  let inspector;
  let context;
  let profile;
  let page;
  let tools; // the Tools tab's panel

  before(async () => {
    assert.ok(existsSync(binaryPath), `server binary not found at ${binaryPath} (set MCP_DEMO_BINARY)`);
    inspector = await startInspector();
    profile = mkdtempSync(join(tmpdir(), "mcp-demo-chromium-"));
    // Also when the run is cut short and `after` does not run.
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
    }
    if (inspector) {
      assert.deepEqual(liveGroupMembers(inspector.pgid), [], "Inspector processes left running");
    }
  });

  // Runs one step of the session and saves a screenshot of the page afterwards,
  // whether the step passed or not. The steps share one page; once a step that
  // the others build on (connecting, opening the tool list) has failed, the
  // rest are skipped.
  let brokenBy = null;
  function step(name, shot, fn, { prerequisite = false } = {}) {
    it(name, async (t) => {
      if (brokenBy) return t.skip(`needs "${brokenBy}", which failed`);
      try {
        await fn();
      } catch (e) {
        if (prerequisite) brokenBy = name;
        throw e;
      } finally {
        await page?.screenshot({ path: join(shots, `inspector-${shot}.png`) }).catch(() => {});
      }
    });
  }

  // Selects a tool in the list, fills its form and runs it. Resolves once the
  // result is shown, with the result's heading text and the locator of its content.
  async function runTool(name, fields = {}) {
    await tools.getByText(name, { exact: true }).first().click();
    await tools.getByRole("heading", { name, exact: true }).waitFor();
    // Selecting a tool clears the result of the one before.
    await resultHeading().waitFor({ state: "detached" });
    for (const [field, value] of Object.entries(fields)) {
      await tools.locator(`[id="${field}"]`).fill(value);
    }
    await tools.getByRole("button", { name: "Run Tool" }).click();
    await resultHeading().waitFor();
    return {
      heading: await resultHeading().innerText(),
      content: resultHeading().locator("xpath=following-sibling::div[1]"),
    };
  }
  const resultHeading = () => tools.locator("h4", { hasText: "Tool Result:" });

  // The text content of a tool result, as the console shows it: the text itself
  // between a pair of quotation marks, nothing escaped.
  async function shownText(content) {
    const shown = await content.locator("pre").innerText();
    assert.match(shown, /^".*"$/s);
    return shown.slice(1, -1);
  }

  // Reads back a JSON value that the console shows as a tree, one token a line:
  // "{", then "name:" and the member's value for each member, then "}". Strings
  // are shown between quotation marks, other values as they are.
  function readTree(text) {
    const lines = text.split("\n");
    let at = 0;
    const value = () => {
      const line = lines[at++];
      if (line === "{" || line === "[") {
        const close = line === "{" ? "}" : "]";
        const entries = [];
        while (lines[at] !== close) {
          const name = lines[at++].replace(/:$/, "");
          entries.push([name, value()]);
        }
        at++;
        return line === "{" ? Object.fromEntries(entries) : entries.map(([, v]) => v);
      }
      return line.startsWith('"') ? line.slice(1, -1) : JSON.parse(line);
    };
    return value();
  }

  step("connects to the server over STDIO with the session token", "01-connected", async () => {
    await page.goto(inspector.url);
    // The transport defaults to STDIO; the command is the server binary alone.
    await page.locator("#transport-type-select").filter({ hasText: "STDIO" }).waitFor();
    await page.locator("#command-input").fill(binaryPath);
    await page.locator("#arguments-input").fill("");
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await page.getByText("Connected", { exact: true }).waitFor();
    // The server's ready line on stderr reaches the console's error output.
    await page.getByText("demo MCP server (Zorv) ready").waitFor();
  }, { prerequisite: true });

  step("lists the tools page by page", "02-tools-listed", async () => {
    await page.getByRole("tab", { name: "Tools" }).click();
    tools = page.getByRole("tabpanel", { name: "Tools" });
    await tools.getByRole("button", { name: "List Tools" }).click();
    await tools.getByText("image", { exact: true }).waitFor();
    for (const [name, description] of [
      ["echo", "Repeat a text a number of times."],
      ["add", "Add two numbers."],
      ["image", "Return a small PNG gradient in the given colour."],
    ]) {
      await tools.getByText(name, { exact: true }).waitFor();
      await tools.getByText(description, { exact: true }).waitFor();
    }
    // A nextCursor came with the page, so the console offers the next one.
    await tools.getByRole("button", { name: "List More Tools" }).waitFor();
  }, { prerequisite: true });

  step("runs echo and shows its text", "03-echo", async () => {
    const result = await runTool("echo", { text: "hello 世界", times: "2" });
    assert.equal(result.heading, "Tool Result: Success");
    assert.equal(await shownText(result.content), "hello 世界 hello 世界");
  });

  step("runs image and renders the 32×32 picture", "04-image", async () => {
    const result = await runTool("image", { color: "blue" });
    assert.equal(result.heading, "Tool Result: Success");
    const img = result.content.locator('img[alt="Tool result image"]');
    await img.waitFor();
    // Wait until the browser has decoded the data: URL; a broken PNG never
    // completes with a non-zero size.
    await page.waitForFunction(
      (el) => el.complete && el.naturalWidth > 0,
      await img.elementHandle(),
    );
    const size = await img.evaluate((el) => [el.naturalWidth, el.naturalHeight]);
    assert.deepEqual(size, [32, 32]);
    assert.match(await img.getAttribute("src"), /^data:image\/png;base64,iVBORw0KGgo/);
    assert.equal(await shownText(result.content), "32×32 blue gradient");
  });

  step("runs notify and shows its log and progress notifications", "05-notify", async () => {
    await tools.getByRole("button", { name: "List More Tools" }).click();
    await tools.getByText("notify", { exact: true }).waitFor();
    // The console shows a page at a time: the second page replaces the first.
    assert.equal(await tools.getByText("echo", { exact: true }).count(), 0);

    // steps is prefilled with the schema's default, 3. The console sends a
    // progress token with every call, so each step brings a log notification
    // and a progress notification, in that order.
    const result = await runTool("notify");
    assert.equal(result.heading, "Tool Result: Success");
    assert.equal(await shownText(result.content), "done after 3 steps");

    const panel = page.locator("div", {
      has: page.getByRole("heading", { name: "Server Notifications" }),
    }).last();
    const items = panel.locator("li");
    await items.nth(5).waitFor();
    // Newest first, each numbered in order of arrival.
    const titles = (await items.locator("span.font-mono").allInnerTexts()).reverse();
    assert.deepEqual(titles, [
      "1. notifications/message",
      "2. notification/progress",
      "3. notifications/message",
      "4. notification/progress",
      "5. notifications/message",
      "6. notification/progress",
    ]);
    // Open every entry and read its details.
    const count = await items.count();
    for (let i = 0; i < count; i++) await items.nth(i).locator("span.font-mono").click();
    const details = [];
    for (let i = count - 1; i >= 0; i--) {
      await items.nth(i).getByText("Details:").waitFor();
      details.push(readTree((await items.nth(i).innerText()).split("Details:\n")[1]));
    }
    // The panel is too short to show every opened entry: keep a picture of the
    // first one, then close them all again for the step's screenshot.
    await items.last().screenshot({ path: join(shots, "inspector-05-notify-first-entry.png") });
    for (let i = 0; i < count; i++) await items.nth(i).locator("span.font-mono").click();
    for (let k = 1; k <= 3; k++) {
      assert.deepEqual(details[2 * k - 2], {
        method: "notifications/message",
        params: { level: "info", logger: "demo", data: `step ${k}/3` },
      });
      // The console lists progress under a name of its own, without the token.
      assert.deepEqual(details[2 * k - 1], {
        method: "notification/progress",
        params: { progress: k, total: 3 },
      });
    }
  });

  step("runs ask_client and reports the console's answer to roots/list", "06-ask-client", async () => {
    await tools.getByRole("button", { name: "List More Tools" }).click();
    await tools.getByText("ask_client", { exact: true }).waitFor();
    await tools.getByText("crash", { exact: true }).waitFor();
    // The last page has no nextCursor: the list button is spent.
    assert.equal(await tools.getByRole("button", { name: "List Tools" }).isDisabled(), true);

    const result = await runTool("ask_client");
    assert.equal(result.heading, "Tool Result: Success");
    const text = await shownText(result.content);
    const prefix = "client answered: ";
    assert.ok(text.startsWith(prefix), text);
    const answer = JSON.parse(text.slice(prefix.length));
    assert.deepEqual(answer, { jsonrpc: "2.0", id: 1001, result: { roots: [] } });
  });

  step("has seen nothing on the server's stderr but its ready line", "07-stderr", async () => {
    // The console shows what the server writes to stderr, one entry per chunk
    // read; over this whole session that is the ready line alone.
    const entries = page.locator(
      'xpath=//h3[text()="Error output from MCP server"]/../following-sibling::div[1]/div',
    );
    const text = (await entries.allTextContents()).join("");
    assert.equal(text, "demo MCP server (Zorv) ready\n");
  });
});
