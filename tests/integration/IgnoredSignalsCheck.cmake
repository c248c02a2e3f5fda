# A signal a test process ignores is ignored in every program it starts, which then never meets
# what a user's shell gives it (SIGPIPE, SIGXFSZ under ulimit -f). Test sources ignore none:
# ChildProcess takes a gone child's SIGPIPE itself, and the transport sends without it.
include(${ROOT}/cmake/SourceScan.cmake)
zelk_source_scan(GLOBS tests/*.cpp tests/*.h MATCH "SIG_IGN"
  FAILURE "A test ignores a signal its programs would inherit"
  PASSED "no test ignores a signal")
