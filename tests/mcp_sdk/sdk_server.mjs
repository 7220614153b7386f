// The official TypeScript SDK's server, stateless over Streamable HTTP on
// 127.0.0.1 with JSON replies, answering ping and tools/list with one tool:
// the comparison point of bench/mcp_load.sh. Prints a status line like the
// test server's and serves until standard input closes.
import http from "node:http";

import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const tools = [
  {
    name: "echo",
    description: "Returns its arguments.",
    inputSchema: { type: "object", properties: { text: { type: "string" } }, required: ["text"] },
  },
];

function makeServer() {
  const server = new Server(
    { name: "sdk-reference", version: "0.0.0" },
    { capabilities: { tools: { listChanged: false } } },
  );
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  server.setRequestHandler(CallToolRequestSchema, async (req) => ({
    content: [{ type: "text", text: String(req.params.arguments?.text) }],
  }));
  return server;
}

const httpServer = http.createServer(async (req, res) => {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  // Stateless mode: one server and transport per request, as the SDK asks.
  const server = makeServer();
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: undefined,
    enableJsonResponse: true,
  });
  res.on("close", () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res, body);
});
httpServer.keepAliveTimeout = 60000;
httpServer.listen(0, "127.0.0.1", () => {
  const { port } = httpServer.address();
  console.log(JSON.stringify({ running: true, boundAddr: `http://127.0.0.1:${port}/mcp`, token: "sdk" }));
});
process.stdin.on("end", () => httpServer.close(() => process.exit(0)));
process.stdin.resume();
