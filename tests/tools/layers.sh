#!/usr/bin/env bash
# The layers of the program include only what lies below them, and Qt stays in the window's
# layer: every quoted include of a source file names a layer its own layer may use.
#   layers.sh SRC_DIR
set -u
src=$1
failures=0
# Each layer and the layers it may include (itself among them).
allowed() {
    case "$1" in
        xbase) echo "xbase" ;;
        db) echo "db xbase" ;;
        store) echo "store db xbase" ;;
        access) echo "access db xbase" ;;
        data) echo "data access store db xbase" ;;
        plan) echo "plan data access store db xbase" ;;
        tools) echo "tools plan data access store db xbase" ;;
        app) echo "app plan data access store db xbase" ;;
        *) echo "" ;;
    esac
}
for dir in "$src"/*/; do
    layer=$(basename "$dir")
    ok=" $(allowed "$layer") "
    if [ "$ok" = "  " ]; then
        echo "FAIL: the folder $layer is no layer this check knows"
        failures=$((failures + 1))
        continue
    fi
    while IFS=: read -r file line include; do
        used=$(echo "$include" | sed -E 's/.*#include "([a-z_]+)\/.*/\1/')
        if [[ "$ok" != *" $used "* ]]; then
            echo "FAIL: $file:$line includes the layer $used, above $layer"
            failures=$((failures + 1))
        fi
    done < <(grep -rnE '^#include "[a-z_]+/' "$dir" --include='*.h' --include='*.cpp')
    if [ "$layer" != app ]; then
        while IFS= read -r hit; do
            echo "FAIL: Qt below the window: $hit"
            failures=$((failures + 1))
        done < <(grep -rnE '^#include <Q' "$dir" --include='*.h' --include='*.cpp')
    fi
done
echo "layers: $failures failed"
[ "$failures" -eq 0 ]
