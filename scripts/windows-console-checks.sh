# shellcheck shell=bash disable=SC2154  # check, vdft, $wine, $exe and $WORK come from the sourcing script
# The Windows program as a user meets it, sourced by scripts/windows-main-job.sh while a
# session runs (it uses that script's check, vdft, expect, $wine, $exe and $WORK):
# - on a console (Wine makes one of a tmux pane): help is coloured, ps stays live and redraws
#   until Ctrl+C, and vdft without arguments opens the dashboard, which q leaves;
# - redirected, to NUL or with standard output closed: plain text, no failure, and ps to NUL
#   ends after its snapshot;
# - run from a folder that holds vdft.exe beside planted rundll32.exe, mode.exe and cmd.exe
#   (tests/windows/job_helper.cpp, which marks that it ran): login, status and help start
#   none of them, and login's save waits for another process that holds the file open;
# - a refused connection says so.

# A Unix path as Windows programs under Wine see it.
winpath() { local p="${1//\//\\}"; printf 'Z:%s' "$p"; }

console="vdft-wine-$$"
tm() { tmux -L "$console" -f /dev/null "$@"; }
# Wine's console writes to the pane what the program wrote, escape sequences included (so its
# lines wrap early), and does not act on the clear sequence: each frame of a live view stays in
# the pane's history. Texts are looked for in the history with its line breaks taken out.
TERM=xterm-256color tm new-session -d -x 200 -y 60 -s job "bash --norc --noprofile"
pane() { tm capture-pane -p -e -J -S - -t job; }
text() { pane | tr -d '\n'; }
count() { text | grep -oF -- "$1" | wc -l; }
wait_for() {  # wait_for <text> <seconds>
  local until=$((SECONDS + $2))
  while ((SECONDS < until)); do
    text | grep -qF -- "$1" && return 0
    sleep 0.2
  done
  echo "no \"$1\" on the console within $2 s:"; pane | grep -v '^ *$' | tail -15; return 1
}
on_console() {  # on_console <args...>: runs vdft.exe in the pane; "__exit=<status>" follows
  tm send-keys -t job "clear" Enter
  tm clear-history -t job
  tm send-keys -t job "\"$wine\" \"$exe\" $*; echo __exit=\$?" Enter
}

help_on_console() {
  on_console help
  wait_for "__exit=0" 60 || return 1
  # The accent colour of the command labels.
  text | grep -qF "38;2;6;182;212" || { echo "no colour on the console:"; pane | head -20; return 1; }
}
help_redirected() {
  vdft help >/dev/null || return 1
  if grep -q $'\x1b' "$WORK/out.txt"; then echo "escape sequences in redirected output:"; cat -v "$WORK/out.txt" | head; return 1; fi
}
ps_live() {
  on_console ps 1
  wait_for "every 1s" 60 || return 1
  local first frames until=$((SECONDS + 30))
  first="$(count "every 1s")"
  while frames="$(count "every 1s")"; ((frames < first + 2 && SECONDS < until)); do sleep 0.2; done
  ((frames >= first + 2)) || { echo "the view drew $frames frame(s) and stopped redrawing"; return 1; }
  if text | grep -qE "__exit=[0-9]"; then echo "the live view ended by itself:"; pane | tail -5; return 1; fi
  tm send-keys -t job C-c
  wait_for "__exit=0" 30
}
dashboard_opens() {
  on_console
  # The dashboard's hints, then its prompt ("vdft" in the accent colour): the status view,
  # printed instead when the console is not recognised, has neither and ends by itself.
  wait_for "quit" 60 && wait_for "38;2;6;182;212mvdft" 10 || return 1
  text | grep -qF "Tunnels" || { echo "no tunnel box on the dashboard:"; pane | grep -v '^ *$' | tail -8; return 1; }
  # Typed once the prompt is there: Wine's console holds the keys for the dashboard's read.
  tm send-keys -t job q Enter
  wait_for "__exit=0" 30
}
check "help is coloured on the console" help_on_console
check "help is plain when redirected" help_redirected
check "ps stays live and redraws until Ctrl+C" ps_live
check "vdft opens the dashboard and q leaves it" dashboard_opens
tm kill-server 2>/dev/null || true

closed_and_nul() {
  timeout 60 "$wine" "$exe" help >&- 2>"$WORK/err.txt" </dev/null || { echo "help with standard output closed failed"; cat "$WORK/err.txt"; return 1; }
  # ps on a console stays live until Ctrl+C: to NUL it must print its snapshot and end.
  local args rc
  for args in help ps; do
    rc=0
    timeout 60 "$wine" cmd /c "$(winpath "$exe") $args > NUL" </dev/null >"$WORK/err.txt" 2>&1 || rc=$?
    if ((rc == 124)); then echo "$args > NUL still ran after 60 s: NUL was taken for a console"; return 1; fi
    ((rc == 0)) || { echo "$args > NUL failed (exit $rc)"; tr -d '\r' <"$WORK/err.txt"; return 1; }
  done
}
check "help with standard output closed, help and ps to NUL" closed_and_nul

planted="$WORK/planted"
mkdir -p "$planted"
cp "$exe" "$planted/vdft.exe"
for program in rundll32.exe mode.exe cmd.exe; do cp "$WORK/job_helper.exe" "$planted/$program"; done
from_planted() {  # from_planted <args...>: vdft.exe of that folder, run in it, output to out.txt
  local rc=0
  (cd "$planted" && timeout 120 "$wine" "$planted/vdft.exe" "$@" >"$WORK/out.txt" 2>&1 </dev/null) || rc=$?
  tr -d '\r' <"$WORK/out.txt"
  return $rc
}
no_planted_ran() {
  local ran
  ran="$(cd "$planted" && ls -- *.ran 2>/dev/null)" || true
  [[ -z "$ran" ]] || { echo "planted programs ran: $ran"; return 1; }
}
creds="$(find "$WINEPREFIX/drive_c/users" -path '*/.veldrift/credentials.json' | head -1)"
login_beside_holder() {
  [[ -n "$creds" ]] || { echo "no credentials.json in the Wine prefix"; return 1; }
  rm -f "$WORK/stop-holding" "$WORK/stop-holding.held"
  # The helper holds the file without delete sharing from before the login until the login's
  # save has stood at its rename for a while: that save is refused at least once and must wait.
  "$wine" "$WORK/job_helper.exe" --hold-across-save "$(winpath "$creds")" "$(winpath "$WORK/stop-holding")" \
    >"$WORK/holder.txt" 2>&1 </dev/null &
  local holder=$! until=$((SECONDS + 60)) rc=0
  while [[ ! -e "$WORK/stop-holding.held" ]] && ((SECONDS < until)); do sleep 0.1; done
  [[ -e "$WORK/stop-holding.held" ]] || { echo "the holder did not start"; touch "$WORK/stop-holding"; wait $holder; return 1; }
  from_planted login || rc=$?
  touch "$WORK/stop-holding"
  wait $holder || { echo "login: rc $rc; the holder: $(tr -d '\r' <"$WORK/holder.txt")"; return 1; }
  ((rc == 0)) && no_planted_ran
}
check "login from a folder with planted programs, while another process holds credentials.json" login_beside_holder
planted_redirected() {
  from_planted status >/dev/null && from_planted help >/dev/null && no_planted_ran
}
check "status and help redirected there start no planted mode.exe or cmd.exe" planted_redirected

refused() {
  local got rc=0
  got="$(VDFT_API_BASE=http://127.0.0.1:9 vdft tunnels)" || rc=$?
  ((rc != 0)) && grep -qF "connection refused" <<<"$got" || { echo "rc $rc: $got"; return 1; }
}
check "a refused connection says \"connection refused\"" refused
