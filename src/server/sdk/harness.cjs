// What the real-client checks share: loading the SDK (exit 77 when it is not installed),
// starting the tollwick binary on a configuration, a fake upstream that records what it
// received and what it answered, a record of what the SDK itself sent and got back (through
// fetch), and the named checks with their closing line.
//
// TOLLWICK_SDK_DIRECT=1 skips tollwick: the SDKs then talk to the fake upstream directly, which
// tells a fault of the fake from a fault of the relay.
'use strict';
const http = require('node:http');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');

function requireOrSkip(name) {
  try {
    return require(name);
  } catch (e) {
    console.log(`SKIP: the ${name} package is not installed (scripts/test.sh installs it)`);
    process.exit(77);
  }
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

// Starts the binary on the configuration that configLines(port) gives (a list of YAML lines)
// and waits for /health. Returns { url, stop }: url is tollwick's root, without a path.
async function startTollwick(binary, configLines) {
  const port = await freePort();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tollwick-sdk-'));
  const config = path.join(dir, 'tollwick.yaml');
  fs.writeFileSync(config, configLines(port).join('\n') + '\n');
  const child = spawn(path.resolve(binary), ['--config', config], { cwd: dir, stdio: ['ignore', 'ignore', 'inherit'] });
  const stop = () => {
    child.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    await waitForHealth(port, child);
  } catch (e) {
    stop();
    throw e;
  }
  return { url: `http://127.0.0.1:${port}`, stop };
}

// The relay configuration: every relayed API goes to the fake upstream at upstreamUrl.
function relayConfig(upstreamUrl) {
  return (port) => [
    'server:',
    `  bind: "127.0.0.1:${port}"`,
    `  upstream-url: "${upstreamUrl}"`,
    'relay:',
    `  anthropic-url: "${upstreamUrl}"`,
    `  gemini-url: "${upstreamUrl}"`,
    '  responses: true',
    'logging:',
    '  level: "warn"',
  ];
}

// A fake upstream that speaks one API: answer(request) gets { method, url, headers, body }
// (body: the bytes received, as a string) and returns { status, headers, body } for a whole
// answer or { status, headers, events } for a stream, written one event at a time. Every
// exchange is kept in .exchanges as { request, answer: { status, headers, text } }, text
// being every byte written.
async function fakeUpstream(answer) {
  const exchanges = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (d) => chunks.push(d));
    req.on('end', async () => {
      const request = { method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks).toString() };
      let reply;
      try {
        reply = answer(request);
      } catch (e) {
        reply = { status: 500, headers: { 'content-type': 'text/plain' }, body: 'the fake upstream failed: ' + e.message };
      }
      const parts = reply.events ?? [reply.body];
      exchanges.push({ request, answer: { status: reply.status, headers: reply.headers, text: parts.join('') } });
      res.writeHead(reply.status, reply.headers);
      for (const part of parts.slice(0, -1)) {
        res.write(part);
        await new Promise((r) => setTimeout(r, 2));
      }
      res.end(parts[parts.length - 1]);
    });
  });
  const port = await listen(server);
  return { url: `http://127.0.0.1:${port}`, exchanges, close: () => server.close() };
}

// Records every request the SDKs send through the global fetch (they all use it unless told
// otherwise) with the answer they got back: { method, url, headers, body, status,
// responseHeaders, text } where text is a promise of the whole answer body, read from a
// clone so that the SDK reads its own copy undisturbed.
function recordFetch() {
  const sent = [];
  const original = globalThis.fetch;
  globalThis.fetch = async (input, init = {}) => {
    const request = new Request(input, init);
    const entry = {
      method: request.method,
      url: new URL(request.url),
      headers: Object.fromEntries(request.headers),
      body: init.body === undefined || init.body === null ? '' : await request.clone().text(),
    };
    sent.push(entry);
    const response = await original(input, init);
    entry.status = response.status;
    entry.responseHeaders = response.headers;
    entry.text = response.clone().text().catch((e) => 'unread: ' + e.message);
    return response;
  };
  return sent;
}

// Calls fn and checks that each request the SDK sent in it reached the fake upstream as sent
// (method, path and query, every header the SDK set but the connection's own ones, the body
// byte for byte) and that the SDK got the fake's answer back as written (status, the headers
// the fake set, every byte of the body). Returns { value, exchanges } with fn's value and the
// fake's exchanges of the call; an error that fn raised is raised again once that is checked.
const CONNECTION_HEADERS = new Set(['host', 'connection', 'keep-alive', 'transfer-encoding', 'content-length']);
async function relayed(sent, upstream, fn) {
  const fromSent = sent.length;
  const fromReceived = upstream.exchanges.length;
  let value;
  let error;
  try {
    value = await fn();
  } catch (e) {
    error = e;
  }
  const ours = sent.slice(fromSent);
  const exchanges = upstream.exchanges.slice(fromReceived);
  const raisedText = error ? ` (the SDK raised: ${error.message})` : '';
  assert.equal(exchanges.length, ours.length, 'requests that reached the fake upstream' + raisedText);
  for (let i = 0; i < ours.length; i++) {
    const s = ours[i];
    const { request, answer } = exchanges[i];
    assert.equal(request.method, s.method, 'method');
    assert.equal(request.url, s.url.pathname + s.url.search, 'path and query');
    for (const [name, v] of Object.entries(s.headers)) {
      if (!CONNECTION_HEADERS.has(name)) assert.equal(request.headers[name], v, `request header ${name}`);
    }
    assert.equal(request.body, s.body, 'request body');
    assert.equal(s.status, answer.status, 'answer status');
    for (const [name, v] of Object.entries(answer.headers)) {
      assert.equal(s.responseHeaders.get(name), v, `answer header ${name}`);
    }
    assert.equal(await s.text, answer.text, 'answer body');
  }
  if (error) throw error;
  return { value, exchanges };
}

// Starts the fake upstream and tollwick in front of it (or not, with TOLLWICK_SDK_DIRECT=1),
// records the SDK's fetch calls, runs body({ url, upstream, sent, relayed }) and closes
// everything; url is where the SDK is to send its requests (the root, without a path).
async function runRelayChecks(answer, body) {
  const upstream = await fakeUpstream(answer);
  let tollwick = { url: upstream.url, stop: () => {} };
  try {
    if (!process.env.TOLLWICK_SDK_DIRECT) tollwick = await startTollwick(process.argv[2], relayConfig(upstream.url));
    const sent = recordFetch();
    await body({ url: tollwick.url, upstream, sent, relayed: (fn) => relayed(sent, upstream, fn) });
  } finally {
    tollwick.stop();
    upstream.close();
  }
}

const results = { passed: 0, failed: 0 };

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

// Runs main, prints the closing line and exits 0 when every check passed.
function run(main) {
  main().then(() => {
    console.log(`${results.passed} passed, ${results.failed} failed`);
    process.exit(results.failed === 0 ? 0 : 1);
  }, (e) => {
    console.log('FAIL ' + (e && e.stack ? e.stack : e));
    process.exit(1);
  });
}

// The answer of an API that the SDK refused: the error it raised, or a failure if none was.
async function raised(fn) {
  try {
    await fn();
  } catch (e) {
    return e;
  }
  throw new Error('no error was raised');
}

// One SSE event as the fakes write it.
function sse(event, data, eol = '\n') {
  return (event ? `event: ${event}${eol}` : '') + `data: ${JSON.stringify(data)}${eol}${eol}`;
}

module.exports = {
  requireOrSkip, listen, startTollwick, fakeUpstream, recordFetch, runRelayChecks, check, run, raised, sse,
};
