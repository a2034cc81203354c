// A real client of the relayed Messages API: the official Anthropic SDK for Node, through the
// tollwick binary, to a fake upstream that speaks that API. A tool round trip (the model asks
// for a file, the caller reads it, the model answers from it) not streamed on /v1/messages, and
// streamed on /v1/messages?beta=true with the key in x-api-key as Claude Code sends it; a path
// below /v1/messages; and a rate-limited request that must raise with the upstream's 429 and
// its error. Each request must reach the fake as the SDK sent it, and each answer come back as
// the fake wrote it.
//   node anthropic_sdk_check.cjs <path to the tollwick binary>
// Exits 77 (skipped) when the SDK is not installed; TOLLWICK_SDK_DIRECT=1 skips tollwick.
'use strict';
const assert = require('node:assert/strict');
const { requireOrSkip, runRelayChecks, check, run, raised, sse } = require('./harness.cjs');

const { Anthropic } = requireOrSkip('@anthropic-ai/sdk');

const KEY = 'sk-ant-api03-fake-key';
const TOOL_USE = { type: 'tool_use', id: 'toolu_01', name: 'read_file', input: { path: 'notes.txt' } };
const FILES = { 'notes.txt': 'buy milk' };

function json(status, value, headers = {}) {
  return {
    status,
    headers: { 'content-type': 'application/json', 'request-id': 'req_fake_01', ...headers },
    body: JSON.stringify(value),
  };
}

function apiError(status, type, message, headers = {}) {
  return json(status, { type: 'error', error: { type, message }, request_id: 'req_fake_01' }, headers);
}

// The API's own rule for tool loops: every tool_result answers a tool_use of the assistant
// message just before it, and that tool_use is the one the model sent. Returns the error text.
function toolLoopError(messages) {
  for (let i = 0; i < messages.length; i++) {
    const blocks = Array.isArray(messages[i].content) ? messages[i].content : [];
    for (const result of blocks.filter((b) => b.type === 'tool_result')) {
      const previous = messages[i - 1];
      const use = previous?.role === 'assistant' && previous.content.find((b) => b.type === 'tool_use' && b.id === result.tool_use_id);
      if (!use) return `messages.${i}: unexpected \`tool_use_id\` found in \`tool_result\` blocks: ${result.tool_use_id}`;
      try {
        assert.deepEqual({ type: use.type, id: use.id, name: use.name, input: use.input }, TOOL_USE);
      } catch (e) {
        return 'the tool_use changed on the way: ' + JSON.stringify(use);
      }
    }
  }
  return null;
}

function message(model, content, stopReason) {
  return {
    id: 'msg_01', type: 'message', role: 'assistant', model, content,
    stop_reason: stopReason, stop_sequence: null, usage: { input_tokens: 20, output_tokens: 8 },
  };
}

// The same message as the API streams it: each block started, its text or its input in two
// deltas, stopped; a ping among them.
function streamed(model, content, stopReason) {
  const events = [sse('message_start', { type: 'message_start', message: { ...message(model, [], null), usage: { input_tokens: 20, output_tokens: 1 } } })];
  content.forEach((block, index) => {
    const halves = (s) => [s.slice(0, 5), s.slice(5)];
    if (block.type === 'text') {
      events.push(sse('content_block_start', { type: 'content_block_start', index, content_block: { type: 'text', text: '' } }));
      for (const text of halves(block.text)) {
        events.push(sse('content_block_delta', { type: 'content_block_delta', index, delta: { type: 'text_delta', text } }));
      }
    } else {
      events.push(sse('content_block_start', { type: 'content_block_start', index, content_block: { ...block, input: {} } }));
      events.push(sse('ping', { type: 'ping' }));
      for (const partial_json of halves(JSON.stringify(block.input))) {
        events.push(sse('content_block_delta', { type: 'content_block_delta', index, delta: { type: 'input_json_delta', partial_json } }));
      }
    }
    events.push(sse('content_block_stop', { type: 'content_block_stop', index }));
  });
  events.push(sse('message_delta', { type: 'message_delta', delta: { stop_reason: stopReason, stop_sequence: null }, usage: { output_tokens: 8 } }));
  events.push(sse('message_stop', { type: 'message_stop' }));
  return { status: 200, headers: { 'content-type': 'text/event-stream', 'request-id': 'req_fake_01' }, events };
}

// The fake Messages API.
function answer(req) {
  const { pathname } = new URL(req.url, 'http://fake');
  if (req.headers['x-api-key'] !== KEY && req.headers.authorization !== `Bearer ${KEY}`) {
    return apiError(401, 'authentication_error', 'invalid x-api-key');
  }
  if (!req.headers['anthropic-version']) return apiError(400, 'invalid_request_error', 'anthropic-version: header is required');
  if (req.method !== 'POST') return apiError(405, 'invalid_request_error', 'method not allowed');
  const body = JSON.parse(req.body);
  if (pathname === '/v1/messages/count_tokens') return json(200, { input_tokens: 14 });
  if (pathname !== '/v1/messages') return apiError(404, 'not_found_error', 'Not found');
  if (body.model === 'claude-rate-limited') {
    return apiError(429, 'rate_limit_error', 'Number of request tokens has exceeded your per-minute rate limit', { 'retry-after': '17' });
  }
  const error = toolLoopError(body.messages);
  if (error) return apiError(400, 'invalid_request_error', error);
  const last = body.messages[body.messages.length - 1];
  const result = Array.isArray(last.content) && last.content.find((b) => b.type === 'tool_result');
  const content = result ? [{ type: 'text', text: 'notes.txt says: ' + result.content }] : [{ type: 'text', text: 'Let me read it.' }, TOOL_USE];
  const stopReason = result ? 'end_turn' : 'tool_use';
  return body.stream ? streamed(body.model, content, stopReason) : json(200, message(body.model, content, stopReason));
}

const TOOLS = [{
  name: 'read_file', description: 'Reads a file of the workspace',
  input_schema: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] },
}];

// The caller's side of a tool loop: send the question, run the tool the model asks for, send
// its result back. create(messages) sends one request and returns the model's message.
async function toolRoundTrip(create) {
  const messages = [{ role: 'user', content: 'What is in notes.txt?' }];
  const first = await create(messages);
  assert.equal(first.stop_reason, 'tool_use');
  const use = first.content.find((b) => b.type === 'tool_use');
  assert.deepEqual(use.input, { path: 'notes.txt' });
  messages.push({ role: 'assistant', content: first.content });
  messages.push({ role: 'user', content: [{ type: 'tool_result', tool_use_id: use.id, content: FILES[use.input.path] }] });
  return create(messages);
}

run(() => runRelayChecks(answer, async ({ url, relayed }) => {
  // The SDK adds /v1/messages to the root, as Claude Code does with ANTHROPIC_BASE_URL. It sends
  // its apiKey as authorization: Bearer and no query; Claude Code sends the key in x-api-key and
  // its beta requests to /v1/messages?beta=true, which the second client does.
  const client = new Anthropic({ apiKey: KEY, baseURL: url, maxRetries: 0 });
  const keyHeaderClient = new Anthropic({
    apiKey: null, authToken: null, defaultHeaders: { 'x-api-key': KEY }, baseURL: url, maxRetries: 0,
  });
  const model = 'claude-sonnet-4-5';

  await check('tool round trip, not streamed', async () => {
    const { value: final, exchanges } = await relayed(() => toolRoundTrip((messages) => client.messages.create({
      model, max_tokens: 1024, tools: TOOLS, messages,
    })));
    assert.deepEqual(final.content, [{ type: 'text', text: 'notes.txt says: buy milk' }]);
    assert.equal(final._request_id, 'req_fake_01');
    assert.deepEqual(exchanges.map((x) => x.request.url), ['/v1/messages', '/v1/messages']);
    for (const { request } of exchanges) assert.equal(request.headers.authorization, `Bearer ${KEY}`);
  });

  await check('tool round trip, streamed with a beta (?beta=true) and the key in x-api-key', async () => {
    const { value: final, exchanges } = await relayed(() => toolRoundTrip((messages) => keyHeaderClient.beta.messages.stream({
      model, max_tokens: 1024, tools: TOOLS, messages, betas: ['fine-grained-tool-streaming-2025-05-14'],
    }, { query: { beta: 'true' } }).finalMessage()));
    assert.deepEqual(final.content.map((b) => b.text ?? b.type), ['notes.txt says: buy milk']);
    for (const { request, answer: a } of exchanges) {
      assert.equal(request.url, '/v1/messages?beta=true');
      assert.equal(request.headers['x-api-key'], KEY);
      assert.equal(request.headers.authorization, undefined);
      assert.equal(request.headers['anthropic-beta'], 'fine-grained-tool-streaming-2025-05-14');
      assert.equal(JSON.parse(request.body).stream, true);
      assert.match(a.text, /^event: message_start\n/);
    }
  });

  await check('a path below /v1/messages: count_tokens', async () => {
    const { value: count, exchanges } = await relayed(() => client.messages.countTokens({
      model, messages: [{ role: 'user', content: 'What is in notes.txt?' }],
    }));
    assert.equal(count.input_tokens, 14);
    assert.equal(exchanges[0].request.url, '/v1/messages/count_tokens');
  });

  await check('a rate-limited request raises with 429 and the upstream error', async () => {
    const error = await raised(() => relayed(() => client.messages.create({
      model: 'claude-rate-limited', max_tokens: 1024, messages: [{ role: 'user', content: 'hello' }],
    })));
    assert.ok(error instanceof Anthropic.RateLimitError, 'a RateLimitError: ' + error);
    assert.equal(error.status, 429);
    assert.equal(error.error.error.type, 'rate_limit_error');
    assert.equal(error.headers.get('retry-after'), '17');
    assert.equal(error.requestID, 'req_fake_01');
  });
}));
