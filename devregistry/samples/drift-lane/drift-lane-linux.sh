#!/bin/sh
# Drift Lane for Linux: reads its race beside its own executable, wherever it is started from.
here=$(cd "$(dirname "$0")" && pwd)
echo "Drift Lane $(sed -n 's/^version //p' "$here/race.txt")"
if [ ! -r "$here/track.txt" ]; then
    echo "The track is missing: reinstall the game" >&2
    exit 1
fi
echo "Track: $(head -n 1 "$here/track.txt") · $(sed -n 's/^laps //p' "$here/race.txt") laps"
echo "Finished. Thanks for playing!"
