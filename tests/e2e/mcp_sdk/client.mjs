// Drives `korvid mcp serve` with the MCP TypeScript SDK's own client and prints what it saw
// as one JSON object. Arguments: the SDK directory, the korvid binary, the repository.
import { createRequire } from 'node:module';
import path from 'node:path';

const [sdkDir, korvid, repo] = process.argv.slice(2);
const require = createRequire(path.join(sdkDir, 'package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const transport = new StdioClientTransport({
  command: korvid,
  args: ['mcp', 'serve'],
  cwd: repo,
  env: { ...process.env },
  stderr: 'pipe',
});
const protocolErrors = [];
transport.onerror = (error) => protocolErrors.push(String(error));
const client = new Client({ name: 'korvid-e2e', version: '1.0.0' });
await client.connect(transport);

let exitCode = null;
const exited = new Promise((resolve) => {
  transport._process.once('exit', (code, signal) => {
    exitCode = code ?? signal;
    resolve();
  });
});

const seen = { server: client.getServerVersion(), protocolErrors };
seen.tools = (await client.listTools()).tools.map((tool) => tool.name);
const call = async (name, args) => {
  try {
    return await client.callTool({ name, arguments: args });
  } catch (error) {
    return { thrown: { code: error.code, message: error.message } };
  }
};
seen.rules = await call('get_project_rules', {});
seen.memory = await call('get_memories', { key: 'deploy-steps' });
seen.teams = await call('discover_teams', {});
seen.attestation = await call('write_attestation', { model: 'test-model', summary: 'Adds a.txt' });
seen.unknown = await call('no_such_tool', {});
seen.badArgument = await call('get_change_impact', { files: 'a.txt' });
await client.close();
await exited;
seen.exitCode = exitCode;
process.stdout.write(JSON.stringify(seen) + '\n');
