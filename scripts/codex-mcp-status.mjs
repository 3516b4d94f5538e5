// Asks Codex's app server for the status of its configured MCP servers, as Codex itself does at
// the start of a session, and prints one line per server with its tools. Used by
// scripts/interop-clients.
//
// usage: node codex-mcp-status.mjs CODEX
import { spawn } from 'node:child_process';
import readline from 'node:readline';

const codex = spawn(process.argv[2], ['app-server'], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = readline.createInterface({ input: codex.stdout });
const pending = new Map();
let nextID = 0;
lines.on('line', (line) => {
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  const waiter = pending.get(message.id);
  if (waiter && ('result' in message || 'error' in message)) {
    pending.delete(message.id);
    waiter(message);
  }
});
function request(method, params) {
  const id = nextID++;
  codex.stdin.write(`${JSON.stringify({ id, method, params })}\n`);
  return new Promise((resolve) => pending.set(id, resolve));
}

const timer = setTimeout(() => {
  console.log('timed out waiting for the Codex app server');
  process.exit(1);
}, 150000);
await request('initialize', { clientInfo: { name: 'sonvella-interop', title: 'Sonvella interop', version: '1.0.0' } });
codex.stdin.write(`${JSON.stringify({ method: 'initialized' })}\n`);
const answer = await request('mcpServerStatus/list', {});
clearTimeout(timer);
if (answer.error) {
  console.log(`mcpServerStatus/list failed: ${JSON.stringify(answer.error)}`);
  process.exit(1);
}
let ok = true;
for (const server of answer.result.data ?? []) {
  const tools = Object.keys(server.tools ?? {});
  ok &&= tools.length > 0;
  console.log(`${server.name}: ${tools.length ? 'connected' : 'not connected'}, ${tools.length} tools` +
    (tools.length ? ` (${tools.map((t) => t.replace(/^.*__/, '')).join(', ')})` : '') +
    `, ${(server.resources ?? []).length} resources`);
}
codex.kill();
process.exit(ok && (answer.result.data ?? []).length ? 0 : 1);
