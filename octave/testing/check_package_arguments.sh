#!/usr/bin/env bash
# make_package.sh refuses what is not [OUTDIR [VERSION]] with exit status 2 and a message, before
# it writes anything: a comment a shell passed on as words, a version that is not digits and dots.
set -uo pipefail
script=$(cd "$(dirname "$0")/.." && pwd)/make_package.sh
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
passed=0
failed=0
refused() {
  local what=$1
  shift
  local message status
  message=$(bash "$script" "$@" 2>&1 >/dev/null)
  status=$?
  if [ "$status" -eq 2 ] && [[ "$message" == make_package.sh:* ]] && [ -z "$(ls -A "$out")" ]; then
    passed=$((passed + 1))
    echo "check_package_arguments: ok    $what"
  else
    failed=$((failed + 1))
    echo "check_package_arguments: FAIL  $what (status $status: $message)"
  fi
}
refused "a comment after the command" "$out" % writes the package
refused "three arguments" "$out" 0.1.0 extra
refused "a version that is a word" "$out" %
refused "a version with a letter" "$out" v0.1
refused "a version with an empty part" "$out" 0..1
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
