#!/bin/sh
# Stand-in agent for adapters/example.json: answers its prompt with a short
# canned reply. The prompt comes from --prompt, else from standard input.
prompt=""
model="default"
rights="read only"
while [ $# -gt 0 ]; do
  case "$1" in
    --version) echo "echo_agent 1.0"; exit 0 ;;
    --prompt) shift; prompt="${1-}" ;;
    --model) shift; model="${1-}" ;;
    --may-edit) rights="edit" ;;
    --may-run) rights="edit and shell" ;;
  esac
  [ $# -gt 0 ] && shift
done
[ -n "$prompt" ] || prompt=$(cat)
printf 'Hello from the example agent (model %s, rights: %s).\n' "$model" "$rights"
printf 'You said: %s\n' "$prompt"
