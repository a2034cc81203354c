// A real client of the relayed Responses API: the official OpenAI SDK for Node, through the
// tollwick binary, to a fake upstream that speaks that API. A tool round trip (the model asks
// for a file, the caller reads it, the model answers from it) streamed and not, as Codex CLI
// talks; the other methods and paths below /v1/responses (GET with a query, DELETE); and a
// streamed request that the upstream refuses, which must raise with its 400 and its error.
// Each request must reach the fake as the SDK sent it, and each answer come back as the fake
// wrote it.
//   node openai_responses_sdk_check.cjs <path to the tollwick binary>
// Exits 77 (skipped) when the SDK is not installed; TOLLWICK_SDK_DIRECT=1 skips tollwick.
'use strict';
const assert = require('node:assert/strict');
const { requireOrSkip, runRelayChecks, check, run, raised, sse } = require('./harness.cjs');

const { OpenAI } = requireOrSkip('openai');

const KEY = 'sk-proj-fake-key';
const CALL = { type: 'function_call', id: 'fc_01', call_id: 'call_01', name: 'read_file', arguments: '{"path":"notes.txt"}', status: 'completed' };
const FILES = { 'notes.txt': 'buy milk' };

function json(status, value) {
  return { status, headers: { 'content-type': 'application/json', 'x-request-id': 'req_fake_01' }, body: JSON.stringify(value) };
}

function apiError(status, message, type, param = null, code = null) {
  return json(status, { error: { message, type, param, code } });
}

function response(model, output, status = 'completed') {
  return {
    id: 'resp_01', object: 'response', created_at: 1700000000, status, model, output,
    error: null, incomplete_details: null, instructions: null, metadata: {}, parallel_tool_calls: true,
    temperature: 1, tool_choice: 'auto', tools: [], top_p: 1,
    usage: status === 'completed' ? {
      input_tokens: 20, input_tokens_details: { cached_tokens: 0 },
      output_tokens: 8, output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 28,
    } : null,
  };
}

// The API's own rule for tool loops: a function_call_output answers a function_call given
// earlier in the input, and that call is the one the model made. Returns the error text.
function toolLoopError(input) {
  if (!Array.isArray(input)) return null;
  for (const [i, item] of input.entries()) {
    if (item.type !== 'function_call_output') continue;
    const call = input.slice(0, i).find((x) => x.type === 'function_call' && x.call_id === item.call_id);
    if (!call) return `No tool call found for function call output with call_id ${item.call_id}.`;
    const { type, id, call_id, name, arguments: args } = call;
    if (JSON.stringify({ type, id, call_id, name, arguments: args }) !== JSON.stringify({ ...CALL, status: undefined })) {
      return 'the function call changed on the way: ' + JSON.stringify(call);
    }
  }
  return null;
}

// The same response as the API streams it: created, each output item added, its text or its
// arguments in two deltas, done, completed; every event numbered.
function streamed(model, output) {
  const events = [];
  const add = (type, data) => events.push(sse(type, { type, sequence_number: events.length, ...data }));
  const halves = (s) => [s.slice(0, 5), s.slice(5)];
  add('response.created', { response: response(model, [], 'in_progress') });
  add('response.in_progress', { response: response(model, [], 'in_progress') });
  output.forEach((item, output_index) => {
    const item_id = item.id;
    if (item.type === 'function_call') {
      add('response.output_item.added', { output_index, item: { ...item, arguments: '', status: 'in_progress' } });
      for (const delta of halves(item.arguments)) add('response.function_call_arguments.delta', { item_id, output_index, delta });
      add('response.function_call_arguments.done', { item_id, output_index, arguments: item.arguments });
    } else {
      const { text } = item.content[0];
      const part = { type: 'output_text', text: '', annotations: [] };
      add('response.output_item.added', { output_index, item: { ...item, content: [], status: 'in_progress' } });
      add('response.content_part.added', { item_id, output_index, content_index: 0, part });
      for (const delta of halves(text)) add('response.output_text.delta', { item_id, output_index, content_index: 0, delta, logprobs: [] });
      add('response.output_text.done', { item_id, output_index, content_index: 0, text, logprobs: [] });
      add('response.content_part.done', { item_id, output_index, content_index: 0, part: { ...part, text } });
    }
    add('response.output_item.done', { output_index, item });
  });
  add('response.completed', { response: response(model, output) });
  return { status: 200, headers: { 'content-type': 'text/event-stream; charset=utf-8', 'x-request-id': 'req_fake_01' }, events };
}

function answerText(text) {
  return { type: 'message', id: 'msg_01', status: 'completed', role: 'assistant', content: [{ type: 'output_text', text, annotations: [] }] };
}

// The fake Responses API.
function answer(req) {
  const { pathname } = new URL(req.url, 'http://fake');
  if (req.headers.authorization !== `Bearer ${KEY}`) {
    return apiError(401, 'Incorrect API key provided', 'invalid_request_error', null, 'invalid_api_key');
  }
  if (pathname === '/v1/responses/resp_01' && req.method === 'GET') return json(200, response('gpt-5', [answerText('stored')]));
  if (pathname === '/v1/responses/resp_01' && req.method === 'DELETE') return json(200, { id: 'resp_01', object: 'response.deleted', deleted: true });
  if (pathname !== '/v1/responses' || req.method !== 'POST') return apiError(404, 'Not found', 'invalid_request_error');
  const body = JSON.parse(req.body);
  const error = toolLoopError(body.input);
  if (error) return apiError(400, error, 'invalid_request_error', 'input');
  const result = Array.isArray(body.input) && body.input.find((x) => x.type === 'function_call_output');
  const output = result ? [answerText('notes.txt says: ' + result.output)] : [CALL];
  return body.stream ? streamed(body.model, output) : json(200, response(body.model, output));
}

const TOOLS = [{
  type: 'function', name: 'read_file', description: 'Reads a file of the workspace', strict: false,
  parameters: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] },
}];

// The caller's side of a tool loop: send the question, run the function the model calls, send
// its output back with the model's output before it. create(input) sends one request and
// returns the response.
async function toolRoundTrip(create) {
  const input = [{ role: 'user', content: 'What is in notes.txt?' }];
  const first = await create(input);
  const call = first.output.find((x) => x.type === 'function_call');
  assert.equal(call.arguments, '{"path":"notes.txt"}');
  input.push(...first.output, { type: 'function_call_output', call_id: call.call_id, output: FILES[JSON.parse(call.arguments).path] });
  return create(input);
}

run(() => runRelayChecks(answer, async ({ url, relayed }) => {
  // As Codex CLI is configured: the base URL ends in /v1, the SDK adds /responses.
  const client = new OpenAI({ apiKey: KEY, baseURL: url + '/v1', maxRetries: 0 });
  const model = 'gpt-5';

  for (const stream of [false, true]) {
    await check(`tool round trip, ${stream ? 'streamed' : 'not streamed'}`, async () => {
      const create = stream
        ? (input) => client.responses.stream({ model, tools: TOOLS, input }).finalResponse()
        : (input) => client.responses.create({ model, tools: TOOLS, input });
      const { value: final, exchanges } = await relayed(() => toolRoundTrip(create));
      // output_text is the SDK's sum of the message texts; its stream helper leaves it out.
      const text = final.output.filter((x) => x.type === 'message').map((x) => x.content[0].text).join('');
      assert.equal(text, 'notes.txt says: buy milk');
      for (const { request, answer: a } of exchanges) {
        assert.equal(request.url, '/v1/responses');
        assert.equal(request.headers.authorization, `Bearer ${KEY}`);
        assert.equal(JSON.parse(request.body).stream, stream ? true : undefined);
        if (stream) assert.match(a.text, /^event: response.created\ndata: /);
      }
    });
  }

  await check('other methods and paths below /v1/responses: GET with a query, DELETE', async () => {
    const { value: stored, exchanges } = await relayed(() => client.responses.retrieve('resp_01', { include: ['message.output_text.logprobs'] }));
    assert.equal(stored.output_text, 'stored');
    assert.equal(stored._request_id, 'req_fake_01');
    assert.equal(exchanges[0].request.url, '/v1/responses/resp_01?include%5B%5D=message.output_text.logprobs');
    const { exchanges: deleted } = await relayed(() => client.responses.delete('resp_01'));
    assert.equal(deleted[0].request.method, 'DELETE');
    assert.equal(deleted[0].request.url, '/v1/responses/resp_01');
  });

  await check('a streamed request the upstream refuses raises with 400 and the upstream error', async () => {
    const error = await raised(() => relayed(async () => {
      const events = await client.responses.create({
        model, stream: true, input: [{ type: 'function_call_output', call_id: 'call_missing', output: 'buy milk' }],
      });
      for await (const _ of events) { /* nothing should arrive */ }
    }));
    assert.ok(error instanceof OpenAI.BadRequestError, 'a BadRequestError: ' + error);
    assert.equal(error.status, 400);
    assert.equal(error.error.message, 'No tool call found for function call output with call_id call_missing.');
    assert.equal(error.param, 'input');
    assert.equal(error.requestID, 'req_fake_01');
  });
}));
