# Joins the message files into one catalogue. A code met again in a later
# file (or later in the same file) is left out, with a warning: the first
# text of a code is the one the catalogue keeps.
BEGIN { skipping = 0 }
FNR == 1 { skipping = 0 }
/^DZO[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]([ \t]|$)/ {
  code = toupper(substr($0, 4, 4))
  if (code in seen) {
    printf("catalogue: DZO%s at %s:%d repeats %s; the first is kept\n", code, FILENAME, FNR, seen[code]) > "/dev/stderr"
    skipping = 1
    next
  }
  seen[code] = FILENAME ":" FNR
  skipping = 0
  print
  next
}
/^[ \t]/ { if (!skipping) print; next }
/^#/ { next }
/^[ \t]*$/ { next }
{
  printf("catalogue: %s:%d is not a message line; left out\n", FILENAME, FNR) > "/dev/stderr"
  skipping = 1
}
