// A real client through tollwick: the official OpenAI SDK for Node sends a non-streaming and a
// streaming chat completion through the proxy to a fake upstream, and a streaming request that
// the upstream refuses must fail with the upstream's status.
//   node openai_sdk_check.cjs <path to the tollwick binary>
// Exits 77 (skipped) when the SDK is not installed.
'use strict';
const http = require('node:http');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

let OpenAI;
try {
  ({ OpenAI } = require('openai'));
} catch (e) {
  console.log('SKIP: the openai package is not installed (scripts/test.sh installs it)');
  process.exit(77);
}

const binary = path.resolve(process.argv[2]);
const results = { passed: 0, failed: 0 };

function completion(content) {
  return JSON.stringify({
    id: 'chatcmpl-fake', object: 'chat.completion', created: 1700000000, model: 'fake',
    choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 },
  });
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

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

async function freePort() {
  const s = http.createServer();
  const port = await listen(s);
  await new Promise((r) => s.close(r));
  return port;
}

async function waitForHealth(port, child) {
  for (let i = 0; i < 200; i++) {
    if (child.exitCode !== null) throw new Error('tollwick exited with ' + child.exitCode);
    try {
      const res = await fetch(`http://127.0.0.1:${port}/health`);
      if (res.ok) return;
    } catch (e) { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('tollwick did not come up');
}

async function check(name, fn) {
  try {
    await fn();
    results.passed++;
    console.log('ok   ' + name);
  } catch (e) {
    results.failed++;
    console.log('FAIL ' + name + ': ' + (e && e.stack ? e.stack : e));
  }
}

function assertEqual(actual, expected, what) {
  if (actual !== expected) throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
}

async function main() {
  const upstream = fakeUpstream();
  const upstreamPort = await listen(upstream);
  const port = await freePort();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tollwick-sdk-'));
  const config = path.join(dir, 'tollwick.yaml');
  fs.writeFileSync(config, [
    'server:',
    `  bind: "127.0.0.1:${port}"`,
    `  upstream-url: "http://127.0.0.1:${upstreamPort}"`,
    'llm:',
    `  endpoint: "http://127.0.0.1:${upstreamPort}/local/v1/chat/completions"`,
    'logging:',
    '  level: "warn"',
    '',
  ].join('\n'));
  const child = spawn(binary, ['--config', config], { cwd: dir, stdio: ['ignore', 'ignore', 'inherit'] });
  try {
    await waitForHealth(port, child);
    const baseURL = `http://127.0.0.1:${port}/v1`;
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
  } finally {
    child.kill('SIGKILL');
    upstream.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  console.log(`${results.passed} passed, ${results.failed} failed`);
  process.exit(results.failed === 0 ? 0 : 1);
}

main().catch((e) => {
  console.log('FAIL ' + (e && e.stack ? e.stack : e));
  process.exit(1);
});
