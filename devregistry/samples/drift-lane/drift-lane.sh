#!/bin/sh
# Drift Lane {{VERSION}}: a tiny terminal racer. Reads its track from the bundle's resources.
here=$(cd "$(dirname "$0")" && pwd)
track="$here/../Resources/track.txt"
laps={{LAPS}}
echo "Drift Lane {{VERSION}}"
if [ ! -r "$track" ]; then
    echo "The track is missing: reinstall the game" >&2
    exit 1
fi
corners=$(grep -c corner "$track")
echo "Track: $(head -n 1 "$track") · $corners corners · $laps laps"
lap=1
while [ "$lap" -le "$laps" ]; do
    echo "Lap $lap: drifting through $corners corners"
    lap=$((lap + 1))
done
echo "Finished. Thanks for playing!"
