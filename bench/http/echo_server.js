// The peer of the modern echo benchmark: the TypeScript SDK's server (@modelcontextprotocol/server)
// serving one tool, `echo`, as mcp-demo-http does (text repeated `times` times, joined by spaces),
// through its stateless per-request HTTP handler on node:http. Listens on 127.0.0.1:$PORT at /mcp
// (PORT 0 or unset: a port the system chooses) and names the port in a ready line on standard error.
import { createServer } from 'node:http';
import { McpServer, createMcpHandler, fromJsonSchema } from '@modelcontextprotocol/server';
import { toNodeHandler } from '@modelcontextprotocol/node';

const inputSchema = fromJsonSchema({
  type: 'object',
  properties: { text: { type: 'string' }, times: { type: 'integer', minimum: 1, maximum: 10 } },
  required: ['text'],
});

// One server per request, as the stateless handler asks: it calls this for each POST.
function factory() {
  const server = new McpServer({ name: 'sdk-echo', version: '1.0.0' });
  server.registerTool('echo', { description: 'Echoes the text back', inputSchema }, ({ text, times = 1 }) => ({
    content: [{ type: 'text', text: Array(times).fill(text).join(' ') }],
  }));
  return server;
}

const handle = toNodeHandler(createMcpHandler(factory));
const server = createServer((req, res) => {
  if (req.url !== '/mcp') {
    res.writeHead(404).end();
    return;
  }
  handle(req, res);
});
server.listen(Number(process.env.PORT ?? 0), '127.0.0.1', () =>
  process.stderr.write(`ready at http://127.0.0.1:${server.address().port}/mcp\n`));
