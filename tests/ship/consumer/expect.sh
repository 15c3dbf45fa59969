# Sourced by the ship checks: what the consumer program must print, and its
# header that includes every installed public header.
# shellcheck shell=bash
consumer_want="ycore 1, yplatform 1/2, updt 1"
# consumer_headers INCLUDE-DIR OUT-FILE
consumer_headers() {
  local h
  for h in "$1"/*.h; do echo "#include \"$(basename "$h")\""; done >"$2"
}
