#!/bin/sh
# docs/camcast-alerts.yml: promtool check rules, then promtool test rules
# with the series of alerts_test.yml (a camera that goes offline, a camera
# that drops 2% of its images beside one that drops 0.5%, a receiver whose
# file writes fail for a while beside one whose writes all succeed).
#   alerts.sh DOCS_DIR TEST_DIR
# Exits 77 (skipped, with one line) without promtool.
set -eu
if ! command -v promtool >/dev/null; then
  echo "alert rules: skipped: promtool is not installed (apt-get install prometheus)"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/camcast-alerts-$$-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
cp "$1/camcast-alerts.yml" "$2/alerts_test.yml" "$work/"
promtool check rules "$work/camcast-alerts.yml"
cd "$work" && promtool test rules alerts_test.yml
