#!/usr/bin/env bash
# The generator's output held against stored copies (codegen/golden/).
#   golden.sh check  PROTOC PLUGIN PROTOBUF_INCLUDE   runs the plugin into a
#       temporary directory and fails with a unified diff where its output
#       differs from the stored copies, or a file is missing or extra
#   golden.sh update PROTOC PLUGIN PROTOBUF_INCLUDE   writes the stored copies
#       afresh from the plugin (review the diff, then commit it)
#   golden.sh parameters PROTOC PLUGIN PROTOBUF_INCLUDE   the plugin's
#       parameters: good ones are taken, unknown or malformed ones refused
#       with a message that names them
# The schema files held are listed in GOLDEN_SCHEMAS below; add one there
# and run update to hold it too.
set -euo pipefail
mode=${1:?usage: golden.sh check|update|parameters PROTOC PLUGIN PROTOBUF_INCLUDE}
protoc=${2:?protoc}
plugin=${3:?plugin}
pb_include=${4:?protobuf include directory}
root=$(cd "$(dirname "$0")/.." && pwd)
golden=$root/codegen/golden
GOLDEN_SCHEMAS=(common/box.proto common/message.proto common/file_handler.proto)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Runs protoc with the plugin, as cmake/schemas.cmake does, with the plugin
# parameter $1 (may be empty) into directory $2 on the schema files after.
generate() {
  local parameter=$1 out=$2
  shift 2
  mkdir -p "$out"
  (cd "$root" && "$protoc" -I"$root" -I"$pb_include" \
     --plugin=protoc-gen-vlk="$plugin" --vlk_out="${parameter:+$parameter:}$out" "$@")
}

case "$mode" in
  check)
    generate "" "$tmp/out" "${GOLDEN_SCHEMAS[@]}"
    if diff -ruN -x README.md "$golden" "$tmp/out" >"$tmp/diff"; then
      echo "generated code matches codegen/golden/ (${GOLDEN_SCHEMAS[*]})"
      exit 0
    fi
    sed -e "s|$tmp/out|generated|g" -e "s|$golden|codegen/golden|g" \
        -e "s|\t[0-9-]* [0-9:.]* [-+][0-9]*$||" "$tmp/diff"
    echo
    echo "The generated code differs from codegen/golden/ (above: - stored, + generated)."
    echo "If the change is meant, refresh the stored copies with tools/update-golden.sh"
    echo "and commit them with the change."
    exit 1
    ;;
  update)
    generate "" "$tmp/out" "${GOLDEN_SCHEMAS[@]}"
    rm -rf "$golden.new"
    cp -r "$tmp/out" "$golden.new"
    cp "$golden/README.md" "$golden.new/README.md" 2>/dev/null || true
    rm -rf "$golden"
    mv "$golden.new" "$golden"
    echo "codegen/golden/ written from $plugin; review with git diff codegen/golden"
    ;;
  parameters)
    fail=0
    # parameter # exit (0 taken, 1 refused) # what protoc's output must contain #
    # an output the plugin must then not write
    while IFS='#' read -r parameter want expect absent; do
      set +e
      generate "$parameter" "$tmp/p" common/box.proto >"$tmp/log" 2>&1
      rc=$?
      set -e
      if [[ $want == 0 && $rc != 0 ]] || [[ $want != 0 && $rc == 0 ]] ||
         { [[ -n $expect ]] && ! grep -qF -- "$expect" "$tmp/log"; } || [[ -n $absent && -e $tmp/p/$absent ]]; then
        echo "parameter '$parameter': exit $rc (want ${want/1/non-zero}), output:"
        sed 's/^/  /' "$tmp/log"
        [[ -z $expect ]] || echo "  (want it to contain: $expect)"
        [[ -z $absent ]] || echo "  (want no $absent; written: $(cd "$tmp/p" && find . -type f | sort | tr '\n' ' '))"
        fail=1
      fi
      rm -rf "$tmp/p"
    done <<'CASES'
#0##
mocks=true,reference_page=true#0##
mocks=false#0##mocks/common/box.mock.h
reference_page=false#0##common/box.dox
bogus=1#1#unknown parameter "bogus"; the parameters are mocks=true|false and reference_page=true|false#
mocks=true,colour=red#1#unknown parameter "colour"#
mocks#1#parameter "mocks" needs a value#
mocks=perhaps#1#parameter "mocks" is "perhaps"; it takes true or false#
mocks=true,mocks=false#1#parameter "mocks" is given twice#
CASES
    [[ $fail != 0 ]] || echo "the plugin takes its parameters and refuses unknown or malformed ones"
    exit $fail
    ;;
  *) echo "golden.sh: unknown mode $mode (check, update or parameters)" >&2; exit 2 ;;
esac
