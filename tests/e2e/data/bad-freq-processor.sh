#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# A request processor that answers badly, by the first name requested:
#   norsp    writes no response list
#   empty    writes an empty one
#   junk     writes lines with unknown predictors and an overlong line
#   missing  lists files that do not exist
set -u
srif=$1
request=$(sed -n 's/^RequestList //p' "$srif")
response=$(sed -n 's/^ResponseList //p' "$srif")
name=$(tr -d '\r' < "$request" | head -n 1)
case $name in
    norsp) ;;
    empty) : > "$response" ;;
    junk)
        printf '*/etc/passwd\n?/etc/hosts\n#comment\n' > "$response"
        printf '+/%0300d\n' 0 >> "$response"
        ;;
    missing) printf '+/nonexistent/a.zip\n=/nonexistent/b.zip\n-/nonexistent/c.zip\n' > "$response" ;;
esac
exit 0
