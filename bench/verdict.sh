# Sourced by the bench scripts: one line saying how a figure fares against its target.
# Usage: verdict LABEL VALUE LIMIT "at most"|"at least"
verdict() { awk -v value="$2" -v limit="$3" -v sense="$4" 'BEGIN {
    met = sense == "at most" ? value <= limit : value >= limit
    printf "%-56s %10.4f  (target: %s %s) %s\n", ARGV[1], value, sense, limit, met ? "met" : "MISSED" }' "$1"; }
