# Bash completion for the Kest programs.  Installed once per program name
# in the bash-completion directory, so that it is loaded for any of them.

_kest_words() { COMPREPLY=($(compgen -W "$1" -- "${COMP_WORDS[COMP_CWORD]}")); }

# The bus options already given, repeated for the questions kest-ctl asks.
_kest_ctl_bus() {
  local w
  for w in "${COMP_WORDS[@]}"; do
    case $w in --system|--session|--address=*) printf '%s ' "$w" ;; esac
  done
}

_kest_ctl_names() {
  kest-ctl $(_kest_ctl_bus) list --activatable 2>/dev/null | awk 'NR > 1 { print $1 }'
}

_kest_ctl_paths() {
  kest-ctl $(_kest_ctl_bus) tree "$1" 2>/dev/null | sed 's|^[^/]*||'
}

_kest_ctl() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local commands="list status tree introspect call emit monitor capture stats"
  local command="" i n=0 words=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -*) ;;
      *) if [[ -z $command ]]; then command=${COMP_WORDS[i]}; else words+=("${COMP_WORDS[i]}"); fi ;;
    esac
  done
  n=${#words[@]}
  if [[ $cur == -* ]]; then
    local options="--session --system --address= --help"
    case $command in
      list) options+=" --json --unique --activatable" ;;
      status|tree|monitor|stats) options+=" --json" ;;
      introspect) options+=" --json --xml" ;;
      call) options+=" --json --timeout= --no-auto-start --expect-reply=no" ;;
      emit) options+=" --destination=" ;;
      capture) options+=" --read= --json" ;;
    esac
    _kest_words "$options"
    [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace
    return
  fi
  if [[ -z $command ]]; then
    _kest_words "$commands"
    return
  fi
  case $command in
    status|stats|tree|introspect|call)
      if ((n == 0)); then
        _kest_words "$(_kest_ctl_names)"
      elif ((n == 1)) && [[ $command != status && $command != stats ]]; then
        _kest_words "$(_kest_ctl_paths "${words[0]}")"
      fi
      ;;
  esac
}
complete -F _kest_ctl kest-ctl

_kest_send() {
  _kest_words "--help --system --session --address= --dest= --type=method_call --type=signal --print-reply \
--print-reply=literal --reply-timeout="
  [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace
}
complete -F _kest_send kest-send

_kest_monitor() {
  if [[ ${COMP_WORDS[COMP_CWORD - 1]} == --address ]]; then
    return
  fi
  _kest_words "--system --session --address --monitor --profile --help"
}
complete -F _kest_monitor kest-monitor

_kest_daemon() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  if [[ $cur == --config-file=* ]]; then
    COMPREPLY=($(compgen -f -P --config-file= -- "${cur#--config-file=}"))
    return
  fi
  _kest_words "--help --version --session --system --config-file= --address= --print-address --print-pid \
--fork --nofork --nopidfile --introspect --systemd-activation"
  [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace
}
complete -F _kest_daemon kest-daemon

_kest_launch() {
  _kest_words "--version --help --sh-syntax --csh-syntax --auto-syntax --exit-with-session --binary-syntax \
--close-stderr --config-file= --autolaunch="
}
complete -F _kest_launch kest-launch

_kest_cleanup_sockets() {
  COMPREPLY=($(compgen -d -- "${COMP_WORDS[COMP_CWORD]}"))
  [[ ${COMP_WORDS[COMP_CWORD]} == -* ]] && _kest_words "--help"
}
complete -F _kest_cleanup_sockets kest-cleanup-sockets

_kest_uuidgen() {
  _kest_words "--ensure --ensure= --get --get="
}
complete -F _kest_uuidgen kest-uuidgen

_kest_daemon_launch_helper() {
  _kest_words "$(kest-ctl --system list --activatable 2>/dev/null | awk 'NR > 1 && $6 == "yes" { print $1 }')"
}
complete -F _kest_daemon_launch_helper kest-daemon-launch-helper
