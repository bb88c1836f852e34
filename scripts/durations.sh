# How long the set-up commands take on a fresh clone (Debian 12, 2 cores, the
# packages not yet installed), as last measured; the one place these figures
# live. Sourced by scripts/demo.sh and scripts/test.sh for their opening
# lines; the README sends readers here.
KRA_DEMO_DURATION="about 85 s the first time, seconds after"
KRA_HOST_DURATION="about 10 minutes the first time, 1 to 2 minutes after"
KRA_GATES_DURATION="about 50 minutes more"
KRA_TEST_DURATION="about 61 minutes in all on a fresh clone with the machine shared"
