#!/usr/bin/env bash
# Checks the built API reference (docs/, Doxygen): the front page and every
# guide are there; generated clients, server interfaces and mocks carry their
# methods' comments from the schemas (or, where a schema has none, the method
# path) and link to their request and response messages; the library's
# internals are left out.
#
# Usage: docs_test.sh HTML_DIR
set -uo pipefail
html=$1
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
# has PAGE TEXT: PAGE (under HTML_DIR) exists and holds TEXT.
has() {
  if [[ ! -f $html/$1 ]]; then fail "$1 is missing"; return; fi
  grep -qF -- "$2" "$html/$1" || fail "$1 does not hold \"$2\""
}

has index.html "Where to start"
for guide in library:"The library" async:"Asynchronous calls and streams" \
  restarts:"When the gateway restarts" testing:"Testing your application" \
  ups:"poweroff and UPS monitors" boxctl:"Calling the box from the shell" \
  packaging:"Using the library in your project" fuzzing:"Fuzzing" layout:"The layout"; do
  has "md_docs_${guide%%:*}.html" "<div class=\"title\">${guide#*:}"
done

common=classvelkora_1_1apis_1_1common_1_1
for page in MessageServiceClient MessageServiceServer MockMessageServiceServer; do
  has "$common$page.html" "Newly arriving messages."
done
# The blocking and the asynchronous form, and the readers.
n=$(grep -c "Newly arriving messages." "$html/${common}MessageServiceClient.html" 2>/dev/null)
((n >= 2)) || fail "${common}MessageServiceClient.html has the schema's comment $n times, not on both forms"
has "${common}PeripheralDeviceServiceClient.html" "Signals device changes with empty messages."
has "${common}MockPeripheralDeviceServiceServer.html" "Signals device changes with empty messages."
# A method the schema says nothing about: its path and kind.
has "${common}BoxServiceClient.html" "/velkora.apis.common.BoxService/Shutdown"
# From a method to its messages, described on the schema file's page.
has "${common}MessageServiceClient.html" 'href="schema_file_common_message_proto.html#schema_msg_velkora_apis_common_Msg"'
has schema_file_common_message_proto.html "One message addressed to a user of the box."
has schema_file_common_message_proto.html "Kind of a message."
has classvelkora_1_1sdk_1_1APIGateway.html "The thirteen service clients"

if compgen -G "$html/*internal*" >/dev/null; then
  fail "pages of the library's internals: $(cd "$html" && ls ./*internal* | head -5 | tr '\n' ' ')"
fi

((failures == 0)) && echo "the API reference holds what it should"
exit $((failures > 0))
