// mcp-demo driven by the MCP Inspector's command-line mode
// (`mcp-inspector --cli <binary> --method ...`): each run starts the server over
// stdio, sends one request and prints the result as JSON on stdout, or prints the
// error on stderr and exits with status 1.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { before, describe, it } from "node:test";
import { inflateSync } from "node:zlib";

import { binaryPath, runCli } from "./inspector.js";

// Runs the CLI and returns its parsed stdout, failing with the whole output if
// the run did not succeed.
async function cliJson(...args) {
  const { code, stdout, stderr } = await runCli(args);
  assert.equal(code, 0, `inspector --cli ${args.join(" ")} failed:\n${stdout}\n${stderr}`);
  return JSON.parse(stdout);
}

// Runs the CLI expecting a refused request; returns stderr.
async function cliError(...args) {
  const { code, stdout, stderr } = await runCli(args);
  assert.equal(code, 1, `expected exit status 1:\n${stdout}\n${stderr}`);
  return stderr;
}

// Splits a PNG file into its chunks, checking each chunk's CRC on the way.
function pngChunks(png) {
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const chunks = [];
  let at = 8;
  while (at < png.length) {
    const length = png.readUInt32BE(at);
    const type = png.toString("latin1", at + 4, at + 8);
    const data = png.subarray(at + 8, at + 8 + length);
    const crc = png.readUInt32BE(at + 8 + length);
    assert.equal(crc, crc32(png.subarray(at + 4, at + 8 + length)), `CRC of ${type}`);
    chunks.push({ type, data });
    at += 12 + length;
  }
  assert.equal(at, png.length, "chunks end exactly at the end of the file");
  return chunks;
}

function crc32(bytes) {
  let c = ~0;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

before(() => {
  assert.ok(existsSync(binaryPath), `server binary not found at ${binaryPath} (set MCP_DEMO_BINARY)`);
});

describe("inspector --cli: tools", () => {
  it("tools/list shows the first page of three with a cursor to the next", async () => {
    // The CLI sends one tools/list and prints that page as it is; it does not
    // follow nextCursor.
    const result = await cliJson("--method", "tools/list");
    assert.deepEqual(
      result.tools.map((t) => [t.name, t.title, t.description]),
      [
        ["echo", "回声", "Repeat a text a number of times."],
        ["add", "加法", "Add two numbers."],
        ["image", "生成图片", "Return a small PNG gradient in the given colour."],
      ],
    );
    assert.equal(result.nextCursor, "3");
    assert.deepEqual(result.tools[0].inputSchema, {
      type: "object",
      properties: {
        text: { type: "string", description: "要重复的文字" },
        times: { type: "integer", minimum: 1, maximum: 10, default: 1 },
      },
      required: ["text"],
    });
    assert.deepEqual(result.tools[2].inputSchema.properties.color.enum, ["red", "green", "blue"]);
  });

  it("echo repeats a non-ASCII text; times arrives as a number through the advertised schema", async () => {
    // The CLI converts key=value arguments with the tool's input schema, so a
    // wrong "integer" in the schema would show here as a refused times.
    const result = await cliJson(
      "--method", "tools/call", "--tool-name", "echo",
      "--tool-arg", "text=hello 世界", "times=3",
    );
    assert.deepEqual(result, {
      content: [{ type: "text", text: "hello 世界 hello 世界 hello 世界" }],
      isError: false,
    });
  });

  it("add prints the shortest decimal of the double sum", async () => {
    const result = await cliJson(
      "--method", "tools/call", "--tool-name", "add", "--tool-arg", "a=0.1", "b=0.2",
    );
    assert.deepEqual(result, {
      content: [{ type: "text", text: "0.30000000000000004" }],
      isError: false,
    });
  });

  it("image returns a 32×32 RGB gradient PNG and its caption, with no isError", async () => {
    const result = await cliJson(
      "--method", "tools/call", "--tool-name", "image", "--tool-arg", "color=green",
    );
    assert.equal("isError" in result, false);
    assert.equal(result.content.length, 2);
    const [picture, caption] = result.content;
    assert.deepEqual(caption, { type: "text", text: "32×32 green gradient" });
    assert.equal(picture.type, "image");
    assert.equal(picture.mimeType, "image/png");

    const chunks = pngChunks(Buffer.from(picture.data, "base64"));
    assert.deepEqual(chunks.map((c) => c.type), ["IHDR", "IDAT", "IEND"]);
    const ihdr = chunks[0].data;
    assert.deepEqual(
      [ihdr.readUInt32BE(0), ihdr.readUInt32BE(4), ...ihdr.subarray(8)],
      [32, 32, 8, 2, 0, 0, 0],
      "width, height, bit depth 8, colour type RGB, no interlace",
    );
    const rows = inflateSync(chunks[1].data);
    assert.equal(rows.length, 32 * (1 + 32 * 3));
    for (let y = 0; y < 32; y++) {
      const row = rows.subarray(y * 97, (y + 1) * 97);
      assert.equal(row[0], 0, `filter byte of row ${y}`);
      for (const x of [0, 1, 31]) {
        assert.deepEqual([...row.subarray(1 + 3 * x, 4 + 3 * x)], [40, 60 + 6 * x, 40], `pixel ${x},${y}`);
      }
    }
  });

  it("notify answers after its notifications, which the CLI does not print", async () => {
    const result = await cliJson("--method", "tools/call", "--tool-name", "notify");
    assert.deepEqual(result, {
      content: [{ type: "text", text: "done after 3 steps" }],
      isError: false,
    });
  });

  it("fail is an ordinary result with isError true; a refused call is an error", async () => {
    const failed = await cliJson("--method", "tools/call", "--tool-name", "fail");
    assert.deepEqual(failed, {
      content: [{ type: "text", text: "This tool always fails (on purpose)." }],
      isError: true,
    });

    const stderr = await cliError(
      "--method", "tools/call", "--tool-name", "image", "--tool-arg", "color=purple",
    );
    assert.match(stderr, /MCP error -32602: Invalid arguments: unknown color: purple$/m);
  });
});

describe("inspector --cli: resources and prompts", () => {
  it("resources/read serves the readme and notes by any name", async () => {
    assert.deepEqual(await cliJson("--method", "resources/read", "--uri", "demo://readme"), {
      contents: [
        { uri: "demo://readme", mimeType: "text/markdown", text: "# 示例服务端\n\n用来试用 MCP 调试台。" },
      ],
    });
    assert.deepEqual(
      await cliJson("--method", "resources/read", "--uri", "demo://notes/to do/100%"),
      { contents: [{ uri: "demo://notes/to do/100%", mimeType: "text/plain", text: "笔记：to do/100%" }] },
    );
  });

  it("resources/read of an unknown uri is refused with -32002", async () => {
    const stderr = await cliError("--method", "resources/read", "--uri", "demo://readme/");
    assert.match(stderr, /MCP error -32002: Resource not found: demo:\/\/readme\/$/m);
  });

  it("prompts/get fills the review prompt with the language and the code", async () => {
    const result = await cliJson(
      "--method", "prompts/get", "--prompt-name", "review",
      "--prompt-args", "code=SELECT 1", "language=SQL",
    );
    assert.deepEqual(result, {
      description: "Code review",
      messages: [{ role: "user", content: { type: "text", text: "请审查这段SQL代码：\nSELECT 1" } }],
    });
  });

  it("prompts/get without code is refused with -32602", async () => {
    const stderr = await cliError(
      "--method", "prompts/get", "--prompt-name", "review", "--prompt-args", "language=Go",
    );
    assert.match(stderr, /MCP error -32602: missing argument: code$/m);
  });
});
