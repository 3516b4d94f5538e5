// Drives `SonvellaAgent serve` with the official MCP TypeScript SDK client over stdio, and reads
// the `configure` output the way clients do (a TOML parser, JSON.parse) to start the server again.
// Every tool result, failures included, is checked against the tool's declared output schema with
// a strict JSON Schema 2020-12 validator. Transcription runs through the test build whose worker
// follows a script instead of a speech model.
//
// usage: node mcp_interop.mjs SONVELLA_AGENT SONVELLA_MAKE_LIBRARY SONVELLA_AGENT_SCRIPTED
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import {
  CallToolResultSchema,
  InitializeResultSchema,
  ListToolsResultSchema,
  McpError,
  ToolSchema,
} from '@modelcontextprotocol/sdk/types.js';
import { parse as parseToml } from 'smol-toml';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';

const [agent, makeLibrary, scripted] = process.argv.slice(2).map((p) => p && path.resolve(p));
assert.ok(agent && makeLibrary && scripted,
  'usage: node mcp_interop.mjs SONVELLA_AGENT SONVELLA_MAKE_LIBRARY SONVELLA_AGENT_SCRIPTED');

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'sonvella-interop-'));
// A quote and a space in every path, as in real home folders.
const root = path.join(work, "Bob's Mac");
const library = path.join(root, 'Library');
const state = path.join(root, 'state "agent"');
const assets = path.join(root, 'Resources');
const skill = path.join(assets, 'skills', 'daily-audio-brief');
for (const [file, text] of [
  ['SKILL.md', '# daily-audio-brief\n'],
  ['assets/brief.html', '<!doctype html>\n'],
  ['references/contract.md', '# 约定\n'],
]) {
  fs.mkdirSync(path.dirname(path.join(skill, file)), { recursive: true });
  fs.writeFileSync(path.join(skill, file), text);
}

fs.writeFileSync(path.join(work, 'script.json'), JSON.stringify({ segments: 3 }));
process.env.SONVELLA_TRANSCRIBER_SCRIPT = path.join(work, 'script.json');

const made = JSON.parse(execFileSync(makeLibrary, ['--preset', 'demo', '--output', library], { encoding: 'utf8' }));
const run = (args) => execFileSync(agent, args, { encoding: 'utf8', cwd: work });
const grant = JSON.parse(run(['grant', '--state', state, '--client', 'interop', '--scope', 'library']));
const serveArgs = (client, credential) => [
  'serve', '--library', library, '--state', state, '--client', client, '--credential', credential,
  '--assets', assets,
];

async function connect(command, args) {
  const client = new Client({ name: 'sonvella-interop', version: '1.0.0' });
  const transport = new StdioClientTransport({ command, args, cwd: work, stderr: 'pipe' });
  await client.connect(transport);
  return client;
}

// One strict validator per tool, compiled from the descriptors the server lists.
const ajv = new Ajv2020({ strict: true, allErrors: true });
addFormats(ajv);
const validators = new Map();
const validated = new Set();
function compileOutputSchemas(tools) {
  for (const tool of tools) if (!validators.has(tool.name)) validators.set(tool.name, ajv.compile(tool.outputSchema));
}

// Calls a tool and checks its result against the declared schema, whether it succeeded or not.
async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args }, CallToolResultSchema);
  const validate = validators.get(name);
  if (validate) {
    assert.ok(validate(result.structuredContent),
      `${name} result does not match its schema: ${ajv.errorsText(validate.errors)}\n${JSON.stringify(result.structuredContent).slice(0, 400)}`);
    validated.add(`${name}:${result.isError ? 'error' : 'ok'}`);
  }
  return result;
}

function structured(result) {
  assert.equal(result.isError, false, result.content[0].text);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent;
}

async function expectToolError(client, name, args, code, message) {
  const result = await call(client, name, args);
  assert.equal(result.isError, true, `${name} should fail`);
  assert.deepEqual(result.structuredContent, { error: { code, message } });
  assert.deepEqual(result.content, [{ type: 'text', text: message }]);
}

const checks = [];
function check(name, body) {
  checks.push({ name, body });
}

check('initialize with every supported protocol version', async () => {
  const client = await connect(agent, serveArgs('interop', grant.credentialPath));
  assert.equal(client.getServerVersion().name, 'daily-audio');
  assert.match(client.getInstructions(), /^仅访问已授权录音/);
  for (const version of ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25']) {
    const result = await client.request(
      { method: 'initialize', params: { protocolVersion: version, capabilities: {}, clientInfo: { name: 'x', version: '1' } } },
      InitializeResultSchema,
    );
    assert.equal(result.protocolVersion, version);
  }
  const fallback = await client.request(
    { method: 'initialize', params: { protocolVersion: '2023-01-01', capabilities: {}, clientInfo: { name: 'x', version: '1' } } },
    InitializeResultSchema,
  );
  assert.equal(fallback.protocolVersion, '2025-11-25');
  await client.ping();
  await assert.rejects(client.request({ method: 'resources/subscribe', params: { uri: 'x' } }, ListToolsResultSchema),
    (error) => error instanceof McpError && error.code === -32601);
  await client.close();
});

check('tool descriptors pass the SDK schema', async () => {
  const client = await connect(agent, serveArgs('interop', grant.credentialPath));
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), [
    'recordings_list', 'recording_get', 'recording_export',
    'transcription_start', 'transcription_status', 'transcript_read', 'transcription_cancel',
  ]);
  for (const tool of tools) {
    ToolSchema.parse(tool);
    assert.equal(tool.inputSchema.type, 'object');
    assert.equal(tool.inputSchema.additionalProperties, false);
    assert.equal(tool.annotations.destructiveHint, false);
    assert.match(tool.title, /\p{Script=Han}/u);
    assert.equal(tool.outputSchema.type, 'object');
  }
  compileOutputSchemas(tools);
  await client.close();
});

check('every tool, succeeding and failing', async () => {
  const client = await connect(agent, serveArgs('interop', grant.credentialPath));
  // Listing first makes the SDK client check every result against its output schema too, with the
  // older draft its own validator reads.
  await client.listTools();
  const page = structured(await call(client, 'recordings_list', { limit: 2 }));
  assert.equal(page.recordings.length, 2);
  assert.equal(page.complete, false);
  const rest = structured(await call(client, 'recordings_list', { cursor: page.nextCursor, limit: 100 }));
  assert.equal(rest.complete, true);
  const listed = [...page.recordings, ...rest.recordings];
  const visible = made.recordings.filter((r) => !(r.note ?? '').startsWith('deleted'));
  assert.deepEqual(listed.map((r) => r.id).sort(), visible.map((r) => r.id).sort());

  const complete = listed.find((r) => r.complete);
  const recording = structured(await call(client, 'recording_get', { recordingID: complete.id.toUpperCase(), date: '2026-03-01' }));
  assert.equal(recording.recording.id, complete.id);
  assert.ok(recording.audio.length > 0);
  assert.ok(fs.existsSync(recording.audio[0].path));

  const day = structured(await call(client, 'recordings_list', { date: '2026-03-01', limit: 1 }));
  assert.equal(typeof day.dayComplete, 'boolean');
  assert.equal(day.dayComplete, false, 'the demo day holds incomplete recordings');

  const result = await call(client, 'recording_export', { recordingID: complete.id });
  assert.ok(!result.content[0].text.includes('\\/'), 'slashes stay unescaped');
  const exported = structured(result);
  assert.deepEqual(exported.skillPackage.files.map((f) => f.path), ['SKILL.md', 'assets/brief.html', 'references/contract.md']);
  assert.equal(exported.skillPackage.folder, skill);
  for (const file of exported.skillPackage.files) {
    const { contents } = await client.readResource({ uri: file.uri });
    assert.equal(contents[0].text, fs.readFileSync(path.join(skill, file.path), 'utf8'));
  }
  assert.equal(exported.rendererExecutable, path.resolve(agent));

  // Mistakes that used to be read as something else.
  await expectToolError(client, 'recordings_list', { day: '2026-03-01' }, 'invalid_params',
    '参数不正确：未知参数 day，可用参数：cursor、date、limit');
  await expectToolError(client, 'recordings_list', { date: '2026-02-30' }, 'invalid_params',
    '参数不正确：date 不是实际存在的日期：2026-02-30');
  await expectToolError(client, 'recordings_list', { limit: '10' }, 'invalid_params', '参数不正确：limit 应为整数');
  await expectToolError(client, 'recordings_list', { limit: 2.5 }, 'invalid_params', '参数不正确：limit 应为整数');
  await expectToolError(client, 'recordings_list', { cursor: 'garbage' }, 'invalid_argument',
    '参数不正确：无法识别的分页游标，请去掉 cursor 从第一页读取');

  await expectToolError(client, 'recordings_list', { limit: 500 }, 'invalid_params', '参数不正确：limit 应在 1 到 100 之间');
  await expectToolError(client, 'recording_get', {}, 'invalid_argument', '参数不正确：recordingID');
  await expectToolError(client, 'recording_get', { recordingID: 'nope' }, 'invalid_argument', '参数不正确：recording or job ID');
  await expectToolError(client, 'recording_export', { recordingID: made.recordings.at(-1).id }, 'recording_not_found',
    '未找到录音，可能尚未同步或已经删除。');
  await expectToolError(client, 'no_such_tool', {}, 'invalid_argument', '参数不正确：unknown tool');
  // Transcription tools without starting a worker: a recording still missing a segment and a job
  // that does not exist.
  const missing = made.recordings.find((r) => (r.note ?? '').startsWith('segment 1'));
  await expectToolError(client, 'transcription_start', { recordingID: missing.id }, 'recording_incomplete',
    '录音尚未完整同步，请稍后重试。');
  await expectToolError(client, 'transcription_start', {}, 'invalid_argument', '参数不正确：recordingID');
  const jobID = '00000000-0000-4000-8000-000000000000';
  for (const name of ['transcription_status', 'transcript_read', 'transcription_cancel']) {
    await expectToolError(client, name, { jobID }, 'job_not_found', '未找到这项转写任务。');
    await expectToolError(client, name, { jobID: 7 }, 'invalid_params', '参数不正确：jobID 应为字符串');
  }
  await client.close();
});

check('transcription tools succeed as declared', async () => {
  const client = await connect(scripted, serveArgs('interop', grant.credentialPath));
  await client.listTools();
  const listed = structured(await call(client, 'recordings_list', { limit: 100 })).recordings;
  const complete = listed.find((r) => r.complete);
  const started = structured(await call(client, 'transcription_start', { recordingID: complete.id }));
  let status = started;
  for (let i = 0; i < 300 && !status.complete; i += 1) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    status = structured(await call(client, 'transcription_status', { jobID: started.id }));
  }
  assert.equal(status.complete, true, JSON.stringify(status));
  let page = structured(await call(client, 'transcript_read', { jobID: started.id, limit: 2 }));
  let segments = page.segments.length;
  while (page.nextCursor) {
    assert.equal(page.complete, false);
    page = structured(await call(client, 'transcript_read', { jobID: started.id, cursor: page.nextCursor, limit: 2 }));
    segments += page.segments.length;
  }
  assert.equal(page.complete, true);
  assert.equal(segments, 3 * complete.segmentCount);
  await expectToolError(client, 'transcript_read', { jobID: started.id, cursor: 'e30=' }, 'invalid_argument',
    '参数不正确：无法识别的分页游标，请去掉 cursor 从第一页读取');
  await call(client, 'transcription_cancel', { jobID: started.id });
  await client.close();
});

check('skill resources and the brief prompt', async () => {
  const client = await connect(agent, serveArgs('interop', grant.credentialPath));
  const { resources } = await client.listResources();
  assert.deepEqual(resources.map((r) => r.uri), ['SKILL.md', 'assets/brief.html', 'references/contract.md']
    .map((p) => `daily-audio://skills/daily-audio-brief/${p}`));
  const { contents } = await client.readResource({ uri: resources[0].uri });
  assert.equal(contents[0].text, '# daily-audio-brief\n');
  await assert.rejects(client.readResource({ uri: 'daily-audio://skills/daily-audio-brief/nope.md' }),
    (error) => error instanceof McpError && error.code === -32002);
  assert.deepEqual((await client.listResourceTemplates()).resourceTemplates, []);
  const { prompts } = await client.listPrompts();
  assert.deepEqual(prompts.map((p) => p.title), ['今天的简报']);
  const prompt = await client.getPrompt({ name: prompts[0].name, arguments: { date: '2026-03-01' } });
  assert.match(prompt.messages[0].content.text, /^请使用 daily-audio-brief Skill，为2026-03-01 的录音生成每日简报。/);
  await client.close();
});

check('revoked grant: refused on the next request of a running server', async () => {
  const other = JSON.parse(run(['grant', '--state', state, '--client', 'revoked', '--scope', 'library']));
  const client = await connect(agent, serveArgs('revoked', other.credentialPath));
  run(['revoke', '--state', state, '--client', 'revoked']);
  await assert.rejects(client.listTools(), (error) => error instanceof McpError && error.code === -32000);
  await expectToolError(client, 'recordings_list', {}, 'not_authorized', '尚未授权读取这些录音，请在电脑配套应用中连接并选择录音。');
  await assert.rejects(client.listResources(), (error) => error instanceof McpError && error.code === -32000);
  await client.close();
  await assert.rejects(connect(agent, serveArgs('revoked', other.credentialPath)),
    (error) => error instanceof McpError && error.code === -32000);
});

async function listThroughSnippet(command, args) {
  assert.equal(args.length, 9);
  assert.deepEqual([args[0], args[1], args[3], args[5], args[7]], ['serve', '--library', '--state', '--client', '--credential']);
  assert.equal(args[4], state);
  const client = await connect(command, args);
  const page = structured(await client.callTool({ name: 'recordings_list', arguments: {} }));
  assert.ok(page.recordings.length > 0);
  await client.close();
}

check('configure output read as the clients read it', async () => {
  const toml = run(['configure', '--library', library, '--state', state, '--client', 'interop', '--agent', 'codex']);
  const server = parseToml(toml).mcp_servers['daily-audio'];
  assert.equal(server.command, path.resolve(agent));
  await listThroughSnippet(server.command, server.args);
  const configure = (agentID) =>
    run(['configure', '--library', library, '--state', state, '--client', 'interop', '--agent', agentID]);
  for (const agentID of ['cursor', 'workbuddy', 'qwenwork', 'gemini-cli', 'qwen-code']) {
    const json = JSON.parse(configure(agentID));
    assert.deepEqual(Object.keys(json), ['mcpServers']);
    const entry = json.mcpServers['daily-audio'];
    assert.equal(entry.type, 'stdio');
    await listThroughSnippet(entry.command, entry.args);
  }
  const opencode = JSON.parse(configure('opencode')).mcp['daily-audio'];
  assert.equal(opencode.type, 'local');
  await listThroughSnippet(opencode.command[0], opencode.command.slice(1));
  // The Claude Code line, split into words by a POSIX shell as the user's shell would.
  const words = execFileSync('sh', ['-c', `set -- ${configure('claude-code').trim()}; printf '%s\\0' "$@"`], { encoding: 'utf8' })
    .split('\0').slice(0, -1);
  assert.deepEqual(words.slice(0, 7), ['claude', 'mcp', 'add', '--scope', 'user', 'daily-audio', '--']);
  await listThroughSnippet(words[7], words.slice(8));
  const refused = spawnSync(agent, ['configure', '--library', library, '--state', state, '--client', 'interop', '--agent', 'lingxi'], { encoding: 'utf8' });
  assert.equal(refused.status, 1);
  assert.equal(refused.stderr, '此入口请使用授权本地项目和附带 Skill。\n');
});

let failed = 0;
for (const { name, body } of checks) {
  try {
    await body();
    console.log(`ok - ${name}`);
  } catch (error) {
    failed += 1;
    console.log(`not ok - ${name}\n${error.stack ?? error}`);
  }
}
// Every tool's success and failure went through its schema.
const expected = [...validators.keys()].flatMap((name) => [`${name}:ok`, `${name}:error`]);
const unchecked = expected.filter((key) => !validated.has(key));
if (validators.size !== 7 || unchecked.length) {
  failed += 1;
  console.log(`not ok - every tool result validated\nunchecked: ${unchecked.join(', ')}`);
} else {
  console.log('ok - every tool result validated');
}
fs.rmSync(work, { recursive: true, force: true });
process.exit(failed ? 1 : 0);
