# shellcheck shell=bash
# What the scripts that hand the driver a configuration of their own making share
# (scripts/lib/quickstart.sh, scripts/shards.sh): DURATION as the duration key, and the caller's
# file with keys of the script's own put first. Sourced, not run.

# The duration key's value for DURATION: seconds (60) or a duration such as 90s, 5m or 1h30m;
# anything else ends the script through the caller's <die>.
duration_value() { # <DURATION> <die>
  if [[ $1 =~ ^[0-9]+(\.[0-9]+)?$ ]]; then
    echo "${1}s"
  elif [[ $1 =~ ^([0-9]+(\.[0-9]+)?(ns|us|ms|s|m|h))+$ ]]; then
    echo "$1"
  else
    "$2" "DURATION must be seconds (60) or a duration such as 90s, 5m or 1h30m, not '$1'"
  fi
}

# Prints <config> after a comment line and <line>s, top-level "key = value" lines that go before
# any section, where top-level keys must be. The keys of the lines, and <more keys> ("a|b", or
# nothing), are left out of <config>'s top level: a key twice is no TOML. Sections keep theirs.
config_with_keys_first() { # <config> <comment> <more keys> [<line>...]
  local config=$1 comment=$2 keys=$3 line
  shift 3
  for line in "$@"; do
    line=${line%%=*}
    keys+="${keys:+|}${line%"${line##*[! ]}"}"
  done
  echo "# ${comment//[$'\n\r']/ }"
  (($# == 0)) || printf '%s\n' "$@"
  awk -v keys="$keys" '
    BEGIN { key = "^[ \t]*\"?(" keys ")\"?[ \t]*=" }
    /^[ \t]*\[/ { in_section = 1 }
    !in_section && tolower($0) ~ key { next }
    { print }
  ' "$config"
}
