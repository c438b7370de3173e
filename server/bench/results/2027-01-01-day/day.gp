set terminal pngcairo size 1200,1500 font 'DejaVu Sans,11'
set output 'day.png'
set multiplot layout 4,1 title "tav-server: one working day played in 180 s (an hour in 15 s), as Prometheus scraped it every second\n64 clients at most; at the peaks 400 fetches/s (08:30), 30 stores/s, 40 bad hellos/s (14:45-15:00)\nrecords of 5120 B, stores sent at 65536 B/s; SQLite, --threads 2" font ',13'
set xrange [7:19]
set xtics 1 format "%02.0f:00"
set mxtics 4
set grid xtics ytics
set key outside right top box
set lmargin 12
set rmargin 30
set xlabel 'hour of the day'

set title 'Requests answered per second, by command and outcome (irate: between the last two scrapes)'
set ylabel 'requests / s'
set yrange [0:*]
plot 'rps.fetch-ok.tsv' using 1:2 with lines lw 2 title 'fetch ok', 'rps.hello-ok.tsv' using 1:2 with lines lw 2 title 'hello ok', 'rps.hello-refused.tsv' using 1:2 with lines lw 2 title 'hello refused', 'rps.store-ok.tsv' using 1:2 with lines lw 2 title 'store ok', 'door.value.tsv' using 1:2 with lines lw 2 dt 2 lc rgb '#d62728' title 'locked out at door'

set title "Latency p99 from the histograms (over 10 s): request to reply by command, and a store group's commit"
set ylabel 'p99 (ms, log scale)'
set logscale y
set yrange [*:*]
plot 'p99.fetch.tsv' using 1:2 with lines lw 2 title 'fetch', 'p99.store.tsv' using 1:2 with lines lw 2 title 'store', 'commit.value.tsv' using 1:2 with lines lw 2 dt 2 title 'store group commit'
unset logscale y

set title 'Open connections by state, and addresses locked out for refused hellos'
set ylabel 'connections / addresses'
set yrange [0:*]
plot 'connections.authenticated.tsv' using 1:2 with lines lw 2 title 'authenticated', 'connections.handshake.tsv' using 1:2 with lines lw 2 title 'handshake', 'connections.unauthenticated.tsv' using 1:2 with lines lw 2 title 'unauthenticated', 'lockouts.value.tsv' using 1:2 with steps lw 2 dt 2 title 'addresses locked out'

set title "Bytes held by store frames and unsent replies (the memory budget, --max-buffered-bytes: 256 MiB)"
set ylabel 'buffered (KiB)'
plot 'buffered.value.tsv' using 1:2 with steps lw 1 title 'buffered bytes'
unset multiplot
