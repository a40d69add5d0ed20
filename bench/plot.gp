# The growth curves of the benchmarks, from the data files bench/report.py
# writes into the results directory:
#   gnuplot -e "datadir='build/release/bench-results'; output='bench/benchmarks.png'" bench/plot.gp
if (!exists("datadir")) datadir = "build/release/bench-results"
if (!exists("output")) output = "bench/benchmarks.png"

set terminal pngcairo size 1500,500 font ",10" noenhanced
set output output
set multiplot layout 1,3
set logscale x 10
set grid
set key top left box opaque
set format x "%.0f"

set title "Distinct modules open at once"
set xlabel "modules opened, then closed"
set ylabel "ns per module (open + close)"
set logscale y 10
set yrange [100:1e8]
plot datadir."/handles.dat" using 1:2 with linespoints lw 2 title "vemi, held by the host", \
     "" using 1:3 with linespoints lw 2 title "dlopen/dlclose, held by the host", \
     "" using 1:4 with linespoints lw 2 title "vemi, mapped each time", \
     "" using 1:5 with linespoints lw 2 title "dlopen/dlclose, mapped each time", \
     "" using 1:6 with linespoints lw 2 lc rgb "black" title "vemi alone (a loader that costs nothing)"

set title "Preloaded table size"
set xlabel "symbols in the table"
set ylabel "ns per qx_dlsym"
unset logscale y
set yrange [0:*]
set key top right
plot datadir."/tables.dat" using 1:2 with linespoints lw 2 title "last symbol (hit)", \
     "" using 1:3 with linespoints lw 2 title "missing name (both forms miss)"

set title "Directory size"
set xlabel "files in the directory"
set ylabel "ns per file"
set xrange [300:200000]
set key top left
plot datadir."/directories.dat" using 1:2 with linespoints lw 2 title "qx_dlforeachfile", \
     "" using 1:3 with linespoints lw 2 title "readdir + sort"

unset multiplot
