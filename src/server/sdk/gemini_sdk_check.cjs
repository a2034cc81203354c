// A real client of the relayed Gemini API: Google's official Gen AI SDK for Node, through the
// tollwick binary, to a fake upstream that speaks that API. A tool round trip (the model asks
// for a file, the caller reads it, the model answers from it) with generateContent and with
// generateContentStream (:streamGenerateContent?alt=sse, as Gemini CLI talks); another method
// and path under /v1beta/ (GET with a query); and a streamed request with a wrong key, which
// must raise with the upstream's 400 and its error. Each request must reach the fake as the
// SDK sent it, and each answer come back as the fake wrote it.
//   node gemini_sdk_check.cjs <path to the tollwick binary>
// Exits 77 (skipped) when the SDK is not installed; TOLLWICK_SDK_DIRECT=1 skips tollwick.
'use strict';
const assert = require('node:assert/strict');
const { requireOrSkip, runRelayChecks, check, run, raised, sse } = require('./harness.cjs');

const { GoogleGenAI, ApiError } = requireOrSkip('@google/genai');

const KEY = 'AIzaSyFakeKeyForTheRelayCheck000000000';
// The model's call, with the signature that the caller must send back with it.
const CALL_PART = { functionCall: { name: 'read_file', args: { path: 'notes.txt' } }, thoughtSignature: 'c2lnbmF0dXJl' };
const FILES = { 'notes.txt': 'buy milk' };

function json(status, value) {
  return { status, headers: { 'content-type': 'application/json; charset=UTF-8', 'x-gemini-service-tier': 'standard' }, body: JSON.stringify(value) };
}

function apiError(code, status, message) {
  return json(code, { error: { code, message, status } });
}

function generated(model, parts, last = true) {
  return {
    candidates: [{ content: { parts, role: 'model' }, ...(last ? { finishReason: 'STOP' } : {}), index: 0 }],
    ...(last ? { usageMetadata: { promptTokenCount: 20, candidatesTokenCount: 8, totalTokenCount: 28 } } : {}),
    modelVersion: model, responseId: 'fake_response_01',
  };
}

// The API's own rule for tool loops: a function response answers the function call of the
// model turn just before it, and that call is the one the model made. Returns the error text.
function toolLoopError(contents) {
  for (const [i, turn] of contents.entries()) {
    for (const { functionResponse } of turn.parts.filter((p) => p.functionResponse)) {
      const call = contents[i - 1]?.role === 'model' && contents[i - 1].parts.find((p) => p.functionCall?.name === functionResponse.name);
      if (!call) return 'Please ensure that function response turn comes immediately after a function call turn.';
      try {
        assert.deepEqual(call, CALL_PART);
      } catch (e) {
        return 'the function call changed on the way: ' + JSON.stringify(call);
      }
    }
  }
  return null;
}

// The fake Gemini API.
function answer(req) {
  const { pathname, searchParams } = new URL(req.url, 'http://fake');
  if (req.headers['x-goog-api-key'] !== KEY) {
    return apiError(400, 'INVALID_ARGUMENT', 'API key not valid. Please pass a valid API key.');
  }
  if (req.method === 'GET' && pathname === '/v1beta/models') {
    const model = { name: 'models/gemini-2.5-flash', displayName: 'Gemini 2.5 Flash', supportedGenerationMethods: ['generateContent'] };
    return json(200, { models: [model], nextPageToken: searchParams.get('pageSize') === '1' ? 'page2' : undefined });
  }
  const method = /^\/v1beta\/models\/([^/:]+):(generateContent|streamGenerateContent)$/.exec(pathname);
  if (req.method !== 'POST' || !method) return apiError(404, 'NOT_FOUND', 'Not found');
  const [, model, kind] = method;
  const body = JSON.parse(req.body);
  const error = toolLoopError(body.contents);
  if (error) return apiError(400, 'INVALID_ARGUMENT', error);
  const result = body.contents[body.contents.length - 1].parts.find((p) => p.functionResponse);
  const reply = result ? 'notes.txt says: ' + result.functionResponse.response.output : null;
  if (kind === 'generateContent') return json(200, generated(model, reply ? [{ text: reply }] : [CALL_PART]));
  if (searchParams.get('alt') !== 'sse') return apiError(400, 'INVALID_ARGUMENT', 'this fake streams only with alt=sse');
  // Streamed as the API does: each chunk a response of its own, the text in two, the call whole.
  const chunks = reply ? [[{ text: reply.slice(0, 5) }], [{ text: reply.slice(5) }]] : [[CALL_PART]];
  const events = chunks.map((parts, i) => sse(null, generated(model, parts, i === chunks.length - 1), '\r\n'));
  return { status: 200, headers: { 'content-type': 'text/event-stream', 'x-gemini-service-tier': 'standard' }, events };
}

const TOOLS = [{
  functionDeclarations: [{
    name: 'read_file', description: 'Reads a file of the workspace',
    parametersJsonSchema: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] },
  }],
}];

// The caller's side of a tool loop: send the question, run the function the model calls, send
// the model's turn and the function's response back. generate(contents) sends one request and
// returns the parts of the model's turn; the answer is the text of the last turn.
async function toolRoundTrip(generate) {
  const contents = [{ role: 'user', parts: [{ text: 'What is in notes.txt?' }] }];
  const parts = await generate(contents);
  const { functionCall } = parts.find((p) => p.functionCall);
  assert.deepEqual(functionCall.args, { path: 'notes.txt' });
  contents.push({ role: 'model', parts });
  contents.push({ role: 'user', parts: [{ functionResponse: { name: functionCall.name, response: { output: FILES[functionCall.args.path] } } }] });
  return (await generate(contents)).map((p) => p.text).join('');
}

run(() => runRelayChecks(answer, async ({ url, relayed }) => {
  // As Gemini CLI is configured with GOOGLE_GEMINI_BASE_URL: the root, the SDK adds /v1beta.
  const ai = new GoogleGenAI({ apiKey: KEY, httpOptions: { baseUrl: url } });
  const model = 'gemini-2.5-flash';

  const whole = async (contents) => {
    const response = await ai.models.generateContent({ model, contents, config: { tools: TOOLS } });
    return response.candidates[0].content.parts;
  };
  const streamed = async (contents) => {
    const parts = [];
    for await (const chunk of await ai.models.generateContentStream({ model, contents, config: { tools: TOOLS } })) {
      parts.push(...chunk.candidates[0].content.parts);
    }
    return parts;
  };
  for (const [name, generate, path] of [
    ['generateContent', whole, `/v1beta/models/${model}:generateContent`],
    ['generateContentStream', streamed, `/v1beta/models/${model}:streamGenerateContent?alt=sse`],
  ]) {
    await check(`tool round trip, ${name}`, async () => {
      const { value: text, exchanges } = await relayed(() => toolRoundTrip(generate));
      assert.equal(text, 'notes.txt says: buy milk');
      for (const { request } of exchanges) {
        assert.equal(request.url, path);
        assert.equal(request.headers['x-goog-api-key'], KEY);
      }
    });
  }

  await check('another method and path under /v1beta/: GET models with a query', async () => {
    const { value: pager, exchanges } = await relayed(() => ai.models.list({ config: { pageSize: 1 } }));
    assert.deepEqual(pager.page.map((m) => m.name), ['models/gemini-2.5-flash']);
    assert.equal(exchanges[0].request.method, 'GET');
    assert.equal(exchanges[0].request.url, '/v1beta/models?pageSize=1');
  });

  await check('a streamed request with a wrong key raises with 400 and the upstream error', async () => {
    const wrong = new GoogleGenAI({ apiKey: 'AIzaSyWrongKey', httpOptions: { baseUrl: url } });
    const error = await raised(() => relayed(async () => {
      for await (const _ of await wrong.models.generateContentStream({ model, contents: 'hello' })) { /* nothing should arrive */ }
    }));
    assert.ok(error instanceof ApiError, 'an ApiError: ' + error);
    assert.equal(error.status, 400);
    assert.match(error.message, /API key not valid/);
    assert.match(error.message, /INVALID_ARGUMENT/);
  });
}));
