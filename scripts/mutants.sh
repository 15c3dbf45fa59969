#!/usr/bin/env bash
# The mutation sweep, run on request (not in CI): small changes at the
# decision points of the decision-heavy updater files (negate a condition,
# && <-> ||, drop an operand of && or ||, == <-> !=, < <-> <=, > <-> >=,
# +-1 on a literal in a comparison, delete a call whose result is ignored,
# return 0 <-> return -1, true <-> false in a row of a constexpr table). All
# of them go into one build of a private copy of the tree (build/mutants;
# the checkout is never touched), where each is switched on alone and run
# against the updater test program's cases that reach the changed statement
# (for a table's entry: the statement that first reads the table), the
# likeliest first, until one fails; one build serves every mutant. A mutant that does not compile on its own
# counts as "did not build". Prints per file the mutants, killed, survived,
# did not build, timed out and the score (killed / (all - equivalent - did
# not build)), and lists the survivors (build/mutants/survivors.tsv).
#
#   scripts/mutants.sh                      every mutant
#   scripts/mutants.sh --minutes 30         as many as fit, in the seed's order
#   scripts/mutants.sh --sample 100 --seed 7
#   scripts/mutants.sh --only build/mutants/survivors.tsv   just those again
#   scripts/mutants.sh --files updater_boot.cpp -j 6
#   scripts/mutants.sh --table              the last sweep's figures again
#
# Equivalent mutants (no case can tell them from the original) are listed in
# scripts/mutants-equivalent.tsv, each with its reason. Needs root (the
# cases' bed), clang++ (which finds the decision points) and python3.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for tool in clang++ python3 cmake; do
  command -v "$tool" >/dev/null || { echo "mutants.sh: $tool is missing (apt-get install ${tool%++})" >&2; exit 2; }
done
exec python3 "$here/mutants.py" "$@"
