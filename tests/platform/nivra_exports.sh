#!/bin/sh
# nivra_exports.sh NM LIBRARY: fails when LIBRARY (libnivra) exports anything besides the
# classes of its headers, such as the manager's private part or the pool.
set -eu
nm=$1
library=$2
names=$("$nm" -DC --defined-only "$library" | sed -E 's/^[0-9a-fA-F]+ [A-Za-z] //')
if ! printf '%s\n' "$names" | grep -q '^NivraManager::request(NivraRequest const&)$'; then
    echo "no NivraManager::request among the exports of $library" >&2
    exit 1
fi
public='^(NivraDataProvider|NivraManager|NivraReply|NivraRequest|NivraSerial|NivraSettings)::'
metadata='^(typeinfo for|typeinfo name for|vtable for) NivraManager$'
stray=$(printf '%s\n' "$names" | grep -vE "$public" | grep -vE "$metadata" || true)
private=$(printf '%s\n' "$names" | grep -F 'Private' || true)
if [ -n "$stray$private" ]; then
    echo "exported besides the public classes:" >&2
    printf '%s\n' "$stray" "$private" | grep -v '^$' >&2
    exit 1
fi
