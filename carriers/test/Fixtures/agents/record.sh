# Shared by the stand-in agents: each run gets a folder of its own under $FAKE_AGENT_LOG,
# numbered from 1, holding its arguments (each ended by NUL), its standard input (unless the
# caller reads it itself), its working folder, the mark it found in its environment and its
# open descriptors with what they name, as a program that it starts sees them.
log=${FAKE_AGENT_LOG:?FAKE_AGENT_LOG is not set}
run=$(( $(cat "$log/runs" 2>/dev/null || echo 0) + 1 ))
echo "$run" > "$log/runs"
dir="$log/run$run"
mkdir -p "$dir"
for arg in "$@"; do printf '%s\0' "$arg"; done > "$dir/args"
pwd > "$dir/cwd"
printf '%s' "${FAKE_AGENT_MARK-unset}" > "$dir/mark"
ls -l /proc/self/fd > "$dir/fds"
