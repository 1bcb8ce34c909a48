#!/usr/bin/env bash
# Draws the scan scaling curve from the data that bench/scenarios/scan.sh
# writes: cost per process and per scan against the number of processes, the
# watcher beside the floor scan, and the idle CPU where it was measured.
#
#   bench/plot_scan.sh [DATA [PNG]]
#
# Defaults: docs/scan.dat to docs/scan.png (the published figures). After a
# run: bench/plot_scan.sh build-bench/scenarios/scan.dat docs/scan.png, and
# copy the data to docs/scan.dat beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
data=${1:-docs/scan.dat}
png=${2:-docs/scan.png}
command -v gnuplot > /dev/null || { echo "gnuplot is missing (Debian: gnuplot-nox)" >&2; exit 1; }

gnuplot <<PLOT
set terminal pngcairo size 1500,460 font ",10"
set output "$png"
set datafile missing "-"
set key top left Left reverse
set grid
set logscale x
set xrange [700:28000]
set xtics (1000, 2000, 5000, 10000, 20000)
set xlabel "processes"
set multiplot layout 1,3 title "Watcher scan on real processes (CPU time; floor: listing /proc + one exe link per process)"

set title "cost per process"
set key bottom right Left reverse
set ylabel "µs per process"
set yrange [0:*]
plot "$data" using 2:3 with linespoints lw 2 pt 7 title "watcher full rescan", \
     "" using 2:4 with linespoints lw 2 pt 5 title "floor scan", \
     "" using 2:13 with linespoints lw 2 pt 9 title "watcher scan of what changed", \
     0.5 with lines dt 2 lc rgb "gray40" title "target 0.5 µs per unchanged process"

set title "cost per scan"
set key top left Left reverse
set ylabel "ms per scan"
set logscale y
set yrange [*:*]
plot "$data" using 2:5 with linespoints lw 2 pt 7 title "watcher full rescan", \
     "" using 2:6 with linespoints lw 2 pt 5 title "floor scan", \
     "" using 2:14 with linespoints lw 2 pt 9 title "watcher scan of what changed", \
     "" using 2:12 with points pt 9 ps 1.5 title "idle watcher's loop, CPU per 3-s tick"
unset logscale y

set title "idle CPU (one scan every 3 s)"
set ylabel "% of one core"
set yrange [0:*]
plot "$data" using 2:7 with linespoints lw 2 pt 7 title "idle watcher, all threads", \
     "" using 2:11 with linespoints lw 2 pt 9 title "idle watcher, loop thread", \
     "" using 2:8 with linespoints lw 2 pt 5 title "floor scan daemon", \
     0.1 with lines dt 2 lc rgb "gray40" title "target 0.1 % at 5k"
unset multiplot
PLOT
echo "wrote $png"
