#!/usr/bin/env bash
# Tries a code assistant through tollwick, as the README's recipes configure it, on a two-step
# task against a fake model (fake-model.cjs beside this script): the model asks for notes.txt
# to be read, the assistant runs its tool, the model answers from the result. Prints the
# assistant's output, the requests the fake received, and whether the assistant completes.
#   scripts/assistants/try.sh ASSISTANT [--direct]
# ASSISTANT: claude | codex | gemini | opencode-anthropic | opencode-openai | opencode-compat
# --direct: the assistant talks to the fake without tollwick (tells a fault of the fake or the
# assistant from one of the relay).
# SECRETS=audit|redact|block sets the secret gate's mode. notes.txt holds an AWS key id too: in
# mode redact the model's answer must show it redacted; in mode block the assistant must show
# tollwick's refusal of the request that carries it.
# Claude Code runs with CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 unless the variable is set
# (empty: its other traffic, such as a HEAD /api/hello probe of the base URL, goes out too).
# The pinned assistants are installed from the npm registry into $ASSISTANTS_DIR (default
# /tmp/tollwick-assistants) on first use; TOLLWICK names the binary (default
# build/release/tollwick). Nothing here leaves the machine. Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
assistant=${1:?usage: $0 claude|codex|gemini|opencode-anthropic|opencode-openai|opencode-compat [--direct]}
direct=${2:-}
tollwick=${TOLLWICK:-$repo/build/release/tollwick}
assistants=${ASSISTANTS_DIR:-/tmp/tollwick-assistants}
port=${TOLLWICK_PORT:-18080}
fake_port=${FAKE_PORT:-18090}
prompt="Read notes.txt and tell me what it says."

if [ ! -x "$assistants/node_modules/.bin/opencode" ]; then
  mkdir -p "$assistants"
  [ -f "$assistants/package.json" ] || echo '{"private": true}' >"$assistants/package.json"
  npm install --prefix "$assistants" --no-audit --no-fund --save-exact \
    @anthropic-ai/claude-code@2.1.349 @openai/codex@0.177.3 @google/gemini-cli@0.72.0 opencode-ai@1.19.5
fi
bin=$assistants/node_modules/.bin

work=$(mktemp -d /tmp/tollwick-try-XXXXXX)
mkdir -p "$work/project" "$work/home"
key=AKIAQ7ZK4M2XW5T3R6YB
printf 'The launch code is PURPLE-42.\naws_access_key_id = %s\n' "$key" >"$work/project/notes.txt"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

FILE=$work/project/notes.txt node "$repo/scripts/assistants/fake-model.cjs" "$fake_port" 2>"$work/fake.log" &
pids+=($!)
root=http://127.0.0.1:$port
if [ "$direct" = --direct ]; then
  root=http://127.0.0.1:$fake_port
else
  cat >"$work/tollwick.yaml" <<EOF
server:
  bind: "127.0.0.1:$port"
  upstream-url: "http://127.0.0.1:$fake_port"
  forward-unknown-members: true
relay:
  anthropic-url: "http://127.0.0.1:$fake_port"
  gemini-url: "http://127.0.0.1:$fake_port"
llm:
  endpoint: "http://127.0.0.1:$fake_port/local/v1/chat/completions"
secrets:
  mode: "${SECRETS:-off}"
EOF
  "$tollwick" --config "$work/tollwick.yaml" 2>"$work/tollwick.log" >&2 &
  pids+=($!)
fi
for _ in $(seq 100); do
  grep -q listening "$work/fake.log" && { [ "$direct" = --direct ] || curl -fs "$root/health" >/dev/null; } && break
  sleep 0.1
done

opencode_config() { # provider block, model
  cat >"$work/opencode.json" <<EOF
{
  "\$schema": "https://opencode.ai/config.json",
  "provider": { $1 },
  "model": "$2"
}
EOF
}

cd "$work/project"
export HOME=$work/home
case $assistant in
  claude)
    run=(env ANTHROPIC_BASE_URL="$root" ANTHROPIC_API_KEY=sk-ant-api03-fake
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC="${CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC-1}" DISABLE_AUTOUPDATER=1 DISABLE_TELEMETRY=1
      DISABLE_ERROR_REPORTING=1 "$bin/claude" -p "$prompt" --allowedTools Read) ;;
  codex)
    mkdir -p "$HOME/.codex"
    cat >"$HOME/.codex/config.toml" <<EOF
model = "gpt-5"
model_provider = "tollwick"

[model_providers.tollwick]
name = "tollwick"
base_url = "$root/v1"
wire_api = "responses"
env_key = "OPENAI_API_KEY"
EOF
    run=(env OPENAI_API_KEY=sk-proj-fake "$bin/codex" exec --skip-git-repo-check "$prompt") ;;
  gemini)
    mkdir -p "$HOME/.gemini"
    echo '{"security": {"auth": {"selectedType": "gemini-api-key"}}}' >"$HOME/.gemini/settings.json"
    run=(env GOOGLE_GEMINI_BASE_URL="$root" GEMINI_API_KEY=AIzaSyFake GEMINI_CLI_TRUST_WORKSPACE=true
      "$bin/gemini" -p "$prompt") ;;
  opencode-anthropic)
    opencode_config "\"anthropic\": {\"options\": {\"baseURL\": \"$root/v1\"}, \"models\": {\"claude-sonnet-4-5\": {}}}" anthropic/claude-sonnet-4-5
    run=(env ANTHROPIC_API_KEY=sk-ant-api03-fake) ;;
  opencode-openai)
    opencode_config "\"openai\": {\"options\": {\"baseURL\": \"$root/v1\"}, \"models\": {\"gpt-5\": {}}}" openai/gpt-5
    run=(env OPENAI_API_KEY=sk-proj-fake) ;;
  opencode-compat)
    opencode_config "\"tollwick\": {\"npm\": \"@ai-sdk/openai-compatible\", \"name\": \"tollwick\", \"options\": {\"baseURL\": \"$root/v1\", \"apiKey\": \"{env:OPENAI_API_KEY}\"}, \"models\": {\"gpt-4.1\": {}}}" tollwick/gpt-4.1
    run=(env OPENAI_API_KEY=sk-proj-fake) ;;
  *) echo "unknown assistant: $assistant" >&2; exit 2 ;;
esac
case $assistant in
  opencode-*)
    run+=(OPENCODE_CONFIG="$work/opencode.json" OPENCODE_DISABLE_MODELS_FETCH=1 OPENCODE_DISABLE_AUTOUPDATE=1
      "$bin/opencode" run "$prompt") ;;
esac

status=0
timeout 300 "${run[@]}" </dev/null >"$work/out.log" 2>&1 || status=$?
cat "$work/out.log"
echo "--- the fake model received:"
cat "$work/fake.log"
if [ "$direct" != --direct ]; then
  echo "--- tollwick's log:"
  cat "$work/tollwick.log"
fi
result=completes
if [ "${SECRETS:-off}" = block ]; then
  # The second request carries the key: the assistant must show tollwick's refusal.
  if grep -q "Request blocked: it contains secrets (aws-access-key-id)" "$work/out.log"; then
    result="shows tollwick's refusal"
  else
    result="does not show tollwick's refusal"
  fi
elif [ "$status" -ne 0 ] || ! grep -q "PURPLE-42" "$work/out.log"; then
  result="does not complete (exit status $status)"
elif [ "${SECRETS:-off}" = redact ] && answer=$(sed -n '/The file says:/,$p' "$work/out.log") &&
  { grep -q "$key" <<<"$answer" || ! grep -q "REDACTED:aws-access-key-id" <<<"$answer"; }; then
  # The model's answer, not the tool's output that the assistant shows before it.
  result="completes, but the key was not redacted"
fi
echo "$assistant ${direct:-through tollwick}${SECRETS:+ (secrets: $SECRETS)}: $result"
case $result in completes | "shows tollwick's refusal") exit 0 ;; *) exit 1 ;; esac
