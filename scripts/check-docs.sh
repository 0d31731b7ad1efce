#!/bin/sh
# The documentation's links hold: every relative link and picture in README.md and docs/*.md
# points at a file of the repository, and every #anchor at a heading of the page it names (as
# GitHub makes a heading's anchor: lower case, punctuation dropped, blanks become hyphens, a
# repeated heading gets -1, -2, ...). Links to other sites are not followed. Fails, listing every
# link that does not hold.
set -eu
cd "$(dirname "$0")/.."
export LC_ALL=C

# The anchors of a page's headings, one a line (fenced code blocks left out).
anchors() {
    awk '
        /^[ \t]*(```|~~~)/ { fenced = !fenced; next }
        fenced || !/^#+[ \t]/ { next }
        {
            text = $0
            sub(/^#+[ \t]+/, "", text)
            sub(/[ \t#]+$/, "", text)
            text = tolower(text)
            slug = ""
            for (i = 1; i <= length(text); i++) {
                c = substr(text, i, 1)
                if (c == " ") c = "-"
                else if (c ~ /[!-,.\/:-@[-^`{-~]/) c = ""
                slug = slug c
            }
            if (slug in seen) { seen[slug]++; print slug "-" seen[slug] }
            else { seen[slug] = 0; print slug }
        }' "$1"
}

# Every link target of a page, as "LINE TARGET" (fenced code blocks left out).
links() {
    awk '
        /^[ \t]*(```|~~~)/ { fenced = !fenced; next }
        fenced { next }
        {
            rest = $0
            while (match(rest, /\]\([^) \t]+\)/)) {
                print NR, substr(rest, RSTART + 2, RLENGTH - 3)
                rest = substr(rest, RSTART + RLENGTH)
            }
        }' "$1"
}

failed=0
checked=0
for page in README.md docs/*.md; do
    dir=$(dirname "$page")
    links "$page" >"${TMPDIR:-/tmp}/check-docs.$$"
    while read -r line target; do
        case "$target" in
        http://* | https://* | mailto:*) continue ;;
        esac
        checked=$((checked + 1))
        path=${target%%#*}
        anchor=""
        case "$target" in *'#'*) anchor=${target#*#} ;; esac
        if [ -z "$path" ]; then file=$page; else file="$dir/$path"; fi
        if [ ! -e "$file" ]; then
            echo "$page:$line: $target: no file $file"
            failed=1
        elif [ -n "$anchor" ] && ! anchors "$file" | grep -qxF -- "$anchor"; then
            echo "$page:$line: $target: no heading of $file has the anchor #$anchor"
            failed=1
        fi
    done <"${TMPDIR:-/tmp}/check-docs.$$"
    rm -f "${TMPDIR:-/tmp}/check-docs.$$"
done
if [ "$failed" -ne 0 ]; then
    echo "check-docs.sh: links that lead nowhere (above)" >&2
    exit 1
fi
echo "check-docs.sh: $checked links and pictures lead somewhere"
