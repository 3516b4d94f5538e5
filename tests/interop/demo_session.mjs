// A short MCP session for scripts/demo: the official SDK client starts `serve`, lists the tools,
// pages the recordings, reads one and shows a refused call.
//
// usage: node demo_session.mjs SONVELLA_AGENT SERVICE_OPTIONS...
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [command, ...options] = process.argv.slice(2);
const client = new Client({ name: 'sonvella-demo', version: '1.0.0' });
// The demo's locale and time zone, so titles read as in the command-line sections above.
await client.connect(new StdioClientTransport({ command, args: ['serve', ...options], env: process.env }));
const server = client.getServerVersion();
console.log(`connected: ${server.name} ${server.version}`);
console.log(`instructions: ${client.getInstructions()}`);

const { tools } = await client.listTools();
for (const tool of tools) console.log(`tool ${tool.name}${tool.annotations.readOnlyHint ? '' : ' (writes)'}: ${tool.description}`);

const page = await client.callTool({ name: 'recordings_list', arguments: { date: '2026-03-01', limit: 2 } });
const first = page.structuredContent;
console.log(`recordings_list date=2026-03-01 limit=2: ${first.recordings.length} recordings, complete=${first.complete}`);
for (const r of first.recordings) console.log(`  ${r.id}  ${r.title}  days=${r.recordedDays.join(',')}  mapped=${r.timeMappingComplete}`);
if (first.nextCursor) {
  const rest = (await client.callTool({ name: 'recordings_list', arguments: { date: '2026-03-01', cursor: first.nextCursor } })).structuredContent;
  console.log(`  next page: ${rest.recordings.length} more, complete=${rest.complete}`);
}

const recording = (await client.callTool({ name: 'recording_get', arguments: { recordingID: first.recordings[0].id, date: '2026-03-01' } })).structuredContent;
console.log(`recording_get: complete=${recording.complete}, ${recording.audio.length} verified files, missing=[${recording.missingIndices}]`);
for (const slice of recording.dayCoverage.slices) console.log(`  ${slice.day} ${slice.mediaStart}s-${slice.mediaEnd}s ${slice.timeZoneIdentifier}`);

const refused = await client.callTool({ name: 'recordings_list', arguments: { limit: 500 } });
console.log(`recordings_list limit=500: isError=${refused.isError} ${JSON.stringify(refused.structuredContent.error)}`);
await client.close();
