#!/usr/bin/env bash
# tools/code-sizes against small trees made here: each case a tree, an
# exceptions list, the exit status it must give and a text its output
# must hold.  A check that passed everything, or counted lines wrong by
# one, or let an exception grow or outlive its reason, would go unseen.
set -euo pipefail
script=$(dirname "$(readlink -f "$0")")/../tools/code-sizes
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# func FILE NAME LINES: a function of exactly LINES lines.
func() {
  local file=$1 name=$2 lines=$3 i
  mkdir -p "$(dirname "$file")"
  {
    echo "int $name(int x) {"
    for ((i = 0; i < lines - 2; i++)); do echo "  x += $i;"; done
    echo "}"
  } >> "$file"
}
# lines FILE N: a file of N lines holding no function.
lines() {
  mkdir -p "$(dirname "$1")"
  for ((i = 0; i < $2; i++)); do echo "// $i"; done > "$1"
}

failures=0
# check NAME WANT-STATUS WANT-TEXT: runs the script over $tree with $list.
check() {
  local name=$1 want=$2 text=$3 out status=0
  out=$("$script" -x "$tree/exceptions" "$tree" 2>&1) || status=$?
  if [[ $status != "$want" ]] || ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL $name: status $status (want $want), output lacking \"$text\":"
    sed 's/^/    /' <<<"$out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}
# fresh: an empty tree with one small source and no exceptions.
fresh() {
  tree=$work/$1
  mkdir -p "$tree/qx/a"
  func "$tree/qx/a/Small.C" small 10
  : > "$tree/exceptions"
}

fresh small;       check "a small tree passes" 0 "10  small  qx/a/Small.C:1"
fresh at-limit;    func "$tree/qx/a/Long.C" atLimit 300; lines "$tree/qx/a/Big.h" 1500
                   check "300 lines and 1,500 lines pass" 0 "300  atLimit"
fresh long;        func "$tree/qx/a/Long.C" tooLong 301
                   check "a function of 301 lines fails" 1 "function tooLong (qx/a/Long.C:1) has 301 lines"
fresh member;      mkdir -p "$tree/qx/b"
                   { echo "struct S { int m(int); };"; } > "$tree/qx/b/S.C"
                   func "$tree/qx/b/S.C" S::m 400
                   check "a long member is named with its class" 1 "function S::m (qx/b/S.C:2) has 400 lines"
fresh big;         lines "$tree/qx/a/Big.C" 1501
                   check "a file of 1,501 lines fails" 1 "file qx/a/Big.C has 1501 lines"
fresh tests;       func "$tree/qx/a/tests/Long_test.C" testBody 900
                   check "test folders are left out" 0 "10  small"
fresh excepted;    func "$tree/qx/a/Long.C" tooLong 350
                   echo "function qx/a/Long.C tooLong 360  # until it is cut" > "$tree/exceptions"
                   check "an excepted function within its size passes" 0 "350  tooLong"
fresh grown;       func "$tree/qx/a/Long.C" tooLong 361
                   echo "function qx/a/Long.C tooLong 360" > "$tree/exceptions"
                   check "an excepted function that grew fails" 1 "more than the 360 its exception allows"
fresh cut;         func "$tree/qx/a/Long.C" tooLong 200
                   echo "function qx/a/Long.C tooLong 360" > "$tree/exceptions"
                   check "an exception no longer needed fails" 1 "is no longer over the limit (200 lines)"
fresh gone;        echo "file qx/a/Gone.C 2000" > "$tree/exceptions"
                   check "an exception naming no file fails" 1 "names what no longer exists"
fresh excfile;     lines "$tree/qx/a/Big.C" 1600
                   echo "file qx/a/Big.C 1600" > "$tree/exceptions"
                   check "an excepted file within its size passes" 0 "1600  qx/a/Big.C"
fresh garbled;     echo "function qx/a/Small.C small" > "$tree/exceptions"
                   check "a garbled exception line fails" 1 "exceptions:1: not"

if ((failures)); then
  echo "$failures case(s) failed"
  exit 1
fi
