#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# A small file-request processor for vornd's `exec` entries:
#   exec "sh freq-processor.sh /srv/freq *S" *.req
# It reads the request information file (second argument), looks every requested
# name up under the directory given first and writes the response list the
# information file names:
#   DIR/keep/NAME  "+"  sent and left in place
#   DIR/once/NAME  "="  deleted once the peer has confirmed it
#   DIR/temp/NAME  "-"  deleted at the end of the session, sent or not
# A requested name is a plain file name: one with "/" or a leading "." is refused.
# The last information file is kept as DIR/last.srf.
set -u
dir=$1
srif=$2
cp "$srif" "$dir/last.srf"
request=$(sed -n 's/^RequestList //p' "$srif")
response=$(sed -n 's/^ResponseList //p' "$srif")
: > "$response"
tr -d '\r' < "$request" | while read -r name rest; do
    case $name in
        '' | .* | */*) continue ;;
    esac
    for pair in keep:+ once:= temp:-; do
        sub=${pair%%:*}
        mark=${pair#*:}
        if [ -f "$dir/$sub/$name" ]; then
            printf '%s%s\n' "$mark" "$dir/$sub/$name" >> "$response"
        fi
    done
done
exit 0
