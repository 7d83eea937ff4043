// mcp-demo and mcp-demo-http driven by the current Inspector line (2.x) in command-line mode
// (`mcp-inspector --cli <command or URL> --method ...`), beside the 0.15 tests: each run connects,
// sends one request and prints the result as JSON on stdout, or prints the error on stderr and
// exits with status 1. Unlike 0.15 it reads the whole tool list, so it types every tool's
// arguments from its schema.

import assert from "node:assert/strict";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { binaryPath, inspector2Bin, node22, runCli2 } from "./inspector.js";
import { startHttpServer } from "./server.js";


const text = (t) => ({ content: [{ type: "text", text: t }], isError: false });

let home;
before(() => {
  assert.ok(existsSync(binaryPath), `server binary not found at ${binaryPath} (set MCP_DEMO_BINARY)`);
  assert.ok(existsSync(inspector2Bin), `Inspector 2.x not installed at ${inspector2Bin} (npm ci)`);
  assert.ok(existsSync(node22), `Node 22 not installed at ${node22} (npm ci)`);
  home = mkdtempSync(join(tmpdir(), "inspector2-home-"));
});
after(() => rmSync(home, { recursive: true, force: true }));

async function cliJson(target, ...args) {
  const { code, stdout, stderr } = await runCli2(target, args, { home });
  assert.equal(code, 0, `inspector 2 --cli ${target} ${args.join(" ")} failed:\n${stdout}\n${stderr}`);
  return JSON.parse(stdout);
}

async function cliError(target, ...args) {
  const { code, stdout, stderr } = await runCli2(target, args, { home });
  assert.equal(code, 1, `expected exit status 1:\n${stdout}\n${stderr}`);
  return stderr;
}

// The same requests through both transports.
function checks(target) {
  it("tools/list: the whole catalogue, every page followed", async () => {
    const result = await cliJson(target(), "--method", "tools/list");
    assert.deepEqual(result.tools.map((t) => t.name),
      ["echo", "add", "image", "fail", "slow", "notify", "ask_client", "crash"]);
  });

  it("tools/call types each argument from its tool's schema, on any page", async () => {
    const cases = [
      [["echo", "text=hi", "times=2"], text("hi hi")],
      [["add", "a=0.1", "b=0.2"], text("0.30000000000000004")],
      [["slow", "seconds=0.1"], text("slept 0.1 s")],
      [["notify", "steps=2"], text("done after 2 steps")],
    ];
    for (const [[tool, ...args], expected] of cases) {
      assert.deepEqual(await cliJson(target(), "--method", "tools/call", "--tool-name", tool, "--tool-arg", ...args),
        expected, `${tool} ${args.join(" ")}`);
    }
    const image = await cliJson(target(), "--method", "tools/call", "--tool-name", "image", "--tool-arg", "color=blue");
    assert.equal(image.content[0].mimeType, "image/png");
    assert.deepEqual(image.content[1], { type: "text", text: "32×32 blue gradient" });
  });

  it("a refused call exits 1 with the server's message", async () => {
    const stderr = await cliError(target(), "--method", "tools/call", "--tool-name", "add", "--tool-arg", "a=x", "b=2");
    assert.match(stderr, /Invalid arguments: a must be a number/);
  });

  it("resources, prompts and the log level", async () => {
    assert.deepEqual(await cliJson(target(), "--method", "resources/read", "--uri", "demo://readme"), {
      contents: [{ uri: "demo://readme", mimeType: "text/markdown", text: "# 示例服务端\n\n用来试用 MCP 调试台。" }],
    });
    const prompt = await cliJson(target(), "--method", "prompts/get", "--prompt-name", "review",
      "--prompt-args", "code=SELECT 1", "language=SQL");
    assert.equal(prompt.messages[0].content.text, "请审查这段SQL代码：\nSELECT 1");
    assert.deepEqual(await cliJson(target(), "--method", "logging/setLevel", "--log-level", "debug"), {});
  });
}

describe("inspector 2 --cli over stdio", () => {
  checks(() => binaryPath);
});

describe("inspector 2 --cli over Streamable HTTP", () => {
  let server;
  let url;
  before(async () => {
    ({ child: server, url } = await startHttpServer());
  });
  after(() => server?.kill("SIGKILL"));
  checks(() => url);
});
