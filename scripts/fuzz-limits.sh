# What the fuzz scripts share: the host-side targets and the memory limits
# each target runs with (sourced, not run).
#
# The host-side harnesses give every job a Budget of 256 MiB and 4.2
# megapixels, as a thumbnailer would, and -malloc_limit_mb stops the run at
# any single allocation beyond that limit (the harness checks what the
# library reserves against the file itself; ora's documents are made under
# the same limits). readPng decodes to 8-bit RGBA up to its own limit of
# 2^28 pixels, 1 GiB, and copies that out. The writer's plans hold at most
# 8 MiB of pixels, which it writes and reads back.
host_targets=(host check pixbuf png writer ora)

fuzz_limits() {
  case "$1" in
    host | check | pixbuf | ora) echo "-malloc_limit_mb=272 -rss_limit_mb=1536" ;;
    png) echo "-malloc_limit_mb=1100 -rss_limit_mb=3072" ;;
    writer) echo "-malloc_limit_mb=128 -rss_limit_mb=1024" ;;
    *) echo "" ;;
  esac
}
