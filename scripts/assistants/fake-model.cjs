#!/usr/bin/env node
// A fake model behind the four APIs that code assistants speak, for trying an assistant
// through tollwick without the network: Anthropic Messages (/v1/messages), OpenAI Responses
// (/v1/responses), Gemini (/v1beta/models/{model}:generateContent and
// :streamGenerateContent) and chat completions (/v1/chat/completions), streamed or not.
//
// It plays one two-step task. When the request declares a tool that reads a file (read, Read,
// read_file, ...) or runs a command (shell, exec_command, bash, ...), the model asks for the
// file FILE to be read; when the request carries that tool's result, the model answers
// "The file says: <the result>". Any other request (titles, summaries, quota checks) gets a
// short text (JSON that fits the schema when JSON is asked for). Every request is logged on
// stderr: method, path, query, the credential header (named, never shown) it came with and
// what the model said. DUMP=folder also writes each request there whole.
//   FILE=/abs/path/notes.txt node fake-model.cjs [port]
'use strict';
const http = require('node:http');

const FILE = process.env.FILE || '/tmp/notes.txt';
const PORT = Number(process.argv[2] || 9090);
const READ_TOOLS = ['read', 'read_file', 'readfile', 'view'];
const SHELL_TOOLS = ['shell', 'exec_command', 'bash', 'shell_command', 'run_shell_command'];
let seq = 0;
let dumped = 0;
let said = ''; // what the model said last, for the log

// The tool call to make from the tools offered ({ name, schema }), or null.
function planCall(tools) {
  const props = (t) => (t.schema && t.schema.properties) || {};
  const read = tools.find((t) => READ_TOOLS.includes(t.name.toLowerCase()));
  if (read) {
    const key = Object.keys(props(read)).find((p) => /path/i.test(p)) || 'path';
    return { name: read.name, args: { [key]: FILE } };
  }
  const shell = tools.find((t) => SHELL_TOOLS.includes(t.name.toLowerCase()));
  if (shell) {
    const p = props(shell);
    if (p.command && p.command.type === 'array') return { name: shell.name, args: { command: ['cat', FILE] } };
    return { name: shell.name, args: { [p.cmd ? 'cmd' : 'command']: `cat ${FILE}` } };
  }
  return null;
}

function textOf(value) {
  if (typeof value === 'string') return value;
  if (Array.isArray(value)) return value.map(textOf).join('');
  if (value && typeof value === 'object') {
    if (typeof value.text === 'string') return value.text;
    if ('output' in value) return textOf(value.output);
    if ('content' in value) return textOf(value.content);
    return JSON.stringify(value);
  }
  return String(value ?? '');
}

// What the model says: { call } to ask for the file, or { text }.
function decide(tools, result) {
  if (result !== undefined) {
    said = 'the answer from the tool result';
    return { text: 'The file says: ' + textOf(result).trim().slice(0, 400) };
  }
  const call = planCall(tools);
  said = call ? `a call of ${call.name}` : 'OK';
  return call ? { call } : { text: 'OK' };
}

// A value that fits a JSON schema, for the requests that want JSON (a router's score, the
// next speaker): strings say "user", numbers 10.
function fromSchema(schema) {
  const type = String(schema.type || '').toLowerCase();
  if (schema.enum) return schema.enum.includes('user') ? 'user' : schema.enum[0];
  if (type === 'object') return Object.fromEntries(Object.entries(schema.properties || {}).map(([k, v]) => [k, fromSchema(v)]));
  if (type === 'array') return [];
  if (type === 'integer' || type === 'number') return 10;
  if (type === 'boolean') return false;
  return 'user';
}

function sse(event, data, eol = '\n') {
  return (event ? `event: ${event}${eol}` : '') + `data: ${JSON.stringify(data)}${eol}${eol}`;
}

// Anthropic Messages.
function messages(body) {
  const last = body.messages[body.messages.length - 1];
  const blocks = Array.isArray(last.content) ? last.content : [];
  const result = blocks.find((b) => b.type === 'tool_result');
  const d = decide((body.tools || []).filter((t) => t.name).map((t) => ({ name: t.name, schema: t.input_schema })), result && result.content);
  const id = `toolu_fake${++seq}`;
  const content = d.call ? [{ type: 'tool_use', id, name: d.call.name, input: d.call.args }] : [{ type: 'text', text: d.text }];
  const stop = d.call ? 'tool_use' : 'end_turn';
  const usage = { input_tokens: 10, output_tokens: 5, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 };
  const msg = { id: `msg_fake${seq}`, type: 'message', role: 'assistant', model: body.model, content, stop_reason: stop, stop_sequence: null, usage };
  if (!body.stream) return { json: msg };
  const ev = [sse('message_start', { type: 'message_start', message: { ...msg, content: [], stop_reason: null } })];
  const block = content[0];
  if (block.type === 'text') {
    ev.push(sse('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }));
    ev.push(sse('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: block.text } }));
  } else {
    ev.push(sse('content_block_start', { type: 'content_block_start', index: 0, content_block: { ...block, input: {} } }));
    ev.push(sse('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'input_json_delta', partial_json: JSON.stringify(block.input) } }));
  }
  ev.push(sse('content_block_stop', { type: 'content_block_stop', index: 0 }));
  ev.push(sse('message_delta', { type: 'message_delta', delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: 5 } }));
  ev.push(sse('message_stop', { type: 'message_stop' }));
  return { events: ev };
}

// OpenAI Responses.
function responses(body) {
  const input = Array.isArray(body.input) ? body.input : [{ role: 'user', content: body.input }];
  const lastUser = input.map((x) => x.role === 'user').lastIndexOf(true);
  const result = input.slice(lastUser + 1).find((x) => x.type === 'function_call_output' || x.type === 'custom_tool_call_output');
  const tools = (body.tools || []).filter((t) => t.name).map((t) => ({ name: t.name, schema: t.parameters }));
  const d = decide(tools, result && result.output);
  const n = ++seq;
  const item = d.call
    ? { type: 'function_call', id: `fc_fake${n}`, call_id: `call_fake${n}`, name: d.call.name, arguments: JSON.stringify(d.call.args), status: 'completed' }
    : { type: 'message', id: `msg_fake${n}`, status: 'completed', role: 'assistant', content: [{ type: 'output_text', text: d.text, annotations: [] }] };
  const usage = { input_tokens: 10, input_tokens_details: { cached_tokens: 0 }, output_tokens: 5, output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 15 };
  const response = (status, output) => ({
    id: `resp_fake${n}`, object: 'response', created_at: Math.floor(Date.now() / 1000), status, model: body.model, output,
    error: null, incomplete_details: null, parallel_tool_calls: true, tool_choice: 'auto', tools: [], usage: status === 'completed' ? usage : null,
  });
  if (!body.stream) return { json: response('completed', [item]) };
  const ev = [];
  const add = (type, data) => ev.push(sse(type, { type, sequence_number: ev.length, ...data }));
  add('response.created', { response: response('in_progress', []) });
  add('response.in_progress', { response: response('in_progress', []) });
  if (d.call) {
    add('response.output_item.added', { output_index: 0, item: { ...item, arguments: '', status: 'in_progress' } });
    add('response.function_call_arguments.delta', { item_id: item.id, output_index: 0, delta: item.arguments });
    add('response.function_call_arguments.done', { item_id: item.id, output_index: 0, arguments: item.arguments });
  } else {
    const part = { type: 'output_text', text: '', annotations: [] };
    add('response.output_item.added', { output_index: 0, item: { ...item, content: [], status: 'in_progress' } });
    add('response.content_part.added', { item_id: item.id, output_index: 0, content_index: 0, part });
    add('response.output_text.delta', { item_id: item.id, output_index: 0, content_index: 0, delta: d.text, logprobs: [] });
    add('response.output_text.done', { item_id: item.id, output_index: 0, content_index: 0, text: d.text, logprobs: [] });
    add('response.content_part.done', { item_id: item.id, output_index: 0, content_index: 0, part: { ...part, text: d.text } });
  }
  add('response.output_item.done', { output_index: 0, item });
  add('response.completed', { response: response('completed', [item]) });
  return { events: ev };
}

// Gemini.
function gemini(body, model, stream) {
  const contents = body.contents || [];
  const last = contents[contents.length - 1] || { parts: [] };
  const result = last.parts.find((p) => p.functionResponse);
  const tools = (body.tools || []).flatMap((t) => t.functionDeclarations || [])
    .map((f) => ({ name: f.name, schema: f.parametersJsonSchema || f.parameters }));
  const wantsJson = body.generationConfig && /json/.test(body.generationConfig.responseMimeType || '');
  let d = decide(tools, result && result.functionResponse.response);
  const schema = body.generationConfig && (body.generationConfig.responseJsonSchema || body.generationConfig.responseSchema);
  if (wantsJson && !d.call) d = { text: JSON.stringify(schema ? fromSchema(schema) : {}) };
  const part = d.call ? { functionCall: { name: d.call.name, args: d.call.args } } : { text: d.text };
  const answer = {
    candidates: [{ content: { role: 'model', parts: [part] }, finishReason: 'STOP', index: 0 }],
    usageMetadata: { promptTokenCount: 10, candidatesTokenCount: 5, totalTokenCount: 15 },
    modelVersion: model, responseId: `fake${++seq}`,
  };
  return stream ? { events: [sse(null, answer, '\r\n')] } : { json: answer };
}

// Chat completions.
function chat(body) {
  const last = body.messages[body.messages.length - 1];
  const tools = (body.tools || []).map((t) => ({ name: t.function.name, schema: t.function.parameters }));
  const d = decide(tools, last.role === 'tool' ? last.content : undefined);
  const n = ++seq;
  const call = d.call && { id: `call_fake${n}`, type: 'function', function: { name: d.call.name, arguments: JSON.stringify(d.call.args) } };
  const base = { id: `chatcmpl-fake${n}`, created: Math.floor(Date.now() / 1000), model: body.model };
  const usage = { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 };
  if (!body.stream) {
    const message = call ? { role: 'assistant', content: null, tool_calls: [call] } : { role: 'assistant', content: d.text };
    return { json: { ...base, object: 'chat.completion', choices: [{ index: 0, message, finish_reason: call ? 'tool_calls' : 'stop' }], usage } };
  }
  const chunk = (delta, finish) => sse(null, { ...base, object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] });
  const ev = [call ? chunk({ role: 'assistant', content: null, tool_calls: [{ index: 0, ...call }] }, null) : chunk({ role: 'assistant', content: d.text }, null)];
  ev.push(chunk({}, call ? 'tool_calls' : 'stop'));
  ev.push(sse(null, { ...base, object: 'chat.completion.chunk', choices: [], usage }));
  ev.push('data: [DONE]\n\n');
  return { events: ev };
}

function route(method, pathname, searchParams, body) {
  if (method === 'GET' && /^\/v1beta\/models\/?$/.test(pathname)) return { json: { models: [] } };
  if (method === 'GET' && pathname === '/v1/models') return { json: { object: 'list', data: [] } };
  if (method !== 'POST') return null;
  if (pathname === '/v1/messages/count_tokens') return { json: { input_tokens: 10 } };
  if (pathname === '/v1/messages') return messages(body);
  if (pathname === '/v1/responses') return responses(body);
  if (pathname === '/v1/chat/completions' || pathname === '/local/v1/chat/completions') return chat(body);
  const g = /^\/v1beta\/models\/([^/:]+):(generateContent|streamGenerateContent|countTokens)$/.exec(pathname);
  if (g && g[2] === 'countTokens') return { json: { totalTokens: 10 } };
  if (g) return gemini(body, g[1], g[2] === 'streamGenerateContent');
  return null;
}

http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (d) => chunks.push(d));
  req.on('end', () => {
    const url = new URL(req.url, 'http://fake');
    const credential = ['x-api-key', 'authorization', 'x-goog-api-key'].filter((h) => req.headers[h]).join(',') || 'none';
    let reply;
    said = '';
    try {
      const text = Buffer.concat(chunks).toString();
      reply = route(req.method, url.pathname, url.searchParams, text ? JSON.parse(text) : {});
    } catch (e) {
      console.error('fake: failed on', req.method, req.url, e.stack);
      res.writeHead(500, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: { message: String(e) } }));
      return;
    }
    const what = reply ? `${reply.events ? 'streamed' : 'whole'}: ${said}` : '404';
    if (process.env.DUMP) {
      const dump = { method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks).toString() };
      require('node:fs').writeFileSync(`${process.env.DUMP}/${String(++dumped).padStart(3, '0')}.json`, JSON.stringify(dump, null, 1));
    }
    console.error(`fake: ${req.method} ${req.url} credential=${credential} -> ${what}`);
    if (!reply) {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: { message: 'not found' } }));
    } else if (reply.events) {
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
      for (const e of reply.events) res.write(e);
      res.end();
    } else {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(reply.json));
    }
  });
}).listen(PORT, '127.0.0.1', () => console.error(`fake: listening on 127.0.0.1:${PORT}, the file is ${FILE}`));
