// One session of the MCP SDK's client against a server on stdio: connect, list the tools,
// call one tool `calls` times, close. Prints the elapsed milliseconds.
// Arguments: SDK directory, calls, tool name, the server's command and its arguments.
// With the command "--sdk-server", this script is instead the baseline server: the SDK's own
// McpServer answering one tool with a constant text.
import { createRequire } from 'node:module';
import path from 'node:path';

const [sdkDir, ...rest] = process.argv.slice(2);
const require = createRequire(path.join(sdkDir, 'package.json'));

if (rest[0] === '--sdk-server') {
  const { McpServer } = require('@modelcontextprotocol/sdk/server/mcp.js');
  const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');
  const server = new McpServer({ name: 'baseline', version: '1.0.0' });
  server.registerTool('get_project_rules', { description: 'Constant rules.' }, async () => ({
    content: [{ type: 'text', text: '{"rules":[]}' }],
  }));
  await server.connect(new StdioServerTransport());
} else {
  const [calls, tool, command, ...args] = rest;
  const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
  const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
  const start = performance.now();
  const client = new Client({ name: 'bench', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command, args, env: { ...process.env } }));
  await client.listTools();
  for (let i = 0; i < Number(calls); i++) {
    const result = await client.callTool({ name: tool, arguments: {} });
    if (result.isError) throw new Error(JSON.stringify(result));
  }
  await client.close();
  process.stdout.write(`${(performance.now() - start).toFixed(1)}\n`);
}
