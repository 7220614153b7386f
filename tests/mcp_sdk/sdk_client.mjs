// The official Model Context Protocol client against the tool server:
// starts the test server (argument 1), connects over Streamable HTTP with
// the bearer token, initializes, lists the tools and calls the test tools.
// Exits non-zero on the first failed check.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const serverPath = process.argv[2];
if (!serverPath) {
  console.error("usage: node sdk_client.mjs <qv_mcp_test_server>");
  process.exit(2);
}

const server = spawn(serverPath, [], { stdio: ["pipe", "pipe", "inherit"] });
const firstLine = await new Promise((resolve, reject) => {
  const lines = createInterface({ input: server.stdout });
  lines.once("line", resolve);
  server.once("exit", (code) => reject(new Error(`test server exited with ${code}`)));
});
const status = JSON.parse(firstLine);
assert.equal(status.running, true, firstLine);

function connect(token) {
  const transport = new StreamableHTTPClientTransport(new URL(status.boundAddr), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: "quorvane-sdk-check", version: "1.0.0" });
  return { client, connected: client.connect(transport) };
}

try {
  const { client, connected } = connect(status.token);
  await connected;
  assert.deepEqual(client.getServerVersion(), { name: "quorvane", version: "0.1.0" });
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });

  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((t) => t.name),
    ["echo", "slow", "refuse", "fail", "throw", "project"],
  );
  assert.deepEqual(tools[0].inputSchema.required, ["text"]);

  const echo = await client.callTool({ name: "echo", arguments: { text: "hello", times: 2 } });
  assert.equal(echo.isError, false);
  assert.deepEqual(echo.structuredContent, { text: "hello", times: 2 });
  assert.deepEqual(echo.content, [{ type: "text", text: '{"text":"hello","times":2}' }]);

  const refused = await client.callTool({ name: "project", arguments: {} });
  assert.equal(refused.isError, true);
  assert.deepEqual(refused.content, [
    { type: "text", text: "no project is currently open in the app" },
  ]);

  await assert.rejects(client.callTool({ name: "nope", arguments: {} }), /unknown tool: nope/);
  await assert.rejects(client.callTool({ name: "throw", arguments: {} }), /tool task panicked: boom/);
  await client.ping();
  await client.close();

  // The wrong token is refused before anything else.
  const wrong = connect("x".repeat(43));
  await assert.rejects(wrong.connected);

  console.log("official client: initialize, tools/list, tools/call and ping passed");
} finally {
  server.stdin.end();
  await new Promise((resolve) => server.once("exit", resolve));
}
