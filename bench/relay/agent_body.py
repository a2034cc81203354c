#!/usr/bin/env python3
"""Prints a 200 KiB Messages API request shaped like a code assistant's: two system blocks, twelve
tool schemas with long descriptions, and a conversation of file reads whose tool results hold
C++ headers from this machine (ordinary code: the secret gate finds nothing in it)."""
import glob
import json
import sys

TARGET = 200 * 1024


def source():
    text = ""
    for path in sorted(glob.glob("/usr/include/c++/*/bits/*.h")):
        with open(path, encoding="utf-8", errors="replace") as f:
            text += f.read()
        if len(text) > 4 * TARGET:
            break
    return text


def main():
    code = source()
    tools = []
    for t in range(12):
        tools.append({
            "name": f"tool_{t}",
            "description": code[20000 + t * 3000:20000 + t * 3000 + 2500],
            "input_schema": {
                "type": "object",
                "properties": {
                    "path": {"type": "string", "description": "The file to read"},
                    "offset": {"type": "integer"},
                    "mode": {"enum": ["read", "write", "append"], "default": "read"},
                },
                "required": ["path"],
            },
        })
    body = {
        "model": "claude-sonnet-4-5",
        "max_tokens": 32000,
        "stream": False,
        "system": [
            {"type": "text", "text": "You are a coding agent."},
            {"type": "text", "text": code[:12000], "cache_control": {"type": "ephemeral"}},
        ],
        "tools": tools,
        "messages": [{"role": "user", "content": "Fix the failing test."}],
    }
    turn = 0
    while len(json.dumps(body)) < TARGET - 9000:
        tid = f"toolu_{turn}"
        body["messages"].append({"role": "assistant", "content": [
            {"type": "text", "text": "Reading it."},
            {"type": "tool_use", "id": tid, "name": "tool_0", "input": {"path": f"src/f{turn}.h"}},
        ]})
        body["messages"].append({"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": tid,
             "content": code[60000 + turn * 8000:60000 + (turn + 1) * 8000]},
        ]})
        turn += 1
    sys.stdout.write(json.dumps(body))


if __name__ == "__main__":
    main()
