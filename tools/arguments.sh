# Sourced by the tools. A tool sets `usage` (what follows "usage: ") and checks its
# command line before it does anything else: "--help", an argument too many or a number
# that is not one prints the usage and ends the tool with status 64 at once.

# refuse_arguments [PROBLEM]: PROBLEM and the usage on standard error, then status 64.
refuse_arguments() {
  [ $# -eq 0 ] || echo "${0##*/}: $*" >&2
  echo "usage: $usage" >&2
  exit 64
}

# take_arguments MOST ARGUMENT...: at most MOST arguments, none of them -h or --help.
take_arguments() {
  local most=$1 argument
  shift
  for argument in "$@"; do
    case $argument in -h | --help) refuse_arguments ;; esac
  done
  [ $# -le "$most" ] || refuse_arguments "too many arguments"
}

# whole_number VALUE LEAST MOST: VALUE must be a whole number from LEAST to MOST, written
# without a leading zero (which bash would read as octal).
whole_number() {
  [[ $1 =~ ^(0|[1-9][0-9]{0,8})$ ]] && (($1 >= $2 && $1 <= $3)) ||
    refuse_arguments "\"$1\" is not a whole number from $2 to $3"
}
