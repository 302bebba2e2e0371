#!/bin/sh
# Stand-in agent for adapters/example.json: answers its prompt with a short
# canned reply. The prompt comes from --prompt, else from standard input.
# --chat answers the last line of the prompt only (a chat prompt ends with
# the user's message), in two pieces a second apart, as a streaming agent does.
prompt=""
chat=""
model="default"
rights="read only"
while [ $# -gt 0 ]; do
  case "$1" in
    --version) echo "echo_agent 1.0"; exit 0 ;;
    --prompt) shift; prompt="${1-}" ;;
    --model) shift; model="${1-}" ;;
    --may-edit) rights="edit" ;;
    --may-run) rights="edit and shell" ;;
    --chat) chat=1 ;;
  esac
  [ $# -gt 0 ] && shift
done
[ -n "$prompt" ] || prompt=$(cat)
if [ -n "$chat" ]; then
  said=$(printf '%s\n' "$prompt" | sed '/^[[:space:]]*$/d' | tail -n 1)
  printf 'Hello from the example agent.\n'
  sleep 1
  printf 'You said: %s\n' "$said"
  exit 0
fi
printf 'Hello from the example agent (model %s, rights: %s).\n' "$model" "$rights"
printf 'You said: %s\n' "$prompt"
