# How long the set-up commands take on a fresh clone (Debian 12, 2 cores, the
# packages not yet installed), as last measured; the one place these figures
# live. Sourced by scripts/demo.sh and scripts/test.sh for their opening
# lines; the README sends readers here.
KRA_DEMO_DURATION="about 85 s the first time, seconds after"
KRA_HOST_DURATION="about 10 minutes the first time, 1 to 2 minutes after"
KRA_GATES_DURATION="side by side with the host suite"
KRA_TEST_DURATION="all of it: about 22 minutes on a fresh clone of an 8-core machine, 55 under a load of 30 to 54"
