// A real client through tollwick: the official OpenAI SDK for Node sends a non-streaming and a
// streaming chat completion through the proxy to a fake upstream, a streaming request that
// the upstream refuses must fail with the upstream's status, and the SDK's tool runner
// completes a two-step tool loop (the model calls a tool, the SDK runs it, the model answers
// from its output), streaming and not, with the default configuration.
//   node openai_sdk_check.cjs <path to the tollwick binary>
// Exits 77 (skipped) when the SDK is not installed.
'use strict';
const http = require('node:http');
const { requireOrSkip, listen, startTollwick, check, run } = require('./harness.cjs');

const { OpenAI } = requireOrSkip('openai');

function completion(content) {
  return JSON.stringify({
    id: 'chatcmpl-fake', object: 'chat.completion', created: 1700000000, model: 'fake',
    choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 },
  });
}

const TOOL_CALL = {
  id: 'call_1', type: 'function',
  function: { name: 'read_file', arguments: '{"path":"notes.txt"}' },
};

function toolCallCompletion() {
  return JSON.stringify({
    id: 'chatcmpl-fake', object: 'chat.completion', created: 1700000000, model: 'fake',
    choices: [{ index: 0, message: { role: 'assistant', content: null, tool_calls: [TOOL_CALL] }, finish_reason: 'tool_calls' }],
    usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 },
  });
}

// The upstream's side of a tool loop, judged as the OpenAI API does: a tool message must answer
// the tool calls of the assistant message before it. Returns the error text, or null.
function toolLoopError(messages) {
  for (let i = 0; i < messages.length; i++) {
    const m = messages[i];
    if (m.role !== 'tool') continue;
    const calls = messages.slice(0, i).reverse().find((x) => x.role === 'assistant')?.tool_calls;
    if (!calls || !calls.some((c) => c.id === m.tool_call_id)) {
      return "Invalid parameter: messages with role 'tool' must be a response to a preceeding message with 'tool_calls'.";
    }
    const call = calls[0];
    if (calls.length !== 1 || call.id !== TOOL_CALL.id || call.type !== TOOL_CALL.type ||
        call.function?.name !== TOOL_CALL.function.name ||
        call.function?.arguments !== TOOL_CALL.function.arguments) {
      return 'the tool calls changed on the way: ' + JSON.stringify(calls);
    }
  }
  return null;
}

function chunk(delta, finish) {
  return 'data: ' + JSON.stringify({
    id: 'chatcmpl-fake', object: 'chat.completion.chunk', created: 1700000000, model: 'fake',
    choices: [{ index: 0, delta, finish_reason: finish }],
  }) + '\n\n';
}

// The fake upstream, which also serves the local model under /local.
function fakeUpstream() {
  return http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      if (req.url === '/local/v1/chat/completions') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(completion('{"intent": "EXPLORATION", "confidence": 0.95, "reasoning": "test"}'));
        return;
      }
      if (req.headers.authorization === 'Bearer sk-bad') {
        res.writeHead(401, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: { message: 'Incorrect API key provided', type: 'invalid_request_error', code: 'invalid_api_key' } }));
        return;
      }
      const request = JSON.parse(body);
      if (request.tools) {
        const error = toolLoopError(request.messages);
        if (error) {
          res.writeHead(400, { 'content-type': 'application/json' });
          res.end(JSON.stringify({ error: { message: error, type: 'invalid_request_error' } }));
          return;
        }
        const answered = request.messages.find((m) => m.role === 'tool');
        if (request.stream) {
          res.writeHead(200, { 'content-type': 'text/event-stream' });
          if (answered) {
            res.write(chunk({ role: 'assistant', content: 'notes.txt says: ' }, null));
            res.write(chunk({ content: answered.content }, null));
            res.write(chunk({}, 'stop'));
          } else {
            res.write(chunk({ role: 'assistant', content: null, tool_calls: [{ index: 0, id: TOOL_CALL.id, type: 'function', function: { name: TOOL_CALL.function.name, arguments: '' } }] }, null));
            res.write(chunk({ tool_calls: [{ index: 0, function: { arguments: '{"path":' } }] }, null));
            res.write(chunk({ tool_calls: [{ index: 0, function: { arguments: '"notes.txt"}' } }] }, null));
            res.write(chunk({}, 'tool_calls'));
          }
          res.end('data: [DONE]\n\n');
          return;
        }
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(answered ? completion('notes.txt says: ' + answered.content) : toolCallCompletion());
        return;
      }
      if (request.stream) {
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        res.write(chunk({ role: 'assistant', content: 'Hello' }, null));
        res.write(chunk({ content: ' world' }, null));
        res.write(chunk({ content: '!' }, null));
        res.write(chunk({}, 'stop'));
        res.end('data: [DONE]\n\n');
        return;
      }
      res.writeHead(200, { 'content-type': 'application/json', 'x-request-id': 'req-sdk' });
      res.end(completion('Hello from upstream'));
    });
  });
}

function assertEqual(actual, expected, what) {
  if (actual !== expected) throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
}

async function main() {
  const upstream = fakeUpstream();
  const upstreamPort = await listen(upstream);
  let tollwick = { stop: () => {} };
  try {
    tollwick = await startTollwick(process.argv[2], (port) => [
      'server:',
      `  bind: "127.0.0.1:${port}"`,
      `  upstream-url: "http://127.0.0.1:${upstreamPort}"`,
      'llm:',
      `  endpoint: "http://127.0.0.1:${upstreamPort}/local/v1/chat/completions"`,
      'logging:',
      '  level: "warn"',
    ]);
    const baseURL = `${tollwick.url}/v1`;
    const client = new OpenAI({ apiKey: 'sk-good', baseURL, maxRetries: 0 });

    await check('non-streaming chat completion', async () => {
      const reply = await client.chat.completions.create({
        model: 'gpt-4o-mini', messages: [{ role: 'user', content: 'explain how this works' }],
      });
      assertEqual(reply.choices[0].message.content, 'Hello from upstream', 'content');
    });

    await check('streaming chat completion', async () => {
      const stream = await client.chat.completions.create({
        model: 'gpt-4o-mini', messages: [{ role: 'user', content: 'say hello' }], stream: true,
      });
      let text = '';
      for await (const part of stream) text += part.choices[0]?.delta?.content ?? '';
      assertEqual(text, 'Hello world!', 'streamed text');
    });

    await check('streaming request refused by the upstream fails with 401', async () => {
      const bad = new OpenAI({ apiKey: 'sk-bad', baseURL, maxRetries: 0 });
      let error;
      try {
        const stream = await bad.chat.completions.create({
          model: 'gpt-4o-mini', messages: [{ role: 'user', content: 'say hello' }], stream: true,
        });
        for await (const _ of stream) { /* nothing should arrive */ }
      } catch (e) {
        error = e;
      }
      if (!error) throw new Error('no error was raised');
      assertEqual(error.status, 401, 'status');
    });

    // The tool runner: read_file takes arguments, list_todos declares none (no "parameters").
    const tools = [
      {
        type: 'function',
        function: {
          name: 'read_file', description: 'Reads a file of the workspace',
          parameters: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] },
          parse: JSON.parse,
          function: ({ path: file }) => (file === 'notes.txt' ? 'buy milk' : 'no such file'),
        },
      },
      {
        type: 'function',
        function: { name: 'list_todos', description: 'Lists the open todos', function: () => '[]' },
      },
    ];
    for (const stream of [false, true]) {
      await check(`tool runner round trip (${stream ? 'streaming' : 'non-streaming'})`, async () => {
        const runner = client.chat.completions.runTools({
          model: 'gpt-4o-mini', stream, tools,
          messages: [{ role: 'user', content: 'What is in notes.txt?' }],
        });
        assertEqual(await runner.finalContent(), 'notes.txt says: buy milk', 'final answer');
        const calls = runner.messages.filter((m) => m.role === 'tool');
        assertEqual(calls.length, 1, 'tool calls run');
      });
    }
  } finally {
    tollwick.stop();
    upstream.close();
  }
}

run(main);
