#!/bin/sh
# Writes a tool's manual page from its own --help text, so that the two cannot drift: the
# build runs this after linking the tool (cmake/TaviTools.cmake).
# Usage: tavimanpage.sh TOOL NAME VERSION DESCRIPTION OUTPUT [COMMAND...]
# Each COMMAND's `TOOL COMMAND --help` becomes a section of its own after the main text.
#
# The text is read the way the tools write it: a "Usage:" block (the synopsis), headings alone
# on a line ending in a colon, option and list lines with their description after two blanks
# (and deeper-indented continuation lines), and paragraphs of prose at the left margin.
set -eu

tool=$1 name=$2 version=$3 description=$4 output=$5
shift 5

# A sanitizer build's leak report at exit would fail the page, not the tool.
export ASAN_OPTIONS=detect_leaks=0

to_roff() {
    awk -v level="$1" '
    function esc(s) {
        gsub(/\\/, "\\\\e", s)
        gsub(/-/, "\\\\-", s)
        if (s ~ /^[.\047]/) s = "\\&" s
        return s
    }
    function indent_of(s) { match(s, /^ */); return RLENGTH }
    function end_block() { if (mode == "nf") print ".fi"; mode = "" }
    function paragraph() { if (!after_heading) print ".PP"; after_heading = 0 }
    BEGIN { mode = ""; usage = 0; after_heading = 1 }
    NR == 1 && /^Usage: / {
        if (level == "SH") print ".SH SYNOPSIS"
        print ".nf"
        line = $0; sub(/^Usage: +/, "", line); print esc(line)
        usage = 1; next
    }
    usage && /^[ \t]*$/ {
        print ".fi"; usage = 0
        if (level == "SH") { print ".SH DESCRIPTION"; after_heading = 1 } else print ".PP"
        next
    }
    usage { line = $0; sub(/^ +/, "", line); print esc(line); next }
    /^[ \t]*$/ { end_block(); next }
    /^[A-Z][^:]*:$/ && length($0) < 40 {
        end_block()
        heading = substr($0, 1, length($0) - 1)
        if (level == "SH") { print ".SH " toupper(heading) } else { print ".SS " heading }
        after_heading = 1; next
    }
    # A continuation of the item above: indented deeper than the item.
    mode == "tp" && indent_of($0) > item_indent {
        line = $0; sub(/^ +/, "", line); print esc(line); next
    }
    {
        depth = indent_of($0)
        rest = substr($0, depth + 1)
        gap = index(rest, "  ")
        if (depth > 0 || (gap > 0 && gap <= 30)) {
            if (mode != "tp") { end_block(); mode = "tp"; after_heading = 0 }
            item_indent = depth
            print ".TP"
            if (gap > 0) {
                term = substr(rest, 1, gap - 1)
                text = substr(rest, gap); sub(/^ +/, "", text)
                print "\\fB" esc(term) "\\fR"; print esc(text)
            } else {
                print "\\fB" esc(rest) "\\fR"
            }
            next
        }
        if (mode != "fill") { end_block(); paragraph(); mode = "fill" }
        print esc($0)
    }
    END { end_block() }
    '
}

# The text of `TOOL [COMMAND] --help`; the page is not written when it fails.
help() {
    text=$("$tool" "$@" --help) || { echo "tavimanpage.sh: $tool $* --help failed" >&2; exit 1; }
}

upper=$(printf '%s' "$name" | tr 'a-z' 'A-Z')
date=$(date -u -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}" +%Y-%m-%d)
{
    printf '.TH %s 1 "%s" "%s %s" "User Commands"\n' "$upper" "$date" "$name" "$version"
    # Left-aligned and unhyphenated: option names and paths stay whole.
    printf '.nh\n.ad l\n'
    printf '.SH NAME\n%s \\- %s\n' "$name" "$description"
    help
    printf '%s\n' "$text" | to_roff SH
    for command in "$@"; do
        printf '.SH "%s %s"\n' "$upper" "$(printf '%s' "$command" | tr 'a-z' 'A-Z')"
        help "$command"
        printf '%s\n' "$text" | to_roff SS
    done
} >"$output.new"
mv "$output.new" "$output"
